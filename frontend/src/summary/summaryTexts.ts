// What the summary views say and compute from the run they were last given:
// status lines, progress, the time left, the main button's label, the name
// check and the texts around offering and re-summarising a note. No calls.
import type { NoteSummary, SummaryRun } from '../bridge/types';

const RUNNING = new Set(['starting', 'downloading', 'loading', 'reading', 'writing', 'filing']);

export const isRunning = (phase: string): boolean => RUNNING.has(phase);

// The dialog is shown exactly while a run exists that is not at rest in idle.
export const dialogShown = (run: SummaryRun | null): boolean => !!run && run.phase !== '' && run.phase !== 'idle';

const inPart = (r: SummaryRun): boolean => r.parts > 1 && r.part >= 1 && r.part <= r.parts;
const inFinalPass = (r: SummaryRun): boolean => r.parts > 1 && r.part === r.parts + 1;

// The words a summary is expected to reach.
export const expectedWords = (r: SummaryRun): number => Math.min(r.writeMax, 800);

const count = (n: number): string => n.toLocaleString('en-US');
const gb = (bytes: number): string => (bytes / 1e9).toFixed(1);

export function statusLine(r: SummaryRun): string {
  switch (r.phase) {
    case 'starting':
      return 'Getting ready…';
    case 'downloading':
      return r.gotBytes > 0
        ? `Downloading the model — ${gb(r.gotBytes)} of ${gb(r.totalBytes)} GB`
        : `Downloading the model (${gb(r.totalBytes)} GB) — this happens once`;
    case 'loading':
      return 'Loading the model…';
    case 'reading': {
      const base = inPart(r) ? `Reading part ${r.part} of ${r.parts}` : inFinalPass(r) ? 'Reading the notes from each part' : 'Reading the meeting';
      if (r.readTotal > 0) return `${base} — ${count(r.readDone)} of ${count(r.readTotal)} words`;
      if (r.promptTokens > 0) return `${base} — ${count(r.promptTokens)} words`;
      return `${base}…`;
    }
    case 'writing':
      return inPart(r)
        ? `Taking notes on part ${r.part} of ${r.parts} — ${count(r.written)} words so far`
        : `Writing the summary — ${count(r.written)} words so far`;
    case 'filing':
      return 'Working out where this note belongs…';
    case 'done':
      return r.inserted ? `${count(r.written)} words · added to the note` : `${count(r.written)} words`;
    case 'error':
      return r.error;
    default:
      return '';
  }
}

// The progress bar: a value from 0 to 1, or null while it cannot be told.
export function progressOf(r: SummaryRun): number | null {
  const ratio = (a: number, b: number) => (b > 0 ? a / b : 0);
  switch (r.phase) {
    case 'downloading':
      return r.gotBytes === 0 || r.gotBytes >= r.totalBytes ? null : ratio(r.gotBytes, r.totalBytes);
    case 'reading':
      return r.readTotal === 0 ? null : ratio(r.readDone, r.readTotal);
    case 'writing': {
      const w = expectedWords(r);
      return r.written >= w ? null : Math.min(1, ratio(r.written, w));
    }
    default:
      return null;
  }
}

// Elapsed seconds of the current phase at the clock value now (ms).
export const elapsedSeconds = (r: SummaryRun, now: number): number =>
  r.startedMs === 0 ? 0 : Math.max(0, now - r.startedMs) / 1000;

// The first moment of a reading phase with words read, kept until the phase changes.
export interface ReadMark {
  phase: string;
  startedMs: number;
  readDone: number;
  seconds: number;
}

export const READ_WORDS_PER_SECOND = 367;
export const WRITE_WORDS_PER_SECOND = 20;

// The reading mark for this run: kept while its phase goes on, taken anew at
// the first moment words are read, dropped when the phase changes.
export function nextReadMark(mark: ReadMark | null, r: SummaryRun, seconds: number): ReadMark | null {
  if (r.phase !== 'reading') return null;
  if (mark && mark.phase === r.phase && mark.startedMs === r.startedMs) return mark;
  if (r.readDone <= 0) return null;
  return { phase: r.phase, startedMs: r.startedMs, readDone: r.readDone, seconds };
}

// Seconds left, rounded; 0 when nothing can be told.
export function secondsLeft(r: SummaryRun, seconds: number, mark: ReadMark | null): number {
  const w = expectedWords(r);
  switch (r.phase) {
    case 'downloading': {
      if (r.gotBytes <= 0 || seconds <= 0) return 0;
      return Math.round((r.totalBytes - r.gotBytes) / (r.gotBytes / seconds));
    }
    case 'reading': {
      let speed = READ_WORDS_PER_SECOND;
      if (mark) {
        const words = r.readDone - mark.readDone;
        const spent = seconds - mark.seconds;
        if (spent > 0.5 && words > 0) speed = words / spent;
      }
      return Math.round((r.readTotal - r.readDone) / speed + w / WRITE_WORDS_PER_SECOND);
    }
    case 'writing': {
      if (r.written >= w) return 0;
      const speed = r.written > 0 && seconds > 0.5 ? r.written / seconds : WRITE_WORDS_PER_SECOND;
      return Math.round((w - r.written) / speed);
    }
    default:
      return 0;
  }
}

// The estimate in words; "" when there is nothing to say.
export function leftInWords(seconds: number): string {
  if (seconds <= 0) return '';
  if (seconds < 10) return 'a few seconds';
  if (seconds < 90) return `about ${Math.round(seconds / 10) * 10} seconds`;
  const minutes = Math.round(seconds / 60);
  return minutes === 1 ? 'about 1 minute' : `about ${minutes} minutes`;
}

// --- Naming and filing -------------------------------------------------------

export type FolderChoice = { kind: 'stay' } | { kind: 'folder'; folder: string } | { kind: 'new' };

const lastPart = (folder: string): string => folder.replace(/\/+$/, '').split('/').pop() ?? folder;

export function mainButtonLabel(inserted: boolean, rename: boolean, choice: FolderChoice): string {
  const f = choice.kind === 'new' ? 'create a folder…' : choice.kind === 'folder' ? `move to ${lastPart(choice.folder)}` : '';
  if (inserted) {
    if (rename && f) return `Rename & ${f}`;
    if (rename) return 'Rename';
    if (f) return f[0].toUpperCase() + f.slice(1);
    return 'Done';
  }
  if (rename && f) return `Insert, rename & ${f}`;
  if (rename) return 'Insert & rename';
  if (f) return `Insert & ${f}`;
  return 'Insert into note';
}

export const folderOfNote = (path: string): string => {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
};

// The vault path a typed name gives the note, in the note's own folder.
export function renamedPath(note: string, name: string): string {
  const n = name.trim();
  const file = n.toLowerCase().endsWith('.md') ? n : `${n}.md`;
  const folder = folderOfNote(note);
  return folder ? `${folder}/${file}` : file;
}

// True when the typed name is another note's in the same folder.
export function nameTaken(note: string, name: string, notes: readonly string[]): boolean {
  if (name.trim() === '') return false;
  const target = renamedPath(note, name);
  return target !== note && notes.includes(target);
}

// Why a typed name cannot be used, or "": a name may not move the note into a
// folder or hide it.
export function nameProblem(name: string): string {
  const n = name.trim();
  if (n === '') return 'Type a name for this note.';
  if (n.includes('/')) return 'A name cannot contain “/”.';
  if (n.startsWith('.') || n.startsWith('_')) return 'A name cannot start with “.” or “_”.';
  return '';
}

// --- Offers and the summarise-again question ------------------------------------------

export const noteTitle = (path: string): string => (path.split('/').pop() ?? path).replace(/\.md$/, '');

const slidesText = (n: number) => (n === 1 ? `all ${n} slide` : `all ${n} slides`);

// What the note has lost since its summary, or "" when nothing shrank or the
// recorded sources are not known.
export function lostSince(s: NoteSummary | undefined, slidesNow: number, transcriptsNow: number): string {
  if (!s?.sourced) return '';
  const parts: string[] = [];
  const slides = s.slides ?? 0;
  const transcripts = s.transcripts ?? 0;
  if (slidesNow < slides) parts.push(slidesNow === 0 ? slidesText(slides) : `${slides - slidesNow} of its ${slides} slides`);
  if (transcriptsNow < transcripts) {
    if (transcriptsNow > 0) parts.push(`${transcripts - transcriptsNow} of its ${transcripts} transcripts`);
    else parts.push(transcripts === 1 ? 'its transcript' : `its ${transcripts} transcripts`);
  }
  if (parts.length === 0) return '';
  return `This note has lost ${parts.join(' and ')} since it was summarized. A new summary is built from what is here now, and will say less than the one it replaces.`;
}

export const SUMMARIZE_AGAIN = 'Summarize this note again?';
