// The help dialogs: diagnostics (facts, probes, the live log, the report and
// the encrypted log upload), the contact draft and the privacy switch. Every
// value from the program is set as text.
import { useEffect, useRef, useState } from 'preact/hooks';
import type * as T from '../bridge/types';
import { errorText } from '../page/errors';
import { CloseControl, Modal } from './Modal';
import './help.css';
import {
  CONTACT,
  contactForm,
  DIAG,
  filterLog,
  formatSize,
  idText,
  LOG_REFRESH_MS,
  logEmptyText,
  PRIVACY,
  probeButton,
  tone,
  type ContactView,
  type SendState,
} from './helpTexts';

// What the diagnostics dialog calls; the page passes the bound services.
export interface DiagnosticsPort {
  facts(): Promise<T.FactGroup[] | null>;
  probes(): Promise<T.ProbeDef[] | null>;
  logTail(): Promise<string[] | null>;
  logLocation(): Promise<string>;
  run(id: string): Promise<T.ProbeResult>;
  report(): Promise<string>;
  preview(): Promise<T.SupportPreview>;
  send(): Promise<T.SupportSent>;
  supportEmail(): Promise<string>;
  copy(text: string): Promise<void>;
}

function FactList({ facts }: { facts: T.Fact[] | null }) {
  return (
    <dl class="facts">
      {(facts ?? []).map((f, i) => (
        <div class="fact" key={i}>
          <dt>{f.label}</dt>
          <dd>
            <span class={`tone-${tone(f.status)}`}>{f.value}</span>
            {f.note && <span class="fact-note"> {f.note}</span>}
          </dd>
        </div>
      ))}
    </dl>
  );
}

export function DiagnosticsDialog({ port, onClose }: { port: DiagnosticsPort; onClose: () => void }) {
  const [error, setError] = useState('');
  const [groups, setGroups] = useState<T.FactGroup[]>([]);
  const [probes, setProbes] = useState<T.ProbeDef[]>([]);
  const [results, setResults] = useState<Record<string, T.ProbeResult>>({});
  const [running, setRunning] = useState('');
  const [lines, setLines] = useState<string[]>([]);
  const [location, setLocation] = useState('');
  const [filter, setFilter] = useState('');
  const [follow, setFollow] = useState(true);
  const [send, setSend] = useState<SendState>('idle');
  const [preview, setPreview] = useState<T.SupportPreview | null>(null);
  const [sent, setSent] = useState<T.SupportSent | null>(null);
  const [email, setEmail] = useState('');
  // A failed send is said beside the send button, and the focus goes there:
  // the dialog's error line may be scrolled far out of view.
  const [sendError, setSendError] = useState('');
  const sendErrorLine = useRef<HTMLParagraphElement>(null);
  const logBlock = useRef<HTMLPreElement>(null);

  useEffect(() => {
    let live = true;
    Promise.all([port.facts(), port.probes()]).then(
      ([f, p]) => {
        if (!live) return;
        setGroups(f ?? []);
        setProbes(p ?? []);
      },
      (err) => live && setError(errorText(err)),
    );
    port.logLocation().then((l) => live && setLocation(l), () => {});
    const readLog = () =>
      port.logTail().then(
        (l) => live && setLines(l ?? []),
        () => {},
      );
    void readLog();
    const timer = setInterval(readLog, LOG_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [port]);

  // Escape closes the dialog even when the focused button went away (Done, Cancel).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const shown = filterLog(lines, filter);
  const shownText = shown.join('\n');
  useEffect(() => {
    const el = logBlock.current;
    if (follow && el) el.scrollTop = el.scrollHeight;
  }, [shownText, follow]);

  const run = async (id: string) => {
    setRunning(id);
    try {
      const r = await port.run(id);
      setResults((old) => ({ ...old, [id]: r }));
      // A fact may report the probe's answer (the relay's reachability).
      port.facts().then(
        (f) => f && setGroups(f),
        () => {},
      );
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRunning('');
    }
  };
  const copyReport = async () => {
    try {
      await port.copy(await port.report());
    } catch (err) {
      setError(errorText(err));
    }
  };
  const askPreview = async () => {
    setError('');
    setSendError('');
    try {
      setPreview(await port.preview());
      setSend('confirm');
    } catch (err) {
      setError(errorText(err));
    }
  };
  const doSend = async () => {
    setSendError('');
    setSend('sending');
    try {
      const s = await port.send();
      setSent(s);
      setEmail(await port.supportEmail().catch(() => ''));
      setSend('done');
    } catch (err) {
      setSendError(errorText(err));
      setSend('idle');
    }
  };
  useEffect(() => {
    if (sendError) sendErrorLine.current?.focus();
  }, [sendError]);

  return (
    <Modal label={DIAG.title} layer="z-overlay" class="help-dialog" onEscape={onClose} onBackdrop={onClose}>
      <div class="dialog-head">
        <h2 class="dialog-title">{DIAG.title}</h2>
        <CloseControl onClose={onClose} />
      </div>
      <div class="help-body">
        {error && (
          <p class="error-line" role="alert">
            {error}
          </p>
        )}
        <p class="lede">
          {DIAG.lede} <span class="aside">{DIAG.ledeAside(location)}</span>
        </p>
        {groups.map((g) => (
          <section key={g.title}>
            <h3>{g.title}</h3>
            <FactList facts={g.facts} />
          </section>
        ))}
        <section>
          <h3>Probes</h3>
          <p>{DIAG.probesIntro}</p>
          {probes.map((p) => {
            const r = results[p.id];
            return (
              <div class="probe" key={p.id}>
                <p>
                  <b>{p.title}</b> {p.question}
                </p>
                <button type="button" class="button" disabled={running === p.id} onClick={() => void run(p.id)}>
                  {probeButton(p, running, r)}
                </button>
                {p.warning && <div class="warning-box">{p.warning}</div>}
                {p.setup && <p class="setup">Before running: {p.setup}</p>}
                {r && (
                  <div class="probe-result">
                    <p>
                      <span class={`tone-${tone(r.verdict)}`}>{r.verdict.toUpperCase()}</span> — {r.headline}
                    </p>
                    <FactList facts={r.detail} />
                    {r.asked && (
                      <p class="asked">
                        <b>Still unanswered:</b> {r.asked}
                      </p>
                    )}
                  </div>
                )}
              </div>
            );
          })}
        </section>
        <section>
          <h3>Log</h3>
          <p>
            {DIAG.logIntro} <span class="aside">{DIAG.logAside}</span>
          </p>
          <div class="log-tools">
            <input
              type="search"
              class="text-field"
              placeholder="Filter…"
              aria-label="Filter the log"
              value={filter}
              onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
            />
            <label>
              <input type="checkbox" checked={follow} onChange={(e) => setFollow((e.target as HTMLInputElement).checked)} />{' '}
              Follow
            </label>
          </div>
          {shown.length === 0 ? (
            <p class="faint">{logEmptyText(lines, shown)}</p>
          ) : (
            <pre class="log-block" ref={logBlock} aria-label="Application log">
              {shownText}
            </pre>
          )}
          {location && <p class="faint">Full file: {location}</p>}
        </section>
        <section>
          <h3>Sending this to support</h3>
          <p>{DIAG.sendIntro}</p>
          <div class="buttons">
            <button type="button" class="button" onClick={() => void copyReport()}>
              Copy report
            </button>
            {send === 'idle' && (
              <button type="button" class="button" onClick={() => void askPreview()}>
                Send the full log…
              </button>
            )}
          </div>
          {sendError && send === 'idle' && (
            <p class="error-line send-error" role="alert" tabIndex={-1} ref={sendErrorLine}>
              {sendError}
            </p>
          )}
          {send === 'confirm' && preview && (
            <div role="group" aria-label="What will be sent" class="send-preview">
              <p>{DIAG.uploads(preview.total, preview.relay)}</p>
              <ul>
                {(preview.files ?? []).map((f) => (
                  <li key={f.name}>
                    <code>{f.name}</code> <span class="faint">{formatSize(f.bytes)}</span>
                    <div class="fact-note">{f.contains}</div>
                  </li>
                ))}
              </ul>
              <div class="buttons">
                <button type="button" class="button primary" onClick={() => void doSend()}>
                  Encrypt and send
                </button>
                <button
                  type="button"
                  onClick={() => {
                    setPreview(null);
                    setSend('idle');
                  }}
                >
                  Cancel
                </button>
              </div>
            </div>
          )}
          {send === 'sending' && <p>{DIAG.sending}</p>}
          {send === 'done' && sent && (
            <div class="send-done">
              <p>
                {DIAG.sentBefore}
                <b>{email}</b>
                {DIAG.sentAfter}
              </p>
              <pre aria-label="Support code">{sent.code}</pre>
              <div class="buttons">
                <button type="button" class="button" onClick={() => void port.copy(sent.code).catch((err) => setError(errorText(err)))}>
                  Copy code
                </button>
                <button type="button" class="button" onClick={() => setSend('idle')}>
                  Done
                </button>
              </div>
            </div>
          )}
        </section>
      </div>
    </Modal>
  );
}

export function ContactDialog({
  view,
  copy,
  openLink,
  say,
  onClose,
}: {
  view: ContactView;
  copy: (text: string, what: string) => Promise<void>;
  openLink: (url: string) => Promise<unknown>;
  say: (text: string) => void;
  onClose: () => void;
}) {
  const form = contactForm(view.feedback);
  const d = view.details;
  const openMail = async () => {
    try {
      await openLink(d.mailto);
    } catch {
      // The draft's link is long and percent-encoded; the address is what to copy.
      say(CONTACT.mailFailed + d.email);
    }
  };
  return (
    <Modal label={form.title} layer="z-overlay" class="help-dialog contact" onEscape={onClose}>
      <h2 class="dialog-title">{form.title}</h2>
      <p>{form.lead}</p>
      <p>
        <code>{d.email}</code>
      </p>
      <p>{CONTACT.include}</p>
      <pre>{d.details}</pre>
      <div class="buttons">
        <button type="button" class="button" onClick={onClose}>
          Close
        </button>
        <button type="button" class="button" onClick={() => void copy(d.email, 'Address')}>
          Copy address
        </button>
        <button type="button" class="button" onClick={() => void copy(d.details, 'Details')}>
          Copy details
        </button>
        <button type="button" class="button primary" data-autofocus onClick={() => void openMail()}>
          Open in mail app
        </button>
      </div>
    </Modal>
  );
}

export function PrivacyDialog({
  state,
  setStatistics,
  resetID,
  reread,
  say,
  onClose,
}: {
  state: T.PrivacyState | null;
  setStatistics: (on: boolean) => Promise<T.PrivacyState>;
  resetID: () => Promise<T.PrivacyState>;
  reread: () => Promise<T.PrivacyState>;
  say: (text: string) => void;
  onClose: () => void;
}) {
  const [shown, setShown] = useState<T.PrivacyState | null>(state);
  const change = async (act: () => Promise<T.PrivacyState>) => {
    try {
      setShown(await act());
    } catch (err) {
      say(errorText(err));
      try {
        setShown(await reread());
      } catch {
        // The error above is what the user needs to see.
      }
    }
  };
  const id = shown?.id ?? '';
  return (
    <Modal label="Privacy" layer="z-overlay" class="help-dialog privacy" onEscape={onClose}>
      <h2 class="dialog-title">Privacy</h2>
      <p>{PRIVACY.intro}</p>
      <ul>
        {PRIVACY.events.map((e) => (
          <li key={e}>{e}</li>
        ))}
      </ul>
      <p>{PRIVACY.carries}</p>
      <label class="switch">
        <input
          type="checkbox"
          data-autofocus
          checked={shown?.enabled ?? true}
          onChange={(e) => void change(() => setStatistics((e.target as HTMLInputElement).checked))}
        />{' '}
        {PRIVACY.switchLabel}
      </label>
      <p>
        {PRIVACY.numberLabel}
        <code>{idText(id)}</code>{' '}
        <button type="button" class="button" disabled={id === ''} onClick={() => void change(resetID)}>
          Reset
        </button>
      </p>
      <div class="buttons">
        <button type="button" class="button primary" onClick={onClose}>
          Done
        </button>
      </div>
    </Modal>
  );
}
