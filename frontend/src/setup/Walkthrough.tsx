// Coach marks over the main window: one card per stop beside the element it
// names, with the rest of the window dimmed around a cut-out.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { cardPosition, CUTOUT_PAD, STOPS, targetBox, type Box, type Stop } from './tour';
import './setup.css';

export interface WalkthroughProps {
  stops?: Stop[];
  onDone: () => void;
}

interface Placed {
  box: Box | null;
  left: number;
  top: number;
}

export function Walkthrough({ stops = STOPS, onDone }: WalkthroughProps) {
  const [at, setAt] = useState(0);
  const [placed, setPlaced] = useState<Placed>({ box: null, left: 0, top: 0 });
  const card = useRef<HTMLDivElement>(null);
  const stop = stops[at];
  const last = at === stops.length - 1;

  const place = () => {
    const el = card.current;
    if (!el || !stop) return;
    const box = targetBox(document, stop.target);
    if (!box) {
      setPlaced({ box: null, left: 0, top: 0 });
      return;
    }
    const size = { width: el.offsetWidth, height: el.offsetHeight };
    const win = { width: window.innerWidth, height: window.innerHeight };
    setPlaced({ box, ...cardPosition(box, stop.place, size, win) });
  };

  useLayoutEffect(() => {
    place();
    card.current?.focus();
  }, [at, stop]);
  useEffect(() => {
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [at, stop]);

  const next = () => (last ? onDone() : setAt(at + 1));
  const back = () => at > 0 && setAt(at - 1);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') onDone();
    else if (e.key === 'ArrowRight' || e.key === 'Enter') next();
    else if (e.key === 'ArrowLeft') back();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  if (!stop) return null;
  const box = placed.box;
  return (
    <div class="tour" style={{ zIndex: 'var(--z-wizard)' }}>
      {box ? (
        <div
          class="tour-cutout"
          data-testid="tour-cutout"
          style={{
            left: `${box.left - CUTOUT_PAD}px`,
            top: `${box.top - CUTOUT_PAD}px`,
            width: `${box.width + 2 * CUTOUT_PAD}px`,
            height: `${box.height + 2 * CUTOUT_PAD}px`,
          }}
        />
      ) : (
        <div class="tour-dim" />
      )}
      <div
        ref={card}
        class={`tour-card ${box ? '' : 'centred'}`}
        style={box ? { left: `${placed.left}px`, top: `${placed.top}px` } : undefined}
        role="dialog"
        aria-modal="true"
        aria-label={stop.title}
        tabIndex={-1}
        onKeyDown={onKey}
      >
        <div class="tour-count muted">
          {at + 1} of {stops.length}
        </div>
        <h2 class="dialog-title">{stop.title}</h2>
        <p class="tour-text">{stop.text}</p>
        <div class="tour-buttons">
          {/* Blank on the last stop, so the other buttons keep their places. */}
          <button type="button" class={`button quiet ${last ? 'blank' : ''}`} aria-hidden={last} onClick={onDone}>
            {last ? '' : 'Skip'}
          </button>
          <span class="spacer" />
          {at > 0 && (
            <button type="button" class="button quiet" onClick={back}>
              Back
            </button>
          )}
          <button type="button" class="button primary" onClick={next}>
            {last ? 'Continue' : 'Next'}
          </button>
        </div>
      </div>
    </div>
  );
}
