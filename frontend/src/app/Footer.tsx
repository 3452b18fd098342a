// The one-line footer: back, the open note, the status line, capture status,
// channel badge, model downloads, word count and the shortcuts button.
import { ModelDownloadChip } from '../summary/ModelDownloadChip';
import { noteName } from '../tree/tree';
import type { PageController } from './controller';
import { useStore } from './useStore';

export function Footer({ c }: { c: PageController }) {
  const { history, note, words } = useStore(c.stores.notes, (s) => ({ history: s.history, note: s.note, words: s.counts.words }));
  const { status, channel } = useStore(c.stores.app, (s) => ({ status: s.status, channel: s.channel }));
  const capture = useStore(c.stores.meeting, (s) => s.capture);
  const models = useStore(c.stores.summary, (s) => s.models);
  const shortcuts = useStore(c.stores.dialogs, (s) => s.shortcuts);
  const last = history[history.length - 1];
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
      <span class={`footer-status ${status.error ? 'error-text' : ''}`} role="status">
        {status.text}
      </span>
      {capture && <span class={`footer-capture ${capture.ok ? '' : 'error-text'}`}>{capture.text}</span>}
      <span class="spacer" />
      {channel?.early && (
        <button
          type="button"
          class="badge"
          title="You are being offered alpha builds, ahead of everyone else. Click to change."
          onClick={() => c.openView({ channel: channel! })}
        >
          alpha
        </button>
      )}
      <ModelDownloadChip models={models} />
      <span class="footer-words">{words}w</span>
      <button
        type="button"
        class="footer-button help"
        title="Keyboard shortcuts (Ctrl+/)"
        onClick={() => c.set({ shortcuts: !shortcuts })}
      >
        ?
      </button>
    </footer>
  );
}
