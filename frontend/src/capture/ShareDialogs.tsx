// The two questions before a share starts: where the slides go (when the open
// note already holds a meeting) and what is recorded.
import { useState } from 'preact/hooks';
import { Modal } from '../dialogs/Modal';
import { audioChoice, choiceFlags, confirmLabel, targetHolds, targetLastIn, type AudioChoice, type ShareTarget } from './captureTexts';

export function ShareTargetDialog({
  target,
  onCancel,
  onFresh,
  onContinue,
}: {
  target: ShareTarget;
  onCancel: () => void;
  onFresh: () => void;
  onContinue: () => void;
}) {
  const title = 'Where should these slides go?';
  return (
    <Modal label={title} layer="z-share" class="confirm share-dialog" light onEscape={onCancel}>
      <h2 class="dialog-title">{title}</h2>
      <p class="dialog-text">
        <strong>{target.title}</strong> already holds {targetHolds(target)}, and you were last in it {targetLastIn(target.idleMinutes)}.
      </p>
      <p class="dialog-text">If you stopped or crashed part way through and are picking it back up, keep using it.</p>
      <p class="dialog-text">If this is a new meeting, a new note keeps the two apart.</p>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="button" data-autofocus onClick={onFresh}>
          Start a new note
        </button>
        <button type="button" class="button primary" onClick={onContinue}>
          Capture to current note
        </button>
      </div>
    </Modal>
  );
}

const CHOICES: Array<{ id: AudioChoice; label: string; body?: () => preact.JSX.Element }> = [
  { id: 'none', label: 'Slides only; no audio' },
  {
    id: 'window',
    label: "Slides and the window's sound",
    body: () => (
      <>
        For watching: a video, a webinar, or a lecture <strong>where you aren't speaking</strong>. Your microphone stays off.
      </>
    ),
  },
  {
    id: 'window+mic',
    label: "Slides, the window's sound, and your microphone",
    body: () => (
      <>
        For meetings <strong>where you speak</strong>, or when you're in the room and joined without audio.
        <span class="choice-warn"> Your microphone is recorded the whole time, even while you're muted in the meeting.</span>{' '}
        Pause it any time from its meter.
      </>
    ),
  },
];

export function ShareAudioDialog({
  live,
  transcribe,
  mic,
  onCancel,
  onConfirm,
}: {
  // During a share: what is recorded now; otherwise what the service remembers.
  live: boolean;
  transcribe: boolean;
  mic: boolean;
  onCancel: () => void;
  onConfirm: (transcribe: boolean, mic: boolean) => void;
}) {
  const [choice, setChoice] = useState<AudioChoice>(audioChoice(transcribe, mic));
  const title = live ? 'Change what is being recorded' : 'Watch a window';
  const confirm = () => {
    const f = choiceFlags(choice);
    onConfirm(f.transcribe, f.mic);
  };
  return (
    <Modal label={title} layer="z-share" class="share-dialog audio" light onEscape={onCancel} onBackdrop={onCancel}>
      <h2 class="dialog-title">{title}</h2>
      {live ? (
        <p class="dialog-text">This takes effect straight away. You will not be asked to pick the window again.</p>
      ) : (
        <>
          <p class="dialog-text">
            Next, pick the window to watch and press <strong>Share This Window</strong>.
          </p>
          <ul class="share-hints">
            <li>
              <strong>In someone else's meeting:</strong> pick your Zoom, Meet or Teams window.
            </li>
            <li>
              <strong>Presenting yourself:</strong> pick what you are presenting, such as your browser.
            </li>
          </ul>
          <p class="dialog-note">The window can sit behind others, but not minimized.</p>
        </>
      )}
      <fieldset class="share-choices">
        {CHOICES.map((c) => (
          <label key={c.id} class={`share-choice ${c.id === 'window+mic' ? 'risky' : ''}`}>
            <input
              type="radio"
              name="share-audio"
              checked={choice === c.id}
              data-autofocus={choice === c.id ? true : undefined}
              onChange={() => setChoice(c.id)}
            />
            <span>
              <span class="choice-label">{c.label}</span>
              {c.body && <span class="choice-body">{c.body()}</span>}
            </span>
          </label>
        ))}
      </fieldset>
      <p class="dialog-note share-law">
        ⚠ Nobody is notified, so asking permission is on you. <strong>Follow applicable laws and your company's policies.</strong>
      </p>
      <div class="dialog-buttons">
        <button type="button" class="button quiet" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="button primary" onClick={confirm}>
          {confirmLabel(live, choice)}
        </button>
      </div>
    </Modal>
  );
}
