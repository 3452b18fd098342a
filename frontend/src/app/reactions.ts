// What the page does on each of the program's events.
import { OnboardingService } from '../bridge/api';
import type { PageEvent, PageEvents } from '../bridge/events';
import { on } from '../bridge/runtime';
import { errorText } from '../page/errors';
import { confirmClearReel, confirmClearTranscripts, confirmDeleteFrame, onboardingReset } from './confirmations';
import { openContact, openPrivacy } from './help';
import type { PageHost } from './host';

type Reactions = { [K in PageEvent]: (host: PageHost, data: PageEvents[K]) => void | Promise<void> };

function vaultChanged(c: PageHost, change: PageEvents['vault:changed']): void {
  const open = c.session.path;
  if (!change || !open || change.path !== open) {
    c.scheduleListRefresh();
    return;
  }
  switch (change.kind) {
    case 'reload':
      if (c.session.unsaved) {
        // The service had not heard of these edits yet. Replacing them would lose
        // them, so they stay, with the old revision: the next save is refused and
        // says so, and the version on disk is left as it is.
        c.say('This note changed on disk while you were typing. Your text is still here but was not saved; copy it before you open another note.', true);
        break;
      }
      c.session.reload(change.content ?? '', change.rev ?? '');
      c.say(change.message || 'Reloaded from disk.');
      break;
    case 'conflict':
      // The incoming version went beside the note; the user's text is the note now.
      if (change.conflictPath) c.session.adoptRevision(change.rev ?? '');
      c.say(change.message || 'Conflict saved beside the note.', true);
      break;
    case 'removed':
      c.say(change.message || 'This note was removed on disk.', true);
      break;
  }
  void c.refreshList();
}

function screenCaptured(c: PageHost, data: PageEvents['screen:captured']): void {
  const e = data ?? {};
  if (e.ok) {
    c.set({ capture: { ok: true, text: `${e.window ?? ''} · ${e.width ?? 0}×${e.height ?? 0} · ${e.elapsedMs ?? 0}ms` } });
    return;
  }
  let text = `Capture failed: ${e.error || 'unknown error'}`;
  if (e.errCode) text += ` (${e.errCode})`;
  c.set({ capture: { ok: false, text } });
  c.show(text);
}

function phoneLanded(c: PageHost, data: PageEvents['phone:landed']): void {
  const r = data ?? {};
  // Only the capture shown now is answered; after a cancel none is.
  const shown = c.state.views.phoneQr;
  if (!shown || shown.captureID !== r.captureID) return;
  c.closeView('phoneQr');
  if (r.ok) c.say('Photo added');
  else if (r.timedOut) c.say('No photo arrived. The link is still in your note.');
  else c.say(`Capture failed: ${r.error || 'unknown error'}`, true);
}

async function noteAction(c: PageHost, data: PageEvents['note:action']): Promise<void> {
  const { action, path } = data ?? {};
  if (!path) return;
  if (action === 'rename') c.vault.askRename(path);
  else if (action === 'delete') await c.vault.askDelete(path);
  else if (action === 'move') await c.vault.askMove(path);
}

async function folderAction(c: PageHost, data: PageEvents['folder:action']): Promise<void> {
  const { action, path } = data ?? {};
  if (!path) return;
  if (action === 'edit') await c.vault.openProject('edit', path);
  else if (action === 'delete') await c.vault.askDeleteFolder(path);
}

async function reelAction(c: PageHost, data: PageEvents['reel:action']): Promise<void> {
  const { action, vaultPath } = data ?? {};
  if (!vaultPath) return;
  if (action === 'delete') confirmDeleteFrame(c, vaultPath);
  else if (action === 'clear') confirmClearReel(c, vaultPath);
  else if (action === 'clear-transcripts') await confirmClearTranscripts(c, vaultPath);
}

const reactions: Reactions = {
  'vault:changed': vaultChanged,
  'index:ready': (c) => c.readBacklinks(),
  'share:state': (c) => c.readShare(false),
  'summary:state': (c) => c.readSummary(),
  'reel:changed': (c) => c.readReel(false),
  'models:state': (c) => c.readModels(),
  'screen:captured': screenCaptured,
  'phone:started': (c, capture) => {
    if (capture) c.openView({ phoneQr: capture });
  },
  'phone:landed': phoneLanded,
  'note:action': noteAction,
  'folder:action': folderAction,
  'reel:action': reelAction,
  'requests:changed': (c) => c.vault.readRequests(),
  'terms:open': (c) => c.openTermsToRead(),
  'onboarding:reset': (c) => onboardingReset(c),
  'onboarding:start': async (c) => {
    try {
      c.showSetup(await OnboardingService.State(), true);
    } catch (err) {
      c.say(`Could not open setup: ${errorText(err)}`, true);
    }
  },
  'channel:open': async (c) => {
    const channel = await c.readChannel();
    if (channel) c.openView({ channel });
  },
  'credits:open': (c) => c.openView({ credits: true }),
  'diagnostics:open': (c) => c.openView({ diagnostics: true }),
  'support:contact': (c) => openContact(c),
  'privacy:open': (c) => openPrivacy(c),
  'mcp:setup': (c) => c.openView({ mcpSetup: true }),
  'summarymodel:open': (c) => c.openSummaryModel(),
  'update:window': (c, view) => {
    if (view) c.openView({ update: view });
  },
};

// Subscribes the page to its events; returns the unsubscribe function.
export function registerReactions(host: PageHost): () => void {
  const offs = (Object.keys(reactions) as PageEvent[]).map((name) => listen(host, name));
  return () => offs.forEach((off) => off());
}

// Help dialogs that read nothing of the vault: the window's Help menu can ask
// for them while the terms gate is up, and they open over it (statistics can
// be switched off before they would start).
export const BEFORE_TERMS: ReadonlySet<PageEvent> = new Set<PageEvent>([
  'privacy:open',
  'credits:open',
  'diagnostics:open',
  'support:contact',
  'mcp:setup',
  'channel:open',
  'update:window',
]);

function listen<K extends PageEvent>(host: PageHost, name: K): () => void {
  const react = reactions[name];
  return on(name, (data) => {
    // Until the terms are accepted the page reads nothing of the vault.
    if (!host.state.started && !BEFORE_TERMS.has(name)) return;
    void react(host, data);
  });
}
