// The footer chip over the background downloads of the speech and language
// models: progress while they run, a short "ready" after, the error on failure.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ModelState } from '../bridge/types';
import { chipOf, modelsBusy, NO_MODELS, READY_TICK_MS } from './modelTexts';
import './summary.css';

export const CHIP_CLOCK_MS = 500;

export function ModelDownloadChip({ models }: { models: ModelState | null }) {
  const m = models ?? NO_MODELS;
  const busy = modelsBusy(m);
  const [now, setNow] = useState(Date.now());
  // When the models were last seen busy; 0 before any busy period.
  const lastBusy = useRef(0);
  const wasBusy = useRef(false);
  if (busy || wasBusy.current) lastBusy.current = Date.now();
  wasBusy.current = busy;
  const recent = lastBusy.current > 0 && now - lastBusy.current < READY_TICK_MS;
  useEffect(() => {
    if (busy || lastBusy.current === 0) return;
    setNow(Date.now());
    const t = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at - lastBusy.current >= READY_TICK_MS) clearInterval(t);
    }, CHIP_CLOCK_MS);
    return () => clearInterval(t);
  }, [busy]);
  const chip = chipOf(m, busy || recent);
  if (!chip) return null;
  return (
    <span class={`model-chip ${chip.bad ? 'bad error-text' : ''}`} title={chip.tooltip} role="status">
      {chip.tick && <span aria-hidden="true">✓ </span>}
      {chip.text}
      {chip.bar !== undefined && (
        <progress class="model-chip-bar" max={1} aria-label="Model download" {...(chip.bar === null ? {} : { value: chip.bar })} />
      )}
    </span>
  );
}
