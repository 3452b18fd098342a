// The small vault dialogs: rename a note, confirm deleting a note, delete a
// folder, and an assistant's request to delete a note. Every path, name and
// reason is set as text.
import { useState } from 'preact/hooks';
import type { NoteAssets } from '../bridge/types';
import { Modal } from './Modal';
import './vault.css';
import {
  assetsDetail,
  canRename,
  deleteQuestion,
  fileTitle,
  folderQuestion,
  renameProblem,
  renameWhere,
  requestTexts,
  type AgentRequest,
  type FolderPlan,
} from './vaultTexts';

export const RENAME_TIP =
  'New notes are named after the time they were made. Summarizing a meeting offers a name and a project folder for it.';

export function RenameDialog({
  path,
  onRename,
  onClose,
}: {
  path: string;
  // Resolves true when the dialog may close.
  onRename: (path: string, name: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const [name, setName] = useState(fileTitle(path));
  const [busy, setBusy] = useState(false);
  const problem = renameProblem(name);
  const enabled = canRename(path, name, busy);
  const submit = async () => {
    if (!enabled) return;
    setBusy(true);
    const done = await onRename(path, name.trim());
    if (!done) setBusy(false);
  };
  return (
    <Modal label="Rename note" layer="z-overlay" class="confirm" light onEscape={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2 class="dialog-title">Rename note</h2>
        <label class="field-label" for="rename-name">
          Name
        </label>
        <input
          id="rename-name"
          class="text-field"
          data-autofocus
          spellcheck={false}
          autocomplete="off"
          value={name}
          onInput={(e) => setName(e.currentTarget.value)}
        />
        {problem ? <p class="error-text">{problem}</p> : <p class="dialog-note">{renameWhere(path)}</p>}
        <p class="dialog-note">{RENAME_TIP}</p>
        <div class="dialog-buttons">
          <button type="button" class="button quiet" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="button primary" disabled={!enabled}>
            {busy ? 'Renaming…' : 'Rename'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function DeleteNoteDialog({
  path,
  assets,
  onDelete,
  onClose,
}: {
  path: string;
  assets: NoteAssets | null;
  onDelete: (path: string) => void;
  onClose: () => void;
}) {
  const detail = assetsDetail(assets);
  return (
    <Modal label="Confirm delete" layer="z-overlay" class="confirm" light onEscape={onClose}>
      <h2 class="dialog-title">{deleteQuestion(path)}</h2>
      <p class="dialog-text">
        {detail ?? (
          <>
            Any images in the shared <code>attachments</code> folder stay.
          </>
        )}
      </p>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" data-autofocus onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="button danger" onClick={() => onDelete(path)}>
          Delete
        </button>
      </div>
    </Modal>
  );
}

export function FolderDeleteDialog({
  plan,
  onDelete,
  onClose,
}: {
  plan: FolderPlan;
  onDelete: (folder: string) => void;
  onClose: () => void;
}) {
  const { title, detail } = folderQuestion(plan);
  return (
    <Modal label="Delete folder" layer="z-overlay" class="confirm" light onEscape={onClose}>
      <h2 class="dialog-title">{title}</h2>
      <p class="dialog-text">{detail}</p>
      <div class="dialog-buttons">
        {plan.removable ? (
          <>
            <button type="button" class="button quiet" data-autofocus onClick={onClose}>
              Cancel
            </button>
            <button type="button" class="button danger" onClick={() => onDelete(plan.folder)}>
              Delete
            </button>
          </>
        ) : (
          <button type="button" class="button primary" data-autofocus onClick={onClose}>
            OK
          </button>
        )}
      </div>
    </Modal>
  );
}

// No Escape and no close: it goes away only with the answer.
export function RequestDialog({
  list,
  assets,
  answering,
  onAnswer,
}: {
  list: AgentRequest[];
  assets: NoteAssets | null;
  answering: string;
  onAnswer: (req: AgentRequest, approve: boolean) => void;
}) {
  const req = list[0];
  const t = requestTexts(req, assets, list.length - 1);
  const busy = answering === req.id;
  return (
    <Modal label="A request from your assistant" layer="z-overlay" class="confirm" light>
      <h2 class="dialog-title">{t.question}</h2>
      {t.reason && <p class="dialog-text request-reason">{t.reason}</p>}
      <p class="dialog-text">{t.detail}</p>
      {t.more && <p class="dialog-note">{t.more}</p>}
      <div class="dialog-buttons">
        <button type="button" class="button quiet" data-autofocus disabled={busy} onClick={() => onAnswer(req, false)}>
          No
        </button>
        <button type="button" class="button danger" disabled={busy} onClick={() => onAnswer(req, true)}>
          Delete it
        </button>
      </div>
    </Modal>
  );
}
