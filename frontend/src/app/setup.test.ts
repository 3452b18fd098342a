import { afterEach, describe, expect, it } from 'vitest';
import type * as T from '../bridge/types';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { PageController } from './controller';
import { registerReactions } from './reactions';
import { creditsPort, modelsDownloading } from './setup';

const onboarding = (over: Partial<T.OnboardingState> = {}): T.OnboardingState => ({
  needed: true,
  vaultOnly: false,
  defaultVaultPath: '/home/u/Documents/Pellinor',
  vaultPath: '',
  seenVersion: 0,
  currentVersion: 1,
  ...over,
});

// A first run: terms accepted, no vault yet, setup needed.
function firstRun(ob: T.OnboardingState = onboarding()) {
  const b = new FakeBridge();
  b.answer('TermsService.TermsState', { accepted: true, version: 1, seen: 1, text: '', acceptedAt: '' })
    .answer('DiagService.LogError', null)
    .answer('VaultService.CurrentVault', '')
    .answer('OnboardingService.State', ob)
    .answer('OnboardingService.MeterTipSeen', true)
    .answer('VaultService.ListNotes', [{ path: 'Welcome.md', title: 'Welcome', size: 1, modified: '', provisional: false }])
    .answer('VaultService.OpenInitialNote', { path: 'Welcome.md', body: 'hi', rev: 'r1', provisional: false })
    .answer('VaultService.Backlinks', [])
    .answer('ShareService.ReelFrames', [])
    .answer('ShareService.ReelLinks', [])
    .answer('ShareService.Transcripts', []);
  const c = new PageController();
  const off = registerReactions(c.host);
  return { b, c, off };
}

describe('first-run views in the page', () => {
  let t: ReturnType<typeof firstRun>;
  afterEach(() => {
    t.off();
    t.c.unmount();
    t.b.dispose();
  });

  it('runs walkthrough, then the sheet; the default folder opens the vault and Done completes setup even when that fails', async () => {
    t = firstRun();
    t.b.answer('VaultService.CreateVaultAt', (path: unknown) => ({ path, ok: true, denied: false, message: '' }));
    t.b.fail('OnboardingService.Complete', 'settings are read-only');
    t.c.mount();
    await settle();
    expect(t.c.state.views.walkthrough).toEqual(onboarding());
    expect(t.c.state.views.setupSheet).toBeUndefined();

    t.c.setup.walkthroughDone();
    expect(t.c.state.views.walkthrough).toBeUndefined();
    expect(t.c.state.views.setupSheet).toEqual(onboarding());

    const made = await t.c.setup.useDefaultFolder();
    await settle();
    expect(made.ok).toBe(true);
    expect(t.b.called('VaultService.CreateVaultAt').map((x) => x.args)).toEqual([['/home/u/Documents/Pellinor']]);
    expect(t.c.state.vaultPath).toBe('/home/u/Documents/Pellinor');
    expect(t.c.state.notes.map((n) => n.path)).toEqual(['Welcome.md']);
    expect(t.c.session.path).toBe('Welcome.md');
    const after = t.b.methods().slice(t.b.methods().indexOf('VaultService.CreateVaultAt'));
    expect(after).toContain('ShareService.ReelFrames');

    t.c.setup.tryShare();
    expect(t.c.state.tryItShare).toBe(true);
    expect(t.c.state.views.shareAudio).toBe(true);

    await t.c.setup.finish();
    expect(t.b.called('OnboardingService.Complete')).toHaveLength(1);
    expect(t.c.state.views.setupSheet).toBeUndefined();
    expect(t.c.state.tryItShare).toBe(false);
  });

  it('a returning user without a vault gets the sheet at once; a cancelled picker makes no vault', async () => {
    t = firstRun(onboarding({ vaultOnly: true }));
    t.b.answer('VaultService.ChooseVaultPath', '');
    t.c.mount();
    await settle();
    expect(t.c.state.views.walkthrough).toBeUndefined();
    expect(t.c.state.views.setupSheet?.vaultOnly).toBe(true);
    expect(await t.c.setup.chooseFolder()).toEqual({ path: '', ok: false, denied: false, message: '' });
    expect(t.b.called('VaultService.CreateVaultAt')).toHaveLength(0);
  });

  it('without a window a different folder is asked for by its path in the page, the default filled in', async () => {
    t = firstRun();
    t.b.fail('VaultService.ChooseVaultPath', 'no window is open to choose a folder in');
    t.c.mount();
    await settle();
    t.c.setup.walkthroughDone();
    expect(await t.c.setup.chooseFolder()).toEqual({ path: '', ok: false, denied: false, message: '' });
    expect(t.c.state.views.vaultPath).toEqual({ path: '/home/u/Documents/Pellinor', error: '', busy: false });
    expect(t.c.state.views.setupSheet).toBeDefined();
    // Any other failure is the step's to show.
    t.b.fail('VaultService.ChooseVaultPath', 'the portal is gone');
    await expect(t.c.setup.chooseFolder()).rejects.toThrow('the portal is gone');
  });

  it('a chosen folder that is refused leaves the page without a vault', async () => {
    t = firstRun();
    t.b.answer('VaultService.ChooseVaultPath', '/root/notes').answer('VaultService.CreateVaultAt', {
      path: '/root/notes',
      ok: false,
      denied: true,
      message: 'permission denied',
    });
    t.c.mount();
    await settle();
    const made = await t.c.setup.chooseFolder();
    expect(made.denied).toBe(true);
    expect(t.b.called('VaultService.CreateVaultAt').map((x) => x.args)).toEqual([['/root/notes']]);
    expect(t.c.state.vaultPath).toBe('');
    expect(t.b.called('VaultService.OpenInitialNote')).toHaveLength(0);
  });

  it('the first caught frame stops a running share', async () => {
    t = firstRun();
    t.b.answer('ShareService.StopShare', null).answer('ShareService.State', { active: false });
    t.c.mount();
    await settle();
    t.c.set({ tryItShare: true, share: { active: true } as T.ShareState });
    t.c.setup.caught();
    await settle();
    expect(t.c.state.tryItShare).toBe(false);
    expect(t.b.called('ShareService.StopShare')).toHaveLength(1);
    t.c.setup.caught();
    await settle();
    expect(t.b.called('ShareService.StopShare')).toHaveLength(1);
  });

  it('switches the release channel and says what happens next; a failure is said as an error', async () => {
    t = firstRun(onboarding({ needed: false }));
    const options = [{ id: 'beta', label: 'Usual', blurb: '', default: true }];
    t.b.answer('ChannelService.ChannelStateOf', { options, channel: 'beta', early: false, pendingRestart: false });
    t.b.answer('ChannelService.SetChannel', (id: unknown) => ({
      options,
      channel: id,
      early: id === 'alpha',
      pendingRestart: true,
    }));
    t.c.mount();
    await settle();
    t.b.emit('channel:open', null);
    await settle();
    expect(t.c.state.views.channel?.channel).toBe('beta');
    await t.c.setup.chooseChannel('alpha');
    expect(t.c.state.channel).toMatchObject({ channel: 'alpha', early: true, pendingRestart: true });
    expect(t.c.state.views.channel?.channel).toBe('alpha');
    expect(t.c.state.status).toEqual({ text: 'You will be offered alpha builds after you restart Pellinor.', error: false });
    await t.c.setup.chooseChannel('beta');
    expect(t.c.state.status.text).toBe('You will be offered the usual release after you restart Pellinor.');
    t.b.fail('ChannelService.SetChannel', 'unknown channel "nightly"');
    await t.c.setup.chooseChannel('nightly');
    expect(t.c.state.status).toEqual({ text: 'unknown channel "nightly"', error: true });
    expect(t.c.state.channel?.channel).toBe('beta');
  });

  it('opens the acknowledgements on the program\'s event', async () => {
    t = firstRun(onboarding({ needed: false }));
    t.c.mount();
    await settle();
    t.b.emit('credits:open', null);
    await settle();
    expect(t.c.state.views.credits).toBe(true);
  });
});

describe('help asked for while the terms gate is up', () => {
  it('opens privacy and the other help dialogs over the gate, but nothing of the vault', async () => {
    const b = new FakeBridge();
    b.answer('TermsService.TermsState', { accepted: false, version: 2, seen: 0, text: '# Terms', acceptedAt: '' })
      .answer('OnboardingService.MeterTipSeen', false)
      .answer('StatsService.Privacy', { enabled: true })
      .answer('VaultService.NoteAssets', { frames: 0, transcripts: 0 });
    const c = new PageController();
    const off = registerReactions(c.host);
    c.mount();
    await settle();
    expect(c.state.terms).toMatchObject({ open: true, mode: 'gate' });
    b.emit('privacy:open', null);
    b.emit('credits:open', null);
    b.emit('note:action', { action: 'delete', path: 'Alpha.md' });
    await settle();
    expect(c.state.views.privacy).toEqual({ enabled: true });
    expect(c.state.views.credits).toBe(true);
    expect(c.state.views.deleteNote).toBeUndefined();
    expect(b.called('VaultService.NoteAssets')).toHaveLength(0);
    expect(c.state.terms.open).toBe(true);
    off();
    c.unmount();
    b.dispose();
  });
});

describe('credits port', () => {
  it('reads the notices once, and again after a failed read', async () => {
    const b = new FakeBridge();
    let fail = true;
    b.answer('CreditsService.Notices', () => {
      if (fail) throw new Error('not readable');
      return 'notices';
    });
    const port = creditsPort();
    await expect(port.notices()).rejects.toThrow('not readable');
    fail = false;
    expect(await port.notices()).toBe('notices');
    expect(await port.notices()).toBe('notices');
    expect(b.called('CreditsService.Notices')).toHaveLength(2);
    b.dispose();
  });
});

describe('models downloading', () => {
  const status = (phase: string): T.ModelStatus => ({ phase, fraction: 0, gotBytes: 0, totalBytes: 0, error: '' });
  it.each([
    [null, false],
    [{ speech: status('ready'), language: status('ready') }, false],
    [{ speech: status('downloading'), language: status('ready') }, true],
    [{ speech: status('ready'), language: status('downloading') }, true],
    [{ speech: status('failed'), language: status('checking') }, false],
  ])('%j → %s', (models, want) => {
    expect(modelsDownloading(models as T.ModelState | null)).toBe(want);
  });
});
