// Acknowledgements: the notable parts the program is built on, and the full
// licence texts of every component it uses or downloads.
import { useEffect, useState } from 'preact/hooks';
import type * as T from '../bridge/types';
import { errorText } from '../page/errors';
import { CloseControl, Modal } from './Modal';
import './help.css';

export interface CreditsPort {
  list(): Promise<T.Credit[] | null>;
  // The full notices; the port keeps them once read.
  notices(): Promise<string>;
}

export function CreditsDialog({ open, port, onClose }: { open: boolean; port: CreditsPort; onClose: () => void }) {
  if (!open) return null;
  return <CreditsCard port={port} onClose={onClose} />;
}

function CreditsCard({ port, onClose }: { port: CreditsPort; onClose: () => void }) {
  const [credits, setCredits] = useState<T.Credit[] | null>(null);
  const [full, setFull] = useState(false);
  const [notices, setNotices] = useState<string | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    port
      .list()
      .then((list) => live && setCredits(list ?? []))
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, [port]);

  const showFull = async () => {
    setFull(true);
    setError('');
    if (notices !== null) return;
    try {
      setNotices(await port.notices());
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <Modal label="Acknowledgements" layer="z-overlay" class="help-dialog credits" onEscape={onClose} onBackdrop={onClose}>
      <div class="dialog-head">
        <h2 class="dialog-title">Acknowledgements</h2>
        <CloseControl onClose={onClose} />
      </div>
      <div class="help-body">
        {full ? (
          error ? (
            <p class="error-text">{error}</p>
          ) : (
            <pre class="credits-notices">{notices ?? 'Loading…'}</pre>
          )
        ) : (
          <>
            <p class="lede">
              Pellinor is built on other people’s work. These are the notable parts; “Full licence texts” holds the full
              licence of every component Pellinor uses or downloads.
            </p>
            {error ? (
              <p class="error-text">{error}</p>
            ) : (
              <ul class="credits-list">
                {(credits ?? []).map((c) => (
                  <li key={c.name} class="credit">
                    <div>
                      <strong>{c.name}</strong> <span class="muted">{c.license}</span>
                    </div>
                    <div class="muted">{[c.role, c.holder].filter(Boolean).join(' · ')}</div>
                    {c.note && <div class="faint">{c.note}</div>}
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </div>
      <div class="credits-footer">
        {full ? (
          <>
            <button type="button" class="button quiet" onClick={() => (setFull(false), setError(''))}>
              Back
            </button>
            <span class="muted">Full licence texts, as MIT, BSD and Apache-2.0 each require.</span>
          </>
        ) : (
          <>
            <button type="button" class="button quiet" onClick={() => void showFull()}>
              Full licence texts
            </button>
            <span class="muted">Naming a licence is not the same as reproducing it.</span>
          </>
        )}
      </div>
    </Modal>
  );
}
