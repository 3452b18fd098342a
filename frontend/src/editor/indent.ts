// How far new and retyped lines are indented in prose. A line's indent carries
// on while a list item or paragraph goes on, but not past a blank line or a
// heading; a heading mark and a closing code fence go back to where they
// belong. Inside code the code's own language decides.
import { ensureSyntaxTree, indentService, syntaxTree } from '@codemirror/language';
import { EditorState, type ChangeSpec, type Extension } from '@codemirror/state';

type Tree = ReturnType<typeof syntaxTree>;
type SyntaxNode = ReturnType<Tree['resolveInner']>;

const BLANK = /^[ \t]*$/;
const HEADING = /^[ \t]*#{1,6}(?:[ \t]|$)/;
const LEAD = /^[ \t]*/;

// The code block (fenced or indented) holding pos, if any.
function codeAt(tree: Tree, pos: number, side: -1 | 1): SyntaxNode | null {
  for (let n: SyntaxNode | null = tree.resolveInner(pos, side); n; n = n.parent)
    if (n.name === 'FencedCode' || n.name === 'CodeBlock') return n;
  return null;
}

// A new line after a blank line or a heading starts at column 0, and so does a
// heading line; otherwise the editor keeps the line's indent as before.
const proseIndent = indentService.of((cx, pos) => {
  if (codeAt(syntaxTree(cx.state), pos, -1)) return undefined;
  if (HEADING.test(cx.lineAt(pos, 1).text)) return 0;
  const before =
    cx.simulatedBreak === pos ? cx.lineAt(pos, -1).text : pos > 0 ? cx.state.doc.lineAt(pos - 1).text : '';
  return BLANK.test(before) || HEADING.test(before) ? 0 : undefined;
});

// Typing the space after a heading's "#" marks drops an inherited indent;
// typing a fence inside an open fenced block puts it under the opening fence,
// so it closes the block (four columns in it would not).
const marksInPlace = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || !tr.isUserEvent('input.type')) return tr;
  const state = tr.state;
  const changes: ChangeSpec[] = [];
  for (const r of state.selection.ranges) {
    if (!r.empty) continue;
    const line = state.doc.lineAt(r.head);
    const before = line.text.slice(0, r.head - line.from);
    const heading = /^[ \t]+#{1,6} $/.test(before);
    // Only these two marks need the syntax tree: other keys leave the parse to
    // the editor's own pace, which in a long note is far behind the cursor.
    if (!heading && !/^[ \t]*(?:`{3,}|~{3,})$/.test(before)) continue;
    // A short parse may still be due (a fresh or busy editor): finish it rather
    // than guess, but never hold up typing for long.
    const tree = ensureSyntaxTree(state, line.to, 50);
    if (!tree) continue;
    const lead = LEAD.exec(line.text)![0];
    let want: string | null = null;
    if (heading) {
      if (!codeAt(tree, line.from + lead.length, 1)) want = '';
    } else if (/^[ \t]*(?:`{3,}|~{3,})$/.test(before)) {
      const fence = codeAt(tree, line.from + lead.length, 1);
      const open = fence?.name === 'FencedCode' ? state.doc.lineAt(fence.from) : null;
      if (open && open.number < line.number && open.text.trimStart()[0] === before.trimStart()[0])
        want = LEAD.exec(open.text)![0];
    }
    if (want !== null && want !== lead) changes.push({ from: line.from, to: line.from + lead.length, insert: want });
  }
  return changes.length ? [tr, { changes, sequential: true }] : tr;
});

export const proseIndentation: Extension = [proseIndent, marksInPlace];
