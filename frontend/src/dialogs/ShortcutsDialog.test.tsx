import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ShortcutsDialog } from './ShortcutsDialog';

const host = document.createElement('div');
document.body.appendChild(host);
afterEach(() => act(() => render(null, host)));

describe('shortcuts dialog', () => {
  it('lists the groups in order, takes the focus, and closes on Escape, the backdrop or ✕ only', () => {
    const onClose = vi.fn();
    act(() => render(<ShortcutsDialog open onClose={onClose} />, host));
    const card = host.querySelector<HTMLElement>('[role=dialog]')!;
    expect(card.getAttribute('aria-label')).toBe('Keyboard');
    expect(document.activeElement).toBe(card);
    expect([...host.querySelectorAll('.shortcut-group h3')].map((h) => h.textContent)).toEqual([
      'Capture',
      'Notes',
      'Writing',
      'The reel',
    ]);
    const rows = [...host.querySelectorAll('.shortcut-row')].map((r) => r.querySelector('dd')!.textContent);
    expect(rows[0]).toBe('Capture the shared window into the reel');
    expect(rows).toContain('Rename the note or folder under the cursor');
    expect(rows[rows.length - 1]).toBe('Delete a slide — press twice');
    expect(host.textContent).toContain('Ctrl+/ to open this · esc to close');
    expect(host.textContent).toContain('Right-click a note or a captured slide for more.');

    card.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(onClose).not.toHaveBeenCalled();
    card.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    host.querySelector('.modal-scrim')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    act(() => host.querySelector<HTMLButtonElement>('button[aria-label=Close]')!.click());
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('draws nothing while closed', () => {
    act(() => render(<ShortcutsDialog open={false} onClose={() => {}} />, host));
    expect(host.innerHTML).toBe('');
  });
});
