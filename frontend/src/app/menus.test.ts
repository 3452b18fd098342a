import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { PageMenus } from './menus';
import { initialState, Store } from './state';

const MENUS = {
  help: [{ label: 'Check for Updates…' }, { label: 'Send Feedback…' }, { label: '' }, { label: 'Privacy…' }],
  'note-menu': [{ label: 'Reveal in File Manager' }, { label: '' }, { label: 'Rename…' }],
};

function setup(window: boolean) {
  const b = new FakeBridge().answer('MenuService.Menus', { window, menus: MENUS });
  const store = new Store(initialState());
  const say = vi.fn();
  const openLink = vi.fn();
  const menus = new PageMenus({ store, say, openLink });
  return { b, store, say, openLink, menus };
}

// A tree row as the page draws it, with the menu it names in its style.
function row(path: string): HTMLButtonElement {
  const el = document.createElement('button');
  el.style.setProperty('--custom-contextmenu', 'note-menu');
  el.style.setProperty('--custom-contextmenu-data', path);
  el.innerHTML = '<span class="row-name">Alpha</span>';
  document.body.appendChild(el);
  return el;
}

describe('the program’s menus in the page', () => {
  let t: ReturnType<typeof setup>;
  afterEach(() => {
    t.b.dispose();
    document.body.innerHTML = '';
  });

  it('draws nothing while a window shows the native menus', async () => {
    t = setup(true);
    await t.menus.read();
    expect(t.store.state.menus).toBeNull();
    const el = row('p41');
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
    el.querySelector('span')!.dispatchEvent(e);
    t.menus.onContextMenu(e);
    expect(e.defaultPrevented).toBe(false);
    expect(t.store.state.menu).toBeNull();
  });

  // (A click on a child counts through the inherited property: the browser tests show that.)
  it('opens an element’s menu on a right-click, or by key on the focused element, and gives the focus back', async () => {
    t = setup(false);
    await t.menus.read();
    expect(t.store.state.menus).toEqual(MENUS);
    const el = row('p416c706861');
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 0, clientY: 0 });
    Object.defineProperty(e, 'target', { value: el });
    t.menus.onContextMenu(e);
    expect(e.defaultPrevented).toBe(true);
    expect(t.store.state.menu).toMatchObject({ id: 'note-menu', data: 'p416c706861', opener: el });

    t.menus.close();
    expect(t.store.state.menu).toBeNull();
    expect(document.activeElement).toBe(el);

    const key = new KeyboardEvent('keydown', { key: 'ContextMenu', cancelable: true });
    t.menus.onKey(key);
    expect(key.defaultPrevented).toBe(true);
    expect(t.store.state.menu).toMatchObject({ id: 'note-menu', data: 'p416c706861' });
  });

  it('runs a chosen item in the program: a link opens in a tab, a failure is said as an error', async () => {
    t = setup(false);
    await t.menus.read();
    const runs: unknown[][] = [];
    t.b.answer('MenuService.Choose', (menu: unknown, label: unknown, data: unknown) => {
      runs.push([menu, label, data]);
      if (label === 'Send Feedback…') return 'https://example.test/feedback';
      if (label === 'Reveal in File Manager') throw new Error('No file manager answered: the folder is /v/Talks');
      return '';
    });
    t.menus.open('help', '', 10, 10, null);
    await t.menus.choose('Send Feedback…');
    expect(t.openLink).toHaveBeenCalledWith('https://example.test/feedback');
    t.menus.open('help', '', 10, 10, null);
    await t.menus.choose('Privacy…');
    t.menus.open('note-menu', 'p416c706861', 10, 10, null);
    await t.menus.choose('Reveal in File Manager');
    await settle();
    expect(runs).toEqual([
      ['help', 'Send Feedback…', ''],
      ['help', 'Privacy…', ''],
      ['note-menu', 'Reveal in File Manager', 'p416c706861'],
    ]);
    expect(t.openLink).toHaveBeenCalledTimes(1);
    expect(t.say).toHaveBeenCalledWith('No file manager answered: the folder is /v/Talks', true);
    expect(t.store.state.menu).toBeNull();
    // A menu the program does not have is never opened.
    t.menus.open('reel-menu', 'p41', 0, 0, null);
    expect(t.store.state.menu).toBeNull();
  });
});
