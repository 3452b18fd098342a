// The reel strip under the editor: the recording note's slides as a row of
// thumbnails with the share's controls, live audio meters, the links found
// on the slides, counters, and the selected frame's detail.
import { useEffect, useRef, useState } from 'preact/hooks';
import type * as T from '../bridge/types';
import { LinkIcon, PauseIcon, PlayIcon } from '../app/icons';
import { menuTarget } from '../app/NoteTree';
import { vaultFileUrl } from '../editor/capture';
import {
  audioButtonText,
  audioShortText,
  cellLinks,
  cellTitle,
  clockOf,
  dividerBefore,
  isQuiet,
  meterFill,
  meterLabel,
  meterOrder,
  meterTitle,
  plural,
  quietText,
  summaryTileTitle,
  type AudioLevel,
  type AudioShort,
  type Frame,
  type Link,
} from './captureTexts';
import './capture.css';

export const METER_EVERY_MS = 150;
export const ARRIVAL_MS = 1400;

export interface ReelActions {
  stop(): void;
  pauseSlides(): void;
  resume(): void;
  togglePause(source: string, paused: boolean): void;
  changeAudio(): void;
  readLevels(): Promise<AudioLevel[] | null>;
  readText(path: string): Promise<string>;
  copy(text: string): void;
  insertLink(value: string): void;
  insertFrame(path: string): void;
  deleteFrame(path: string): void;
  openFrame(path: string): void;
  showTranscripts(): void;
  purge(): void;
  cleanUp(): void;
  summarize(): void;
  dismissMeterTip(): void;
}

export interface SessionReelProps {
  frames: Frame[];
  links: Link[];
  transcripts: number;
  share: T.ShareState | null;
  // The note key's summary as the summaries read it; none: not summarized.
  summary?: Pick<T.NoteSummary, 'state' | 'written'>;
  noteKey: string;
  // The walkthrough's sample slides: pictures of the page itself, not the vault's.
  sample?: boolean;
  showMeterTip: boolean;
  actions: ReelActions;
}

// Reads the meters at once and every 150 ms while on; late answers are dropped.
function useLevels(on: boolean, read: () => Promise<AudioLevel[] | null>): AudioLevel[] | null {
  const [levels, setLevels] = useState<AudioLevel[] | null>(null);
  useEffect(() => {
    setLevels(null);
    if (!on) return;
    let stopped = false;
    let busy = false;
    const tick = async () => {
      if (busy) return;
      busy = true;
      try {
        const got = await read();
        if (!stopped) setLevels(got);
      } catch {
        if (!stopped) setLevels(null);
      } finally {
        busy = false;
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), METER_EVERY_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [on, read]);
  return levels;
}

const pagePictureUrl = (path: string): string => `/${path.split('/').map(encodeURIComponent).join('/')}`;

const cellOf = (strip: HTMLElement, path: string): HTMLElement | undefined =>
  [...strip.querySelectorAll<HTMLElement>('[data-frame]')].find((el) => el.dataset.frame === path);

function Meter({ r, paused, onPress }: { r: AudioLevel; paused: boolean; onPress: () => void }) {
  const { fill, tick } = meterFill(r);
  const quiet = !paused && isQuiet(r);
  const label = meterLabel(r.source);
  return (
    <button type="button" class={`meter ${paused ? 'paused' : ''} ${quiet ? 'quiet' : ''}`} title={meterTitle(r.source, paused, r.quietForMs)} onClick={onPress}>
      {paused ? (
        <>
          <span class="meter-label">{`${label} paused`}</span>
          <span class="meter-icon">
            <PlayIcon />
          </span>
        </>
      ) : (
        <>
          <span class="meter-label">{label}</span>
          <span class="meter-bar" role="meter" aria-label={`${label} level`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(fill * 100)}>
            <span class="meter-fill" style={{ width: `${fill * 100}%` }} />
            {tick > fill && <span class="meter-tick" style={{ left: `${tick * 100}%` }} />}
          </span>
          {quiet && <span class="meter-quiet">{quietText(r.quietForMs)}</span>}
          <span class="meter-icon">
            <PauseIcon />
          </span>
        </>
      )}
    </button>
  );
}

// The links read on a frame: the link mark and their number, or a dash once
// read without any, or a dot while pending.
function CellLinks({ f }: { f: Frame }) {
  const mark = cellLinks(f);
  return (
    <span class="cell-links">
      {typeof mark === 'number' ? (
        <>
          <LinkIcon />
          {mark}
        </>
      ) : (
        mark
      )}
    </span>
  );
}

function LinkRow({
  l,
  thumb,
  pictureUrl,
  onPick,
  actions,
}: {
  l: Link;
  thumb: boolean;
  pictureUrl: (path: string) => string;
  onPick: () => void;
  actions: ReelActions;
}) {
  return (
    <li class="link-row">
      {thumb && l.vaultPath && (
        <button type="button" class="link-thumb" title="Open the frame this came from" onClick={onPick}>
          <img src={pictureUrl(l.vaultPath)} alt="" loading="lazy" />
        </button>
      )}
      <span class="link-value">{l.value}</span>
      {l.exact ? (
        <span class="badge" title="Read from a QR code, so it is checksummed — not an OCR guess">
          QR · exact
        </span>
      ) : (
        <span class="badge" title="Read by OCR. Check it against the slide before trusting it">
          {l.type}
        </span>
      )}
      <span class="link-count">on {plural(l.frames, 'frame')}</span>
      {l.chrome && (
        <span class="badge" title="This was on nearly every slide, so it is probably a footer, a bookmarks bar or a window that stayed open">
          background
        </span>
      )}
      <button type="button" class="button quiet small" onClick={() => actions.copy(l.value)}>
        Copy
      </button>
      <button type="button" class="button quiet small" onClick={() => actions.insertLink(l.value)}>
        Insert
      </button>
    </li>
  );
}

function FrameDetail({
  f,
  pictureUrl,
  text,
  armed,
  actions,
  onArm,
  onDisarm,
  onClose,
}: {
  f: Frame;
  pictureUrl: (path: string) => string;
  text: string | null;
  armed: boolean;
  actions: ReelActions;
  onArm: () => void;
  onDisarm: () => void;
  onClose: () => void;
}) {
  const lines = (text ?? '').split('\n').filter((l) => l.trim() !== '');
  return (
    <div class="frame-detail" aria-label="Frame detail">
      <button type="button" class="detail-pic" title="Open this frame full size" onClick={() => actions.openFrame(f.vaultPath)}>
        <img src={pictureUrl(f.vaultPath)} alt={`Frame at ${clockOf(f.capturedAt)}`} />
      </button>
      <div class="detail-body">
        <div class="detail-meta">
          {clockOf(f.capturedAt)} {f.width > 0 && f.height > 0 ? `${f.width}×${f.height} ·` : ''} {Math.round(f.bytes / 1024)} KB
        </div>
        <div class="detail-buttons">
          <button
            type="button"
            class="button small"
            title={
              f.inNote
                ? 'Your note already links to this picture. Inserting adds another link to it at the cursor.'
                : 'Put this picture into the note at the cursor'
            }
            onClick={() => {
              actions.insertFrame(f.vaultPath);
              onClose();
            }}
          >
            {f.inNote ? 'Insert again' : 'Insert image'}
          </button>
          <button type="button" class="button small" onClick={() => actions.openFrame(f.vaultPath)}>
            Open
          </button>
          {armed ? (
            <>
              <button type="button" class="button small quiet" onClick={onDisarm}>
                Cancel
              </button>
              <button type="button" class="button small danger" onClick={() => actions.deleteFrame(f.vaultPath)}>
                Delete it
              </button>
            </>
          ) : (
            <button
              type="button"
              class="button small"
              title={
                f.inNote
                  ? 'Your note links to this picture. Deleting it leaves that link pointing at nothing — you will be asked to confirm.'
                  : 'Delete this frame and its extracted text'
              }
              onClick={onArm}
            >
              Delete
            </button>
          )}
          <button type="button" class="button small quiet" onClick={onClose}>
            Close
          </button>
        </div>
        {f.links && f.links.length > 0 ? (
          <ul class="detail-links">
            {f.links.map((d, i) => (
              <li key={i}>
                <span class="badge">{d.type}</span> <span class="link-value">{d.value}</span>
                <button type="button" class="button quiet small" onClick={() => actions.copy(d.value)}>
                  Copy
                </button>
                <button type="button" class="button quiet small" onClick={() => actions.insertLink(d.value)}>
                  Insert
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p class="detail-note">{f.analyzed ? 'no links found on this frame' : 'reading the text…'}</p>
        )}
        {lines.length > 0 ? (
          <pre class="detail-text">
            {lines.map((l, i) => (
              <div key={i}>{l}</div>
            ))}
          </pre>
        ) : (
          f.analyzed && text !== null && <p class="detail-note">no text recognized</p>
        )}
      </div>
    </div>
  );
}

export function SessionReel(p: SessionReelProps) {
  const { frames, links, share, actions } = p;
  const watching = !!share?.picked;
  const paused = !!share?.paused;
  const [selected, setSelected] = useState('');
  const [linksOpen, setLinksOpen] = useState(false);
  const [armed, setArmed] = useState('');
  const [arrival, setArrival] = useState('');
  const [text, setText] = useState<{ path: string; text: string } | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  const lastCount = useRef<{ note: string; count: number } | null>(null);
  const levels = useLevels(watching && !!share?.transcribe, actions.readLevels);
  const pausedAudio = share?.pausedAudio ?? [];

  // A selection whose frame went is cleared; changing notes disarms.
  const sel = frames.find((f) => f.vaultPath === selected);
  useEffect(() => {
    if (selected && !sel) setSelected('');
  }, [selected, sel]);
  useEffect(() => setArmed(''), [p.noteKey]);

  // The selected frame's text; an answer for a frame no longer selected is dropped.
  useEffect(() => {
    setText(null);
    if (!selected) return;
    let current = true;
    actions
      .readText(selected)
      .then((t) => current && setText({ path: selected, text: t }))
      .catch(() => current && setText({ path: selected, text: '' }));
    return () => {
      current = false;
    };
  }, [selected, actions]);

  // A new note scrolls to its end; a new frame with nothing selected is highlighted.
  useEffect(() => {
    const el = strip.current;
    const prev = lastCount.current;
    lastCount.current = { note: p.noteKey, count: frames.length };
    if (!el) return;
    if (!prev || prev.note !== p.noteKey) {
      el.scrollLeft = el.scrollWidth;
      return;
    }
    if (frames.length > prev.count && !selected) {
      const newest = frames[frames.length - 1].vaultPath;
      setArrival(newest);
      cellOf(el, newest)?.scrollIntoView?.({ behavior: 'smooth', inline: 'end' });
      const t = setTimeout(() => setArrival(''), ARRIVAL_MS);
      return () => clearTimeout(t);
    }
  }, [p.noteKey, frames.length]);

  const select = (path: string) => {
    setLinksOpen(false);
    setArmed('');
    setSelected(path === selected ? '' : path);
  };

  const deleteArmed = (path: string) => {
    const at = frames.findIndex((f) => f.vaultPath === path);
    const rest = frames.filter((f) => f.vaultPath !== path);
    setArmed('');
    setSelected(rest.length === 0 ? '' : rest[Math.min(at, rest.length - 1)].vaultPath);
    actions.deleteFrame(path);
  };

  // The strip's keys act only from the strip or a cell, so every button in the
  // section keeps its own Enter and Space and never arms a deletion; Escape
  // steps back from anywhere in the section.
  const onKey = (e: KeyboardEvent) => {
    const inStrip = !!strip.current && e.target instanceof Node && strip.current.contains(e.target);
    if (!inStrip && e.key !== 'Escape') return;
    const at = frames.findIndex((f) => f.vaultPath === selected);
    const go = (i: number) => {
      if (frames.length === 0) return;
      const path = frames[Math.max(0, Math.min(frames.length - 1, i))].vaultPath;
      setSelected(path);
      setArmed('');
      setLinksOpen(false);
      if (strip.current) cellOf(strip.current, path)?.focus();
    };
    switch (e.key) {
      case 'ArrowRight':
        go(at < 0 ? 0 : at + 1);
        break;
      case 'ArrowLeft':
        go(at < 0 ? frames.length - 1 : at - 1);
        break;
      case 'Home':
        go(0);
        break;
      case 'End':
        go(frames.length - 1);
        break;
      case 'Enter':
        if (selected) actions.insertFrame(selected);
        break;
      case 'Delete':
      case 'Backspace':
        if (!selected) return;
        if (armed === selected) deleteArmed(selected);
        else setArmed(selected);
        break;
      case 'Escape':
        if (armed) setArmed('');
        else if (linksOpen) setLinksOpen(false);
        else if (selected) setSelected('');
        else return;
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  const duplicates = frames.filter((f) => f.duplicateOf).length;
  const byPath = new Map(frames.map((f) => [f.vaultPath, f]));
  const shortfalls = (share?.audioShort ?? []) as AudioShort[];
  const divider = dividerBefore(links);
  const tabbable = selected || frames[0]?.vaultPath;
  const summarized = !!p.summary && p.summary.state !== 'none';
  const canCleanUp = !watching && !paused && !p.sample && summarized && (frames.length > 0 || p.transcripts > 0);
  const pictureUrl = p.sample ? pagePictureUrl : vaultFileUrl;

  return (
    <section
      class="reel"
      data-tour="reel"
      aria-label="Slides"
      onKeyDown={onKey}
      style={{ '--custom-contextmenu': 'reel-menu', '--custom-contextmenu-data': menuTarget(p.noteKey) }}
    >
      <div class="reel-row">
        {p.sample && (
          <span class="badge sample" title="Sample slides for the walkthrough — not from your notes">
            sample
          </span>
        )}
        {(watching || paused) && (
          <button
            type="button"
            class="button small"
            title="Stop watching this window. Slides stop, audio stops and the transcript is written if audio was on."
            onClick={actions.stop}
          >
            Stop watching
          </button>
        )}
        {watching && !paused && (
          <button
            type="button"
            class="button small quiet"
            title="Stop capturing slides for now. The window is still being watched and audio carries on, and Ctrl+Shift+S still works."
            onClick={actions.pauseSlides}
          >
            Pause slides
          </button>
        )}
        {levels &&
          meterOrder(levels).map((r) => {
            const isPaused = pausedAudio.includes(r.source);
            return (
              <Meter
                key={r.source}
                r={r}
                paused={isPaused}
                onPress={() => {
                  actions.togglePause(r.source, !isPaused);
                  actions.dismissMeterTip();
                }}
              />
            );
          })}
        {paused && <span class="reel-flag">slides paused</span>}
        <span class="reel-spacer" />
        <span class="reel-count">{plural(frames.length, 'frame')}</span>
        <button
          type="button"
          class={`tile ${linksOpen ? 'on' : ''}`}
          data-tour="links"
          title="Everything found this session, deduped"
          aria-label={plural(links.length, 'link')}
          aria-pressed={linksOpen}
          onClick={() => {
            setLinksOpen(!linksOpen);
            setSelected('');
          }}
        >
          <LinkIcon /> {links.length}
        </button>
        {p.transcripts > 0 && (
          <button type="button" class="tile" title="Read this note's transcripts. Read-only." onClick={actions.showTranscripts}>
            {plural(p.transcripts, 'transcript')}
          </button>
        )}
        {duplicates > 0 && (
          <button
            type="button"
            class="tile"
            title={`${plural(duplicates, 'frame')} re-capture a slide already in the strip. They are underlined — check them, then remove them.`}
            onClick={actions.purge}
          >
            purge {duplicates}
          </button>
        )}
        {summarized ? (
          <button type="button" class="tile summary-tile done" title={summaryTileTitle(p.summary!)} onClick={() => actions.summarize()}>
            summarized
          </button>
        ) : (
          (frames.length > 0 || p.transcripts > 0) && (
            <button type="button" class="tile summary-tile" data-tour="summarise" title="Summarize this note on this computer" onClick={() => actions.summarize()}>
              summarize
            </button>
          )
        )}
      </div>
      {(watching || shortfalls.length > 0 || canCleanUp) && (
        <div class="reel-row audio">
          {watching && (
            <button
              type="button"
              class="button small quiet"
              title="What is being recorded now. Click to change it — it takes effect immediately."
              onClick={actions.changeAudio}
            >
              {audioButtonText(!!share?.transcribe, !!share?.transcribeMic)}
            </button>
          )}
          {share?.transcribing && <span class="reel-flag">transcribing…</span>}
          {share?.transcribe && share.audioUnavailable && (
            <span class="reel-flag warn" title={share.audioUnavailable}>
              no transcriber
            </span>
          )}
          {share?.micDropped && (
            <span class="reel-flag warn" title={share.micDropped}>
              microphone dropped
            </span>
          )}
          {shortfalls.map((s, i) => (
            <span
              key={i}
              class="reel-flag warn"
              title="The source stopped delivering before watching ended. Whatever it did capture is still being transcribed."
            >
              {audioShortText(s)}
            </span>
          ))}
          {canCleanUp && (
            <button type="button" class="button small quiet" title="Delete this meeting's slides or transcripts. Your note and summary are kept." onClick={actions.cleanUp}>
              Delete slides and transcripts…
            </button>
          )}
        </div>
      )}
      {watching && p.showMeterTip && levels && levels.length > 0 && (
        <div class="reel-tip">
          Press a meter to pause that recording. Press it again to resume.{' '}
          <button type="button" class="button small quiet" onClick={actions.dismissMeterTip}>
            Got it
          </button>
        </div>
      )}
      {paused && (
        <div class="reel-paused" role="status">
          <strong>Slide capture paused</strong>{' '}
          {share?.pausedByUser
            ? 'Nothing is captured until you resume. Ctrl+Shift+S still works.'
            : `${share && share.pausedForMs >= 60_000 ? `${plural(Math.floor(share.pausedForMs / 60_000), 'minute')} ago` : 'just now'}. No slides have been captured since. Ctrl+Shift+S still works.`}{' '}
          <button type="button" class="button small" onClick={actions.resume}>
            Resume
          </button>
        </div>
      )}
      {linksOpen && (
        <div class="links-panel">
          {links.length === 0 ? (
            <p class="detail-note">Nothing found yet. URLs, emails and QR codes on captured slides collect here.</p>
          ) : (
            <ul>
              {links.map((l, i) => (
                <>
                  {i === divider && <li class="links-divider">On nearly every slide</li>}
                  <LinkRow
                    key={`${l.type}:${l.value}`}
                    l={l}
                    thumb
                    pictureUrl={pictureUrl}
                    onPick={() => {
                      setLinksOpen(false);
                      setSelected(l.vaultPath);
                    }}
                    actions={actions}
                  />
                </>
              ))}
            </ul>
          )}
        </div>
      )}
      {sel && (
        <FrameDetail
          f={sel}
          pictureUrl={pictureUrl}
          text={text && text.path === sel.vaultPath ? text.text : null}
          armed={armed === sel.vaultPath}
          actions={{ ...actions, deleteFrame: deleteArmed }}
          onArm={() => setArmed(sel.vaultPath)}
          onDisarm={() => setArmed('')}
          onClose={() => setSelected('')}
        />
      )}
      <div class="reel-strip" ref={strip} role="listbox" aria-label="Captured slides">
        {frames.length === 0 ? (
          <p class="reel-empty">{watching ? 'Watching for slide changes. Captures appear here.' : 'Watch a window and captures appear here.'}</p>
        ) : (
          frames.map((f) => (
            <div
              key={f.vaultPath}
              data-frame={f.vaultPath}
              style={{ '--custom-contextmenu': 'reel-frame-menu', '--custom-contextmenu-data': menuTarget(f.vaultPath) }}
              role="option"
              aria-selected={f.vaultPath === selected}
              tabIndex={f.vaultPath === tabbable ? 0 : -1}
              class={`reel-cell ${f.vaultPath === selected ? 'selected' : ''} ${f.duplicateOf ? 'dup' : ''} ${f.vaultPath === arrival ? 'arrived' : ''} ${armed === f.vaultPath ? 'armed' : ''}`}
              title={cellTitle(f, f.duplicateOf ? byPath.get(f.duplicateOf) : undefined)}
              onClick={(e) => {
                select(f.vaultPath);
                (e.currentTarget as HTMLElement).focus();
              }}
            >
              <img src={pictureUrl(f.vaultPath)} alt="" loading="lazy" />
              <span class="cell-marks">
                {f.inNote && <span title="Your note links to this picture — Clear leaves it alone">✎</span>}
                {f.keep && <span title="Starred — Clear and the purge both leave this alone">★</span>}
              </span>
              <span class="cell-foot">
                <span>{clockOf(f.capturedAt)}</span>
                <CellLinks f={f} />
              </span>
            </div>
          ))
        )}
      </div>
    </section>
  );
}
