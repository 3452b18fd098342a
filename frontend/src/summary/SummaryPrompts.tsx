// The two questions around starting a summary: the offer under the editor after
// a recording, and the confirmation before a new summary replaces the note's.
import { Modal } from '../dialogs/Modal';
import { SUMMARIZE_AGAIN } from './summaryTexts';
import './summary.css';

export function SummaryOfferBar({ title, onSummarize, onNotNow }: { title: string; onSummarize(): void; onNotNow(): void }) {
  return (
    <div class="banner summary-offer" role="status">
      <span class="summary-offer-glyph" aria-hidden="true">
        📝
      </span>
      <div>
        <strong>{title} has no summary yet</strong>
        <br />
        Written on this computer from the note, its slides and what was said.
      </div>
      <div class="banner-actions">
        <button type="button" class="button primary" onClick={onSummarize}>
          Summarize
        </button>
        <button type="button" class="button quiet" onClick={onNotNow}>
          Not now
        </button>
      </div>
    </div>
  );
}

export function SummarizeAgainDialog({
  warning,
  edited,
  onCancel,
  onConfirm,
}: {
  warning: string;
  edited: boolean;
  onCancel(): void;
  onConfirm(): void;
}) {
  return (
    <Modal label={SUMMARIZE_AGAIN} layer="z-overlay" class="confirm" light onEscape={onCancel}>
      <h2 class="dialog-title">{SUMMARIZE_AGAIN}</h2>
      {warning && (
        <p class="dialog-text warn-text" role="alert">
          {warning}
        </p>
      )}
      <p class="dialog-text">
        Everything between the <code>pellinor:ai</code> markers is rebuilt from the slides and the transcript
        {edited ? ', and the edits you made to it are replaced' : ''}. Nothing you wrote outside them is read or changed.
      </p>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" data-autofocus onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="button primary" onClick={onConfirm}>
          Summarize again
        </button>
      </div>
    </Modal>
  );
}
