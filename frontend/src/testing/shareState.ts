// A share state for tests: no share running, with what the test sets.
import type { ShareState } from '../bridge/types';

export function share(over: Partial<ShareState> = {}): ShareState {
  return {
    active: false,
    picked: false,
    label: '',
    width: 0,
    height: 0,
    stalled: false,
    detail: '',
    note: '',
    noteTitle: '',
    paused: false,
    pausedForMs: 0,
    pausedByUser: false,
    pausedAudio: null,
    transcribe: false,
    transcribeMic: false,
    transcribing: false,
    transcribingNote: '',
    audioUnavailable: '',
    audioShort: null,
    micDropped: '',
    ...over,
  };
}
