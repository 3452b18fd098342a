// App's logic without its views: the terms gate, the start-up sequence, the
// event reactions, the shortcuts, the note list and the handlers the views get.
import {
  ChannelService,
  DiagService,
  ModelService,
  OnboardingService,
  PhoneService,
  ProjectService,
  ShareService,
  SupportService,
  TermsService,
  TextService,
  VaultService,
  noWindow,
  notWired,
  saveNoteOnLeave,
} from '../bridge/api';
import { on, onReconnect } from '../bridge/runtime';
import type * as T from '../bridge/types';
import { Activity } from '../page/activity';
import { errorText } from '../page/errors';
import { Notices } from '../page/notices';
import { claimedByView, shortcutFor, type ShortcutAction } from '../page/shortcuts';
import { firstMatch } from '../search/snippet';
import { NoteSession } from '../session/session';
import { expandForOpen, isHidden, noteName, toggleKey } from '../tree/tree';
import type { EditorCounts, EditorHandle } from './editor';
import { reactions } from './reactions';
import { initialState, Store, type Confirmation, type PageState, type Views } from './state';

export const DEBOUNCE_MS = 120;

export class PageController {
  readonly store = new Store<PageState>(initialState());
  readonly notices: Notices;
  readonly session: NoteSession;
  readonly activity: Activity;
  editor: EditorHandle | null = null;

  private startupRan = false;
  private cleanups: Array<() => void> = [];
  private listTimer: ReturnType<typeof setTimeout> | undefined;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private searchSeq = 0;
  private searchQuery = '';
  private previewSeq = 0;
  private previewText: string | null = null;
  private loggedUnwired = new Set<string>();

  constructor() {
    this.notices = new Notices({
      logError: (text) => DiagService.LogError(text),
      feedbackPage: () => SupportService.FeedbackPage(''),
      openWebLink: (url) => this.openLink(url),
    });
    this.notices.subscribe(() => this.set({ status: this.notices.status, toast: this.notices.toast }));
    this.activity = new Activity(() => ShareService.Touch());
    this.session = new NoteSession({
      readNote: (path) => VaultService.ReadNote(path),
      saveNote: (path, body, rev) => VaultService.SaveNote(path, body, rev),
      saveNoteOnLeave,
      setDirty: (path, dirty) => VaultService.SetDirty(path, dirty),
      newScratchpad: () => VaultService.NewScratchpad(),
      createNote: (name) => VaultService.CreateNote(name),
      editor: () => this.editor,
      say: this.say,
      tell: (text) => this.notices.tell(text),
      missing: async (path) => {
        await this.refreshList();
        return !this.state.notes.some((n) => n.path === path);
      },
      refreshList: () => this.refreshList(),
      opened: (path, previous) => this.noteOpened(path, previous),
      replaced: () => void this.renderPreview(),
      changed: () => this.syncSession(),
    });
  }

  get state(): PageState {
    return this.store.state;
  }

  set(patch: Partial<PageState>): void {
    this.store.set(patch);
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
      .catch((err) => this.unwired(err, 'OnboardingService.MeterTipSeen'));

    void this.readTermsAtStart();

    for (const [name, react] of Object.entries(reactions)) {
      this.cleanups.push(
        on(name, (data) => {
          // Until the terms are accepted the page reads nothing of the vault.
          if (!this.state.started) return;
          void react(this, data);
        }),
      );
    }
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
    const keys = (e: KeyboardEvent) => this.onShortcutKey(e);
    // Capture phase: the window's shortcuts come before the editor's own keys.
    target.addEventListener('keydown', keys, true);
    this.cleanups.push(() => target.removeEventListener('keydown', keys, true));
  }

  unmount(): void {
    this.cleanups.forEach((fn) => fn());
    this.cleanups = [];
    clearTimeout(this.listTimer);
    clearTimeout(this.searchTimer);
    this.session.dispose();
    this.notices.dispose();
  }

  // A call to a service this build does not bind is logged once and otherwise
  // treated as an empty answer. True when err was such a failure.
  unwired(err: unknown, what: string): boolean {
    if (!notWired(err)) return false;
    if (!this.loggedUnwired.has(what)) {
      this.loggedUnwired.add(what);
      DiagService.LogError(`${what}: not available in this build`).catch(() => {});
    }
    return true;
  }

  // --- The terms gate -------------------------------------------------------

  private async readTermsAtStart(): Promise<void> {
    let ts: T.TermsState;
    try {
      ts = await TermsService.TermsState();
    } catch (err) {
      DiagService.LogError(`terms: could not read acceptance state: ${errorText(err)}`).catch(() => {});
      await this.startup();
      return;
    }
    if (ts.accepted) {
      await this.startup();
      return;
    }
    this.set({
      terms: {
        open: true,
        mode: 'gate',
        text: ts.text,
        updated: ts.seen > 0,
        acceptedAt: ts.acceptedAt ?? '',
        busy: false,
        error: '',
      },
    });
  }

  agreeToTerms = async (): Promise<void> => {
    this.set({ terms: { ...this.state.terms, busy: true, error: '' } });
    try {
      await TermsService.AcceptTerms();
    } catch (err) {
      this.set({
        terms: { ...this.state.terms, busy: false, error: `Your acceptance could not be saved: ${errorText(err)}` },
      });
      return;
    }
    let acceptedAt = '';
    try {
      acceptedAt = (await TermsService.TermsState()).acceptedAt ?? '';
    } catch {
      /* the time only decorates the read-only view */
    }
    this.set({ terms: { ...this.state.terms, open: false, busy: false, acceptedAt } });
    await this.startup();
  };

  declineTerms = (): void => {
    TermsService.DeclineTerms().catch(() => {});
  };

  closeTerms = (): void => {
    if (this.state.terms.mode === 'read') this.set({ terms: { ...this.state.terms, open: false } });
  };

  async openTermsToRead(): Promise<void> {
    try {
      const ts = await TermsService.TermsState();
      this.set({
        terms: {
          open: true,
          mode: 'read',
          text: ts.text,
          updated: false,
          acceptedAt: ts.acceptedAt ?? '',
          busy: false,
          error: '',
        },
      });
    } catch (err) {
      this.say(`Could not open the terms: ${errorText(err)}`, true);
    }
  }

  // --- Start-up sequence (once per page load) ---------------------------------

  async startup(): Promise<void> {
    if (this.startupRan) return;
    this.startupRan = true;
    this.set({ started: true });

    void this.readShare(true);
    void this.readReel(true);
    void this.readModels();

    try {
      const vault = await VaultService.CurrentVault();
      this.set({ vaultPath: vault ?? '' });
      if (vault) {
        await this.refreshList();
        const view = await VaultService.OpenInitialNote();
        if (view) {
          this.session.show(view, '', false);
          await this.refreshList();
        }
      }
    } catch (err) {
      if (!this.unwired(err, 'VaultService')) this.say(`Could not open a note: ${errorText(err)}`, true);
    }

    void this.setUpPrompts();
    VaultService.FindProjectLeftovers()
      .then((found) => {
        if (found && Array.isArray(found.files) && found.files.length > 0) this.openView({ leftovers: found });
      })
      .catch((err) => this.unwired(err, 'VaultService.FindProjectLeftovers'));
    ShareService.OrphanAudioList()
      .then((list) => {
        if (list && list.length > 0) this.openView({ orphanAudio: list });
      })
      .catch((err) => this.unwired(err, 'ShareService.OrphanAudioList'));
    void this.readChannel();
    OnboardingService.State()
      .then((ob) => this.showSetup(ob, false))
      .catch((err) => this.unwired(err, 'OnboardingService.State'));
  }

  private async setUpPrompts(): Promise<void> {
    let setup: T.ProjectSetup;
    try {
      setup = await ProjectService.Setup();
    } catch (err) {
      this.unwired(err, 'ProjectService.Setup');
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
    void this.readShare(false);
    void this.readReel(false);
    void this.readModels();
    void this.readChannel();
    try {
      this.set({ vaultPath: (await VaultService.CurrentVault()) ?? '' });
    } catch (err) {
      this.unwired(err, 'VaultService');
    }
    await this.refreshList();
    await this.readBacklinks();
  }

  // --- Reads ----------------------------------------------------------------

  async refreshList(): Promise<void> {
    let notes: T.NoteInfo[] = [];
    try {
      notes = (await VaultService.ListNotes()) ?? [];
    } catch (err) {
      this.unwired(err, 'VaultService.ListNotes');
    }
    const own = (n: T.NoteInfo) => n.path.startsWith('_pellinor/');
    this.set({ notes: [...notes.filter((n) => !own(n)), ...notes.filter(own)] });
    await Promise.all([
      VaultService.SummaryStates()
        .then((list) => {
          const summaries: Record<string, T.NoteSummary> = {};
          for (const s of list ?? []) summaries[s.path] = s;
          this.set({ summaries });
        })
        .catch((err) => this.unwired(err, 'VaultService.SummaryStates')),
      VaultService.Projects()
        .then((projects) => this.set({ projects: projects ?? [] }))
        .catch((err) => this.unwired(err, 'VaultService.Projects')),
    ]);
  }

  // Bursts of changes elsewhere in the vault refresh the list once.
  scheduleListRefresh(): void {
    clearTimeout(this.listTimer);
    this.listTimer = setTimeout(() => void this.refreshList(), DEBOUNCE_MS);
  }

  async readBacklinks(): Promise<void> {
    const path = this.session.path;
    if (!path) {
      this.set({ backlinks: [] });
      return;
    }
    try {
      const links = (await VaultService.Backlinks(noteName(path))) ?? [];
      if (this.session.path === path) this.set({ backlinks: links });
    } catch (err) {
      this.unwired(err, 'VaultService.Backlinks');
      this.set({ backlinks: [] });
    }
  }

  async readShare(atStart: boolean): Promise<void> {
    const before = this.state.share;
    let share: T.ShareState;
    try {
      share = await ShareService.State();
    } catch (err) {
      if (!this.unwired(err, 'ShareService')) this.say(`Could not read what is being watched: ${errorText(err)}`, true);
      return;
    }
    const patch: Partial<PageState> = { share };
    if (share.transcribing && !before?.transcribing) patch.transcribingSince = Date.now();
    this.set(patch);
    if (!atStart && (before?.note ?? '') !== (share.note ?? '')) void this.refreshList();
  }

  // The reel shows the note the share records into, else the open note.
  async readReel(quiet: boolean): Promise<void> {
    const note = this.state.share?.note || this.session.path;
    try {
      const [frames, links, transcripts] = await Promise.all([
        ShareService.ReelFrames(),
        ShareService.ReelLinks(),
        note ? ShareService.Transcripts(note) : Promise.resolve([]),
      ]);
      this.set({ reel: { frames: frames ?? [], links: links ?? [], transcripts: transcripts ?? [] } });
    } catch (err) {
      if (!this.unwired(err, 'ShareService') && !quiet) this.say(`Could not read the reel: ${errorText(err)}`, true);
    }
  }

  private async showReel(path: string): Promise<void> {
    try {
      await ShareService.ShowReelFor(path);
    } catch (err) {
      if (!this.unwired(err, 'ShareService')) this.say(`Could not read the reel: ${errorText(err)}`, true);
      return;
    }
    await this.readReel(false);
  }

  async readModels(): Promise<void> {
    try {
      this.set({ models: await ModelService.ModelStateOf() });
    } catch (err) {
      this.unwired(err, 'ModelService');
    }
  }

  async readChannel(): Promise<T.ChannelState | null> {
    try {
      const channel = await ChannelService.ChannelStateOf();
      this.set({ channel });
      return channel;
    } catch (err) {
      if (!this.unwired(err, 'ChannelService')) console.warn('channel state:', errorText(err));
      return null;
    }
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
    void this.readBacklinks();
    void this.showReel(path);
    void this.renderPreview();
  }

  // --- Handlers the views get -------------------------------------------------

  openNote = (path: string): void => void this.session.open(path);

  // A search hit opens its note with the first match selected and in view.
  openSearchHit = async (path: string): Promise<void> => {
    const hit = this.state.hits.find((h) => h.path === path);
    const query = this.searchQuery;
    const outcome = await this.session.open(path);
    if (!hit || !this.editor || (outcome !== 'opened' && outcome !== 'same')) return;
    const match = firstMatch(this.editor.getDoc(), query, hit.snippet);
    if (match) this.editor.select(match.from, match.to);
  };
  back = (): void => void this.session.back();
  newNote = (): void => {
    if (this.state.vaultPath) void this.session.newNote();
  };
  createNote = (name: string): void => void this.session.createNamed(name);
  edited = (): void => this.session.edited();
  setCounts = (counts: EditorCounts): void => this.set({ counts });

  // The program checks a web link and opens it, or, without a window, hands it
  // back checked for the page to open in a new tab.
  async openLink(url: string): Promise<void> {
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

  // Plain-text copies for the reel links, transcripts and help dialogs.
  copyText = async (text: string): Promise<void> => {
    try {
      await navigator.clipboard.writeText(text);
      this.say('Copied');
    } catch (err) {
      this.say(`Could not copy: ${errorText(err)}`, true);
    }
  };

  toggleFolder = (key: string, alt: boolean): void => {
    this.set({ expanded: toggleKey(this.state.expanded, key, alt, this.session.path) });
  };

  setExpanded = (expanded: Set<string>): void => this.set({ expanded });

  chooseVault = async (): Promise<void> => {
    if (!this.state.started) return;
    // The open note's edits belong to the vault it came from.
    if (!(await this.session.savePending())) return;
    let path: string;
    try {
      path = await VaultService.ChooseVault();
    } catch (err) {
      // Without a window there is no folder picker: the page asks for the path.
      if (noWindow(err)) await this.askVaultPath();
      else this.say(`Could not open vault: ${errorText(err)}`, true);
      return;
    }
    if (path) await this.vaultOpened(path);
  };

  private async askVaultPath(): Promise<void> {
    let path = '';
    try {
      path = (await OnboardingService.State()).defaultVaultPath ?? '';
    } catch {
      /* the field starts empty */
    }
    this.openView({ vaultPath: { path, error: '', busy: false } });
  }

  // The path typed in the page: the folder is made when missing, then opened.
  openVaultAt = async (typed: string): Promise<void> => {
    const path = typed.trim();
    const view = { path: typed, error: '', busy: false };
    if (!path.startsWith('/')) {
      this.openView({ vaultPath: { ...view, error: 'Type the folder’s full path, starting with “/”.' } });
      return;
    }
    if (!(await this.session.savePending())) return;
    this.openView({ vaultPath: { ...view, busy: true } });
    let made: T.VaultCreate;
    try {
      made = await VaultService.CreateVaultAt(path);
    } catch (err) {
      made = { path, ok: false, denied: false, message: errorText(err) };
    }
    if (!made.ok) {
      this.openView({ vaultPath: { ...view, error: `Could not open that folder: ${made.message}` } });
      return;
    }
    this.closeView('vaultPath');
    await this.vaultOpened(path);
  };

  // A vault was opened: its notes replace the old vault's.
  private async vaultOpened(path: string): Promise<void> {
    try {
      this.set({ vaultPath: path });
      this.session.history = [];
      this.session.recent = [];
      await this.refreshList();
      // The old vault's note must not stay open: its autosave would write it
      // into the new vault.
      this.session.forget(this.session.path);
      this.editor?.setDoc('', 0);
      const view = await VaultService.OpenInitialNote();
      if (view) this.session.show(view, '', false);
      await this.refreshList();
      this.say(`Opened ${path}`);
    } catch (err) {
      this.say(`Could not open vault: ${errorText(err)}`, true);
    }
  }

  // Search for the search panel: blank clears at once, else 120 ms after the last keystroke.
  search = (query: string): void => {
    this.searchQuery = query;
    clearTimeout(this.searchTimer);
    const seq = ++this.searchSeq;
    if (query.trim() === '') {
      this.set({ hits: [] });
      return;
    }
    this.searchTimer = setTimeout(async () => {
      let hits: T.Hit[] = [];
      try {
        hits = ((await VaultService.Search(query)) ?? []).filter((h) => !isHidden(h.path));
      } catch {
        hits = [];
      }
      if (seq === this.searchSeq) this.set({ hits });
    }, DEBOUNCE_MS);
  };

  openView(patch: Views): void {
    this.set({ views: { ...this.state.views, ...patch } });
  }

  closeView = (name: keyof Views): void => {
    const views = { ...this.state.views };
    delete views[name];
    this.set({ views });
  };

  toggleView(name: 'switcher' | 'search'): void {
    if (this.state.views[name]) this.closeView(name);
    else this.openView({ [name]: true });
  }

  ask(confirmation: Confirmation): void {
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

  // --- Preview --------------------------------------------------------------

  togglePreview = (): void => {
    const on = !this.state.preview.on;
    this.set({ preview: { ...this.state.preview, on } });
    if (on) void this.renderPreview();
    else this.editor?.focus();
  };

  // Renders the editor's text as a document when it changed since the last
  // successful render; only the first render shows the loading state.
  async renderPreview(): Promise<void> {
    const p = this.state.preview;
    if (!p.on || !this.editor) return;
    const text = this.editor.getDoc();
    if (text === this.previewText) return;
    const seq = ++this.previewSeq;
    // Later renders keep what is shown, an empty document included, until their blocks arrive.
    if (seq === 1) this.set({ preview: { ...p, state: 'loading', message: '' } });
    try {
      const blocks = (await TextService.ReadBlocks(text)) ?? [];
      if (seq !== this.previewSeq) return;
      this.previewText = text;
      this.set({ preview: { ...this.state.preview, state: 'ready', blocks, message: '' } });
    } catch (err) {
      if (seq !== this.previewSeq) return;
      this.previewText = null;
      this.set({
        preview: {
          ...this.state.preview,
          state: 'error',
          message: `This note cannot be shown as a document: ${errorText(err)}`,
        },
      });
    }
  }

  // --- Shortcuts --------------------------------------------------------------

  private onShortcutKey(e: KeyboardEvent): void {
    if (!this.state.started || this.state.terms.open) return;
    const action = shortcutFor(e);
    if (!action || claimedByView(e)) return;
    e.preventDefault();
    e.stopPropagation();
    void this.runShortcut(action);
  }

  async runShortcut(action: ShortcutAction): Promise<void> {
    switch (action) {
      case 'save':
        if (this.session.path) await this.session.save();
        return;
      case 'new':
        this.newNote();
        return;
      case 'back':
        await this.session.back();
        return;
      case 'search':
        this.toggleView('search');
        return;
      case 'switcher':
        this.toggleView('switcher');
        return;
      case 'help':
        if (this.state.shortcuts) this.closeShortcuts();
        else this.set({ shortcuts: true });
        return;
      case 'capture':
        try {
          await ShareService.Capture();
        } catch (err) {
          this.say(errorText(err), true);
        }
        return;
      case 'phone':
        await this.startPhoneCapture();
        return;
      case 'preview':
        this.togglePreview();
        return;
      case 'copy':
        await this.copyFormatted();
        return;
    }
  }

  async startPhoneCapture(): Promise<void> {
    try {
      const capture = await PhoneService.StartCapture();
      this.openView({ phoneQr: capture });
      void this.refreshList();
    } catch (err) {
      this.say(`Could not start a phone capture: ${errorText(err)}`, true);
    }
  }

  async copyFormatted(): Promise<void> {
    const selection = this.editor?.selectedText() ?? '';
    const text = selection || (this.editor?.getDoc() ?? '');
    if (text.trim() === '') {
      this.say('There is nothing here to copy.', true);
      return;
    }
    try {
      await TextService.CopyFormatted(text);
      this.say(selection ? 'Selection copied without the markup' : 'Copied without the markup');
    } catch (err) {
      this.say(`Could not copy: ${errorText(err)}`, true);
    }
  }

  // --- Share handlers (banners, reel strip) ----------------------------------

  recordHere = async (): Promise<void> => {
    const path = this.session.path;
    if (!path) return;
    try {
      await ShareService.RecordHere(path);
      await this.readShare(false);
      await this.readReel(false);
      this.say(`Now recording into ${noteName(path)}`);
    } catch (err) {
      this.say(`Could not move the recording: ${errorText(err)}`, true);
    }
  };

  stopShare = async (): Promise<void> => {
    try {
      await ShareService.StopShare();
      await this.readShare(false);
    } catch (err) {
      this.say(`Could not stop watching: ${errorText(err)}`, true);
    }
  };

  // The self-capture banner's "Stop and pick again".
  stopAndPickAgain = async (): Promise<void> => {
    await this.stopShare();
    this.openView({ shareAudio: true });
  };

  keepWatchingSelf = (): void => this.set({ selfieDismissedFor: this.state.share?.pickedAt ?? '' });

  setSlideCapture = async (paused: boolean): Promise<void> => {
    try {
      if (paused) {
        await ShareService.PauseAutoCapture();
        this.say('Slide capture paused — Ctrl+Shift+S still works');
      } else {
        await ShareService.ResumeAutoCapture();
        this.say('Slide capture resumed');
      }
      await this.readShare(false);
    } catch (err) {
      this.say(`${paused ? 'Could not pause slide capture' : 'Could not resume slide capture'}: ${errorText(err)}`, true);
    }
  };

  toggleAudioSource = async (source: string): Promise<void> => {
    const paused = !(this.state.share?.pausedAudio ?? []).includes(source);
    const name = source === 'microphone' ? 'Mic' : 'Remote';
    try {
      await ShareService.SetAudioPaused(source, paused);
      await this.readShare(false);
      this.say(paused ? `${name} paused — it is not being kept` : `${name} on again`);
    } catch (err) {
      this.say(errorText(err), true);
    }
  };

  // A link read off a slide goes at the end of the cursor's line.
  insertLink = (text: string): void => {
    const address = /^[a-z][a-z0-9+.-]*:/i.test(text) ? text : `https://${text}`;
    this.editor?.appendMarker(`[${text}](${address})`);
    this.editor?.focus();
    this.say('Link inserted');
  };

  insertFrame = async (frame: string): Promise<void> => {
    try {
      const target = await ShareService.InsertReelFrame(frame);
      if (!target.markdown) return;
      if (target.notePath !== this.session.path) {
        this.say('That note is no longer open — nothing was inserted.', true);
        return;
      }
      this.editor?.appendMarker(target.markdown);
      this.editor?.focus();
      this.say('Capture inserted');
    } catch (err) {
      this.say(`Could not insert that frame: ${errorText(err)}`, true);
    }
  };
}
