// A menu of the program drawn in the page: a list of items under a backdrop
// that closes it; arrows move, Enter or a click runs an item, Escape closes.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface PageMenuProps {
  label: string;
  items: Array<{ label: string }>;
  x: number;
  y: number;
  onChoose(label: string): void;
  onClose(): void;
}

const MARGIN = 8;

export function PageMenu({ label, items, x, y, onChoose, onClose }: PageMenuProps) {
  const list = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState({ left: x, top: y });
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    // Kept inside the window, as a native menu is.
    const left = Math.max(MARGIN, Math.min(x, window.innerWidth - el.offsetWidth - MARGIN));
    const top = Math.max(MARGIN, Math.min(y, window.innerHeight - el.offsetHeight - MARGIN));
    setAt({ left, top });
    el.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, [x, y]);

  const move = (e: KeyboardEvent) => {
    const buttons = [...(list.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const now = buttons.indexOf(document.activeElement as HTMLElement);
    let next = -1;
    if (e.key === 'ArrowDown') next = (now + 1) % buttons.length;
    else if (e.key === 'ArrowUp') next = (now - 1 + buttons.length) % buttons.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = buttons.length - 1;
    else if (e.key === 'Escape' || e.key === 'Tab') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    } else return;
    e.preventDefault();
    buttons[next]?.focus();
  };

  return (
    <div
      class="page-menu-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div ref={list} class="page-menu" role="menu" aria-label={label} style={{ left: `${at.left}px`, top: `${at.top}px` }} onKeyDown={move}>
        {items.map((item, i) =>
          item.label === '' ? (
            <div key={`sep${i}`} class="page-menu-separator" role="separator" />
          ) : (
            <button key={item.label} type="button" role="menuitem" tabIndex={-1} class="page-menu-item" onClick={() => onChoose(item.label)}>
              {item.label}
            </button>
          ),
        )}
      </div>
    </div>
  );
}
