// The reel under the editor: the share's controls and counters over the
// recording note's slides, with the meters, the links panel and the selected
// frame's detail drawn by their own components; the selection, arming and
// keys are kept here.
import { useEffect, useRef, useState } from 'preact/hooks';
import type * as T from '../bridge/types';
import { LinkIcon } from '../app/icons';
import { menuTarget } from '../app/NoteTree';
import { vaultFileUrl } from '../editor/capture';
import { audioButtonText, audioShortText, plural, summaryTileTitle, type AudioLevel, type AudioShort, type Frame, type Link } from './captureTexts';
import { FrameDetail, LinksPanel } from './ReelDetail';
import { Meters, MeterTip, useLevels } from './ReelMeters';
import { cellOf, ReelStrip } from './ReelStrip';
import './capture.css';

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

const pagePictureUrl = (path: string): string => `/${path.split('/').map(encodeURIComponent).join('/')}`;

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
  const shortfalls = (share?.audioShort ?? []) as AudioShort[];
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
        {levels && <Meters levels={levels} pausedAudio={pausedAudio} actions={actions} />}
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
      {watching && p.showMeterTip && levels && levels.length > 0 && <MeterTip onDismiss={actions.dismissMeterTip} />}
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
        <LinksPanel
          links={links}
          pictureUrl={pictureUrl}
          onPick={(path) => {
            setLinksOpen(false);
            setSelected(path);
          }}
          actions={actions}
        />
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
      <ReelStrip
        frames={frames}
        selected={selected}
        armed={armed}
        arrival={arrival}
        watching={watching}
        pictureUrl={pictureUrl}
        stripRef={strip}
        onSelect={select}
      />
    </section>
  );
}
