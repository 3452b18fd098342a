// The release channel: which updates this copy is offered. The choice takes
// effect at the next start.
import { useEffect, useState } from 'preact/hooks';
import type * as T from '../bridge/types';
import { Modal } from './Modal';
import './help.css';

export interface ChannelDialogProps {
  open: boolean;
  info: T.ChannelState | null;
  // Resolves once the switch is done (or failed; the caller says so).
  onChoose: (id: string) => Promise<void>;
  onClose: () => void;
}

export function ChannelDialog({ open, info, onChoose, onClose }: ChannelDialogProps) {
  if (!open || !info) return null;
  return <ChannelCard info={info} onChoose={onChoose} onClose={onClose} />;
}

// Made anew on each opening, so the choice starts at the saved channel.
function ChannelCard({ info, onChoose, onClose }: Omit<ChannelDialogProps, 'open' | 'info'> & { info: T.ChannelState }) {
  const [choice, setChoice] = useState(info.channel);
  const [busy, setBusy] = useState(false);
  useEffect(() => setChoice(info.channel), [info]);

  const chosen = info.options.find((o) => o.id === choice);
  const differs = choice !== info.channel;
  const choose = async () => {
    if (busy || !differs) return;
    setBusy(true);
    try {
      await onChoose(choice);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="Release channel" layer="z-overlay" class="channel-dialog" onEscape={onClose}>
      <h2 class="dialog-title">Release channel</h2>
      <p class="dialog-lead">Which updates this copy of Pellinor is offered.</p>
      <div class="channel-options" role="radiogroup" aria-label="Release channel">
        {info.options.map((o) => (
          <label key={o.id} class="channel-option">
            <input
              type="radio"
              name="channel"
              value={o.id}
              checked={choice === o.id}
              disabled={busy}
              onChange={() => setChoice(o.id)}
            />
            <span>
              <strong>{o.label}</strong>
              <span class="muted"> {o.blurb}</span>
            </span>
          </label>
        ))}
      </div>
      {info.pendingRestart && (
        <p class="dialog-note">Saved. Pellinor is still checking the previous channel until you quit and reopen it.</p>
      )}
      <div class="dialog-buttons">
        <button type="button" class="button quiet" onClick={onClose}>
          Close
        </button>
        <button type="button" class="button primary" disabled={!differs || busy} onClick={() => void choose()}>
          {differs ? `Switch to ${chosen?.label || choice}` : 'Saved'}
        </button>
      </div>
    </Modal>
  );
}
