/// <reference types="vite/client" />
// Every text colour of both schemes against the surfaces it is drawn on, by
// the WCAG contrast ratio of relative luminances.
import { describe, expect, it } from 'vitest';
import { codeHighlightStyle } from '../editor/theme';
import styleSheet from '../../public/style.css?raw';

type Rgba = [number, number, number, number];

function parseColour(value: string): Rgba | null {
  const v = value.trim();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).concat(1) as Rgba;
  }
  const fn = /^rgba?\(([^)]*)\)$/.exec(v);
  if (fn) {
    const [r, g, b, a = 1] = fn[1].split(',').map(Number);
    return [r, g, b, a];
  }
  return null;
}

function tokensOf(css: string): Map<string, Rgba> {
  const out = new Map<string, Rgba>();
  for (const m of css.matchAll(/--([a-z0-9-]+):\s*([^;]+);/g)) {
    const c = parseColour(m[2]);
    if (c) out.set(m[1], c);
  }
  return out;
}

const darkAt = styleSheet.indexOf('@media (prefers-color-scheme: dark)');
const light = tokensOf(styleSheet.slice(0, darkAt));
const dark = new Map([...light, ...tokensOf(styleSheet.slice(darkAt))]);

// A colour with its alpha laid over an opaque one.
const over = (top: Rgba, below: Rgba): Rgba =>
  [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1) as Rgba;

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(fg: Rgba, bg: Rgba): number {
  const [a, b] = [luminance(over(fg, bg)), luminance(bg)];
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

// The surfaces, each made of tokens (or a fixed colour) laid over one another,
// the last on top.
const SURFACES: Record<string, string[]> = {
  window: ['bg'],
  panel: ['panel'],
  sidebar: ['bg', 'chrome'],
  'open note row': ['bg', 'chrome', 'active'],
  'a label on a white picture': ['#ffffff', 'on-image'],
};

const codeTokens = codeHighlightStyle.specs
  .map((s) => /^var\(--([a-z0-9-]+)\)$/.exec(String(s.color ?? ''))?.[1] ?? String(s.color ?? ''))
  .filter((c) => c !== '');

// Text token → the surfaces it is drawn on.
const TEXT: [string, string[]][] = [
  ...['fg', 'muted', 'faint', 'control', 'control-quiet', 'err', 'warn', 'link'].map(
    (t): [string, string[]] => [t, ['window', 'panel', 'sidebar']],
  ),
  ['fg', ['open note row']],
  ['provisional', ['window', 'sidebar', 'open note row']],
  ['err-fg', ['err']],
  ['accent-fg', ['accent']],
  ['accent-fg', ['accent-hover']],
  ['warn-fg', ['warn-fill']],
  ['on-image-fg', ['a label on a white picture']],
  // The editor's code sits on the window.
  ...[...new Set(codeTokens)].map((t): [string, string[]] => [t, ['window']]),
];

describe.each([
  ['light', light],
  ['dark', dark],
])('the %s scheme', (_, tokens) => {
  const surface = (name: string): Rgba => {
    const layers = (SURFACES[name] ?? [name]).map((t) => parseColour(t) ?? tokens.get(t));
    expect(layers.every(Boolean), `surface ${name} is made of tokens`).toBe(true);
    return (layers as Rgba[]).reduce((below, top) => over(top, below));
  };
  it.each(TEXT.flatMap(([text, on]) => on.map((s) => [text, s])))('--%s on %s reaches 4.5:1', (text, on) => {
    const fg = tokens.get(text);
    expect(fg, `--${text} is a token of this scheme`).toBeDefined();
    expect(contrast(fg!, surface(on))).toBeGreaterThanOrEqual(4.5);
  });
});

it('colours code only through the page tokens, each set in both schemes', () => {
  expect(codeTokens.length).toBeGreaterThan(10);
  for (const t of codeTokens) {
    expect(t, 'a token, not a fixed colour').toMatch(/^code-/);
    expect(dark.get(t), `--${t} has a dark value of its own`).not.toEqual(light.get(t));
  }
});

// Style sheets of the components and the editor's own theme.
const componentStyles = {
  ...import.meta.glob<string>('../**/*.css', { query: '?raw', import: 'default', eager: true }),
  ...import.meta.glob<string>('../editor/theme.ts', { query: '?raw', import: 'default', eager: true }),
};

it('gives text only colours that the table above checks', () => {
  const checked = new Set(TEXT.map(([t]) => t));
  const used = new Set<string>();
  for (const source of Object.values(componentStyles))
    for (const m of source.matchAll(/(?<![\w-])color:\s*['"]?var\(--([a-z0-9-]+)\)/g)) used.add(m[1]);
  expect(used.size).toBeGreaterThan(5);
  expect([...used].filter((t) => !checked.has(t))).toEqual([]);
});
