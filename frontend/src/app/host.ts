// What the event reactions and the confirmations reach of the page: its state,
// what it says, the views it opens and the reads that bring the state up to date.
import type * as T from '../bridge/types';
import type { NoteSession } from '../session/session';
import type { EditorHandle } from './editor';
import type { VaultDialogs } from './vaultDialogs';
import type { PageStore, Confirmation, PageState, Views } from './state';

// Bursts of changes and keystrokes are taken once, this long after the last.
export const DEBOUNCE_MS = 120;

// What the parts that work on the open note get.
export interface NoteDeps {
  store: PageStore;
  session: NoteSession;
  editor(): EditorHandle | null;
  say(text: string, error?: boolean): void;
  openView(patch: Views): void;
}

// The open note as the reactions see it.
export type OpenNote = Pick<NoteSession, 'path' | 'unsaved' | 'reload' | 'adoptRevision'>;

// What the questions asked before deleting or resetting something use.
export interface ConfirmHost {
  readonly state: PageState;
  say(text: string, error?: boolean): void;
  ask(confirmation: Confirmation): void;
  openView(patch: Views): void;
  readReel(quiet: boolean): Promise<void>;
  showSetup(ob: T.OnboardingState, always: boolean): void;
}

export interface PageHost extends ConfirmHost {
  readonly session: OpenNote;
  set(patch: Partial<PageState>): void;
  // A toast for a fault, the status line left as it is.
  show(text: string): void;
  closeView(name: keyof Views): void;
  refreshList(): Promise<void>;
  scheduleListRefresh(): void;
  readBacklinks(): Promise<void>;
  readShare(atStart: boolean): Promise<void>;
  readModels(): Promise<void>;
  readChannel(): Promise<T.ChannelState | null>;
  // The summary run, read again after its event.
  readSummary(): Promise<void>;
  openSummaryModel(): Promise<void>;
  openTermsToRead(): Promise<void>;
  // The vault dialogs the note and folder actions open.
  readonly vault: Pick<VaultDialogs, 'askRename' | 'askDelete' | 'askMove' | 'openProject' | 'askDeleteFolder' | 'readRequests'>;
}
