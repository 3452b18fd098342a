// What the vault dialogs do: rename, delete and move notes, create and edit
// projects, delete folders, answer an assistant's delete request and clean up
// older layouts. Every change is followed by a fresh read of the note list.
import { RequestService, ShareService, VaultService } from '../bridge/api';
import type * as T from '../bridge/types';
import {
  cleanupText,
  deletedText,
  movedText,
  renameTarget,
  type AgentRequest,
  type FolderPlan,
  type Leftover,
  type LeftoverCleanup,
  type ProjectMode,
} from '../dialogs/vaultTexts';
import { errorText } from '../page/errors';
import { folderOf, lastSegment, noteName } from '../tree/tree';
import type { NoteSession } from '../session/session';
import type { PageStore, PageState, Views } from './state';

// While a note's transcript is written the share state is asked again this often,
// in case its event is missed.
export const TRANSCRIPT_POLL_MS = 2000;

export interface VaultDialogDeps {
  store: PageStore;
  session: Pick<NoteSession, 'path' | 'unsaved' | 'savePending' | 'moved'>;
  say(text: string, error?: boolean): void;
  // A toast alone, the status line left as it is.
  show(text: string): void;
  openView(patch: Views): void;
  closeView(name: keyof Views): void;
  refreshList(): Promise<void>;
  readShare(atStart: boolean): Promise<void>;
  // After a note was deleted: the open note, history and recent list follow.
  noteDeleted(path: string): Promise<void>;
}

export interface ProjectSubmit {
  name: string;
  topics: string;
  // The existing folder the name matched (new and move modes).
  match: T.Project | null;
}

export class VaultDialogs {
  constructor(private deps: VaultDialogDeps) {}

  private get state(): PageState {
    return this.deps.store.state;
  }

  private fail(err: unknown): void {
    this.deps.say(errorText(err), true);
  }

  // Unsaved edits of the open note go out before an operation that moves it.
  private async saveFirst(path: string): Promise<boolean> {
    const s = this.deps.session;
    if (path && s.path === path && s.unsaved) return s.savePending();
    return true;
  }

  // A note the window just moved: shown again under its new path when it was open.
  private async follow(from: string, to: string): Promise<void> {
    if (from && to && this.deps.session.path === from && from !== to) await this.deps.session.moved(from, to);
  }

  // --- Rename -----------------------------------------------------------------

  askRename = (path: string): void => this.deps.openView({ renameNote: path });

  // True when the dialog may close; a failure keeps it open.
  rename = async (path: string, typed: string): Promise<boolean> => {
    if (!(await this.saveFirst(path))) return false;
    let renamed: string;
    try {
      renamed = await VaultService.RenameNote(path, renameTarget(path, typed));
    } catch (err) {
      this.fail(err);
      return false;
    }
    this.deps.closeView('renameNote');
    await this.deps.refreshList();
    try {
      await this.follow(path, renamed);
    } catch (err) {
      this.fail(err);
    }
    this.deps.say(`Renamed to ${renamed}`);
    return true;
  };

  // --- Delete a note ----------------------------------------------------------

  askDelete = async (path: string): Promise<void> => {
    let assets: T.NoteAssets | null = null;
    try {
      assets = await VaultService.NoteAssets(path);
    } catch {
      assets = null;
    }
    this.deps.openView({ deleteNote: { path, assets } });
  };

  deleteNote = async (path: string): Promise<void> => {
    this.deps.closeView('deleteNote');
    let stopped = false;
    const share = this.state.share;
    if (share?.active && share.note === path) {
      try {
        await ShareService.StopShare();
      } catch (err) {
        this.deps.say(`Could not stop watching: ${errorText(err)}`, true);
        return;
      }
      stopped = true;
      await this.deps.readShare(false);
    }
    await this.transcriptWritten(path, stopped);
    try {
      await VaultService.DeleteNote(path);
    } catch (err) {
      this.fail(err);
      return;
    }
    await this.deps.refreshList();
    await this.deps.noteDeleted(path);
    this.deps.say(deletedText(path, stopped));
  };

  // A share that just stopped leaves its transcript to be written into the
  // note; deleting it meanwhile is refused, so the deletion waits and says so.
  // The share state names only one of the notes being transcribed, so right
  // after stopping this note's share any transcription counts.
  private async transcriptWritten(path: string, stopped: boolean): Promise<void> {
    const busy = () => {
      const s = this.state.share;
      return !!s?.transcribing && (stopped || (s.transcribingNote ?? '') === path);
    };
    if (!busy()) return;
    this.deps.say(`Waiting for the transcript of ${noteName(path)} to be written; the note is deleted right after.`);
    await new Promise<void>((resolve) => {
      const timer = setInterval(() => void this.deps.readShare(false), TRANSCRIPT_POLL_MS);
      const off = this.deps.store.subscribe(() => {
        if (busy()) return;
        off();
        clearInterval(timer);
        resolve();
      });
    });
  }

  // --- Move to a project --------------------------------------------------------

  askMove = async (path: string): Promise<void> => {
    await this.deps.refreshList();
    this.deps.openView({ moveNote: path });
  };

  moveTo = async (path: string, folder: string): Promise<void> => {
    this.deps.closeView('moveNote');
    try {
      const moved = await VaultService.MoveNoteToFolder(path, folder);
      await this.follow(path, moved);
      await this.deps.refreshList();
      this.deps.say(movedText(folder));
    } catch (err) {
      this.fail(err);
    }
  };

  // "Create a new folder…" in the move dialog.
  newFolderFor = (path: string): void => {
    this.deps.closeView('moveNote');
    void this.openProject('move', path);
  };

  // --- Project dialog -------------------------------------------------------------

  // new: no argument; move: the note; edit: the folder.
  openProject = async (mode: ProjectMode, target = ''): Promise<void> => {
    if (mode === 'edit') {
      let details: { folder: string; name: string; description: string };
      try {
        details = (await VaultService.ProjectDetailsOf(target)) as typeof details;
      } catch (err) {
        this.fail(err);
        return;
      }
      this.deps.openView({ project: { mode, folder: details.folder, name: details.name, topics: details.description } });
      return;
    }
    await this.deps.refreshList();
    this.deps.openView({ project: mode === 'move' ? { mode, note: target } : { mode } });
  };

  submitProject = async (submit: ProjectSubmit): Promise<void> => {
    const view = this.state.views.project;
    if (!view) return;
    this.deps.closeView('project');
    const { name, match } = submit;
    const topics = submit.topics.trim() === '' && match ? match.description : submit.topics;
    const note = view.note ?? '';
    try {
      if (match && view.mode !== 'edit') {
        await VaultService.SaveProject(match.folder, lastSegment(match.folder), topics);
        if (view.mode === 'move' && note) {
          const moved = await VaultService.MoveNoteToFolder(note, match.folder);
          await this.follow(note, moved);
          this.deps.say(movedText(match.folder));
        } else {
          this.deps.say(`Updated ${match.folder}`);
        }
      } else if (view.mode === 'edit') {
        const open = this.deps.session.path;
        if (!(await this.saveFirst(open))) return;
        const saved = (await VaultService.SaveProject(view.folder ?? '', name, topics)) as {
          folder: string;
          renamed: boolean;
          openNote?: string;
          error?: string;
        };
        if (saved.openNote) await this.follow(open, saved.openNote);
        this.deps.say(saved.renamed ? `Renamed to ${saved.folder}` : `Updated ${saved.folder}`);
        if (saved.error) this.deps.say(saved.error, true);
      } else if (view.mode === 'move') {
        const moved = await VaultService.FileNoteInto(note, name, topics);
        await this.follow(note, moved);
        this.deps.say(movedText(folderOf(moved)));
      } else {
        const project = await VaultService.CreateProject(name, topics);
        this.deps.say(`Created ${project.folder}`);
      }
    } catch (err) {
      this.fail(err);
    }
    await this.deps.refreshList();
  };

  // --- Folder deletion ----------------------------------------------------------------

  askDeleteFolder = async (folder: string): Promise<void> => {
    try {
      const plan = (await VaultService.FolderRemovalPlan(folder)) as FolderPlan;
      this.deps.openView({ folderPlan: plan });
    } catch (err) {
      this.fail(err);
    }
  };

  deleteFolder = async (folder: string): Promise<void> => {
    this.deps.closeView('folderPlan');
    try {
      await VaultService.DeleteFolder(folder);
      await this.deps.refreshList();
      this.deps.say(`Deleted ${folder}`);
    } catch (err) {
      this.fail(err);
    }
  };

  // --- An assistant's delete request ------------------------------------------------------

  readRequests = async (): Promise<void> => {
    let list: AgentRequest[] = [];
    try {
      list = ((await RequestService.Pending()) ?? []) as AgentRequest[];
    } catch {
      list = [];
    }
    if (list.length === 0) {
      this.deps.closeView('request');
      return;
    }
    let assets: T.NoteAssets | null = null;
    try {
      assets = await RequestService.Assets(list[0].path);
    } catch {
      assets = null;
    }
    this.deps.openView({ request: { list, assets, answering: '' } });
  };

  answer = async (req: AgentRequest, approve: boolean): Promise<void> => {
    const view = this.state.views.request;
    if (!view || view.answering) return;
    this.deps.openView({ request: { ...view, answering: req.id } });
    try {
      if (approve) await RequestService.Approve(req.id, req.path);
      else await RequestService.Deny(req.id);
      await this.deps.refreshList();
      if (approve) await this.deps.noteDeleted(req.path);
    } catch (err) {
      this.deps.say(`Could not answer that request: ${errorText(err)}`, true);
    }
    await this.readRequests();
  };

  // --- Leftovers of older layouts ------------------------------------------------------------

  findLeftovers = async (): Promise<void> => {
    let files: Leftover[] = [];
    try {
      files = ((await VaultService.FindProjectLeftovers())?.files ?? []) as Leftover[];
    } catch {
      return;
    }
    if (files.length > 0) this.deps.openView({ leftovers: { files, busy: false } });
  };

  cleanUp = async (): Promise<void> => {
    const view = this.state.views.leftovers;
    if (!view || view.busy) return;
    this.deps.openView({ leftovers: { ...view, busy: true } });
    let result: LeftoverCleanup;
    try {
      result = (await VaultService.CleanUpProjectLeftovers()) as LeftoverCleanup;
    } catch (err) {
      this.deps.openView({ leftovers: { ...view, busy: false } });
      this.deps.show(errorText(err));
      return;
    }
    this.deps.closeView('leftovers');
    await this.deps.refreshList();
    const said = cleanupText(result);
    if (said.error) this.deps.show(said.text);
    else this.deps.say(said.text);
  };
}
