// The program's menus drawn by the page when no window is around it: the Help
// menu behind a header button and the context menus of elements that name one
// in their --custom-contextmenu style property, as the window's native menus
// do. Items come from the program and run there, so both kinds stay the same.
import { MenuService } from '../bridge/api';
import type * as T from '../bridge/types';
import { errorText } from '../page/errors';
import type { PageStore } from './state';

export interface OpenMenu {
  id: string;
  data: string;
  x: number;
  y: number;
  // Where the focus goes back to when the menu closes.
  opener: HTMLElement | null;
}

export interface MenuDeps {
  store: PageStore;
  say(text: string, error?: boolean): void;
  openLink(url: string): void;
}

// The element a context menu is asked for on: the style property inherits,
// so the outermost element that still carries the same menu and target.
export function menuElement(target: Element): { el: HTMLElement; id: string; data: string } | null {
  const read = (el: Element) => {
    const style = getComputedStyle(el);
    return {
      id: style.getPropertyValue('--custom-contextmenu').trim(),
      data: style.getPropertyValue('--custom-contextmenu-data').trim(),
    };
  };
  const first = read(target);
  if (!first.id) return null;
  let el = target;
  while (el.parentElement) {
    const up = read(el.parentElement);
    if (up.id !== first.id || up.data !== first.data) break;
    el = el.parentElement;
  }
  return { el: el as HTMLElement, ...first };
}

export class PageMenus {
  constructor(private deps: MenuDeps) {}

  private get menus(): Record<string, Array<{ label: string }>> | null {
    return this.deps.store.state.menus;
  }

  // The menus are the page's to draw only when no window shows its own.
  read = async (): Promise<void> => {
    try {
      const got = await MenuService.Menus();
      this.deps.store.set({ menus: got.window ? null : got.menus });
    } catch (err) {
      console.warn('menus:', errorText(err));
    }
  };

  open = (id: string, data: string, x: number, y: number, opener: HTMLElement | null): void => {
    if (!this.menus?.[id]) return;
    this.deps.store.set({ menu: { id, data, x, y, opener } });
  };

  // Closing hands the focus back to what opened the menu.
  close = (): void => {
    const menu = this.deps.store.state.menu;
    if (!menu) return;
    this.deps.store.set({ menu: null });
    if (menu.opener?.isConnected) menu.opener.focus();
  };

  choose = async (label: string): Promise<void> => {
    const menu = this.deps.store.state.menu;
    if (!menu) return;
    this.close();
    try {
      const link = await MenuService.Choose(menu.id, label, menu.data);
      if (link) this.deps.openLink(link);
    } catch (err) {
      this.deps.say(errorText(err), true);
    }
  };

  // Right-click, the context-menu key and Shift+F10 on an element that names a menu.
  onContextMenu = (e: MouseEvent): void => {
    if (!this.menus || !(e.target instanceof Element)) return;
    const found = menuElement(e.target);
    if (!found || !this.menus[found.id]) return;
    e.preventDefault();
    const box = found.el.getBoundingClientRect();
    const inside = e.clientX >= box.left && e.clientX <= box.right && e.clientY >= box.top && e.clientY <= box.bottom;
    const [x, y] = inside ? [e.clientX, e.clientY] : [box.left + 12, box.bottom];
    this.open(found.id, found.data, x, y, found.el);
  };

  onKey = (e: KeyboardEvent): void => {
    const key = e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey);
    if (!key || !this.menus || !(document.activeElement instanceof HTMLElement)) return;
    const found = menuElement(document.activeElement);
    if (!found || !this.menus[found.id]) return;
    e.preventDefault();
    const box = found.el.getBoundingClientRect();
    this.open(found.id, found.data, box.left + 12, box.bottom, found.el);
  };
}
