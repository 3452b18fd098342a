// What the window's keyboard shortcuts do.
import { PhoneService, ShareService, TextService } from '../bridge/api';
import { errorText } from '../page/errors';
import { claimedByView, shortcutFor, type ShortcutAction } from '../page/shortcuts';
import type { NoteDeps } from './host';

export interface ShortcutDeps extends NoteDeps {
  toggleView(name: 'switcher' | 'search'): void;
  closeShortcuts(): void;
  newNote(): void;
  togglePreview(): void;
  refreshList(): Promise<void>;
}

export class Shortcuts {
  constructor(private deps: ShortcutDeps) {}

  // Taken in the capture phase: the window's shortcuts come before the editor's own keys.
  onKey = (e: KeyboardEvent): void => {
    const { state } = this.deps.store;
    if (!state.started || state.terms.open) return;
    const action = shortcutFor(e);
    if (!action || claimedByView(e)) return;
    e.preventDefault();
    e.stopPropagation();
    void this.run(action);
  };

  async run(action: ShortcutAction): Promise<void> {
    await this.actions[action]();
  }

  private readonly actions: Record<ShortcutAction, () => void | Promise<void>> = {
    save: async () => {
      if (this.deps.session.path) await this.deps.session.save();
    },
    new: () => this.deps.newNote(),
    back: () => this.deps.session.back(),
    search: () => this.deps.toggleView('search'),
    switcher: () => this.deps.toggleView('switcher'),
    help: () => {
      if (this.deps.store.state.shortcuts) this.deps.closeShortcuts();
      else this.deps.store.set({ shortcuts: true });
    },
    capture: async () => {
      try {
        await ShareService.Capture();
      } catch (err) {
        this.deps.say(errorText(err), true);
      }
    },
    phone: () => this.startPhoneCapture(),
    preview: () => this.deps.togglePreview(),
    copy: () => this.copyFormatted(),
  };

  async startPhoneCapture(): Promise<void> {
    try {
      const capture = await PhoneService.StartCapture();
      this.deps.openView({ phoneQr: capture });
      void this.deps.refreshList();
    } catch (err) {
      this.deps.say(`Could not start a phone capture: ${errorText(err)}`, true);
    }
  }

  async copyFormatted(): Promise<void> {
    const editor = this.deps.editor();
    const selection = editor?.selectedText() ?? '';
    const text = selection || (editor?.getDoc() ?? '');
    if (text.trim() === '') {
      this.deps.say('There is nothing here to copy.', true);
      return;
    }
    try {
      await TextService.CopyFormatted(text);
      this.deps.say(selection ? 'Selection copied without the markup' : 'Copied without the markup');
    } catch (err) {
      this.deps.say(`Could not copy: ${errorText(err)}`, true);
    }
  }
}
