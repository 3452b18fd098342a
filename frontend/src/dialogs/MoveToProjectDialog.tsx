// Moving a note into another folder, or on to a new project.
import { useState } from 'preact/hooks';
import { folderOf } from '../tree/tree';
import { Modal } from './Modal';
import './vault.css';
import { fileTitle, firstOtherFolder, folderLabel, moveButton, moveEntries, ROOT_LABEL, type MoveChoice } from './vaultTexts';

export function MoveToProjectDialog({
  path,
  folders,
  onMove,
  onNewFolder,
  onClose,
}: {
  path: string;
  folders: string[];
  onMove: (path: string, folder: string) => void;
  onNewFolder: (path: string) => void;
  onClose: () => void;
}) {
  const current = folderOf(path);
  const [choice, setChoice] = useState<MoveChoice>('folder');
  const [chosen, setChosen] = useState(() => firstOtherFolder(current, folders));
  const button = moveButton(choice, chosen, current);
  const submit = () => {
    if (button.disabled) return;
    if (choice === 'new') onNewFolder(path);
    else onMove(path, chosen);
  };
  return (
    <Modal label="Move to a project" layer="z-overlay" class="confirm move-dialog" light onEscape={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <h2 class="dialog-title">Move “{fileTitle(path)}”</h2>
        <p class="dialog-note">Now in {current === '' ? ROOT_LABEL : current}</p>
        <fieldset class="move-choices">
          <legend class="visually-hidden">Where should this note go?</legend>
          <label class="move-choice">
            <input
              type="radio"
              name="move-choice"
              checked={choice === 'folder'}
              data-autofocus
              onChange={() => setChoice('folder')}
            />
            <span>A folder</span>
          </label>
          <select
            class="text-field move-folders"
            aria-label="Folder"
            size={Math.min(8, folders.length + 1)}
            value={chosen}
            onFocus={() => setChoice('folder')}
            onMouseDown={() => setChoice('folder')}
            onChange={(e) => {
              setChoice('folder');
              setChosen(e.currentTarget.value);
            }}
          >
            {moveEntries(folders).map((f) => (
              <option key={f} value={f}>
                {folderLabel(f)}
                {f === current ? ' — current' : ''}
              </option>
            ))}
          </select>
          <label class="move-choice">
            <input type="radio" name="move-choice" checked={choice === 'new'} onChange={() => setChoice('new')} />
            <span>Create a new folder…</span>
          </label>
        </fieldset>
        <div class="dialog-buttons">
          <button type="button" class="button quiet" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="button primary" disabled={button.disabled}>
            {button.label}
          </button>
        </div>
      </form>
    </Modal>
  );
}
