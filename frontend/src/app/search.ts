// The search panel's searches and how a hit is opened.
import { VaultService } from '../bridge/api';
import type * as T from '../bridge/types';
import { firstMatch } from '../search/snippet';
import type { OpenOutcome } from '../session/session';
import { isHidden } from '../tree/tree';
import type { EditorHandle } from './editor';
import { DEBOUNCE_MS } from './host';
import type { PageStore } from './state';

export interface SearchDeps {
  store: PageStore;
  open(path: string): Promise<OpenOutcome>;
  editor(): EditorHandle | null;
}

export class NoteSearch {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private seq = 0;
  private query = '';

  constructor(private deps: SearchDeps) {}

  dispose(): void {
    clearTimeout(this.timer);
  }

  // Blank clears at once, else 120 ms after the last keystroke.
  search = (query: string): void => {
    const { store } = this.deps;
    this.query = query;
    clearTimeout(this.timer);
    const seq = ++this.seq;
    if (query.trim() === '') {
      store.set({ hits: [] });
      return;
    }
    this.timer = setTimeout(async () => {
      let hits: T.Hit[] = [];
      try {
        hits = ((await VaultService.Search(query)) ?? []).filter((h) => !isHidden(h.path));
      } catch {
        hits = [];
      }
      if (seq === this.seq) store.set({ hits });
    }, DEBOUNCE_MS);
  };

  // A hit opens its note with the first match selected and in view.
  openHit = async (path: string): Promise<void> => {
    const hit = this.deps.store.state.hits.find((h) => h.path === path);
    const query = this.query;
    const outcome = await this.deps.open(path);
    const editor = this.deps.editor();
    if (!hit || !editor || (outcome !== 'opened' && outcome !== 'same')) return;
    const match = firstMatch(editor.getDoc(), query, hit.snippet);
    if (match) editor.select(match.from, match.to);
  };
}
