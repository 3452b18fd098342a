// The root's side of the meeting dialogs: recordings whose note is gone, a
// note's transcripts, and cancelling a phone capture.
import { PhoneService, ShareService } from '../bridge/api';
import type { OrphanRecording } from './MeetingDialogs';
import type { TranscriptBody } from './captureTexts';
import { errorText } from '../page/errors';
import { noteName } from '../tree/tree';
import type { ConfirmHost } from '../app/host';
import type { Views } from '../app/state';

export interface MeetingDeps extends ConfirmHost {
  closeView(name: keyof Views): void;
  notePath(): string;
}

export class MeetingHandlers {
  constructor(private deps: MeetingDeps) {}

  // Read once at start-up; the dialog is open while the list is not empty.
  readOrphans = async (): Promise<void> => {
    let list: OrphanRecording[];
    try {
      list = ((await ShareService.OrphanAudioList()) ?? []) as unknown as OrphanRecording[];
    } catch {
      return;
    }
    this.showOrphans(list, '');
  };

  private showOrphans(list: OrphanRecording[], working: string): void {
    if (list.length === 0) this.deps.closeView('orphans');
    else this.deps.openView({ orphans: { list, working } });
  }

  private async work(stamp: string, run: () => Promise<string>): Promise<void> {
    const list = this.deps.state.views.orphans?.list ?? [];
    this.showOrphans(list, stamp);
    try {
      this.deps.say(await run());
    } catch (err) {
      this.deps.say(errorText(err), true);
    }
    this.showOrphans(list, '');
    await this.readOrphans();
  }

  rescue = async (stamp: string): Promise<void> => {
    const note = this.deps.notePath();
    if (!note) return;
    await this.work(stamp, async () => {
      await ShareService.RescueOrphanAudio(stamp, note);
      return `Transcribed into ${noteName(note)}`;
    });
  };

  deleteOrphan = (stamp: string): Promise<void> =>
    this.work(stamp, async () => {
      await ShareService.DeleteOrphanAudio(stamp);
      return 'Recording deleted';
    });

  readTranscript = async (path: string): Promise<TranscriptBody> => (await ShareService.ReadTranscript(path)) as TranscriptBody;

  askDeleteTranscript = (path: string, name: string): void => {
    this.deps.ask({
      title: `Delete the transcript of ${name}?`,
      detail:
        'It cannot be recovered: its recording was deleted when it was written. Other transcripts and the note are not touched.',
      confirmLabel: 'Delete',
      onConfirm: async () => {
        try {
          await ShareService.DeleteTranscript(path);
          await this.deps.readReel(false);
          this.deps.say('Transcript deleted');
        } catch (err) {
          this.deps.say(`Could not delete the transcript: ${errorText(err)}`, true);
        }
      },
    });
  };

  cancelPhone = (): void => {
    const id = this.deps.state.views.phoneQr?.captureID;
    this.deps.closeView('phoneQr');
    if (id) PhoneService.Cancel(id).catch((err) => this.deps.say(errorText(err), true));
  };
}
