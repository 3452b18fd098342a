// The frame every dialog shares: a fixed overlay on the scrim with a card on
// the panel colour, on its own layer; it takes the focus when it opens.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface ModalProps {
  label: string;
  // CSS layer token without the leading dashes, e.g. "z-overlay".
  layer: string;
  class?: string;
  // A lighter backdrop for the window's own questions.
  light?: boolean;
  onEscape?: () => void;
  onBackdrop?: () => void;
  children: ComponentChildren;
}

// Where the focus goes when a dialog closes and what opened it is gone (a
// renamed or deleted row, a button replaced as the share started): the page
// sets it to its editor.
let focusHome: () => void = () => {};
export function setFocusHome(fn: () => void): void {
  focusHome = fn;
}

// What had the focus last: the window under a dialog turns inert as the
// dialog draws, which takes the focus away before the dialog could ask.
let lastFocus: HTMLElement | null = null;
if (typeof document !== 'undefined')
  document.addEventListener('focusin', (e) => {
    if (e.target instanceof HTMLElement && !e.target.closest('.modal-card')) lastFocus = e.target;
  });

// The opener can go a moment after the focus went back to it (a row the
// rename redraws, the button a started share replaces): then the focus goes
// home rather than to the page body. Watched until the focus moves on.
const FOLLOW_MS = 10_000;
function followOpener(el: HTMLElement): void {
  const stop = () => {
    observer.disconnect();
    document.removeEventListener('focusin', stop);
    clearTimeout(timer);
  };
  const observer = new MutationObserver(() => {
    if (el.isConnected) return;
    stop();
    if (!document.activeElement || document.activeElement === document.body) focusHome();
  });
  observer.observe(document.body, { childList: true, subtree: true });
  document.addEventListener('focusin', stop);
  const timer = setTimeout(stop, FOLLOW_MS);
}

function currentOpener(): HTMLElement | null {
  const active = document.activeElement as HTMLElement | null;
  return active && active !== document.body ? active : lastFocus;
}

export function Modal({ label, layer, class: cls, light, onEscape, onBackdrop, children }: ModalProps) {
  const card = useRef<HTMLDivElement>(null);
  const [opener] = useState(currentOpener);
  // Before the dialog is first painted, so that no key pressed once it shows
  // can reach the window beneath it.
  useLayoutEffect(() => {
    const el = card.current;
    if (!el) return;
    const first = el.querySelector<HTMLElement>('[data-autofocus]') ?? el;
    first.focus();
    // Closing hands the focus back, so the keys (Escape above all) keep
    // working in a dialog that asked a question; unless whoever closed this
    // already moved it.
    return () =>
      setTimeout(() => {
        if (document.activeElement && document.activeElement !== document.body) return;
        const cards = [...document.querySelectorAll<HTMLElement>('.modal-card')];
        const back = opener?.isConnected && !opener.closest('[inert]') ? opener : cards[cards.length - 1];
        if (!back) {
          focusHome();
          return;
        }
        back.focus();
        if (back === opener) followOpener(back);
      }, 0);
  }, []);
  return (
    <div
      class={`modal-scrim ${light ? 'light' : ''}`}
      style={{ zIndex: `var(--${layer})` }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onBackdrop?.();
      }}
    >
      <div
        ref={card}
        class={`modal-card ${cls ?? ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onEscape?.();
          }
        }}
      >
        {children}
      </div>
    </div>
  );
}

// The close control of help dialogs: a hint and a "✕" button.
export function CloseControl({ hint = 'esc to close', onClose }: { hint?: string; onClose: () => void }) {
  return (
    <div class="close-control">
      <span class="hint">{hint}</span>
      <button type="button" class="icon-button" aria-label="Close" title="Close" onClick={onClose}>
        ✕
      </button>
    </div>
  );
}
