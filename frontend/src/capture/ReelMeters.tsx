// The share's live audio meters in the reel's controls, read at once and every
// 150 ms while audio is recorded; pressing one pauses or resumes its source.
import { useEffect, useState } from 'preact/hooks';
import { PauseIcon, PlayIcon } from '../app/icons';
import { isQuiet, meterFill, meterLabel, meterOrder, meterTitle, quietText, type AudioLevel } from './captureTexts';
import type { ReelActions } from './SessionReel';

export const METER_EVERY_MS = 150;

// Reads the meters at once and every 150 ms while on; late answers are dropped.
export function useLevels(on: boolean, read: () => Promise<AudioLevel[] | null>): AudioLevel[] | null {
  const [levels, setLevels] = useState<AudioLevel[] | null>(null);
  useEffect(() => {
    setLevels(null);
    if (!on) return;
    let stopped = false;
    let busy = false;
    const tick = async () => {
      if (busy) return;
      busy = true;
      try {
        const got = await read();
        if (!stopped) setLevels(got);
      } catch {
        if (!stopped) setLevels(null);
      } finally {
        busy = false;
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), METER_EVERY_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [on, read]);
  return levels;
}

function Meter({ r, paused, onPress }: { r: AudioLevel; paused: boolean; onPress: () => void }) {
  const { fill, tick } = meterFill(r);
  const quiet = !paused && isQuiet(r);
  const label = meterLabel(r.source);
  return (
    <button type="button" class={`meter ${paused ? 'paused' : ''} ${quiet ? 'quiet' : ''}`} title={meterTitle(r.source, paused, r.quietForMs)} onClick={onPress}>
      {paused ? (
        <>
          <span class="meter-label">{`${label} paused`}</span>
          <span class="meter-icon">
            <PlayIcon />
          </span>
        </>
      ) : (
        <>
          <span class="meter-label">{label}</span>
          <span class="meter-bar" role="meter" aria-label={`${label} level`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(fill * 100)}>
            <span class="meter-fill" style={{ width: `${fill * 100}%` }} />
            {tick > fill && <span class="meter-tick" style={{ left: `${tick * 100}%` }} />}
          </span>
          {quiet && <span class="meter-quiet">{quietText(r.quietForMs)}</span>}
          <span class="meter-icon">
            <PauseIcon />
          </span>
        </>
      )}
    </button>
  );
}

export function Meters({
  levels,
  pausedAudio,
  actions,
}: {
  levels: AudioLevel[];
  pausedAudio: string[];
  actions: Pick<ReelActions, 'togglePause' | 'dismissMeterTip'>;
}) {
  return (
    <>
      {meterOrder(levels).map((r) => {
        const isPaused = pausedAudio.includes(r.source);
        return (
          <Meter
            key={r.source}
            r={r}
            paused={isPaused}
            onPress={() => {
              actions.togglePause(r.source, !isPaused);
              actions.dismissMeterTip();
            }}
          />
        );
      })}
    </>
  );
}

export function MeterTip({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div class="reel-tip">
      Press a meter to pause that recording. Press it again to resume.{' '}
      <button type="button" class="button small quiet" onClick={onDismiss}>
        Got it
      </button>
    </div>
  );
}
