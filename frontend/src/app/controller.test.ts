import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Block, Hit, NoteView } from '../bridge/types';
import { BridgeError } from '../bridge/runtime';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { PageController } from './controller';
import { registerReactions } from './reactions';
import type { EditorHandle } from './editor';

function fakeEditor(): EditorHandle & { doc: string; selection: string; selected: number[] | null } {
  const e = {
    doc: '',
    selection: '',
    selected: null as number[] | null,
    cursor: 0,
    getDoc: () => e.doc,
    setDoc: (text: string) => void (e.doc = text),
    getCursor: () => e.cursor,
    focus: () => {},
    selectedText: () => e.selection,
    appendMarker: (t: string) => void (e.doc += t),
    select: (from: number, to: number) => void (e.selected = [from, to]),
  };
  return e;
}

const view = (path: string, body: string): NoteView => ({ path, body, rev: `rev:${body}`, provisional: false });

// A vault with two notes and the terms in the given state.
function world(accepted: boolean) {
  const b = new FakeBridge();
  b.answer('TermsService.TermsState', { accepted, version: 2, seen: 0, text: '# Terms of Use', acceptedAt: '' })
    .answer('TermsService.AcceptTerms', null)
    .answer('DiagService.LogError', null)
    .answer('DiagService.LogNotice', null)
    .answer('VaultService.CurrentVault', '/home/u/Notes')
    .answer('VaultService.ListNotes', [
      { path: 'a.md', title: 'a', size: 1, modified: '', provisional: false },
      { path: 'b.md', title: 'b', size: 1, modified: '', provisional: false },
    ])
    .answer('VaultService.OpenInitialNote', view('a.md', 'alpha'))
    .answer('VaultService.ReadNote', (path: unknown) => view(path as string, `body of ${path}`))
    .answer('VaultService.Backlinks', [])
    .answer('VaultService.SetDirty', null)
    .answer('VaultService.SaveNote', (_p: unknown, body: unknown) => `rev:${body}`)
    .answer('ShareService.State', { active: false, picked: false, label: '', note: '' })
    .answer('ShareService.ReelFrames', [])
    .answer('ShareService.ReelLinks', [])
    .answer('ShareService.Transcripts', [])
    .answer('ShareService.ShowReelFor', null)
    .answer('OnboardingService.State', { needed: false })
    .answer('MenuService.Menus', { window: true, menus: {} });
  const c = new PageController();
  registerReactions(c.host);
  const editor = fakeEditor();
  c.setEditor(editor);
  return { b, c, editor };
}

const pressCtrl = (key: string) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key, code: `Key${key.toUpperCase()}`, ctrlKey: true, cancelable: true }));

describe('start-up behind the terms gate', () => {
  let t: ReturnType<typeof world>;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  it('makes no vault call until the user agrees, then starts', async () => {
    t = world(false);
    t.c.mount();
    await settle();
    expect(t.c.state.terms).toMatchObject({ open: true, mode: 'gate', updated: false });
    t.b.emit('vault:changed', { path: 'a.md', kind: 'listing', content: '', conflictPath: '', message: '', rev: '' });
    t.b.emit('share:state', {});
    t.b.emit('index:ready', 3);
    pressCtrl('n');
    vi.advanceTimersByTime(1000);
    await settle();
    expect(t.b.methods().filter((m) => m.startsWith('VaultService.'))).toEqual([]);

    await t.c.terms.agree();
    await settle();
    const methods = t.b.methods();
    expect(methods.findIndex((m) => m.startsWith('VaultService.'))).toBeGreaterThan(
      methods.indexOf('TermsService.AcceptTerms'),
    );
    expect(t.c.state.terms.open).toBe(false);
    expect(t.b.called('VaultService.CurrentVault')).toHaveLength(1);
    expect(t.c.session.path).toBe('a.md');
    expect(t.editor.doc).toBe('alpha');
  });

  it('keeps the gate with the reason when the acceptance cannot be saved', async () => {
    t = world(false);
    t.b.fail('TermsService.AcceptTerms', 'recording your acceptance: disk full');
    t.c.mount();
    await settle();
    await t.c.terms.agree();
    expect(t.c.state.terms).toMatchObject({
      open: true,
      busy: false,
      error: 'Your acceptance could not be saved: recording your acceptance: disk full',
    });
    expect(t.b.called('VaultService.CurrentVault')).toHaveLength(0);
  });

  it('starts anyway when the terms state cannot be read, and logs why', async () => {
    t = world(true);
    t.b.fail('TermsService.TermsState', 'settings unreadable');
    t.c.mount();
    await settle();
    expect(t.b.called('DiagService.LogError').map((c) => c.args[0])).toContain(
      'terms: could not read acceptance state: settings unreadable',
    );
    expect(t.c.session.path).toBe('a.md');
  });

  it('starts the rest when a start-up read fails, and says so where that read has words for it', async () => {
    t = world(true);
    t.b.fail('ShareService.State', 'unknown method').fail('OnboardingService.State', 'unknown method');
    t.c.mount();
    await settle(40);
    expect(t.c.session.path).toBe('a.md');
    expect(t.c.state.notes.map((n) => n.path)).toEqual(['a.md', 'b.md']);
    const text = 'Could not read what is being watched: this feature is not available in this build';
    expect(t.c.state.toast).toMatchObject({ text, notice: false });
  });
});

describe('events and the open note', () => {
  let t: ReturnType<typeof world>;
  beforeEach(async () => {
    vi.useFakeTimers();
    t = world(true);
    t.c.mount();
    await settle(40);
    t.b.calls = [];
  });
  afterEach(() => {
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  const change = (over: object) => ({ path: 'a.md', kind: 'reload', content: '', conflictPath: '', message: '', rev: '', ...over });

  it('refreshes the note list once, 120 ms after a burst of changes elsewhere', async () => {
    for (let i = 0; i < 5; i++) t.b.emit('vault:changed', change({ path: `n${i}.md`, kind: 'listing' }));
    vi.advanceTimersByTime(119);
    expect(t.b.called('VaultService.ListNotes')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(t.b.called('VaultService.ListNotes')).toHaveLength(1);
  });

  it('sends unsaved edits as the page goes away, and has the browser ask only when they cannot be sent', async () => {
    const leave = (type: string) => {
      const e = new Event(type, { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(leave('beforeunload')).toBe(false);
    t.editor.doc = 'alpha!';
    t.c.edited();
    expect([leave('beforeunload'), leave('pagehide')]).toEqual([false, false]);
    expect(t.b.called('VaultService.SaveNote').map((c) => c.args)).toEqual([['a.md', 'alpha!', 'rev:alpha']]);
    await settle();
    t.editor.doc = 'x'.repeat(70_000);
    t.c.edited();
    expect(leave('beforeunload')).toBe(true);
    expect(leave('pagehide')).toBe(false);
    expect(t.b.called('VaultService.SaveNote')).toHaveLength(1);
  });

  it('takes a reload of the open note with its revision', async () => {
    t.b.emit('vault:changed', change({ content: 'from disk', rev: 'rev:from disk', message: 'Reloaded: the note changed on disk.' }));
    await settle();
    expect(t.editor.doc).toBe('from disk');
    expect(t.c.session.rev).toBe('rev:from disk');
    expect(t.c.state.status).toEqual({ text: 'Reloaded: the note changed on disk.', error: false });
  });

  it('leaves the old vault’s note behind when the new vault opens no note', async () => {
    t.b.answer('VaultService.ChooseVault', '/elsewhere');
    t.b.answer('VaultService.OpenInitialNote', null);
    await t.c.vaults.choose();
    await settle();
    expect(t.c.session.path).toBe('');
    t.editor.doc = 'typed after the switch';
    t.c.edited();
    vi.advanceTimersByTime(800);
    await settle();
    expect(t.b.called('VaultService.SaveNote')).toHaveLength(0);
  });

  it('without a window, asks for the vault’s path in the page, then makes or opens that folder', async () => {
    t.b.fail('VaultService.ChooseVault', 'no window is open to choose a folder in');
    t.b.answer('OnboardingService.State', { needed: false, defaultVaultPath: '/home/u/Documents/Pellinor' });
    await t.c.vaults.choose();
    expect(t.c.state.views.vaultPath).toEqual({ path: '/home/u/Documents/Pellinor', error: '', busy: false });
    expect(t.c.state.toast).toBeNull();

    const made: Record<string, unknown> = {
      '/root/x': { path: '/root/x', ok: false, denied: true, message: 'mkdir /root/x: permission denied' },
      '/home/u/Work': { path: '/home/u/Work', ok: true, denied: false, message: '' },
    };
    t.b.answer('VaultService.CreateVaultAt', (p: unknown) => made[p as string]);
    t.b.answer('VaultService.OpenInitialNote', view('plan.md', 'plan'));
    await t.c.vaults.openAt('Work');
    expect(t.c.state.views.vaultPath?.error).toBe('Type the folder’s full path, starting with “/”.');
    await t.c.vaults.openAt('/root/x');
    expect(t.c.state.views.vaultPath).toEqual({
      path: '/root/x',
      error: 'Could not open that folder: mkdir /root/x: permission denied',
      busy: false,
    });
    await t.c.vaults.openAt(' /home/u/Work ');
    expect(t.b.called('VaultService.CreateVaultAt').map((c) => c.args)).toEqual([['/root/x'], ['/home/u/Work']]);
    expect(t.c.state.views.vaultPath).toBeUndefined();
    expect([t.c.state.vaultPath, t.c.session.path, t.c.state.status.text]).toEqual(['/home/u/Work', 'plan.md', 'Opened /home/u/Work']);
  });

  it('opens a web link in a new tab when the program hands it back checked, and leaves it to the program otherwise', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    try {
      t.b.answer('VaultService.OpenWebLink', (url: unknown) => (url === 'https://a.example/x' ? '' : 'https://b.example/y'));
      t.b.answer('SupportService.FeedbackPage', 'https://b.example/feedback');
      await t.c.openWebLink('https://a.example/x');
      expect(open).not.toHaveBeenCalled();
      await t.c.openWebLink(' https://b.example/y ');
      expect(open).toHaveBeenLastCalledWith('https://b.example/y', '_blank', 'noopener');
      t.c.notices.show('Something broke');
      await t.c.notices.tellUs();
      expect(t.b.called('VaultService.OpenWebLink').at(-1)?.args).toEqual(['https://b.example/feedback']);
      expect(open).toHaveBeenCalledTimes(2);
    } finally {
      open.mockRestore();
    }
  });

  it.each([
    [
      'a note deleted since it was listed',
      async () => {
        t.b.answer('VaultService.ListNotes', []);
        t.b.fail('VaultService.ReadNote', 'b.md is not in the vault any more: it was renamed, moved or deleted');
        await t.c.session.open('b.md');
      },
      'b.md is not in the vault any more: it was renamed, moved or deleted',
    ],
    [
      'a link to no note in the document view',
      async () => t.c.openNoteByTitle(' Nowhere '),
      'No note called “Nowhere”.',
    ],
    [
      'a web link the program refuses',
      async () => {
        t.b.fail('VaultService.OpenWebLink', 'only web and email links open from a note, not "ftp:"');
        await t.c.openWebLink('ftp://x');
      },
      'only web and email links open from a note, not "ftp:"',
    ],
  ])('says %s in plain words, not as a fault', async (_name, act, text) => {
    await act();
    await settle();
    expect(t.c.state.status).toEqual({ text, error: false });
    expect(t.c.state.toast).toMatchObject({ text, notice: true });
  });

  it('says that a feature this build does not offer is not available, never the bridge’s unknown method', async () => {
    await t.c.shortcuts.startPhoneCapture();
    expect(t.c.state.status.text).toBe('Could not start a phone capture: this feature is not available in this build');
  });

  it('says that a listed note could not be opened as a fault', async () => {
    t.b.fail('VaultService.ReadNote', 'reading note: permission denied');
    await t.c.session.open('b.md');
    await settle();
    expect(t.c.state.status).toEqual({ text: 'Could not open b.md: reading note: permission denied', error: true });
    expect(t.c.state.toast).toMatchObject({ notice: false });
  });

  it('says why the folder picker failed when a window is open', async () => {
    t.b.fail('VaultService.ChooseVault', 'the folder picker could not be shown');
    await t.c.vaults.choose();
    expect(t.c.state.views.vaultPath).toBeUndefined();
    expect(t.c.state.status).toEqual({ text: 'Could not open vault: the folder picker could not be shown', error: true });
  });

  it('keeps typed text that the service had not heard of when a reload arrives', async () => {
    t.editor.doc = 'alpha mine';
    t.c.edited();
    t.b.emit('vault:changed', change({ content: 'from disk', rev: 'rev:from disk' }));
    await settle();
    expect(t.editor.doc).toBe('alpha mine');
    expect(t.c.session.rev).toBe('rev:alpha');
    expect(t.c.state.status.error).toBe(true);
  });

  it('after a conflict whose incoming version was kept, saves the user’s text with the revision it carries', async () => {
    t.editor.doc = 'alpha mine';
    t.c.edited();
    t.b.emit('vault:changed', change({ kind: 'conflict', conflictPath: 'a.conflict-1.md', rev: 'rev:theirs', message: 'This note changed on disk while you had unsaved edits.' }));
    await settle();
    expect(t.c.state.status.error).toBe(true);
    expect(t.editor.doc).toBe('alpha mine');
    vi.advanceTimersByTime(800);
    await settle();
    expect(t.b.called('VaultService.SaveNote').map((c) => c.args)).toEqual([['a.md', 'alpha mine', 'rev:theirs']]);
  });

  it('keeps the revision when the incoming version of a conflict could not be kept', async () => {
    t.editor.doc = 'alpha mine';
    t.c.edited();
    t.b.emit('vault:changed', change({ kind: 'conflict', rev: 'rev:theirs' }));
    await settle();
    expect(t.c.state.status).toEqual({ text: 'Conflict saved beside the note.', error: true });
    vi.advanceTimersByTime(800);
    await settle();
    expect(t.b.called('VaultService.SaveNote')[0].args[2]).toBe('rev:alpha');
  });

  it('leaves a dialog’s own Ctrl-N to the dialog', async () => {
    document.body.innerHTML = '<div data-keys="Ctrl+N Ctrl+P"><input id="q"></div>';
    t.b.answer('VaultService.NewScratchpad', view('new.md', ''));
    const input = document.getElementById('q')!;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', code: 'KeyN', ctrlKey: true, bubbles: true, cancelable: true }));
    await settle();
    expect(t.b.called('VaultService.NewScratchpad')).toHaveLength(0);
    pressCtrl('n');
    await settle();
    expect(t.b.called('VaultService.NewScratchpad')).toHaveLength(1);
    expect(t.c.session.path).toBe('new.md');
  });

  it('opens the most recent note still listed after the open note is deleted', async () => {
    await t.c.session.open('b.md');
    t.editor.doc = 'b edited';
    t.c.edited();
    t.b.answer('VaultService.ListNotes', [{ path: 'a.md', title: 'a', size: 1, modified: '', provisional: false }]);
    await t.c.reads.refreshList();
    await t.c.noteDeleted('b.md');
    vi.advanceTimersByTime(800);
    await settle();
    expect(t.b.called('VaultService.SaveNote')).toEqual([]);
    expect(t.c.session.path).toBe('a.md');
    expect(t.c.session.history).toEqual([]);
    expect(t.c.session.recent).toEqual(['a.md']);
  });

  it('keeps the QR dialog open for a photo of an earlier capture, and closes it for its own', async () => {
    t.c.openView({ phoneQr: { captureID: 'new', notePath: 'a.md', qr: '', expiresInSeconds: 300, slotError: '' } });
    t.b.emit('phone:landed', { captureID: 'old', ok: true, vaultPath: '', error: '', timedOut: false });
    expect(t.c.state.views.phoneQr?.captureID).toBe('new');
    t.b.emit('phone:landed', { captureID: 'new', ok: false, vaultPath: '', error: '', timedOut: true });
    expect(t.c.state.views.phoneQr).toBeUndefined();
    expect(t.c.state.status).toEqual({ text: 'No photo arrived. The link is still in your note.', error: false });
  });

  it('shows the latest share state and reel when the answers to a burst of events arrive out of order', async () => {
    const shares: Array<(s: unknown) => void> = [];
    const frames: Array<(f: unknown) => void> = [];
    t.b.answer('ShareService.State', () => new Promise((resolve) => shares.push(resolve)))
      .answer('ShareService.ReelFrames', () => new Promise((resolve) => frames.push(resolve)))
      .answer('ShareService.ReelLinks', [])
      .answer('ShareService.Transcripts', []);
    const share = (picked: boolean) => ({ active: true, picked, label: picked ? 'Slides' : '', note: 'a.md' });
    const frame = (n: number) => ({ vaultPath: `a.assets/reel/${n}.heic` });
    for (let i = 0; i < 2; i++) {
      t.b.emit('share:state', {});
      t.b.emit('reel:changed', {});
    }
    await settle();
    expect([shares.length, frames.length]).toEqual([2, 2]);
    shares[1](share(true));
    frames[1]([frame(1), frame(2)]);
    await settle();
    shares[0](share(false));
    frames[0]([frame(1)]);
    await settle();
    expect(t.c.state.share).toMatchObject({ picked: true, label: 'Slides' });
    expect(t.c.state.reel.frames).toHaveLength(2);
  });

  it('keeps the latest share state and says nothing when an older read fails after it', async () => {
    const shares: Array<{ resolve: (s: unknown) => void; reject: (e: unknown) => void }> = [];
    t.b.answer('ShareService.State', () => new Promise((resolve, reject) => shares.push({ resolve, reject })))
      .answer('ShareService.ReelFrames', [])
      .answer('ShareService.ReelLinks', [])
      .answer('ShareService.Transcripts', []);
    t.b.emit('share:state', {});
    t.b.emit('share:state', {});
    await settle();
    expect(shares).toHaveLength(2);
    shares[1].resolve({ active: true, picked: true, label: 'Slides', note: 'a.md' });
    await settle();
    const before = { status: t.c.state.status, toast: t.c.state.toast };
    shares[0].reject(new BridgeError('the share helper stopped'));
    await settle();
    expect(t.c.state.share).toMatchObject({ picked: true, label: 'Slides' });
    expect({ status: t.c.state.status, toast: t.c.state.toast }).toEqual(before);
  });

  it.each([
    [{ ok: true, window: 'Firefox — Slides', width: 1280, height: 720, elapsedMs: 0 }, 'Firefox — Slides · 1280×720 · 0ms', true, false],
    [{ ok: false, error: 'window gone', errCode: 'no_window' }, 'Capture failed: window gone (no_window)', false, true],
    [{ ok: false, error: '', errCode: '' }, 'Capture failed: unknown error', false, true],
  ])('shows a capture in the footer: %j', (event, text, ok, toast) => {
    t.b.emit('screen:captured', event);
    expect(t.c.state.capture).toEqual({ text, ok });
    expect(t.c.state.toast?.text === text).toBe(toast);
  });
});

describe('the note list at start-up', () => {
  let t: ReturnType<typeof world>;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  const summary = { path: 'a.md', state: 'written', written: '2026-01-02T10:00:00Z' };

  it.each([
    ['the last note', view('a.md', 'alpha')],
    ['a new scratchpad', { ...view('Scratchpad 1.md', ''), provisional: true }],
  ])('reads the list and the summary states once each when it opens %s', async (_what, initial) => {
    t = world(true);
    t.b.answer('VaultService.OpenInitialNote', initial).answer('VaultService.SummaryStates', [summary]);
    t.c.mount();
    await settle(40);
    expect(t.c.session.path).toBe(initial.path);
    expect(t.b.called('VaultService.ListNotes')).toHaveLength(1);
    expect(t.b.called('VaultService.SummaryStates')).toHaveLength(1);
    expect(t.c.state.summaries).toEqual({ 'a.md': summary });
  });

  it('lists the notes while the summary states are still being read, and adds them when they come', async () => {
    t = world(true);
    let answer: (list: unknown) => void = () => {};
    t.b.answer('VaultService.SummaryStates', () => new Promise((resolve) => (answer = resolve)));
    t.c.mount();
    await settle(40);
    expect(t.b.called('VaultService.SummaryStates').length).toBeGreaterThan(0);
    expect(t.c.state.notes.map((n) => n.path)).toEqual(['a.md', 'b.md']);
    expect(t.c.state.summaries).toEqual({});
    answer([summary]);
    await settle();
    expect(t.c.state.summaries).toEqual({ 'a.md': summary });
  });

  it.each([
    ['answered', (list: unknown) => ({ resolve: list, reject: undefined })],
    ['failed', () => ({ resolve: undefined, reject: new BridgeError('listing vault: gone') })],
  ])('reads the share, the reel and the models only once the list has %s', async (_how, outcome) => {
    t = world(true);
    let settleList: () => void = () => {};
    t.b.answer(
      'VaultService.ListNotes',
      () =>
        new Promise((resolve, reject) => {
          const o = outcome([{ path: 'a.md', title: 'a', size: 1, modified: '', provisional: false }]);
          settleList = () => (o.reject ? reject(o.reject) : resolve(o.resolve));
        }),
    );
    // The open note's reel is read as it opens; the reel read of the start-up
    // cannot be told apart from it, so the share and the models stand for it.
    const others = ['ShareService.State', 'ModelService.ModelStateOf'];
    t.c.mount();
    await settle(40);
    expect(t.b.called('VaultService.ListNotes')).toHaveLength(1);
    for (const m of others) expect(t.b.called(m)).toHaveLength(0);
    settleList();
    await settle(40);
    for (const m of others) expect(t.b.called(m).length).toBeGreaterThan(0);
  });
});

describe('search, copy and the document view', () => {
  let t: ReturnType<typeof world>;
  beforeEach(async () => {
    vi.useFakeTimers();
    t = world(true);
    t.c.mount();
    await settle(40);
    t.b.calls = [];
  });
  afterEach(() => {
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  const hit = (path: string): Hit => ({ path, title: path, onSlide: false, snippet: '' });
  const searched = () => t.b.called('VaultService.Search').map((c) => c.args[0]);

  // Answers that arrive when the test resolves them, by the call's first argument.
  function deferred<R>(method: string) {
    const waiting = new Map<unknown, (r: R) => void>();
    t.b.answer(method, (arg: unknown) => new Promise<R>((resolve) => waiting.set(arg, resolve)));
    return async (arg: unknown, r: R) => {
      waiting.get(arg)!(r);
      await settle();
    };
  }

  it('searches once, 120 ms after the last keystroke, with the final text', async () => {
    t.b.answer('VaultService.Search', (q: unknown) => [hit(`${q}.md`)]);
    for (const q of ['m', 'me', 'mee']) {
      t.c.finder.search(q);
      vi.advanceTimersByTime(60);
    }
    t.c.finder.search('meet');
    vi.advanceTimersByTime(119);
    await settle();
    expect(searched()).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(searched()).toEqual(['meet']);
    expect(t.c.state.hits.map((h) => h.path)).toEqual(['meet.md']);

    vi.advanceTimersByTime(500);
    t.c.finder.search('meeting');
    vi.advanceTimersByTime(120);
    await settle();
    expect(searched()).toEqual(['meet', 'meeting']);
    expect(t.c.state.hits.map((h) => h.path)).toEqual(['meeting.md']);
  });

  it('opens a hit with its first match selected, and a backlink or a match off the text without', async () => {
    const text = 'Intro\nThe budget, the budget.';
    t.b.answer('VaultService.ReadNote', (path: unknown) => view(path as string, path === 'c.md' ? 'Nothing on money' : text))
      .answer('VaultService.Search', [
        { ...hit('b.md'), snippet: 'the <<budget>>' },
        { ...hit('c.md'), snippet: '<<budgets>> on a slide', onSlide: true },
      ]);
    t.c.finder.search('Budg');
    vi.advanceTimersByTime(120);
    await settle();
    await t.c.finder.openHit('b.md');
    expect(t.c.session.path).toBe('b.md');
    expect(t.editor.selected).toEqual([10, 16]);

    // The open note again: the same selection is made.
    t.editor.selected = null;
    await t.c.finder.openHit('b.md');
    expect(t.editor.selected).toEqual([10, 16]);

    // a.md holds the word too, but is no hit (a backlink); c.md's match is on a slide.
    for (const path of ['a.md', 'c.md']) {
      t.editor.selected = null;
      await t.c.finder.openHit(path);
      expect(t.c.session.path).toBe(path);
      expect(t.editor.selected).toBeNull();
    }
  });

  it('clears at once for a blank query and drops the search still waiting', async () => {
    t.b.answer('VaultService.Search', [hit('a.md')]);
    t.c.finder.search('alpha');
    vi.advanceTimersByTime(120);
    await settle();
    t.c.finder.search('alph');
    t.c.finder.search('  ');
    expect(t.c.state.hits).toEqual([]);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(searched()).toEqual(['alpha']);
    expect(t.c.state.hits).toEqual([]);
  });

  it('keeps the newer results when an older answer arrives late', async () => {
    const answer = deferred<Hit[]>('VaultService.Search');
    t.c.finder.search('old');
    vi.advanceTimersByTime(120);
    t.c.finder.search('new');
    vi.advanceTimersByTime(120);
    await settle();
    expect(searched()).toEqual(['old', 'new']);
    await answer('new', [hit('new.md')]);
    await answer('old', [hit('old.md')]);
    expect(t.c.state.hits.map((h) => h.path)).toEqual(['new.md']);

    // Nor does a late answer bring back hits that a blank query cleared.
    t.c.finder.search('again');
    vi.advanceTimersByTime(120);
    t.c.finder.search('');
    await answer('again', [hit('again.md')]);
    expect(t.c.state.hits).toEqual([]);
  });

  it('leaves hidden notes out of the hits and gives none when the search fails', async () => {
    t.b.answer('VaultService.Search', [hit('a.md'), hit('_pellinor/prompts/summary.md'), hit('acme/.trash/x.md'), hit('acme/b.md')]);
    t.c.finder.search('x');
    vi.advanceTimersByTime(120);
    await settle();
    expect(t.c.state.hits.map((h) => h.path)).toEqual(['a.md', 'acme/b.md']);
    t.b.fail('VaultService.Search', 'index not ready');
    t.c.finder.search('y');
    vi.advanceTimersByTime(120);
    await settle();
    expect(t.c.state.hits).toEqual([]);
    expect(t.c.state.status.text).toBe('');
  });

  const pressCopy = () =>
    window.dispatchEvent(
      new KeyboardEvent('keydown', { key: 'C', code: 'KeyC', ctrlKey: true, shiftKey: true, cancelable: true }),
    );

  it.each([
    ['an empty note', ' \n\t', '', false, null, 'There is nothing here to copy.', true],
    ['a selection of blanks', '# Plan', '   ', false, null, 'There is nothing here to copy.', true],
    ['the selection', '# Plan\n\n**ship** it', '**ship**', false, '**ship**', 'Selection copied without the markup', false],
    ['the whole note', '# Plan\n\n**ship** it', '', false, '# Plan\n\n**ship** it', 'Copied without the markup', false],
    ['a failing helper', '# Plan', '', true, '# Plan', 'Could not copy: pn-text: unavailable: helper not found', true],
  ])('copies without the markup: %s', async (_name, doc, selection, fails, copied, text, error) => {
    t.editor.doc = doc;
    t.editor.selection = selection;
    if (fails) t.b.fail('TextService.CopyFormatted', 'pn-text: unavailable: helper not found');
    else t.b.answer('TextService.CopyFormatted', (s: unknown) => (s as string).length);
    pressCopy();
    await settle();
    expect(t.b.called('TextService.CopyFormatted').map((c) => c.args)).toEqual(copied === null ? [] : [[copied]]);
    expect(t.c.state.status).toEqual({ text, error });
    expect(t.c.state.toast?.text ?? null).toBe(error ? text : null);
  });

  const para = (text: string): Block[] => [{ kind: 'p', runs: [{ text }] }];
  const rendered = () => t.b.called('TextService.ReadBlocks').map((c) => c.args[0]);
  const reload = (content: string) =>
    t.b.emit('vault:changed', { path: 'a.md', kind: 'reload', content, conflictPath: '', message: '', rev: `rev:${content}` });

  it.each([
    ['with blocks', para('alpha')],
    ['of an empty document', []],
  ])('shows "Reading…" only for the first render, %s', async (_name, first) => {
    const answer = deferred<Block[]>('TextService.ReadBlocks');
    t.c.preview.toggle();
    expect(t.c.state.preview).toMatchObject({ on: true, state: 'loading' });
    await answer('alpha', first);
    expect(t.c.state.preview).toMatchObject({ state: 'ready', blocks: first });

    // Later renders keep what is shown until their blocks arrive; an answer
    // overtaken by a newer text is dropped.
    reload('beta');
    await settle();
    reload('gamma');
    await settle();
    expect(rendered()).toEqual(['alpha', 'beta', 'gamma']);
    expect(t.c.state.preview).toMatchObject({ state: 'ready', blocks: first });
    await answer('gamma', para('gamma'));
    await answer('beta', para('beta'));
    expect(t.c.state.preview).toMatchObject({ state: 'ready', blocks: para('gamma') });
  });

  it('renders again only when the text changed', async () => {
    t.b.answer('TextService.ReadBlocks', (text: unknown) => para(text as string));
    t.c.preview.toggle();
    await settle();
    t.c.preview.toggle();
    t.c.preview.toggle();
    reload('alpha');
    await settle();
    expect(rendered()).toEqual(['alpha']);

    t.c.preview.toggle();
    t.editor.doc = 'alpha, edited';
    t.c.edited();
    reload('off screen');
    await settle();
    expect(rendered()).toEqual(['alpha']);
    t.c.preview.toggle();
    await settle();
    expect(rendered()).toEqual(['alpha', 'alpha, edited']);

    await t.c.session.open('b.md');
    await settle();
    expect(rendered()).toEqual(['alpha', 'alpha, edited', 'body of b.md']);
    expect(t.c.state.preview.blocks).toEqual(para('body of b.md'));
  });

  it('says why a note cannot be shown, and tries the same text again', async () => {
    t.b.fail('TextService.ReadBlocks', 'pn-text: internal_error: bad table');
    t.c.preview.toggle();
    await settle();
    expect(t.c.state.preview).toMatchObject({
      state: 'error',
      message: 'This note cannot be shown as a document: pn-text: internal_error: bad table',
    });
    t.b.answer('TextService.ReadBlocks', para('alpha'));
    t.c.preview.toggle();
    t.c.preview.toggle();
    await settle();
    expect(rendered()).toEqual(['alpha', 'alpha']);
    expect(t.c.state.preview).toMatchObject({ state: 'ready', blocks: para('alpha'), message: '' });
  });
});
