// The page's service wrappers: of each service, the generated wrappers (typed by
// the binding table) of the methods the page calls.
import * as bound from './services.gen';
import { callOnLeave, methodId } from './runtime';

type Bound = typeof bound;
type ServiceType = { [K in keyof Bound]: K extends 'METHOD_IDS' ? never : K }[keyof Bound];

const picked: Array<[string, string]> = [];

function service<S extends ServiceType, M extends keyof Bound[S] & string>(type: S, names: M[]): Pick<Bound[S], M> {
  const all = bound[type] as Bound[S];
  const out = {} as Pick<Bound[S], M>;
  for (const name of names) {
    out[name] = all[name];
    picked.push([type, name]);
  }
  return out;
}

// Every service type and method name the page calls, for the check against the table.
export function calledMethods(): Array<[string, string]> {
  return [...picked];
}

export const VaultService = service('VaultService', [
  'CurrentVault',
  'ChooseVault',
  // The picked folder, "" when the picker was cancelled.
  'ChooseVaultPath',
  'CreateVaultAt',
  'ListNotes',
  'SummaryStates',
  'MarkSummaryOffered',
  'Projects',
  'OpenInitialNote',
  'ReadNote',
  'SaveNote',
  'SetDirty',
  'OpenCapture',
  'NewScratchpad',
  'CreateNote',
  'Backlinks',
  'Search',
  // The checked link when the page is to open it itself (no window), else "".
  'OpenWebLink',
  'RenameNote',
  'DeleteNote',
  'NoteAssets',
  'ProjectDetailsOf',
  'SaveProject',
  'CreateProject',
  'MoveNoteToFolder',
  'FileNoteInto',
  'FolderRemovalPlan',
  'DeleteFolder',
  'FindProjectLeftovers',
  'CleanUpProjectLeftovers',
]);

export const RequestService = service('RequestService', ['Pending', 'Assets', 'Approve', 'Deny']);

export const ShareService = service('ShareService', [
  'State',
  'SummaryState',
  'Summarize',
  'CancelSummary',
  'InsertSummary',
  'DismissSummary',
  'SummaryOffer',
  'ReelFrames',
  'ReelLinks',
  'Transcripts',
  'ShowReelFor',
  'Touch',
  'Capture',
  'RecordHere',
  'StopShare',
  'DeleteReelFrame',
  'DeleteReelFrames',
  'DeleteTranscripts',
  'ShareTargetNow',
  'StartShare',
  'SetShareAudio',
  'Thumbnail',
  'AudioLevels',
  'SetAudioPaused',
  'PauseAutoCapture',
  'ResumeAutoCapture',
  'InsertReelFrame',
  'KeepFrame',
  'PurgeDuplicateFrames',
  'AppendLinksToNote',
  'ReadTranscript',
  'DeleteTranscript',
  'OrphanAudioList',
  'RescueOrphanAudio',
  'DeleteOrphanAudio',
]);

export const OcrService = service('OcrService', ['Recognize']);

export const OnboardingService = service('OnboardingService', [
  'State',
  'MeterTipSeen',
  'ResetSetup',
  'DismissMeterTip',
  'Complete',
  'RevealInFileManager',
]);

export const TermsService = service('TermsService', ['TermsState', 'AcceptTerms', 'DeclineTerms']);

export const DiagService = service('DiagService', ['LogError', 'LogNotice']);

export const ProjectService = service('ProjectService', ['Setup']);

export const ChannelService = service('ChannelService', ['ChannelStateOf', 'SetChannel']);

export const CreditsService = service('CreditsService', ['List', 'Notices']);

// Choose: a link for the page to open itself, else "".
export const MenuService = service('MenuService', ['Menus', 'Choose']);

export const ModelService = service('ModelService', ['ModelStateOf']);

export const SummaryModelService = service('SummaryModelService', [
  'SummaryModelStateOf',
  'SwitchProgressOf',
  // Both answer only once the download or the check has ended.
  'DownloadSummaryModel',
  'ChooseSummaryModel',
  'CancelSummaryModelDownload',
  'RemoveSummaryModel',
]);

export const SupportService = service('SupportService', [
  'SummaryFinished',
  'NudgeClosed',
  'FeedbackPage',
  'Contact',
  'Feedback',
  'Preview',
  'Send',
]);

export const ProbeService = service('ProbeService', ['Facts', 'Probes', 'Run', 'Report', 'LogTail', 'LogLocation']);

export const StatsService = service('StatsService', ['Privacy', 'SetStatistics', 'ResetStatisticsID', 'RateSummary']);

export const McpSetupService = service('McpSetupService', ['Setup']);

export const PhoneService = service('PhoneService', ['StartCapture', 'Cancel']);

export const TextService = service('TextService', ['ReadBlocks', 'CopyFormatted']);

// SaveNote on a request that outlives the page; null when the note is too large for one.
export function saveNoteOnLeave(path: string, body: string, rev: string): Promise<string> | null {
  return callOnLeave<string>(methodId('VaultService', 'SaveNote'), [path, body, rev]);
}

// The program's answer to an action that needs its window when it runs without one.
export function noWindow(err: unknown): boolean {
  return err instanceof Error && err.message.startsWith('no window is open');
}
