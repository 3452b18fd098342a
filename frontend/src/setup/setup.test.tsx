import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as T from '../bridge/types';
import { settle } from '../testing/fakeBridge';
import { SetupSheet, TryItStep, type SetupSheetProps, type TryItStepProps } from './SetupSheet';
import { cardPosition, STOPS, targetBox } from './tour';
import { Walkthrough } from './Walkthrough';

const host = document.createElement('div');
document.body.appendChild(host);
afterEach(() => {
  act(() => render(null, host));
  document.querySelectorAll('[data-tour]').forEach((el) => el.remove());
});

const buttons = () => [...host.querySelectorAll('button')];
const button = (label: string) => buttons().find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const labels = () => buttons().map((b) => b.textContent);
const press = (label: string) => act(() => button(label)!.click());
const key = (el: Element, k: string) =>
  act(() => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  });

describe('walkthrough card placement', () => {
  const win = { width: 1200, height: 800 };
  const card = { width: 380, height: 160 };
  it.each([
    ['right of a sidebar button', { left: 10, top: 100, width: 200, height: 40 }, 'right', { left: 230, top: 40 }],
    ['right, clamped to the top margin', { left: 10, top: 0, width: 200, height: 30 }, 'right', { left: 230, top: 12 }],
    ['right, clamped inside the right edge', { left: 900, top: 300, width: 200, height: 40 }, 'right', { left: 808, top: 240 }],
    ['above the strip', { left: 300, top: 600, width: 600, height: 120 }, 'above', { left: 324, top: 420 }],
    ['above, no room above', { left: 300, top: 50, width: 600, height: 120 }, 'above', { left: 324, top: 12 }],
    ['a card larger than the window stays at 12', { left: 0, top: 0, width: 10, height: 10 }, 'above', { left: 12, top: 12 }],
  ] as const)('%s', (_name, box, place, want) => {
    const size = _name.startsWith('a card larger') ? { width: 2000, height: 1000 } : card;
    expect(cardPosition(box, place, size, win)).toEqual(want);
  });

  it('counts a missing element or one without area as absent', () => {
    const el = document.createElement('div');
    el.setAttribute('data-tour', 'reel');
    document.body.appendChild(el);
    expect(targetBox(document, 'reel')).toBeNull(); // jsdom boxes have no size
    el.getBoundingClientRect = () => ({ left: 5, top: 6, width: 7, height: 8 }) as DOMRect;
    expect(targetBox(document, 'reel')).toEqual({ left: 5, top: 6, width: 7, height: 8 });
    expect(targetBox(document, 'summarise')).toBeNull();
  });
});

describe('walkthrough', () => {
  const target = (name: string, box: Partial<DOMRect>) => {
    const el = document.createElement('button');
    el.setAttribute('data-tour', name);
    el.getBoundingClientRect = () => ({ left: 0, top: 0, width: 0, height: 0, ...box }) as DOMRect;
    document.body.appendChild(el);
  };

  it('goes through the five stops with buttons and keys, and ends on Continue', () => {
    target('newnote', { left: 10, top: 100, width: 200, height: 40 });
    const done = vi.fn();
    act(() => render(<Walkthrough onDone={done} />, host));
    const card = () => host.querySelector('.tour-card')!;
    const counter = () => host.querySelector('.tour-count')!.textContent;
    expect(counter()).toBe('1 of 5');
    expect(card().textContent).toContain('One note per meeting');
    expect(document.activeElement).toBe(card());
    // First stop: its element is on the page, so it is cut out and the card sits beside it.
    const cut = host.querySelector<HTMLElement>('[data-testid=tour-cutout]')!;
    expect([cut.style.left, cut.style.top, cut.style.width, cut.style.height]).toEqual(['4px', '94px', '212px', '52px']);
    expect(card().classList.contains('centred')).toBe(false);
    expect(labels()).toEqual(['Skip', 'Next']);

    key(card(), 'ArrowLeft'); // nothing before the first stop
    expect(counter()).toBe('1 of 5');
    key(card(), 'ArrowRight');
    expect(counter()).toBe('2 of 5');
    // The watch button is not on this page: the card is centred over a dimmed page.
    expect(host.querySelector('[data-testid=tour-cutout]')).toBeNull();
    expect(host.querySelector('.tour-dim')).not.toBeNull();
    expect(card().classList.contains('centred')).toBe(true);
    expect(labels()).toEqual(['Skip', 'Back', 'Next']);
    press('Back');
    expect(counter()).toBe('1 of 5');
    key(card(), 'Enter');
    press('Next');
    press('Next');
    press('Next');
    expect(counter()).toBe('5 of 5');
    expect(card().textContent).toContain('right on this computer');
    expect(labels()).toEqual(['', 'Back', 'Continue']);
    expect(done).not.toHaveBeenCalled();
    press('Continue');
    expect(done).toHaveBeenCalledOnce();
  });

  it('ends on Escape, on Skip, and on Enter at the last stop', () => {
    for (const end of ['Escape', 'Skip', 'last'] as const) {
      const done = vi.fn();
      act(() => render(<Walkthrough key={end} stops={end === 'last' ? STOPS.slice(0, 1) : STOPS} onDone={done} />, host));
      const card = host.querySelector('.tour-card')!;
      if (end === 'Escape') key(card, 'Escape');
      else if (end === 'Skip') press('Skip');
      else key(card, 'Enter');
      expect(done, end).toHaveBeenCalledOnce();
      act(() => render(null, host));
    }
  });
});

const onboarding = (over: Partial<T.OnboardingState> = {}): T.OnboardingState => ({
  needed: true,
  vaultOnly: false,
  defaultVaultPath: '/home/u/Documents/Pellinor',
  vaultPath: '',
  seenVersion: 0,
  currentVersion: 1,
  ...over,
});

function sheet(over: Partial<SetupSheetProps> = {}) {
  const props: SetupSheetProps = {
    onboarding: onboarding(),
    vaultPath: '',
    downloading: false,
    sharing: false,
    reelCount: 0,
    newestFrame: '',
    newestAnalyzed: false,
    newestSelfie: false,
    onUseDefaultFolder: vi.fn(async () => ({ path: '', ok: true, denied: false, message: '' })),
    onChooseFolder: vi.fn(async () => ({ path: '', ok: false, denied: false, message: '' })),
    onReveal: vi.fn(),
    onShare: vi.fn(),
    onCaught: vi.fn(),
    onFinish: vi.fn(),
    ...over,
  };
  act(() => render(<SetupSheet {...props} />, host));
  return props;
}

describe('setup sheet', () => {
  it('cannot go on or skip while no vault is open, then walks both steps', () => {
    const p = sheet();
    expect(host.querySelector('.dialog-title')!.textContent).toBe('Where your notes live');
    expect(host.querySelector('.setup-dots')!.getAttribute('aria-label')).toBe('Step 1 of 2');
    expect(labels()).toEqual(['Use /home/u/Documents/Pellinor', 'Choose a folder…', 'Next']);
    expect(button('Next')!.disabled).toBe(true);

    sheet({ ...p, vaultPath: '/home/u/Notes' });
    expect(host.textContent).toContain('Your notes will be saved at /home/u/Notes');
    expect(labels()).toEqual(['Use a different folder…', 'Show me', 'Skip the rest', 'Next']);
    press('Show me');
    expect(p.onReveal).toHaveBeenCalledWith('/home/u/Notes');
    press('Next');
    expect(host.querySelector('.dialog-title')!.textContent).toBe('Try it once');
    expect(host.querySelector('.setup-dots')!.getAttribute('aria-label')).toBe('Step 2 of 2');
    expect([...host.querySelectorAll('.setup-dot')].map((d) => d.className.trim().replace(/\s+/g, ' '))).toEqual([
      'setup-dot done',
      'setup-dot current',
    ]);
    expect(labels()).toEqual(['Watch a window…', 'Done', 'Back', 'Start writing']);
    press('Start writing');
    press('Done');
    expect(p.onFinish).toHaveBeenCalledTimes(2);
  });

  it('shows only the folder step to a returning user, whose way on is "Open"', () => {
    const p = sheet({ onboarding: onboarding({ vaultOnly: true }) });
    expect(host.querySelector('.setup-dots')).toBeNull();
    expect(host.textContent).toContain('no longer there');
    // Finding the old folder is the primary action.
    expect(button('Find my folder…')!.className).toContain('primary');
    expect(button('Use /home/u/Documents/Pellinor')!.className).not.toContain('primary');
    sheet({ ...p, vaultPath: '/media/usb/Notes' });
    expect(labels().slice(-2)).toEqual(['Done', 'Open']);
    press('Open');
    expect(p.onFinish).toHaveBeenCalledOnce();
  });

  it('says the models are downloading only while they are', () => {
    sheet();
    expect(host.textContent).not.toContain('6 GB');
    sheet({ downloading: true });
    expect(host.textContent).toContain('About 6 GB of AI models are downloading in the background.');
  });
});

describe('folder step failures', () => {
  const cases: Array<{ name: string; answer: () => Promise<T.VaultCreate>; shows: string[]; absent: string[] }> = [
    {
      name: 'a cancelled picker shows nothing',
      answer: async () => ({ path: '', ok: false, denied: false, message: '' }),
      shows: [],
      absent: ['could not be used', 'refused'],
    },
    {
      name: 'a refused folder',
      answer: async () => ({ path: '/root/x', ok: false, denied: true, message: 'permission denied' }),
      shows: ['The system refused access to that folder.', 'Pick somewhere else…'],
      absent: ['Open System Settings', 'could not be used'],
    },
    {
      name: 'another failure with its message',
      answer: async () => ({ path: '/x', ok: false, denied: false, message: 'not a folder' }),
      shows: ['That folder could not be used.', 'not a folder', 'Pick somewhere else…'],
      absent: ['refused'],
    },
    {
      name: 'a thrown error with its text',
      answer: async () => {
        throw new Error('no window is open');
      },
      shows: ['That folder could not be used.', 'no window is open'],
      absent: [],
    },
  ];
  it.each(cases)('$name', async ({ answer, shows, absent }) => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const onChooseFolder = vi.fn(async () => {
      await gate;
      return answer();
    });
    sheet({ onChooseFolder });
    press('Choose a folder…');
    // Busy: every folder action waits for this one.
    expect(button('Choose a folder…')!.disabled).toBe(true);
    expect(button('Use /home/u/Documents/Pellinor')!.disabled).toBe(true);
    await act(async () => {
      release();
      await settle();
    });
    expect(button('Choose a folder…')!.disabled).toBe(false);
    for (const text of shows) expect(host.textContent).toContain(text);
    for (const text of absent) expect(host.textContent).not.toContain(text);
  });

  it('clears the last failure when the next action starts, and offers the settings page where there is one', async () => {
    const onOpenFilesSettings = vi.fn();
    const onUseDefaultFolder = vi
      .fn()
      .mockResolvedValueOnce({ path: '', ok: false, denied: true, message: '' })
      .mockReturnValueOnce(new Promise(() => {}));
    sheet({ onUseDefaultFolder, onOpenFilesSettings });
    await act(async () => {
      button('Use /home/u/Documents/Pellinor')!.click();
      await settle();
    });
    expect(host.textContent).toContain('refused access');
    press('Open System Settings');
    expect(onOpenFilesSettings).toHaveBeenCalledOnce();
    await act(async () => {
      button('Use /home/u/Documents/Pellinor')!.click();
      await settle();
    });
    expect(host.textContent).not.toContain('refused access');
  });
});

describe('try-it step', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function step(over: Partial<TryItStepProps>, into?: TryItStepProps) {
    const props: TryItStepProps = into
      ? { ...into, ...over }
      : {
          sharing: false,
          reelCount: 4,
          newest: 'a/frame-4.png',
          newestAnalyzed: true,
          newestSelfie: false,
          onShare: vi.fn(),
          onCaught: vi.fn(),
          ...over,
        };
    act(() => render(<TryItStep {...props} />, host));
    return props;
  }

  it('asks to watch again after catching the program itself, then catches a proper frame', () => {
    let p = step({});
    expect(host.textContent).toContain('Pick any window with something in it');
    press('Watch a window…');
    expect(p.onShare).toHaveBeenCalledOnce();
    p = step({ sharing: true }, p);
    expect(host.textContent).toContain('Watching that window.');
    p = step({ sharing: false, reelCount: 5, newest: 'a/frame-5.png', newestAnalyzed: true, newestSelfie: true }, p);
    expect(p.onCaught).toHaveBeenCalledOnce();
    expect(host.textContent).toContain('Oops! That was Pellinor itself.');
    expect(host.querySelector('img')!.getAttribute('src')).toBe('/vault-file/a/frame-5.png');
    press('Watch a window again…');
    expect(p.onShare).toHaveBeenCalledTimes(2);
    // Counting starts again from the five frames there are now.
    expect(host.textContent).not.toContain('Oops');
    p = step({ sharing: true }, p);
    expect(host.textContent).toContain('Watching that window.');
    p = step({ sharing: false, reelCount: 6, newest: 'a/frame-6.png', newestAnalyzed: true, newestSelfie: false }, p);
    expect(p.onCaught).toHaveBeenCalledTimes(2);
    expect(host.textContent).toContain('Got one. It is in the reel at the bottom of the window.');
    expect(host.textContent).toContain('Watching has stopped.');
    p = step({ reelCount: 8, newest: 'a/frame-8.png' }, p);
    expect(host.textContent).toContain('Got 3.');
    expect(p.onCaught).toHaveBeenCalledTimes(2);
  });

  it('waits for the reading at most checkMs, then shows the frame unread', () => {
    let p = step({});
    p = step({ reelCount: 5, newest: 'a/frame-5.png', newestAnalyzed: false }, p);
    expect(host.textContent).toContain('Caught a frame. Reading it…');
    act(() => {
      vi.advanceTimersByTime(7999);
    });
    expect(host.textContent).toContain('Reading it…');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(host.textContent).toContain('Got one.');
    expect(host.textContent).not.toContain('Reading it…');
    // A reading that arrives late and shows the program itself still asks again.
    step({ newestAnalyzed: true, newestSelfie: true }, p);
    expect(host.textContent).toContain('Oops!');
  });
});
