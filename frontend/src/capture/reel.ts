// What the reel strip's outputs do: share controls, meters, copying and
// inserting what was read off the slides, frame deletion, clearing and the
// meeting-material clean-up.
import { OcrService, OnboardingService, ShareService, VaultService } from '../bridge/api';
import type * as T from '../bridge/types';
import { linkTarget, pauseNotice, type AudioLevel, type Link, type Recognized } from './captureTexts';
import { errorText } from '../page/errors';
import { clearedText, confirmClearReel, confirmDeleteFrame, confirmPurge, deleteFrame } from '../app/confirmations';
import type { EditorHandle } from '../app/editor';
import type { ConfirmHost } from '../app/host';
import type { Views } from '../app/state';

export interface ReelDeps extends ConfirmHost {
  set(patch: { meterTipSeen?: boolean }): void;
  closeView(name: keyof Views): void;
  editor(): EditorHandle | null;
  notePath(): string;
  readShare(atStart: boolean): Promise<void>;
  writeClipboard(text: string): Promise<void>;
  stopShare(): Promise<void>;
}

export const fileName = (path: string): string => path.slice(path.lastIndexOf('/') + 1);

export class ReelHandlers {
  constructor(private deps: ReelDeps) {}

  private async call(fn: () => Promise<unknown>, failure?: string): Promise<boolean> {
    try {
      await fn();
      return true;
    } catch (err) {
      this.deps.say(failure ? `${failure}: ${errorText(err)}` : errorText(err), true);
      return false;
    }
  }

  stop = (): void => void this.deps.stopShare();

  pauseSlides = async (): Promise<void> => {
    if (await this.call(() => ShareService.PauseAutoCapture(), 'Could not pause slide capture')) {
      this.deps.say('Slide capture paused — Ctrl+Shift+S still works');
      await this.deps.readShare(false);
    }
  };

  resume = async (): Promise<void> => {
    if (await this.call(() => ShareService.ResumeAutoCapture(), 'Could not resume slide capture')) {
      this.deps.say('Slide capture resumed');
      await this.deps.readShare(false);
    }
  };

  togglePause = async (source: string, paused: boolean): Promise<void> => {
    if (!(await this.call(() => ShareService.SetAudioPaused(source, paused)))) return;
    await this.deps.readShare(false);
    this.deps.say(pauseNotice(source, paused));
  };

  changeAudio = (): void => this.deps.openView({ shareAudio: true });

  readLevels = async (): Promise<AudioLevel[] | null> => (await ShareService.AudioLevels()) as AudioLevel[] | null;

  readText = async (path: string): Promise<string> => ((await OcrService.Recognize(path)) as Recognized | null)?.text ?? '';

  copy = async (text: string): Promise<void> => {
    try {
      await this.deps.writeClipboard(text);
      this.deps.say('Copied');
    } catch (err) {
      this.deps.say(`Could not copy: ${errorText(err)}`, true);
    }
  };

  // The value is the link's text, never markup of its own: brackets in it are escaped.
  insertLink = (value: string): void => {
    const editor = this.deps.editor();
    if (!editor) return;
    const text = value.replace(/[[\]\\]/g, (c) => `\\${c}`);
    const target = linkTarget(value).replace(/[()[\]<>\s]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`);
    editor.appendMarker(`[${text}](${target})`);
    editor.focus();
    this.deps.say('Link inserted');
  };

  insertFrame = async (path: string): Promise<void> => {
    let target: T.CaptureTarget;
    try {
      target = await ShareService.InsertReelFrame(path);
    } catch (err) {
      this.deps.say(`Could not insert that frame: ${errorText(err)}`, true);
      return;
    }
    if (!target?.markdown) return;
    const editor = this.deps.editor();
    if (target.notePath !== this.deps.notePath() || !editor) {
      this.deps.say('That note is no longer open — nothing was inserted.', true);
      return;
    }
    editor.appendMarker(target.markdown);
    editor.focus();
    this.deps.say('Capture inserted');
  };

  // The strip's own deletion has been asked for twice already.
  deleteFrame = (path: string): void => void deleteFrame(this.deps, path, false);
  askDeleteFrame = (path: string): void => confirmDeleteFrame(this.deps, path);

  // The capture viewer's actions.
  star = async (path: string, keep: boolean): Promise<void> => {
    try {
      await ShareService.KeepFrame(path, keep);
      await this.deps.readReel(false);
      this.deps.say(keep ? 'Kept — the purge will leave it alone' : 'Back in the purge list');
    } catch (err) {
      this.deps.say(`Could not change that: ${errorText(err)}`, true);
    }
  };

  openCapture = async (path: string): Promise<void> => {
    try {
      await VaultService.OpenCapture(path);
    } catch (err) {
      this.deps.say(`Could not open the capture: ${errorText(err)}`, true);
    }
  };

  recognize = async (path: string): Promise<Recognized> =>
    ((await OcrService.Recognize(path)) as Recognized | null) ?? { text: '', detected: [] };

  // Deleting in the viewer moves it on first: to the next frame, else the
  // previous one, else it closes.
  deleteFromViewer = (path: string): void => {
    const frames = this.deps.state.reel.frames;
    const at = frames.findIndex((f) => f.vaultPath === path);
    const next = frames[at + 1] ?? frames[at - 1];
    if (next?.vaultPath) this.deps.openView({ viewer: { path: next.vaultPath, label: fileName(next.vaultPath) } });
    else this.deps.closeView('viewer');
    void deleteFrame(this.deps, path, false);
  };

  openFrame = (path: string): void => this.deps.openView({ viewer: { path, label: fileName(path) } });

  showTranscripts = (): void => this.deps.openView({ transcripts: true });

  purge = (note: string): void => confirmPurge(this.deps, note);

  cleanUp = (note: string): void => this.deps.openView({ deleteMaterial: note });

  dismissMeterTip = (): void => {
    if (this.deps.state.meterTipSeen) return;
    this.deps.set({ meterTipSeen: true });
    OnboardingService.DismissMeterTip().catch(() => {});
  };

  // The delete-meeting-material answer: transcripts first, then the slides.
  deleteMaterial = async (note: string, slides: boolean, transcripts: boolean): Promise<void> => {
    this.deps.closeView('deleteMaterial');
    if (transcripts) {
      try {
        const n = await ShareService.DeleteTranscripts(note);
        await this.deps.readReel(false);
        this.deps.say(n === 1 ? 'Deleted 1 transcript' : `Deleted ${n} transcripts`);
      } catch (err) {
        this.deps.say(`Could not delete the transcripts: ${errorText(err)}`, true);
        return;
      }
    }
    if (slides) await this.clear(note, false);
  };

  // Clears the slides; links found only on them open the links-at-risk question.
  clear = async (note: string, force: boolean): Promise<void> => {
    const frames = this.deps.state.reel.frames.filter((f) => !f.keep && !f.inNote).length;
    try {
      const res = await ShareService.DeleteReelFrames(note, force);
      if (!force && res.atRisk && res.atRisk.length > 0) {
        this.deps.openView({ linksAtRisk: { note, links: res.atRisk, frames } });
        return;
      }
      await this.deps.readReel(false);
      this.deps.say(clearedText(res));
    } catch (err) {
      this.deps.say(`Could not clear the reel: ${errorText(err)}`, true);
    }
  };

  askClear = (note: string): void => confirmClearReel(this.deps, note);

  // The links-at-risk answers.
  copyLinks = (links: Link[]): void => void this.copy(links.map((l) => l.value).join('\n'));

  addLinksAndClear = async (note: string): Promise<boolean> => {
    try {
      await ShareService.AppendLinksToNote(note);
    } catch (err) {
      this.deps.say(`Could not add the links to the note: ${errorText(err)}`, true);
      return false;
    }
    this.deps.closeView('linksAtRisk');
    await this.clear(note, true);
    return true;
  };

  clearAnyway = async (note: string): Promise<void> => {
    this.deps.closeView('linksAtRisk');
    await this.clear(note, true);
  };
}
