// The row of captured slides: a thumbnail per frame with its time, marks and
// links, the selected, armed and newly arrived ones drawn as such.
import type { Ref } from 'preact';
import { LinkIcon } from '../app/icons';
import { menuTarget } from '../app/NoteTree';
import { cellLinks, cellTitle, clockOf, type Frame } from './captureTexts';

export const cellOf = (strip: HTMLElement, path: string): HTMLElement | undefined =>
  [...strip.querySelectorAll<HTMLElement>('[data-frame]')].find((el) => el.dataset.frame === path);

// The links read on a frame: the link mark and their number, or a dash once
// read without any, or a dot while pending.
function CellLinks({ f }: { f: Frame }) {
  const mark = cellLinks(f);
  return (
    <span class="cell-links">
      {typeof mark === 'number' ? (
        <>
          <LinkIcon />
          {mark}
        </>
      ) : (
        mark
      )}
    </span>
  );
}

export interface ReelStripProps {
  frames: Frame[];
  selected: string;
  armed: string;
  arrival: string;
  watching: boolean;
  pictureUrl: (path: string) => string;
  stripRef: Ref<HTMLDivElement>;
  onSelect: (path: string) => void;
}

export function ReelStrip({ frames, selected, armed, arrival, watching, pictureUrl, stripRef, onSelect }: ReelStripProps) {
  const byPath = new Map(frames.map((f) => [f.vaultPath, f]));
  const tabbable = selected || frames[0]?.vaultPath;
  return (
    <div class="reel-strip" ref={stripRef} role="listbox" aria-label="Captured slides">
      {frames.length === 0 ? (
        <p class="reel-empty">{watching ? 'Watching for slide changes. Captures appear here.' : 'Watch a window and captures appear here.'}</p>
      ) : (
        frames.map((f) => (
          <div
            key={f.vaultPath}
            data-frame={f.vaultPath}
            style={{ '--custom-contextmenu': 'reel-frame-menu', '--custom-contextmenu-data': menuTarget(f.vaultPath) }}
            role="option"
            aria-selected={f.vaultPath === selected}
            tabIndex={f.vaultPath === tabbable ? 0 : -1}
            class={`reel-cell ${f.vaultPath === selected ? 'selected' : ''} ${f.duplicateOf ? 'dup' : ''} ${f.vaultPath === arrival ? 'arrived' : ''} ${armed === f.vaultPath ? 'armed' : ''}`}
            title={cellTitle(f, f.duplicateOf ? byPath.get(f.duplicateOf) : undefined)}
            onClick={(e) => {
              onSelect(f.vaultPath);
              (e.currentTarget as HTMLElement).focus();
            }}
          >
            <img src={pictureUrl(f.vaultPath)} alt="" loading="lazy" />
            <span class="cell-marks">
              {f.inNote && <span title="Your note links to this picture — Clear leaves it alone">✎</span>}
              {f.keep && <span title="Starred — Clear and the purge both leave this alone">★</span>}
            </span>
            <span class="cell-foot">
              <span>{clockOf(f.capturedAt)}</span>
              <CellLinks f={f} />
            </span>
          </div>
        ))
      )}
    </div>
  );
}
