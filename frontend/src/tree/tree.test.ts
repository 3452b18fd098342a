import { describe, expect, it } from 'vitest';
import type { NoteInfo, Project } from '../bridge/types';
import { buildRows, expandForOpen, isHidden, toggleKey, UNFILED } from './tree';

const note = (path: string): NoteInfo => ({
  path,
  title: path.slice(path.lastIndexOf('/') + 1).replace(/\.md$/, ''),
  size: 1,
  modified: '',
  provisional: false,
});
const project = (folder: string): Project => ({ folder, name: folder, note: '', description: '', notes: 0, recent: '' });

const notes = [
  note('inbox.md'),
  note('acme/kickoff.md'),
  note('acme/2025/q1.md'),
  note('Zeta/plan.md'),
  note('_ai-prompts/PROMPT.md'),
  note('acme/.project.md'),
  note('.pellinor/x.md'),
];

const show = (expanded: string[]) =>
  buildRows(notes, [project('Émile'), project('_old'), project('acme')], new Set(expanded)).map((r) =>
    r.kind === 'note' ? `${'  '.repeat(r.depth)}${r.path}` : `${'  '.repeat(r.depth)}[${r.key} ${r.count}]`,
  );

describe('note tree', () => {
  it.each([
    ['notes/a.md', false],
    ['_ai-prompts/PROMPT.md', true],
    ['acme/.project.md', true],
    ['a/_b/c.md', true],
    ['a_b/c.md', false],
  ])('hides %s: %s', (path, hidden) => {
    expect(isHidden(path)).toBe(hidden);
  });

  it('groups shown notes under the unfiled row and folders sorted without case or accents', () => {
    expect(show([])).toEqual(['[/unfiled 1]', '[acme 2]', '[Émile 0]', '[Zeta 1]']);
  });

  it('lists a folder’s own notes before its sub-folders when expanded', () => {
    expect(show([UNFILED, 'acme', 'acme/2025'])).toEqual([
      '[/unfiled 1]',
      '  inbox.md',
      '[acme 2]',
      '  acme/kickoff.md',
      '  [acme/2025 1]',
      '    acme/2025/q1.md',
      '[Émile 0]',
      '[Zeta 1]',
    ]);
  });

  it('keeps only the paths to the clicked folder and to the open note expanded, unless Alt is held', () => {
    const expanded = new Set([UNFILED, 'acme', 'acme/2025', 'Zeta']);
    expect([...toggleKey(expanded, 'Émile', false, 'acme/2025/q1.md')].sort()).toEqual(
      ['acme', 'acme/2025', 'Émile'].sort(),
    );
    expect(toggleKey(expanded, 'Émile', true, 'acme/2025/q1.md').size).toBe(5);
    expect(toggleKey(expanded, 'Zeta', false, '').has('Zeta')).toBe(false);
  });

  it.each([
    // key clicked, alt, open note, expanded before → after
    ['acme', false, '', [UNFILED], ['acme']],
    ['acme', true, '', [UNFILED], [UNFILED, 'acme']],
    ['acme/2025', false, '', ['acme', 'Zeta'], ['acme', 'acme/2025']],
    // The open note's path stays open: a root note keeps the unfiled group.
    ['Zeta', false, 'inbox.md', [UNFILED, 'acme'], [UNFILED, 'Zeta']],
    [UNFILED, false, 'acme/kickoff.md', ['acme', 'Zeta'], [UNFILED, 'acme']],
    // Clicking an expanded key only collapses it, Alt or not.
    ['acme', false, 'acme/kickoff.md', ['acme', 'Zeta'], ['Zeta']],
    ['acme', true, '', ['acme', 'Zeta'], ['Zeta']],
  ])('clicking %s (Alt %s, open %j) turns %j into %j', (key, alt, open, before, after) => {
    expect([...toggleKey(new Set(before), key, alt, open)].sort()).toEqual([...after].sort());
  });

  it('shows an empty project folder and never a hidden one or a hidden note', () => {
    const rows = buildRows([note('_ai-prompts/PROMPT.md'), note('Deal/.project.md')], [project('Deal'), project('.x'), project('a/_b')], new Set());
    expect(rows.map((r) => [r.kind, r.key, r.kind === 'note' ? 0 : r.count])).toEqual([['folder', 'Deal', 0]]);
  });

  it('opens the path of a note from another folder and closes the rest', () => {
    const start = new Set([UNFILED]);
    const inAcme = expandForOpen(start, 'inbox.md', 'acme/2025/q1.md');
    expect([...inAcme].sort()).toEqual(['acme', 'acme/2025']);
    // Same folder: a folder the user closed stays closed.
    expect([...expandForOpen(new Set(['acme']), 'acme/2025/q1.md', 'acme/2025/q2.md')]).toEqual(['acme']);
    expect([...expandForOpen(inAcme, 'acme/2025/q1.md', 'inbox.md')]).toEqual([UNFILED]);
  });
});
