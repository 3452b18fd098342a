// What opens under the reel's controls: every link found this session, or the
// selected frame with its picture, buttons, links and text.
import { clockOf, dividerBefore, plural, type Frame, type Link } from './captureTexts';
import type { ReelActions } from './SessionReel';

function LinkRow({
  l,
  thumb,
  pictureUrl,
  onPick,
  actions,
}: {
  l: Link;
  thumb: boolean;
  pictureUrl: (path: string) => string;
  onPick: () => void;
  actions: ReelActions;
}) {
  return (
    <li class="link-row">
      {thumb && l.vaultPath && (
        <button type="button" class="link-thumb" title="Open the frame this came from" onClick={onPick}>
          <img src={pictureUrl(l.vaultPath)} alt="" loading="lazy" />
        </button>
      )}
      <span class="link-value">{l.value}</span>
      {l.exact ? (
        <span class="badge" title="Read from a QR code, so it is checksummed — not an OCR guess">
          QR · exact
        </span>
      ) : (
        <span class="badge" title="Read by OCR. Check it against the slide before trusting it">
          {l.type}
        </span>
      )}
      <span class="link-count">on {plural(l.frames, 'frame')}</span>
      {l.chrome && (
        <span class="badge" title="This was on nearly every slide, so it is probably a footer, a bookmarks bar or a window that stayed open">
          background
        </span>
      )}
      <button type="button" class="button quiet small" onClick={() => actions.copy(l.value)}>
        Copy
      </button>
      <button type="button" class="button quiet small" onClick={() => actions.insertLink(l.value)}>
        Insert
      </button>
    </li>
  );
}

// Links on nearly every slide come last, under a divider.
export function LinksPanel({
  links,
  pictureUrl,
  onPick,
  actions,
}: {
  links: Link[];
  pictureUrl: (path: string) => string;
  onPick: (path: string) => void;
  actions: ReelActions;
}) {
  const divider = dividerBefore(links);
  return (
    <div class="links-panel">
      {links.length === 0 ? (
        <p class="detail-note">Nothing found yet. URLs, emails and QR codes on captured slides collect here.</p>
      ) : (
        <ul>
          {links.map((l, i) => (
            <>
              {i === divider && <li class="links-divider">On nearly every slide</li>}
              <LinkRow key={`${l.type}:${l.value}`} l={l} thumb pictureUrl={pictureUrl} onPick={() => onPick(l.vaultPath)} actions={actions} />
            </>
          ))}
        </ul>
      )}
    </div>
  );
}

export function FrameDetail({
  f,
  pictureUrl,
  text,
  armed,
  actions,
  onArm,
  onDisarm,
  onClose,
}: {
  f: Frame;
  pictureUrl: (path: string) => string;
  text: string | null;
  armed: boolean;
  actions: ReelActions;
  onArm: () => void;
  onDisarm: () => void;
  onClose: () => void;
}) {
  const lines = (text ?? '').split('\n').filter((l) => l.trim() !== '');
  return (
    <div class="frame-detail" aria-label="Frame detail">
      <button type="button" class="detail-pic" title="Open this frame full size" onClick={() => actions.openFrame(f.vaultPath)}>
        <img src={pictureUrl(f.vaultPath)} alt={`Frame at ${clockOf(f.capturedAt)}`} />
      </button>
      <div class="detail-body">
        <div class="detail-meta">
          {clockOf(f.capturedAt)} {f.width > 0 && f.height > 0 ? `${f.width}×${f.height} ·` : ''} {Math.round(f.bytes / 1024)} KB
        </div>
        <div class="detail-buttons">
          <button
            type="button"
            class="button small"
            title={
              f.inNote
                ? 'Your note already links to this picture. Inserting adds another link to it at the cursor.'
                : 'Put this picture into the note at the cursor'
            }
            onClick={() => {
              actions.insertFrame(f.vaultPath);
              onClose();
            }}
          >
            {f.inNote ? 'Insert again' : 'Insert image'}
          </button>
          <button type="button" class="button small" onClick={() => actions.openFrame(f.vaultPath)}>
            Open
          </button>
          {armed ? (
            <>
              <button type="button" class="button small quiet" onClick={onDisarm}>
                Cancel
              </button>
              <button type="button" class="button small danger" onClick={() => actions.deleteFrame(f.vaultPath)}>
                Delete it
              </button>
            </>
          ) : (
            <button
              type="button"
              class="button small"
              title={
                f.inNote
                  ? 'Your note links to this picture. Deleting it leaves that link pointing at nothing — you will be asked to confirm.'
                  : 'Delete this frame and its extracted text'
              }
              onClick={onArm}
            >
              Delete
            </button>
          )}
          <button type="button" class="button small quiet" onClick={onClose}>
            Close
          </button>
        </div>
        {f.links && f.links.length > 0 ? (
          <ul class="detail-links">
            {f.links.map((d, i) => (
              <li key={i}>
                <span class="badge">{d.type}</span> <span class="link-value">{d.value}</span>
                <button type="button" class="button quiet small" onClick={() => actions.copy(d.value)}>
                  Copy
                </button>
                <button type="button" class="button quiet small" onClick={() => actions.insertLink(d.value)}>
                  Insert
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p class="detail-note">{f.analyzed ? 'no links found on this frame' : 'reading the text…'}</p>
        )}
        {lines.length > 0 ? (
          <pre class="detail-text">
            {lines.map((l, i) => (
              <div key={i}>{l}</div>
            ))}
          </pre>
        ) : (
          f.analyzed && text !== null && <p class="detail-note">no text recognized</p>
        )}
      </div>
    </div>
  );
}

