// The share flow: where the slides go, what is recorded, start, change and
// stop; and what the share banners' buttons do: move the recording, stop the
// share, or keep a share that watches the program itself.
import { ShareService, SupportService } from '../bridge/api';
import type { ShareTarget } from './captureTexts';
import { audioChangedNotice } from './captureTexts';
import { errorText } from '../page/errors';
import { noteName } from '../tree/tree';
import type { PageStore, Views } from '../app/state';

export interface ShareDeps {
  store: PageStore;
  say(text: string, error?: boolean): void;
  notePath(): string;
  openView(patch: Views): void;
  closeView(name: keyof Views): void;
  readShare(atStart: boolean): Promise<void>;
  readReel(quiet: boolean): Promise<void>;
  // Saves the open note, makes a scratchpad note and opens it; false when that failed.
  newNote(): Promise<boolean>;
  openWebLink(url: string): Promise<void>;
  // Stopping in order to pick another window offers no summary for that ending.
  skipNextOffer?(): void;
  // The editor takes the focus when the button that started the share went with it.
  refocus?(): void;
}

export class ShareActions {
  // The share panel's thumbnail read, while it runs.
  private thumbRead: (() => void) | null = null;

  constructor(private deps: ShareDeps) {}

  exposeThumbRead = (read: (() => void) | null): void => {
    this.thumbRead = read;
  };

  refreshThumb = (): void => this.thumbRead?.();

  recordHere = async (): Promise<void> => {
    const path = this.deps.notePath();
    if (!path) return;
    try {
      await ShareService.RecordHere(path);
      await this.deps.readShare(false);
      await this.deps.readReel(false);
      this.deps.say(`Now recording into ${noteName(path)}`);
    } catch (err) {
      this.deps.say(`Could not move the recording: ${errorText(err)}`, true);
    }
  };

  // "Watch a window": ask where the slides go first when the service says so.
  startFlow = async (): Promise<void> => {
    let target: ShareTarget | null = null;
    try {
      target = (await ShareService.ShareTargetNow()) as ShareTarget;
    } catch {
      // Without an answer the slides go to the open note.
    }
    if (target?.ask) {
      this.deps.openView({ shareTarget: target });
      return;
    }
    if (target?.fresh && !(await this.deps.newNote())) return;
    this.deps.openView({ shareAudio: true });
  };

  continueInNote = (): void => {
    this.deps.closeView('shareTarget');
    this.deps.openView({ shareAudio: true });
  };

  startFresh = async (): Promise<void> => {
    this.deps.closeView('shareTarget');
    if (await this.deps.newNote()) this.deps.openView({ shareAudio: true });
  };

  // The what-to-record answer: during a share it changes what is recorded,
  // otherwise it starts the share.
  confirmAudio = async (transcribe: boolean, mic: boolean): Promise<void> => {
    this.deps.closeView('shareAudio');
    if (this.deps.store.state.share?.active) {
      try {
        await ShareService.SetShareAudio(transcribe, mic);
        await this.deps.readShare(false);
        this.deps.say(audioChangedNotice(transcribe, mic));
      } catch (err) {
        this.deps.say(`Could not change what is recorded: ${errorText(err)}`, true);
      }
      return;
    }
    try {
      await ShareService.StartShare(transcribe, mic);
    } catch (err) {
      const text = errorText(err);
      this.deps.say(`Could not start watching: ${text}`, true);
      if (text.includes('screen helper is unavailable')) this.deps.store.set({ noCapture: true });
    }
    await this.deps.readShare(false);
    this.deps.refocus?.();
  };

  feedback = async (): Promise<void> => {
    try {
      await this.deps.openWebLink(await SupportService.FeedbackPage(''));
    } catch (err) {
      this.deps.say(`Could not open the feedback page: ${errorText(err)}`, true);
    }
  };

  stop = async (): Promise<void> => {
    try {
      await ShareService.StopShare();
    } catch (err) {
      this.deps.say(`Could not stop watching: ${errorText(err)}`, true);
    }
    await this.deps.readShare(false);
  };

  // The self-capture banner's "Stop and pick again".
  stopAndPickAgain = async (): Promise<void> => {
    this.deps.skipNextOffer?.();
    await this.stop();
    this.deps.openView({ shareAudio: true });
  };

  keepWatchingSelf = (): void => {
    const { store } = this.deps;
    store.set({ selfieDismissedFor: store.state.share?.pickedAt ?? '' });
  };
}
