import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Hit, NoteInfo } from '../bridge/types';
import { switcherNotes } from './order';
import { QuickSwitcher, switcherRows } from './QuickSwitcher';
import { SearchPanel } from './SearchPanel';
import { firstMatch, snippetParts } from './snippet';

const note = (path: string): NoteInfo => ({
  path,
  title: path.slice(path.lastIndexOf('/') + 1).replace(/\.md$/, ''),
  size: 0,
  modified: '',
  provisional: false,
});

describe('the first match in a note', () => {
  const at = (text: string, m: { from: number; to: number } | null) => (m ? [m.from, text.slice(m.from, m.to)] : null);
  it.each([
    ['the earliest word a query word begins', 'Intro\nBudgeting first, then the budget', 'budg', '…the <<budget>>', [6, 'Budgeting']],
    ['a marked word the query only stems to', 'We plan.\nPlans change.', 'planning', '<<Plans>> change', [9, 'Plans']],
    ['any word of the query', 'Q3 numbers and the budget', 'budget q3', '', [0, 'Q3']],
    ['without accents or case', 'Le Café ouvre', 'cafe', '', [3, 'Café']],
    ['after text in other scripts, by string position', 'Встреча 😀 Réunion', 'reunion', '', [11, 'Réunion']],
    ['no word: a match in the title or on a slide', 'Nothing here', 'budget', '<<budget>> on the slide', null],
    ['not inside a word', 'Overbudget, budget', 'budget', '', [12, 'budget']],
  ] as const)('%s', (_, text, query, snippet, want) => {
    expect(at(text, firstMatch(text, query, snippet))).toEqual(want);
  });
});

describe('snippet marks', () => {
  it.each([
    ['…the <<budget>> for <<Q3>>…', [['…the ', false], ['budget', true], [' for ', false], ['Q3', true], ['…', false]]],
    ['<<all>>', [['all', true]]],
    ['no marks', [['no marks', false]]],
    ['open <<only', [['open <<only', false]]],
    ['a >> b <<c>>', [['a >> b ', false], ['c', true]]],
  ])('%j', (snippet, parts) => {
    expect(snippetParts(snippet).map((p) => [p.text, p.marked])).toEqual(parts);
  });
});

describe('switcher order', () => {
  it('puts recent notes first, the others in list order, the open note last, hidden ones out', () => {
    const notes = ['a.md', 'b.md', '_pellinor/x.md', 'c/.hid/d.md', 'e.md', 'f.md'].map(note);
    const got = switcherNotes(notes, ['f.md', 'gone.md', 'b.md', 'a.md'], 'a.md').map((n) => n.path);
    expect(got).toEqual(['f.md', 'b.md', 'e.md', 'a.md']);
  });
});

describe('switcher rows', () => {
  it.each([
    ['', ['Alpha', 'beta plan', 'Gamma']],
    ['plan', ['beta plan', 'Create “plan”']],
    ['GAMMA', ['Gamma']], // a title equal to the query, any case: no create row
    ['zzz', ['Create “zzz”']],
  ])('%j', (query, rows) => {
    const got = switcherRows(['Alpha.md', 'x/beta plan.md', 'Gamma.md'].map(note), query);
    expect(got.map((r) => (r.kind === 'note' ? r.note.title : `Create “${r.name}”`))).toEqual(rows);
  });

  it('shows at most 50 notes', () => {
    const rows = switcherRows(Array.from({ length: 60 }, (_, i) => note(`n${i}.md`)), 'n');
    expect(rows.filter((r) => r.kind === 'note')).toHaveLength(50);
    expect(rows[50]).toEqual({ kind: 'create', name: 'n' });
  });
});

const host = document.createElement('div');
document.body.append(host);
afterEach(() => act(() => render(null, host)));

function key(target: Element, k: string, init: KeyboardEventInit = {}) {
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
  });
}

function typeInto(input: HTMLInputElement, text: string) {
  act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('QuickSwitcher', () => {
  const notes = ['Roadmap.md', 'Retro.md', 'Standup.md'].map(note);
  const show = () => {
    const calls = { onPick: vi.fn(), onCreate: vi.fn(), onClose: vi.fn() };
    act(() => render(<QuickSwitcher open notes={notes} {...calls} />, host));
    const input = host.querySelector('input')!;
    const active = () => host.querySelector('[aria-selected="true"]')?.textContent;
    return { calls, input, active };
  };

  it('opens with the input focused and moves over the rows, wrapping', () => {
    const { input, active } = show();
    expect(document.activeElement).toBe(input);
    expect(active()).toBe('RoadmapRoadmap.md');
    key(input, 'ArrowUp');
    expect(active()).toBe('StandupStandup.md');
    key(input, 'n', { ctrlKey: true });
    expect(active()).toBe('RoadmapRoadmap.md');
    key(input, 'ArrowDown');
    key(input, 'p', { ctrlKey: true });
    key(input, 'p', { ctrlKey: true });
    expect(active()).toBe('StandupStandup.md');
  });

  it('marks the matched characters and picks the active row with Enter', () => {
    const { calls, input } = show();
    typeInto(input, 'ret');
    expect([...host.querySelectorAll('[role="option"] b')].map((b) => b.textContent)).toEqual(['Ret']);
    key(input, 'Enter');
    expect(calls.onPick).toHaveBeenCalledWith('Retro.md');
    expect(calls.onClose).toHaveBeenCalled();
  });

  it('moves the active row to the last one when the rows shrink, and creates a note', () => {
    const { calls, input, active } = show();
    key(input, 'ArrowUp'); // the third row
    typeInto(input, 'r');
    // Roadmap, Retro, then the create row.
    expect(active()).toBe('Create “r”new note');
    typeInto(input, 'ro ');
    expect(active()).toBe('Create “ro”new note');
    key(input, 'Enter');
    expect(calls.onCreate).toHaveBeenCalledWith('ro');
    expect(calls.onPick).not.toHaveBeenCalled();
  });

  it('closes with Escape and on the backdrop, not on the panel', () => {
    const { calls, input } = show();
    act(() => {
      host.querySelector('.finder-panel')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(calls.onClose).not.toHaveBeenCalled();
    act(() => {
      host.querySelector('.finder-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(calls.onClose).toHaveBeenCalledTimes(1);
    key(input, 'Escape');
    expect(calls.onClose).toHaveBeenCalledTimes(2);
  });
});

describe('SearchPanel', () => {
  const hits: Hit[] = [
    { path: 'a.md', title: 'A', onSlide: false, snippet: 'the <<plan>> <b>bold</b>' },
    { path: 'b.md', title: 'B', onSlide: true, snippet: '<<plan>>ning' },
  ];

  it('asks for an empty query on opening and shows the backlinks of the open note', () => {
    const onQuery = vi.fn();
    const props = { hits: [], backlinks: [], onPick: vi.fn(), onClose: vi.fn(), onQuery };
    act(() => render(<SearchPanel open currentTitle="Plan" {...props} />, host));
    expect(onQuery).toHaveBeenCalledWith('');
    expect(host.textContent).toContain('Links to “Plan”');
    expect(host.textContent).toContain('Nothing links here yet');
    act(() => render(<SearchPanel open currentTitle="" {...props} backlinks={[{ path: 'x/Y.md', title: 'Y' }]} />, host));
    expect(host.textContent).toContain('Links to “this note”');
    expect(host.textContent).toContain('Yx/Y.md');
  });

  it('shows hits with their marks as elements and the note text as text', () => {
    const onPick = vi.fn();
    const onClose = vi.fn();
    const onQuery = vi.fn();
    act(() => render(<SearchPanel open hits={hits} backlinks={[]} currentTitle="" onQuery={onQuery} onPick={onPick} onClose={onClose} />, host));
    const input = host.querySelector('input')!;
    typeInto(input, 'plan');
    expect(onQuery).toHaveBeenLastCalledWith('plan');
    const first = host.querySelectorAll('.hit-snippet')[0];
    expect([...first.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['plan']);
    expect(first.querySelector('b')).toBeNull();
    expect(first.textContent).toBe('the plan <b>bold</b>');
    expect([...host.querySelectorAll('.hit-badge')].map((b) => b.textContent)).toEqual(['on a slide']);
    key(input, 'ArrowUp');
    key(input, 'Enter');
    expect(onPick).toHaveBeenCalledWith('b.md');
    expect(onClose).toHaveBeenCalled();
  });

  it('says so when nothing matched', () => {
    act(() => render(<SearchPanel open hits={[]} backlinks={[]} currentTitle="" onQuery={vi.fn()} onPick={vi.fn()} onClose={vi.fn()} />, host));
    typeInto(host.querySelector('input')!, 'zzz');
    expect(host.textContent).toContain('No matches');
  });
});
