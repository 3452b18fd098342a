import { insertNewlineAndIndent } from '@codemirror/commands';
import { ensureSyntaxTree, LanguageDescription } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import { EditorState } from '@codemirror/state';
import { beforeAll, describe, expect, it } from 'vitest';
import { editorExtensions } from './setup';

// A text with "|" where the cursor is.
// Parsed whole, as in an editor open for a moment: a busy test machine must not
// leave the first parse unfinished. The finished tree reaches the state's own
// syntax tree (what indentation reads) only through the next transaction.
function stateOf(marked: string): EditorState {
  const at = marked.indexOf('|');
  const state = EditorState.create({
    doc: marked.slice(0, at) + marked.slice(at + 1),
    selection: { anchor: at },
    extensions: editorExtensions({}),
  });
  ensureSyntaxTree(state, state.doc.length, 5000);
  return state.update({}).state;
}

const marked = (s: EditorState) => s.sliceDoc(0, s.selection.main.head) + '|' + s.sliceDoc(s.selection.main.head);

function enter(s: EditorState): EditorState {
  let out = s;
  insertNewlineAndIndent({ state: s, dispatch: (tr) => (out = tr.state) });
  return out;
}

// Types text one character at a time, as keys do.
function typed(s: EditorState, text: string): EditorState {
  for (const ch of text) {
    const at = s.selection.main.head;
    s = s.update({ changes: { from: at, insert: ch }, selection: { anchor: at + 1 }, userEvent: 'input.type' }).state;
  }
  return s;
}

beforeAll(async () => {
  // Fenced code in Python is indented by Python's own rules.
  await LanguageDescription.matchLanguageName(languages, 'python')!.load();
});

describe('Enter', () => {
  it.each([
    ['keeps the indent of a nested list item', '- one\n  - nested|', '- one\n  - nested\n  |'],
    ['keeps the indent of a paragraph that goes on', '  text|', '  text\n  |'],
    ['starts at column 0 after a blank line', '  - nested\n  |', '  - nested\n\n|'],
    ['starts at column 0 after an empty line', '  - nested\n|', '  - nested\n\n|'],
    ['starts at column 0 after a heading', '  # Title|', '  # Title\n|'],
    ['does not indent a heading it splits off', '  see|# Title', '  see\n|# Title'],
    ['keeps indenting code after a blank line in it', '```\n    a\n    |\n```', '```\n    a\n\n    |\n```'],
    ['indents Python code by its own rules', '```python\ndef f(x):|\n```', '```python\ndef f(x):\n  |\n```'],
    ['leaves a closed block at column 0', '```python\ndef f(x):\n    return x\n```|', '```python\ndef f(x):\n    return x\n```\n|'],
  ])('%s', (_, before, after) => {
    expect(marked(enter(stateOf(before)))).toBe(after);
  });
});

describe('typing', () => {
  it.each([
    ['a heading mark drops the inherited indent', '- a\n  - b\n  |', '# ', '- a\n  - b\n# |'],
    ['a heading mark in a paragraph line too', 'text\n    |', '## ', 'text\n## |'],
    ['a hash inside fenced code stays where it is', '```python\ndef f():\n    |\n```', '# ', '```python\ndef f():\n    # |\n```'],
    ['a hash in an indented code block stays', 'text\n\n    |', '# ', 'text\n\n    # |'],
    ['a hash without a space is no heading yet', '  |', '#tag', '  #tag|'],
    ['a fence closes the block under its opening fence', '```python\ndef f():\n    return 1\n    |', '```', '```python\ndef f():\n    return 1\n```|'],
    ['a fence in a list item lines up with the item', '- a\n\n  ```\n  x()\n      |', '```', '- a\n\n  ```\n  x()\n  ```|'],
    ['a fence of the other kind stays text', '~~~\n    |', '```', '~~~\n    ```|'],
  ])('%s', (_, before, text, after) => {
    expect(marked(typed(stateOf(before), text))).toBe(after);
  });
});

it('writes the list, code, blank line and heading of a note without stray indents', () => {
  let s = stateOf('|');
  const keys = [
    '- one', '\n', '  - nested', '\n', '\n', 'After the list.', '\n', '\n',
    '```python', '\n', 'def twice(x):', '\n', 'return 2 * x', '\n', '```', '\n', '\n',
    '# Heading', '\n', 'Closing words.',
  ];
  for (const k of keys) s = k === '\n' ? enter(s) : typed(s, k);
  expect(s.doc.toString()).toBe(
    '- one\n  - nested\n\nAfter the list.\n\n```python\ndef twice(x):\n  return 2 * x\n```\n\n# Heading\nClosing words.',
  );
});
