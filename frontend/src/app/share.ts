// What the share banners' buttons do: move the recording, stop the share, or
// keep a share that watches the program itself.
import { ShareService } from '../bridge/api';
import { errorText } from '../page/errors';
import { noteName } from '../tree/tree';
import type { PageState, Store, Views } from './state';

export interface ShareDeps {
  store: Store<PageState>;
  say(text: string, error?: boolean): void;
  notePath(): string;
  openView(patch: Views): void;
  readShare(atStart: boolean): Promise<void>;
  readReel(quiet: boolean): Promise<void>;
}

export class ShareActions {
  constructor(private deps: ShareDeps) {}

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

  stop = async (): Promise<void> => {
    try {
      await ShareService.StopShare();
      await this.deps.readShare(false);
    } catch (err) {
      this.deps.say(`Could not stop watching: ${errorText(err)}`, true);
    }
  };

  // The self-capture banner's "Stop and pick again".
  stopAndPickAgain = async (): Promise<void> => {
    await this.stop();
    this.deps.openView({ shareAudio: true });
  };

  keepWatchingSelf = (): void => {
    const { store } = this.deps;
    store.set({ selfieDismissedFor: store.state.share?.pickedAt ?? '' });
  };
}
