// The full-window capture viewer: fit, actual size, wheel and pinch zoom
// around the pointer, drag to pan, the text and links read on the capture,
// and for reel frames previous/next, star and delete.
import { useEffect, useRef, useState } from 'preact/hooks';
import { DuplicateIcon } from '../app/icons';
import { vaultFileUrl } from '../editor/capture';
import { errorText } from '../page/errors';
import { clampZoom, copyTextMessage, copyUrls, fitZoom, wheelFactor, zoomOffset, zoomReadout, type Recognized } from './captureTexts';

export const MESSAGE_MS = 4000;

export interface ViewerFrame {
  hasPrev: boolean;
  hasNext: boolean;
  duplicate: boolean;
  starred: boolean;
  prev(): void;
  next(): void;
  star(keep: boolean): void;
  remove(): void;
}

export interface CaptureViewerProps {
  path: string;
  label: string;
  // Set when the picture is a frame of the strip's reel.
  frame?: ViewerFrame;
  recognize(path: string): Promise<Recognized>;
  copy(text: string): Promise<void>;
  openExternally(path: string): void;
  // An error notice besides the viewer's own message.
  show(text: string): void;
  onClose(): void;
}

interface View {
  zoom: number;
  x: number;
  y: number;
  fitted: boolean;
}

export function CaptureViewer(p: CaptureViewerProps) {
  const stage = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  // Held with the path they belong to: a cached picture can load before an
  // effect would have reset them for the new path.
  const [loaded, setLoaded] = useState<{ path: string; w: number; h: number } | null>(null);
  const [view, setView] = useState<View>({ zoom: 1, x: 0, y: 0, fitted: true });
  const [failedPath, setFailedPath] = useState('');
  const [copying, setCopying] = useState(false);
  const [message, setMessage] = useState('');
  const [armedPath, setArmedPath] = useState('');
  const natural = loaded?.path === p.path ? loaded : null;
  const failed = failedPath === p.path;
  const armed = armedPath === p.path;
  const setArmed = (on: boolean) => setArmedPath(on ? p.path : '');
  const drag = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const pinch = useRef<number | null>(null);

  useEffect(() => root.current?.focus(), []);
  useEffect(() => {
    if (!message) return;
    const t = setTimeout(() => setMessage(''), MESSAGE_MS);
    return () => clearTimeout(t);
  }, [message]);

  const fit = (n: { w: number; h: number } | null = natural) => {
    const el = stage.current;
    if (!el || !n) return;
    setView({ zoom: fitZoom(el.clientWidth, el.clientHeight, n.w, n.h), x: 0, y: 0, fitted: true });
  };

  const zoomBy = (q: number, rx = 0, ry = 0) =>
    setView((v) => {
      const zoom = clampZoom(v.zoom * q);
      const r = zoom / v.zoom;
      return { zoom, x: zoomOffset(rx, r, v.x), y: zoomOffset(ry, r, v.y), fitted: false };
    });

  const pointer = (e: { clientX: number; clientY: number }) => {
    const box = stage.current!.getBoundingClientRect();
    return { rx: e.clientX - (box.left + box.width / 2), ry: e.clientY - (box.top + box.height / 2) };
  };

  const copyWith = async (what: 'text' | 'urls') => {
    setCopying(true);
    try {
      const r = await p.recognize(p.path);
      if (what === 'text') {
        const msg = copyTextMessage(r.text ?? '');
        if (msg) await p.copy(r.text);
        setMessage(msg ?? 'No text found in this capture');
      } else {
        const got = copyUrls(r.detected ?? []);
        if (got) await p.copy(got.values.join('\n'));
        setMessage(got ? got.message : 'No URLs found in this capture');
      }
    } catch (err) {
      const text = `${what === 'text' ? 'Copy text failed' : 'Copy URLs failed'}: ${errorText(err)}`;
      setMessage(text);
      p.show(text);
    } finally {
      setCopying(false);
    }
  };

  const f = p.frame;
  const onKey = (e: KeyboardEvent) => {
    const k = e.key;
    if (k === 'Escape') p.onClose();
    else if (k === '0') fit();
    else if (k === '1') setView({ zoom: 1, x: 0, y: 0, fitted: false });
    else if (k === '+' || k === '=') zoomBy(1.25);
    else if (k === '-' || k === '_') zoomBy(0.8);
    else if (k === 'ArrowLeft' && f?.hasPrev) f.prev();
    else if (k === 'ArrowRight' && f?.hasNext) f.next();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const scaledW = (natural?.w ?? 0) * view.zoom;
  const scaledH = (natural?.h ?? 0) * view.zoom;
  const el = stage.current;
  const pannable = !!el && (scaledW > el.clientWidth + 1 || scaledH > el.clientHeight + 1);

  return (
    <div
      ref={root}
      class="viewer"
      role="dialog"
      aria-modal="true"
      aria-label={`Capture ${p.label}`}
      tabIndex={-1}
      onKeyDown={onKey}
    >
      <div class="viewer-bar">
        {f && (
          <>
            <button type="button" class="icon-button" title="Previous slide (←)" disabled={!f.hasPrev} onClick={f.prev}>
              ‹
            </button>
            <button type="button" class="icon-button" title="Next slide (→)" disabled={!f.hasNext} onClick={f.next}>
              ›
            </button>
          </>
        )}
        <span class="viewer-label">{p.label}</span>
        <span class="viewer-path">{p.path}</span>
        {f?.starred && (
          <span class="viewer-mark" title="Clear and the purge both leave it alone">
            ★ Starred
          </span>
        )}
        {f?.duplicate && (
          <span class="viewer-mark" title="same slide as an earlier frame">
            <DuplicateIcon /> Duplicate
          </span>
        )}
        <span class="viewer-zoom">{natural ? zoomReadout(view.zoom, view.fitted) : ''}</span>
        <button type="button" class="button small quiet" title="Fit to window (0)" onClick={() => fit()}>
          Fit
        </button>
        <button type="button" class="button small quiet" title="Actual size — 1 image pixel per point (1)" onClick={() => setView({ zoom: 1, x: 0, y: 0, fitted: false })}>
          1:1
        </button>
        <button
          type="button"
          class="button small quiet"
          title="Copy every line of recognized text on this capture"
          disabled={copying}
          onClick={() => void copyWith('text')}
        >
          {copying ? 'Copying…' : 'Copy all text'}
        </button>
        <button
          type="button"
          class="button small quiet"
          title="Copy the links, QR code payloads, e-mail addresses and handles found on this capture"
          disabled={copying}
          onClick={() => void copyWith('urls')}
        >
          {copying ? 'Copying…' : 'Copy URLs'}
        </button>
        <button type="button" class="button small quiet" title="Open in the system image viewer" onClick={() => p.openExternally(p.path)}>
          Open externally
        </button>
        {f && (
          <>
            <button
              type="button"
              class="button small quiet"
              title={
                f.starred
                  ? 'Starred — Clear and the duplicate purge both leave it alone. Click to unstar.'
                  : 'Star this slide so Clear and the duplicate purge leave it alone'
              }
              onClick={() => f.star(!f.starred)}
            >
              {f.starred ? '★ Starred' : '☆ Star'}
            </button>
            <button
              type="button"
              class={`button small ${armed ? 'danger' : 'quiet'}`}
              title="Delete this slide. The copy in your note, if there is one, is untouched."
              onClick={() => {
                if (!armed) setArmed(true);
                else {
                  setArmed(false);
                  f.remove();
                }
              }}
            >
              {armed ? 'Delete?' : 'Delete'}
            </button>
          </>
        )}
        <button type="button" class="icon-button" title="Close (Esc)" aria-label="Close" onClick={p.onClose}>
          ✕
        </button>
      </div>
      {message && (
        <div class="viewer-message" role="status">
          {message}
        </div>
      )}
      <div
        ref={stage}
        class={`viewer-stage ${pannable ? 'pannable' : ''}`}
        onMouseDown={(e) => {
          if (e.target === e.currentTarget) {
            p.onClose();
            return;
          }
          if (!pannable) return;
          e.preventDefault();
          drag.current = { x: e.clientX, y: e.clientY, ox: view.x, oy: view.y };
        }}
        onMouseMove={(e) => {
          const d = drag.current;
          if (d) setView((v) => ({ ...v, x: d.ox + e.clientX - d.x, y: d.oy + e.clientY - d.y, fitted: false }));
        }}
        onMouseUp={() => (drag.current = null)}
        onMouseLeave={() => (drag.current = null)}
        onWheel={(e) => {
          e.preventDefault();
          const { rx, ry } = pointer(e);
          zoomBy(wheelFactor(e.deltaY, e.ctrlKey), rx, ry);
        }}
        // WebKit's pinch gestures scale from the zoom at the gesture's start.
        {...({
          ongesturestart: (e: Event) => {
            e.preventDefault();
            pinch.current = view.zoom;
          },
          ongesturechange: (e: Event & { scale: number }) => {
            e.preventDefault();
            if (pinch.current !== null) setView((v) => ({ ...v, zoom: clampZoom(pinch.current! * e.scale), fitted: false }));
          },
          ongestureend: () => (pinch.current = null),
        } as Record<string, unknown>)}
      >
        {failed ? (
          <p class="viewer-failed">Could not load {p.path}</p>
        ) : (
          <img
            key={p.path}
            src={vaultFileUrl(p.path)}
            alt={p.label}
            draggable={false}
            style={{
              width: natural ? `${scaledW}px` : undefined,
              height: natural ? `${scaledH}px` : undefined,
              transform: `translate(-50%, -50%) translate(${view.x}px, ${view.y}px)`,
              visibility: natural ? 'visible' : 'hidden',
            }}
            onLoad={(e) => {
              const img = e.currentTarget;
              const n = { path: p.path, w: img.naturalWidth, h: img.naturalHeight };
              setLoaded(n);
              fit(n);
            }}
            onError={() => setFailedPath(p.path)}
          />
        )}
      </div>
    </div>
  );
}
