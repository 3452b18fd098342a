import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type * as T from '../bridge/types';
import { UpdateDialog } from './UpdateDialog';

const host = document.createElement('div');
document.body.appendChild(host);
afterEach(() => act(() => render(null, host)));

const view = (state: T.UpdateWindow['state'], title: string, message = '', progress = -1): T.UpdateWindow => ({
  state,
  title,
  message,
  progress,
  canQuit: state === 'ready',
});

describe('the software-update window in the page', () => {
  // The bar: absent, busy without a value, or the download's fraction.
  it.each([
    { state: 'checking', v: view('checking', 'Checking for updates…'), bar: 'busy' },
    { state: 'downloading', v: view('downloading', 'Downloading Pellinor 2.0.0…', '1.5 MB of 3.0 MB', 0.5), bar: '0.5' },
    { state: 'downloading', v: view('downloading', 'Downloading Pellinor 2.0.0…', '2.5 MB so far'), bar: 'busy' },
    { state: 'current', v: view('current', 'Pellinor is up to date', 'You have the newest version on your release channel.'), bar: 'none' },
    { state: 'ready', v: view('ready', 'Pellinor 2.0.0 is ready', 'Restart Pellinor to finish.'), bar: 'none' },
    { state: 'failed', v: view('failed', 'The update did not work', 'fetching the feed: unexpected status 500'), bar: 'none' },
    { state: 'off', v: view('off', 'Updates are off in this build', 'This build was made without an update key and feed.'), bar: 'none' },
  ])('$state shows its words and a $bar bar', ({ v, bar }) => {
    const onClose = vi.fn();
    act(() => render(<UpdateDialog view={v} onClose={onClose} />, host));
    const dialog = host.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Software Update');
    expect(dialog.querySelector('h2')!.textContent).toBe(v.title);
    expect(dialog.querySelector('.update-message')?.textContent ?? '').toBe(v.message);
    const progress = dialog.querySelector('progress');
    if (bar === 'none') expect(progress).toBeNull();
    else if (bar === 'busy') expect(progress!.hasAttribute('value')).toBe(false);
    else expect(progress!.value).toBe(Number(bar));
    const close = [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Close')!;
    act(() => close.click());
    expect(onClose).toHaveBeenCalledOnce();
  });
});
