// The capture views' texts and numbers, apart from the views so they can be
// checked as tables: meters, lengths, zoom, countdown, the share questions,
// copy messages and transcript paragraphs.

// ---- Records as the services send them --------------------------------------

export interface ShareTarget {
  note: string;
  title: string;
  ask: boolean;
  fresh: boolean;
  frames: number;
  transcripts: number;
  idleMinutes: number;
}

export interface Thumb {
  png: string | null;
  stalled: boolean;
  seq: number;
}

export interface AudioLevel {
  source: string;
  level: number;
  seconds: number;
  quietForMs: number;
  aboveQuietDb: number;
  peakAboveQuietDb: number;
  live: boolean;
}

export interface Detected {
  type: string;
  value: string;
}

export interface Frame {
  vaultPath: string;
  capturedAt: string;
  width: number;
  height: number;
  bytes: number;
  analyzed: boolean;
  links: Detected[] | null;
  inNote: boolean;
  duplicateOf?: string;
  keep?: boolean;
  selfie?: boolean;
}

export interface Link {
  value: string;
  type: string;
  vaultPath: string;
  frames: number;
  exact: boolean;
  chrome?: boolean;
}

export interface Recognized {
  text: string;
  detected: Detected[] | null;
}

export interface TranscriptMeta {
  vaultPath: string;
  label: string;
  recordedAt: string;
  durationSeconds: number;
  speakers: number;
  empty: boolean;
}

export interface TranscriptTurn {
  speaker?: string;
  text: string;
}

export interface TranscriptBody extends TranscriptMeta {
  caveat?: string;
  turns?: TranscriptTurn[] | null;
  text?: string;
}

export interface AudioShort {
  source: string;
  seconds: number;
  expected: number;
}

// ---- Small words -------------------------------------------------------------

export const plural = (n: number, one: string, many = `${one}s`): string => `${n} ${n === 1 ? one : many}`;

// Whole seconds with "s" under 90 s, else whole minutes with the given unit.
export function shortLength(seconds: number, minuteUnit = ' min'): string {
  if (seconds < 90) return `${Math.round(seconds)}s`;
  return `${Math.round(seconds / 60)}${minuteUnit}`;
}

// ---- Audio meters ------------------------------------------------------------

const QUIET_MS = 30_000;

export function meterFill(r: Pick<AudioLevel, 'level' | 'live' | 'aboveQuietDb' | 'peakAboveQuietDb'>): { fill: number; tick: number } {
  if (r.live) {
    return { fill: Math.max(0, Math.min(1, r.aboveQuietDb / 30)), tick: Math.max(0, Math.min(1, r.peakAboveQuietDb / 30)) };
  }
  if (!(r.level > 0)) return { fill: 0, tick: 0 };
  const db = 20 * Math.log10(r.level);
  const fill = Math.max(0.06, Math.max(0, Math.min(1, (db + 60) / 60)));
  return { fill, tick: fill };
}

export const isQuiet = (r: Pick<AudioLevel, 'quietForMs'>): boolean => r.quietForMs >= QUIET_MS;

export const quietText = (quietForMs: number): string => `silent ${shortLength(quietForMs / 1000, 'm')}`;

// The sources as the share service names them: "system" (the shared window's
// sound) and "microphone".
const isMic = (source: string) => source === 'microphone';

export const meterLabel = (source: string): string => (isMic(source) ? 'mic' : 'remote');

export function meterTitle(source: string, paused: boolean, quietForMs: number): string {
  if (paused) {
    return `${isMic(source) ? 'The microphone' : "The shared window's audio"} is paused: it is still heard, and nothing it hears is being kept. Press to keep it again.`;
  }
  const what = isMic(source) ? 'microphone' : 'shared window';
  if (quietForMs >= QUIET_MS) {
    return `Nothing has been heard on the ${what} for ${Math.floor(quietForMs / 1000)} seconds. The share is still recording — check that the source is not muted or held by another app.`;
  }
  return `Press to pause what is kept from the ${what}. It keeps listening; nothing it hears is kept.`;
}

// Window sound first.
export const meterOrder = (levels: AudioLevel[]): AudioLevel[] =>
  [...levels].sort((a, b) => Number(isMic(a.source)) - Number(isMic(b.source)));

export function audioShortText(s: AudioShort): string {
  return `${isMic(s.source) ? 'microphone' : 'window audio'} recorded ${shortLength(s.seconds)} of ${shortLength(s.expected)}`;
}

export function pauseNotice(source: string, paused: boolean): string {
  const name = isMic(source) ? 'Mic' : 'Remote';
  return paused ? `${name} paused — it is not being kept` : `${name} on again`;
}

// ---- Share questions ---------------------------------------------------------

export type AudioChoice = 'none' | 'window' | 'window+mic';

export function audioChoice(transcribe: boolean, mic: boolean): AudioChoice {
  if (!transcribe) return 'none';
  return mic ? 'window+mic' : 'window';
}

export const choiceFlags = (c: AudioChoice): { transcribe: boolean; mic: boolean } => ({
  transcribe: c !== 'none',
  mic: c === 'window+mic',
});

export function confirmLabel(live: boolean, c: AudioChoice): string {
  if (live) return 'Apply';
  return c === 'none' ? 'Choose a window' : 'Choose a window and record';
}

export function audioChangedNotice(transcribe: boolean, mic: boolean): string {
  if (transcribe && mic) return 'Recording the window and the microphone';
  if (transcribe) return 'Recording the window audio';
  return 'Audio recording stopped — what was recorded is kept';
}

// What the note of a where-to question already holds, and when it was last used.
export function targetHolds(t: Pick<ShareTarget, 'frames' | 'transcripts'>): string {
  const parts: string[] = [];
  if (t.frames > 0) parts.push(plural(t.frames, 'slide'));
  if (t.transcripts === 1) parts.push('a transcript');
  else if (t.transcripts > 1) parts.push(plural(t.transcripts, 'transcript'));
  return parts.join(' and ');
}

export const targetLastIn = (idleMinutes: number): string =>
  idleMinutes < 1 ? 'just now' : `${plural(idleMinutes, 'minute')} ago`;

export function audioButtonText(transcribe: boolean, mic: boolean): string {
  if (!transcribe) return 'no audio';
  return mic ? '● window + mic' : '● window audio';
}

// ---- Capture viewer ------------------------------------------------------------

export const ZOOM_MIN = 0.05;
export const ZOOM_MAX = 8;

export const clampZoom = (z: number): number => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

export const fitZoom = (stageW: number, stageH: number, imgW: number, imgH: number): number =>
  Math.min(1, (stageW - 40) / imgW, (stageH - 96) / imgH);

export const zoomReadout = (zoom: number, fitted: boolean): string => `${Math.round(zoom * 100)}%${fitted ? ' · fit' : ''}`;

// The wheel's zoom factor; a held Control key is a trackpad pinch.
export const wheelFactor = (deltaY: number, ctrl: boolean): number => Math.exp(-deltaY * (ctrl ? 0.02 : 1 / 300));

// The offset that keeps the point under the pointer still: r is the pointer's
// offset from the stage centre, q the ratio of new to old zoom.
export const zoomOffset = (r: number, q: number, offset: number): number => r * (1 - q) + q * offset;

export function copyTextMessage(text: string): string | null {
  if (text.trim() === '') return null;
  return `Copied ${plural(text.split('\n').length, 'line')}`;
}

const URL_KINDS: Array<[string, string]> = [
  ['qr', 'QR code'],
  ['url', 'URL'],
  ['email', 'email'],
  ['handle', 'handle'],
  ['barcode', 'barcode'],
];

// The values to copy (the first of each) and the counts per type.
export function copyUrls(detected: Detected[]): { values: string[]; message: string } | null {
  const seen = new Set<string>();
  const kept: Detected[] = [];
  for (const d of detected) {
    if (seen.has(d.value)) continue;
    seen.add(d.value);
    kept.push(d);
  }
  if (kept.length === 0) return null;
  const counts = URL_KINDS.map(([type, word]) => [kept.filter((d) => d.type === type).length, word] as const)
    .filter(([n]) => n > 0)
    .map(([n, word]) => plural(n, word));
  return { values: kept.map((d) => d.value), message: `Copied ${counts.join(' · ')}` };
}

// ---- Phone QR countdown ----------------------------------------------------------

export function countdown(left: number): { text: string; soon: boolean; expired: boolean } {
  if (left <= 0) return { text: 'expired', soon: true, expired: true };
  const m = Math.floor(left / 60);
  const s = left % 60;
  return { text: `waiting ${m}:${String(s).padStart(2, '0')}`, soon: left < 30, expired: false };
}

// ---- Transcripts ---------------------------------------------------------------

export function transcriptDuration(seconds: number): string {
  if (seconds < 30) return '<1 min';
  return `${Math.round(seconds / 60)} min`;
}

export interface Paragraph {
  speaker: string;
  text: string;
}

// A turn whose named speaker differs from the last named one starts a
// paragraph; a turn without a speaker, or with the same one, continues it.
export function paragraphs(t: Pick<TranscriptBody, 'turns' | 'text'>): Paragraph[] {
  const turns = t.turns ?? [];
  if (turns.length === 0) return t.text ? [{ speaker: '', text: t.text }] : [];
  const out: Paragraph[] = [];
  let last = '';
  for (const turn of turns) {
    const who = turn.speaker ?? '';
    if (out.length === 0 || (who !== '' && who !== last)) {
      out.push({ speaker: who, text: turn.text });
    } else {
      out[out.length - 1].text += ` ${turn.text}`;
    }
    if (who !== '') last = who;
  }
  return out;
}

export const paragraphsText = (ps: Paragraph[]): string =>
  ps.map((p) => (p.speaker ? `${p.speaker}: ${p.text}` : p.text)).join('\n\n');

// ---- Reel strip ------------------------------------------------------------------

// A link inserted from a slide: a value with a scheme stays as it is.
export const linkTarget = (value: string): string => (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(value) ? value : `https://${value}`);

export function deleteMaterialLabel(slides: number, transcripts: number): string {
  const parts: string[] = [];
  if (slides > 0) parts.push(plural(slides, 'slide'));
  if (transcripts > 0) parts.push(plural(transcripts, 'transcript'));
  return parts.length ? `Delete ${parts.join(' and ')}` : 'Delete';
}

// The links panel puts this divider before the first background link that
// follows one that is not.
export function dividerBefore(links: Pick<Link, 'chrome'>[]): number {
  for (let i = 1; i < links.length; i++) if (links[i].chrome && !links[i - 1].chrome) return i;
  return -1;
}

export const clockOf = (rfc3339: string): string => {
  const d = new Date(rfc3339);
  if (Number.isNaN(d.getTime())) return '';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

export function cellTitle(f: Frame, earlier: Frame | undefined): string {
  const n = f.links?.length ?? 0;
  let t = `${clockOf(f.capturedAt)} — ${n} link(s)`;
  if (f.inNote) t += ', already in your note';
  if (f.keep) t += ', starred — Clear leaves it alone';
  if (f.duplicateOf) t += `. Same slide as ${earlier ? clockOf(earlier.capturedAt) : 'an earlier frame'} — only the clock or the video tile changed`;
  return `${t}. ← → to move, Delete to remove`;
}

// A cell's links: their number (shown after the link mark), or a dash once read
// without any, or a dot while pending.
export function cellLinks(f: Pick<Frame, 'links' | 'analyzed'>): number | string {
  const n = f.links?.length ?? 0;
  if (n > 0) return n;
  return f.analyzed ? '—' : '·';
}

export function summaryTileTitle(s: { state: string; written?: string }): string {
  const edited = s.state === 'edited' ? ', and edited since — an assistant will not overwrite it' : '';
  const when = s.written ? ` ${s.written.slice(0, 10)}` : '';
  return `Summarized${when}${edited} — press to summarize again`;
}
