// The small prompt after a finished summary: a thumbs-up or thumbs-down, and
// after a thumbs-up a link to pass on.
import './summary.css';

export interface SummaryRatingNudgeProps {
  thanked: boolean;
  onRate(up: boolean): void;
  onCopyLink(): void;
  onClose(rated: boolean): void;
}

export function SummaryRatingNudge({ thanked, onRate, onCopyLink, onClose }: SummaryRatingNudgeProps) {
  return (
    <div class="rating-nudge" role="status" aria-label="Summary feedback">
      {thanked ? (
        <>
          <span>Glad it helped! Know someone who sits through a lot of meetings? Send them Pellinor.</span>
          <button type="button" class="button small" onClick={onCopyLink}>
            Copy link to share
          </button>
        </>
      ) : (
        <>
          <span>How was this summary?</span>
          <button type="button" class="icon-button" aria-label="Good summary" title="Good summary" onClick={() => onRate(true)}>
            👍
          </button>
          <button type="button" class="icon-button" aria-label="Poor summary" title="Poor summary" onClick={() => onRate(false)}>
            👎
          </button>
        </>
      )}
      <button type="button" class="icon-button" aria-label="Close" title="Close" onClick={() => onClose(thanked)}>
        ✕
      </button>
    </div>
  );
}
