// The note session: which note is open, its revision, unsaved edits and their
// autosave, the back history, the recent list and the cursor per note.
// No edit is lost: an open waits for the pending save, and stops when it fails.
import type { NoteView } from '../bridge/types';
import { ProgramStoppedError } from '../bridge/runtime';
import { errorText, stoppedWhileUnsaved } from '../page/errors';

export const AUTOSAVE_MS = 800;
// Steady typing never pauses for AUTOSAVE_MS; it is saved at least this often.
export const AUTOSAVE_MAX_MS = 5000;

// What the session needs of the editor (the EditorHost operations).
export interface EditorPort {
  getDoc(): string;
  setDoc(text: string, cursor: number | 'keep'): void;
  getCursor(): number;
  focus(): void;
}

export interface SessionDeps {
  readNote(path: string): Promise<NoteView>;
  saveNote(path: string, body: string, rev: string): Promise<string>;
  // The same on a request that outlives the page; null when it cannot be sent so.
  saveNoteOnLeave(path: string, body: string, rev: string): Promise<string> | null;
  setDirty(path: string, dirty: boolean): Promise<unknown>;
  newScratchpad(): Promise<NoteView>;
  createNote(name: string): Promise<string>;
  editor(): EditorPort | null;
  say(text: string, error?: boolean): void;
  // Says an expected outcome that is no fault.
  tell(text: string): void;
  // True when the note is not in the vault (any more), after a fresh listing.
  missing(path: string): Promise<boolean>;
  refreshList(): Promise<void>;
  // Runs after a note is shown (backlinks, reel, tree, activity signal).
  opened(path: string, previous: string): void;
  // Runs after the editor's text was replaced by a reload.
  replaced?(): void;
  changed(): void;
}

export type OpenOutcome = 'opened' | 'same' | 'stopped' | 'failed';

export class NoteSession {
  path = '';
  rev = '';
  provisional = false;
  unsaved = false;
  // When the edits not yet saved began.
  unsavedSince: Date | null = null;
  saving = false;
  history: string[] = [];
  recent: string[] = [];
  private cursors = new Map<string, number>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  // Runs from the first edit after a save, however the pauses fall.
  private maxTimer: ReturnType<typeof setTimeout> | undefined;
  private inflight: Promise<boolean> | null = null;
  // The text the running save carries.
  private sending: string | null = null;
  private openSeq = 0;

  constructor(private deps: SessionDeps) {}

  // Opens a note by path. Nothing happens when it is open already.
  async open(path: string, addToHistory = true): Promise<OpenOutcome> {
    if (path === this.path) return 'same';
    const seq = ++this.openSeq;
    if (!(await this.savePending())) return 'stopped';
    const previous = this.path;
    if (previous) this.rememberCursor();
    let view: NoteView;
    try {
      view = await this.deps.readNote(path);
    } catch (err) {
      if (seq !== this.openSeq) return 'failed';
      // A note renamed or deleted since it was listed is no fault.
      if (await this.deps.missing(path)) this.deps.tell(errorText(err));
      else this.deps.say(`Could not open ${path}: ${errorText(err)}`, true);
      return 'failed';
    }
    if (seq !== this.openSeq) return 'stopped';
    // Typing that went on while the note was read still belongs to the old one.
    if (!(await this.savePending())) return 'stopped';
    this.show(view, previous, addToHistory);
    return 'opened';
  }

  // Shows a note the service has already opened (start-up, new scratchpad).
  show(view: NoteView, previous = this.path, addToHistory = true): void {
    this.stopTimer();
    const editor = this.deps.editor();
    editor?.setDoc(view.body, this.cursors.get(view.path) ?? 0);
    this.path = view.path;
    this.rev = view.rev;
    this.provisional = view.provisional;
    this.unsaved = false;
    editor?.focus();
    this.deps.say('');
    if (addToHistory && previous && previous !== view.path) this.history.push(previous);
    this.recent = [view.path, ...this.recent.filter((p) => p !== view.path)];
    this.deps.changed();
    this.deps.opened(view.path, previous);
  }

  async back(): Promise<void> {
    const target = this.history[this.history.length - 1];
    if (target === undefined) return;
    const outcome = await this.open(target, false);
    // A stopped open keeps the entry, so going back can be tried again.
    if (outcome !== 'stopped' && this.history[this.history.length - 1] === target) this.history.pop();
    this.deps.changed();
  }

  async newNote(): Promise<void> {
    if (!(await this.savePending())) return;
    try {
      const view = await this.deps.newScratchpad();
      await this.deps.refreshList();
      // Typing that went on while the note was made still belongs to the old one.
      if (!(await this.savePending())) return;
      this.show(view);
    } catch (err) {
      this.deps.say(`Could not create a note: ${errorText(err)}`, true);
    }
  }

  async createNamed(name: string): Promise<void> {
    try {
      const path = await this.deps.createNote(name);
      await this.deps.refreshList();
      await this.open(path);
    } catch (err) {
      this.deps.say(`Could not create “${name}”: ${errorText(err)}`, true);
    }
  }

  // Every change of the editor's text that the user made.
  edited = (): void => {
    if (!this.path) return;
    if (!this.unsaved) {
      this.unsaved = true;
      this.unsavedSince = new Date();
      this.deps.setDirty(this.path, true).catch(() => {});
      this.deps.changed();
    }
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.save(), AUTOSAVE_MS);
    this.maxTimer ??= setTimeout(() => void this.save(), AUTOSAVE_MAX_MS);
  };

  // Saves the open note now. Saves run one at a time, each with the revision
  // the one before it returned. True when the note is saved.
  async save(): Promise<boolean> {
    while (this.inflight) await this.inflight;
    this.stopTimer();
    if (!this.path) return true;
    const editor = this.deps.editor();
    if (!editor) return false;
    const body = editor.getDoc();
    return this.track(body, this.saveOnce(this.path, body, this.deps.saveNote(this.path, body, this.rev)));
  }

  // The page is going away (reload, the tab closed): unsaved edits are sent at
  // once on a request that outlives the page. False when they cannot be: a
  // running save's revision is still to come, or the text is too large.
  leave = (): boolean => {
    const editor = this.deps.editor();
    if (!this.path || !this.unsaved || !editor) return true;
    const body = editor.getDoc();
    if (this.inflight) return this.sending === body;
    const request = this.deps.saveNoteOnLeave(this.path, body, this.rev);
    if (!request) return false;
    this.stopTimer();
    // Should the page stay after all, the answer is taken like any save's.
    void this.track(body, this.saveOnce(this.path, body, request));
    return true;
  };

  private async track(body: string, run: Promise<boolean>): Promise<boolean> {
    this.inflight = run;
    this.sending = body;
    try {
      return await run;
    } finally {
      this.inflight = null;
      this.sending = null;
    }
  }

  // Saves only when there are unsaved edits (before an open, on close), again
  // while typing goes on during the save, so that the text it ends with is saved.
  async savePending(): Promise<boolean> {
    while (this.inflight) await this.inflight;
    while (this.unsaved && this.path) {
      if (!(await this.save())) return false;
    }
    return true;
  }

  // Closing the window or quitting: the pending autosave happens now.
  flush = (): Promise<boolean> => this.savePending();

  private async saveOnce(path: string, body: string, request: Promise<string>): Promise<boolean> {
    this.saving = true;
    this.deps.changed();
    try {
      const rev = await request;
      if (this.path !== path) return true;
      this.rev = rev;
      // Typing during the save stays unsaved, and the service learns it again.
      const typedMeanwhile = this.deps.editor()?.getDoc() !== body;
      this.unsaved = typedMeanwhile;
      if (typedMeanwhile) this.deps.setDirty(path, true).catch(() => {});
      else if (this.provisional && body.trim() !== '') this.provisional = false;
      this.deps.say('');
      void this.deps.refreshList();
      return true;
    } catch (err) {
      this.deps.say(err instanceof ProgramStoppedError ? stoppedWhileUnsaved(this.unsavedSince) : `Save failed: ${errorText(err)}`, true);
      return false;
    } finally {
      this.saving = false;
      this.deps.changed();
    }
  }

  // A note the window renamed or moved: the open note is read again under its
  // new path with the cursor where it was; history and recent follow it.
  async moved(from: string, to: string): Promise<void> {
    const rename = (p: string) => (p === from ? to : p);
    this.history = this.history.map(rename);
    this.recent = this.recent.map(rename);
    const cursor = this.cursors.get(from);
    if (cursor !== undefined) this.cursors.set(to, cursor);
    this.cursors.delete(from);
    if (this.path !== from) {
      this.deps.changed();
      return;
    }
    const view = await this.deps.readNote(to);
    if (this.path !== from) return;
    this.stopTimer();
    this.deps.editor()?.setDoc(view.body, 'keep');
    this.path = view.path;
    this.rev = view.rev;
    this.provisional = view.provisional;
    this.unsaved = false;
    this.deps.changed();
    this.deps.opened(view.path, from);
  }

  // The open note changed on disk without unsaved edits: take its text.
  reload(content: string, rev: string): void {
    this.stopTimer();
    this.deps.editor()?.setDoc(content, 'keep');
    this.rev = rev;
    this.unsaved = false;
    this.deps.changed();
    this.deps.replaced?.();
  }

  // The open note changed on disk while it had unsaved edits and the incoming
  // version was kept beside it: the user's text saves over the note from now on.
  adoptRevision(rev: string): void {
    if (rev) this.rev = rev;
  }

  // A note deleted in the window leaves the history, the recent list and the
  // cursor memory; when it was open its pending autosave is dropped.
  forget(path: string): void {
    this.history = this.history.filter((p) => p !== path);
    this.recent = this.recent.filter((p) => p !== path);
    this.cursors.delete(path);
    if (this.path === path) {
      this.stopTimer();
      this.unsaved = false;
      this.path = '';
      this.rev = '';
      this.provisional = false;
    }
    this.deps.changed();
  }

  private rememberCursor(): void {
    const editor = this.deps.editor();
    if (editor && this.path) this.cursors.set(this.path, editor.getCursor());
  }

  private stopTimer(): void {
    clearTimeout(this.timer);
    clearTimeout(this.maxTimer);
    this.timer = undefined;
    this.maxTimer = undefined;
  }

  dispose(): void {
    this.stopTimer();
  }
}
