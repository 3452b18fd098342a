// The reads that bring the page's state up to date with the services: the note
// list, backlinks, the share, the reel, the models and the update channel.
import { ChannelService, ModelService, ShareService, VaultService } from '../bridge/api';
import type * as T from '../bridge/types';
import { errorText } from '../page/errors';
import { noteName } from '../tree/tree';
import { DEBOUNCE_MS } from './host';
import type { PageStore, PageState } from './state';

export interface ReadDeps {
  store: PageStore;
  say(text: string, error?: boolean): void;
  // The open note's path, "" when none is open.
  notePath(): string;
  // Every share state as read (the summary offer watches them).
  shareRead?(share: T.ShareState): void;
}

export class PageReads {
  private listTimer: ReturnType<typeof setTimeout> | undefined;
  // Counts the reads of the share and of the reel: answers to a burst of
  // events can arrive out of order, and only the latest may be shown (an older
  // share state left standing would show "Choosing…" for a whole share).
  private shareReads = 0;
  private reelReads = 0;

  constructor(private deps: ReadDeps) {}

  private get state(): PageState {
    return this.deps.store.state;
  }

  private set(patch: Partial<PageState>): void {
    this.deps.store.set(patch);
  }

  dispose(): void {
    clearTimeout(this.listTimer);
  }

  // listed, when given, runs once the notes are in the page, before the
  // summary marks and the projects are read.
  refreshList = async (listed?: () => void): Promise<void> => {
    let notes: T.NoteInfo[] = [];
    try {
      notes = (await VaultService.ListNotes()) ?? [];
    } catch (err) {
      console.warn('note list:', errorText(err));
    }
    const own = (n: T.NoteInfo) => n.path.startsWith('_pellinor/');
    this.set({ notes: [...notes.filter((n) => !own(n)), ...notes.filter(own)] });
    listed?.();
    await Promise.all([
      VaultService.SummaryStates()
        .then((list) => {
          const summaries: Record<string, T.NoteSummary> = {};
          for (const s of list ?? []) summaries[s.path] = s;
          this.set({ summaries });
        })
        .catch((err) => console.warn('summary states:', errorText(err))),
      VaultService.Projects()
        .then((projects) => this.set({ projects: projects ?? [] }))
        .catch((err) => console.warn('projects:', errorText(err))),
    ]);
  };

  // Bursts of changes elsewhere in the vault refresh the list once.
  scheduleListRefresh = (): void => {
    clearTimeout(this.listTimer);
    this.listTimer = setTimeout(() => void this.refreshList(), DEBOUNCE_MS);
  };

  readBacklinks = async (): Promise<void> => {
    const path = this.deps.notePath();
    if (!path) {
      this.set({ backlinks: [] });
      return;
    }
    try {
      const links = (await VaultService.Backlinks(noteName(path))) ?? [];
      if (this.deps.notePath() === path) this.set({ backlinks: links });
    } catch (err) {
      console.warn('backlinks:', errorText(err));
      this.set({ backlinks: [] });
    }
  };

  readShare = async (atStart: boolean): Promise<void> => {
    const asked = ++this.shareReads;
    let share: T.ShareState;
    try {
      share = await ShareService.State();
    } catch (err) {
      if (asked !== this.shareReads) return;
      this.deps.say(`Could not read what is being watched: ${errorText(err)}`, true);
      return;
    }
    if (asked !== this.shareReads) return;
    const before = this.state.share;
    const patch: Partial<PageState> = { share };
    if (share.transcribing && !before?.transcribing) patch.transcribingSince = Date.now();
    this.set(patch);
    this.deps.shareRead?.(share);
    if (!atStart && (before?.note ?? '') !== (share.note ?? '')) void this.refreshList();
  };

  // The reel shows the note the share records into, else the open note.
  readReel = async (quiet: boolean): Promise<void> => {
    const note = this.state.share?.note || this.deps.notePath();
    const asked = ++this.reelReads;
    try {
      const [frames, links, transcripts] = await Promise.all([
        ShareService.ReelFrames(),
        ShareService.ReelLinks(),
        note ? ShareService.Transcripts(note) : Promise.resolve([]),
      ]);
      if (asked !== this.reelReads) return;
      this.set({ reel: { frames: frames ?? [], links: links ?? [], transcripts: transcripts ?? [] } });
    } catch (err) {
      if (!quiet) this.deps.say(`Could not read the reel: ${errorText(err)}`, true);
    }
  };

  showReel = async (path: string): Promise<void> => {
    try {
      await ShareService.ShowReelFor(path);
    } catch (err) {
      this.deps.say(`Could not read the reel: ${errorText(err)}`, true);
      return;
    }
    await this.readReel(false);
  };

  readModels = async (): Promise<void> => {
    try {
      this.set({ models: await ModelService.ModelStateOf() });
    } catch (err) {
      console.warn('model state:', errorText(err));
    }
  };

  readChannel = async (): Promise<T.ChannelState | null> => {
    try {
      const channel = await ChannelService.ChannelStateOf();
      this.set({ channel });
      return channel;
    } catch (err) {
      console.warn('channel state:', errorText(err));
      return null;
    }
  };
}
