// Opening another vault: with the window's folder picker, or without a window
// by a path typed in the page.
import { noWindow, OnboardingService, VaultService } from '../bridge/api';
import type * as T from '../bridge/types';
import { errorText } from '../page/errors';
import type { NoteDeps } from './host';
import type { Views } from './state';

export interface VaultDeps extends NoteDeps {
  closeView(name: keyof Views): void;
  refreshList(): Promise<void>;
}

export class VaultSwitch {
  constructor(private deps: VaultDeps) {}

  choose = async (): Promise<void> => {
    const { store, session } = this.deps;
    if (!store.state.started) return;
    // The open note's edits belong to the vault it came from.
    if (!(await session.savePending())) return;
    let path: string;
    try {
      path = await VaultService.ChooseVault();
    } catch (err) {
      // Without a window there is no folder picker: the page asks for the path.
      if (noWindow(err)) await this.askPath();
      else this.deps.say(`Could not open vault: ${errorText(err)}`, true);
      return;
    }
    if (path) await this.opened(path);
  };

  askPath = async (): Promise<void> => {
    let path = '';
    try {
      path = (await OnboardingService.State()).defaultVaultPath ?? '';
    } catch {
      /* the field starts empty */
    }
    this.deps.openView({ vaultPath: { path, error: '', busy: false } });
  };

  // The path typed in the page: the folder is made when missing, then opened.
  openAt = async (typed: string): Promise<void> => {
    const { openView } = this.deps;
    const path = typed.trim();
    const view = { path: typed, error: '', busy: false };
    if (!path.startsWith('/')) {
      openView({ vaultPath: { ...view, error: 'Type the folder’s full path, starting with “/”.' } });
      return;
    }
    if (!(await this.deps.session.savePending())) return;
    openView({ vaultPath: { ...view, busy: true } });
    let made: T.VaultCreate;
    try {
      made = await VaultService.CreateVaultAt(path);
    } catch (err) {
      made = { path, ok: false, denied: false, message: errorText(err) };
    }
    if (!made.ok) {
      openView({ vaultPath: { ...view, error: `Could not open that folder: ${made.message}` } });
      return;
    }
    this.deps.closeView('vaultPath');
    await this.opened(path);
  };

  // A vault was opened: its notes replace the old vault's.
  private async opened(path: string): Promise<void> {
    const { session } = this.deps;
    try {
      this.deps.store.set({ vaultPath: path });
      session.history = [];
      session.recent = [];
      await this.deps.refreshList();
      // The old vault's note must not stay open: its autosave would write it
      // into the new vault.
      session.forget(session.path);
      this.deps.editor()?.setDoc('', 0);
      const view = await VaultService.OpenInitialNote();
      if (view) session.show(view, '', false);
      await this.deps.refreshList();
      this.deps.say(`Opened ${path}`);
    } catch (err) {
      this.deps.say(`Could not open vault: ${errorText(err)}`, true);
    }
  }
}
