import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProgramStoppedError } from '../bridge/runtime';
import type { NoteView } from '../bridge/types';
import { settle } from '../testing/fakeBridge';
import { AUTOSAVE_MAX_MS, AUTOSAVE_MS, NoteSession, type SessionDeps } from './session';

class FakeEditor {
  doc = '';
  cursor = 0;
  getDoc = () => this.doc;
  setDoc = (text: string, cursor: number | 'keep') => {
    this.doc = text;
    this.cursor = cursor === 'keep' ? Math.min(this.cursor, text.length) : cursor;
  };
  getCursor = () => this.cursor;
  focus = () => {};
  type(text: string) {
    this.doc += text;
    this.cursor = this.doc.length;
  }
}

const view = (path: string, body: string, rev = `rev:${body}`): NoteView => ({ path, body, rev, provisional: false });

function setup(disk: Record<string, string>) {
  const editor = new FakeEditor();
  const said: Array<[string, boolean]> = [];
  const told: string[] = [];
  const unreadable = new Set<string>();
  const saves: Array<[string, string, string]> = [];
  const leaveSaves: Array<[string, string, string]> = [];
  let failSave: string | null = null;
  let saveGate: Promise<void> | null = null;
  let leaveLimit = Infinity;
  const store = async (path: string, body: string, rev: string) => {
    if (saveGate) await saveGate;
    if (failSave) throw new Error(failSave);
    if (rev !== `rev:${disk[path]}`) throw new Error('NOT SAVED');
    disk[path] = body;
    return `rev:${body}`;
  };
  const deps: SessionDeps = {
    readNote: async (path) => {
      if (!(path in disk)) throw new Error(`${path} is gone`);
      if (unreadable.has(path)) throw new Error('permission denied');
      return view(path, disk[path]);
    },
    saveNote: (path, body, rev) => {
      saves.push([path, body, rev]);
      return store(path, body, rev);
    },
    saveNoteOnLeave: (path, body, rev) => {
      if (body.length > leaveLimit) return null;
      leaveSaves.push([path, body, rev]);
      return store(path, body, rev);
    },
    setDirty: vi.fn(async () => null),
    newScratchpad: async () => view('2025-01-01-100000.md', ''),
    createNote: async (name) => `${name}.md`,
    editor: () => editor,
    say: (text, error = false) => void said.push([text, error]),
    tell: (text) => void told.push(text),
    missing: async (path) => !(path in disk),
    refreshList: async () => {},
    opened: vi.fn(),
    changed: () => {},
  };
  const s = new NoteSession(deps);
  return {
    s,
    editor,
    said,
    told,
    unreadable,
    saves,
    leaveSaves,
    deps,
    failSaves: (m: string | null) => (failSave = m),
    limitLeaveSaves: (chars: number) => (leaveLimit = chars),
    holdSaves: () => {
      let release!: () => void;
      saveGate = new Promise((r) => (release = r));
      return () => {
        saveGate = null;
        release();
      };
    },
  };
}

describe('note session', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('autosaves 800 ms after the last edit with the stored revision, then with the new one', async () => {
    const disk = { 'a.md': 'one' };
    const t = setup(disk);
    await t.s.open('a.md');
    t.editor.type(' two');
    t.s.edited();
    vi.advanceTimersByTime(AUTOSAVE_MS - 1);
    t.editor.type(' three');
    t.s.edited();
    vi.advanceTimersByTime(AUTOSAVE_MS - 1);
    expect(t.saves).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(t.saves).toEqual([['a.md', 'one two three', 'rev:one']]);
    expect(t.s.unsaved).toBe(false);
    expect(t.deps.setDirty).toHaveBeenCalledTimes(1);
    t.editor.type('!');
    t.s.edited();
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await settle();
    expect(t.saves[1]).toEqual(['a.md', 'one two three!', 'rev:one two three']);
    expect(disk['a.md']).toBe('one two three!');
  });

  it('saves at least every 5 s while typing goes on without a pause', async () => {
    const disk = { 'a.md': '' };
    const t = setup(disk);
    await t.s.open('a.md');
    // A key every 400 ms from 0 s on: 13 keys by 4.8 s, 26 by 10 s.
    for (let at = 0; at < 2 * AUTOSAVE_MAX_MS + 400; at += 400) {
      t.editor.type('x');
      t.s.edited();
      vi.advanceTimersByTime(400);
      await settle();
    }
    expect(t.saves.map(([, body]) => body.length)).toEqual([13, 26]);
    expect(disk['a.md']).toBe('x'.repeat(26));
  });

  it('keeps the text and stops the open when the pending save fails', async () => {
    const t = setup({ 'a.md': 'one', 'b.md': 'bee' });
    await t.s.open('a.md');
    t.editor.type(' edited');
    t.s.edited();
    t.failSaves('disk full');
    expect(await t.s.open('b.md')).toBe('stopped');
    expect(t.s.path).toBe('a.md');
    expect(t.editor.doc).toBe('one edited');
    expect(t.s.unsaved).toBe(true);
    expect(t.said.at(-1)).toEqual(['Save failed: disk full', true]);
    expect(t.s.history).toEqual([]);
  });

  it('says, when the program has stopped, since when the changes are not saved and what to do', async () => {
    vi.setSystemTime(new Date(2026, 2, 2, 14, 2, 30));
    const t = setup({ 'a.md': 'one' });
    await t.s.open('a.md');
    t.deps.saveNote = async () => {
      throw new ProgramStoppedError();
    };
    t.editor.type(' more');
    t.s.edited();
    vi.advanceTimersByTime(60_000);
    t.editor.type(' and more');
    t.s.edited();
    expect(await t.s.save()).toBe(false);
    expect(t.said.at(-1)).toEqual([
      'Pellinor has stopped: your last changes since 14:02 are not saved. Start it again and reload this page.',
      true,
    ]);
  });

  it('leaves the autosave stopped after a failed save until the next edit', async () => {
    const t = setup({ 'a.md': 'one' });
    await t.s.open('a.md');
    t.failSaves('disk full');
    t.editor.type('x');
    t.s.edited();
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await settle();
    expect(t.saves).toHaveLength(1);
    vi.advanceTimersByTime(AUTOSAVE_MS * 10);
    await settle();
    expect(t.saves).toHaveLength(1);
    t.failSaves(null);
    t.editor.type('y');
    t.s.edited();
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await settle();
    expect(t.saves).toHaveLength(2);
    expect(t.s.unsaved).toBe(false);
  });

  it('runs one save at a time, so a save started during another uses its revision', async () => {
    const t = setup({ 'a.md': 'one' });
    await t.s.open('a.md');
    t.editor.type('1');
    t.s.edited();
    const release = t.holdSaves();
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await settle();
    t.editor.type('2');
    t.s.edited();
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await settle();
    expect(t.saves).toHaveLength(1);
    release();
    await settle();
    expect(t.saves).toEqual([
      ['a.md', 'one1', 'rev:one'],
      ['a.md', 'one12', 'rev:one1'],
    ]);
    expect(t.said.filter(([, err]) => err)).toEqual([]);
    expect(t.s.unsaved).toBe(false);
  });

  it('saves what is typed while the save before an open runs, however long it takes', async () => {
    const disk: Record<string, string> = { 'a.md': 'one', 'b.md': 'bee' };
    const t = setup(disk);
    await t.s.open('a.md');
    t.editor.type(' x');
    t.s.edited();
    let release = t.holdSaves();
    const opening = t.s.open('b.md');
    await settle();
    t.editor.type(' y');
    t.s.edited();
    release();
    release = t.holdSaves();
    await settle();
    t.editor.type(' z');
    t.s.edited();
    release();
    expect(await opening).toBe('opened');
    expect(disk['a.md']).toBe('one x y z');
    expect(t.s.path).toBe('b.md');
  });

  it('saves what is typed while a new note is being made before showing it', async () => {
    const disk: Record<string, string> = { 'a.md': 'one', '2025-01-01-100000.md': '' };
    const t = setup(disk);
    await t.s.open('a.md');
    let made!: (v: NoteView) => void;
    t.deps.newScratchpad = () => new Promise((r) => (made = r));
    const creating = t.s.newNote();
    await settle();
    t.editor.type(' late');
    t.s.edited();
    made(view('2025-01-01-100000.md', ''));
    await creating;
    expect(disk['a.md']).toBe('one late');
    expect(t.s.path).toBe('2025-01-01-100000.md');
  });

  it('saves pending edits before opening another note and keeps the cursor per note', async () => {
    const t = setup({ 'a.md': 'alpha', 'b.md': 'bee' });
    await t.s.open('a.md');
    t.editor.type(' more');
    t.s.edited();
    expect(await t.s.open('b.md')).toBe('opened');
    expect(t.saves).toEqual([['a.md', 'alpha more', 'rev:alpha']]);
    expect(t.s.history).toEqual(['a.md']);
    expect(t.s.recent).toEqual(['b.md', 'a.md']);
    await t.s.back();
    expect(t.s.path).toBe('a.md');
    expect(t.editor.cursor).toBe('alpha more'.length);
    expect(t.s.history).toEqual([]);
  });

  it('does nothing when the open note is opened again', async () => {
    const t = setup({ 'a.md': 'alpha' });
    await t.s.open('a.md');
    t.editor.type('!');
    t.s.edited();
    expect(await t.s.open('a.md')).toBe('same');
    expect(t.saves).toEqual([]);
    expect(t.s.history).toEqual([]);
  });

  it('says which note could not be opened, and drops it from the history when going back fails', async () => {
    const disk: Record<string, string> = { 'a.md': 'alpha', 'b.md': 'bee' };
    const t = setup(disk);
    await t.s.open('a.md');
    await t.s.open('b.md');
    t.unreadable.add('a.md');
    await t.s.back();
    expect(t.said.at(-1)).toEqual(['Could not open a.md: permission denied', true]);
    expect(t.s.path).toBe('b.md');
    expect(t.s.history).toEqual([]);
  });

  it('says in plain words, as no fault, that a note renamed or deleted since it was listed is gone', async () => {
    const disk: Record<string, string> = { 'a.md': 'alpha', 'b.md': 'bee' };
    const t = setup(disk);
    await t.s.open('a.md');
    delete disk['b.md'];
    expect(await t.s.open('b.md')).toBe('failed');
    expect(t.told).toEqual(['b.md is gone']);
    expect(t.said.filter(([, err]) => err)).toEqual([]);
    expect(t.s.path).toBe('a.md');
  });

  it('flushes a pending autosave at once', async () => {
    const t = setup({ 'a.md': 'alpha' });
    await t.s.open('a.md');
    t.editor.type('!');
    t.s.edited();
    expect(await t.s.flush()).toBe(true);
    expect(t.saves).toEqual([['a.md', 'alpha!', 'rev:alpha']]);
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await settle();
    expect(t.saves).toHaveLength(1);
  });

  it('sends unsaved edits on a request that outlives the page as it goes away, once', async () => {
    const disk = { 'a.md': 'alpha' };
    const t = setup(disk);
    await t.s.open('a.md');
    t.editor.type('!');
    t.s.edited();
    // beforeunload, then pagehide.
    expect(t.s.leave()).toBe(true);
    expect(t.s.leave()).toBe(true);
    expect(t.leaveSaves).toEqual([['a.md', 'alpha!', 'rev:alpha']]);
    vi.advanceTimersByTime(AUTOSAVE_MAX_MS);
    await settle();
    expect(t.saves).toEqual([]);
    // Should the page stay after all, its answer is taken like any save's.
    expect([disk['a.md'], t.s.unsaved]).toEqual(['alpha!', false]);
    t.editor.type('?');
    t.s.edited();
    expect(await t.s.flush()).toBe(true);
    expect(t.saves).toEqual([['a.md', 'alpha!?', 'rev:alpha!']]);
  });

  it.each([
    ['nothing is unsaved', { type: false, hold: false, typeDuring: false, limit: Infinity }, true, 0],
    ['a running save carries all the text', { type: true, hold: true, typeDuring: false, limit: Infinity }, true, 0],
    ['typing went on during a running save', { type: true, hold: true, typeDuring: true, limit: Infinity }, false, 0],
    ['the text is too large to send so', { type: true, hold: false, typeDuring: false, limit: 5 }, false, 0],
    ['the edits can be sent', { type: true, hold: false, typeDuring: false, limit: Infinity }, true, 1],
  ])('as the page goes away when %s, leaving is %s', async (_name, c, leaves, sent) => {
    const t = setup({ 'a.md': 'alpha' });
    await t.s.open('a.md');
    t.limitLeaveSaves(c.limit);
    if (c.type) {
      t.editor.type('!');
      t.s.edited();
    }
    if (c.hold) {
      t.holdSaves();
      void t.s.save();
      await settle();
    }
    if (c.typeDuring) {
      t.editor.type('?');
      t.s.edited();
    }
    expect(t.s.leave()).toBe(leaves);
    expect(t.leaveSaves).toHaveLength(sent);
  });

  it('saves over the note after a conflict once it adopts the incoming revision', async () => {
    const disk: Record<string, string> = { 'a.md': 'alpha' };
    const t = setup(disk);
    await t.s.open('a.md');
    t.editor.type(' mine');
    t.s.edited();
    disk['a.md'] = 'theirs';
    t.s.adoptRevision('rev:theirs');
    expect(await t.s.save()).toBe(true);
    expect(disk['a.md']).toBe('alpha mine');
  });

  it('forgets a deleted note everywhere and drops its pending autosave', async () => {
    const t = setup({ 'a.md': 'alpha', 'b.md': 'bee' });
    await t.s.open('a.md');
    await t.s.open('b.md');
    t.editor.type('!');
    t.s.edited();
    t.s.forget('b.md');
    t.s.forget('a.md');
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await settle();
    expect(t.saves).toEqual([]);
    expect([t.s.path, t.s.history, t.s.recent]).toEqual(['', [], []]);
  });
});
