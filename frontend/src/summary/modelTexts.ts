// What the model views say: the footer chip over the two background downloads
// and the summary-model dialog's rows and main button. No calls.
import type { ModelState, ModelStatus, SummaryModelOption, SummaryModelState, SwitchProgress } from '../bridge/types';

// How long "AI models ready" stays after the last busy moment.
export const READY_TICK_MS = 6000;

const IDLE: ModelStatus = { phase: 'idle', fraction: 0, gotBytes: 0, totalBytes: 0, error: '' };
export const NO_MODELS: ModelState = { speech: IDLE, language: IDLE };

const busyPhase = (s: ModelStatus) => s.phase === 'checking' || s.phase === 'downloading';

export const modelsBusy = (m: ModelState): boolean => busyPhase(m.speech) || busyPhase(m.language);
export const modelsFailed = (m: ModelState): boolean => m.speech.phase === 'failed' || m.language.phase === 'failed';

const gb10 = (bytes: number): string => (bytes / 1e9).toFixed(1);

export interface Chip {
  text: string;
  tick: boolean;
  bad: boolean;
  tooltip: string;
  // The bar while busy: a fraction, or null when indeterminate; undefined: no bar.
  bar?: number | null;
}

// A failed download as the user reads it: what went wrong and what to do, in
// a sentence or two; the helper's own words (addresses, its error output)
// stay in detail, for a disclosure and the log.
export interface DownloadFailure {
  reason: string;
  text: string;
  detail: string;
}

const FAILURES: Array<[RegExp, string, string]> = [
  [
    /resolve host|name resolution|could ?n[o']t connect|failed to connect|connection (refused|reset|timed out)|network is unreachable|no route to host|timed out|ssl|tls|certificate/i,
    'the download server could not be reached',
    'Try again when you are online.',
  ],
  [/not enough room|no space left|disk (is )?full/i, 'there is not enough free space on this computer', 'Free some space and try again.'],
  [/HTTP status (4\d\d)|Status 4\d\d/i, 'the download server refused it', 'Try again later.'],
  [/HTTP status (5\d\d)|Status 5\d\d/i, 'the download server had a problem', 'Try again later.'],
];

// downloading: the failure ended a download, else a check or a switch.
export function modelFailure(error: string, downloading = true): DownloadFailure {
  const detail = error.trim();
  const what = downloading ? 'The model could not be downloaded' : 'That did not finish';
  for (const [pattern, reason, advice] of FAILURES) {
    if (pattern.test(detail)) return { reason, text: `${what}: ${reason}. ${advice}`, detail };
  }
  // A short sentence of the program's own (no room, not enough memory) is said as it is.
  if (detail !== '' && detail.length <= 160 && !/[\n\r]|:\/\/|\(stderr:/.test(detail)) {
    return { reason: detail, text: `${what}: ${detail.replace(/\.$/, '')}.`, detail };
  }
  return { reason: '', text: `${what}. The details say why.`, detail };
}

const RAW_FAILURE = 'Download failed: ';

// The chip for the state, given whether the last busy moment is under
// READY_TICK_MS ago; null: no chip.
export function chipOf(m: ModelState, recentlyBusy: boolean): Chip | null {
  if (modelsFailed(m)) {
    let text = m.speech.phase === 'failed' ? m.speech.error : m.language.error;
    // The service's fixed texts stay; a failure that carries the helper's
    // words is said in short.
    if (text.startsWith(RAW_FAILURE)) {
      const { reason } = modelFailure(text.slice(RAW_FAILURE.length));
      text = reason ? `Download failed: ${reason}.` : 'Download failed.';
    }
    return { text, tick: false, bad: true, tooltip: 'Pellinor tries again when a summary or a recording next needs the model.' };
  }
  const tooltipBusy = 'Downloading in the background. Nothing is waiting on it — you can share, type and summarize while it runs.';
  if (busyPhase(m.language)) {
    const l = m.language;
    const text =
      l.phase === 'checking'
        ? 'Preparing AI model…'
        : l.totalBytes > 0
          ? `AI model ${gb10(l.gotBytes)} of ${gb10(l.totalBytes)} GB, in background`
          : 'Downloading AI model in background';
    return { text, tick: false, bad: false, tooltip: tooltipBusy, bar: barOf(l) };
  }
  if (busyPhase(m.speech)) {
    const text = m.speech.phase === 'checking' ? 'Preparing speech model…' : 'Downloading speech model in background';
    return { text, tick: false, bad: false, tooltip: tooltipBusy, bar: barOf(m.speech) };
  }
  if (recentlyBusy && m.speech.phase !== 'unavailable') {
    return { text: 'AI models ready', tick: true, bad: false, tooltip: 'Speech recognition and summaries both run on this computer.' };
  }
  return null;
}

const barOf = (s: ModelStatus): number | null => (s.phase === 'checking' || s.fraction === 0 ? null : s.fraction);

// --- The summary-model dialog -------------------------------------------------------

export const gib = (bytes: number): string => `${(bytes / 2 ** 30).toFixed(1)} GB`;

export const ASPECT_NAMES: Record<string, string> = { quality: 'Quality', speed: 'Speed', memory: 'Memory' };
const LEVEL_BARS: Record<string, number> = { good: 3, fair: 2, poor: 1 };

export const litBars = (bars: number | undefined, level: string): number => (bars && bars > 0 ? bars : (LEVEL_BARS[level] ?? 0));

export const progressText = (p: SwitchProgress): string => {
  const pct = p.totalBytes > 0 ? Math.floor((p.bytes / p.totalBytes) * 100) : 0;
  return `${gib(p.bytes)} of ${gib(p.totalBytes)} (${pct}%)`;
};

export const workingOn = (p: SwitchProgress | null | undefined): boolean =>
  !!p && (p.phase === 'downloading' || p.phase === 'verifying');

export type MainAction = 'downloading' | 'checking' | 'download' | 'switch' | 'none';

export function mainAction(shown: SwitchProgress | null, selected: SummaryModelOption | undefined, current: string): MainAction {
  if (shown?.phase === 'downloading') return 'downloading';
  if (shown?.phase === 'verifying') return 'checking';
  if (!selected || selected.id === current) return 'none';
  return selected.installed ? 'switch' : 'download';
}

export function mainLabel(action: MainAction, selected: SummaryModelOption | undefined, switching: boolean): string {
  if (switching || action === 'checking') return 'Checking…';
  if (action === 'downloading') return 'Downloading…';
  if (action === 'download' && selected) return `Download ${selected.label} (${gib(selected.downloadBytes)})`;
  if (action === 'switch' && selected) return `Switch to ${selected.label}`;
  return 'In use';
}

export function mainEnabled(
  action: MainAction,
  selected: SummaryModelOption | undefined,
  state: Pick<SummaryModelState, 'busy'>,
  switching: boolean,
): boolean {
  if (action !== 'download' && action !== 'switch') return false;
  if (!selected?.fits || switching) return false;
  return action === 'download' || !state.busy;
}
