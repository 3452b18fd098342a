import { undo } from '@codemirror/commands';
import { EditorView, runScopeHandlers } from '@codemirror/view';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EditorHandle, EditorHostProps } from '../app/editor';
import type { NoteInfo } from '../bridge/types';
import { EditorHost } from './EditorHost';

const host = document.createElement('div');
document.body.append(host);
afterEach(() => act(() => render(null, host)));

function mount(props: EditorHostProps = {}) {
  let handle: EditorHandle | null = null;
  const onDocChanged = vi.fn();
  const onStats = vi.fn();
  act(() => render(<EditorHost {...props} onDocChanged={onDocChanged} onStats={onStats} onHandle={(h) => (handle = h)} />, host));
  const view = EditorView.findFromDOM(host.querySelector<HTMLElement>('.cm-editor')!)!;
  return { h: handle! as EditorHandle, view, onDocChanged, onStats };
}

const type = (view: EditorView, text: string) =>
  view.dispatch({ changes: { from: view.state.selection.main.head, insert: text }, userEvent: 'input.type' });

describe('EditorHost', () => {
  it('loads a note with setDoc outside the undo history and without an edit', () => {
    const { h, view, onDocChanged, onStats } = mount({ doc: 'first note' });
    type(view, 'typed ');
    expect(onDocChanged).toHaveBeenCalledTimes(1);

    h.setDoc('second note', 0);
    expect(onDocChanged).toHaveBeenCalledTimes(1);
    expect(onStats).toHaveBeenLastCalledWith({ chars: 11, words: 2, lines: 1 });
    // Nothing to undo: the typing belonged to the other note.
    expect(undo(view)).toBe(false);
    expect(h.getDoc()).toBe('second note');
  });

  it.each([
    [5, 'abc\ndef', 5],
    [99, 'abc', 3], // clamped to the text
    [-3, 'abc', 0],
  ])('setDoc puts the cursor at %d of %j → %d', (cursor, text, at) => {
    const { h } = mount();
    h.setDoc(text, cursor);
    expect(h.getCursor()).toBe(at);
  });

  it('keeps the cursor on request, clamped to the new text', () => {
    const { h } = mount();
    h.setDoc('hello world', 8);
    h.setDoc('hello world!', 'keep');
    expect(h.getCursor()).toBe(8);
    h.setDoc('hi', 'keep');
    expect(h.getCursor()).toBe(2);
  });

  it('reports counts and the selected text', () => {
    const { h, view, onStats } = mount();
    h.setDoc('  two words \n\nthird  ', 0);
    expect(onStats).toHaveBeenLastCalledWith({ chars: 21, words: 3, lines: 3 });
    h.setDoc('   ', 0);
    expect(onStats).toHaveBeenLastCalledWith({ chars: 3, words: 0, lines: 1 });
    h.setDoc('pick this out', 0);
    expect(h.selectedText()).toBe('');
    view.dispatch({ selection: { anchor: 5, head: 9 } });
    expect(h.selectedText()).toBe('this');
  });

  it('gives the text and the counts as they are after each change', () => {
    const { h, view, onStats } = mount({ doc: 'one two' });
    expect(h.getDoc()).toBe('one two');
    type(view, 'zero ');
    expect(h.getDoc()).toBe('zero one two');
    expect(onStats).toHaveBeenLastCalledWith({ chars: 12, words: 3, lines: 1 });
    undo(view);
    expect(h.getDoc()).toBe('one two');
    expect(onStats).toHaveBeenLastCalledWith({ chars: 7, words: 2, lines: 1 });
    h.setDoc('other\nnote', 0);
    expect(h.getDoc()).toBe('other\nnote');
    expect(onStats).toHaveBeenLastCalledWith({ chars: 10, words: 2, lines: 2 });
  });

  it.each([
    // text, cursor, expected text, expected cursor
    ['first line  \t\nnext', 2, 'first line [L]\nnext', 2], // before the replaced blanks: stays
    ['first line  \t\nnext', 12, 'first line [L]\nnext', 14], // inside them: after the text
    ['   \nnext', 1, '[L]\nnext', 3], // a blank line holds the text alone
    ['one\ntwo', 7, 'one\ntwo [L]', 7], // at the line's end, which is where the replaced part starts
  ])('appendMarker on %j at %d', (text, cursor, after, at) => {
    const { h, onDocChanged } = mount();
    h.setDoc(text, cursor);
    h.appendMarker('[L]');
    expect(h.getDoc()).toBe(after);
    expect(h.getCursor()).toBe(at);
    // It counts as the user's edit.
    expect(onDocChanged).toHaveBeenCalledTimes(1);
  });

  describe('Ctrl-Enter follows the link at the cursor', () => {
    const notes: NoteInfo[] = [{ path: 'acme/Plan.md', title: 'Plan', size: 0, modified: '', provisional: false }];
    const press = (view: EditorView) =>
      runScopeHandlers(view, new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }), 'editor');

    it.each([
      ['see [[ plan |later]] x', 8, { onOpenNote: 'acme/Plan.md' }],
      ['see [[ Nowhere ]] x', 8, { onMissingNote: 'Nowhere' }],
      ['go [site](https://example.com) x', 6, { onOpenWebLink: 'https://example.com' }],
      ['[[Plan]] https://example.com.', 20, { onOpenWebLink: 'https://example.com' }],
    ])('%j at %d', (text, cursor, want) => {
      const calls = { onOpenNote: vi.fn(), onMissingNote: vi.fn(), onOpenWebLink: vi.fn() };
      const { h, view } = mount({ getNotes: () => notes, ...calls });
      h.setDoc(text, cursor);
      expect(press(view)).toBe(true);
      for (const [name, fn] of Object.entries(calls)) {
        const expected = (want as Record<string, string>)[name];
        if (expected) expect(fn).toHaveBeenCalledWith(expected);
        else expect(fn).not.toHaveBeenCalled();
      }
    });

    it('inserts a blank line when the cursor is on no link', () => {
      const onOpenWebLink = vi.fn();
      const { h, view } = mount({ getNotes: () => notes, onOpenNote: vi.fn(), onOpenWebLink });
      h.setDoc('plain text', 3);
      press(view);
      expect(h.getDoc()).toBe('plain text\n');
      expect(onOpenWebLink).not.toHaveBeenCalled();
    });
  });

  it('carries cm-mod-held while Ctrl is held, until it is released or the editor is left', () => {
    const { view } = mount({ getNotes: () => [], onOpenNote: vi.fn(), onOpenWebLink: vi.fn() });
    const held = () => view.dom.classList.contains('cm-mod-held');
    const fire = (e: Event) => view.contentDOM.dispatchEvent(e);
    fire(new KeyboardEvent('keydown', { key: 'Control', ctrlKey: true, bubbles: true }));
    expect(held()).toBe(true);
    fire(new KeyboardEvent('keyup', { key: 'Control', bubbles: true }));
    expect(held()).toBe(false);
    fire(new KeyboardEvent('keydown', { key: 'Control', ctrlKey: true, bubbles: true }));
    fire(new MouseEvent('mouseleave'));
    expect(held()).toBe(false);
  });
});
