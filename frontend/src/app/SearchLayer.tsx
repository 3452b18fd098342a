// The search panel and the quick switcher over the window.
import { switcherNotes } from '../search/order';
import { QuickSwitcher } from '../search/QuickSwitcher';
import { SearchPanel } from '../search/SearchPanel';
import { noteName } from '../tree/tree';
import type { PageController } from './controller';
import { useStore } from './useStore';

export function SearchLayer({ c }: { c: PageController }) {
  const { search, switcher } = useStore(c.stores.dialogs, (s) => ({ search: !!s.views.search, switcher: !!s.views.switcher }));
  const n = useStore(c.stores.notes, (s) => ({ notes: s.notes, path: s.note.path, hits: s.hits, backlinks: s.backlinks }));
  return (
    <>
      <SearchPanel
        open={search}
        hits={n.hits}
        backlinks={n.backlinks}
        currentTitle={n.path ? noteName(n.path) : ''}
        onQuery={c.finder.search}
        onPick={(path) => void c.finder.openHit(path)}
        onClose={() => c.closeView('search')}
      />
      <QuickSwitcher
        open={switcher}
        // Ordered only while shown: the notes store changes with every save.
        notes={switcher ? switcherNotes(n.notes, c.session.recent, n.path) : []}
        onPick={c.openNote}
        onCreate={c.createNote}
        onClose={() => {
          c.closeView('switcher');
          c.editor?.focus();
        }}
      />
    </>
  );
}
