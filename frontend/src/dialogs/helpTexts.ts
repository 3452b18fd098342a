// The words and rules of the help dialogs (diagnostics, contact, privacy, and
// connecting an assistant), kept apart from their views so they can be
// checked on their own.
import type { ContactDetails, ProbeDef, ProbeResult } from '../bridge/types';

// How a fact's status or a probe's verdict is shown.
export type Tone = 'bad' | 'warn' | 'faint' | 'plain';
export function tone(status: string): Tone {
  if (status === 'bad' || status === 'fail') return 'bad';
  if (status === 'warn' || status === 'inconclusive') return 'warn';
  if (status === 'unknown') return 'faint';
  return 'plain';
}

// 900 B, 2 KB, 1.4 MB.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// The log lines the filter keeps (case ignored; a blank filter keeps all).
export function filterLog(lines: string[], filter: string): string[] {
  const f = filter.trim().toLowerCase();
  if (f === '') return lines;
  return lines.filter((l) => l.toLowerCase().includes(f));
}

// What the log section shows instead of an empty block, or "" when lines show.
export function logEmptyText(all: string[], shown: string[]): string {
  if (shown.length > 0) return '';
  return all.length === 0 ? 'Nothing logged yet.' : 'Nothing matches that filter.';
}

export function probeButton(def: ProbeDef, running: string, result: ProbeResult | undefined): string {
  if (running === def.id) return 'Running…';
  return result ? 'Run again' : 'Run';
}

export function verdictLine(r: ProbeResult): string {
  return `${r.verdict.toUpperCase()} — ${r.headline}`;
}

export const DIAG = {
  title: 'Diagnostics',
  lede: 'Everything on this page carries no note names and no note text. Paths appear as they are on disk, with your home folder shortened to ~.',
  // The log's place on this system is filled in.
  ledeAside: (log: string) =>
    `Your log file at ${log || '~/.local/state/Pellinor/Pellinor.log'} is a different thing and does contain those — it is not included here.`,
  probesIntro: 'These measure things that cannot be worked out by reading — they have to be run on the machine having the problem.',
  logIntro: 'What the app has been doing, newest at the bottom, updating while this stays open.',
  logAside: 'Unlike everything above, this DOES carry note names and file paths — read it here, but check it before pasting it anywhere.',
  sendIntro:
    'The report has no note names and no note text in it. It does include folder paths and where your vault is: your home directory is shortened to ~, but the rest of every path is unchanged, so a name inside one is still there. The full log adds note names and the titles of windows you have shared; it is encrypted, and only the code it gives you can open it.',
  uploads: (total: number, relay: string) =>
    `This uploads ${formatSize(total)} to ${relay}, encrypted. Nobody can read it without the code you get back — not the relay, not Cloudflare.`,
  sending: 'Encrypting and uploading…',
  sentBefore: 'Sent. Email this code to ',
  sentAfter:
    ' — Help ▸ Contact Support… opens a message with a line ready for it. The code is the only thing that can open the bundle, so send it the way you would a password.',
};

// The log refresh while the diagnostics dialog is open.
export const LOG_REFRESH_MS = 1500;

export type SendState = 'idle' | 'confirm' | 'sending' | 'done';

export const CONTACT = {
  support: { title: 'Contact support', lead: 'Tell us what happened, and what you expected instead.' },
  feedback: { title: 'Feedback on this summary', lead: 'What did it miss or get wrong?' },
  include: 'Please include these — they answer the first questions we would otherwise have to ask:',
  mailFailed: 'Could not open a mail app — copy the address instead: ',
};

export function contactForm(feedback: boolean) {
  return feedback ? CONTACT.feedback : CONTACT.support;
}

export type ContactView = { details: ContactDetails; feedback: boolean };

export const PRIVACY = {
  intro:
    'Your notes, pictures, recordings and transcripts stay on this computer. To find problems that nobody reports, Pellinor can send a small note to us when:',
  events: [
    'a model finishes or fails to download — how long it took, and the error',
    'a summary finishes or fails — how long it took and which model wrote it',
    'you rate a summary 👍 or 👎',
  ],
  carries:
    'Each carries the app version, system version and memory size, and a random number for this computer. Never a word of a note, a file name or anything you captured.',
  switchLabel: 'Send usage statistics',
  numberLabel: "This computer's number: ",
};

export const idText = (id: string) => (id === '' ? 'none yet' : id);

export const MCP = {
  title: 'Connect an AI assistant',
  failed: 'Could not work out how this copy of Pellinor is installed: ',
  serves: 'It will serve',
  follows: '— whichever vault Pellinor last had open, so this follows if you switch.',
  sections: [
    {
      key: 'prompt',
      heading: 'Easiest: let the assistant do it',
      text: 'Paste this into your assistant (Claude, Codex, Cursor…). Every client keeps its MCP settings somewhere different, and the assistant can find its own.',
      button: 'Copy prompt',
    },
    {
      key: 'configJSON',
      heading: 'Or configure it by hand',
      text: 'Most clients take this shape somewhere in their settings file.',
      button: 'Copy JSON',
    },
    { key: 'claudeCode', heading: 'Claude Code', text: 'One command, no file to find.', button: 'Copy command' },
  ] as const,
};
