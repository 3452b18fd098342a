// Choosing the vault without a window (the page in a browser): there is no
// folder picker, so the folder's path is typed here.
import { useState } from 'preact/hooks';
import type { VaultPathView } from '../app/state';
import { Modal } from './Modal';

export function VaultPathDialog({
  view,
  onOpen,
  onCancel,
}: {
  view: VaultPathView;
  onOpen: (path: string) => void;
  onCancel: () => void;
}) {
  const [path, setPath] = useState(view.path);
  return (
    <Modal label="Open a vault" layer="z-overlay" class="confirm" light onEscape={onCancel}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!view.busy) onOpen(path);
        }}
      >
        <h2 class="dialog-title">Open a vault</h2>
        <p class="dialog-text">
          No window is open to choose a folder in. Type the full path of the folder for your notes; a folder that is not
          there yet is made.
        </p>
        <label class="field-label" for="vault-path">
          Folder
        </label>
        <input
          id="vault-path"
          class="text-field"
          data-autofocus
          spellcheck={false}
          autocomplete="off"
          value={path}
          onInput={(e) => setPath(e.currentTarget.value)}
        />
        {view.error && <p class="error-text">{view.error}</p>}
        <div class="dialog-buttons">
          <button type="button" class="button quiet" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" class="button primary" disabled={view.busy || path.trim() === ''}>
            Open
          </button>
        </div>
      </form>
    </Modal>
  );
}
