// The two questions the reel strip leads to: links found only on the slides
// about to be cleared, and deleting a meeting's slides and transcripts.
import { useState } from 'preact/hooks';
import { Modal } from '../dialogs/Modal';
import { deleteMaterialLabel, plural, type Link } from './captureTexts';

export function LinksAtRiskDialog({
  links,
  frames,
  onKeep,
  onCopy,
  onAddAndClear,
  onClearAnyway,
}: {
  links: Link[];
  frames: number;
  onKeep: () => void;
  onCopy: () => void;
  onAddAndClear: () => Promise<unknown>;
  onClearAnyway: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const title = 'These links are only on the slides';
  const one = links.length === 1;
  const slides = frames === 1 ? 'this slide' : `these ${frames} slides`;
  const read = one ? 'this link' : `these ${links.length} links`;
  return (
    <Modal label={title} layer="z-overlay" class="confirm links-at-risk" light onEscape={onKeep}>
      <h2 class="dialog-title">{title}</h2>
      <p class="dialog-text">
        Clearing removes {slides}. Pellinor read {read} off {frames === 1 ? 'it' : 'them'}, and your note does not mention{' '}
        {one ? 'it' : 'them'} yet, so once the pictures go, so does {one ? 'the link' : 'the list'}.
      </p>
      <ul class="risk-links">
        {links.map((l) => (
          <li key={`${l.type}:${l.value}`}>
            {l.value}
            {l.exact && ' — exact, from a QR code'}
            {l.chrome && ' — on nearly every slide'}
          </li>
        ))}
      </ul>
      <p class="dialog-note">Summarizing a note puts this list into it, which is the usual way these end up somewhere permanent.</p>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" data-autofocus disabled={busy} onClick={onKeep}>
          Keep the slides
        </button>
        <button type="button" class="button" disabled={busy} onClick={onCopy}>
          Copy links
        </button>
        <button
          type="button"
          class="button primary"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            try {
              await onAddAndClear();
            } finally {
              setBusy(false);
            }
          }}
        >
          Add to note and clear
        </button>
        <button type="button" class="button danger" disabled={busy} onClick={onClearAnyway}>
          Clear anyway
        </button>
      </div>
    </Modal>
  );
}

export function DeleteMeetingMaterialDialog({
  slides,
  transcripts,
  onCancel,
  onDelete,
}: {
  // Frames neither starred nor linked from the note.
  slides: number;
  transcripts: number;
  onCancel: () => void;
  onDelete: (slides: boolean, transcripts: boolean) => void;
}) {
  const [pickSlides, setPickSlides] = useState(false);
  const [pickTranscripts, setPickTranscripts] = useState(false);
  const s = pickSlides && slides > 0 ? slides : 0;
  const t = pickTranscripts && transcripts > 0 ? transcripts : 0;
  const title = "Delete this meeting's slides and transcripts";
  return (
    <Modal label={title} layer="z-overlay" class="confirm" light onEscape={onCancel}>
      <h2 class="dialog-title">{title}</h2>
      <label class="material-choice">
        <input type="checkbox" checked={pickSlides} disabled={slides === 0} onChange={(e) => setPickSlides(e.currentTarget.checked)} />
        <span>
          {slides === 0 ? 'No slides to delete' : plural(slides, 'captured slide')}
          {slides > 0 && <span class="choice-body">Starred slides and pictures your note links to are kept.</span>}
        </span>
      </label>
      <label class="material-choice">
        <input
          type="checkbox"
          checked={pickTranscripts}
          disabled={transcripts === 0}
          onChange={(e) => setPickTranscripts(e.currentTarget.checked)}
        />
        <span>
          {transcripts === 0 ? 'No transcripts' : plural(transcripts, 'transcript')}
          {transcripts > 0 && <span class="choice-body">Cannot be recovered: the recordings are already gone.</span>}
        </span>
      </label>
      <p class="dialog-note">Your note and its summary are kept.</p>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" data-autofocus onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="button danger" disabled={s === 0 && t === 0} onClick={() => onDelete(s > 0, t > 0)}>
          {deleteMaterialLabel(s, t)}
        </button>
      </div>
    </Modal>
  );
}
