// The terms gate: the page reads nothing of the vault until the terms are
// accepted; they can be read again later from the menu.
import { DiagService, TermsService } from '../bridge/api';
import type * as T from '../bridge/types';
import { errorText } from '../page/errors';
import type { PageStore, TermsView } from './state';

export interface TermsDeps {
  store: PageStore;
  say(text: string, error?: boolean): void;
  // The page's start-up, run once the terms are accepted.
  startup(): Promise<void>;
}

export class TermsGate {
  constructor(private deps: TermsDeps) {}

  private get view(): TermsView {
    return this.deps.store.state.terms;
  }

  private show(terms: TermsView): void {
    this.deps.store.set({ terms });
  }

  async readAtStart(): Promise<void> {
    let ts: T.TermsState;
    try {
      ts = await TermsService.TermsState();
    } catch (err) {
      DiagService.LogError(`terms: could not read acceptance state: ${errorText(err)}`).catch(() => {});
      await this.deps.startup();
      return;
    }
    if (ts.accepted) {
      await this.deps.startup();
      return;
    }
    this.show({
      open: true,
      mode: 'gate',
      text: ts.text,
      updated: ts.seen > 0,
      acceptedAt: ts.acceptedAt ?? '',
      busy: false,
      error: '',
    });
  }

  agree = async (): Promise<void> => {
    this.show({ ...this.view, busy: true, error: '' });
    try {
      await TermsService.AcceptTerms();
    } catch (err) {
      this.show({ ...this.view, busy: false, error: `Your acceptance could not be saved: ${errorText(err)}` });
      return;
    }
    let acceptedAt = '';
    try {
      acceptedAt = (await TermsService.TermsState()).acceptedAt ?? '';
    } catch {
      /* the time only decorates the read-only view */
    }
    this.show({ ...this.view, open: false, busy: false, acceptedAt });
    await this.deps.startup();
  };

  decline = (): void => {
    TermsService.DeclineTerms().catch(() => {});
  };

  close = (): void => {
    if (this.view.mode === 'read') this.show({ ...this.view, open: false });
  };

  openToRead = async (): Promise<void> => {
    try {
      const ts = await TermsService.TermsState();
      this.show({
        open: true,
        mode: 'read',
        text: ts.text,
        updated: false,
        acceptedAt: ts.acceptedAt ?? '',
        busy: false,
        error: '',
      });
    } catch (err) {
      this.deps.say(`Could not open the terms: ${errorText(err)}`, true);
    }
  };
}
