// The one-line footer: back, the open note, the status line, capture status,
// channel badge, model downloads, word count and the shortcuts button.
import { ModelDownloadChip } from '../summary/ModelDownloadChip';
import { noteName } from '../tree/tree';
import type { PageController } from './controller';
import type { PageState } from './state';

export function Footer({ state, c }: { state: PageState; c: PageController }) {
  const last = state.history[state.history.length - 1];
  const note = state.note;
  return (
    <footer class="footer">
      {last !== undefined && (
        <button type="button" class="footer-button" title="Back (Ctrl+[ or Alt+←)" onClick={c.back}>
          ← {noteName(last)}
        </button>
      )}
      <span class="footer-path">
        {note.path || 'no note open'}
        {note.unsaved && ' •'}
        {note.saving && ' saving…'}
      </span>
      <span class={`footer-status ${state.status.error ? 'error-text' : ''}`} role="status">
        {state.status.text}
      </span>
      {state.capture && <span class={`footer-capture ${state.capture.ok ? '' : 'error-text'}`}>{state.capture.text}</span>}
      <span class="spacer" />
      {state.channel?.early && (
        <button
          type="button"
          class="badge"
          title="You are being offered alpha builds, ahead of everyone else. Click to change."
          onClick={() => c.openView({ channel: state.channel! })}
        >
          alpha
        </button>
      )}
      <ModelDownloadChip models={state.models} />
      <span class="footer-words">{state.counts.words}w</span>
      <button
        type="button"
        class="footer-button help"
        title="Keyboard shortcuts (Ctrl+/)"
        onClick={() => c.set({ shortcuts: !state.shortcuts })}
      >
        ?
      </button>
    </footer>
  );
}
