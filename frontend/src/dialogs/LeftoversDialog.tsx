// The clean-up offered at start-up for what older releases left in the vault:
// files of a removed feature and folders hidden by their "_".
import { Modal } from './Modal';
import './vault.css';
import {
  leftoverButton,
  leftoverGroups,
  leftoverHeading,
  leftoverNote,
  leftoverWarning,
  type Leftover,
} from './vaultTexts';

export function LeftoversDialog({
  files,
  busy,
  onCleanUp,
  onClose,
}: {
  files: Leftover[];
  busy: boolean;
  onCleanUp: () => void;
  onClose: () => void;
}) {
  const groups = leftoverGroups(files);
  const warning = leftoverWarning(files);
  const heading = leftoverHeading(files);
  return (
    <Modal label={heading} layer="z-overlay" class="confirm leftovers" light onEscape={onClose}>
      <h2 class="dialog-title">{heading}</h2>
      {groups.files.length > 0 && (
        <section>
          <p class="dialog-text">
            Pellinor used to write a status file for each project folder. That feature is gone, and these files are still in
            your vault. Nothing reads them.
          </p>
          <ul class="leftover-list">
            {groups.files.map((l) => (
              <li key={l.path}>
                <code>{l.path}</code> {leftoverNote(l)}
              </li>
            ))}
          </ul>
          <p class="dialog-note">Your folders, notes and descriptions are not affected.</p>
        </section>
      )}
      {groups.folders.length > 0 && (
        <section>
          <p class="dialog-text">
            Folder names starting with <code>_</code> are reserved for Pellinor, so these do not show in the sidebar, Ctrl+O
            or search. Renaming them fixes that. Their contents move with them and links are updated.
          </p>
          <ul class="leftover-list">
            {groups.folders.map((l) => (
              <li key={l.path}>
                <code>{l.path}</code> {l.renameTo ? <>→ <code>{l.renameTo}</code></> : `— ${l.blocked}`}
              </li>
            ))}
          </ul>
        </section>
      )}
      {warning && <p class="dialog-text warning">{warning}</p>}
      <div class="dialog-buttons">
        <button type="button" class="button quiet" disabled={busy} onClick={onClose}>
          Not now
        </button>
        <button type="button" class="button primary" data-autofocus disabled={busy} onClick={onCleanUp}>
          {leftoverButton(files, busy)}
        </button>
      </div>
    </Modal>
  );
}
