// The vault's dialogs over the window: the folder path asked for without a
// window, renaming, deleting and moving notes, projects, removing a folder,
// leftovers of an earlier clean-up and the agents' requests.
import { LeftoversDialog } from '../dialogs/LeftoversDialog';
import { MoveToProjectDialog } from '../dialogs/MoveToProjectDialog';
import { DeleteNoteDialog, FolderDeleteDialog, RenameDialog, RequestDialog } from '../dialogs/NoteDialogs';
import { ProjectDialog } from '../dialogs/ProjectDialog';
import { VaultPathDialog } from '../dialogs/VaultPathDialog';
import { isHidden } from '../tree/tree';
import type { PageController } from './controller';
import { useStore } from './useStore';

export function NoteDialogLayer({ c }: { c: PageController }) {
  const v = useStore(c.stores.dialogs, (s) => s.views);
  const projects = useStore(c.stores.notes, (s) => s.projects);
  return (
    <>
      {v.vaultPath && (
        // Asked for from the setup sheet it shows over the sheet.
        <div class="vault-path-layer" style={v.setupSheet ? { '--z-overlay': 'calc(var(--z-wizard) + 5)' } : undefined}>
          <VaultPathDialog
            view={v.vaultPath}
            onOpen={(path) => void c.vaults.openAt(path)}
            onCancel={() => c.closeView('vaultPath')}
          />
        </div>
      )}
      {v.renameNote && (
        <RenameDialog key={v.renameNote} path={v.renameNote} onRename={c.vault.rename} onClose={() => c.closeView('renameNote')} />
      )}
      {v.deleteNote && (
        <DeleteNoteDialog
          path={v.deleteNote.path}
          assets={v.deleteNote.assets}
          onDelete={(path) => void c.vault.deleteNote(path)}
          onClose={() => c.closeView('deleteNote')}
        />
      )}
      {v.moveNote && (
        <MoveToProjectDialog
          key={v.moveNote}
          path={v.moveNote}
          folders={projects.map((p) => p.folder).filter((f) => f !== '' && !isHidden(f))}
          onMove={(path, folder) => void c.vault.moveTo(path, folder)}
          onNewFolder={c.vault.newFolderFor}
          onClose={() => c.closeView('moveNote')}
        />
      )}
      {v.project && (
        <ProjectDialog
          key={`${v.project.mode}:${v.project.folder ?? ''}:${v.project.note ?? ''}`}
          view={v.project}
          projects={projects}
          onSubmit={(submit) => void c.vault.submitProject(submit)}
          onClose={() => c.closeView('project')}
        />
      )}
      {v.folderPlan && (
        <FolderDeleteDialog
          plan={v.folderPlan}
          onDelete={(folder) => void c.vault.deleteFolder(folder)}
          onClose={() => c.closeView('folderPlan')}
        />
      )}
      {v.leftovers && !v.request && (
        <LeftoversDialog
          files={v.leftovers.files}
          busy={v.leftovers.busy}
          onCleanUp={() => void c.vault.cleanUp()}
          onClose={() => c.closeView('leftovers')}
        />
      )}
      {v.request && (
        <RequestDialog
          list={v.request.list}
          assets={v.request.assets}
          answering={v.request.answering}
          onAnswer={(req, approve) => void c.vault.answer(req, approve)}
        />
      )}
    </>
  );
}
