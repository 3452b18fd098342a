import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { settle } from '../testing/fakeBridge';
import { CaptureViewer, MESSAGE_MS, type CaptureViewerProps, type ViewerFrame } from './CaptureViewer';
import type { Recognized } from './captureTexts';
import { mountPoint } from '../testing/mountPoint';

describe('the capture viewer', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  const open = (over: Partial<CaptureViewerProps>) => {
    const props: CaptureViewerProps = {
      path: 'M.assets/reel/a.png',
      label: 'a.png',
      recognize: async () => ({ text: '', detected: [] }),
      copy: async () => {},
      openExternally: () => {},
      show: () => {},
      onClose: () => {},
      ...over,
    };
    act(() => render(<CaptureViewer {...props} />, root));
  };
  const button = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text)!;
  // jsdom lays nothing out: the stage's size and the picture's are set by hand.
  const load = (w: number, h: number, stageW = 1240, stageH = 896) => {
    const stage = root.querySelector<HTMLElement>('.viewer-stage')!;
    Object.defineProperty(stage, 'clientWidth', { value: stageW, configurable: true });
    Object.defineProperty(stage, 'clientHeight', { value: stageH, configurable: true });
    const img = root.querySelector('img')!;
    Object.defineProperty(img, 'naturalWidth', { value: w, configurable: true });
    Object.defineProperty(img, 'naturalHeight', { value: h, configurable: true });
    act(() => void img.dispatchEvent(new Event('load')));
  };
  const readout = () => root.querySelector('.viewer-zoom')!.textContent;
  const press = (key: string) => act(() => void root.querySelector('.viewer')!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true })));

  it('fits on load, zooms by keys and the wheel within its limits, and fits again on 0', () => {
    open({});
    load(4000, 3000);
    expect(readout()).toBe('27% · fit');
    press('1');
    expect(readout()).toBe('100%');
    press('+');
    expect(readout()).toBe('125%');
    const stage = root.querySelector('.viewer-stage')!;
    for (let i = 0; i < 10; i++) act(() => void stage.dispatchEvent(new WheelEvent('wheel', { deltaY: -600, bubbles: true, cancelable: true })));
    expect(readout()).toBe('800%');
    for (let i = 0; i < 20; i++) act(() => void stage.dispatchEvent(new WheelEvent('wheel', { deltaY: 600, bubbles: true, cancelable: true })));
    expect(readout()).toBe('5%');
    press('0');
    expect(readout()).toBe('27% · fit');
  });

  it('says when the picture cannot be loaded', () => {
    open({ path: 'M.assets/reel/gone.png' });
    act(() => void root.querySelector('img')!.dispatchEvent(new Event('error')));
    expect(readout()).toBe('');
    expect(root.querySelector('.viewer-failed')!.textContent).toBe('Could not load M.assets/reel/gone.png');
  });

  it.each([
    ['Copy all text', { text: 'one\ntwo\nthree', detected: [] }, 'Copied 3 lines', 'one\ntwo\nthree'],
    ['Copy all text', { text: '  \n', detected: [] }, 'No text found in this capture', null],
    [
      'Copy URLs',
      {
        text: '',
        detected: [
          { type: 'url', value: 'https://a.example' },
          { type: 'url', value: 'https://a.example' },
          { type: 'qr', value: 'https://q.example' },
        ],
      },
      'Copied 1 QR code · 1 URL',
      'https://a.example\nhttps://q.example',
    ],
    ['Copy URLs', { text: 'x', detected: null }, 'No URLs found in this capture', null],
  ])('%s over %o says %s', async (label, rec, message, copied) => {
    const copies: string[] = [];
    let answer: (r: Recognized) => void = () => {};
    open({ recognize: () => new Promise((r) => (answer = r)), copy: async (t) => void copies.push(t) });
    act(() => button(label).click());
    expect(root.querySelectorAll('button[disabled]').length).toBe(2);
    expect(button('Copying…')).toBeDefined();
    await act(async () => {
      answer(rec as Recognized);
      await settle();
    });
    expect(root.querySelector('.viewer-message')!.textContent).toBe(message);
    expect(copies).toEqual(copied === null ? [] : [copied]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(MESSAGE_MS);
    });
    expect(root.querySelector('.viewer-message')).toBeNull();
  });

  it('a failed copy says so in the viewer and as a notice', async () => {
    const shown: string[] = [];
    open({ recognize: async () => Promise.reject(new Error('helper gone')), show: (t) => shown.push(t) });
    await act(async () => {
      button('Copy all text').click();
      await settle();
    });
    expect(root.querySelector('.viewer-message')!.textContent).toBe('Copy text failed: helper gone');
    expect(shown).toEqual(['Copy text failed: helper gone']);
  });

  it('steps through reel frames, arms delete on the first press and disarms on a new picture', () => {
    const log: string[] = [];
    const frame = (over: Partial<ViewerFrame>): ViewerFrame => ({
      hasPrev: false,
      hasNext: true,
      duplicate: true,
      starred: false,
      prev: () => log.push('prev'),
      next: () => log.push('next'),
      star: (keep) => log.push(`star ${keep}`),
      remove: () => log.push('remove'),
      ...over,
    });
    open({ frame: frame({}) });
    expect(root.querySelector<HTMLButtonElement>('[title="Previous slide (←)"]')!.disabled).toBe(true);
    expect(root.querySelector('.viewer-mark')!.textContent).toBe(' Duplicate');
    expect(root.querySelector('.viewer-mark svg')).not.toBeNull();
    press('ArrowLeft');
    press('ArrowRight');
    act(() => button('☆ Star').click());
    act(() => button('Delete').click());
    expect(log).toEqual(['next', 'star true']);
    expect(button('Delete?')).toBeDefined();
    open({ path: 'M.assets/reel/b.png', frame: frame({ starred: true }) });
    expect(button('Delete?')).toBeUndefined();
    act(() => button('Delete').click());
    act(() => button('Delete?').click());
    act(() => button('★ Starred').click());
    expect(log).toEqual(['next', 'star true', 'remove', 'star false']);
  });

  it('closes on Escape and on the backdrop', () => {
    let closed = 0;
    open({ onClose: () => closed++ });
    press('Escape');
    act(() => void root.querySelector('.viewer-stage')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(closed).toBe(2);
  });
});
