// The left column: the vault bar, the note tree and the share panel's place.
import { ShareService } from '../bridge/api';
import type { Thumb } from '../capture/captureTexts';
import { SharePanel } from '../capture/SharePanel';
import { lastSegment } from '../tree/tree';
import type { PageController } from './controller';
import { ProjectIcon } from './icons';
import { NoteTree } from './NoteTree';
import { useStore } from './useStore';

const readThumb = async (): Promise<Thumb | null> => (await ShareService.Thumbnail()) as Thumb | null;

export function Sidebar({ c }: { c: PageController }) {
  const tree = useStore(c.stores.notes, (s) => ({
    vaultPath: s.vaultPath,
    notes: s.notes,
    projects: s.projects,
    expanded: s.expanded,
    note: s.note,
    summaries: s.summaries,
  }));
  const { share, noCapture } = useStore(c.stores.meeting, (s) => ({ share: s.share, noCapture: s.noCapture }));
  const vault = tree.vaultPath;
  return (
    <aside class="sidebar">
      <div class="vault-bar">
        <button type="button" class="vault-button" title={vault || undefined} onClick={() => void c.vaults.choose()}>
          {vault ? lastSegment(vault.replace(/\/+$/, '')) : 'Choose vault…'}
        </button>
        <div class="vault-actions" data-tour="newnote">
          <button type="button" class="icon-button" title="New note (Ctrl+N)" aria-label="New note" disabled={!vault} onClick={c.newNote}>
            +
          </button>
          <button
            type="button"
            class="icon-button"
            title="New project — a folder for one project's meetings"
            aria-label="New project"
            disabled={!vault}
            onClick={() => void c.vault.openProject('new')}
          >
            <ProjectIcon />
          </button>
        </div>
      </div>
      <NoteTree
        state={{ ...tree, share }}
        onOpen={c.openNote}
        onToggle={c.toggleFolder}
        onExpanded={c.setExpanded}
        onRename={c.vault.askRename}
        onDelete={(path) => void c.vault.askDelete(path)}
        onEditFolder={(folder) => void c.vault.openProject('edit', folder)}
      />
      <SharePanel
        share={share}
        readThumb={readThumb}
        canPhone={!!tree.note.path}
        noCapture={noCapture}
        onShare={() => void c.share.startFlow()}
        onStop={() => void c.share.stop()}
        onPhone={() => void c.shortcuts.startPhoneCapture()}
        onShortcuts={() => c.set({ shortcuts: true })}
        onFeedback={() => void c.share.feedback()}
        exposeRead={c.share.exposeThumbRead}
      />
    </aside>
  );
}
