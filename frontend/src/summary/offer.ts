// When to ask whether a note is offered a summary: once a window share or its
// transcription has ended, for the note that the share last recorded into.
import type { ShareState } from '../bridge/types';

export class OfferWatcher {
  private note = '';
  private picked = false;
  private transcribing = false;
  private skipNext = false;

  // The user stopped the share to pick another window: that ending offers nothing.
  skipOnce(): void {
    this.skipNext = true;
  }

  // Takes each share state as read; gives the note to ask about, or "".
  update(share: Pick<ShareState, 'picked' | 'note' | 'transcribing'>): string {
    if (share.picked && share.note) this.note = share.note;
    const ended = (this.picked && !share.picked) || (this.transcribing && !share.transcribing);
    this.picked = share.picked;
    this.transcribing = share.transcribing;
    if (!ended || share.picked || share.transcribing || !this.note) return '';
    if (this.skipNext) {
      this.skipNext = false;
      return '';
    }
    return this.note;
  }
}
