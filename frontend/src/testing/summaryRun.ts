// A summary run for tests: at rest, with what the test sets.
import type { SummaryRun } from '../bridge/types';

export function run(over: Partial<SummaryRun> = {}): SummaryRun {
  return {
    phase: 'idle',
    note: 'Standup.md',
    noteTitle: 'Standup',
    promptTokens: 0,
    slides: 0,
    transcripts: 0,
    model: 'm',
    part: 0,
    parts: 0,
    readDone: 0,
    readTotal: 0,
    written: 0,
    writeMax: 4000,
    gotBytes: 0,
    totalBytes: 0,
    startedMs: 0,
    text: '',
    inserted: false,
    truncated: false,
    suggestions: [],
    classifying: false,
    error: '',
    unavailable: false,
    ...over,
  };
}
