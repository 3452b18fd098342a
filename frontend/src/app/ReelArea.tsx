// The reel strip in its place under the editor, fed from the meeting store, so
// that a frame arriving re-renders the strip and not the page around it.
import { useMemo } from 'preact/hooks';
import { SessionReel } from '../capture/SessionReel';
import type { Frame, Link } from '../capture/captureTexts';
import { SAMPLE_FRAMES, SAMPLE_LINKS } from '../setup/tour';
import type { PageController } from './controller';
import { fileName } from '../capture/reel';
import { useStore } from './useStore';

export function ReelArea({ c }: { c: PageController }) {
  const { reel, share, meterTipSeen } = useStore(c.stores.meeting, (s) => ({
    reel: s.reel,
    share: s.share,
    meterTipSeen: s.meterTipSeen,
  }));
  const notePath = useStore(c.stores.notes, (s) => s.note.path);
  // While the walkthrough runs the strip shows sample slides and no summary.
  const touring = useStore(c.stores.dialogs, (s) => !!s.views.walkthrough);
  const noteKey = share?.note || notePath;
  const summary = useStore(c.stores.notes, (s) => (touring ? undefined : s.summaries[noteKey]));
  const actions = useMemo(
    () => ({
      ...c.reel,
      togglePause: (source: string, paused: boolean) => void c.reel.togglePause(source, paused),
      pauseSlides: () => void c.reel.pauseSlides(),
      resume: () => void c.reel.resume(),
      copy: (text: string) => void c.reel.copy(text),
      insertFrame: (path: string) => void c.reel.insertFrame(path),
      openFrame: (path: string) => c.openView({ viewer: { path, label: fileName(path) } }),
      purge: () => c.reel.purge(c.state.share?.note || c.state.note.path),
      cleanUp: () => c.reel.cleanUp(c.state.share?.note || c.state.note.path),
      summarize: () => c.summary.fromTile(c.state.share?.note || c.state.note.path),
    }),
    [c],
  );
  return (
    <SessionReel
      frames={touring ? SAMPLE_FRAMES : (reel.frames as unknown as Frame[])}
      links={touring ? SAMPLE_LINKS : (reel.links as unknown as Link[])}
      transcripts={reel.transcripts.length}
      share={share}
      summary={summary}
      noteKey={noteKey}
      sample={touring}
      showMeterTip={!meterTipSeen}
      actions={actions}
    />
  );
}
