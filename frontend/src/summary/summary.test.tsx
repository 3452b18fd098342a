import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PageController } from '../app/controller';
import { registerReactions } from '../app/reactions';
import type { NoteView, ShareState, SummaryModelState, SummaryRun } from '../bridge/types';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { ModelDownloadChip } from './ModelDownloadChip';
import { SummaryDialog } from './SummaryDialog';
import { SummaryModelDialog, type SummaryModelPort } from './SummaryModelDialog';
import { run } from '../testing/summaryRun';
import { share } from '../testing/shareState';
import { mountPoint } from '../testing/mountPoint';

const view = (path: string, body: string): NoteView => ({ path, body, rev: `rev:${body}`, provisional: false });

// The page over a vault whose open note is Standup.md; the share state and
// the summary run are what the test sets them to.
function world() {
  const b = new FakeBridge();
  const t = { b, share: share(), run: run() as SummaryRun, clipboard: [] as string[], c: null as unknown as PageController };
  b.answer('TermsService.TermsState', { accepted: true, version: 2, seen: 2, text: '', acceptedAt: '' })
    .answer('DiagService.LogError', null)
    .answer('VaultService.CurrentVault', '/home/u/Notes')
    .answer('VaultService.ListNotes', [
      { path: 'Standup.md', title: 'Standup', size: 1, modified: '', provisional: false },
      { path: '2025-03-04-acme-review.md', title: '2025-03-04-acme-review', size: 1, modified: '', provisional: false },
    ])
    .answer('VaultService.SummaryStates', [])
    .answer('VaultService.Projects', [
      { folder: 'Clients/Acme', name: 'Acme', note: '', description: '', notes: 0, recent: '' },
      { folder: 'Team', name: 'Team', note: '', description: '', notes: 0, recent: '' },
    ])
    .answer('VaultService.OpenInitialNote', view('Standup.md', 'notes'))
    .answer('VaultService.ReadNote', (path: unknown) => view(path as string, 'notes'))
    .answer('VaultService.Backlinks', [])
    .answer('VaultService.SetDirty', null)
    .answer('VaultService.MarkSummaryOffered', null)
    .answer('ShareService.State', () => t.share)
    .answer('ShareService.ShowReelFor', null)
    .answer('ShareService.ReelFrames', [])
    .answer('ShareService.ReelLinks', [])
    .answer('ShareService.Transcripts', [])
    .answer('ShareService.StopShare', null)
    .answer('ShareService.SummaryOffer', (note: unknown) => ({ note, offer: true, state: 'none', frames: 3, transcripts: 1 }))
    .answer('ShareService.SummaryState', () => t.run)
    .answer('ShareService.Summarize', (note: unknown) => {
      t.run = run({ phase: 'starting', note: note as string, noteTitle: 'Standup', startedMs: 1 });
      return null;
    })
    .answer('ShareService.DismissSummary', () => {
      t.run = run({ phase: 'idle' });
      return null;
    });
  t.c = new PageController();
  registerReactions(t.c.host);
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (text: string) => void t.clipboard.push(text) },
  });
  return t;
}

type World = ReturnType<typeof world>;

async function started(): Promise<World> {
  const t = world();
  t.c.mount();
  await settle(60);
  t.b.calls = [];
  return t;
}

async function shareIs(t: World, over: Partial<ShareState>): Promise<void> {
  t.share = share(over);
  t.b.emit('share:state', {});
  await settle(40);
}

describe('the summary offer', () => {
  let t: World;
  beforeEach(async () => {
    vi.useFakeTimers();
    t = await started();
  });
  afterEach(() => {
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  it('is made once, after the transcription of a share ends', async () => {
    await shareIs(t, { active: true, picked: true, note: 'Standup.md', transcribe: true });
    await shareIs(t, { transcribing: true, transcribingNote: 'Standup.md' });
    expect(t.b.called('ShareService.SummaryOffer')).toHaveLength(0);
    await shareIs(t, {});
    expect(t.b.called('ShareService.SummaryOffer').map((c) => c.args)).toEqual([['Standup.md']]);
    expect(t.c.state.offer).toEqual({ note: 'Standup.md', title: 'Standup' });
    await shareIs(t, {});
    expect(t.b.called('ShareService.SummaryOffer')).toHaveLength(1);

    // "Not now" records the answer and hides the bar.
    await t.c.summary.declineOffer();
    expect(t.c.state.offer).toBeNull();
    expect(t.b.called('VaultService.MarkSummaryOffered').map((c) => c.args)).toEqual([['Standup.md']]);
    expect(t.b.called('ShareService.Summarize')).toHaveLength(0);
  });

  it('is not made when the share was stopped to pick another window', async () => {
    await shareIs(t, { active: true, picked: true, note: 'Standup.md' });
    t.share = share();
    await t.c.share.stopAndPickAgain();
    t.b.emit('share:state', {});
    await settle(40);
    expect(t.b.methods()).toContain('ShareService.StopShare');
    expect(t.b.called('ShareService.SummaryOffer')).toHaveLength(0);
    expect(t.c.state.offer).toBeNull();
  });

  it('is not made when the service does not offer the note', async () => {
    t.b.answer('ShareService.SummaryOffer', { note: 'Standup.md', offer: false, why: 'already offered', state: 'none', frames: 0, transcripts: 0 });
    await shareIs(t, { active: true, picked: true, note: 'Standup.md' });
    await shareIs(t, {});
    expect(t.b.called('ShareService.SummaryOffer')).toHaveLength(1);
    expect(t.c.state.offer).toBeNull();
  });

  it('starts the summary from the bar and opens the dialog on the run', async () => {
    await shareIs(t, { active: true, picked: true, note: 'Standup.md' });
    await shareIs(t, {});
    await t.c.summary.acceptOffer();
    expect(t.b.methods().slice(-3)).toEqual(['VaultService.MarkSummaryOffered', 'ShareService.Summarize', 'ShareService.SummaryState']);
    expect(t.b.called('ShareService.Summarize')[0].args).toEqual(['Standup.md', false]);
    expect(t.c.state.offer).toBeNull();
    expect(t.c.state.summary?.phase).toBe('starting');
  });
});

describe('starting a summary', () => {
  let t: World;
  beforeEach(async () => {
    vi.useFakeTimers();
    t = await started();
  });
  afterEach(() => {
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  it('copies the prompt and records the offer when no model can run here', async () => {
    t.b.answer('ProjectService.Setup', { dir: '_ai-prompts', prompt: 'Summarize this meeting.' });
    t.b.answer('ShareService.Summarize', () => {
      t.run = run({ phase: 'error', error: 'This computer does not have enough memory to run a summary locally.', unavailable: true });
      return null;
    });
    t.c.set({ offer: { note: 'Standup.md', title: 'Standup' } });
    await t.c.summary.start('Standup.md', false);
    expect(t.b.methods().filter((m) => !m.startsWith('DiagService.'))).toEqual([
      'ShareService.Summarize',
      'ShareService.SummaryState',
      'ShareService.DismissSummary',
      'ProjectService.Setup',
      'VaultService.MarkSummaryOffered',
    ]);
    expect(t.clipboard).toEqual(['Summarize this meeting.']);
    expect(t.c.state.summary).toBeNull();
    expect(t.c.state.offer).toBeNull();
    expect(t.c.state.toast?.text).toBe('Summary prompt copied — paste it into your assistant');
  });

  it('says why the prompt could not be copied', async () => {
    t.b.answer('ProjectService.Setup', { dir: '_ai-prompts', prompt: '' });
    await t.c.summary.copyPrompt('Standup.md');
    expect(t.c.state.toast?.text).toBe('Could not copy the summary prompt: the summarize prompt is empty');
    expect(t.b.called('VaultService.MarkSummaryOffered')).toHaveLength(1);
  });

  it('asks before replacing a summary, and says what the note has lost', async () => {
    t.c.set({ summaries: { 'Standup.md': { path: 'Standup.md', state: 'edited', sourced: true, slides: 4, transcripts: 1 } } });
    t.c.summary.fromTile('Standup.md');
    expect(t.b.called('ShareService.Summarize')).toHaveLength(0);
    expect(t.c.state.views.summarizeAgain).toEqual({
      note: 'Standup.md',
      edited: true,
      warning:
        'This note has lost all 4 slides and its transcript since it was summarized. A new summary is built from what is here now, and will say less than the one it replaces.',
    });
    t.c.summary.summarizeAgain();
    await settle();
    expect(t.b.called('ShareService.Summarize')[0].args).toEqual(['Standup.md', true]);
    expect(t.c.state.views.summarizeAgain).toBeUndefined();
  });

  it('shows the latest run when the answers to a burst of events arrive out of order', async () => {
    const answers: Array<(r: SummaryRun) => void> = [];
    t.b.answer('ShareService.SummaryState', () => new Promise<SummaryRun>((resolve) => answers.push(resolve)));
    t.b.emit('summary:state', {});
    t.b.emit('summary:state', {});
    await settle();
    expect(answers).toHaveLength(2);
    answers[1](run({ phase: 'writing', written: 120 }));
    await settle();
    answers[0](run({ phase: 'reading', readDone: 10, readTotal: 900 }));
    await settle();
    expect(t.c.state.summary).toMatchObject({ phase: 'writing', written: 120 });
  });

  it('reads the run again after the event stream reconnects', async () => {
    t.b.onopen?.(new Event('open'));
    t.b.onopen?.(new Event('open'));
    await settle(40);
    expect(t.b.called('ShareService.SummaryState')).toHaveLength(1);
  });

  it('shows a refusal as an error toast', async () => {
    t.b.fail('ShareService.Summarize', 'a share is running; stop it first');
    await t.c.summary.start('Standup.md', false);
    expect(t.c.state.toast?.text).toBe('a share is running; stop it first');
    expect(t.c.state.summary).toBeNull();
  });
});

describe('finishing a summary', () => {
  let t: World;
  beforeEach(async () => {
    vi.useFakeTimers();
    t = await started();
  });
  afterEach(() => {
    t.c.unmount();
    t.b.dispose();
    vi.useRealTimers();
  });

  const doneRun = (over: Partial<SummaryRun> = {}) =>
    run({
      phase: 'done',
      note: 'Standup.md',
      model: 'tiny-model',
      text: 'Decisions.',
      written: 2,
      inserted: true,
      suggestedName: '2025-03-04-acme-review',
      suggestions: [{ folder: 'Clients/Acme', name: 'Acme' }],
      ...over,
    });

  it('reads the list and the open note again once the run has written the summary into it', async () => {
    t.run = doneRun({ phase: 'filing', text: '', inserted: true });
    t.b.emit('summary:state', {});
    await settle(40);
    expect(t.b.called('VaultService.ListNotes')).toHaveLength(1);
    expect(t.b.called('VaultService.SummaryStates')).toHaveLength(1);
    expect(t.b.called('VaultService.ReadNote').map((c) => c.args)).toEqual([['Standup.md']]);
    // Reaching "done" is the same write: nothing is read again.
    t.run = doneRun();
    t.b.emit('summary:state', {});
    await settle(40);
    expect(t.b.called('VaultService.ReadNote')).toHaveLength(1);
  });

  it('renames, files and says so in one toast', async () => {
    t.run = doneRun();
    t.b.emit('summary:state', {});
    await settle();
    t.b.answer('ShareService.InsertSummary', null)
      .answer('VaultService.RenameNote', (_p: unknown, to: unknown) => `${to}.md`)
      .answer('VaultService.FileNoteInto', 'Clients/Acme/2025-03-04-acme-review.md')
      .answer('SupportService.SummaryFinished', false);
    await t.c.summary.insert({ folder: 'Clients/Acme', newName: '2025-03-04-acme-review', newFolder: false });
    expect(t.b.called('VaultService.RenameNote')[0].args).toEqual(['Standup.md', '2025-03-04-acme-review']);
    expect(t.b.called('VaultService.FileNoteInto')[0].args).toEqual(['2025-03-04-acme-review.md', 'Clients/Acme', '']);
    expect(t.c.state.toast?.text).toBe('Renamed to 2025-03-04-acme-review, and filed in Clients/Acme.');
    expect(t.c.state.summary?.phase).toBe('idle');
    expect(t.c.session.path).toBe('Clients/Acme/2025-03-04-acme-review.md');
  });

  it('goes on under the old name when the rename fails', async () => {
    t.run = doneRun({ inserted: false });
    t.b.emit('summary:state', {});
    await settle();
    t.b.answer('ShareService.InsertSummary', null)
      .fail('VaultService.RenameNote', 'a note with that name exists')
      .answer('VaultService.FileNoteInto', 'Team/Standup.md')
      .answer('SupportService.SummaryFinished', false);
    await t.c.summary.insert({ folder: 'Team', newName: '2025-03-04-acme-review', newFolder: false });
    expect(t.b.called('VaultService.FileNoteInto')[0].args).toEqual(['Standup.md', 'Team', '']);
    expect(t.c.state.toast?.text).toBe('Filed in Team.');
    expect(t.b.called('DiagService.LogError').map((c) => c.args[0])).toContain('It could not be renamed: a note with that name exists');
  });

  it('keeps the dialog when the summary cannot be inserted', async () => {
    t.run = doneRun({ inserted: false });
    t.b.emit('summary:state', {});
    await settle();
    t.b.fail('ShareService.InsertSummary', 'the note changed since the summary was written');
    await t.c.summary.insert({ folder: null, newName: null, newFolder: false });
    expect(t.c.state.toast?.text).toBe('the note changed since the summary was written');
    expect(t.b.called('ShareService.DismissSummary')).toHaveLength(0);
    expect(t.c.state.summary?.phase).toBe('done');
  });

  it('asks for a rating once the done run is closed, and a thumbs-down leads to feedback', async () => {
    t.run = doneRun();
    t.b.emit('summary:state', {});
    await settle();
    t.b.answer('SupportService.SummaryFinished', true)
      .answer('StatsService.RateSummary', null)
      .answer('SupportService.NudgeClosed', null)
      .answer('SupportService.FeedbackPage', 'https://maker.example/feedback?model=tiny-model&source=app')
      .fail('VaultService.OpenWebLink', 'no browser')
      .answer('SupportService.Feedback', { email: 'f@maker.example', subject: 'Summary', details: '', mailto: 'mailto:f@maker.example' });
    await t.c.summary.close();
    await settle();
    expect(t.c.state.nudge).toEqual({ open: true, thanked: false, model: 'tiny-model' });
    await t.c.summary.rate(false);
    await settle();
    expect(t.b.called('StatsService.RateSummary')[0].args).toEqual([false, 'tiny-model']);
    expect(t.b.called('SupportService.Feedback')[0].args).toEqual(['tiny-model']);
    expect(t.c.state.views.contact?.feedback).toBe(true);
    expect(t.c.state.nudge.open).toBe(false);
    expect(t.b.called('SupportService.NudgeClosed')[0].args).toEqual([true]);
  });

  it('thanks for a thumbs-up and copies the maker’s address', async () => {
    t.c.set({ nudge: { open: true, thanked: false, model: 'tiny-model' } });
    t.b.answer('StatsService.RateSummary', null)
      .answer('SupportService.NudgeClosed', null)
      .answer('SupportService.FeedbackPage', 'https://maker.example/feedback?source=app');
    await t.c.summary.rate(true);
    expect(t.c.state.nudge.thanked).toBe(true);
    await t.c.summary.copyShareLink();
    expect(t.clipboard).toEqual(['https://maker.example']);
    expect(t.c.state.toast?.text).toBe('Link copied — paste it into Slack, an email or a text');
    expect(t.b.called('SupportService.NudgeClosed')[0].args).toEqual([true]);
  });
});

describe('the summary dialog', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));
  beforeEach(() => vi.setSystemTime(100_000));

  const projects = [
    { folder: 'Clients/Acme', name: 'Acme', note: '', description: '', notes: 0, recent: '' },
    { folder: 'Team', name: 'Team', note: '', description: '', notes: 0, recent: '' },
  ];
  const notes = ['2025-03-04-101500.md', '2025-03-04-acme-review.md'];
  const show = (r: SummaryRun, onMain = vi.fn(), onCancel = vi.fn()) => {
    act(() => render(<SummaryDialog run={r} projects={projects} notes={notes} onCancel={onCancel} onClose={() => {}} onMain={onMain} />, root));
    return { onMain, onCancel };
  };
  const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;
  const button = (label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label);

  it('follows the phases with progress and time left, and cancels while running', () => {
    const r = run({ note: '2025-03-04-101500.md', noteTitle: '2025-03-04-101500', startedMs: 90_000 });
    show({ ...r, phase: 'starting' });
    expect(text('.dialog-title')).toBe('Summarizing 2025-03-04-101500');
    expect(text('.summary-status')).toBe('Getting ready…');
    expect(root.querySelector('progress')!.hasAttribute('value')).toBe(false);
    expect(button('✕')).toBeUndefined();

    const { onCancel } = show({ ...r, phase: 'writing', written: 200 });
    expect(text('.summary-status')).toBe('Writing the summary — 200 words so far');
    expect((root.querySelector('progress') as HTMLProgressElement).value).toBeCloseTo(0.25);
    // 200 words in 10 s: the other 600 take about 30 s.
    expect(text('.summary-left')).toBe('about 30 seconds left');
    expect(text('.dialog-note')).toBe('Screen sharing is unavailable until it finishes.');
    act(() => {
      root.querySelector('.modal-card')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('shows the summary as text, with the naming and filing choices', () => {
    const { onMain } = show(
      run({
        phase: 'done',
        note: '2025-03-04-101500.md',
        noteTitle: '2025-03-04-101500',
        text: '## Decisions\n<img src=x onerror="alert(1)">',
        written: 2,
        truncated: true,
        insertError: 'the note changed on disk',
        suggestedName: '2025-03-04-pricing',
        suggestions: [{ folder: 'Team', name: 'Team' }],
      }),
    );
    expect(text('.dialog-title')).toBe('Summary of 2025-03-04-101500');
    const region = root.querySelector('[aria-label="The summary"]')!;
    expect(region.textContent).toBe('## Decisions\n<img src=x onerror="alert(1)">');
    expect(region.querySelector('img')).toBeNull();
    expect(text('[role="alert"]')).toBe('Not added to the note: the note changed on disk. Copy it, or press Insert to try again.');
    expect(root.textContent).toContain('⚠ This stopped at the length limit — the last sentence is incomplete.');
    expect([...root.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['Team — suggested', 'Clients/Acme']);
    expect(button('Insert into note')).toBeDefined();

    const field = root.querySelector<HTMLInputElement>('[aria-label="New name for this note"]')!;
    expect(field.value).toBe('2025-03-04-pricing');
    act(() => {
      field.value = '2025-03-04-acme-review';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(text('.summary-field-note')).toBe('A note called 2025-03-04-acme-review already exists here.');
    expect(field.getAttribute('aria-invalid')).toBe('true');

    const select = root.querySelector<HTMLSelectElement>('[aria-label="Folder for this note"]')!;
    act(() => {
      select.value = 'Clients/Acme';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    // A taken name still lets the user try: the rename reports why it failed.
    act(() => button('Insert, rename & move to Acme')!.click());
    expect(onMain).toHaveBeenCalledWith({ folder: 'Clients/Acme', newName: '2025-03-04-acme-review', newFolder: false });

    act(() => {
      field.value = 'Clients/x';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(text('.summary-field-note')).toBe('A name cannot contain “/”.');
    expect(button('Insert, rename & move to Acme')!.disabled).toBe(true);
  });

  it('offers a new folder with its hint, and lists no projects when there are none', () => {
    act(() =>
      render(
        <SummaryDialog
          run={run({ phase: 'done', text: 'Short.', inserted: true, written: 1 })}
          projects={[]}
          notes={[]}
          onCancel={() => {}}
          onClose={() => {}}
          onMain={() => {}}
        />,
        root,
      ),
    );
    expect([...root.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['No projects yet']);
    expect(button('Done')).toBeDefined();
    expect(button('Close')).toBeUndefined();
    const fresh = [...root.querySelectorAll('label')].find((l) => l.textContent === 'Create a new folder…')!.querySelector('input')!;
    act(() => fresh.click());
    expect(root.textContent).toContain('You will be asked for its topics — the keywords later meetings are matched against.');
    expect(button('Create a folder…')).toBeDefined();
  });
});

describe('the model chip', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  const st = (phase: string, gotBytes = 0, totalBytes = 0) => ({ phase, fraction: totalBytes ? gotBytes / totalBytes : 0, gotBytes, totalBytes, error: '' });

  it('shows the download, then "ready" for 6 s, then nothing', async () => {
    act(() => render(<ModelDownloadChip models={{ speech: st('ready'), language: st('downloading', 1.2e9, 5.1e9) }} />, root));
    expect(root.textContent).toBe('AI model 1.2 of 5.1 GB, in background');
    act(() => render(<ModelDownloadChip models={{ speech: st('ready'), language: st('ready') }} />, root));
    expect(root.textContent).toBe('✓ AI models ready');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(root.textContent).toBe('✓ AI models ready');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(root.textContent).toBe('');
  });

  it('shows nothing for models that were ready from the start', () => {
    act(() => render(<ModelDownloadChip models={{ speech: st('ready'), language: st('ready') }} />, root));
    expect(root.textContent).toBe('');
  });
});

describe('the summary-model dialog', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  const GiB = 2 ** 30;
  const state = (over: Partial<SummaryModelState> = {}): SummaryModelState => ({
    current: 'small',
    busy: false,
    unavailable: false,
    switching: { model: '', phase: '', bytes: 0, totalBytes: 0 },
    options: [
      {
        id: 'small',
        label: 'Small',
        maker: 'Maker',
        ratings: [
          { aspect: 'quality', level: 'fair', label: 'Good' },
          { aspect: 'memory', level: 'good', label: 'Comfortable' },
        ],
        recommended: true,
        current: true,
        installed: true,
        fits: true,
        minMemoryGB: 8,
        measured: true,
        downloadBytes: 3 * GiB,
        installedBytes: 3 * GiB,
      },
      {
        id: 'mid',
        label: 'Mid',
        maker: '',
        ratings: [],
        recommended: false,
        current: false,
        installed: false,
        fits: true,
        minMemoryGB: 12,
        measured: false,
        downloadBytes: 5.5 * GiB,
        installedBytes: 0,
      },
      {
        id: 'big',
        label: 'Big',
        maker: '',
        ratings: [{ aspect: 'memory', level: 'poor', label: 'Not enough' }],
        recommended: false,
        current: false,
        installed: false,
        fits: false,
        minMemoryGB: 24,
        measured: true,
        downloadBytes: 7 * GiB,
        installedBytes: 0,
      },
    ],
    ...over,
  });

  function fakePort() {
    const log: string[] = [];
    let finish: (s: SummaryModelState) => void = () => {};
    const port: SummaryModelPort = {
      state: async () => state(),
      progress: async () => {
        log.push('progress');
        return { model: 'mid', phase: 'downloading', bytes: 2 * GiB, totalBytes: 4 * GiB };
      },
      download: (id) => {
        log.push(`download ${id}`);
        return new Promise((resolve) => (finish = resolve));
      },
      choose: async (id) => {
        log.push(`choose ${id}`);
        return state({ current: id });
      },
      remove: async (id) => {
        log.push(`remove ${id}`);
        return state();
      },
      cancel: async () => log.push('cancel'),
    };
    return { port, log, finish: (s: SummaryModelState) => finish(s) };
  }

  const toasts: string[] = [];
  const show = (initial: SummaryModelState, port: SummaryModelPort) =>
    act(() =>
      render(<SummaryModelDialog initial={initial} port={port} fail={(t) => toasts.push(`error: ${t}`)} tell={(t) => toasts.push(t)} onClose={() => {}} />, root),
    );
  const radio = (id: string) => root.querySelector<HTMLInputElement>(`input[value="${id}"]`)!;
  const main = () => root.querySelector<HTMLButtonElement>('.dialog-buttons .button.primary')!;

  it('lists a model that does not fit but does not let it be chosen', () => {
    show(state(), fakePort().port);
    const rows = [...root.querySelectorAll('.model-row')];
    expect(rows.map((r) => r.querySelector('.model-name')!.textContent)).toEqual(['Small (Maker)defaultin use', 'Mid', 'Big']);
    expect(radio('big').disabled).toBe(true);
    expect(rows[2].textContent).toContain('⚠ Needs more memory than this computer has: 24 GB.');
    expect(rows[2].textContent).not.toContain('to download');
    expect(rows[1].textContent).toContain('5.5 GB to download.');
    expect(rows[1].textContent).toContain('Its memory needs are an estimate, not a measurement.');
    expect(rows[0].textContent).toContain('Downloaded, 3.0 GB. Remove and free 3.0 GB');
    expect(rows[0].querySelector('.model-rating')!.getAttribute('title')).toBe('Quality: Good');
    expect(rows[0].querySelectorAll('.model-rating')[0].querySelectorAll('.rating-bar.lit')).toHaveLength(2);
    // The model in use is selected; the button says so and does nothing.
    expect(radio('small').checked).toBe(true);
    expect(main().textContent).toBe('In use');
    expect(main().disabled).toBe(true);
  });

  it('polls the download every 400 ms while it runs and stops once it ends', async () => {
    const f = fakePort();
    toasts.length = 0;
    show(state(), f.port);
    act(() => radio('mid').click());
    expect(main().textContent).toBe('Download Mid (5.5 GB)');
    await act(async () => {
      main().click();
      await settle();
    });
    expect(f.log).toEqual(['download mid']);
    expect(main().textContent).toBe('Downloading…');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(f.log.filter((l) => l === 'progress')).toHaveLength(2);
    expect(root.querySelector('.model-progress')!.textContent).toBe('2.0 GB of 4.0 GB (50%) Cancel');

    const done = state();
    done.options![1] = { ...done.options![1], installed: true, installedBytes: 4 * GiB };
    await act(async () => {
      f.finish(done);
      await settle();
    });
    expect(toasts).toEqual(['Downloaded Mid. Choose it and press Switch to use it.']);
    const polls = f.log.length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(f.log).toHaveLength(polls);
    expect(main().textContent).toBe('Switch to Mid');
  });

  it('switches to an installed model', async () => {
    const f = fakePort();
    toasts.length = 0;
    const s = state();
    s.options![1] = { ...s.options![1], installed: true, installedBytes: 4 * GiB };
    show(s, f.port);
    act(() => radio('mid').click());
    await act(async () => {
      main().click();
      await settle();
    });
    expect(f.log).toEqual(['choose mid']);
    expect(toasts).toEqual(['Summaries will be written by Mid.']);
  });

  it('removes a downloaded model, and reads the state again when a removal is refused', async () => {
    const f = fakePort();
    toasts.length = 0;
    const s = state();
    s.options![1] = { ...s.options![1], installed: true, installedBytes: 4 * GiB };
    let reads = 0;
    f.port.remove = async (id) => {
      f.log.push(`remove ${id}`);
      if (id === 'small') throw new Error('Small writes your summaries; switch to another model before removing it');
      return state();
    };
    f.port.state = async () => {
      reads++;
      return s;
    };
    show(s, f.port);
    const removeIn = (row: number) => root.querySelectorAll('.model-row')[row].querySelector<HTMLButtonElement>('.model-facts button')!;
    expect(removeIn(1).textContent).toBe('Remove and free 4.0 GB');
    await act(async () => {
      removeIn(1).click();
      await settle();
    });
    expect(toasts).toEqual(['Removed Mid.']);
    expect(root.querySelectorAll('.model-row')[1].textContent).toContain('5.5 GB to download.');
    await act(async () => {
      removeIn(0).click();
      await settle();
    });
    expect(toasts[1]).toBe('error: Small writes your summaries; switch to another model before removing it');
    expect(reads).toBe(1);
    expect(f.log).toEqual(['remove mid', 'remove small']);
  });

  it('says why no model can run here', () => {
    show(state({ unavailable: true, error: 'Could not ask this computer what it can run.', options: null }), fakePort().port);
    expect(root.querySelector('.dialog-text')!.textContent).toBe('Could not ask this computer what it can run.');
    expect([...root.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Close']);
  });
});
