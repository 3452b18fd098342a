import { IterMode, TreeFragment, type Tree } from '@lezer/common';
import { describe, expect, it } from 'vitest';
import { noteLanguage } from './setup';

const parser = noteLanguage.language.parser;

// Every named node as name@from-to, the whole tree in document order.
function shape(tree: Tree): string[] {
  const out: string[] = [];
  const c = tree.cursor(IterMode.IgnoreMounts);
  do out.push(`${c.name}@${c.from}-${c.to}`);
  while (c.next());
  return out;
}

// The top-level blocks of a tree: where each ends, and the object it is.
function blocks(tree: Tree): { to: number; tree: Tree | null }[] {
  const out: { to: number; tree: Tree | null }[] = [];
  const c = tree.cursor();
  if (c.firstChild()) do out.push({ to: c.to, tree: c.tree });
  while (c.nextSibling());
  return out;
}

interface Change {
  from: number;
  to?: number;
  insert?: string;
}

// The old text's tree reparsed after the change, next to a fresh parse.
function reparse(text: string, { from, to = from, insert = '' }: Change) {
  const old = parser.parse(text);
  const fragments = TreeFragment.applyChanges(TreeFragment.addTree(old), [
    { fromA: from, toA: to, fromB: from, toB: from + insert.length },
  ]);
  const next = text.slice(0, from) + insert + text.slice(to);
  return { old, tree: parser.parse(next, fragments), fresh: parser.parse(next) };
}

const line = (i: number) => `[00:0${i % 10}:07] Speaker ${1 + (i % 3)}: so the plan for the [[next]] quarter is *to ship*.`;
const transcript = (lines: number, heading = 40) =>
  Array.from({ length: lines }, (_, i) => (i % heading === 0 ? `## Part ${i}` : line(i))).join('\n') + '\n';

// No blank line anywhere, so every block's end rests on the line after it;
// text enough above the mixed part that the parser reuses some of it.
const MIXED = [
  transcript(8).trimEnd(),
  'Intro line one',
  'intro line two',
  '# Heading',
  'Setext candidate',
  'still the same paragraph',
  '> quoted',
  'lazy continuation',
  '- item one',
  '  more of item one',
  '- item two',
  '```',
  'code in a fence',
  '```',
  '<div>',
  'html block',
  '</div>',
  '[ref]: /target "title"',
  'After the reference',
  '    not code after a paragraph',
  '***',
  'closing paragraph line',
  'last line',
  '',
].join('\n');

const at = (text: string, s: string, after = 0) => text.indexOf(s) + after;

describe('reparse after a change', () => {
  // Reuse up to the changed line holds only while no block looks past its next line, as a table's header does.
  it('rests on a parser without tables', () => {
    expect(shape(parser.parse('a | b\n--|--\n1 | 2\n')).join(' ')).not.toMatch(/Table/);
  });

  it.each<[string, Change]>([
    ['a letter above', { from: at(MIXED, 'Intro') - 2, insert: 'x' }],
    ['a letter', { from: at(MIXED, 'still'), insert: 'x' }],
    ['a setext underline under a paragraph', { from: at(MIXED, 'still the same paragraph\n', 25), insert: '===\n' }],
    ['a heading mark taken away', { from: at(MIXED, '# Heading'), to: at(MIXED, '# Heading', 2) }],
    ['a quote mark taken away', { from: at(MIXED, '> quoted'), to: at(MIXED, '> quoted', 2) }],
    ['a line joined to the one above', { from: at(MIXED, 'lazy') - 1, to: at(MIXED, 'lazy') }],
    ['a blank line', { from: at(MIXED, 'lazy'), insert: '\n' }],
    ['a fence opened', { from: at(MIXED, 'Setext'), insert: '```\n' }],
    ['a fence closed early', { from: at(MIXED, 'code in'), insert: '```\n' }],
    ['a list item started', { from: at(MIXED, 'closing'), insert: '- ' }],
    ['a list item ended', { from: at(MIXED, '- item two'), to: at(MIXED, '- item two', 2) }],
    ['an html block ended', { from: at(MIXED, 'html block'), insert: '\n' }],
    ['a rule made a setext underline', { from: at(MIXED, '***'), to: at(MIXED, '***', 3), insert: '---' }],
    ['a reference broken', { from: at(MIXED, '[ref]:', 5), to: at(MIXED, '[ref]:', 6) }],
    ['the first line', { from: 0, insert: '# ' }],
    ['the last line', { from: at(MIXED, 'last line'), insert: '> ' }],
  ])('gives the tree a fresh parse gives after %s', (_, change) => {
    const { tree, fresh } = reparse(MIXED, change);
    expect(shape(tree)).toEqual(shape(fresh));
  });

  it('gives the fresh tree after random changes anywhere', () => {
    let seed = 11;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const pieces = ['\n', '\n\n', '> ', '- ', '# ', '===', '```', '    ', 'x', '<div>', '[a]: /b', '***'];
    for (let i = 0; i < 300; i++) {
      const from = rnd(MIXED.length);
      const to = rnd(3) === 0 ? Math.min(MIXED.length, from + rnd(12)) : from;
      const change = { from, to, insert: rnd(4) === 0 ? '' : pieces[rnd(pieces.length)] };
      const { tree, fresh } = reparse(MIXED, change);
      expect(shape(tree), JSON.stringify(change)).toEqual(shape(fresh));
    }
  });

  it('keeps the blocks above the changed line in a note without blank lines', () => {
    const text = transcript(2000);
    const middle = text.indexOf('\n', text.length >> 1);
    const { old, tree, fresh } = reparse(text, { from: middle, insert: 'x' });
    expect(shape(tree)).toEqual(shape(fresh));
    const kept = new Set(blocks(old).map((b) => b.tree));
    const above = blocks(tree).filter((b) => b.to < middle);
    expect(above.length).toBeGreaterThan(50);
    // All but the changed line's block and the one before it are the old ones.
    expect(above.filter((b) => kept.has(b.tree)).length).toBeGreaterThanOrEqual(above.length - 1);
  });
});
