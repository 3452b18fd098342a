// The first-run views in the page: the walkthrough, then the setup sheet fed
// from the open vault, the share and the reel.
import type * as T from '../bridge/types';
import type { Frame } from '../capture/captureTexts';
import { SetupSheet } from './SetupSheet';
import { Walkthrough } from './Walkthrough';

export interface SetupViewsProps {
  walkthrough?: T.OnboardingState;
  setupSheet?: T.OnboardingState;
  vaultPath: string;
  downloading: boolean;
  share: T.ShareState | null;
  frames: Frame[];
  flow: {
    walkthroughDone(): void;
    finish(): Promise<void>;
    useDefaultFolder(): Promise<T.VaultCreate>;
    chooseFolder(): Promise<T.VaultCreate>;
    reveal(folder: string): void;
    tryShare(): void;
    caught(): void;
  };
}

export function SetupViews(p: SetupViewsProps) {
  if (p.walkthrough) return <Walkthrough onDone={p.flow.walkthroughDone} />;
  if (!p.setupSheet) return null;
  const newest = p.frames[p.frames.length - 1];
  return (
    <SetupSheet
      onboarding={p.setupSheet}
      vaultPath={p.vaultPath}
      downloading={p.downloading}
      sharing={!!p.share?.picked}
      reelCount={p.frames.length}
      newestFrame={newest?.vaultPath ?? ''}
      newestAnalyzed={!!newest?.analyzed}
      newestSelfie={!!newest?.selfie}
      onUseDefaultFolder={p.flow.useDefaultFolder}
      onChooseFolder={p.flow.chooseFolder}
      onReveal={p.flow.reveal}
      onShare={p.flow.tryShare}
      onCaught={p.flow.caught}
      onFinish={() => void p.flow.finish()}
    />
  );
}
