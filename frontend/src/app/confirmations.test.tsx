import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BridgeError } from '../bridge/runtime';
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { clearedText } from './confirmations';
import { PageController } from './controller';
import { registerReactions } from './reactions';
import type { EditorHandle } from './editor';

const NOTE = 'acme/Review.md';
const FRAME = 'acme/Review.assets/reel/20250304-100200.png';
const TRANSCRIPT = 'acme/Review.assets/transcripts/20250304-100200.md';

const editor: EditorHandle = {
  getDoc: () => '',
  setDoc: () => {},
  getCursor: () => 0,
  focus: () => {},
  selectedText: () => '',
  appendMarker: () => {},
  select: () => {},
};

// A started page with NOTE open; the reel holds one starred frame, one the note
// links to and two others, and the note has two transcripts.
async function world() {
  const b = new FakeBridge();
  b.answer('TermsService.TermsState', { accepted: true, version: 1, seen: 1, text: '', acceptedAt: '' })
    .answer('DiagService.LogError', null)
    .answer('DiagService.LogNotice', null)
    .answer('VaultService.CurrentVault', '/home/u/Notes')
    .answer('VaultService.ListNotes', [{ path: NOTE, title: 'Review', size: 1, modified: '', provisional: false }])
    .answer('VaultService.OpenInitialNote', { path: NOTE, body: 'notes', rev: 'r1', provisional: false })
    .answer('VaultService.Backlinks', [])
    .answer('ShareService.ShowReelFor', null)
    .answer('ShareService.State', { active: false, picked: false, label: '', note: '' })
    .answer('ShareService.ReelFrames', [
      { vaultPath: 'acme/Review.assets/reel/1.png', keep: true },
      { vaultPath: 'acme/Review.assets/reel/2.png', inNote: true },
      { vaultPath: 'acme/Review.assets/reel/3.png' },
      { vaultPath: FRAME },
    ])
    .answer('ShareService.ReelLinks', [])
    .answer('ShareService.Transcripts', [{ path: 'a' }, { path: 'b' }])
    .answer('ShareService.DeleteReelFrame', { deleted: true })
    .answer('ShareService.DeleteReelFrames', { removed: 2, starred: 1, linked: 1 })
    .answer('ShareService.DeleteTranscripts', 2)
    .answer('OnboardingService.ResetSetup', null)
    .answer('OnboardingService.State', { needed: false, vaultOnly: false })
    .answer('OnboardingService.MeterTipSeen', true);
  const c = new PageController();
  registerReactions(c.host);
  c.setEditor(editor);
  c.mount();
  await settle(60);
  expect(c.session.path).toBe(NOTE);
  b.calls = [];
  return { b, c };
}
type World = Awaited<ReturnType<typeof world>>;

// What the reel strip reads again after a change.
const reelRead: Array<[string, unknown[]]> = [
  ['ShareService.ReelFrames', []],
  ['ShareService.ReelLinks', []],
  ['ShareService.Transcripts', [NOTE]],
];

const failWith = (method: string) => (b: FakeBridge, message: string) => void b.fail(method, message);

interface Row {
  name: string;
  open: (t: World) => unknown;
  title: string;
  detail: string;
  strong?: string;
  button: string;
  calls: Array<[string, unknown[]]>;
  said: string;
  failure: (b: FakeBridge, message: string) => void;
  failPrefix: string;
}

const rows: Row[] = [
  {
    name: 'delete one frame',
    open: (t) => t.b.emit('reel:action', { action: 'delete', vaultPath: FRAME }),
    title: 'Delete this captured slide?',
    detail: 'It is removed from the reel and from disk.',
    button: 'Delete',
    calls: [['ShareService.DeleteReelFrame', [FRAME, false]], ...reelRead],
    said: 'Frame deleted',
    failure: failWith('ShareService.DeleteReelFrame'),
    failPrefix: 'Could not delete that frame: ',
  },
  {
    name: 'delete a frame the note links to',
    open: async (t) => {
      t.b.answer('ShareService.DeleteReelFrame', (_f: unknown, force: unknown) =>
        force ? { deleted: true } : { deleted: false, linkedFrom: NOTE },
      );
      t.b.emit('reel:action', { action: 'delete', vaultPath: FRAME });
      await t.c.runConfirm();
      t.b.calls = [];
    },
    title: 'Review links to this picture. Delete it anyway?',
    detail: 'The link stays in the note and will show a missing picture.',
    button: 'Delete',
    calls: [['ShareService.DeleteReelFrame', [FRAME, true]], ...reelRead],
    said: 'Frame deleted',
    failure: (b, message) =>
      void b.answer('ShareService.DeleteReelFrame', (_f: unknown, force: unknown) => {
        if (force) throw new BridgeError(message);
        return { deleted: false, linkedFrom: NOTE };
      }),
    failPrefix: 'Could not delete that frame: ',
  },
  {
    name: 'clear the reel',
    open: (t) => t.b.emit('reel:action', { action: 'clear', vaultPath: NOTE }),
    title: 'Delete 2 captured slides?',
    detail: 'They are removed from disk. Starred slides and pictures your note links to are kept.',
    button: 'Delete',
    calls: [['ShareService.DeleteReelFrames', [NOTE, false]], ...reelRead],
    said: 'Deleted 2 frames, kept 1 starred and 1 linked from the note',
    failure: failWith('ShareService.DeleteReelFrames'),
    failPrefix: 'Could not clear the reel: ',
  },
  {
    name: 'clear a reel of one deletable slide',
    open: async (t) => {
      t.b.answer('ShareService.ReelFrames', [{ vaultPath: FRAME }, { vaultPath: 'x.png', keep: true, inNote: true }]);
      t.b.answer('ShareService.DeleteReelFrames', { removed: 1, starred: 1, linked: 0 });
      await t.c.reads.readReel(true);
      t.b.calls = [];
      t.b.emit('reel:action', { action: 'clear', vaultPath: NOTE });
    },
    title: 'Delete 1 captured slide?',
    detail: 'They are removed from disk. Starred slides and pictures your note links to are kept.',
    button: 'Delete',
    calls: [['ShareService.DeleteReelFrames', [NOTE, false]], ...reelRead],
    said: 'Deleted 1 frame, kept 1 starred',
    failure: failWith('ShareService.DeleteReelFrames'),
    failPrefix: 'Could not clear the reel: ',
  },
  {
    name: 'delete the note’s transcripts',
    open: (t) => t.b.emit('reel:action', { action: 'clear-transcripts', vaultPath: NOTE }),
    title: 'Delete 2 transcripts?',
    detail:
      'They cannot be recovered: the recordings they were made from are already gone. The note and its summary are kept.',
    button: 'Delete',
    calls: [['ShareService.DeleteTranscripts', [NOTE]], ...reelRead],
    said: 'Deleted 2 transcripts',
    failure: failWith('ShareService.DeleteTranscripts'),
    failPrefix: 'Could not delete the transcripts: ',
  },
  {
    name: 'delete the note’s only transcript',
    open: (t) => {
      t.b.answer('ShareService.Transcripts', [{ path: TRANSCRIPT }]).answer('ShareService.DeleteTranscripts', 1);
      t.b.emit('reel:action', { action: 'clear-transcripts', vaultPath: NOTE });
    },
    title: 'Delete 1 transcript?',
    detail:
      'They cannot be recovered: the recordings they were made from are already gone. The note and its summary are kept.',
    button: 'Delete',
    calls: [['ShareService.DeleteTranscripts', [NOTE]], ...reelRead],
    said: 'Deleted 1 transcript',
    failure: failWith('ShareService.DeleteTranscripts'),
    failPrefix: 'Could not delete the transcripts: ',
  },
  {
    name: 'reset setup',
    open: (t) => t.b.emit('onboarding:reset', null),
    title: 'Reset setup state?',
    detail: 'Runs the first-run tour again and forgets which folder to reopen.',
    strong: 'No notes are deleted.',
    button: 'Reset',
    calls: [
      ['OnboardingService.ResetSetup', []],
      ['OnboardingService.State', []],
    ],
    said: 'Setup reset. Quit and reopen for a full clean-install run.',
    failure: failWith('OnboardingService.ResetSetup'),
    failPrefix: 'Could not reset setup: ',
  },
];

describe('confirmations', () => {
  const host = document.createElement('div');
  let t: World;
  beforeEach(async () => {
    vi.useFakeTimers();
    document.body.append(host);
    t = await world();
  });
  afterEach(() => {
    act(() => render(null, host));
    host.remove();
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  // Opens the row's question and draws it as App does.
  const open = async (row: Row) => {
    await row.open(t);
    await settle();
    const confirm = t.c.state.confirm;
    expect(confirm).not.toBeNull();
    // Only what happens from here on is the answer's doing.
    t.b.calls = [];
    act(() =>
      render(<ConfirmDialog confirm={confirm!} onCancel={t.c.cancelConfirm} onConfirm={() => void t.c.runConfirm()} />, host),
    );
    const buttons = [...host.querySelectorAll('button')];
    return {
      cancel: buttons.find((el) => el.textContent === 'Cancel')!,
      confirm: host.querySelector<HTMLButtonElement>('button.danger')!,
    };
  };

  const nonLogCalls = () =>
    t.b.calls.filter((call) => !call.method.startsWith('DiagService.')).map((call) => [call.method, call.args]);

  it.each(rows)('$name: shows its question and calls nothing unless confirmed', async (row) => {
    const dlg = await open(row);
    expect(host.querySelector('h2')!.textContent).toBe(row.title);
    expect(host.querySelector('.dialog-text')!.textContent).toBe(row.strong ? `${row.detail} ${row.strong}` : row.detail);
    expect(host.querySelector('.dialog-text strong')?.textContent).toBe(row.strong);
    expect(dlg.confirm.textContent).toBe(row.button);

    act(() => dlg.cancel.click());
    expect(t.c.state.confirm).toBeNull();

    const again = await open(row);
    act(() => {
      again.cancel.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    });
    expect(t.c.state.confirm).toBeNull();

    vi.advanceTimersByTime(1000);
    await settle();
    expect(t.b.calls).toEqual([]);
    expect(t.c.state.status.text).toBe('');
  });

  it.each(rows)('$name: confirming makes its calls and says so', async (row) => {
    const dlg = await open(row);
    act(() => dlg.confirm.click());
    await settle(40);
    expect(t.c.state.confirm).toBeNull();
    expect(nonLogCalls()).toEqual(row.calls);
    expect(t.c.state.status).toEqual({ text: row.said, error: false });
  });

  it.each(rows)('$name: a failure is said as an error', async (row) => {
    const dlg = await open(row);
    row.failure(t.b, 'disk is read-only');
    act(() => dlg.confirm.click());
    await settle(40);
    const text = `${row.failPrefix}disk is read-only`;
    expect(t.c.state.status).toEqual({ text, error: true });
    expect(t.c.state.toast?.text).toBe(text);
  });

  it('opens the setup views again after a reset', async () => {
    t.b.answer('OnboardingService.State', { needed: false, vaultOnly: true });
    const dlg = await open(rows.find((r) => r.name === 'reset setup')!);
    act(() => dlg.confirm.click());
    await settle(40);
    expect(t.c.state.views.setupSheet).toMatchObject({ vaultOnly: true });
  });

  it('hands a clear that would lose links to the links dialog', async () => {
    const atRisk = [{ value: 'https://example.org/deck' }];
    t.b.answer('ShareService.DeleteReelFrames', { removed: 0, starred: 0, linked: 0, atRisk });
    const dlg = await open(rows.find((r) => r.name === 'clear the reel')!);
    act(() => dlg.confirm.click());
    await settle(40);
    expect(t.c.state.views.linksAtRisk).toEqual({ note: NOTE, links: atRisk, frames: 2 });
    expect(nonLogCalls()).toEqual([['ShareService.DeleteReelFrames', [NOTE, false]]]);
    expect(t.c.state.status.text).toBe('');
  });

  it.each([
    ['no transcripts', (b: FakeBridge) => b.answer('ShareService.Transcripts', []), 'This note has no transcripts', false],
    [
      'a listing that fails',
      (b: FakeBridge) => b.fail('ShareService.Transcripts', 'folder unreadable'),
      'Could not read the transcripts: folder unreadable',
      true,
    ],
  ])('asks nothing about transcripts with %s', async (_name, script, text, error) => {
    script(t.b);
    t.b.emit('reel:action', { action: 'clear-transcripts', vaultPath: NOTE });
    await settle();
    expect(t.c.state.confirm).toBeNull();
    expect(t.c.state.status).toEqual({ text, error });
  });
});

describe('cleared reel text', () => {
  it.each([
    [{ removed: 1, starred: 0, linked: 0 }, 'Deleted 1 frame'],
    [{ removed: 0, starred: 0, linked: 0 }, 'Deleted 0 frames'],
    [{ removed: 4, starred: 1, linked: 0 }, 'Deleted 4 frames, kept 1 starred'],
    [{ removed: 2, starred: 0, linked: 1 }, 'Deleted 2 frames, kept 1 linked from the note'],
    [{ removed: 1, starred: 3, linked: 2 }, 'Deleted 1 frame, kept 3 starred and 2 linked from the note'],
  ])('%j', (r, text) => {
    expect(clearedText(r)).toBe(text);
  });
});
