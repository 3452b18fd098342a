// The summary-model dialog: the models this computer can run, rated, with
// download, switch and remove; a running download or check is polled.
import { useEffect, useState } from 'preact/hooks';
import type { SummaryModelOption, SummaryModelState, SwitchProgress } from '../bridge/types';
import { Modal } from '../dialogs/Modal';
import { errorText } from '../page/errors';
import {
  ASPECT_NAMES,
  gib,
  litBars,
  mainAction,
  mainEnabled,
  mainLabel,
  modelFailure,
  progressText,
  workingOn,
} from './modelTexts';
import './summary.css';

export const POLL_MS = 400;

// The calls the dialog makes; the three that change something answer the
// dialog's whole new state.
export interface SummaryModelPort {
  state(): Promise<SummaryModelState>;
  progress(): Promise<SwitchProgress>;
  download(id: string): Promise<SummaryModelState>;
  choose(id: string): Promise<SummaryModelState>;
  remove(id: string): Promise<SummaryModelState>;
  cancel(): Promise<unknown>;
}

export interface SummaryModelDialogProps {
  initial: SummaryModelState;
  port: SummaryModelPort;
  // An error toast, and a toast for a done operation.
  fail(text: string): void;
  tell(text: string): void;
  onClose(): void;
}

export function SummaryModelDialog({ initial, port, fail, tell, onClose }: SummaryModelDialogProps) {
  const [state, setState] = useState(initial);
  const [selected, setSelected] = useState(initial.current);
  const [local, setLocal] = useState<SwitchProgress | null>(null);
  const [removing, setRemoving] = useState('');
  const [downloading, setDownloading] = useState(false);
  const [switching, setSwitching] = useState(false);

  const options = state.options ?? [];
  const shown = local ?? (state.switching?.phase ? state.switching : null);
  const polling = workingOn(shown) || switching || downloading;

  useEffect(() => {
    if (!polling) return;
    let live = true;
    const t = setInterval(() => {
      port.progress().then(
        (p) => {
          if (live && p?.phase) setLocal(p);
        },
        () => {},
      );
    }, POLL_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [polling, port]);

  const reread = async () => {
    try {
      setState(await port.state());
    } catch (err) {
      console.warn('reading the summary model:', errorText(err));
    }
  };

  const choice = options.find((o) => o.id === selected);
  const action = mainAction(shown, choice, state.current);

  const download = async (o: SummaryModelOption) => {
    setLocal({ model: o.id, phase: 'downloading', bytes: 0, totalBytes: 0 });
    setDownloading(true);
    try {
      const next = await port.download(o.id);
      setState(next);
      if (next.options?.find((x) => x.id === o.id)?.installed) tell(`Downloaded ${o.label}. Choose it and press Switch to use it.`);
    } catch (err) {
      fail(modelFailure(errorText(err)).text);
      await reread();
    }
    // The answer carries what is left of the download (a failure, or nothing).
    setLocal(null);
    setDownloading(false);
  };

  const switchTo = async (o: SummaryModelOption) => {
    setSwitching(true);
    try {
      setState(await port.choose(o.id));
      tell(`Summaries will be written by ${o.label || o.id}.`);
    } catch (err) {
      fail(modelFailure(errorText(err), false).text);
      await reread();
    }
    setLocal(null);
    setSwitching(false);
  };

  const remove = async (o: SummaryModelOption) => {
    setRemoving(o.id);
    try {
      setState(await port.remove(o.id));
      tell(`Removed ${o.label || o.id}.`);
    } catch (err) {
      fail(errorText(err));
      await reread();
    }
    setRemoving('');
  };

  const cancel = () => port.cancel().catch((err) => fail(errorText(err)));

  const press = () => {
    if (!choice) return;
    if (action === 'download') void download(choice);
    else if (action === 'switch') void switchTo(choice);
  };

  // A download starts with its size known; a check or a switch has none.
  const failure = shown?.phase === 'failed' && shown.error ? modelFailure(shown.error, shown.totalBytes > 0) : null;
  const failedText = shown?.phase === 'failed' ? `${failure ? failure.text : 'That did not finish.'} Nothing was changed.` : '';

  return (
    <Modal label="Summary model" layer="z-overlay" class="model-dialog" onEscape={onClose}>
      <h2 class="dialog-title">Summary model</h2>
      <p class="dialog-lead">Which model on this computer writes your meeting summaries.</p>
      {state.unavailable ? (
        <>
          <p class="dialog-text">{state.error || 'No summary model can run on this computer.'}</p>
          <div class="dialog-buttons">
            <button type="button" class="button" data-autofocus onClick={onClose}>
              Close
            </button>
          </div>
        </>
      ) : (
        <>
          <div class="model-list" role="radiogroup" aria-label="Summary model">
            {options.map((o) => (
              <ModelRow
                key={o.id}
                o={o}
                checked={o.id === selected}
                progress={shown?.model === o.id && shown.phase === 'downloading' ? shown : null}
                removing={removing}
                locked={switching || removing !== ''}
                onSelect={() => setSelected(o.id)}
                onRemove={() => void remove(o)}
                onCancel={() => void cancel()}
              />
            ))}
          </div>
          {state.busy && <p class="dialog-note">A summary is being written right now. You can switch when it has finished.</p>}
          {shown?.phase === 'verifying' && <p class="dialog-note">Checking it runs on this computer…</p>}
          {failedText && (
            <div class="model-failure">
              <p class="dialog-note error-text" role="alert">
                {failedText}
              </p>
              {failure && (
                <details class="model-failure-detail">
                  <summary>Details</summary>
                  <pre>{failure.detail}</pre>
                </details>
              )}
            </div>
          )}
          <p class="dialog-note">Speed: time to summarize an hour-long meeting.</p>
          <div class="dialog-buttons">
            <button type="button" class="button quiet" data-autofocus onClick={onClose}>
              Close
            </button>
            <button
              type="button"
              class="button primary"
              disabled={!mainEnabled(action, choice, state, switching)}
              onClick={press}
            >
              {mainLabel(action, choice, switching)}
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}

function ModelRow({
  o,
  checked,
  progress,
  removing,
  locked,
  onSelect,
  onRemove,
  onCancel,
}: {
  o: SummaryModelOption;
  checked: boolean;
  progress: SwitchProgress | null;
  removing: string;
  locked: boolean;
  onSelect(): void;
  onRemove(): void;
  onCancel(): void;
}) {
  return (
    <div class={`model-row ${o.fits ? '' : 'unfit'}`}>
      <label class="model-name">
        <input type="radio" name="summary-model" value={o.id} checked={checked} disabled={!o.fits} onChange={onSelect} />
        <span>
          {o.label}
          {o.maker && <span class="muted"> ({o.maker})</span>}
        </span>
        {o.recommended && <span class="model-tag">default</span>}
        {o.current && <span class="model-tag">in use</span>}
      </label>
      <div class="model-ratings">
        {(o.ratings ?? []).map((r) => {
          const name = ASPECT_NAMES[r.aspect] ?? r.aspect;
          const lit = litBars(r.bars, r.level);
          return (
            <span key={r.aspect} class={`model-rating ${r.level}`} title={`${name}: ${r.label}`}>
              <span class="muted">{name}</span>
              <span class="rating-bars" aria-hidden="true">
                {[0, 1, 2].map((i) => (
                  <span key={i} class={`rating-bar ${i < lit ? 'lit' : ''}`} />
                ))}
              </span>
              {r.label}
            </span>
          );
        })}
      </div>
      <div class="model-facts">
        {!o.fits && <p class="warn-text">⚠ Needs more memory than this computer has: {o.minMemoryGB} GB.</p>}
        {o.installed ? (
          <p>
            Downloaded, {gib(o.installedBytes)}.{' '}
            <button type="button" class="button small quiet" disabled={locked} onClick={onRemove}>
              {removing === o.id ? 'Removing…' : `Remove and free ${gib(o.installedBytes)}`}
            </button>
          </p>
        ) : progress ? (
          <p class="model-progress">
            <progress max={1} aria-label={`Downloading ${o.label}`} {...(progress.totalBytes > 0 ? { value: progress.bytes / progress.totalBytes } : {})} />
            {progressText(progress)}{' '}
            <button type="button" class="button small quiet" onClick={onCancel}>
              Cancel
            </button>
          </p>
        ) : (
          o.fits && <p>{gib(o.downloadBytes)} to download.</p>
        )}
        {o.fits && !o.measured && <p class="muted">Its memory needs are an estimate, not a measurement.</p>}
      </div>
    </div>
  );
}
