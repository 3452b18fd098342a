// The left column: the vault bar, the note tree and the share panel's place.
import { ShareService } from '../bridge/api';
import type { Thumb } from '../capture/captureTexts';
import { SharePanel } from '../capture/SharePanel';
import { lastSegment } from '../tree/tree';
import type { PageController } from './controller';
import { ProjectIcon } from './icons';
import { NoteTree } from './NoteTree';
import type { PageState } from './state';

const readThumb = async (): Promise<Thumb | null> => (await ShareService.Thumbnail()) as Thumb | null;

export function Sidebar({ state, c }: { state: PageState; c: PageController }) {
  const vault = state.vaultPath;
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
        state={state}
        onOpen={c.openNote}
        onToggle={c.toggleFolder}
        onExpanded={c.setExpanded}
        onRename={c.vault.askRename}
        onDelete={(path) => void c.vault.askDelete(path)}
        onEditFolder={(folder) => void c.vault.openProject('edit', folder)}
      />
      <SharePanel
        share={state.share}
        readThumb={readThumb}
        canPhone={!!state.note.path}
        noCapture={state.noCapture}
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
