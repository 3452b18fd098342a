// The software-update window of a page without a window around it: the step
// of a check or an install as the program words it.
import type * as T from '../bridge/types';
import { Modal } from './Modal';

export function UpdateDialog({ view, onClose }: { view: T.UpdateWindow; onClose: () => void }) {
  const busy = view.state === 'checking' || view.state === 'downloading';
  const known = typeof view.progress === 'number' && view.progress >= 0;
  return (
    <Modal label="Software Update" layer="z-overlay" class="update-dialog" onEscape={onClose}>
      <h2 class="dialog-title">{view.title}</h2>
      {view.message && <p class="update-message">{view.message}</p>}
      {busy &&
        (known ? (
          <progress class="update-bar" max={1} value={view.progress} aria-label={view.title} />
        ) : (
          <progress class="update-bar" aria-label={view.title} />
        ))}
      <div class="dialog-buttons">
        <button type="button" class="button" data-autofocus onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}
