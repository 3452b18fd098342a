// The share panel under the note tree: start a share, watch the shared
// window's live picture, stop it; phone capture, shortcuts and feedback below.
import { useEffect, useState } from 'preact/hooks';
import type * as T from '../bridge/types';
import type { Thumb } from './captureTexts';
import './capture.css';

export const THUMB_EVERY_MS = 3000;

export interface SharePanelProps {
  share: T.ShareState | null;
  readThumb: () => Promise<Thumb | null>;
  canPhone: boolean;
  // Without a capture helper no share can start; the panel says why.
  noCapture: boolean;
  onShare: () => void;
  onStop: () => void;
  onPhone: () => void;
  onShortcuts: () => void;
  onFeedback: () => void;
  // The root's way to ask for a fresh picture.
  exposeRead?: (read: (() => void) | null) => void;
}

// Reads the thumbnail at once and every 3 s while a window is picked, never
// two reads at a time; a failed read clears the picture.
function useThumbnail(watching: boolean, readThumb: SharePanelProps['readThumb'], expose?: SharePanelProps['exposeRead']) {
  const [src, setSrc] = useState('');
  useEffect(() => {
    if (!watching) {
      setSrc('');
      return;
    }
    let stopped = false;
    let busy = false;
    const read = async () => {
      if (busy || stopped) return;
      busy = true;
      try {
        const t = await readThumb();
        if (!stopped) setSrc(t?.png ? `data:image/jpeg;base64,${t.png}` : '');
      } catch {
        if (!stopped) setSrc('');
      } finally {
        busy = false;
      }
    };
    void read();
    const timer = setInterval(() => void read(), THUMB_EVERY_MS);
    expose?.(() => void read());
    return () => {
      stopped = true;
      clearInterval(timer);
      expose?.(null);
    };
  }, [watching, readThumb, expose]);
  return src;
}

export function SharePanel(p: SharePanelProps) {
  const s = p.share;
  const watching = !!(s?.active && s.picked);
  const src = useThumbnail(watching, p.readThumb, p.exposeRead);
  return (
    <section class="share-panel" aria-label="Share">
      {!s?.active && (
        <>
          <button type="button" class="button primary share-start" data-tour="watch" onClick={p.onShare}>
            Watch a window
          </button>
          {p.noCapture && (
            <p class="share-note">
              Screen capture needs the desktop window and its capture helper (pn-screen); neither is available here, so no
              window can be watched from this browser.
            </p>
          )}
        </>
      )}
      {s?.active && !s.picked && (
        <div class="share-head">
          <span class="share-label">Choosing…</span>
          <button type="button" class="button quiet" title="Cancel" onClick={p.onStop}>
            Cancel
          </button>
        </div>
      )}
      {watching && s && (
        <>
          <div class="share-head">
            <span class="share-label" title={s.label}>
              {s.label}
            </span>
            <button type="button" class="button quiet" title={`Stop watching ${s.label}`} onClick={p.onStop}>
              Stop
            </button>
          </div>
          {s.stalled ? (
            <div class="share-stalled" role="alert" title="Can't see it right now">
              <strong>Can't see it right now</strong>
              <span>{s.detail || 'frames have stopped arriving'}</span>
            </div>
          ) : src ? (
            <img class="share-thumb" src={src} alt={`Live view of ${s.label}`} />
          ) : (
            <div class="share-thumb empty">…</div>
          )}
        </>
      )}
      <div class="share-links">
        <button type="button" class="link-button" disabled={!p.canPhone} onClick={p.onPhone}>
          Capture via Phone <kbd>Shift+Ctrl+P</kbd>
        </button>
        <button type="button" class="link-button" onClick={p.onShortcuts}>
          Keyboard shortcuts <kbd>Ctrl+/</kbd>
        </button>
        <button type="button" class="link-button" onClick={p.onFeedback}>
          Send feedback <span class="badge">Beta</span>
        </button>
      </div>
    </section>
  );
}

