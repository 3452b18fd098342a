import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MeetingHandlers } from './meeting';
import { registerReactions } from '../app/reactions';
import { initialState, Store, type PageState, type Views } from '../app/state';
import type { PageHost } from '../app/host';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { OrphanAudioDialog, PhoneQrDialog, TranscriptsDialog, type OrphanRecording } from './MeetingDialogs';
import type { TranscriptBody, TranscriptMeta } from './captureTexts';
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { mountPoint } from '../testing/mountPoint';

describe('the meeting dialogs', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  it('counts the phone capture down and marks the last 30 seconds', async () => {
    act(() => render(<PhoneQrDialog qr="iVBO" noteTitle="Standup" expiresInSeconds={31} onCancel={() => {}} />, root));
    const timer = () => root.querySelector('[role="timer"]')!;
    expect(timer().textContent).toBe('waiting 0:31');
    expect(timer().classList.contains('soon')).toBe(false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(timer().textContent).toBe('waiting 0:29');
    expect(timer().classList.contains('soon')).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(40_000);
    });
    expect(timer().textContent).toBe('expired');
    expect(root.querySelector('img')!.getAttribute('alt')).toBe('Capture QR code');
  });

  const meta = (n: number, over: Partial<TranscriptMeta> = {}): TranscriptMeta => ({
    vaultPath: `M.assets/transcript/t${n}.json`,
    label: `Call ${n}`,
    recordedAt: '',
    durationSeconds: 20,
    speakers: 2,
    empty: false,
    ...over,
  });

  it('reads the newest transcript, groups its turns, and reads another tab on demand', async () => {
    const reads: string[] = [];
    const read = async (path: string): Promise<TranscriptBody> => {
      reads.push(path);
      if (path.endsWith('t2.json')) throw new Error('transcript is damaged');
      return { ...meta(1), caveat: 'Speakers are approximate.', turns: [{ speaker: 'Ann', text: 'Hi.' }, { text: 'Go on.' }] };
    };
    const copies: string[] = [];
    act(() =>
      render(
        <TranscriptsDialog list={[meta(1), meta(2)]} noteTitle="M" read={read} copy={(t) => copies.push(t)} onDelete={() => {}} onClose={() => {}} />,
        root,
      ),
    );
    await act(() => settle());
    expect(reads).toEqual(['M.assets/transcript/t1.json']);
    expect(root.querySelector('.transcript-meta')!.textContent).toBe('Call 1 · <1 min · 2 speakers');
    expect(root.querySelector('.transcript-body')!.textContent).toBe('Ann Hi. Go on.');
    act(() => [...root.querySelectorAll('button')].find((b) => b.textContent === 'Copy transcript')!.click());
    expect(copies).toEqual(['Ann: Hi. Go on.']);
    await act(async () => {
      root.querySelectorAll<HTMLButtonElement>('[role="tab"]')[1].click();
      await settle();
    });
    await act(() => settle());
    expect(reads).toEqual(['M.assets/transcript/t1.json', 'M.assets/transcript/t2.json']);
    expect(root.querySelector('.dialog-text.error')!.textContent).toBe('transcript is damaged');
  });

  it('takes the focus on opening, and has it back after the delete question so Escape still closes it', async () => {
    let list = [meta(1)];
    const asked: string[] = [];
    let closed = 0;
    let question = false;
    const show = () =>
      render(
        <>
          <TranscriptsDialog
            list={list}
            noteTitle="M"
            read={async () => ({ ...meta(1), turns: [{ text: 'Hi.' }] })}
            copy={() => {}}
            onDelete={(path, name) => {
              asked.push(`${path} | ${name}`);
              question = true;
            }}
            onClose={() => closed++}
          />
          {question && (
            <ConfirmDialog
              confirm={{ title: 'Delete?', detail: '', confirmLabel: 'Delete', onConfirm: async () => {} }}
              onCancel={() => {
                question = false;
              }}
              onConfirm={() => {
                question = false;
              }}
            />
          )}
        </>,
        root,
      );
    act(show);
    await act(() => settle());
    const dialog = root.querySelector<HTMLElement>('[aria-label="Session transcript"]')!;
    expect(dialog.contains(document.activeElement)).toBe(true);

    const deleteButton = [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Delete this one')!;
    act(() => {
      deleteButton.focus(); // as a press does
      deleteButton.click();
    });
    expect(asked).toEqual([`M.assets/transcript/t1.json | ${'Call 1'}`]);
    act(show);
    expect(root.querySelector('.confirm')!.contains(document.activeElement)).toBe(true);
    act(() => root.querySelector<HTMLButtonElement>('.confirm .button.danger')!.click());
    act(show);
    act(() => {
      vi.runAllTimers();
    });
    expect(root.querySelector('.confirm')).toBeNull();
    expect(document.activeElement).toBe(deleteButton);
    // The list read again without it: its buttons go, the focus stays in the dialog.
    list = [];
    act(show);
    expect(dialog.textContent).toContain('No transcript yet for this note.');
    expect(dialog.contains(document.activeElement)).toBe(true);
    act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(closed).toBe(1);
  });

  it('says what to do when a note has no transcript', () => {
    act(() => render(<TranscriptsDialog list={[]} noteTitle="" read={async () => meta(1)} copy={() => {}} onDelete={() => {}} onClose={() => {}} />, root));
    expect(root.querySelector('.dialog-title')!.textContent).toBe('Transcript — this note');
    expect(root.textContent).toContain('No transcript yet for this note.');
  });

  const orphan: OrphanRecording = { stamp: 's1', note: 'Gone.md', recordedAt: '', seconds: 75, sources: ['system', 'mic'], deletedInDays: 1 };

  it('offers only Delete for a stranded recording while no note is open, and disables all while one is worked on', () => {
    const buttons = () => [...root.querySelectorAll('button')];
    act(() => render(<OrphanAudioDialog list={[orphan]} noteTitle="" working="" onRescue={() => {}} onDelete={() => {}} onClose={() => {}} />, root));
    expect(buttons().map((b) => b.textContent)).toEqual(['Delete', 'Not now']);
    expect(root.querySelector('.orphan-what')!.textContent).toBe('75s · system + mic · was Gone.md');
    expect(root.querySelector('.orphan-left')!.textContent).toBe('Deleted in 1 day');
    act(() => render(<OrphanAudioDialog list={[orphan]} noteTitle="Standup" working="s1" onRescue={() => {}} onDelete={() => {}} onClose={() => {}} />, root));
    expect(buttons().map((b) => b.textContent)).toEqual(['Transcribing…', 'Delete', 'Not now']);
    expect(buttons().every((b) => b.disabled)).toBe(true);
  });
});

describe('the meeting handlers', () => {
  let b: FakeBridge;
  let store: Store<PageState>;
  let said: Array<[string, boolean]>;
  let h: MeetingHandlers;
  let host: PageHost;

  beforeEach(() => {
    b = new FakeBridge();
    store = new Store({ ...initialState(), started: true });
    said = [];
    const openView = (patch: Views) => store.set({ views: { ...store.state.views, ...patch } });
    const closeView = (name: keyof Views) => {
      const views = { ...store.state.views };
      delete views[name];
      store.set({ views });
    };
    h = new MeetingHandlers({
      get state() {
        return store.state;
      },
      say: (text, error = false) => said.push([text, error]),
      ask: () => {},
      openView,
      closeView,
      readReel: async () => {},
      showSetup: () => {},
      notePath: () => 'Standup.md',
    });
    host = {
      get state() {
        return store.state;
      },
      say: (text: string, error = false) => said.push([text, error]),
      closeView,
      openView,
    } as unknown as PageHost;
  });
  afterEach(() => b.dispose());

  it('rescues into the open note, then reads the list again and closes when it is empty', async () => {
    let list = [{ stamp: 's1', note: '', recordedAt: '', seconds: 30, sources: ['system'], deletedInDays: 3 }];
    b.answer('ShareService.OrphanAudioList', () => list);
    b.answer('ShareService.RescueOrphanAudio', () => {
      expect(store.state.views.orphans?.working).toBe('s1');
      list = [];
      return null;
    });
    await h.readOrphans();
    expect(store.state.views.orphans?.list.length).toBe(1);
    await h.rescue('s1');
    expect(b.called('ShareService.RescueOrphanAudio')[0].args).toEqual(['s1', 'Standup.md']);
    expect(said).toEqual([['Transcribed into Standup', false]]);
    expect(store.state.views.orphans).toBeUndefined();
  });

  it('ignores a landed photo after the capture was cancelled', async () => {
    const off = registerReactions(host);
    b.answer('PhoneService.Cancel', null);
    store.set({ views: { phoneQr: { captureID: 'c1', notePath: 'Standup.md', qr: 'x', expiresInSeconds: 300, slotError: '' } } });
    h.cancelPhone();
    await settle();
    expect(b.called('PhoneService.Cancel')[0].args).toEqual(['c1']);
    b.emit('phone:landed', { captureID: 'c1', ok: true, vaultPath: '', error: '', timedOut: false });
    await settle();
    expect(said).toEqual([]);
    off();
  });
});
