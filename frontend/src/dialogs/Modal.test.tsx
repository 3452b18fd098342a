import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Modal } from './Modal';

const host = document.createElement('div');
document.body.appendChild(host);
afterEach(() => act(() => render(null, host)));

describe('modal', () => {
  it('has the focus as soon as it is drawn, so a key pressed at once reaches it', () => {
    const before = document.createElement('button');
    document.body.appendChild(before);
    before.focus();
    const onEscape = vi.fn();
    // No act(): nothing the page schedules for after the paint has run yet.
    render(
      <Modal label="Question" layer="z-overlay" onEscape={onEscape}>
        <input data-autofocus />
      </Modal>,
      host,
    );
    expect(document.activeElement).toBe(host.querySelector('input'));
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(onEscape).toHaveBeenCalledTimes(1);
    before.remove();
  });
});
