// The first-run views' side of the page: the walkthrough hands over to the
// setup sheet, whose folder and try-it callbacks reach the services here; and
// the acknowledgements and release-channel dialogs' calls.
import { ChannelService, CreditsService, noWindow, OnboardingService, VaultService } from '../bridge/api';
import type * as T from '../bridge/types';
import type { CreditsPort } from '../dialogs/CreditsDialog';
import { errorText } from '../page/errors';
import type { NoteSession } from '../session/session';
import type { PageStore, PageState, Views } from './state';

export interface SetupDeps {
  store: PageStore;
  session: Pick<NoteSession, 'show'>;
  say(text: string, error?: boolean): void;
  openView(patch: Views): void;
  closeView(name: keyof Views): void;
  refreshList(): Promise<void>;
  readReel(quiet: boolean): Promise<void>;
  stopShare(): Promise<void>;
  // Without a window: the folder's path typed in the page, opened from there.
  askVaultPath(): Promise<void>;
  focusEditor(): void;
}

// A model counts as downloading from the model state's phase.
export function modelsDownloading(models: T.ModelState | null): boolean {
  const busy = (s?: T.ModelStatus) => s?.phase === 'downloading';
  return !!models && (busy(models.speech) || busy(models.language));
}

export class SetupFlow {
  constructor(private deps: SetupDeps) {}

  private get state(): PageState {
    return this.deps.store.state;
  }

  walkthroughDone = (): void => {
    const ob = this.state.views.walkthrough;
    this.deps.openView({ walkthrough: undefined, setupSheet: ob });
  };

  // "Done", "Skip the rest", "Open" and "Start writing": setup can always be finished.
  finish = async (): Promise<void> => {
    try {
      await OnboardingService.Complete();
    } catch {
      /* ignored, so the sheet always closes */
    }
    this.deps.store.set({ tryItShare: false });
    this.deps.closeView('setupSheet');
    // Typing goes on in the note, without a click first.
    this.deps.focusEditor();
  };

  useDefaultFolder = (): Promise<T.VaultCreate> => {
    const ob = this.state.views.setupSheet;
    return this.createAt(ob?.defaultVaultPath ?? '');
  };

  chooseFolder = async (): Promise<T.VaultCreate> => {
    const none = { path: '', ok: false, denied: false, message: '' };
    let path: string;
    try {
      path = await VaultService.ChooseVaultPath();
    } catch (err) {
      if (!noWindow(err)) throw err;
      await this.deps.askVaultPath();
      return none;
    }
    if (!path) return none;
    return this.createAt(path);
  };

  private async createAt(path: string): Promise<T.VaultCreate> {
    const made = await VaultService.CreateVaultAt(path);
    if (made.ok) await this.opened(made.path || path);
    return made;
  }

  private async opened(path: string): Promise<void> {
    this.deps.store.set({ vaultPath: path });
    try {
      await this.deps.refreshList();
      const view = await VaultService.OpenInitialNote();
      if (view) this.deps.session.show(view, '', false);
      await this.deps.refreshList();
    } catch (err) {
      this.deps.say(`Could not open a note: ${errorText(err)}`, true);
    }
    await this.deps.readReel(true);
  }

  reveal = (folder: string): void => {
    OnboardingService.RevealInFileManager(folder).catch((err) => this.deps.say(errorText(err), true));
  };

  tryShare = (): void => {
    this.deps.store.set({ tryItShare: true });
    this.deps.openView({ shareAudio: true });
  };

  // The first caught frame ends the try-it share.
  caught = (): void => {
    this.deps.store.set({ tryItShare: false });
    if (this.state.share?.active) void this.deps.stopShare();
  };

  chooseChannel = async (id: string): Promise<void> => {
    try {
      const channel = await ChannelService.SetChannel(id);
      this.deps.store.set({ channel });
      this.deps.openView({ channel });
      this.deps.say(
        channel.early
          ? 'You will be offered alpha builds after you restart Pellinor.'
          : 'You will be offered the usual release after you restart Pellinor.',
      );
    } catch (err) {
      this.deps.say(errorText(err), true);
    }
  };
}

// The notices are read once per page load; a failed read is tried again next time.
export function creditsPort(): CreditsPort {
  let notices: Promise<string> | null = null;
  return {
    list: () => CreditsService.List(),
    notices: () => {
      notices ??= CreditsService.Notices().catch((err) => {
        notices = null;
        throw err;
      });
      return notices;
    },
  };
}
