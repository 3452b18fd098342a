import { describe, expect, it } from 'vitest';
import { calledMethods } from './api';
import { METHOD_IDS } from './services.gen';

// The methods the page calls, by service.
const PAGE_METHODS: Record<string, string> = {
  ShareService:
    'AppendLinksToNote AudioLevels CancelSummary Capture DeleteOrphanAudio DeleteReelFrame DeleteReelFrames DeleteTranscript DeleteTranscripts DismissSummary InsertReelFrame InsertSummary KeepFrame OrphanAudioList PauseAutoCapture PurgeDuplicateFrames ReadTranscript RecordHere ReelFrames ReelLinks RescueOrphanAudio ResumeAutoCapture SetAudioPaused SetShareAudio ShareTargetNow ShowReelFor StartShare State StopShare Summarize SummaryOffer SummaryState Thumbnail Touch Transcripts',
  VaultService:
    'Backlinks ChooseVault ChooseVaultPath CleanUpProjectLeftovers CreateNote CreateProject CreateVaultAt CurrentVault DeleteFolder DeleteNote FileNoteInto FindProjectLeftovers FolderRemovalPlan ListNotes MarkSummaryOffered MoveNoteToFolder NewScratchpad NoteAssets OpenCapture OpenInitialNote OpenWebLink ProjectDetailsOf Projects ReadNote RenameNote SaveNote SaveProject Search SetDirty SummaryStates',
  OnboardingService: 'Complete DismissMeterTip MeterTipSeen OpenFilesAndFoldersSettings ResetSetup RevealInFileManager State',
  SupportService: 'Contact Feedback FeedbackPage NudgeClosed Preview Send SummaryFinished',
  ProbeService: 'Facts LogLocation LogTail Probes Report Run',
  SummaryModelService:
    'CancelSummaryModelDownload ChooseSummaryModel DownloadSummaryModel RemoveSummaryModel SummaryModelStateOf SwitchProgressOf',
  RequestService: 'Approve Assets Deny Pending',
  StatsService: 'Privacy RateSummary ResetStatisticsID SetStatistics',
  TermsService: 'AcceptTerms DeclineTerms TermsState',
  ChannelService: 'ChannelStateOf SetChannel',
  CreditsService: 'List Notices',
  DiagService: 'LogError LogNotice',
  PhoneService: 'Cancel StartCapture',
  TextService: 'CopyFormatted ReadBlocks',
  McpSetupService: 'Setup',
  ModelService: 'ModelStateOf',
  OcrService: 'Recognize',
  ProjectService: 'Setup',
  // The program's menus, drawn by the page when no window is around it.
  MenuService: 'Choose Menus',
};

describe('page wrappers', () => {
  it('name only methods the page is meant to call', () => {
    const unknown = calledMethods()
      .filter(([type, m]) => !(PAGE_METHODS[type] ?? '').split(' ').includes(m))
      .map(([type, m]) => `${type}.${m}`);
    expect(unknown).toEqual([]);
  });

  it('call only methods the binding table lists', () => {
    const unbound = calledMethods()
      .map(([type, m]) => `pellinor/services.${type}.${m}`)
      .filter((name) => !(name in METHOD_IDS));
    expect(unbound).toEqual([]);
  });
});
