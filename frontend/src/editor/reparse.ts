// How much of the old Markdown tree a reparse after a change keeps. The parser
// keeps the blocks before a change only up to the last blank line, because a
// table's header row is settled by the line after it. The note's parser has no
// tables: there a block's end is settled by the one line that follows it, so
// every block whose next line ends before the changed line is still right. In
// a note without blank lines (a pasted transcript) the parser would otherwise
// parse all the text above the cursor again on every key.
import { Parser, TreeFragment, type Input, type PartialParse } from '@lezer/common';

// The start of the line holding pos.
function lineStart(input: Input, pos: number): number {
  while (pos > 0) {
    const from = Math.max(0, pos - 256);
    const nl = input.read(from, pos).lastIndexOf('\n');
    if (nl >= 0) return from + nl + 1;
    pos = from;
  }
  return 0;
}

// A fragment that ends at a change, cut back to end before the line above the
// changed line's start and marked as whole up to there.
export function closedBeforeChange(input: Input, f: TreeFragment): TreeFragment {
  if (!f.openEnd) return f;
  const changed = lineStart(input, f.to);
  if (changed === 0) return f;
  const end = lineStart(input, changed - 1) - 1;
  return end > f.from ? new TreeFragment(f.from, end, f.tree, f.offset, f.openStart, false) : f;
}

class BlockReuse extends Parser {
  constructor(private readonly inner: Parser) {
    super();
  }

  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    return this.inner.startParse(
      input,
      fragments.map((f) => closedBeforeChange(input, f)),
      ranges,
    );
  }
}

// The parser of a Markdown configuration without tables, keeping every block
// before a change that the change cannot alter.
export function reuseBeforeChanges(markdown: Parser): Parser {
  return new BlockReuse(markdown);
}
