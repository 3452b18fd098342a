// Connecting an AI assistant to the agent server: three ways to use this
// installation's details, each copied with one button.
import { useEffect, useState } from 'preact/hooks';
import type { McpSetup } from '../bridge/types';
import { errorText } from '../page/errors';
import { MCP } from './helpTexts';
import { CloseControl, Modal } from './Modal';
import './help.css';

export function McpSetupDialog({
  open,
  setup,
  onCopy,
  onClose,
}: {
  open: boolean;
  setup: () => Promise<McpSetup>;
  onCopy: (text: string) => void;
  onClose: () => void;
}) {
  const [answer, setAnswer] = useState<McpSetup | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!open) return;
    let live = true;
    setError('');
    setAnswer(null);
    setup().then(
      (a) => live && setAnswer(a),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [open, setup]);
  if (!open) return null;
  return (
    <Modal label={MCP.title} layer="z-overlay" class="help-dialog" onEscape={onClose} onBackdrop={onClose}>
      <div class="dialog-head">
        <h2 class="dialog-title">{MCP.title}</h2>
        <CloseControl onClose={onClose} />
      </div>
      <div class="help-body">
        {error ? (
          <p class="error-line">
            {MCP.failed}
            {error}
          </p>
        ) : !answer ? (
          <p class="lede">…</p>
        ) : (
          <>
            <p class="lede">
              Pellinor can serve your notes, the text it read off every slide and the transcripts to an assistant on
              this computer. It can also <b>write</b>: file a note into a project folder, keep a tracker, and add its
              own summary to a note. A write is refused while you have unsaved edits in that note.
            </p>
            {answer.ready ? (
              <p>
                {MCP.serves} <code>{answer.vaultPath}</code> <span class="aside">{MCP.follows}</span>
              </p>
            ) : (
              <p class="error-line">{answer.problem}</p>
            )}
            {MCP.sections.map((s) => (
              <section class="mcp-section" key={s.key}>
                <h3>{s.heading}</h3>
                <p>{s.text}</p>
                <pre>{answer[s.key]}</pre>
                <div class="buttons">
                  <button
                    type="button"
                    class={s.key === 'prompt' ? 'button primary' : 'button'}
                    onClick={() => onCopy(answer[s.key])}
                  >
                    {s.button}
                  </button>
                </div>
              </section>
            ))}
          </>
        )}
      </div>
    </Modal>
  );
}
