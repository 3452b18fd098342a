// The first-run views over the window, fed from the stores they read.
import type { Frame } from '../capture/captureTexts';
import type { PageController } from './controller';
import { modelsDownloading } from './setup';
import { SetupViews } from './slots';
import { useStore } from './useStore';

export function SetupLayer({ c }: { c: PageController }) {
  const { walkthrough, setupSheet } = useStore(c.stores.dialogs, (s) => ({
    walkthrough: s.views.walkthrough,
    setupSheet: s.views.setupSheet,
  }));
  const vaultPath = useStore(c.stores.notes, (s) => s.vaultPath);
  const downloading = useStore(c.stores.summary, (s) => modelsDownloading(s.models));
  const { share, frames } = useStore(c.stores.meeting, (s) => ({ share: s.share, frames: s.reel.frames }));
  return (
    <SetupViews
      walkthrough={walkthrough}
      setupSheet={setupSheet}
      vaultPath={vaultPath}
      downloading={downloading}
      share={share}
      frames={frames as unknown as Frame[]}
      flow={c.setup}
    />
  );
}
