// Search snippets mark each matched word with "<<" before and ">>" after it.

export interface SnippetPart {
  text: string;
  marked: boolean;
}

// The snippet as plain and marked stretches, without the markers. A "<<" that
// is never closed stays as text.
export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  const push = (text: string, marked: boolean) => {
    if (text !== '') parts.push({ text, marked });
  };
  let rest = snippet;
  for (;;) {
    const open = rest.indexOf('<<');
    const close = open < 0 ? -1 : rest.indexOf('>>', open + 2);
    if (close < 0) {
      push(rest, false);
      return parts;
    }
    push(rest.slice(0, open), false);
    push(rest.slice(open + 2, close), true);
    rest = rest.slice(close + 2);
  }
}

// Compared as the index compares words: without case and accents.
const fold = (word: string) => word.normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase();

// Where the text first holds a word the search matched: one the snippet marks,
// or one starting with a word of the query (the index matches query words as
// prefixes). Null when none is there, as for a match in the title or on a slide.
export function firstMatch(text: string, query: string, snippet: string): { from: number; to: number } | null {
  const marked = new Set(snippetParts(snippet).filter((p) => p.marked).map((p) => fold(p.text)));
  const prefixes = query.split(/[^\p{L}\p{N}]+/u).filter(Boolean).map(fold);
  for (const m of text.matchAll(/[\p{L}\p{N}]+/gu)) {
    const word = fold(m[0]);
    if (marked.has(word) || prefixes.some((p) => word.startsWith(p))) return { from: m.index, to: m.index + m[0].length };
  }
  return null;
}
