// Full-width bars over the editor that say where the share's slides go, and
// the bar under it while a transcript is written.
import { useEffect, useState } from 'preact/hooks';
import { noteName } from '../tree/tree';
import type { PageController } from './controller';
import type { MeetingState } from './state';
import { useStore } from './useStore';

// The setup views' own share is no surprise; that part is asked of the dialogs.
function selfCaptureShown(s: MeetingState): boolean {
  const share = s.share;
  if (!share?.picked || !share.pickedAt) return false;
  if (s.selfieDismissedFor === share.pickedAt) return false;
  const pickedAt = Date.parse(share.pickedAt);
  return s.reel.frames.some((f) => {
    const at = typeof f.capturedAt === 'string' ? Date.parse(f.capturedAt) : NaN;
    return f.selfie === true && at >= pickedAt;
  });
}

export function Banners({ c }: { c: PageController }) {
  const { share, selfie } = useStore(c.stores.meeting, (s) => ({ share: s.share, selfie: selfCaptureShown(s) }));
  const setupOpen = useStore(c.stores.dialogs, (s) => !!(s.views.setupSheet || s.views.walkthrough));
  const open = useStore(c.stores.notes, (s) => s.note.path);
  const promptDir = useStore(c.stores.summary, (s) => s.promptDir);
  const elsewhere = !!share?.picked && !!share.note && share.note !== open;
  const prompts = !!open && !!promptDir && open.startsWith(`${promptDir.replace(/\/+$/, '')}/`);
  return (
    <>
      {selfie && !setupOpen && (
        <div class="banner" role="status">
          <div>
            <strong>This share is watching Pellinor itself.</strong> The share button appears over whichever window is
            in front, so pick the window you want first.
          </div>
          <div class="banner-actions">
            <button type="button" class="button" onClick={() => void c.share.stopAndPickAgain()}>
              Stop and pick again
            </button>
            <button type="button" class="button quiet" onClick={c.share.keepWatchingSelf}>
              Keep watching Pellinor
            </button>
          </div>
        </div>
      )}
      {elsewhere && (
        <div class="banner" role="status">
          <div>
            Captured slides are going to <strong>{share!.noteTitle || noteName(share!.note)}</strong>, not this note.
          </div>
          <div class="banner-actions">
            <button type="button" class="button" onClick={() => c.openNote(share!.note)}>
              Go there
            </button>
            <button type="button" class="button" onClick={() => void c.share.recordHere()}>
              Record here instead
            </button>
            <button type="button" class="button quiet" onClick={() => void c.share.stop()}>
              Stop
            </button>
          </div>
        </div>
      )}
      {prompts && (
        <div class="banner" role="note">
          <div>
            <strong>These are Pellinor's internals — you should not need to edit them.</strong> A file you change
            here keeps your version for good, so later improvements stop reaching it. If you change the summary
            prompt, summarizing refuses until you take the new version from the upstream folder, or merge it in and
            keep its version line.
          </div>
        </div>
      )}
    </>
  );
}

export function TranscriptionBanner({ c }: { c: PageController }) {
  const { share, since } = useStore(c.stores.meeting, (s) => ({ share: s.share, since: s.transcribingSince }));
  const [now, setNow] = useState(Date.now());
  const on = !!share?.transcribing;
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [on]);
  if (!on) return null;
  const seconds = Math.max(0, Math.floor((now - since) / 1000));
  const title = share!.transcribingNote ? noteName(share!.transcribingNote) : 'the note';
  return (
    <div class="banner" role="status">
      <div>
        Writing the transcript for {title}… {seconds}s
        <br />
        Keep working meanwhile: open other notes or start another share. If you quit, the transcript is finished the
        next time Pellinor opens.
      </div>
    </div>
  );
}
