// The page's service wrappers, one per called method. Methods listed in the
// binding table use the generated wrapper; the others (services this build does
// not bind yet) get a wrapper over the same id rule, so a call to them fails as
// an unknown method and starts working unchanged once the table lists them.
import * as generated from './services.gen';
import { call, callOnLeave, methodId, NotAvailableError } from './runtime';
import type * as T from './types';

type Wrapper = (...args: never[]) => Promise<unknown>;

function method<A extends unknown[], R>(type: string, name: string): (...args: A) => Promise<R> {
  const id = methodId(type, name);
  return (...args: A) => call<R>(id, args);
}

const planned: Array<[string, string]> = [];

function service<S extends Record<string, Wrapper>>(type: string, wrappers: S): S {
  for (const name of Object.keys(wrappers)) planned.push([type, name]);
  const bound = (generated as unknown as Record<string, Partial<S> | undefined>)[type];
  return bound ? { ...wrappers, ...bound } : wrappers;
}

// Every service type and method name the page calls, for the check against the table.
export function calledMethods(): Array<[string, string]> {
  return [...planned];
}

const V = 'VaultService';
export const VaultService = service(V, {
  CurrentVault: method<[], string>(V, 'CurrentVault'),
  ChooseVault: method<[], string>(V, 'ChooseVault'),
  // The picked folder, "" when the picker was cancelled.
  ChooseVaultPath: method<[], string>(V, 'ChooseVaultPath'),
  CreateVaultAt: method<[path: string], T.VaultCreate>(V, 'CreateVaultAt'),
  ListNotes: method<[], T.NoteInfo[] | null>(V, 'ListNotes'),
  SummaryStates: method<[], T.NoteSummary[] | null>(V, 'SummaryStates'),
  MarkSummaryOffered: method<[path: string], null>(V, 'MarkSummaryOffered'),
  Projects: method<[], T.Project[] | null>(V, 'Projects'),
  OpenInitialNote: method<[], T.NoteView>(V, 'OpenInitialNote'),
  ReadNote: method<[path: string], T.NoteView>(V, 'ReadNote'),
  SaveNote: method<[path: string, body: string, rev: string], string>(V, 'SaveNote'),
  SetDirty: method<[path: string, dirty: boolean], null>(V, 'SetDirty'),
  OpenCapture: method<[path: string], null>(V, 'OpenCapture'),
  NewScratchpad: method<[], T.NoteView>(V, 'NewScratchpad'),
  CreateNote: method<[name: string], string>(V, 'CreateNote'),
  Backlinks: method<[title: string], T.Backlink[] | null>(V, 'Backlinks'),
  Search: method<[text: string], T.Hit[] | null>(V, 'Search'),
  // The checked link when the page is to open it itself (no window), else "".
  OpenWebLink: method<[url: string], string>(V, 'OpenWebLink'),
  RenameNote: method<[path: string, target: string], string>(V, 'RenameNote'),
  DeleteNote: method<[path: string], null>(V, 'DeleteNote'),
  NoteAssets: method<[path: string], T.NoteAssets>(V, 'NoteAssets'),
  ProjectDetailsOf: method<[folder: string], unknown>(V, 'ProjectDetailsOf'),
  SaveProject: method<[folder: string, name: string, topics: string], unknown>(V, 'SaveProject'),
  CreateProject: method<[name: string, topics: string], T.Project>(V, 'CreateProject'),
  MoveNoteToFolder: method<[path: string, folder: string], string>(V, 'MoveNoteToFolder'),
  FileNoteInto: method<[path: string, folder: string, topics: string], string>(V, 'FileNoteInto'),
  FolderRemovalPlan: method<[folder: string], unknown>(V, 'FolderRemovalPlan'),
  DeleteFolder: method<[folder: string], null>(V, 'DeleteFolder'),
  FindProjectLeftovers: method<[], T.ProjectLeftovers>(V, 'FindProjectLeftovers'),
  CleanUpProjectLeftovers: method<[], unknown>(V, 'CleanUpProjectLeftovers'),
});

const R = 'RequestService';
export const RequestService = service(R, {
  Pending: method<[], unknown[] | null>(R, 'Pending'),
  Assets: method<[path: string], T.NoteAssets>(R, 'Assets'),
  Approve: method<[id: string, path: string], null>(R, 'Approve'),
  Deny: method<[id: string], null>(R, 'Deny'),
});

const S = 'ShareService';
export const ShareService = service(S, {
  State: method<[], T.ShareState>(S, 'State'),
  SummaryState: method<[], T.SummaryRun>(S, 'SummaryState'),
  Summarize: method<[note: string, replaceEdited: boolean], null>(S, 'Summarize'),
  CancelSummary: method<[], null>(S, 'CancelSummary'),
  InsertSummary: method<[note: string], null>(S, 'InsertSummary'),
  DismissSummary: method<[], null>(S, 'DismissSummary'),
  SummaryOffer: method<[note: string], T.SummaryOffer>(S, 'SummaryOffer'),
  ReelFrames: method<[], T.ReelFrame[] | null>(S, 'ReelFrames'),
  ReelLinks: method<[], T.ReelLink[] | null>(S, 'ReelLinks'),
  Transcripts: method<[note: string], T.TranscriptInfo[] | null>(S, 'Transcripts'),
  ShowReelFor: method<[note: string], null>(S, 'ShowReelFor'),
  Touch: method<[], null>(S, 'Touch'),
  Capture: method<[], null>(S, 'Capture'),
  RecordHere: method<[note: string], null>(S, 'RecordHere'),
  StopShare: method<[], null>(S, 'StopShare'),
  DeleteReelFrame: method<[frame: string, force: boolean], T.FrameDeleted>(S, 'DeleteReelFrame'),
  DeleteReelFrames: method<[note: string, force: boolean], T.ReelCleared>(S, 'DeleteReelFrames'),
  DeleteTranscripts: method<[note: string], number>(S, 'DeleteTranscripts'),
  ShareTargetNow: method<[], unknown>(S, 'ShareTargetNow'),
  StartShare: method<[transcribe: boolean, mic: boolean], null>(S, 'StartShare'),
  SetShareAudio: method<[transcribe: boolean, mic: boolean], null>(S, 'SetShareAudio'),
  Thumbnail: method<[], unknown>(S, 'Thumbnail'),
  AudioLevels: method<[], unknown[] | null>(S, 'AudioLevels'),
  SetAudioPaused: method<[source: string, paused: boolean], null>(S, 'SetAudioPaused'),
  PauseAutoCapture: method<[], null>(S, 'PauseAutoCapture'),
  ResumeAutoCapture: method<[], null>(S, 'ResumeAutoCapture'),
  InsertReelFrame: method<[frame: string], T.CaptureTarget>(S, 'InsertReelFrame'),
  KeepFrame: method<[frame: string, keep: boolean], null>(S, 'KeepFrame'),
  PurgeDuplicateFrames: method<[note: string], number>(S, 'PurgeDuplicateFrames'),
  AppendLinksToNote: method<[note: string], null>(S, 'AppendLinksToNote'),
  ReadTranscript: method<[path: string], unknown>(S, 'ReadTranscript'),
  DeleteTranscript: method<[path: string], null>(S, 'DeleteTranscript'),
  OrphanAudioList: method<[], T.OrphanAudio[] | null>(S, 'OrphanAudioList'),
  RescueOrphanAudio: method<[stamp: string, note: string], null>(S, 'RescueOrphanAudio'),
  DeleteOrphanAudio: method<[stamp: string], null>(S, 'DeleteOrphanAudio'),
});

export const OcrService = service('OcrService', {
  Recognize: method<[path: string], unknown>('OcrService', 'Recognize'),
});

const O = 'OnboardingService';
export const OnboardingService = service(O, {
  State: method<[], T.OnboardingState>(O, 'State'),
  MeterTipSeen: method<[], boolean>(O, 'MeterTipSeen'),
  ResetSetup: method<[], null>(O, 'ResetSetup'),
  DismissMeterTip: method<[], null>(O, 'DismissMeterTip'),
  Complete: method<[], null>(O, 'Complete'),
  RevealInFileManager: method<[folder: string], null>(O, 'RevealInFileManager'),
});

export const TermsService = service('TermsService', {
  TermsState: method<[], T.TermsState>('TermsService', 'TermsState'),
  AcceptTerms: method<[], null>('TermsService', 'AcceptTerms'),
  DeclineTerms: method<[], null>('TermsService', 'DeclineTerms'),
});

export const DiagService = service('DiagService', {
  LogError: method<[text: string], null>('DiagService', 'LogError'),
  LogNotice: method<[text: string], null>('DiagService', 'LogNotice'),
});

export const ProjectService = service('ProjectService', {
  Setup: method<[], T.ProjectSetup>('ProjectService', 'Setup'),
});

export const ChannelService = service('ChannelService', {
  ChannelStateOf: method<[], T.ChannelState>('ChannelService', 'ChannelStateOf'),
  SetChannel: method<[id: string], T.ChannelState>('ChannelService', 'SetChannel'),
});

export const CreditsService = service('CreditsService', {
  List: method<[], T.Credit[] | null>('CreditsService', 'List'),
  Notices: method<[], string>('CreditsService', 'Notices'),
});

export const MenuService = service('MenuService', {
  Menus: method<[], T.PageMenus>('MenuService', 'Menus'),
  // A link for the page to open itself, else "".
  Choose: method<[menu: string, label: string, data: string], string>('MenuService', 'Choose'),
});

export const ModelService = service('ModelService', {
  ModelStateOf: method<[], T.ModelState>('ModelService', 'ModelStateOf'),
});

const M = 'SummaryModelService';
export const SummaryModelService = service(M, {
  SummaryModelStateOf: method<[], T.SummaryModelState>(M, 'SummaryModelStateOf'),
  SwitchProgressOf: method<[], T.SwitchProgress>(M, 'SwitchProgressOf'),
  // Both answer only once the download or the check has ended.
  DownloadSummaryModel: method<[id: string], T.SummaryModelState>(M, 'DownloadSummaryModel'),
  ChooseSummaryModel: method<[id: string], T.SummaryModelState>(M, 'ChooseSummaryModel'),
  CancelSummaryModelDownload: method<[], null>(M, 'CancelSummaryModelDownload'),
  RemoveSummaryModel: method<[id: string], T.SummaryModelState>(M, 'RemoveSummaryModel'),
});

export const SupportService = service('SupportService', {
  SummaryFinished: method<[], boolean>('SupportService', 'SummaryFinished'),
  NudgeClosed: method<[rated: boolean], null>('SupportService', 'NudgeClosed'),
  FeedbackPage: method<[model: string], string>('SupportService', 'FeedbackPage'),
  Contact: method<[], T.ContactDetails>('SupportService', 'Contact'),
  Feedback: method<[model: string], T.ContactDetails>('SupportService', 'Feedback'),
  Preview: method<[], T.SupportPreview>('SupportService', 'Preview'),
  Send: method<[], T.SupportSent>('SupportService', 'Send'),
});

const P = 'ProbeService';
export const ProbeService = service(P, {
  Facts: method<[], T.FactGroup[] | null>(P, 'Facts'),
  Probes: method<[], T.ProbeDef[] | null>(P, 'Probes'),
  Run: method<[id: string], T.ProbeResult>(P, 'Run'),
  Report: method<[], string>(P, 'Report'),
  LogTail: method<[], string[] | null>(P, 'LogTail'),
  LogLocation: method<[], string>(P, 'LogLocation'),
});

export const StatsService = service('StatsService', {
  Privacy: method<[], T.PrivacyState>('StatsService', 'Privacy'),
  SetStatistics: method<[on: boolean], T.PrivacyState>('StatsService', 'SetStatistics'),
  ResetStatisticsID: method<[], T.PrivacyState>('StatsService', 'ResetStatisticsID'),
  RateSummary: method<[up: boolean, model: string], null>('StatsService', 'RateSummary'),
});

export const McpSetupService = service('McpSetupService', {
  Setup: method<[], T.McpSetup>('McpSetupService', 'Setup'),
});

export const PhoneService = service('PhoneService', {
  StartCapture: method<[], T.PhoneCapture>('PhoneService', 'StartCapture'),
  Cancel: method<[captureID: string], null>('PhoneService', 'Cancel'),
});

export const TextService = service('TextService', {
  ReadBlocks: method<[text: string], T.Block[] | null>('TextService', 'ReadBlocks'),
  CopyFormatted: method<[text: string], number>('TextService', 'CopyFormatted'),
});

// SaveNote on a request that outlives the page; null when the note is too large for one.
export function saveNoteOnLeave(path: string, body: string, rev: string): Promise<string> | null {
  return callOnLeave<string>(methodId(V, 'SaveNote'), [path, body, rev]);
}

// The program's answer to an action that needs its window when it runs without one.
export function noWindow(err: unknown): boolean {
  return err instanceof Error && err.message.startsWith('no window is open');
}

// The bridge's answer to a method this build does not bind.
export function notWired(err: unknown): boolean {
  return err instanceof NotAvailableError;
}
