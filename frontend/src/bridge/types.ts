// The records the services send, as the page reads them (JSON keys of the
// C++ records' to_json).

export interface TermsState {
  accepted: boolean;
  version: number;
  seen: number;
  acceptedAt?: string;
  text: string;
}

export interface ChannelOption {
  id: string;
  label: string;
  blurb: string;
  default: boolean;
}

export interface ChannelState {
  options: ChannelOption[];
  channel: string;
  early: boolean;
  pendingRestart: boolean;
}

export interface Credit {
  name: string;
  role: string;
  license: string;
  holder: string;
  note: string;
}

// The program's menus, for the page to draw when no window is around it:
// "help" and the context menus by id, each item's label ("" a separator).
export interface PageMenus {
  window: boolean;
  menus: Record<string, Array<{ label: string }>>;
}

// The software-update window as the program words each step.
export interface UpdateWindow {
  state: 'checking' | 'current' | 'available' | 'downloading' | 'ready' | 'failed' | 'off';
  title: string;
  message: string;
  // 0 to 1 while downloading a release of known size, else -1.
  progress: number;
  canQuit: boolean;
}

// Vault records (NoteInfo, NoteView, Hit, Backlink, Change, Project, NoteSummary).

export interface NoteInfo {
  path: string;
  title: string;
  size: number;
  modified: string;
  provisional: boolean;
}

export interface NoteView {
  path: string;
  body: string;
  provisional: boolean;
  rev: string;
}

export interface Hit {
  path: string;
  title: string;
  onSlide: boolean;
  snippet: string;
}

export interface Backlink {
  path: string;
  title: string;
}

export type ChangeKind = 'reload' | 'conflict' | 'removed' | 'listing';

// Every key is always present; content and rev are filled for a reload (and rev
// for a conflict whose incoming version was kept), conflictPath for a saved copy.
export interface Change {
  path: string;
  kind: ChangeKind;
  content: string;
  conflictPath: string;
  message: string;
  rev: string;
}

export interface Project {
  folder: string;
  name: string;
  note: string;
  description: string;
  notes: number;
  recent: string;
}

export interface NoteSummary {
  path: string;
  state: 'none' | 'written' | 'edited' | string;
  written?: string;
  // The slide and transcript counts the summary was made from, when recorded.
  sourced?: boolean;
  slides?: number;
  transcripts?: number;
}

export interface OnboardingState {
  needed: boolean;
  seenVersion: number;
  currentVersion: number;
  defaultVaultPath: string;
  vaultPath: string;
  vaultOnly: boolean;
}

export interface ShareState {
  active: boolean;
  picked: boolean;
  pickedAt?: string;
  label: string;
  width: number;
  height: number;
  stalled: boolean;
  detail: string;
  note: string;
  noteTitle: string;
  paused: boolean;
  pausedForMs: number;
  pausedByUser: boolean;
  pausedAudio: string[] | null;
  transcribe: boolean;
  transcribeMic: boolean;
  transcribing: boolean;
  transcribingNote: string;
  audioUnavailable: string;
  audioShort: unknown[] | null;
  micDropped: string;
}

export interface CaptureEvent {
  ok: boolean;
  path: string;
  width: number;
  height: number;
  window: string;
  error: string;
  errCode: string;
  elapsedMs: number;
}

export interface NoteActionEvent {
  action: string;
  path: string;
}

export interface FrameActionEvent {
  action: string;
  vaultPath: string;
}

export interface PhoneCapture {
  captureID: string;
  notePath: string;
  qr: string;
  expiresInSeconds: number;
  slotError: string;
}

export interface PhoneResult {
  captureID: string;
  ok: boolean;
  vaultPath: string;
  error: string;
  timedOut: boolean;
}

export interface ChannelOption {
  id: string;
  label: string;
  blurb: string;
}

export interface ChannelState {
  options: ChannelOption[];
  channel: string;
  early: boolean;
  pendingRestart: boolean;
}

export interface TemplateUpdate {
  name: string;
  have: number;
  latest: number;
  upstream: string;
  baseline: boolean;
}

export interface ProjectSetup {
  dir: string;
  created: string[] | null;
  kept: string[] | null;
  updates: TemplateUpdate[] | null;
  applied: string[] | null;
  unreadable: string[] | null;
  prompt: string;
}

// Records whose views come with later parts of the page; the frame only passes
// them through.
export type ReelFrame = { vaultPath?: string; [key: string]: unknown };
export type ReelLink = Record<string, unknown>;
export type TranscriptInfo = Record<string, unknown>;
export type ProjectLeftovers = { files?: unknown[] | null; [key: string]: unknown };
export type OrphanAudio = Record<string, unknown>;

export interface FrameDeleted {
  deleted: boolean;
  linkedFrom?: string;
}

export interface ReelCleared {
  removed: number;
  starred: number;
  linked: number;
  atRisk?: ReelLink[];
}

// One rendered Markdown block of a note's document preview.
export type Block = { kind: string; [key: string]: unknown };

export interface CaptureTarget {
  absPath: string;
  vaultPath: string;
  markdown: string;
  notePath: string;
}

// The answer of VaultService.CreateVaultAt.
export interface VaultCreate {
  path: string;
  ok: boolean;
  denied: boolean;
  message: string;
}

// Images in a note's sidecar folder: linked from the note, and the other frames.
export interface NoteAssets {
  attachments: number;
  frames: number;
}

// pn-text's rendering of a note (TextService.ReadBlocks); empty keys are left out.
export interface TextLink {
  kind: 'capture' | 'note' | 'web';
  target: string;
}
export interface TextRun {
  t: string;
  bold?: boolean;
  italic?: boolean;
  code?: boolean;
  strike?: boolean;
  link?: TextLink;
}
export interface TextCell {
  align?: string;
  runs?: TextRun[];
}
export interface TextBlock {
  kind: string;
  depth?: number;
  ordinal?: number;
  lang?: string;
  header?: boolean;
  runs?: TextRun[];
  cells?: TextCell[];
}

// Diagnostics, support and statistics.
export interface Fact {
  label: string;
  value: string;
  status: string;
  note: string;
}
export interface FactGroup {
  title: string;
  facts: Fact[] | null;
}
export interface ProbeDef {
  id: string;
  title: string;
  question: string;
  warning: string;
  setup: string;
  seconds: number;
}
export interface ProbeResult {
  id: string;
  verdict: string;
  headline: string;
  detail: Fact[] | null;
  asked: string;
  ranAt: string;
}
export interface SupportFile {
  name: string;
  bytes: number;
  contains: string;
}
export interface SupportPreview {
  files: SupportFile[] | null;
  total: number;
  relay: string;
}
export interface SupportSent {
  code: string;
  id: string;
  bytes: number;
  sentAt: string;
}
export interface ContactDetails {
  email: string;
  subject: string;
  details: string;
  mailto: string;
}
export interface PrivacyState {
  enabled: boolean;
  id: string;
}
export interface McpSetup {
  command: string;
  args: string[];
  vaultPath: string;
  ready: boolean;
  problem: string;
  prompt: string;
  configJSON: string;
  claudeCode: string;
}

// The one summary run (ShareService.SummaryState).
export interface SummarySuggestion {
  folder: string;
  name: string;
}
export interface SummaryRun {
  phase: string;
  note: string;
  noteTitle: string;
  promptTokens: number;
  slides: number;
  transcripts: number;
  model: string;
  part: number;
  parts: number;
  readDone: number;
  readTotal: number;
  written: number;
  writeMax: number;
  gotBytes: number;
  totalBytes: number;
  startedMs: number;
  text: string;
  inserted: boolean;
  insertError?: string;
  truncated: boolean;
  suggestions: SummarySuggestion[];
  suggestedName?: string;
  classifying: boolean;
  error: string;
  unavailable: boolean;
}

// Whether to offer a summary of a note (ShareService.SummaryOffer).
export interface SummaryOffer {
  note: string;
  offer: boolean;
  why?: string;
  state: string;
  frames: number;
  transcripts: number;
}

// The summary-model dialog's records (SummaryModelService).
export interface ModelRating {
  aspect: string;
  level: string;
  label: string;
  bars?: number;
}
export interface SummaryModelOption {
  id: string;
  label: string;
  maker: string;
  ratings: ModelRating[] | null;
  recommended: boolean;
  current: boolean;
  installed: boolean;
  fits: boolean;
  minMemoryGB: number;
  measured: boolean;
  downloadBytes: number;
  installedBytes: number;
}
export interface SwitchProgress {
  model: string;
  phase: string;
  bytes: number;
  totalBytes: number;
  error?: string;
}
export interface SummaryModelState {
  options: SummaryModelOption[] | null;
  current: string;
  busy: boolean;
  switching: SwitchProgress;
  unavailable: boolean;
  error?: string;
}

// A model's download state (ModelService.ModelStateOf).
export interface ModelStatus {
  phase: string;
  fraction: number;
  gotBytes: number;
  totalBytes: number;
  error: string;
}
export interface ModelState {
  speech: ModelStatus;
  language: ModelStatus;
}
