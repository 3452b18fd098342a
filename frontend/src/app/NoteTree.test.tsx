import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UNFILED } from '../tree/tree';
import { menuTarget, NoteTree } from './NoteTree';
import { initialState } from './state';

const info = (path: string) => ({ path, title: '', size: 1, modified: '', provisional: false });

describe('context menu targets', () => {
  it.each([
    ['a.md', 'p612e6d64'],
    ['Été/x.md', 'pc38974c3a92f782e6d64'],
    ['', 'p'],
  ])('%s gives %s', (path, target) => {
    expect(menuTarget(path)).toBe(target);
  });
});

describe('note tree keys', () => {
  const host = document.createElement('div');
  const handlers = {
    onOpen: vi.fn(),
    onToggle: vi.fn(),
    onExpanded: vi.fn(),
    onRename: vi.fn(),
    onDelete: vi.fn(),
    onEditFolder: vi.fn(),
  };
  beforeEach(() => {
    document.body.append(host);
    Object.values(handlers).forEach((h) => h.mockClear());
    const state = {
      ...initialState(),
      vaultPath: '/v',
      notes: [info('inbox.md'), info('acme/kickoff.md'), info('acme/q/plan.md')],
      expanded: new Set([UNFILED, 'acme']),
    };
    act(() => render(<NoteTree state={state} {...handlers} />, host));
  });
  afterEach(() => {
    act(() => render(null, host));
    host.remove();
  });

  const row = (name: string) =>
    [...host.querySelectorAll<HTMLButtonElement>('.tree-row')].find((b) => b.querySelector('.row-name')?.textContent === name)!;
  const press = (text: string, key: string) =>
    act(() => {
      row(text).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    });

  it('draws the rows in order with their counts', () => {
    expect([...host.querySelectorAll('.tree-row')].map((b) => b.textContent)).toEqual([
      '▾Unfiled1',
      'inbox',
      '▾acme2',
      'kickoff',
      '▸q1',
    ]);
  });

  it.each([
    ['kickoff', 'F2', 'onRename', ['acme/kickoff.md']],
    ['kickoff', 'Delete', 'onDelete', ['acme/kickoff.md']],
    ['inbox', 'Backspace', 'onDelete', ['inbox.md']],
    ['acme', 'F2', 'onEditFolder', ['acme']],
    ['q', 'ArrowRight', 'onExpanded', [new Set([UNFILED, 'acme', 'acme/q'])]],
    ['acme', 'ArrowLeft', 'onExpanded', [new Set([UNFILED])]],
  ] as const)('%s %s calls %s', (text, key, handler, args) => {
    press(text, key);
    expect(handlers[handler]).toHaveBeenCalledWith(...args);
    for (const [name, h] of Object.entries(handlers)) if (name !== handler) expect(h, name).not.toHaveBeenCalled();
  });

  it('moves the focus with the arrows, Home, End and Left to the parent folder', () => {
    row('kickoff').focus();
    press('kickoff', 'ArrowLeft');
    expect(document.activeElement).toBe(row('acme'));
    press('acme', 'ArrowDown');
    expect(document.activeElement).toBe(row('kickoff'));
    press('kickoff', 'End');
    expect(document.activeElement).toBe(row('q'));
    press('q', 'Home');
    expect(document.activeElement).toBe(row('Unfiled'));
    press('inbox', 'ArrowLeft');
    expect(document.activeElement).toBe(row('Unfiled'));
  });

  it('hands the Alt key of a click to the expansion', () => {
    act(() => {
      row('q').dispatchEvent(new MouseEvent('click', { bubbles: true, altKey: true }));
    });
    expect(handlers.onToggle).toHaveBeenCalledWith('acme/q', true);
    act(() => {
      row('acme').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    expect(handlers.onToggle).toHaveBeenLastCalledWith('acme', false);
  });
});
