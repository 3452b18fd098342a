// The setup sheet: where the notes live, then one watched window to show how
// slides are caught. A returning user without a vault sees only the first step.
import { useEffect, useRef, useState } from 'preact/hooks';
import type * as T from '../bridge/types';
import { vaultFileUrl } from '../editor/capture';
import { errorText } from '../page/errors';
import './setup.css';

export interface VaultFolderStepProps {
  vaultPath: string;
  defaultPath: string;
  returning: boolean;
  downloading: boolean;
  onUseDefaultFolder: () => Promise<T.VaultCreate>;
  onChooseFolder: () => Promise<T.VaultCreate>;
  onReveal: (folder: string) => void;
  // The system's files-and-folders privacy page; left out where there is none.
  onOpenFilesSettings?: () => void;
}

export interface TryItStepProps {
  sharing: boolean;
  reelCount: number;
  // Vault path of the newest frame.
  newest: string;
  newestAnalyzed: boolean;
  newestSelfie: boolean;
  onShare: () => void;
  onCaught: () => void;
  checkMs?: number;
}

export interface SetupSheetProps {
  onboarding: T.OnboardingState;
  vaultPath: string;
  downloading: boolean;
  sharing: boolean;
  reelCount: number;
  newestFrame: string;
  newestAnalyzed: boolean;
  newestSelfie: boolean;
  onUseDefaultFolder: () => Promise<T.VaultCreate>;
  onChooseFolder: () => Promise<T.VaultCreate>;
  onReveal: (folder: string) => void;
  onOpenFilesSettings?: () => void;
  onShare: () => void;
  onCaught: () => void;
  onFinish: () => void;
}

const STEPS = [
  { id: 'location', title: 'Where your notes live' },
  { id: 'try', title: 'Try it once' },
];

export function SetupSheet(p: SetupSheetProps) {
  const steps = p.onboarding.vaultOnly ? STEPS.slice(0, 1) : STEPS;
  const [at, setAt] = useState(0);
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => card.current?.focus(), []);
  const step = steps[at];
  const last = at === steps.length - 1;
  const noVault = !p.vaultPath;
  const next = () => (last ? p.onFinish() : setAt(at + 1));
  const nextLabel = !last ? 'Next' : p.onboarding.vaultOnly ? 'Open' : 'Start writing';
  return (
    <div class="modal-scrim" style={{ zIndex: 'var(--z-wizard)' }}>
      <div ref={card} class="modal-card setup-sheet" role="dialog" aria-modal="true" aria-label={step.title} tabIndex={-1}>
        <div class="setup-head">
          <h2 class="dialog-title">{step.title}</h2>
          {steps.length > 1 && (
            <div class="setup-dots" role="img" aria-label={`Step ${at + 1} of ${steps.length}`}>
              {steps.map((s, i) => (
                <span key={s.id} class={`setup-dot ${i < at ? 'done' : ''} ${i === at ? 'current' : ''}`} />
              ))}
            </div>
          )}
        </div>
        <div class="setup-body">
          {step.id === 'location' ? (
            <VaultFolderStep
              vaultPath={p.vaultPath}
              defaultPath={p.onboarding.defaultVaultPath}
              returning={p.onboarding.vaultOnly}
              downloading={p.downloading}
              onUseDefaultFolder={p.onUseDefaultFolder}
              onChooseFolder={p.onChooseFolder}
              onReveal={p.onReveal}
              onOpenFilesSettings={p.onOpenFilesSettings}
            />
          ) : (
            <TryItStep
              sharing={p.sharing}
              reelCount={p.reelCount}
              newest={p.newestFrame}
              newestAnalyzed={p.newestAnalyzed}
              newestSelfie={p.newestSelfie}
              onShare={p.onShare}
              onCaught={p.onCaught}
            />
          )}
        </div>
        <div class="setup-footer">
          {!(at === 0 && noVault) && (
            <button type="button" class="button quiet" onClick={p.onFinish}>
              {last ? 'Done' : 'Skip the rest'}
            </button>
          )}
          <span class="spacer" />
          {at > 0 && (
            <button type="button" class="button quiet" onClick={() => setAt(at - 1)}>
              Back
            </button>
          )}
          <button type="button" class="button primary" disabled={at === 0 && noVault} onClick={next}>
            {nextLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

type Failure = { denied: boolean; message: string } | null;

export function VaultFolderStep(p: VaultFolderStepProps) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<Failure>(null);

  const run = async (action: () => Promise<T.VaultCreate>) => {
    setBusy(true);
    setFailure(null);
    try {
      const made = await action();
      if (!made.ok && (made.message || made.denied)) setFailure({ denied: made.denied, message: made.message });
    } catch (err) {
      setFailure({ denied: false, message: errorText(err) });
    } finally {
      setBusy(false);
    }
  };
  const choose = () => void run(p.onChooseFolder);
  const useDefault = () => void run(p.onUseDefaultFolder);

  return (
    <div class="folder-step">
      {p.returning && (
        <>
          <p>
            The folder Pellinor was using is no longer there. It may have been moved or renamed, or it is on a drive or
            a synced folder that has not come back yet.
          </p>
          <p>Nothing was deleted. Point Pellinor at that folder again, or start a new one — your old notes stay as they are.</p>
        </>
      )}
      {p.vaultPath ? (
        <>
          <p>
            Your notes will be saved at <code class="setup-path">{p.vaultPath}</code>
          </p>
          <div class="setup-actions">
            <button type="button" class="button" disabled={busy} onClick={choose}>
              Use a different folder…
            </button>
            <button type="button" class="button quiet" disabled={busy} onClick={() => p.onReveal(p.vaultPath)}>
              Show me
            </button>
          </div>
        </>
      ) : (
        <>
          <div class="setup-actions">
            <button
              type="button"
              class={`button ${p.returning ? '' : 'primary'}`}
              disabled={busy}
              onClick={useDefault}
            >
              Use <code class="setup-path">{p.defaultPath}</code>
            </button>
            <button type="button" class={`button ${p.returning ? 'primary' : ''}`} disabled={busy} onClick={choose}>
              {p.returning ? 'Find my folder…' : 'Choose a folder…'}
            </button>
          </div>
          <p class="dialog-note">Pellinor only uses the folder you pick; nothing else on this computer is touched.</p>
          <p class="dialog-note">
            The speech and summary models download in the background, once. Everything works while they do.
          </p>
        </>
      )}
      {failure &&
        (failure.denied ? (
          <div class="setup-failure" role="alert">
            <p>
              <strong>The system refused access to that folder.</strong> Your user account may not write there: change
              the folder’s permissions, or keep your notes somewhere else.
            </p>
            <div class="setup-actions">
              {p.onOpenFilesSettings && (
                <button type="button" class="button" disabled={busy} onClick={p.onOpenFilesSettings}>
                  Open System Settings
                </button>
              )}
              <button type="button" class="button" disabled={busy} onClick={choose}>
                Pick somewhere else…
              </button>
            </div>
          </div>
        ) : (
          <div class="setup-failure" role="alert">
            <p>
              <strong>That folder could not be used.</strong> {failure.message}
            </p>
            <div class="setup-actions">
              <button type="button" class="button" disabled={busy} onClick={choose}>
                Pick somewhere else…
              </button>
            </div>
          </div>
        ))}
      <p class="dialog-note">Remember to back the folder up, with your backup tool or a synced folder.</p>
      {p.downloading && (
        <p class="dialog-note">
          About 6 GB of AI models are downloading in the background. Keep going — nothing waits on them.
        </p>
      )}
    </div>
  );
}

export function TryItStep({ checkMs = 8000, ...p }: TryItStepProps) {
  // Frames caught are those added since the step was shown (or since watching again).
  const [base, setBase] = useState(p.reelCount);
  const [waitedOut, setWaitedOut] = useState(false);
  const [arm, setArm] = useState(0);
  const told = useRef(false);
  const caught = Math.max(0, p.reelCount - base);

  useEffect(() => {
    if (caught > 0 && !told.current) {
      told.current = true;
      p.onCaught();
    }
  }, [caught]);

  const reading = caught > 0 && !p.newestAnalyzed;
  useEffect(() => {
    if (!reading || waitedOut) return;
    const t = setTimeout(() => setWaitedOut(true), checkMs);
    return () => clearTimeout(t);
  }, [reading, arm]);

  const again = () => {
    setBase(p.reelCount);
    setWaitedOut(false);
    told.current = false;
    setArm(arm + 1);
    p.onShare();
  };

  const picture = p.newest ? <img class="setup-shot" src={vaultFileUrl(p.newest)} alt="The caught frame" /> : null;
  let body;
  if (caught > 0 && p.newestAnalyzed && p.newestSelfie) {
    body = (
      <>
        <p>
          <strong>Oops! That was Pellinor itself.</strong>
        </p>
        <p>
          The share button shows over whatever window is in front, and pressing Watch put Pellinor in front. Click the
          window you want first, then watch.
        </p>
        {picture}
        <button type="button" class="button primary" onClick={again}>
          Watch a window again…
        </button>
      </>
    );
  } else if (reading && !waitedOut) {
    body = (
      <p>
        <strong>Caught a frame.</strong> Reading it…
      </p>
    );
  } else if (caught > 0) {
    body = (
      <>
        <p>{caught === 1 ? 'Got one.' : `Got ${caught}.`} It is in the reel at the bottom of the window.</p>
        <p>
          <strong>Watching has stopped.</strong>
        </p>
        {picture}
      </>
    );
  } else if (p.sharing) {
    body = (
      <p>
        <strong>Watching that window.</strong> Change what it shows — scroll, or go to the next slide — and a frame is
        kept once the picture settles.
      </p>
    );
  } else {
    body = (
      <button type="button" class="button primary" onClick={p.onShare}>
        Watch a window…
      </button>
    );
  }
  return (
    <div class="try-step">
      <p>Pick any window with something in it — a browser window, a PDF, a slide deck.</p>
      {body}
    </div>
  );
}
