// App's logic without its views: it puts the page's parts together, runs the
// start-up once the terms gate lets it, and holds the note handlers, the views
// and the questions the views get.
import {
  DiagService,
  OnboardingService,
  ProjectService,
  saveNoteOnLeave,
  ShareService,
  SupportService,
  VaultService,
} from '../bridge/api';
import { onReconnect } from '../bridge/runtime';
import type * as T from '../bridge/types';
import { setFocusHome } from '../dialogs/Modal';
import { Activity } from '../page/activity';
import { openFeedbackDraft } from './help';
import { errorText } from '../page/errors';
import { Notices } from '../page/notices';
import { NoteSession } from '../session/session';
import { expandForOpen, toggleKey } from '../tree/tree';
import type { EditorCounts, EditorHandle } from './editor';
import type { PageHost } from './host';
import { Shortcuts } from './keys';
import { DocumentPreview } from './preview';
import { PageReads } from './reads';
import { NoteSearch } from './search';
import { MeetingHandlers } from '../capture/meeting';
import { PageMenus } from './menus';
import { ReelHandlers } from '../capture/reel';
import { SetupFlow } from './setup';
import { ShareActions } from '../capture/share';
import { SummaryHandlers } from '../summary/summary';
import { PageStores, type Confirmation, type PageState, type Views } from './state';
import { TermsGate } from './terms';
import { VaultDialogs } from './vaultDialogs';
import { VaultSwitch } from './vaults';

export class PageController {
  readonly stores = new PageStores();
  readonly notices: Notices;
  readonly session: NoteSession;
  readonly activity: Activity;
  readonly reads: PageReads;
  readonly terms: TermsGate;
  readonly preview: DocumentPreview;
  readonly finder: NoteSearch;
  readonly vaults: VaultSwitch;
  readonly share: ShareActions;
  readonly reel: ReelHandlers;
  readonly meeting: MeetingHandlers;
  readonly shortcuts: Shortcuts;
  readonly vault: VaultDialogs;
  readonly summary: SummaryHandlers;
  readonly setup: SetupFlow;
  readonly menus: PageMenus;
  // What the event reactions and the confirmations get of the page.
  readonly host: PageHost;
  editor: EditorHandle | null = null;

  private startupRan = false;
  private cleanups: Array<() => void> = [];

  // The page's parts, in the order they need each other: each part's handlers
  // are made by its own method below.
  constructor() {
    this.notices = this.makeNotices();
    this.activity = new Activity(() => ShareService.Touch());
    this.reads = this.makeReads();
    this.session = this.makeSession();
    this.terms = new TermsGate({ store: this.stores, say: this.say, startup: () => this.startup() });
    this.preview = new DocumentPreview({ store: this.stores, editor: this.editorOf });
    this.finder = new NoteSearch({ store: this.stores, editor: this.editorOf, open: (path) => this.session.open(path) });
    this.vaults = this.makeVaults();
    this.share = this.makeShare();
    this.reel = this.makeReel();
    this.meeting = this.makeMeeting();
    this.shortcuts = this.makeShortcuts();
    this.vault = this.makeVaultDialogs();
    this.summary = this.makeSummary();
    this.setup = this.makeSetup();
    this.menus = new PageMenus({
      store: this.stores,
      say: this.say,
      openLink: (url) => void window.open(url, '_blank', 'noopener'),
    });
    this.host = this.makeHost();
  }

  private readonly editorOf = (): EditorHandle | null => this.editor;
  private readonly notePath = (): string => this.session.path;

  private get views() {
    return { openView: this.openView, closeView: this.closeView };
  }

  private makeNotices(): Notices {
    const notices = new Notices({
      logError: (text) => DiagService.LogError(text),
      feedbackPage: () => SupportService.FeedbackPage(''),
      openWebLink: (url) => this.openLink(url),
    });
    notices.subscribe(() => this.set({ status: notices.status, toast: notices.toast }));
    return notices;
  }

  private makeReads(): PageReads {
    return new PageReads({
      store: this.stores,
      say: this.say,
      notePath: this.notePath,
      shareRead: (share) => void this.summary.shareChanged(share),
    });
  }

  private makeSession(): NoteSession {
    const reads = this.reads;
    return new NoteSession({
      readNote: (path) => VaultService.ReadNote(path),
      saveNote: (path, body, rev) => VaultService.SaveNote(path, body, rev),
      saveNoteOnLeave,
      setDirty: (path, dirty) => VaultService.SetDirty(path, dirty),
      newScratchpad: () => VaultService.NewScratchpad(),
      createNote: (name) => VaultService.CreateNote(name),
      editor: this.editorOf,
      say: this.say,
      tell: (text) => this.notices.tell(text),
      missing: async (path) => {
        await reads.refreshList();
        return !this.state.notes.some((n) => n.path === path);
      },
      refreshList: reads.refreshList,
      opened: (path, previous) => this.noteOpened(path, previous),
      replaced: () => void this.preview.render(),
      changed: () => this.syncSession(),
    });
  }

  private makeVaults(): VaultSwitch {
    return new VaultSwitch({
      store: this.stores,
      session: this.session,
      editor: this.editorOf,
      say: this.say,
      ...this.views,
      refreshList: this.reads.refreshList,
    });
  }

  private makeShare(): ShareActions {
    const reads = this.reads;
    return new ShareActions({
      store: this.stores,
      say: this.say,
      notePath: this.notePath,
      openView: this.openView,
      closeView: this.closeView,
      readShare: reads.readShare,
      readReel: reads.readReel,
      newNote: async () => {
        const before = this.session.path;
        await this.session.newNote();
        return this.session.path !== '' && this.session.path !== before;
      },
      openWebLink: (url) => this.openLink(url),
      skipNextOffer: () => this.summary.skipNextOffer(),
      refocus: () =>
        setTimeout(() => {
          if (!document.activeElement || document.activeElement === document.body) this.editor?.focus();
        }, 0),
    });
  }

  private makeReel(): ReelHandlers {
    const store = this.stores;
    const reads = this.reads;
    return new ReelHandlers({
      get state() {
        return store.state;
      },
      say: this.say,
      set: (patch) => this.set(patch),
      ask: (confirmation) => this.ask(confirmation),
      openView: this.openView,
      closeView: this.closeView,
      readReel: reads.readReel,
      readShare: reads.readShare,
      showSetup: (ob, always) => this.showSetup(ob, always),
      editor: this.editorOf,
      notePath: this.notePath,
      writeClipboard: (text) => navigator.clipboard.writeText(text),
      stopShare: () => this.share.stop(),
    });
  }

  private makeMeeting(): MeetingHandlers {
    const store = this.stores;
    return new MeetingHandlers({
      get state() {
        return store.state;
      },
      say: this.say,
      ask: (confirmation) => this.ask(confirmation),
      openView: this.openView,
      closeView: this.closeView,
      readReel: this.reads.readReel,
      showSetup: (ob, always) => this.showSetup(ob, always),
      notePath: this.notePath,
    });
  }

  private makeShortcuts(): Shortcuts {
    return new Shortcuts({
      store: this.stores,
      session: this.session,
      editor: this.editorOf,
      say: this.say,
      openView: this.openView,
      toggleView: (name) => this.toggleView(name),
      closeShortcuts: this.closeShortcuts,
      newNote: this.newNote,
      togglePreview: this.preview.toggle,
      refreshList: this.reads.refreshList,
    });
  }

  private makeVaultDialogs(): VaultDialogs {
    return new VaultDialogs({
      store: this.stores,
      session: this.session,
      say: this.say,
      show: (text) => this.notices.show(text),
      ...this.views,
      refreshList: this.reads.refreshList,
      readShare: this.reads.readShare,
      noteDeleted: (path) => this.noteDeleted(path),
    });
  }

  private makeSummary(): SummaryHandlers {
    const say = this.say;
    return new SummaryHandlers({
      store: this.stores,
      session: this.session,
      fail: (text) => say(text, true),
      tell: (text) => this.notices.tell(text),
      ...this.views,
      refreshList: this.reads.refreshList,
      writeClipboard: (text) => navigator.clipboard.writeText(text),
      newProjectFor: (note) => void this.vault.openProject('move', note),
      openLink: (url) => this.openLink(url),
      feedbackDraft: (model) =>
        openFeedbackDraft({ say, show: (text) => this.notices.show(text), openView: this.openView }, model),
    });
  }

  private makeSetup(): SetupFlow {
    return new SetupFlow({
      store: this.stores,
      session: this.session,
      say: this.say,
      ...this.views,
      refreshList: this.reads.refreshList,
      readReel: this.reads.readReel,
      stopShare: () => this.share.stop(),
      askVaultPath: () => this.vaults.askPath(),
      focusEditor: () => this.refocusEditor(),
    });
  }

  // What the event reactions and the confirmations get of the page.
  private makeHost(): PageHost {
    const page = this;
    const reads = this.reads;
    return {
      get state() {
        return page.state;
      },
      session: this.session,
      set: (patch) => this.set(patch),
      say: this.say,
      show: (text) => this.notices.show(text),
      ...this.views,
      ask: (confirmation) => this.ask(confirmation),
      refreshList: reads.refreshList,
      scheduleListRefresh: reads.scheduleListRefresh,
      readBacklinks: reads.readBacklinks,
      readShare: reads.readShare,
      readReel: reads.readReel,
      readModels: reads.readModels,
      readChannel: reads.readChannel,
      readSummary: () => this.summary.readRun(),
      openSummaryModel: () => this.summary.openModelDialog(),
      showSetup: (ob, always) => this.showSetup(ob, always),
      openTermsToRead: this.terms.openToRead,
      vault: this.vault,
    };
  }

  get state(): PageState {
    return this.stores.state;
  }

  set(patch: Partial<PageState>): void {
    this.stores.set(patch);
  }

  say = (text: string, error = false): void => this.notices.say(text, error);

  // Start-up on mount of App (before the terms gate; the vault waits for it).
  mount(target: Window = window): void {
    const press = () => this.activity.signal();
    target.addEventListener('keydown', press, { passive: true });
    target.addEventListener('pointerdown', press, { passive: true });
    this.cleanups.push(() => {
      target.removeEventListener('keydown', press);
      target.removeEventListener('pointerdown', press);
    });
    OnboardingService.MeterTipSeen()
      .then((seen) => this.set({ meterTipSeen: seen === true }))
      .catch((err) => console.warn('meter tip:', errorText(err)));

    void this.terms.readAtStart();
    void this.menus.read();
    setFocusHome(() => this.editor?.focus());
    target.addEventListener('contextmenu', this.menus.onContextMenu);
    target.addEventListener('keydown', this.menus.onKey);
    this.cleanups.push(() => {
      target.removeEventListener('contextmenu', this.menus.onContextMenu);
      target.removeEventListener('keydown', this.menus.onKey);
    });

    this.cleanups.push(onReconnect(() => void this.rereadAll()));
    // Reloading or closing the tab: unsaved edits go out on a request that
    // outlives the page; the browser asks first only when they cannot.
    const leaving = (e: Event) => {
      if (this.session.leave() || e.type !== 'beforeunload') return;
      e.preventDefault();
      (e as BeforeUnloadEvent).returnValue = '';
    };
    target.addEventListener('beforeunload', leaving);
    target.addEventListener('pagehide', leaving);
    this.cleanups.push(() => {
      target.removeEventListener('beforeunload', leaving);
      target.removeEventListener('pagehide', leaving);
    });
    // Capture phase: the window's shortcuts come before the editor's own keys.
    target.addEventListener('keydown', this.shortcuts.onKey, true);
    this.cleanups.push(() => target.removeEventListener('keydown', this.shortcuts.onKey, true));
  }

  unmount(): void {
    this.cleanups.forEach((fn) => fn());
    this.cleanups = [];
    this.reads.dispose();
    this.finder.dispose();
    this.session.dispose();
    this.notices.dispose();
  }

  // --- Start-up sequence (once per page load) ---------------------------------

  async startup(): Promise<void> {
    if (this.startupRan) return;
    this.startupRan = true;
    this.set({ started: true });
    const reads = this.reads;

    // The share, the reel and the models are read once the note list is in:
    // their answers would otherwise hold up the tree's first drawing.
    let othersAsked = false;
    const askOthers = () => {
      if (othersAsked) return;
      othersAsked = true;
      void reads.readShare(true);
      void reads.readReel(true);
      void reads.readModels();
    };

    try {
      const vault = await VaultService.CurrentVault();
      this.set({ vaultPath: vault ?? '' });
      if (vault) {
        // The initial note may be a new scratchpad: asked for first, it is in
        // the one list read of this load.
        let view: T.NoteView | null = null;
        let failed: unknown;
        try {
          view = await VaultService.OpenInitialNote();
        } catch (err) {
          failed = err;
        }
        const listed = reads.refreshList(askOthers);
        if (view) this.session.show(view, '', false);
        await listed;
        if (failed !== undefined) throw failed;
      }
    } catch (err) {
      this.say(`Could not open a note: ${errorText(err)}`, true);
    }
    askOthers();

    void this.vault.findLeftovers();
    void this.meeting.readOrphans();
    void this.setUpPrompts();
    void reads.readChannel();
    OnboardingService.State()
      .then((ob) => this.showSetup(ob, false))
      .catch((err) => console.warn('first-run state:', errorText(err)));
  }

  private async setUpPrompts(): Promise<void> {
    let setup: T.ProjectSetup;
    try {
      setup = await ProjectService.Setup();
    } catch (err) {
      console.warn('prompt templates:', errorText(err));
      return;
    }
    this.set({ promptDir: setup.dir ?? '' });
    const updates = setup.updates ?? [];
    if (updates.length > 0) {
      const names = updates.map((u) => u.name).join(', ');
      DiagService.LogNotice(
        `AI instructions left as edited: ${names} — summarizing will refuse until resolved`,
      ).catch(() => {});
    }
    const applied = setup.applied ?? [];
    if (applied.length > 0) this.say(`AI instructions updated: ${applied.join(', ')}`);
  }

  // The first-run views: the folder step alone when only the vault is missing.
  showSetup(ob: T.OnboardingState, always: boolean): void {
    if (!ob.needed && !always) return;
    if (ob.vaultOnly) this.openView({ setupSheet: ob, walkthrough: undefined });
    else this.openView({ walkthrough: ob, setupSheet: undefined });
  }

  // After the event stream reconnects, every service is read again.
  private async rereadAll(): Promise<void> {
    if (!this.state.started) return;
    const reads = this.reads;
    void reads.readShare(false);
    void reads.readReel(false);
    void reads.readModels();
    void reads.readChannel();
    // A run may have moved on, or ended, while no event could arrive.
    void this.summary.readRun();
    try {
      this.set({ vaultPath: (await VaultService.CurrentVault()) ?? '' });
    } catch (err) {
      console.warn('current vault:', errorText(err));
    }
    await reads.refreshList();
    await reads.readBacklinks();
  }

  // --- The note session's hooks ---------------------------------------------

  private syncSession(): void {
    const s = this.session;
    this.set({
      note: { path: s.path, provisional: s.provisional, unsaved: s.unsaved, saving: s.saving },
      history: [...s.history],
    });
  }

  private noteOpened(path: string, previous: string): void {
    this.set({ expanded: expandForOpen(this.state.expanded, previous, path) });
    this.activity.signal();
    void this.reads.readBacklinks();
    void this.reads.showReel(path);
    void this.summary.noteOpened(path);
    void this.preview.render();
  }

  // --- Handlers the views get -------------------------------------------------

  openNote = (path: string): void => void this.session.open(path);
  back = (): void => void this.session.back();
  newNote = (): void => {
    if (this.state.vaultPath) void this.session.newNote();
  };
  createNote = (name: string): void => void this.session.createNamed(name);
  edited = (): void => this.session.edited();
  setCounts = (counts: EditorCounts): void => this.set({ counts });

  // The program checks a web link and opens it, or, without a window, hands it
  // back checked for the page to open in a new tab.
  private async openLink(url: string): Promise<void> {
    const link = await VaultService.OpenWebLink(url);
    if (link) window.open(link, '_blank', 'noopener');
  }

  openWebLink = async (url: string): Promise<void> => {
    try {
      await this.openLink(url);
    } catch (err) {
      // A link that cannot be followed is no fault of the program.
      this.notices.tell(errorText(err));
    }
  };

  // A link by title from the document view: the first note with that title.
  openNoteByTitle = (title: string): void => {
    const want = title.trim().toLowerCase();
    const note = this.state.notes.find((n) => n.title.toLowerCase() === want);
    if (note) this.openNote(note.path);
    else this.notices.tell(`No note called “${title.trim()}”.`);
  };

  setEditor = (handle: EditorHandle | null): void => {
    this.editor = handle;
  };

  // After a note was deleted in the window: its autosave is dropped and, when
  // it was open, the most recently visited note still listed takes its place.
  noteDeleted = async (path: string): Promise<void> => {
    const wasOpen = this.session.path === path;
    this.session.forget(path);
    if (!wasOpen) return;
    const listed = new Set(this.state.notes.map((n) => n.path));
    const next = this.session.recent.find((p) => listed.has(p));
    if (next) {
      // Going there is going back: its history entry is used up.
      if (this.session.history[this.session.history.length - 1] === next) this.session.history.pop();
      await this.session.open(next, false);
      return;
    }
    try {
      const view = await VaultService.OpenInitialNote();
      if (view) this.session.show(view, '', false);
    } catch (err) {
      this.say(`Could not open a note: ${errorText(err)}`, true);
    }
  };

  toggleFolder = (key: string, alt: boolean): void => {
    this.set({ expanded: toggleKey(this.state.expanded, key, alt, this.session.path) });
  };

  setExpanded = (expanded: Set<string>): void => this.set({ expanded });

  // --- Views and questions ----------------------------------------------------

  openView = (patch: Views): void => {
    this.set({ views: { ...this.state.views, ...patch } });
  };

  closeView = (name: keyof Views): void => {
    const views = { ...this.state.views };
    delete views[name];
    this.set({ views });
  };

  private toggleView(name: 'switcher' | 'search'): void {
    if (this.state.views[name]) this.closeView(name);
    else this.openView({ [name]: true });
  }

  private ask(confirmation: Confirmation): void {
    this.set({ confirm: confirmation });
  }

  // Closing a dialog gives the focus back to the editor, once the window
  // under the dialog takes focus again.
  private refocusEditor(): void {
    setTimeout(() => this.editor?.focus(), 0);
  }

  cancelConfirm = (): void => {
    this.set({ confirm: null });
    this.refocusEditor();
  };

  runConfirm = async (): Promise<void> => {
    const c = this.state.confirm;
    this.set({ confirm: null });
    this.refocusEditor();
    await c?.onConfirm();
  };

  closeShortcuts = (): void => {
    this.set({ shortcuts: false });
    this.refocusEditor();
  };
}
