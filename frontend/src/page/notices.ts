// The two notice surfaces: the status line in the footer and the toast, one at
// a time, hidden 8 s after it was shown. Every toast text is also logged.
import { errorText } from './errors';

export const TOAST_MS = 8000;

export interface Status {
  text: string;
  error: boolean;
}

export interface Toast {
  text: string;
  notice: boolean;
  action?: () => void;
  // Changes with every toast, so a view can restart its entry animation.
  seq: number;
}

export interface NoticeDeps {
  logError(text: string): Promise<unknown>;
  feedbackPage(): Promise<string>;
  openWebLink(url: string): Promise<unknown>;
}

export class Notices {
  status: Status = { text: '', error: false };
  toast: Toast | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private seq = 0;
  private listeners = new Set<() => void>();

  constructor(private deps: NoticeDeps) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    this.listeners.forEach((fn) => fn());
  }

  // Writes the status line; an error also raises a toast. Empty text clears the line.
  say = (text: string, error = false): void => {
    this.status = { text, error: error && text !== '' };
    this.changed();
    if (error && text !== '') this.show(text);
  };

  // An expected outcome that is no fault (a note that is gone, a link that
  // cannot be followed): the status line and a notice toast, without "Tell us".
  tell = (text: string): void => {
    this.status = { text, error: false };
    this.changed();
    this.show(text, true);
  };

  // Shows a toast, replacing any shown, for a full 8 s from now.
  show = (text: string, notice = false, action?: () => void): void => {
    clearTimeout(this.timer);
    this.toast = { text, notice, action, seq: ++this.seq };
    this.timer = setTimeout(() => this.dismiss(), TOAST_MS);
    this.changed();
    this.deps.logError(text).catch(() => {});
  };

  dismiss = (): void => {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (!this.toast) return;
    this.toast = null;
    this.changed();
  };

  // A click on the toast: dismiss it and run its action, if any.
  click = (): void => {
    const action = this.toast?.action;
    this.dismiss();
    action?.();
  };

  // "Tell us": dismiss and open the feedback page in the browser.
  tellUs = async (): Promise<void> => {
    this.dismiss();
    try {
      const url = await this.deps.feedbackPage();
      await this.deps.openWebLink(url);
    } catch (err) {
      this.say(`Could not open the feedback page: ${errorText(err)}`, true);
    }
  };

  dispose(): void {
    clearTimeout(this.timer);
    this.listeners.clear();
  }
}
