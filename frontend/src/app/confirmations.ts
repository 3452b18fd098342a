// The questions App asks before it deletes or resets something; each is a
// modal with Cancel and a destructive button.
import { OnboardingService, ShareService } from '../bridge/api';
import type * as T from '../bridge/types';
import { errorText } from '../page/errors';
import { noteName } from '../tree/tree';
import type { ConfirmHost } from './host';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function confirmDeleteFrame(c: ConfirmHost, frame: string): void {
  c.ask({
    title: 'Delete this captured slide?',
    detail: 'It is removed from the reel and from disk.',
    confirmLabel: 'Delete',
    onConfirm: () => deleteFrame(c, frame, false),
  });
}

export async function deleteFrame(c: ConfirmHost, frame: string, force: boolean): Promise<void> {
  try {
    const res = await ShareService.DeleteReelFrame(frame, force);
    if (!res.deleted && res.linkedFrom) {
      const linkedFrom = res.linkedFrom;
      c.ask({
        title: `${noteName(linkedFrom)} links to this picture. Delete it anyway?`,
        detail: 'The link stays in the note and will show a missing picture.',
        confirmLabel: 'Delete',
        onConfirm: () => deleteFrame(c, frame, true),
      });
      return;
    }
    await c.readReel(false);
    c.say('Frame deleted');
  } catch (err) {
    c.say(`Could not delete that frame: ${errorText(err)}`, true);
  }
}

export function clearedText(r: T.ReelCleared): string {
  let text = r.removed === 1 ? 'Deleted 1 frame' : `Deleted ${r.removed} frames`;
  const kept: string[] = [];
  if (r.starred > 0) kept.push(`${r.starred} starred`);
  if (r.linked > 0) kept.push(`${r.linked} linked from the note`);
  if (kept.length > 0) text += `, kept ${kept.join(' and ')}`;
  return text;
}

export function confirmClearReel(c: ConfirmHost, note: string): void {
  const frames = c.state.reel.frames.filter((f) => !f.keep && !f.inNote).length;
  c.ask({
    title: `Delete ${plural(frames, 'captured slide')}?`,
    detail: 'They are removed from disk. Starred slides and pictures your note links to are kept.',
    confirmLabel: 'Delete',
    onConfirm: async () => {
      try {
        const res = await ShareService.DeleteReelFrames(note, false);
        if (res.atRisk && res.atRisk.length > 0) {
          c.openView({ linksAtRisk: { note, links: res.atRisk, frames } });
          return;
        }
        await c.readReel(false);
        c.say(clearedText(res));
      } catch (err) {
        c.say(`Could not clear the reel: ${errorText(err)}`, true);
      }
    },
  });
}

export async function confirmClearTranscripts(c: ConfirmHost, note: string): Promise<void> {
  let list: T.TranscriptInfo[];
  try {
    list = (await ShareService.Transcripts(note)) ?? [];
  } catch (err) {
    c.say(`Could not read the transcripts: ${errorText(err)}`, true);
    return;
  }
  if (list.length === 0) {
    c.say('This note has no transcripts');
    return;
  }
  c.ask({
    title: `Delete ${plural(list.length, 'transcript')}?`,
    detail:
      'They cannot be recovered: the recordings they were made from are already gone. The note and its summary are kept.',
    confirmLabel: 'Delete',
    onConfirm: async () => {
      try {
        const n = await ShareService.DeleteTranscripts(note);
        await c.readReel(false);
        c.say(n === 1 ? 'Deleted 1 transcript' : `Deleted ${n} transcripts`);
      } catch (err) {
        c.say(`Could not delete the transcripts: ${errorText(err)}`, true);
      }
    },
  });
}

export function confirmPurge(c: ConfirmHost, note: string): void {
  const frames = c.state.reel.frames;
  const n = frames.filter((f) => f.duplicateOf && !f.keep && !f.inNote).length;
  c.ask({
    title: `Delete the ${plural(n, 'underlined slide')}?`,
    detail: `They re-capture a slide already in the strip; ${plural(frames.length - n, 'slide')} remain. Slides that show Pellinor itself are never included, and images in your note are not touched.`,
    confirmLabel: 'Delete',
    onConfirm: async () => {
      try {
        const removed = await ShareService.PurgeDuplicateFrames(note);
        await c.readReel(false);
        c.say(removed === 1 ? 'Removed 1 duplicate slide' : `Removed ${removed} duplicate slides`);
      } catch (err) {
        c.say(`Could not remove the duplicates: ${errorText(err)}`, true);
      }
    },
  });
}

export function onboardingReset(c: ConfirmHost): void {
  c.ask({
    title: 'Reset setup state?',
    detail: 'Runs the first-run tour again and forgets which folder to reopen.',
    strong: 'No notes are deleted.',
    confirmLabel: 'Reset',
    onConfirm: async () => {
      try {
        await OnboardingService.ResetSetup();
        c.showSetup(await OnboardingService.State(), true);
        c.say('Setup reset. Quit and reopen for a full clean-install run.');
      } catch (err) {
        c.say(`Could not reset setup: ${errorText(err)}`, true);
      }
    },
  });
}
