// The counts the footer shows, kept with the editor's state. Words are runs of
// non-white-space and a line break is white space, so no word spans two
// lines: a change is counted again only over the lines it touches, and typing
// in a long note costs no more than in a short one.
import { StateField, type ChangeSet, type EditorState, type Text } from '@codemirror/state';
import type { EditorCounts } from '../app/editor';

// The white space of a regular expression's \s.
function isSpace(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0xa0) return false;
  return (
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  );
}

// The words of doc between from and to, both at line boundaries.
export function wordsBetween(doc: Text, from: number, to: number): number {
  let words = 0;
  let inWord = false;
  for (const iter = doc.iterRange(from, to); !iter.next().done; ) {
    const s = iter.value;
    for (let i = 0; i < s.length; i++) {
      const space = isSpace(s.charCodeAt(i));
      if (!space && !inWord) words++;
      inWord = !space;
    }
  }
  return words;
}

// The word count of the new text: the old one less the words of the lines the
// changes touched, plus the words of those lines now. Changes on one line are
// taken together, so that line is counted once.
export function wordsAfter(words: number, before: Text, after: Text, changes: ChangeSet): number {
  let span: { fromA: number; toA: number; fromB: number; toB: number } | null = null;
  const settle = () => {
    if (span) words += wordsBetween(after, span.fromB, span.toB) - wordsBetween(before, span.fromA, span.toA);
  };
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    const lineFromA = before.lineAt(fromA).from;
    // The text between two changes is the same before and after, so a line
    // they share is shared on both sides.
    if (span && lineFromA <= span.toA) {
      span.toA = before.lineAt(toA).to;
      span.toB = after.lineAt(toB).to;
      return;
    }
    settle();
    span = { fromA: lineFromA, toA: before.lineAt(toA).to, fromB: after.lineAt(fromB).from, toB: after.lineAt(toB).to };
  });
  settle();
  return words;
}

export const wordCount = StateField.define<number>({
  create: (state) => wordsBetween(state.doc, 0, state.doc.length),
  update: (words, tr) => (tr.docChanged ? wordsAfter(words, tr.startState.doc, tr.newDoc, tr.changes) : words),
});

// The counts of a state that has the word count among its extensions.
export function countsOf(state: EditorState): EditorCounts {
  return { chars: state.doc.length, words: state.field(wordCount), lines: state.doc.lines };
}
