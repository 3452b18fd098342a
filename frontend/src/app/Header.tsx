// The bar above the editor: the open note's name and folder, and the preview switch.
import { folderOf, noteName } from '../tree/tree';
import type { PageController } from './controller';
import { useStore } from './useStore';

// The Help menu's button, drawn only when no window has a menu bar.
function HelpButton({ c }: { c: PageController }) {
  const { menus, menu } = useStore(c.stores.dialogs, (s) => ({ menus: s.menus, menu: s.menu }));
  if (!menus?.help) return null;
  const open = menu?.id === 'help';
  return (
    <button
      type="button"
      class="help-menu-button"
      aria-haspopup="menu"
      aria-expanded={open}
      onClick={(e) => {
        const box = e.currentTarget.getBoundingClientRect();
        c.menus.open('help', '', box.right, box.bottom + 4, e.currentTarget);
      }}
    >
      Help
    </button>
  );
}

export function Header({ c }: { c: PageController }) {
  const { path, provisional, preview } = useStore(c.stores.notes, (s) => ({
    path: s.note.path,
    provisional: s.note.provisional,
    preview: s.preview.on,
  }));
  if (!path)
    return (
      <header class="header">
        <span class="spacer" />
        <HelpButton c={c} />
      </header>
    );
  const folder = folderOf(path);
  return (
    <header class="header">
      <button
        type="button"
        class={`note-name ${provisional ? 'provisional' : ''}`}
        title="Rename this note"
        onClick={() => c.vault.askRename(path)}
      >
        {noteName(path)}
      </button>
      {folder && <span class="note-folder">{folder}</span>}
      <span class="spacer" />
      <button
        type="button"
        class="preview-toggle"
        title={preview ? 'Back to editing (Ctrl+Shift+E)' : 'Preview this note as a document (Ctrl+Shift+E)'}
        onClick={c.preview.toggle}
      >
        {preview ? 'Edit' : 'Preview'} <kbd>Ctrl+Shift+E</kbd>
      </button>
      <HelpButton c={c} />
    </header>
  );
}
