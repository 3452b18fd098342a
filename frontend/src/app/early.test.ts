import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { PageController } from './controller';
import { askStartupAhead, bootPage } from './early';

const note = (path: string) => ({ path, title: path, size: 1, modified: '', provisional: false });

function bridge(accepted: boolean, vault: string) {
  return new FakeBridge()
    .answer('TermsService.TermsState', { accepted, version: 2, seen: 0, text: 'terms', acceptedAt: '' })
    .answer('VaultService.CurrentVault', vault)
    .answer('VaultService.OpenInitialNote', { path: 'a.md', body: 'alpha', rev: 'r1', provisional: false })
    .answer('VaultService.ListNotes', [note('a.md'), note('b.md')])
    .answer('DiagService.LogError', null);
}

describe('the start-up reads asked ahead', () => {
  let b: FakeBridge;
  afterEach(() => b.dispose());

  it.each([
    ['terms not accepted', () => bridge(false, '/v'), ['TermsService.TermsState']],
    ['terms unreadable', () => bridge(true, '/v').fail('TermsService.TermsState', 'no settings'), ['TermsService.TermsState']],
    ['no vault open', () => bridge(true, ''), ['TermsService.TermsState', 'VaultService.CurrentVault']],
    [
      'a vault open',
      () => bridge(true, '/v'),
      ['TermsService.TermsState', 'VaultService.CurrentVault', 'VaultService.OpenInitialNote', 'VaultService.ListNotes'],
    ],
    [
      'no initial note',
      () => bridge(true, '/v').fail('VaultService.OpenInitialNote', 'gone'),
      ['TermsService.TermsState', 'VaultService.CurrentVault', 'VaultService.OpenInitialNote', 'VaultService.ListNotes'],
    ],
  ])('with %s asks only what the start-up would', async (_what, make, asked) => {
    b = make();
    await askStartupAhead();
    await settle();
    expect(b.methods()).toEqual(asked);
  });

  it('are taken by the start-up, which asks none of them again', async () => {
    vi.useFakeTimers();
    b = bridge(true, '/v');
    const early = askStartupAhead();
    const c = new PageController();
    c.mount();
    await early;
    await settle(40);
    try {
      for (const m of ['TermsService.TermsState', 'VaultService.CurrentVault', 'VaultService.OpenInitialNote', 'VaultService.ListNotes'])
        expect(b.called(m), m).toHaveLength(1);
      expect(c.state.notes.map((n) => n.path)).toEqual(['a.md', 'b.md']);
      expect(c.session.path).toBe('a.md');
    } finally {
      c.unmount();
      vi.useRealTimers();
    }
  });

  it.each([
    ['once the list is asked for', () => bridge(true, '/v'), 0, 'VaultService.ListNotes'],
    ['at once when the terms are not accepted', () => bridge(false, '/v'), 0, 'TermsService.TermsState'],
    [
      'after a while when a read hangs',
      () => bridge(true, '/v').answer('VaultService.OpenInitialNote', () => new Promise(() => {})),
      250,
      'VaultService.OpenInitialNote',
    ],
  ])('load the rest of the page %s', async (_what, make, wait, last) => {
    vi.useFakeTimers();
    b = make();
    const load = vi.fn(async () => b.methods());
    try {
      void bootPage(load);
      await settle(40);
      if (wait) {
        vi.advanceTimersByTime(wait - 1);
        await settle(40);
        expect(load).not.toHaveBeenCalled();
        vi.advanceTimersByTime(1);
        await settle(40);
      }
      expect(load).toHaveBeenCalledTimes(1);
      const seen = await load.mock.results[0].value;
      expect(seen[seen.length - 1]).toBe(last);
    } finally {
      vi.useRealTimers();
    }
  });
});
