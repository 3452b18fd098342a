// The summaries' side of the page: the run the dialog follows, starting a
// summary (with the question before replacing one and the prompt copy when no
// model can run here), the offer after a recording, inserting, renaming and
// filing the result, and the rating prompt after a finished summary.
import { ProjectService, ShareService, StatsService, SummaryModelService, SupportService, VaultService } from '../bridge/api';
import type * as T from '../bridge/types';
import { renameTarget } from '../dialogs/vaultTexts';
import { errorText } from '../page/errors';
import type { NoteSession } from '../session/session';
import { OfferWatcher } from './offer';
import type { SummaryModelPort } from './SummaryModelDialog';
import { dialogShown, lostSince, noteTitle } from './summaryTexts';
import type { PageStore, PageState, Views } from '../app/state';

export interface SummaryDeps {
  store: PageStore;
  session: Pick<NoteSession, 'path' | 'unsaved' | 'savePending' | 'moved' | 'reload'>;
  // An error toast (with the status line).
  fail(text: string): void;
  // A toast for an outcome that is no fault.
  tell(text: string): void;
  openView(patch: Views): void;
  closeView(name: keyof Views): void;
  refreshList(): Promise<void>;
  writeClipboard(text: string): Promise<void>;
  // The new-project dialog that files this note.
  newProjectFor(note: string): void;
  openLink(url: string): Promise<void>;
  // The feedback form of the contact dialog with the draft for this model.
  feedbackDraft(model: string): Promise<void>;
}

// What the dialog's main button was pressed with.
export interface FilingChoice {
  folder: string | null;
  newName: string | null;
  newFolder: boolean;
}

export class SummaryHandlers {
  private offers = new OfferWatcher();
  // The model of the run last shown in "done", for the rating prompt.
  private doneModel: string | null = null;
  // Counts the reads of the run, so that only the latest answer is taken.
  private reads = 0;

  constructor(private deps: SummaryDeps) {}

  private get state(): PageState {
    return this.deps.store.state;
  }

  private set(patch: Partial<PageState>): void {
    this.deps.store.set(patch);
  }

  // --- The run -----------------------------------------------------------------

  // Takes a run as read (null: none); a done run that stops being shown may
  // bring up the rating prompt.
  private setRun(run: T.SummaryRun | null): void {
    const before = this.state.summary;
    if (run?.phase === 'done') this.doneModel = run.model;
    this.set({ summary: run });
    if (run?.inserted && !(before?.inserted && before.note === run.note)) void this.noteWritten(run.note);
    if (before?.phase === 'done' && dialogShown(before) && !dialogShown(run) && this.doneModel !== null) {
      const model = this.doneModel;
      this.doneModel = null;
      void this.maybeNudge(model);
    }
  }

  // The service writes the summary into the note as its own save, which the
  // vault does not report back: the list (with its marks) and the open note
  // are read again here, so the editor does not keep, and save over, the old text.
  private async noteWritten(note: string): Promise<void> {
    await this.deps.refreshList();
    const s = this.deps.session;
    if (s.path !== note || s.unsaved) return;
    try {
      const view = await VaultService.ReadNote(note);
      if (s.path === note && !s.unsaved) s.reload(view.body, view.rev);
    } catch {
      // The watcher reports a note that went away.
    }
  }

  // Reads the run; of reads that overlap (a burst of events), only the one
  // asked last is taken, so an older answer arriving late is never shown.
  readRun = async (): Promise<void> => {
    const asked = ++this.reads;
    let run: T.SummaryRun | null;
    try {
      run = await ShareService.SummaryState();
    } catch {
      run = null;
    }
    if (asked === this.reads) this.setRun(run);
  };

  start = async (note: string, replaceEdited: boolean): Promise<void> => {
    if (this.state.offer?.note === note) this.set({ offer: null });
    let run: T.SummaryRun;
    try {
      await ShareService.Summarize(note, replaceEdited);
      const asked = ++this.reads;
      run = await ShareService.SummaryState();
      // A read asked meanwhile (on the run's own events) has the newer state.
      if (asked !== this.reads && !run.unavailable) return;
    } catch (err) {
      this.deps.fail(errorText(err));
      return;
    }
    if (run.unavailable) {
      try {
        await ShareService.DismissSummary();
      } catch {
        // The run is forgotten here whatever the service says.
      }
      this.set({ summary: null });
      await this.copyPrompt(note);
      return;
    }
    this.setRun(run);
  };

  // The reel's summary tile: at once for a note without a summary, else after asking.
  fromTile = (note: string): void => {
    const s = this.state.summaries[note];
    if (!s || s.state === 'none') {
      void this.start(note, false);
      return;
    }
    const warning = lostSince(s, this.state.reel.frames.length, this.state.reel.transcripts.length);
    this.deps.openView({ summarizeAgain: { note, warning, edited: s.state === 'edited' } });
  };

  summarizeAgain = (): void => {
    const ask = this.state.views.summarizeAgain;
    this.deps.closeView('summarizeAgain');
    if (ask) void this.start(ask.note, true);
  };

  // Without a local model the user's assistant can write the summary from the prompt.
  copyPrompt = async (note: string): Promise<void> => {
    try {
      const prompt = (await ProjectService.Setup()).prompt ?? '';
      if (prompt === '') throw new Error('the summarize prompt is empty');
      await this.deps.writeClipboard(prompt);
      this.deps.tell('Summary prompt copied — paste it into your assistant');
    } catch (err) {
      this.deps.fail(`Could not copy the summary prompt: ${errorText(err)}`);
    }
    if (this.state.offer?.note === note) this.set({ offer: null });
    await this.markOffered(note);
  };

  cancel = async (): Promise<void> => {
    try {
      await ShareService.CancelSummary();
    } catch (err) {
      this.deps.fail(`Could not stop the summary: ${errorText(err)}`);
    }
  };

  close = async (): Promise<void> => {
    try {
      await ShareService.DismissSummary();
    } catch {
      this.reads++;
      this.setRun(null);
      return;
    }
    await this.readRun();
  };

  // The main button: insert when needed, then rename and file as chosen.
  insert = async (choice: FilingChoice): Promise<void> => {
    const run = this.state.summary;
    if (!run) return;
    let note = run.note;
    try {
      await ShareService.InsertSummary(note);
    } catch (err) {
      this.deps.fail(errorText(err));
      return;
    }
    await this.close();

    let renamed = '';
    if (choice.newName !== null) {
      try {
        const s = this.deps.session;
        if (s.path === note && s.unsaved && !(await s.savePending())) throw new Error('the note could not be saved first');
        const to = await VaultService.RenameNote(note, renameTarget(note, choice.newName));
        await this.deps.refreshList();
        await this.follow(note, to);
        note = to;
        renamed = noteTitle(to);
      } catch (err) {
        this.deps.fail(`It could not be renamed: ${errorText(err)}`);
      }
    }
    if (choice.newFolder || choice.folder === null) {
      if (renamed) this.deps.tell(`Renamed to ${renamed}.`);
      if (choice.newFolder) this.deps.newProjectFor(note);
      return;
    }
    try {
      const moved = await VaultService.FileNoteInto(note, choice.folder, '');
      await this.deps.refreshList();
      await this.follow(note, moved);
      this.deps.tell(renamed ? `Renamed to ${renamed}, and filed in ${choice.folder}.` : `Filed in ${choice.folder}.`);
    } catch (err) {
      this.deps.fail(`It could not be moved: ${errorText(err)}`);
    }
  };

  private async follow(from: string, to: string): Promise<void> {
    if (from && to && from !== to && this.deps.session.path === from) await this.deps.session.moved(from, to);
  }

  // --- The offer ---------------------------------------------------------------------

  // The share's "Stop and pick again": that ending offers nothing.
  skipNextOffer = (): void => this.offers.skipOnce();

  shareChanged = async (share: T.ShareState): Promise<void> => {
    const note = this.offers.update(share);
    if (!note || this.state.views.setupSheet) return;
    try {
      const answer = await ShareService.SummaryOffer(note);
      if (answer.offer) this.set({ offer: { note, title: noteTitle(note) } });
    } catch {
      // No offer this time.
    }
  };

  // Opening the offered note asks again; an offer no longer made is dropped.
  noteOpened = async (path: string): Promise<void> => {
    const offer = this.state.offer;
    if (!offer || offer.note !== path) return;
    let still = false;
    try {
      still = (await ShareService.SummaryOffer(path)).offer;
    } catch {
      still = false;
    }
    if (!still && this.state.offer?.note === path) this.set({ offer: null });
  };

  private async markOffered(note: string): Promise<void> {
    try {
      await VaultService.MarkSummaryOffered(note);
    } catch {
      // At worst the note is offered once more.
    }
  }

  acceptOffer = async (): Promise<void> => {
    const offer = this.state.offer;
    if (!offer) return;
    this.set({ offer: null });
    await this.markOffered(offer.note);
    await this.start(offer.note, false);
  };

  declineOffer = async (): Promise<void> => {
    const offer = this.state.offer;
    if (!offer) return;
    this.set({ offer: null });
    await this.markOffered(offer.note);
  };

  // --- The summary-model dialog ----------------------------------------------------------

  openModelDialog = async (): Promise<void> => {
    try {
      this.deps.openView({ summaryModel: await SummaryModelService.SummaryModelStateOf() });
    } catch (err) {
      console.warn('reading the summary model:', errorText(err));
    }
  };

  // --- The rating prompt ----------------------------------------------------------------

  private async maybeNudge(model: string): Promise<void> {
    try {
      if (await SupportService.SummaryFinished()) this.set({ nudge: { open: true, thanked: false, model } });
    } catch {
      // No prompt this time.
    }
  }

  private get nudgeModel(): string {
    return this.state.nudge.model;
  }

  rate = async (up: boolean): Promise<void> => {
    const model = this.nudgeModel;
    StatsService.RateSummary(up, model).catch(() => {});
    if (up) {
      this.set({ nudge: { ...this.state.nudge, thanked: true } });
      return;
    }
    try {
      await this.deps.openLink(await SupportService.FeedbackPage(model));
    } catch {
      await this.deps.feedbackDraft(model);
    }
    this.closeNudge(true);
  };

  // The thank-you's "Copy link to share": the maker's site, where its feedback page lives.
  copyShareLink = async (): Promise<void> => {
    try {
      const page = await SupportService.FeedbackPage('');
      const at = page.indexOf('/feedback?');
      await this.deps.writeClipboard(at < 0 ? page : page.slice(0, at));
      this.deps.tell('Link copied — paste it into Slack, an email or a text');
    } catch (err) {
      this.deps.fail(`Could not copy the link: ${errorText(err)}`);
    }
    this.closeNudge(true);
  };

  closeNudge = (rated: boolean): void => {
    this.set({ nudge: { open: false, thanked: false, model: '' } });
    SupportService.NudgeClosed(rated).catch(() => {});
  };
}

export const summaryModelPort: SummaryModelPort = {
  state: () => SummaryModelService.SummaryModelStateOf(),
  progress: () => SummaryModelService.SwitchProgressOf(),
  download: (id) => SummaryModelService.DownloadSummaryModel(id),
  choose: (id) => SummaryModelService.ChooseSummaryModel(id),
  remove: (id) => SummaryModelService.RemoveSummaryModel(id),
  cancel: () => SummaryModelService.CancelSummaryModelDownload(),
};
