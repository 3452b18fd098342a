// The bar above the editor: the open note's name and folder, and the preview switch.
import { folderOf, noteName } from '../tree/tree';
import type { PageController } from './controller';
import type { PageState } from './state';

// The Help menu's button, drawn only when no window has a menu bar.
function HelpButton({ state, c }: { state: PageState; c: PageController }) {
  if (!state.menus?.help) return null;
  const open = state.menu?.id === 'help';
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

export function Header({ state, c }: { state: PageState; c: PageController }) {
  const path = state.note.path;
  if (!path)
    return (
      <header class="header">
        <span class="spacer" />
        <HelpButton state={state} c={c} />
      </header>
    );
  const folder = folderOf(path);
  const preview = state.preview.on;
  return (
    <header class="header">
      <button
        type="button"
        class={`note-name ${state.note.provisional ? 'provisional' : ''}`}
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
      <HelpButton state={state} c={c} />
    </header>
  );
}
