import { commonmarkLanguage, markdown } from '@codemirror/lang-markdown';
import { describe, expect, it } from 'vitest';
import { LONG_PARAGRAPH, longParagraphs } from './setup';

const parser = markdown({ base: commonmarkLanguage, extensions: [longParagraphs] }).language.parser;

// The top-level blocks of a text as name and length.
function blocks(text: string): [string, number][] {
  const out: [string, number][] = [];
  const c = parser.parse(text).cursor();
  c.firstChild();
  do out.push([c.name, c.to - c.from]);
  while (c.nextSibling());
  return out;
}

const line = 'Speaker 1: so the plan for the next quarter is to ship the reader first.';

describe('long paragraphs', () => {
  it('end past the limit before a plain line, so none is parsed whole again', () => {
    const text = Array.from({ length: 2000 }, () => line).join('\n');
    const found = blocks(text);
    expect(found.length).toBeGreaterThan(10);
    expect(found.every(([name, len]) => name === 'Paragraph' && len < LONG_PARAGRAPH + 2 * line.length)).toBe(true);
  });

  it.each([
    ['    indented', 'Paragraph'], // never code
    ['2. item', 'Paragraph'], // never a list
    ['#tag', 'Paragraph'],
    ['===', 'SetextHeading1'], // still underlines the text above
  ])('go on past the limit over %j', (next, kind) => {
    // Just past the limit when the line comes, and not before.
    const long = Array.from({ length: Math.ceil((LONG_PARAGRAPH + 1) / (line.length + 1)) }, () => line).join('\n');
    const at = long.length + 1;
    const block = parser.parse(`${long}\n${next}\nend`).topNode.childAfter(at - 1)!;
    expect(block.name).toBe(kind);
    expect(block.from).toBeLessThan(at);
    expect(block.to).toBeGreaterThan(at + next.length - 1);
  });

  it('leave ordinary paragraphs and nested ones alone', () => {
    const short = Array.from({ length: 50 }, () => line).join('\n');
    expect(blocks(short)).toEqual([['Paragraph', short.length]]);
    const quoted = Array.from({ length: 400 }, () => `> ${line}`).join('\n');
    const inQuote = parser.parse(quoted).topNode.firstChild!;
    expect(inQuote.name).toBe('Blockquote');
    expect(inQuote.getChildren('Paragraph')).toHaveLength(1);
  });
});
