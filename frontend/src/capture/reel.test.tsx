import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as T from '../bridge/types';
import { ReelHandlers } from './reel';
import { initialState, Store, type Confirmation, type PageState, type Views } from '../app/state';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { DeleteMeetingMaterialDialog } from './ReelDialogs';
import { METER_EVERY_MS } from './ReelMeters';
import { SessionReel, type ReelActions, type SessionReelProps } from './SessionReel';
import type { AudioLevel, Frame, Link } from './captureTexts';
import { mountPoint } from '../testing/mountPoint';

const frame = (n: number, over: Partial<Frame> = {}): Frame => ({
  vaultPath: `M.assets/reel/f${n}.png`,
  capturedAt: `2026-03-02T10:0${n}:00+01:00`,
  width: 1920,
  height: 1080,
  bytes: 204800,
  analyzed: true,
  links: [],
  inNote: false,
  ...over,
});

const written = { state: 'written', written: '2026-03-02T11:00:00Z' };

const watchingShare = (over: Partial<T.ShareState> = {}) =>
  ({ active: true, picked: true, transcribe: true, transcribeMic: false, pausedAudio: null, audioShort: null, ...over }) as T.ShareState;

function fakeActions(over: Partial<ReelActions> = {}) {
  const log: string[] = [];
  const rec =
    (name: string) =>
    (...args: unknown[]) => {
      log.push(`${name}${args.length ? ' ' + args.join(' ') : ''}`);
    };
  const actions: ReelActions = {
    stop: rec('stop'),
    pauseSlides: rec('pauseSlides'),
    resume: rec('resume'),
    togglePause: rec('togglePause'),
    changeAudio: rec('changeAudio'),
    readLevels: async () => null,
    readText: async (path) => `text of ${path}`,
    copy: rec('copy'),
    insertLink: rec('insertLink'),
    insertFrame: rec('insertFrame'),
    deleteFrame: rec('deleteFrame'),
    openFrame: rec('openFrame'),
    showTranscripts: rec('showTranscripts'),
    purge: rec('purge'),
    cleanUp: rec('cleanUp'),
    summarize: rec('summarize'),
    dismissMeterTip: rec('dismissMeterTip'),
    ...over,
  };
  return { actions, log };
}

describe('the reel strip', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  const show = (over: Partial<SessionReelProps>) => {
    const props: SessionReelProps = {
      frames: [],
      links: [],
      transcripts: 0,
      share: null,
      noteKey: 'M.md',
      showMeterTip: false,
      actions: fakeActions().actions,
      ...over,
    };
    act(() => render(<SessionReel {...props} />, root));
  };
  // A key pressed where the focus is: a cell when one is focused, else the strip.
  const key = async (k: string, on?: Element) => {
    const focused = root.querySelector('.reel-strip')!.contains(document.activeElement) ? document.activeElement : null;
    const target = on ?? focused ?? root.querySelector('.reel-strip')!;
    await act(async () => {
      target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
      await settle();
    });
  };
  const selectedCell = () => root.querySelector('.reel-cell.selected')?.getAttribute('data-frame') ?? '';

  it("leaves the section's buttons their own keys: Enter and Delete there never reach the strip", async () => {
    const { actions, log } = fakeActions();
    const frames = [frame(1), frame(2)];
    show({ frames, actions, share: watchingShare({ transcribe: false }) });
    await key('Home');
    expect(selectedCell()).toBe(frames[0].vaultPath);
    const button = (name: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === name)!;
    for (const name of ['Stop watching', 'Pause slides', 'Open', 'Delete']) {
      for (const k of ['Enter', 'Delete', 'Backspace', 'ArrowRight', 'End']) {
        const press = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
        act(() => void button(name).dispatchEvent(press));
        expect(press.defaultPrevented, `${k} on ${name}`).toBe(false);
      }
    }
    expect(log).toEqual([]);
    expect(root.querySelector('.reel-cell.armed')).toBeNull();
    expect(selectedCell()).toBe(frames[0].vaultPath);
    // From a cell the same keys act on the strip.
    await key('Delete', root.querySelector('.reel-cell.selected')!);
    expect(root.querySelector('.reel-cell.armed')).not.toBeNull();
    // Escape still steps back from a button of the section.
    await key('Escape', button('Stop watching'));
    expect(root.querySelector('.reel-cell.armed')).toBeNull();
  });

  it('says what to do with no frames, watching or not', () => {
    show({});
    expect(root.querySelector('.reel-empty')!.textContent).toBe('Watch a window and captures appear here.');
    show({ share: watchingShare({ transcribe: false }) });
    expect(root.querySelector('.reel-empty')!.textContent).toBe('Watching for slide changes. Captures appear here.');
  });

  it('moves, inserts and deletes by keys, and clears the selection when the last frame goes', async () => {
    const { actions, log } = fakeActions();
    let frames = [frame(1), frame(2)];
    show({ frames, actions });
    await key('ArrowLeft');
    expect(selectedCell()).toBe(frames[1].vaultPath);
    await key('Home');
    expect(selectedCell()).toBe(frames[0].vaultPath);
    await key('Enter');
    expect(log).toEqual([`insertFrame ${frames[0].vaultPath}`]);
    await key('Delete');
    expect(root.querySelector('.reel-cell.armed')).not.toBeNull();
    await key('Escape');
    expect(root.querySelector('.reel-cell.armed')).toBeNull();
    expect(selectedCell()).toBe(frames[0].vaultPath);
    await key('Delete');
    await key('Backspace');
    expect(log[1]).toBe(`deleteFrame ${frames[0].vaultPath}`);
    // The frame now at the deleted one's place is selected.
    frames = [frame(2)];
    show({ frames, actions });
    expect(selectedCell()).toBe(frames[0].vaultPath);
    await key('Delete');
    await key('Delete');
    frames = [];
    show({ frames, actions });
    expect(selectedCell()).toBe('');
    expect(root.querySelector('.frame-detail')).toBeNull();
  });

  it("shows only the selected frame's text when an earlier answer comes late", async () => {
    const answers = new Map<string, (t: string) => void>();
    const { actions } = fakeActions({ readText: (path) => new Promise((resolve) => answers.set(path, resolve)) });
    const frames = [frame(1), frame(2, { links: [{ type: 'url', value: 'https://b.example' }] })];
    show({ frames, actions });
    await key('Home');
    await key('ArrowRight');
    await act(async () => {
      answers.get(frames[1].vaultPath)!('Slide B\n\n  \nsecond line');
      answers.get(frames[0].vaultPath)!('Slide A');
      await settle();
    });
    const text = root.querySelector('.detail-text')!;
    expect([...text.children].map((d) => d.textContent)).toEqual(['Slide B', 'second line']);
    expect(root.querySelector('.detail-links')!.textContent).toContain('https://b.example');
  });

  it('polls the meters only while watching with window sound, and draws the window first', async () => {
    const reads = vi.fn(async (): Promise<AudioLevel[]> => [
      { source: 'microphone', level: 0.001, seconds: 1, quietForMs: 0, aboveQuietDb: 0, peakAboveQuietDb: 0, live: false },
      { source: 'system', level: 0, seconds: 1, quietForMs: 95_000, aboveQuietDb: 0, peakAboveQuietDb: 0, live: false },
    ]);
    const { actions, log } = fakeActions({ readLevels: reads });
    show({ share: watchingShare({ transcribe: false }), actions });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(METER_EVERY_MS * 4);
    });
    expect(reads).not.toHaveBeenCalled();

    show({ share: watchingShare({ pausedAudio: ['microphone'] }), actions });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(METER_EVERY_MS * 2);
    });
    expect(reads.mock.calls.length).toBeGreaterThanOrEqual(2);
    const meters = [...root.querySelectorAll('.meter')];
    expect(meters.map((m) => m.querySelector('.meter-label')!.textContent)).toEqual(['remote', 'mic paused']);
    expect(meters[0].querySelector('.meter-quiet')!.textContent).toBe('silent 2m');
    act(() => (meters[1] as HTMLButtonElement).click());
    expect(log).toEqual(['togglePause microphone false', 'dismissMeterTip']);

    const before = reads.mock.calls.length;
    show({ share: null, actions });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(METER_EVERY_MS * 4);
    });
    expect(reads.mock.calls.length).toBe(before);
    expect(root.querySelector('.meter')).toBeNull();
  });

  it('lists links with the background divider and badges', () => {
    const links: Link[] = [
      { value: 'https://a.example', type: 'url', vaultPath: 'M.assets/reel/f1.png', frames: 1, exact: true },
      { value: 'corp.example', type: 'url', vaultPath: 'M.assets/reel/f1.png', frames: 9, exact: false, chrome: true },
    ];
    show({ frames: [frame(1)], links });
    act(() => root.querySelector<HTMLButtonElement>('[title="Everything found this session, deduped"]')!.click());
    const items = [...root.querySelectorAll('.links-panel li')].map((li) => li.textContent);
    expect(items[0]).toContain('QR · exact');
    expect(items[0]).toContain('on 1 frame');
    expect(items[1]).toBe('On nearly every slide');
    expect(items[2]).toContain('on 9 frames');
    expect(items[2]).toContain('background');
  });

  it('offers the clean-up only when not watching, with a summary and something to delete', () => {
    const button = () => [...root.querySelectorAll('button')].find((b) => b.textContent === 'Delete slides and transcripts…');
    show({ frames: [frame(1)], summary: written });
    expect(button()).toBeDefined();
    show({ frames: [frame(1)], summary: { state: 'none' } });
    expect(button()).toBeUndefined();
    show({ frames: [frame(1)], summary: written, share: watchingShare() });
    expect(button()).toBeUndefined();
    show({ frames: [], transcripts: 0, summary: written });
    expect(button()).toBeUndefined();
  });

  it('ends the row with the summary tile: summarize once there is material, summarized with its date after', () => {
    const { actions, log } = fakeActions();
    const tile = () => root.querySelector<HTMLButtonElement>('.summary-tile');
    show({ frames: [], transcripts: 0, actions });
    expect(tile()).toBeNull();
    show({ frames: [], transcripts: 1, actions });
    expect(tile()!.textContent).toBe('summarize');
    expect(tile()!.title).toBe('Summarize this note on this computer');
    expect(tile()!.dataset.tour).toBe('summarise');
    expect(tile()!.parentElement!.lastElementChild).toBe(tile());
    show({ frames: [frame(1)], summary: { state: 'edited', written: '2026-03-02T11:00:00Z' }, actions });
    expect(tile()!.textContent).toBe('summarized');
    expect(tile()!.title).toBe('Summarized 2026-03-02, and edited since — an assistant will not overwrite it — press to summarize again');
    act(() => tile()!.click());
    expect(log).toEqual(['summarize']);
  });

  it('marks links with the drawn link icon, not a glyph a font may lack', () => {
    const links = [{ type: 'url', value: 'https://a.example' }, { type: 'qr', value: 'https://b.example' }];
    show({ frames: [frame(1, { links }), frame(2), frame(3, { analyzed: false, links: null })], links: [] });
    const marks = [...root.querySelectorAll('.cell-links')];
    expect(marks.map((m) => m.textContent)).toEqual(['2', '—', '·']);
    expect(marks.map((m) => !!m.querySelector('svg'))).toEqual([true, false, false]);
    const toggle = root.querySelector<HTMLButtonElement>('[title="Everything found this session, deduped"]')!;
    expect(toggle.getAttribute('aria-label')).toBe('0 links');
    expect(toggle.querySelector('svg')).not.toBeNull();
    expect(root.textContent).not.toMatch(/\p{Extended_Pictographic}/u);
  });

  it("shows the walkthrough's sample slides from the page itself, with their badge and no clean-up", () => {
    const sample = [1, 2].map((n) => frame(n, { vaultPath: `tour/slide-${n}.svg` }));
    show({ frames: sample, summary: written, sample: true });
    const badge = root.querySelector<HTMLElement>('.badge.sample')!;
    expect(badge.textContent).toBe('sample');
    expect(badge.title).toBe('Sample slides for the walkthrough — not from your notes');
    expect([...root.querySelectorAll('.reel-cell img')].map((i) => i.getAttribute('src'))).toEqual(['/tour/slide-1.svg', '/tour/slide-2.svg']);
    expect(root.textContent).not.toContain('Delete slides and transcripts…');
    show({ frames: [frame(1)] });
    expect(root.querySelector('.badge.sample')).toBeNull();
    expect(root.querySelector('.reel-cell img')!.getAttribute('src')).toBe('/vault-file/M.assets/reel/f1.png');
  });

  it('the clean-up button stays off when only an empty transcripts box could be ticked', () => {
    const deleted: Array<[boolean, boolean]> = [];
    act(() => render(<DeleteMeetingMaterialDialog slides={2} transcripts={0} onCancel={() => {}} onDelete={(s, t) => deleted.push([s, t])} />, root));
    const boxes = root.querySelectorAll<HTMLInputElement>('input[type=checkbox]');
    const del = () => root.querySelector<HTMLButtonElement>('.button.danger')!;
    expect(boxes[1].disabled).toBe(true);
    expect(root.textContent).toContain('No transcripts');
    expect(del().disabled).toBe(true);
    expect(del().textContent).toBe('Delete');
    act(() => boxes[0].click());
    expect(del().textContent).toBe('Delete 2 slides');
    act(() => del().click());
    expect(deleted).toEqual([[true, false]]);
  });
});

describe('the reel handlers', () => {
  let b: FakeBridge;
  let store: Store<PageState>;
  let said: Array<[string, boolean]>;
  let asked: Confirmation[];
  let appended: string[];
  let h: ReelHandlers;

  beforeEach(() => {
    b = new FakeBridge();
    store = new Store(initialState());
    said = [];
    asked = [];
    appended = [];
    const editor = {
      getDoc: () => '',
      setDoc: () => {},
      getCursor: () => 0,
      focus: () => {},
      selectedText: () => '',
      appendMarker: (text: string) => appended.push(text),
      select: () => {},
    };
    h = new ReelHandlers({
      get state() {
        return store.state;
      },
      say: (text, error = false) => said.push([text, error]),
      set: (patch) => store.set(patch),
      ask: (c) => asked.push(c),
      openView: (patch: Views) => store.set({ views: { ...store.state.views, ...patch } }),
      closeView: (name) => {
        const views = { ...store.state.views };
        delete views[name];
        store.set({ views });
      },
      readReel: async () => {},
      readShare: async () => {},
      showSetup: () => {},
      editor: () => editor,
      notePath: () => 'M.md',
      writeClipboard: async () => {},
      stopShare: async () => {},
    });
  });
  afterEach(() => b.dispose());

  it.each([
    ['example.com/a', '[example.com/a](https://example.com/a)'],
    ['https://x.example/a b', '[https://x.example/a b](https://x.example/a%20b)'],
    ['evil](javascript:alert(1))', '[evil\\](javascript:alert(1))](https://evil%5D%28javascript:alert%281%29%29)'],
  ])('inserts %s as link text only', (value, md) => {
    h.insertLink(value);
    expect(appended).toEqual([md]);
    expect(said).toEqual([['Link inserted', false]]);
  });

  it('inserts a frame only into the note it was asked for', async () => {
    b.answer('ShareService.InsertReelFrame', { markdown: '![[f1.png]]', notePath: 'Other.md', absPath: '', vaultPath: '' });
    await h.insertFrame('M.assets/reel/f1.png');
    expect(appended).toEqual([]);
    expect(said).toEqual([['That note is no longer open — nothing was inserted.', true]]);
    b.answer('ShareService.InsertReelFrame', { markdown: '![[f1.png]]', notePath: 'M.md', absPath: '', vaultPath: '' });
    await h.insertFrame('M.assets/reel/f1.png');
    expect(appended).toEqual(['![[f1.png]]']);
    b.answer('ShareService.InsertReelFrame', { markdown: '', notePath: 'M.md', absPath: '', vaultPath: '' });
    await h.insertFrame('M.assets/reel/f1.png');
    expect(said.length).toBe(2);
  });

  it('clearing with links only on the slides asks first, and "Add to note and clear" forces it', async () => {
    store.set({ reel: { frames: [frame(1), frame(2, { keep: true })] as unknown as T.ReelFrame[], links: [], transcripts: [] } });
    const atRisk = [{ value: 'https://a.example', type: 'url' }];
    b.answer('ShareService.DeleteReelFrames', (_note: unknown, force: unknown) =>
      force ? { removed: 1, starred: 1, linked: 0 } : { removed: 0, starred: 0, linked: 0, atRisk },
    );
    b.answer('ShareService.AppendLinksToNote', null);
    await h.deleteMaterial('M.md', true, false);
    expect(store.state.views.linksAtRisk).toEqual({ note: 'M.md', links: atRisk, frames: 1 });
    expect(await h.addLinksAndClear('M.md')).toBe(true);
    expect(b.called('ShareService.DeleteReelFrames').map((c) => c.args)).toEqual([
      ['M.md', false],
      ['M.md', true],
    ]);
    expect(store.state.views.linksAtRisk).toBeUndefined();
    expect(said).toEqual([['Deleted 1 frame, kept 1 starred', false]]);
  });

  it('a failed append keeps the links-at-risk question open', async () => {
    store.set({ views: { linksAtRisk: { note: 'M.md', links: [], frames: 1 } } });
    b.fail('ShareService.AppendLinksToNote', 'note is busy');
    expect(await h.addLinksAndClear('M.md')).toBe(false);
    expect(store.state.views.linksAtRisk).toBeDefined();
    expect(said).toEqual([['Could not add the links to the note: note is busy', true]]);
    expect(b.called('ShareService.DeleteReelFrames')).toEqual([]);
  });

  it('deletes the transcripts before the slides', async () => {
    store.set({ reel: { frames: [frame(1)] as unknown as T.ReelFrame[], links: [], transcripts: [] } });
    b.answer('ShareService.DeleteTranscripts', 2).answer('ShareService.DeleteReelFrames', { removed: 1, starred: 0, linked: 0 });
    await h.deleteMaterial('M.md', true, true);
    expect(b.methods()).toEqual(['ShareService.DeleteTranscripts', 'ShareService.DeleteReelFrames']);
    expect(said.map((s) => s[0])).toEqual(['Deleted 2 transcripts', 'Deleted 1 frame']);
  });

  it('the purge question counts the underlined slides and reports what went', async () => {
    store.set({
      reel: { frames: [frame(1), frame(2, { duplicateOf: 'x' }), frame(3, { duplicateOf: 'x' })] as unknown as T.ReelFrame[], links: [], transcripts: [] },
    });
    b.answer('ShareService.PurgeDuplicateFrames', 2);
    h.purge('M.md');
    expect(asked[0].title).toBe('Delete the 2 underlined slides?');
    await asked[0].onConfirm();
    expect(b.called('ShareService.PurgeDuplicateFrames')[0].args).toEqual(['M.md']);
    expect(said).toEqual([['Removed 2 duplicate slides', false]]);
  });
});
