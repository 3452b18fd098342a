import { options, render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { SessionReel } from '../capture/SessionReel';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { mountPoint } from '../testing/mountPoint';
import { share } from '../testing/shareState';
import { App } from './App';
import { PageController } from './controller';
import { Footer } from './Footer';
import { Header } from './Header';
import { NoteTree } from './NoteTree';
import { registerReactions } from './reactions';
import { Sidebar } from './Sidebar';

// The editor and the first-run views are not what is counted here.
vi.mock('./slots', () => ({ EditorHost: () => null, ReadPane: () => null, SetupViews: () => null }));

const frame = (n: number) => ({
  vaultPath: `a.assets/reel/f${n}.png`,
  capturedAt: `2026-03-02T10:0${n}:00+01:00`,
  width: 1920,
  height: 1080,
  bytes: 1024,
  analyzed: true,
  links: [],
  inNote: false,
});

// A started page on one note, with nothing on its reel yet.
function world() {
  const b = new FakeBridge();
  b.answer('TermsService.TermsState', { accepted: true, version: 2, seen: 2, text: '', acceptedAt: '' })
    .answer('DiagService.LogError', null)
    .answer('DiagService.LogNotice', null)
    .answer('MenuService.Menus', { window: true, menus: {} })
    .answer('OnboardingService.MeterTipSeen', true)
    .answer('OnboardingService.State', { needed: false })
    .answer('VaultService.CurrentVault', '/home/u/Notes')
    .answer('VaultService.ListNotes', [{ path: 'a.md', title: 'a', size: 1, modified: '', provisional: false }])
    .answer('VaultService.OpenInitialNote', { path: 'a.md', body: 'alpha', rev: 'r1', provisional: false })
    .answer('VaultService.SummaryStates', [])
    .answer('VaultService.Projects', [])
    .answer('VaultService.Backlinks', [])
    .answer('VaultService.FindProjectLeftovers', [])
    .answer('RequestService.Pending', [])
    .answer('ProjectService.Setup', { dir: '', prompt: '' })
    .answer('ChannelService.ChannelStateOf', null)
    .answer('ModelService.ModelStateOf', null)
    .answer('ShareService.State', share())
    .answer('ShareService.SummaryState', null)
    .answer('ShareService.OrphanAudioList', [])
    .answer('ShareService.ShowReelFor', null)
    .answer('ShareService.ReelFrames', [])
    .answer('ShareService.ReelLinks', [])
    .answer('ShareService.Transcripts', []);
  const c = new PageController();
  registerReactions(c.host);
  return { b, c };
}

describe('the page over its feature stores', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  it('re-renders the reel strip for a frame arriving, and neither the layout, the sidebar, the tree, the header nor the footer', async () => {
    const { b, c } = world();
    const renders = new Map<unknown, number>();
    const before = options.diffed;
    options.diffed = (vnode: VNode) => {
      renders.set(vnode.type, (renders.get(vnode.type) ?? 0) + 1);
      before?.(vnode);
    };
    try {
      act(() => render(<App controller={c} />, root));
      for (let i = 0; i < 5; i++) await act(() => settle());
      expect(c.state.started).toBe(true);
      expect(root.querySelector('.tree')?.textContent).toContain('a');
      expect(root.querySelectorAll('.reel-cell')).toHaveLength(0);

      const counted = [App, Sidebar, NoteTree, Header, Footer, SessionReel] as unknown[];
      const at = counted.map((type) => renders.get(type) ?? 0);
      b.answer('ShareService.ReelFrames', [frame(1)]);
      b.emit('reel:changed', {});
      for (let i = 0; i < 3; i++) await act(() => settle());

      expect(root.querySelectorAll('.reel-cell')).toHaveLength(1);
      const grew = counted.map((type, i) => (renders.get(type) ?? 0) - at[i]);
      expect({ app: grew[0], sidebar: grew[1], tree: grew[2], header: grew[3], footer: grew[4] }).toEqual({
        app: 0,
        sidebar: 0,
        tree: 0,
        header: 0,
        footer: 0,
      });
      expect(grew[5]).toBeGreaterThan(0);
    } finally {
      options.diffed = before;
      b.dispose();
    }
  });
});
