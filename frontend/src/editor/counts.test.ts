import { EditorSelection, EditorState, type ChangeSpec } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { countText } from '../app/editor';
import { countsOf, wordCount } from './counts';

const make = (doc: string) =>
  EditorState.create({ doc, extensions: [wordCount, EditorState.allowMultipleSelections.of(true)] });

describe('word count kept with the state', () => {
  it.each([
    // text at the start, the changes made together
    ['', [{ from: 0, insert: 'one' }]],
    ['one', [{ from: 3, insert: ' ' }]],
    ['one two', [{ from: 3, to: 4 }]], // two words join
    ['onetwo', [{ from: 3, insert: ' ' }]], // one word splits
    ['one\ntwo', [{ from: 3, to: 4 }]], // the lines join
    ['one\ntwo', [{ from: 3, to: 4, insert: ' ' }]],
    ['ab cd ef', [{ from: 1, insert: ' ' }, { from: 4, insert: ' ' }, { from: 7, insert: ' ' }]], // three cursors on one line
    ['ab cd\nef gh\nij', [{ from: 1, to: 1, insert: ' ' }, { from: 7, to: 10 }, { from: 13, insert: 'x y' }]],
    ['ab\ncd', [{ from: 0, insert: 'x ' }, { from: 5, insert: ' y' }]], // line ends on both sides
    ['first line\nsecond\nthird', [{ from: 4, to: 20, insert: 'a\nb c\n\nd' }]], // across lines
    ['  lead and trail  \n\n  ', [{ from: 0, to: 2 }, { from: 19, insert: 'w' }]],
    ['tab\tsep\u00a0nbsp\u3000ideo', [{ from: 3, to: 4, insert: 'x' }, { from: 7, to: 8 }]], // white space beyond ASCII
    ['word\u2028next', [{ from: 4, to: 5 }]],
    ['all of it\ngoes', [{ from: 0, to: 14 }]],
    ['all of it\ngoes', [{ from: 0, to: 14, insert: 'new text\n here' }]],
    ['x', [{ from: 1, insert: '\n\n\nmany\nnew lines\n' }]],
  ] as [string, ChangeSpec[]][])('from %j', (doc, changes) => {
    const state = make(doc);
    const next = state.update({ changes }).state;
    expect(countsOf(next)).toEqual(countText(next.doc.toString()));
  });

  it('equals a full count after a run of typing, deleting and pasting with several cursors', () => {
    let seed = 1;
    const rnd = (n: number) => {
      seed = (seed * 48271) % 2147483647;
      return seed % n;
    };
    const pieces = ['a', 'b', ' ', '\n', 'word', ' two words ', '\t', '\u00a0', 'x\ny', '  \n  '];
    let state = make('The start of a note\nwith two lines');
    for (let step = 0; step < 600; step++) {
      const len = state.doc.length;
      const ranges = Array.from({ length: 1 + rnd(3) }, () => {
        const from = rnd(len + 1);
        return EditorSelection.range(from, Math.min(len, from + rnd(4)));
      });
      state = state.update({ selection: EditorSelection.create(ranges) }).state;
      // Each cursor types, deletes or pastes, as the editor does for several selections.
      const insert = rnd(3) === 0 ? '' : pieces[rnd(pieces.length)];
      const end = state.doc.length;
      const edit = state.changeByRange((r) => ({
        changes: { from: r.from, to: insert ? r.to : Math.max(r.to, Math.min(r.from + 1, end)), insert },
        range: EditorSelection.cursor(r.from + insert.length),
      }));
      state = state.update(edit).state;
      expect(countsOf(state)).toEqual(countText(state.doc.toString()));
    }
  });
});
