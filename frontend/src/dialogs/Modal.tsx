// The frame every dialog shares: a fixed overlay on the scrim with a card on
// the panel colour, on its own layer; it takes the focus when it opens.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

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

export function Modal({ label, layer, class: cls, light, onEscape, onBackdrop, children }: ModalProps) {
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = card.current;
    if (!el) return;
    const opener = document.activeElement as HTMLElement | null;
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
        back?.focus();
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
