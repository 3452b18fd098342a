import { describe, expect, it } from 'vitest';
import type { ModelState, ModelStatus, SummaryModelOption, SummaryRun, SwitchProgress } from '../bridge/types';
import { run } from '../testing/summaryRun';
import { chipOf, mainAction, mainEnabled, mainLabel, modelFailure, progressText } from './modelTexts';
import { OfferWatcher } from './offer';
import {
  leftInWords,
  lostSince,
  mainButtonLabel,
  nameProblem,
  nameTaken,
  nextReadMark,
  progressOf,
  secondsLeft,
  statusLine,
  type FolderChoice,
} from './summaryTexts';


describe('the main button of a finished summary', () => {
  const stay: FolderChoice = { kind: 'stay' };
  const acme: FolderChoice = { kind: 'folder', folder: 'Clients/Acme' };
  const fresh: FolderChoice = { kind: 'new' };
  it.each([
    [true, true, acme, 'Rename & move to Acme'],
    [true, true, fresh, 'Rename & create a folder…'],
    [true, true, stay, 'Rename'],
    [true, false, acme, 'Move to Acme'],
    [true, false, fresh, 'Create a folder…'],
    [true, false, stay, 'Done'],
    [false, true, acme, 'Insert, rename & move to Acme'],
    [false, true, fresh, 'Insert, rename & create a folder…'],
    [false, true, stay, 'Insert & rename'],
    [false, false, acme, 'Insert & move to Acme'],
    [false, false, fresh, 'Insert & create a folder…'],
    [false, false, stay, 'Insert into note'],
  ])('inserted %s, rename %s, %j: %s', (inserted, rename, choice, label) => {
    expect(mainButtonLabel(inserted, rename, choice)).toBe(label);
  });
});

describe('time left', () => {
  it.each([
    [0, ''],
    [-3, ''],
    [4, 'a few seconds'],
    [9, 'a few seconds'],
    [10, 'about 10 seconds'],
    [44, 'about 40 seconds'],
    [45, 'about 50 seconds'],
    [89, 'about 90 seconds'],
    [90, 'about 2 minutes'],
    [149, 'about 2 minutes'],
    [3600, 'about 60 minutes'],
  ])('%s s reads %j', (s, words) => expect(leftInWords(s)).toBe(words));

  it('downloads at the speed seen so far', () => {
    const r = run({ phase: 'downloading', gotBytes: 1e9, totalBytes: 5e9 });
    expect(secondsLeft(r, 10, null)).toBe(40);
    expect(secondsLeft(run({ phase: 'downloading', totalBytes: 5e9 }), 10, null)).toBe(0);
    expect(secondsLeft(r, 0, null)).toBe(0);
  });

  it('reads at 367 words a second until a speed is measured, then adds the writing', () => {
    const r = run({ phase: 'reading', readDone: 0, readTotal: 3670, startedMs: 1000 });
    // 10 s of reading plus 800 words written at 20 a second.
    expect(secondsLeft(r, 0, nextReadMark(null, r, 0))).toBe(50);
    // The first words read are the mark; the speed is measured from there.
    const first = run({ ...r, readDone: 100 });
    const mark = nextReadMark(null, first, 2);
    expect(mark).toMatchObject({ readDone: 100, seconds: 2 });
    const later = run({ ...r, readDone: 1100 });
    expect(nextReadMark(mark, later, 12)).toBe(mark);
    // 1,000 words in 10 s: 100 a second for the 2,570 left, then 40 s of writing.
    expect(secondsLeft(later, 12, mark)).toBe(Math.round(2570 / 100 + 40));
    // Within half a second of the mark the default speed holds.
    expect(secondsLeft(later, 2.4, mark)).toBe(Math.round(2570 / 367 + 40));
    // A new phase (the next part) drops the mark.
    expect(nextReadMark(mark, run({ ...later, startedMs: 5000, readDone: 0 }), 13)).toBeNull();
  });

  it('writes at the speed seen so far, 20 words a second before that', () => {
    expect(secondsLeft(run({ phase: 'writing', written: 0, writeMax: 4000 }), 5, null)).toBe(40);
    expect(secondsLeft(run({ phase: 'writing', written: 200 }), 20, null)).toBe(60);
    expect(secondsLeft(run({ phase: 'writing', written: 900 }), 20, null)).toBe(0);
    // A short limit is the words expected.
    expect(secondsLeft(run({ phase: 'writing', written: 0, writeMax: 100 }), 0, null)).toBe(5);
  });
});

describe('the status line and the bar', () => {
  it.each([
    [{ phase: 'starting' }, 'Getting ready…', null],
    [{ phase: 'downloading', totalBytes: 5.1e9 }, 'Downloading the model (5.1 GB) — this happens once', null],
    [{ phase: 'downloading', gotBytes: 1.2e9, totalBytes: 5.1e9 }, 'Downloading the model — 1.2 of 5.1 GB', 1.2 / 5.1],
    [{ phase: 'downloading', gotBytes: 5.1e9, totalBytes: 5.1e9 }, 'Downloading the model — 5.1 of 5.1 GB', null],
    [{ phase: 'loading' }, 'Loading the model…', null],
    [{ phase: 'reading' }, 'Reading the meeting…', null],
    [{ phase: 'reading', promptTokens: 1234 }, 'Reading the meeting — 1,234 words', null],
    [{ phase: 'reading', part: 2, parts: 3, readDone: 1500, readTotal: 12000 }, 'Reading part 2 of 3 — 1,500 of 12,000 words', 0.125],
    [{ phase: 'reading', part: 4, parts: 3, readDone: 0, readTotal: 800 }, 'Reading the notes from each part — 0 of 800 words', 0],
    [{ phase: 'writing', part: 1, parts: 3, written: 40 }, 'Taking notes on part 1 of 3 — 40 words so far', 0.05],
    [{ phase: 'writing', written: 1200 }, 'Writing the summary — 1,200 words so far', null],
    [{ phase: 'filing' }, 'Working out where this note belongs…', null],
    [{ phase: 'done', written: 312 }, '312 words', null],
    [{ phase: 'done', written: 312, inserted: true }, '312 words · added to the note', null],
    [{ phase: 'error', error: 'The model stopped.' }, 'The model stopped.', null],
  ])('%j', (over, line, bar) => {
    const r = run(over as Partial<SummaryRun>);
    expect(statusLine(r)).toBe(line);
    if (bar === null) expect(progressOf(r)).toBeNull();
    else expect(progressOf(r)).toBeCloseTo(bar, 6);
  });
});

describe('naming the note', () => {
  const notes = ['2025-03-04-101500.md', '2025-03-04-acme-review.md', 'Team/Weekly.md', 'Team/2025-03-04-101500.md'];
  it.each([
    ['2025-03-04-101500.md', '2025-03-04-acme-review', true],
    ['2025-03-04-101500.md', ' 2025-03-04-acme-review.MD ', false],
    ['2025-03-04-101500.md', '2025-03-04-acme-review.md', true],
    ['2025-03-04-101500.md', 'Weekly', false],
    ['Team/2025-03-04-101500.md', 'Weekly', true],
    ['2025-03-04-101500.md', '2025-03-04-101500', false],
    ['2025-03-04-101500.md', '', false],
  ])('in %s, %j is taken: %s', (note, name, taken) => expect(nameTaken(note, name, notes)).toBe(taken));

  it.each([
    ['acme-review', ''],
    ['Clients/acme', 'A name cannot contain “/”.'],
    ['.hidden', 'A name cannot start with “.” or “_”.'],
    [' _draft', 'A name cannot start with “.” or “_”.'],
    ['   ', 'Type a name for this note.'],
  ])('%j: %j', (name, problem) => expect(nameProblem(name)).toBe(problem));
});

describe('what a note lost since its summary', () => {
  const s = (slides: number, transcripts: number, sourced = true) => ({ path: 'M.md', state: 'written', sourced, slides, transcripts });
  it.each([
    [s(12, 1), 12, 1, ''],
    [s(12, 1), 0, 1, 'all 12 slides'],
    [s(1, 0), 0, 0, 'all 1 slide'],
    [s(12, 1), 9, 1, '3 of its 12 slides'],
    [s(12, 1), 12, 0, 'its transcript'],
    [s(0, 3), 0, 0, 'its 3 transcripts'],
    [s(0, 3), 0, 1, '2 of its 3 transcripts'],
    [s(12, 2), 0, 0, 'all 12 slides and its 2 transcripts'],
  ])('%j with %s slides and %s transcripts now', (summary, slides, transcripts, lost) => {
    const text = lostSince(summary, slides, transcripts);
    expect(text).toBe(
      lost ? `This note has lost ${lost} since it was summarized. A new summary is built from what is here now, and will say less than the one it replaces.` : '',
    );
  });
  it('says nothing when the summary did not record its sources', () => {
    expect(lostSince(s(12, 1, false), 0, 0)).toBe('');
    expect(lostSince(undefined, 0, 0)).toBe('');
  });
});

describe('when a summary is offered', () => {
  const share = (picked: boolean, transcribing: boolean, note = 'M.md') => ({ picked, transcribing, note: picked ? note : '' });

  it('asks once when a share ends, and only after its transcription ends too', () => {
    const w = new OfferWatcher();
    expect(w.update(share(false, false))).toBe('');
    expect(w.update(share(true, false))).toBe('');
    expect(w.update(share(true, true))).toBe('');
    // The share stops; the transcript is still being written.
    expect(w.update(share(false, true))).toBe('');
    expect(w.update(share(false, true))).toBe('');
    expect(w.update(share(false, false))).toBe('M.md');
    expect(w.update(share(false, false))).toBe('');
  });

  it('asks nothing for the ending of a share stopped to pick another window', () => {
    const w = new OfferWatcher();
    w.update(share(true, false, 'A.md'));
    w.skipOnce();
    expect(w.update(share(false, false))).toBe('');
    // The next share's ending is asked about again.
    w.update(share(true, false, 'B.md'));
    expect(w.update(share(false, false))).toBe('B.md');
  });

  it('asks nothing when no share ever recorded into a note', () => {
    const w = new OfferWatcher();
    w.update({ picked: true, transcribing: false, note: '' });
    expect(w.update(share(false, false))).toBe('');
  });
});

const status = (phase: string, over: Partial<ModelStatus> = {}): ModelStatus => ({
  phase,
  fraction: 0,
  gotBytes: 0,
  totalBytes: 0,
  error: '',
  ...over,
});
const models = (speech: ModelStatus, language: ModelStatus): ModelState => ({ speech, language });

describe('the model chip', () => {
  it.each([
    [models(status('ready'), status('downloading', { gotBytes: 1.2e9, totalBytes: 5.1e9, fraction: 0.235 })), 'AI model 1.2 of 5.1 GB, in background', 0.235],
    [models(status('ready'), status('downloading', { totalBytes: 0 })), 'Downloading AI model in background', null],
    [models(status('downloading', { fraction: 0.4 }), status('checking')), 'Preparing AI model…', null],
    [models(status('downloading', { fraction: 0.4 }), status('ready')), 'Downloading speech model in background', 0.4],
    [models(status('checking'), status('')), 'Preparing speech model…', null],
  ])('while busy: %j', (m, text, bar) => {
    const chip = chipOf(m, true)!;
    expect(chip.text).toBe(text);
    expect(chip.bar).toBe(bar);
    expect(chip.tooltip).toBe('Downloading in the background. Nothing is waiting on it — you can share, type and summarize while it runs.');
  });

  it('shows the failure, the speech one first, marked bad', () => {
    const failed = models(status('failed', { error: 'Download failed. Will retry.' }), status('failed', { error: 'Not available in this build.' }));
    expect(chipOf(failed, false)).toEqual({
      text: 'Download failed. Will retry.',
      tick: false,
      bad: true,
      tooltip: 'Pellinor tries again when a summary or a recording next needs the model.',
    });
    expect(chipOf(models(status('ready'), failed.language), true)!.text).toBe('Not available in this build.');
  });

  it('ticks "ready" only shortly after being busy, and not when speech cannot run here', () => {
    const done = models(status('ready'), status('ready'));
    expect(chipOf(done, true)).toMatchObject({ text: 'AI models ready', tick: true, bad: false });
    expect(chipOf(done, false)).toBeNull();
    expect(chipOf(models(status('unavailable'), status('ready')), true)).toBeNull();
  });
});

const option = (id: string, over: Partial<SummaryModelOption> = {}): SummaryModelOption => ({
  id,
  label: id.toUpperCase(),
  maker: '',
  ratings: [],
  recommended: false,
  current: false,
  installed: false,
  fits: true,
  minMemoryGB: 8,
  measured: true,
  downloadBytes: 3 * 2 ** 30,
  installedBytes: 0,
  ...over,
});

describe('the summary-model dialog main button', () => {
  const p = (phase: string): SwitchProgress => ({ model: 'b', phase, bytes: 0, totalBytes: 0 });
  const a = option('a', { installed: true, installedBytes: 2 ** 30, current: true });
  const b = option('b', { installed: true, installedBytes: 2 ** 30 });
  const c = option('c');
  const big = option('d', { fits: false });
  it.each([
    [null, a, false, false, 'none', 'In use', false],
    [null, b, false, false, 'switch', 'Switch to B', true],
    [null, b, true, false, 'switch', 'Switch to B', false],
    [null, b, false, true, 'switch', 'Checking…', false],
    [null, c, true, false, 'download', 'Download C (3.0 GB)', true],
    [null, big, false, false, 'download', 'Download D (3.0 GB)', false],
    [p('downloading'), c, false, false, 'downloading', 'Downloading…', false],
    [p('verifying'), b, false, false, 'checking', 'Checking…', false],
    [p('failed'), b, false, false, 'switch', 'Switch to B', true],
    [null, undefined, false, false, 'none', 'In use', false],
  ])('progress %j, %j, busy %s, switching %s', (shown, selected, busy, switching, action, label, enabled) => {
    const act = mainAction(shown, selected, 'a');
    expect(act).toBe(action);
    expect(mainLabel(act, selected, switching)).toBe(label);
    expect(mainEnabled(act, selected, { busy }, switching)).toBe(enabled);
  });

  it('counts a download in binary gigabytes with the percentage rounded down', () => {
    expect(progressText({ model: 'c', phase: 'downloading', bytes: 2.99 * 2 ** 30, totalBytes: 3 * 2 ** 30 })).toBe('3.0 GB of 3.0 GB (99%)');
    expect(progressText({ model: 'c', phase: 'downloading', bytes: 1.5 * 2 ** 30, totalBytes: 0 })).toBe('1.5 GB of 0.0 GB (0%)');
  });
});

// What pn-llm says when a download fails, with the lines of its error output.
const HELPER_FAILURE = [
  'pn-llm: download_failed: GET https://huggingface.co/api/models/mlx-community/gemma-4-e4b-it-4bit/revision/main: Could not resolve host: huggingface.co (stderr: ',
  ...Array.from({ length: 11 }, (_, i) => `hub: attempt ${i + 1} of https://huggingface.co/mlx-community/gemma-4-e4b-it-4bit/resolve/main/model.safetensors failed`),
  ')',
].join('\n');

describe('a failed model download, as the user reads it', () => {
  it.each([
    [HELPER_FAILURE, true, 'The model could not be downloaded: the download server could not be reached. Try again when you are online.'],
    [
      'pn-llm: download_failed: GET https://huggingface.co/x: Failed to connect to huggingface.co port 443 after 3 ms: Connection refused',
      true,
      'The model could not be downloaded: the download server could not be reached. Try again when you are online.',
    ],
    ['pn-llm: download_failed: GET https://huggingface.co/x: HTTP status 404', true, 'The model could not be downloaded: the download server refused it. Try again later.'],
    ['writing model.safetensors: No space left on device', true, 'The model could not be downloaded: there is not enough free space on this computer. Free some space and try again.'],
    ['this computer does not have enough memory for Gemma 4 12B', true, 'The model could not be downloaded: this computer does not have enough memory for Gemma 4 12B.'],
    [
      'Gemma 4 E4B is downloaded but would not run: pn-llm: generation_failed: bad weights (stderr: engine: tensor blk.0.attn_q has 3 dims\nengine: giving up)',
      false,
      'That did not finish. The details say why.',
    ],
  ])('%#: says it in a sentence or two, with the helper’s words only in the details', (error, downloading, text) => {
    const f = modelFailure(error, downloading);
    expect(f.text).toBe(text);
    expect(f.text).not.toMatch(/https?:|stderr|\n/);
    expect(f.detail).toBe(error.trim());
  });

  it('keeps the chip to the reason, leaving the service’s fixed texts as they are', () => {
    const m = (error: string) => models(status('ready'), status('failed', { error }));
    expect(chipOf(m(`Download failed: ${HELPER_FAILURE}`), false)!.text).toBe('Download failed: the download server could not be reached.');
    expect(chipOf(m('Download failed. Will retry.'), false)!.text).toBe('Download failed. Will retry.');
  });
});
