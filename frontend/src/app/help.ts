// The help dialogs' side of the page: what opens them on the program's events
// and the calls they make. The dialogs themselves only take ports.
import { McpSetupService, ProbeService, StatsService, SupportService } from '../bridge/api';
import type * as T from '../bridge/types';
import type { DiagnosticsPort } from '../dialogs/HelpDialogs';
import { errorText } from '../page/errors';
import type { PageHost } from './host';

type Host = Pick<PageHost, 'say' | 'show' | 'openView'>;

// Copies plain text and says so; label names what was copied.
export async function copyText(c: Pick<Host, 'say' | 'show'>, text: string, label = ''): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    c.say(label ? `${label} copied` : 'Copied');
  } catch (err) {
    c.show(`Could not copy: ${errorText(err)}`);
  }
}

export function diagnosticsPort(c: Host): DiagnosticsPort {
  return {
    facts: () => ProbeService.Facts(),
    probes: () => ProbeService.Probes(),
    logTail: () => ProbeService.LogTail(),
    logLocation: () => ProbeService.LogLocation(),
    run: (id) => ProbeService.Run(id),
    report: () => ProbeService.Report(),
    preview: () => SupportService.Preview(),
    send: () => SupportService.Send(),
    supportEmail: async () => (await SupportService.Contact()).email,
    // A failed copy reaches the dialog's error line.
    copy: async (text) => {
      await navigator.clipboard.writeText(text);
      c.say('Copied');
    },
  };
}

export async function openContact(c: Host): Promise<void> {
  try {
    c.openView({ contact: { details: await SupportService.Contact(), feedback: false } });
  } catch (err) {
    c.show(errorText(err));
  }
}

// The summary feedback fallback: the e-mail draft in its feedback form.
export async function openFeedbackDraft(c: Host, model: string): Promise<void> {
  try {
    c.openView({ contact: { details: await SupportService.Feedback(model), feedback: true } });
  } catch (err) {
    c.show(errorText(err));
  }
}

export async function openPrivacy(c: Host): Promise<void> {
  try {
    c.openView({ privacy: await StatsService.Privacy() });
  } catch (err) {
    c.show(errorText(err));
  }
}

export const privacyCalls = {
  setStatistics: (on: boolean): Promise<T.PrivacyState> => StatsService.SetStatistics(on),
  resetID: (): Promise<T.PrivacyState> => StatsService.ResetStatisticsID(),
  reread: (): Promise<T.PrivacyState> => StatsService.Privacy(),
};

export const mcpSetup = (): Promise<T.McpSetup> => McpSetupService.Setup();
