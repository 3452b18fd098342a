import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as T from '../bridge/types';
import { ShareActions } from './share';
import { initialState, Store, type PageState, type Views } from '../app/state';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { ShareAudioDialog, ShareTargetDialog } from './ShareDialogs';
import { SharePanel, THUMB_EVERY_MS, type SharePanelProps } from './SharePanel';
import type { Thumb } from './captureTexts';
import { share } from '../testing/shareState';
import { mountPoint } from '../testing/mountPoint';

const TARGET = { note: 'Old.md', title: 'Old', ask: false, fresh: false, frames: 3, transcripts: 1, idleMinutes: 40 };

describe('the share flow', () => {
  let b: FakeBridge;
  let store: Store<PageState>;
  let said: Array<[string, boolean]>;
  let opened: Views[];
  let newNoteWorks: boolean;
  let actions: ShareActions;
  let reads: number;

  beforeEach(() => {
    b = new FakeBridge();
    store = new Store(initialState());
    said = [];
    opened = [];
    newNoteWorks = true;
    reads = 0;
    actions = new ShareActions({
      store,
      say: (text, error = false) => said.push([text, error]),
      notePath: () => 'Old.md',
      openView: (patch) => {
        opened.push(patch);
        store.set({ views: { ...store.state.views, ...patch } });
      },
      closeView: (name) => {
        const views = { ...store.state.views };
        delete views[name];
        store.set({ views });
      },
      readShare: async () => {
        reads++;
      },
      readReel: async () => {},
      newNote: async () => {
        b.calls.push({ method: 'newNote', args: [] });
        return newNoteWorks;
      },
      openWebLink: async () => {},
    });
  });
  afterEach(() => b.dispose());

  it.each([
    ['asks where the slides go', { ask: true }, true, [{ shareTarget: { ...TARGET, ask: true } }], ['ShareService.ShareTargetNow']],
    ['starts a new note first', { fresh: true }, true, [{ shareAudio: true }], ['ShareService.ShareTargetNow', 'newNote']],
    ['stops when the new note could not be made', { fresh: true }, false, [], ['ShareService.ShareTargetNow', 'newNote']],
    ['goes straight on for the open note', {}, true, [{ shareAudio: true }], ['ShareService.ShareTargetNow']],
  ])('%s', async (_name, over, works, views, calls) => {
    b.answer('ShareService.ShareTargetNow', { ...TARGET, ...over });
    newNoteWorks = works;
    await actions.startFlow();
    expect(opened).toEqual(views);
    expect(b.methods()).toEqual(calls);
  });

  it('falls through to the what-to-record question when the target cannot be read', async () => {
    b.fail('ShareService.ShareTargetNow', 'no vault');
    await actions.startFlow();
    expect(opened).toEqual([{ shareAudio: true }]);
    expect(said).toEqual([]);
  });

  it('starts a share with the chosen audio, and says why when it cannot', async () => {
    b.answer('ShareService.StartShare', null);
    await actions.confirmAudio(true, false);
    expect(b.called('ShareService.StartShare')[0].args).toEqual([true, false]);
    expect(reads).toBe(1);

    b.fail('ShareService.StartShare', 'a summary is being written');
    await actions.confirmAudio(false, false);
    expect(said).toEqual([['Could not start watching: a summary is being written', true]]);
    expect(store.state.noCapture).toBe(false);

    // Without the capture helper the panel keeps saying why.
    b.fail('ShareService.StartShare', 'the screen helper is unavailable');
    await actions.confirmAudio(false, false);
    expect(said[1]).toEqual(['Could not start watching: the screen helper is unavailable', true]);
    expect(store.state.noCapture).toBe(true);
  });

  it.each([
    [true, true, 'Recording the window and the microphone'],
    [true, false, 'Recording the window audio'],
    [false, false, 'Audio recording stopped — what was recorded is kept'],
  ])('during a share changes what is recorded (window %s, mic %s)', async (t, m, notice) => {
    store.set({ share: share({ active: true, picked: true }), views: { shareAudio: true } });
    b.answer('ShareService.SetShareAudio', null);
    await actions.confirmAudio(t, m);
    expect(b.methods()).toEqual(['ShareService.SetShareAudio']);
    expect(b.calls[0].args).toEqual([t, m]);
    expect(said).toEqual([[notice, false]]);
    expect(store.state.views.shareAudio).toBeUndefined();
  });

  it('re-reads the state even when stopping fails', async () => {
    b.fail('ShareService.StopShare', 'gone');
    await actions.stop();
    expect(said).toEqual([['Could not stop watching: gone', true]]);
    expect(reads).toBe(1);
  });

  it('a failed new note from the where-to question leaves the what-to-record question shut', async () => {
    store.set({ views: { shareTarget: TARGET } });
    newNoteWorks = false;
    await actions.startFresh();
    expect(store.state.views).toEqual({});
    newNoteWorks = true;
    store.set({ views: { shareTarget: TARGET } });
    await actions.startFresh();
    expect(store.state.views).toEqual({ shareAudio: true });
  });
});

describe('the share views', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  const panel = (over: Partial<SharePanelProps>) => {
    const props: SharePanelProps = {
      share: null,
      readThumb: async () => null,
      canPhone: true,
      noCapture: false,
      onShare: () => {},
      onStop: () => {},
      onPhone: () => {},
      onShortcuts: () => {},
      onFeedback: () => {},
      ...over,
    };
    act(() => render(<SharePanel {...props} />, root));
  };
  const buttons = () => [...root.querySelectorAll('button')].map((b) => b.textContent);

  it('shows one face per share state', () => {
    panel({ share: null, canPhone: false });
    expect(buttons()[0]).toBe('Watch a window');
    expect(root.querySelector<HTMLButtonElement>('.share-links button')!.disabled).toBe(true);

    panel({ share: share({ active: true }) });
    expect(root.querySelector('.share-label')!.textContent).toBe('Choosing…');
    expect(buttons()[0]).toBe('Cancel');

    panel({ share: share({ active: true, picked: true, label: 'Zoom', stalled: true, detail: 'window minimised' }) });
    expect(root.querySelector('[title="Stop watching Zoom"]')).not.toBeNull();
    expect(root.querySelector('.share-stalled')!.textContent).toBe("Can't see it right nowwindow minimised");
    expect(root.querySelector('img')).toBeNull();
  });

  it('says plainly that no share can start without the capture helper', () => {
    panel({ noCapture: true });
    expect(root.textContent).toContain('Screen capture needs the desktop window and its capture helper');
    panel({ noCapture: false });
    expect(root.textContent).not.toContain('Screen capture needs');
  });

  it('reads the thumbnail only while a window is picked, never twice at once, and blanks on failure', async () => {
    let pending: Array<(t: Thumb | null) => void> = [];
    let fail = false;
    const readThumb = vi.fn(
      () =>
        new Promise<Thumb | null>((resolve, reject) => {
          if (fail) reject(new Error('gone'));
          else pending.push(resolve);
        }),
    );
    panel({ share: share({ active: true }), readThumb });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(THUMB_EVERY_MS * 2);
    });
    expect(readThumb).not.toHaveBeenCalled();

    panel({ share: share({ active: true, picked: true, label: 'Slides' }), readThumb });
    expect(readThumb).toHaveBeenCalledTimes(1);
    expect(root.querySelector('.share-thumb')!.textContent).toBe('…');
    // The first read is still out: the timer does not start another.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(THUMB_EVERY_MS * 2);
    });
    expect(readThumb).toHaveBeenCalledTimes(1);
    await act(async () => {
      pending[0]({ png: 'AAAA', stalled: false, seq: 1 });
      await settle();
    });
    const img = root.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('data:image/jpeg;base64,AAAA');
    expect(img.getAttribute('alt')).toBe('Live view of Slides');

    fail = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(THUMB_EVERY_MS);
    });
    await act(() => settle());
    expect(readThumb).toHaveBeenCalledTimes(2);
    expect(root.querySelector('img')).toBeNull();

    pending = [];
    panel({ share: share({ active: false }), readThumb });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(THUMB_EVERY_MS * 3);
    });
    expect(readThumb).toHaveBeenCalledTimes(2);
  });

  it.each([
    [true, true, false, 'Change what is being recorded', "Slides, the window's sound, and your microphone", 'Apply'],
    [false, true, true, 'Watch a window', "Slides, the window's sound, and your microphone", 'Choose a window and record'],
    [false, false, false, 'Watch a window', 'Slides only; no audio', 'Choose a window'],
  ])('the what-to-record question (live %s) preselects and names its button', (live, t, m, title, checked, button) => {
    const confirmed: Array<[boolean, boolean]> = [];
    const mic = live ? t : m;
    act(() =>
      render(<ShareAudioDialog live={live} transcribe={t} mic={mic} onCancel={() => {}} onConfirm={(a, b) => confirmed.push([a, b])} />, root),
    );
    expect(root.querySelector('[role="dialog"]')!.getAttribute('aria-label')).toBe(title);
    const chosen = root.querySelector<HTMLInputElement>('input:checked')!;
    expect(chosen.closest('label')!.querySelector('.choice-label')!.textContent).toBe(checked);
    const confirm = [...root.querySelectorAll('button')].find((b) => b.textContent === button)!;
    act(() => confirm.click());
    expect(confirmed).toEqual([[t, t && mic]]);
  });

  it('the what-to-record question sends the choice the user picked', () => {
    const confirmed: Array<[boolean, boolean]> = [];
    act(() => render(<ShareAudioDialog live={false} transcribe={false} mic={false} onCancel={() => {}} onConfirm={(a, b) => confirmed.push([a, b])} />, root));
    const radios = root.querySelectorAll<HTMLInputElement>('input[type=radio]');
    act(() => {
      radios[1].click();
    });
    act(() => [...root.querySelectorAll('button')].find((b) => b.textContent === 'Choose a window and record')!.click());
    expect(confirmed).toEqual([[true, false]]);
  });

  it('the where-to question says what the note holds and when it was last used', () => {
    act(() => render(<ShareTargetDialog target={{ ...TARGET, ask: true }} onCancel={() => {}} onFresh={() => {}} onContinue={() => {}} />, root));
    expect(root.querySelector('.dialog-text')!.textContent).toBe(
      'Old already holds 3 slides and a transcript, and you were last in it 40 minutes ago.',
    );
    expect(buttons()).toEqual(['Cancel', 'Start a new note', 'Capture to current note']);
  });
});
