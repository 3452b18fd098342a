// What a meeting left behind and the phone's way in: the phone capture's QR
// code, a note's transcripts (read-only), and recordings whose note is gone.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CloseControl, Modal } from '../dialogs/Modal';
import { errorText } from '../page/errors';
import {
  countdown,
  paragraphs,
  paragraphsText,
  plural,
  shortLength,
  transcriptDuration,
  type TranscriptBody,
  type TranscriptMeta,
} from './captureTexts';

export interface OrphanRecording {
  stamp: string;
  note: string;
  recordedAt: string;
  seconds: number;
  sources: string[] | null;
  deletedInDays: number;
}

const localDateTime = (rfc3339: string): string => {
  const d = new Date(rfc3339);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
};

export function PhoneQrDialog({
  qr,
  noteTitle,
  expiresInSeconds,
  onCancel,
}: {
  qr: string;
  noteTitle: string;
  expiresInSeconds: number;
  onCancel: () => void;
}) {
  const [left, setLeft] = useState(expiresInSeconds);
  useEffect(() => {
    setLeft(expiresInSeconds);
    const t = setInterval(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(t);
  }, [qr, expiresInSeconds]);
  const c = countdown(left);
  return (
    <Modal label="Capture via Phone" layer="z-overlay" class="confirm phone-qr" onEscape={onCancel}>
      <p class="dialog-lead">Scan to add a photo to</p>
      <h2 class="dialog-title">{noteTitle}</h2>
      <img class="qr" src={`data:image/png;base64,${qr}`} alt="Capture QR code" />
      <p class="dialog-note">The spot in your note is already saved</p>
      <p class={`countdown ${c.soon ? 'soon' : ''}`} role="timer">
        {c.text}
      </p>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" data-autofocus onClick={onCancel}>
          Cancel (Esc)
        </button>
      </div>
      <p class="dialog-foot">The link stays in your note — press Backspace on the chip to remove it.</p>
    </Modal>
  );
}

export function TranscriptsDialog({
  list,
  noteTitle,
  read,
  copy,
  onDelete,
  onClose,
}: {
  // Newest first.
  list: TranscriptMeta[];
  noteTitle: string;
  read: (path: string) => Promise<TranscriptBody>;
  copy: (text: string) => void;
  onDelete: (path: string, name: string) => void;
  onClose: () => void;
}) {
  const [shown, setShown] = useState('');
  const [body, setBody] = useState<{ path: string; t: TranscriptBody | null; error: string } | null>(null);
  const current = list.some((t) => t.vaultPath === shown) ? shown : (list[0]?.vaultPath ?? '');
  useEffect(() => {
    if (!current) return;
    let live = true;
    setBody(null);
    read(current)
      .then((t) => live && setBody({ path: current, t, error: '' }))
      .catch((err) => live && setBody({ path: current, t: null, error: errorText(err) }));
    return () => {
      live = false;
    };
  }, [current, read]);
  // A transcript deleted takes its buttons, and the focus with them, away:
  // the dialog keeps the focus so its keys still work.
  const head = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const focused = document.activeElement;
    if (!focused || focused === document.body) head.current?.closest<HTMLElement>('[role="dialog"]')?.focus();
  }, [list]);
  const meta = list.find((t) => t.vaultPath === current);
  const t = body?.path === current ? body.t : null;
  const ps = t && !t.empty ? paragraphs(t) : [];
  const named = (m: TranscriptMeta) => [m.label, localDateTime(m.recordedAt)].filter(Boolean).join(', ');
  return (
    <Modal label="Session transcript" layer="z-overlay" class="transcripts" light onEscape={onClose} onBackdrop={onClose}>
      <div class="dialog-head" ref={head}>
        <h2 class="dialog-title">Transcript — {noteTitle || 'this note'}</h2>
        <CloseControl onClose={onClose} />
      </div>
      {list.length === 0 ? (
        <p class="dialog-text">
          No transcript yet for this note. Turn on Transcribe in the slides panel before you share a window, and one is written
          when the share ends.
        </p>
      ) : (
        <>
          {list.length > 1 && (
            <div class="tabs" role="tablist">
              {list.map((m) => (
                <button
                  key={m.vaultPath}
                  type="button"
                  role="tab"
                  aria-selected={m.vaultPath === current}
                  class={`tab ${m.vaultPath === current ? 'on' : ''}`}
                  onClick={() => setShown(m.vaultPath)}
                >
                  {m.label} {localDateTime(m.recordedAt)}
                </button>
              ))}
            </div>
          )}
          {body?.path === current && body.error ? (
            <p class="dialog-text error">{body.error}</p>
          ) : !t || !meta ? (
            <p class="dialog-text">…</p>
          ) : (
            <div class="transcript">
              <p class="transcript-meta">
                {named(meta)}
                {meta.durationSeconds > 0 && ` · ${transcriptDuration(meta.durationSeconds)}`}
                {meta.speakers > 0 && ` · ${plural(meta.speakers, 'speaker')}`}
              </p>
              {t.caveat && <p class="dialog-note">{t.caveat}</p>}
              {t.empty ? (
                <p class="dialog-text">No speech was recognised in this recording.</p>
              ) : (
                <div class="transcript-body">
                  {ps.map((p, i) => (
                    <p key={i}>
                      {p.speaker && <strong>{p.speaker}</strong>}
                      {p.speaker && ' '}
                      {p.text}
                    </p>
                  ))}
                </div>
              )}
            </div>
          )}
          <div class="dialog-buttons transcript-foot">
            {t && !t.empty && (
              <button type="button" class="button quiet" onClick={() => copy(paragraphsText(ps))}>
                Copy transcript
              </button>
            )}
            {meta && (
              <button type="button" class="button quiet" onClick={() => onDelete(meta.vaultPath, named(meta))}>
                Delete this one
              </button>
            )}
            <span class="hint">Read-only.</span>
          </div>
        </>
      )}
    </Modal>
  );
}

const dayAndTime = (rfc3339: string): string => {
  const d = new Date(rfc3339);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
};

export function OrphanAudioDialog({
  list,
  noteTitle,
  working,
  onRescue,
  onDelete,
  onClose,
}: {
  list: OrphanRecording[];
  // The note open in the editor; empty when none.
  noteTitle: string;
  working: string;
  onRescue: (stamp: string) => void;
  onDelete: (stamp: string) => void;
  onClose: () => void;
}) {
  const title = 'Recordings with no note';
  const busy = working !== '';
  return (
    <Modal label={title} layer="z-overlay" class="orphans" light onEscape={onClose}>
      <h2 class="dialog-title">{title}</h2>
      <p class="dialog-text">
        Pellinor recorded these meetings, and the note each belongs to is gone — so nothing was transcribed and the audio is still
        in your vault. It is deleted automatically after seven days.
      </p>
      <ul class="orphan-list">
        {list.map((o) => (
          <li key={o.stamp} class="orphan-row">
            <span class="orphan-when">{dayAndTime(o.recordedAt)}</span>
            <span class="orphan-what">
              {shortLength(o.seconds)} · {(o.sources ?? []).join(' + ')}
              {o.note && ` · was ${o.note}`}
            </span>
            <span class="orphan-left">Deleted in {plural(o.deletedInDays, 'day')}</span>
            {noteTitle && (
              <button
                type="button"
                class="button small"
                disabled={busy}
                title="Transcribe it into the note you have open. The audio then goes, as it does for every transcript."
                onClick={() => onRescue(o.stamp)}
              >
                {working === o.stamp ? 'Transcribing…' : `Transcribe into ${noteTitle}`}
              </button>
            )}
            <button type="button" class="button small danger" disabled={busy} onClick={() => onDelete(o.stamp)}>
              Delete
            </button>
          </li>
        ))}
      </ul>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" data-autofocus disabled={busy} onClick={onClose}>
          Not now
        </button>
      </div>
    </Modal>
  );
}
