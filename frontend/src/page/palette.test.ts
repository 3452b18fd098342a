/// <reference types="vite/client" />
// Every text colour of both schemes against the surfaces it is drawn on, by
// the WCAG contrast ratio of relative luminances: the tokens, and the colours
// the components' own style rules put together (text on the background a rule
// gives, in its hover state too; control borders and focus rings).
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

// ---- The components' own rules ------------------------------------------------

interface Rule {
  context: string; // what comes before the last compound selector
  classes: string[]; // of the last compound
  states: string[]; // its pseudo-classes, hover or focus-visible
  specificity: number;
  order: number;
  decls: Map<string, string>;
  file: string;
}

// Each file's top-level rules, split per selector. Rules for tags alone, for
// disabled controls (exempt from contrast) and pseudo-elements are left out.
function rulesOf(file: string, css: string, start: number): Rule[] {
  const out: Rule[] = [];
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/@keyframes[^{]*\{(?:[^{}]*\{[^}]*\})*\s*\}/g, '');
  let order = start;
  for (const m of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const decls = new Map<string, string>();
    for (const d of m[2].split(';')) {
      const at = d.indexOf(':');
      if (at > 0) decls.set(d.slice(0, at).trim(), d.slice(at + 1).trim());
    }
    for (const raw of m[1].split(',')) {
      // :not() counts as its argument does, so .a:hover:not(:disabled) outranks .a.b.
      const specificity = (raw.match(/[.:]/g) ?? []).length - (raw.match(/:not\(/g) ?? []).length;
      const selector = raw.trim().replace(/:not\(:disabled\)/g, '');
      if (selector.startsWith('@') || selector.includes('::') || /:disabled|:active/.test(selector)) continue;
      const parts = selector.split(/\s*[\s>+~]\s*/);
      const last = parts[parts.length - 1];
      const classes = [...last.matchAll(/\.([\w-]+)/g)].map((c) => c[1]);
      if (classes.length === 0 || !/^\./.test(last)) continue;
      const states = [...last.matchAll(/:([\w-]+)/g)].map((c) => c[1]);
      out.push({ context: parts.slice(0, -1).join(' '), classes, states, specificity, order: order++, decls, file });
    }
  }
  return out;
}

// app.css comes last on the page: main.tsx imports it after the views.
const files = Object.entries(componentStyles)
  .filter(([f]) => f.endsWith('.css'))
  .sort(([a], [b]) => Number(a.endsWith('/app.css')) - Number(b.endsWith('/app.css')));
let ruleCount = 0;
const rules = files.flatMap(([f, css]) => {
  const r = rulesOf(f.replace('../', ''), css, ruleCount);
  ruleCount += r.length;
  return r;
});

// An element each rule's selector describes, in its plain and hover state,
// with every rule that reaches it in cascade order.
interface Element {
  name: string;
  rules: Rule[];
}

const elements: Element[] = [];
const seen = new Set<string>();
for (const r of rules) {
  for (const hover of [false, true]) {
    const states = hover ? [...new Set([...r.states, 'hover'])] : r.states;
    const name = `${r.context ? r.context + ' ' : ''}.${r.classes.join('.')}${states.map((st) => ':' + st).join('')}`;
    if (seen.has(name)) continue;
    seen.add(name);
    const reach = rules
      .filter(
        (o) =>
          (o.context === '' || o.context === r.context) &&
          o.classes.every((c) => r.classes.includes(c)) &&
          o.states.every((st) => states.includes(st)),
      )
      .sort((a, b) => a.specificity - b.specificity || a.order - b.order);
    elements.push({ name, rules: reach });
  }
}

const cascaded = (e: Element, ...props: string[]): string | undefined => {
  let value: string | undefined;
  for (const r of e.rules) for (const p of props) if (r.decls.has(p)) value = r.decls.get(p);
  return value;
};

// A background's layers as tokens, top first; null when it is not made of
// tokens alone (a gradient that fades, an image).
function backgroundLayers(value: string): string[] | null {
  if (/^(none|transparent)$/.test(value)) return [];
  const layers: string[] = [];
  const top: string[] = [''];
  let depth = 0;
  for (const ch of value) {
    depth += ch === '(' ? 1 : ch === ')' ? -1 : 0;
    if (ch === ',' && depth === 0) top.push('');
    else top[top.length - 1] += ch;
  }
  for (const layer of top.map((l) => l.trim())) {
    const plain = /^var\(--([a-z0-9-]+)\)$/.exec(layer);
    const flat = /^linear-gradient\(var\(--([a-z0-9-]+)\),\s*var\(--\1\)\)$/.exec(layer);
    if (!plain && !flat) return null;
    layers.push((plain ?? flat)![1]);
  }
  return layers;
}

const tokenIn = (value: string | undefined): string | null => /var\(--([a-z0-9-]+)\)/.exec(value ?? '')?.[1] ?? null;

// The classes of the page's controls, whose borders mark where they are.
const CONTROLS = ['button', 'tile', 'meter', 'tab', 'text-field'];
const BASES = ['window', 'panel', 'sidebar'];

describe.each([
  ['light', light],
  ['dark', dark],
])('the components in the %s scheme', (_, tokens) => {
  const base = (name: string): Rgba =>
    (SURFACES[name].map((t) => parseColour(t) ?? tokens.get(t)!) as Rgba[]).reduce((below, top) => over(top, below));
  const laid = (layers: string[], below: Rgba): Rgba => [...layers].reverse().reduce((b, t) => over(tokens.get(t)!, b), below);

  const texts = elements.flatMap((e) => {
    const fg = tokenIn(cascaded(e, 'color'));
    const bg = cascaded(e, 'background', 'background-color');
    const layers = bg === undefined ? null : backgroundLayers(bg);
    if (!fg || !layers || layers.length === 0 || !/^var\(/.test(cascaded(e, 'color')!)) return [];
    return [[e.name, fg, layers] as const];
  });

  it('finds the text drawn on backgrounds of their own', () => {
    expect(texts.length).toBeGreaterThan(10);
    expect(texts.map(([n]) => n)).toContain('.button.danger:hover');
  });

  it.each(texts)('%s: --%s on its background reaches 4.5:1', (_name, fg, layers) => {
    for (const b of BASES) expect(contrast(tokens.get(fg)!, laid(layers, base(b))), `over the ${b}`).toBeGreaterThanOrEqual(4.5);
  });

  const borders = elements.flatMap((e) => {
    if (!e.rules.some((r) => r.classes.some((c) => CONTROLS.includes(c)))) return [];
    const t = tokenIn(cascaded(e, 'border', 'border-color'));
    return t ? [[e.name, t] as const] : [];
  });
  const rings = elements.flatMap((e) => {
    const t = tokenIn(cascaded(e, 'outline'));
    return t && e.name.includes(':focus') ? [[e.name, t] as const] : [];
  });

  it.each([...borders, ...rings])('%s: the border or ring --%s reaches 3:1', (_name, t) => {
    for (const b of BASES) expect(contrast(tokens.get(t)!, base(b)), `over the ${b}`).toBeGreaterThanOrEqual(3);
  });

  it('finds the controls and the focus rings', () => {
    expect(borders.map(([n]) => n)).toEqual(expect.arrayContaining(['.button', '.tile', '.meter']));
    expect(rings.length).toBeGreaterThan(0);
  });
});
