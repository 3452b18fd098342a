import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type * as T from '../bridge/types';
import { settle } from '../testing/fakeBridge';
import { ChannelDialog } from './ChannelDialog';
import { CreditsDialog, type CreditsPort } from './CreditsDialog';

const host = document.createElement('div');
document.body.appendChild(host);
afterEach(() => act(() => render(null, host)));

const button = (label: string) =>
  [...host.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const draw = async (node: preact.VNode) => {
  act(() => render(node, host));
  // The dialog's reads start in effects, which run as the render ends.
  await act(() => settle());
};
const click = async (el: HTMLElement) => {
  await act(async () => {
    el.click();
    await settle();
  });
};

const credits: T.Credit[] = [
  { name: 'SQLite', license: 'Public domain', role: 'search index', holder: 'D. Richard Hipp', note: '' },
  { name: 'Qwen', license: 'Apache-2.0', role: 'summary model', holder: 'Alibaba Cloud', note: 'downloaded on first use' },
];

describe('acknowledgements', () => {
  it('lists the credits, reads the full texts once per page load and goes back', async () => {
    const port: CreditsPort = { list: vi.fn(async () => credits), notices: vi.fn(async () => 'MIT License\n\nPermission is hereby granted') };
    const onClose = vi.fn();
    await draw(<CreditsDialog open port={port} onClose={onClose} />);
    const rows = [...host.querySelectorAll('.credit')].map((r) => r.textContent);
    expect(rows).toEqual([
      'SQLite Public domainsearch index · D. Richard Hipp',
      'Qwen Apache-2.0summary model · Alibaba Clouddownloaded on first use',
    ]);
    expect(host.textContent).toContain('Naming a licence is not the same as reproducing it.');
    await click(button('Full licence texts')!);
    expect(host.querySelector('pre')!.textContent).toBe('MIT License\n\nPermission is hereby granted');
    expect(host.textContent).toContain('Full licence texts, as MIT, BSD and Apache-2.0 each require.');
    await click(button('Back')!);
    expect(host.querySelectorAll('.credit')).toHaveLength(2);
    await click(button('Full licence texts')!);
    expect(port.notices).toHaveBeenCalledTimes(1);

    // Every opening reads the list again and starts on it.
    await draw(<CreditsDialog open={false} port={port} onClose={onClose} />);
    await draw(<CreditsDialog open port={port} onClose={onClose} />);
    expect(port.list).toHaveBeenCalledTimes(2);
    expect(host.querySelectorAll('.credit')).toHaveLength(2);
    await click(host.querySelector<HTMLButtonElement>('button[aria-label=Close]')!);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('shows a failed read in place of what it was reading', async () => {
    const port: CreditsPort = {
      list: async () => {
        throw new Error('credits unavailable');
      },
      notices: async () => {
        throw new Error('notices missing');
      },
    };
    await draw(<CreditsDialog open port={port} onClose={() => {}} />);
    expect(host.querySelector('.error-text')!.textContent).toBe('credits unavailable');
    await click(button('Full licence texts')!);
    expect(host.querySelector('.error-text')!.textContent).toBe('notices missing');
    expect(host.querySelector('pre')).toBeNull();
  });

  it('closes on Escape and on the backdrop, not on a click in the card', async () => {
    const onClose = vi.fn();
    await draw(<CreditsDialog open port={{ list: async () => credits, notices: async () => '' }} onClose={onClose} />);
    host.querySelector('.modal-card')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(onClose).not.toHaveBeenCalled();
    host.querySelector('.modal-scrim')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    host.querySelector('.modal-card')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('release channel', () => {
  const options = [
    { id: 'beta', label: 'Usual release', blurb: 'Tested builds.', default: true },
    { id: 'alpha', label: 'Early builds', blurb: 'New features first.', default: false },
  ];
  const state = (channel: string, pendingRestart = false): T.ChannelState => ({
    options,
    channel,
    early: channel === 'alpha',
    pendingRestart,
  });
  const radio = (id: string) => host.querySelector<HTMLInputElement>(`input[value=${id}]`)!;
  const pick = async (id: string) => {
    await act(async () => {
      radio(id).click();
      await settle();
    });
  };

  it('starts at the saved channel and offers the switch only to another one, once at a time', async () => {
    let finish: () => void = () => {};
    const onChoose = vi.fn(() => new Promise<void>((r) => (finish = r)));
    await draw(<ChannelDialog open info={state('beta')} onChoose={onChoose} onClose={() => {}} />);
    expect(radio('beta').checked).toBe(true);
    expect(button('Saved')!.disabled).toBe(true);
    await pick('alpha');
    const primary = button('Switch to Early builds')!;
    expect(primary.disabled).toBe(false);
    await click(primary);
    await click(primary);
    expect(onChoose).toHaveBeenCalledTimes(1);
    expect(onChoose).toHaveBeenCalledWith('alpha');
    expect(primary.disabled).toBe(true);
    await act(async () => {
      finish();
      await settle();
    });
    // The returned state arrives as new info: the choice follows it.
    await draw(<ChannelDialog open info={state('alpha', true)} onChoose={onChoose} onClose={() => {}} />);
    expect(radio('alpha').checked).toBe(true);
    expect(button('Saved')!.disabled).toBe(true);
    expect(host.textContent).toContain('Saved. Pellinor is still checking the previous channel until you quit and reopen it.');
  });

  it('forgets an unsaved choice when reopened, and names an option without a label by its id', async () => {
    const info: T.ChannelState = { ...state('beta'), options: [...options, { id: 'nightly', label: '', blurb: '', default: false }] };
    const onClose = vi.fn();
    await draw(<ChannelDialog open info={info} onChoose={async () => {}} onClose={onClose} />);
    await pick('nightly');
    expect(button('Switch to nightly')).toBeDefined();
    host.querySelector('.modal-card')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(onClose).toHaveBeenCalledOnce();
    await draw(<ChannelDialog open={false} info={info} onChoose={async () => {}} onClose={onClose} />);
    await draw(<ChannelDialog open info={info} onChoose={async () => {}} onClose={onClose} />);
    expect(radio('beta').checked).toBe(true);
    expect(host.textContent).not.toContain('Saved. Pellinor is still checking');
  });
});
