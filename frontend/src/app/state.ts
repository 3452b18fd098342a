// What the page shows, held in one store per feature, so that a change wakes
// only the views that read that feature.
import type * as T from '../bridge/types';
import type { Status, Toast } from '../page/notices';
import type { AgentRequest, FolderPlan, Leftover, ProjectMode } from '../dialogs/vaultTexts';
import type { ContactView } from '../dialogs/helpTexts';
import { UNFILED } from '../tree/tree';
import type { ShareTarget } from '../capture/captureTexts';
import type { OrphanRecording } from '../capture/MeetingDialogs';
import type { EditorCounts } from './editor';
import type { OpenMenu } from './menus';

export interface TermsView {
  open: boolean;
  text: string;
  mode: 'gate' | 'read';
  updated: boolean;
  acceptedAt: string;
  busy: boolean;
  error: string;
}

export interface Confirmation {
  title: string;
  detail: string;
  // Said in bold after the detail.
  strong?: string;
  confirmLabel: string;
  onConfirm: () => void | Promise<void>;
}

// The folder path asked for in the page when no window can show a folder picker.
export interface VaultPathView {
  path: string;
  error: string;
  busy: boolean;
}

export interface Preview {
  on: boolean;
  state: 'loading' | 'ready' | 'error';
  blocks: T.Block[];
  message: string;
}

export interface Reel {
  frames: T.ReelFrame[];
  links: T.ReelLink[];
  transcripts: T.TranscriptInfo[];
}

// Views of other parts of the page that App opens with their data; each is
// drawn in its place in the layout by its own component.
export interface Views {
  switcher?: true;
  search?: true;
  channel?: T.ChannelState;
  setupSheet?: T.OnboardingState;
  walkthrough?: T.OnboardingState;
  phoneQr?: T.PhoneCapture;
  renameNote?: string;
  deleteNote?: { path: string; assets: T.NoteAssets | null };
  moveNote?: string;
  // folder: the one edited; note: the one being moved; name and topics: the
  // fields as they open.
  project?: { mode: ProjectMode; folder?: string; note?: string; name?: string; topics?: string };
  folderPlan?: FolderPlan;
  // The pending requests, the first one's assets and the id being answered.
  request?: { list: AgentRequest[]; assets: T.NoteAssets | null; answering: string };
  leftovers?: { files: Leftover[]; busy: boolean };
  shareAudio?: true;
  shareTarget?: ShareTarget;
  linksAtRisk?: { note: string; links: T.ReelLink[]; frames: number };
  // The note whose slides and transcripts the clean-up question deletes.
  deleteMaterial?: string;
  transcripts?: true;
  // Recordings whose note is gone, and the stamp being worked on.
  orphans?: { list: OrphanRecording[]; working: string };
  // The capture viewer: the picture's vault path and its label.
  viewer?: { path: string; label: string };
  vaultPath?: VaultPathView;
  // The help dialogs.
  credits?: true;
  diagnostics?: true;
  contact?: ContactView;
  privacy?: T.PrivacyState;
  mcpSetup?: true;
  // The software-update window's latest step.
  update?: T.UpdateWindow;
  // The question before a summary replaces the note's own.
  summarizeAgain?: { note: string; warning: string; edited: boolean };
  summaryModel?: T.SummaryModelState;
}

// The rating prompt after a finished summary; model: the one that wrote it.
export interface Nudge {
  open: boolean;
  thanked: boolean;
  model: string;
}

// The open vault and note: the list, the tree's folds, the open note and
// what is read about it.
export interface NotesState {
  vaultPath: string;
  notes: T.NoteInfo[];
  summaries: Record<string, T.NoteSummary>;
  projects: T.Project[];
  expanded: Set<string>;
  note: { path: string; provisional: boolean; unsaved: boolean; saving: boolean };
  history: string[];
  counts: EditorCounts;
  backlinks: T.Backlink[];
  hits: T.Hit[];
  preview: Preview;
}

// The share, its reel and what the capture views remember.
export interface MeetingState {
  capture: { text: string; ok: boolean } | null;
  share: T.ShareState | null;
  // A share could not start for want of the capture helper.
  noCapture: boolean;
  reel: Reel;
  meterTipSeen: boolean;
  // A share was started from the setup sheet's try-it step.
  tryItShare: boolean;
  transcribingSince: number;
  selfieDismissedFor: string;
}

export interface SummaryState {
  // The one summary run as last read; the dialog follows it.
  summary: T.SummaryRun | null;
  // The note offered a summary after its recording.
  offer: { note: string; title: string } | null;
  nudge: Nudge;
  models: T.ModelState | null;
  promptDir: string;
}

// What is open over the window.
export interface DialogsState {
  terms: TermsView;
  shortcuts: boolean;
  confirm: Confirmation | null;
  views: Views;
  // The program's menus by id when the page draws them (no window), and the one open.
  menus: Record<string, Array<{ label: string }>> | null;
  menu: OpenMenu | null;
}

// The rest: start-up, the status line and toast, the update channel.
export interface AppState {
  started: boolean;
  status: Status;
  toast: Toast | null;
  channel: T.ChannelState | null;
}

export type PageState = NotesState & MeetingState & SummaryState & DialogsState & AppState;

const initialNotes = (): NotesState => ({
  vaultPath: '',
  notes: [],
  summaries: {},
  projects: [],
  expanded: new Set([UNFILED]),
  note: { path: '', provisional: false, unsaved: false, saving: false },
  history: [],
  counts: { chars: 0, words: 0, lines: 1 },
  backlinks: [],
  hits: [],
  preview: { on: false, state: 'loading', blocks: [], message: '' },
});

const initialMeeting = (): MeetingState => ({
  capture: null,
  share: null,
  noCapture: false,
  reel: { frames: [], links: [], transcripts: [] },
  meterTipSeen: false,
  tryItShare: false,
  transcribingSince: 0,
  selfieDismissedFor: '',
});

const initialSummary = (): SummaryState => ({
  summary: null,
  offer: null,
  nudge: { open: false, thanked: false, model: '' },
  models: null,
  promptDir: '',
});

const initialDialogs = (): DialogsState => ({
  terms: { open: false, text: '', mode: 'gate', updated: false, acceptedAt: '', busy: false, error: '' },
  shortcuts: false,
  confirm: null,
  views: {},
  menus: null,
  menu: null,
});

const initialApp = (): AppState => ({ started: false, status: { text: '', error: false }, toast: null, channel: null });

export function initialState(): PageState {
  return { ...initialNotes(), ...initialMeeting(), ...initialSummary(), ...initialDialogs(), ...initialApp() };
}

export class Store<S> {
  private listeners = new Set<() => void>();
  constructor(public state: S) {}

  set(patch: Partial<S>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((fn) => fn());
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

// What the page's logic reads and changes; PageStores and, in tests, one Store<PageState>.
export type PageStore = Pick<Store<PageState>, 'state' | 'set' | 'subscribe'>;

export class PageStores implements PageStore {
  readonly notes = new Store<NotesState>(initialNotes());
  readonly meeting = new Store<MeetingState>(initialMeeting());
  readonly summary = new Store<SummaryState>(initialSummary());
  readonly dialogs = new Store<DialogsState>(initialDialogs());
  readonly app = new Store<AppState>(initialApp());
  // Every field read from the store that holds it now.
  readonly state = {} as PageState;
  private owner = new Map<string, Store<object>>();

  constructor() {
    for (const store of [this.notes, this.meeting, this.summary, this.dialogs, this.app] as Store<object>[]) {
      for (const key of Object.keys(store.state)) {
        this.owner.set(key, store);
        Object.defineProperty(this.state, key, { enumerable: true, get: () => (store.state as Record<string, unknown>)[key] });
      }
    }
  }

  // Each store the patch touches changes once, and only its readers hear of it.
  set(patch: Partial<PageState>): void {
    const parts = new Map<Store<object>, Record<string, unknown>>();
    for (const [key, value] of Object.entries(patch)) {
      const store = this.owner.get(key);
      if (!store) throw new Error(`no store holds ${key}`);
      if (!parts.has(store)) parts.set(store, {});
      parts.get(store)![key] = value;
    }
    parts.forEach((part, store) => store.set(part));
  }

  subscribe(fn: () => void): () => void {
    const offs = [this.notes, this.meeting, this.summary, this.dialogs, this.app].map((s) => s.subscribe(fn));
    return () => offs.forEach((off) => off());
  }
}
