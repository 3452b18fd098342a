import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LeftoversDialog } from '../dialogs/LeftoversDialog';
import { MoveToProjectDialog } from '../dialogs/MoveToProjectDialog';
import { RenameDialog, RequestDialog } from '../dialogs/NoteDialogs';
import { ProjectDialog } from '../dialogs/ProjectDialog';
import type { AgentRequest, ProjectMode } from '../dialogs/vaultTexts';
import { FakeBridge, settle } from '../testing/fakeBridge';
import { PageController } from './controller';
import type { EditorHandle } from './editor';
import { registerReactions } from './reactions';
import { TRANSCRIPT_POLL_MS } from './vaultDialogs';

const NOTE = 'acme/Review.md';
const OTHER = 'Inbox.md';
const info = (path: string) => ({ path, title: path, size: 1, modified: '', provisional: false });
const PROJECTS = [
  { folder: 'acme', name: 'acme', note: 'acme/.project.md', description: 'anvils', notes: 1, recent: '' },
  { folder: 'Plain', name: 'Plain', note: '', description: '', notes: 0, recent: '' },
];

function fakeEditor() {
  const docs: Array<[string, number | 'keep']> = [];
  let doc = 'notes';
  const editor: EditorHandle = {
    getDoc: () => doc,
    setDoc: (text, cursor) => {
      doc = text;
      docs.push([text, cursor]);
    },
    getCursor: () => 3,
    focus: () => {},
    selectedText: () => '',
    appendMarker: () => {},
    select: () => {},
  };
  return {
    editor,
    docs,
    type: (text: string) => {
      doc = text;
    },
  };
}

// A started page with NOTE open, OTHER visited before it.
async function world() {
  const b = new FakeBridge();
  const ed = fakeEditor();
  b.answer('TermsService.TermsState', { accepted: true, version: 1, seen: 1, text: '', acceptedAt: '' })
    .answer('DiagService.LogError', null)
    .answer('DiagService.LogNotice', null)
    .answer('VaultService.CurrentVault', '/home/u/Notes')
    .answer('VaultService.ListNotes', [info(NOTE), info(OTHER)])
    .answer('VaultService.Projects', PROJECTS)
    .answer('VaultService.OpenInitialNote', { path: OTHER, body: 'inbox', rev: 'r0', provisional: false })
    .answer('VaultService.ReadNote', (path: unknown) => ({ path, body: `text of ${path}`, rev: 'r1', provisional: false }))
    .answer('VaultService.SaveNote', 'r2')
    .answer('VaultService.SetDirty', null)
    .answer('VaultService.Backlinks', [])
    .answer('VaultService.FindProjectLeftovers', { files: null })
    .answer('ShareService.ShowReelFor', null)
    .answer('ShareService.ReelFrames', [])
    .answer('ShareService.ReelLinks', [])
    .answer('ShareService.Transcripts', [])
    .answer('ShareService.State', { active: false })
    .answer('OnboardingService.State', { needed: false, vaultOnly: false })
    .answer('OnboardingService.MeterTipSeen', true);
  const c = new PageController();
  registerReactions(c.host);
  c.setEditor(ed.editor);
  c.mount();
  await settle(60);
  await c.session.open(NOTE);
  await settle(20);
  expect(c.session.path).toBe(NOTE);
  b.calls = [];
  ed.docs.length = 0;
  return { b, c, ed };
}
type World = Awaited<ReturnType<typeof world>>;

const status = (t: World) => t.c.state.status;

describe('vault dialogs', () => {
  let t: World;
  beforeEach(async () => {
    t = await world();
  });
  afterEach(() => {
    vi.useRealTimers();
    t.c.unmount();
    t.b.dispose();
  });

  it('renames the open note, saving its edits first, and shows it again under the new name with the cursor kept', async () => {
    t.ed.type('edited');
    t.c.edited();
    t.b.answer('VaultService.RenameNote', 'acme/Retro.md');
    t.b.emit('note:action', { action: 'rename', path: NOTE });
    await settle();
    expect(t.c.state.views.renameNote).toBe(NOTE);

    expect(await t.c.vault.rename(NOTE, 'Retro')).toBe(true);
    await settle();
    const order = t.b.methods();
    expect(t.b.called('VaultService.SaveNote').map((x) => x.args)).toEqual([[NOTE, 'edited', 'r1']]);
    expect(order.indexOf('VaultService.SaveNote')).toBeLessThan(order.indexOf('VaultService.RenameNote'));
    expect(t.b.called('VaultService.RenameNote')[0].args).toEqual([NOTE, 'acme/Retro']);
    expect(t.b.called('VaultService.ReadNote').map((x) => x.args)).toEqual([['acme/Retro.md']]);
    expect(t.ed.docs).toEqual([['text of acme/Retro.md', 'keep']]);
    expect(t.c.session.path).toBe('acme/Retro.md');
    expect(t.c.session.history).toEqual([OTHER]);
    expect(t.b.called('VaultService.Backlinks').length).toBeGreaterThan(0);
    expect(t.c.state.views.renameNote).toBeUndefined();
    expect(status(t)).toEqual({ text: 'Renamed to acme/Retro.md', error: false });
  });

  it('keeps the rename dialog open and says why when the rename fails', async () => {
    t.b.fail('VaultService.RenameNote', 'a note called Retro already exists');
    t.c.vault.askRename(NOTE);
    expect(await t.c.vault.rename(NOTE, 'Retro')).toBe(false);
    expect(t.c.state.views.renameNote).toBe(NOTE);
    expect(status(t)).toEqual({ text: 'a note called Retro already exists', error: true });
    expect(t.c.session.path).toBe(NOTE);
  });

  // The share state names one of the notes being transcribed, not always this one.
  it.each([NOTE, 'Aaa/First.md'])('stops a share into the note, waits while %s is transcribed, then deletes the note and opens the last other note', async (transcribed) => {
    vi.useFakeTimers();
    let share = { active: true, picked: true, note: NOTE, transcribing: false, transcribingNote: '' };
    t.b.answer('ShareService.State', () => share);
    await t.c.reads.readShare(false);
    t.b
      .answer('VaultService.NoteAssets', { attachments: 1, frames: 2 })
      .answer('ShareService.StopShare', () => {
        share = { active: false, picked: false, note: '', transcribing: true, transcribingNote: transcribed };
        return null;
      })
      .answer('VaultService.DeleteNote', null);
    t.b.emit('note:action', { action: 'delete', path: NOTE });
    await settle();
    expect(t.c.state.views.deleteNote).toEqual({ path: NOTE, assets: { attachments: 1, frames: 2 } });

    const done = t.c.vault.deleteNote(NOTE);
    await settle(40);
    expect(t.b.called('ShareService.StopShare')).toHaveLength(1);
    expect(t.b.called('VaultService.DeleteNote')).toHaveLength(0);
    expect(status(t).text).toBe('Waiting for the transcript of Review to be written; the note is deleted right after.');
    // The transcript is written; the next look at the share state lets the deletion go on.
    share = { ...share, transcribing: false, transcribingNote: '' };
    await vi.advanceTimersByTimeAsync(TRANSCRIPT_POLL_MS);
    await done;
    expect(t.b.called('VaultService.DeleteNote').map((x) => x.args)).toEqual([[NOTE]]);
    expect(t.c.session.path).toBe(OTHER);
    expect(t.c.session.recent).not.toContain(NOTE);
    expect(status(t)).toEqual({
      text: 'Deleted acme/Review — sharing stopped, because that is where frames were going.',
      error: false,
    });
  });

  it('deletes nothing when the share cannot be stopped', async () => {
    t.b.answer('ShareService.State', { active: true, picked: true, note: NOTE });
    await t.c.reads.readShare(false);
    t.b.fail('ShareService.StopShare', 'pn-screen did not answer').answer('VaultService.DeleteNote', null);
    await t.c.vault.deleteNote(NOTE);
    expect(t.b.called('VaultService.DeleteNote')).toHaveLength(0);
    expect(status(t)).toEqual({ text: 'Could not stop watching: pn-screen did not answer', error: true });
  });

  it('moves a note into a folder and follows it, or hands over to the project dialog', async () => {
    t.b.answer('VaultService.MoveNoteToFolder', 'Plain/Review.md');
    t.b.emit('note:action', { action: 'move', path: NOTE });
    await settle();
    expect(t.b.methods()[0]).toBe('VaultService.ListNotes');
    expect(t.c.state.views.moveNote).toBe(NOTE);
    await t.c.vault.moveTo(NOTE, 'Plain');
    expect(t.c.session.path).toBe('Plain/Review.md');
    expect(t.c.state.expanded.has('Plain')).toBe(true);
    expect(status(t).text).toBe('Moved to Plain');

    t.c.vault.newFolderFor('Plain/Review.md');
    await settle();
    expect(t.c.state.views.moveNote).toBeUndefined();
    expect(t.c.state.views.project).toEqual({ mode: 'move', note: 'Plain/Review.md' });
  });

  const submits: Array<{
    name: string;
    mode: ProjectMode;
    view: Record<string, string>;
    typed: [string, string];
    match: string | null;
    calls: Array<[string, unknown[]]>;
    said: string;
  }> = [
    {
      name: 'new project',
      mode: 'new',
      view: {},
      typed: ['Big Co', 'widgets'],
      match: null,
      calls: [['VaultService.CreateProject', ['Big Co', 'widgets']]],
      said: 'Created Big-Co',
    },
    {
      name: 'new project over an existing folder keeps its topics when none are typed',
      mode: 'new',
      view: {},
      typed: ['ACME', ''],
      match: 'acme',
      calls: [['VaultService.SaveProject', ['acme', 'acme', 'anvils']]],
      said: 'Updated acme',
    },
    {
      name: 'move into an existing folder',
      mode: 'move',
      view: { note: NOTE },
      typed: ['plain', 'desks'],
      match: 'Plain',
      calls: [
        ['VaultService.SaveProject', ['Plain', 'Plain', 'desks']],
        ['VaultService.MoveNoteToFolder', [NOTE, 'Plain']],
      ],
      said: 'Moved to Plain',
    },
    {
      name: 'move into a new folder',
      mode: 'move',
      view: { note: NOTE },
      typed: ['Big Co', 'widgets'],
      match: null,
      calls: [['VaultService.FileNoteInto', [NOTE, 'Big Co', 'widgets']]],
      said: 'Moved to Big-Co',
    },
    {
      name: 'edit and rename',
      mode: 'edit',
      view: { folder: 'acme' },
      typed: ['Acme Two', 'anvils'],
      match: null,
      calls: [['VaultService.SaveProject', ['acme', 'Acme Two', 'anvils']]],
      said: 'Renamed to Acme-Two',
    },
  ];
  it.each(submits)('project dialog: $name', async (row) => {
    t.b
      .answer('VaultService.CreateProject', { folder: 'Big-Co' })
      .answer('VaultService.SaveProject', (folder: unknown, name: unknown) =>
        folder === 'acme' && name === 'Acme Two'
          ? { folder: 'Acme-Two', renamed: true, openNote: 'Acme-Two/Review.md' }
          : { folder, renamed: false, openNote: '' },
      )
      .answer('VaultService.MoveNoteToFolder', (note: unknown, folder: unknown) => `${folder}/Review.md`)
      .answer('VaultService.FileNoteInto', () => 'Big-Co/Review.md');
    t.c.openView({ project: { mode: row.mode, ...row.view } });
    const match = PROJECTS.find((p) => p.folder === row.match) ?? null;
    await t.c.vault.submitProject({ name: row.typed[0], topics: row.typed[1], match });
    const project = new Set(['CreateProject', 'SaveProject', 'MoveNoteToFolder', 'FileNoteInto'].map((m) => `VaultService.${m}`));
    expect(t.b.calls.filter((x) => project.has(x.method)).map((x) => [x.method, x.args])).toEqual(row.calls);
    expect(t.b.methods()).toContain('VaultService.Projects');
    expect(status(t)).toEqual({ text: row.said, error: false });
    expect(t.c.state.views.project).toBeUndefined();
    if (row.mode !== 'new') expect(t.c.session.path).not.toBe(NOTE);
  });

  it('shows the first of two pending requests, answers it and then shows the second', async () => {
    const first = { id: 'req_1', path: 'old.md', reason: 'a duplicate', status: 'pending' };
    const second = { id: 'req_2', path: 'older.md', status: 'pending' };
    let pending = [first, second];
    t.b
      .answer('RequestService.Pending', () => pending)
      .answer('RequestService.Assets', { attachments: 0, frames: 1 })
      .answer('RequestService.Approve', () => {
        pending = [second];
        return null;
      })
      .fail('RequestService.Deny', 'the request file is gone');
    t.b.emit('requests:changed', null);
    await settle();
    expect(t.c.state.views.request).toEqual({ list: [first, second], assets: { attachments: 0, frames: 1 }, answering: '' });

    await t.c.vault.answer(first, true);
    expect(t.b.called('RequestService.Approve')[0].args).toEqual(['req_1', 'old.md']);
    expect(t.c.state.views.request?.list).toEqual([second]);

    await t.c.vault.answer(second, false);
    expect(status(t)).toEqual({ text: 'Could not answer that request: the request file is gone', error: true });
    expect(t.c.state.views.request?.list).toEqual([second]);
    pending = [];
    t.b.emit('requests:changed', null);
    await settle();
    expect(t.c.state.views.request).toBeUndefined();
  });

  it('offers the clean-up at start-up and reports what it did', async () => {
    const files = [{ path: '_Archive', kind: 'underscore-folder', folder: '_Archive', renameTo: 'Archive', blocked: '', hasContent: false }];
    t.b.answer('VaultService.FindProjectLeftovers', { files });
    await t.c.vault.findLeftovers();
    expect(t.c.state.views.leftovers).toEqual({ files, busy: false });

    t.b.answer('VaultService.CleanUpProjectLeftovers', { removed: null, renamed: ['_Archive → Archive'], descriptions: 0, failed: null });
    await t.c.vault.cleanUp();
    expect(t.c.state.views.leftovers).toBeUndefined();
    expect(status(t)).toEqual({ text: 'renamed 1 folder. Your notes are unchanged.', error: false });

    t.c.openView({ leftovers: { files, busy: false } });
    t.b.answer('VaultService.CleanUpProjectLeftovers', { removed: null, renamed: null, descriptions: 0, failed: ['_Archive: Archive already exists, so this one is left alone'] });
    await t.c.vault.cleanUp();
    expect(t.c.state.toast?.text).toBe('Some files could not be removed: _Archive: Archive already exists, so this one is left alone');
    expect(status(t).text).toBe('renamed 1 folder. Your notes are unchanged.');
  });

  it('asks for a folder’s removal plan and deletes the folder', async () => {
    t.b
      .answer('VaultService.FolderRemovalPlan', { folder: 'Plain', note: '', removable: true, blocker: '' })
      .answer('VaultService.DeleteFolder', null);
    t.b.emit('folder:action', { action: 'delete', path: 'Plain' });
    await settle();
    expect(t.c.state.views.folderPlan?.removable).toBe(true);
    await t.c.vault.deleteFolder('Plain');
    expect(t.b.called('VaultService.DeleteFolder')[0].args).toEqual(['Plain']);
    expect(status(t)).toEqual({ text: 'Deleted Plain', error: false });
  });
});

describe('vault dialog views', () => {
  const host = document.createElement('div');
  beforeEach(() => document.body.append(host));
  afterEach(() => {
    act(() => render(null, host));
    host.remove();
  });
  const button = (label: RegExp | string) =>
    [...host.querySelectorAll('button')].find((b) =>
      typeof label === 'string' ? b.textContent === label : label.test(b.textContent ?? ''),
    )!;
  const type = (el: HTMLInputElement, value: string) =>
    act(() => {
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('sets an assistant’s reason and path as text and offers only the two answers', () => {
    const req: AgentRequest = { id: 'r', path: 'x/<img src=y onerror=z>.md', reason: '<b>bold</b>' };
    act(() => render(<RequestDialog list={[req, req]} assets={null} answering="" onAnswer={() => {}} />, host));
    expect(host.querySelector('b, img')).toBeNull();
    expect(host.textContent).toContain('Your assistant wants to delete “x/<img src=y onerror=z>”');
    expect(host.textContent).toContain('“<b>bold</b>”');
    expect(host.textContent).toContain('1 more waiting.');
    expect([...host.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['No', 'Delete it']);

    act(() => render(<RequestDialog list={[req]} assets={null} answering="r" onAnswer={() => {}} />, host));
    expect(button('No').disabled).toBe(true);
    expect(button('Delete it').disabled).toBe(true);
  });

  it('rename: Enter submits a changed name and the button says it is busy', async () => {
    let resolve: (v: boolean) => void = () => {};
    const onRename = vi.fn(() => new Promise<boolean>((r) => (resolve = r)));
    act(() => render(<RenameDialog path="acme/Q3.md" onRename={onRename} onClose={() => {}} />, host));
    const input = host.querySelector('input')!;
    expect(input.value).toBe('Q3');
    expect(button('Rename').disabled).toBe(true);
    expect(host.textContent).toContain('Stays in acme.');
    type(input, '..');
    expect(host.textContent).toContain('That is not a name.');
    expect(host.textContent).not.toContain('Stays in acme.');
    type(input, 'Q4');
    await act(async () => {
      host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    expect(onRename).toHaveBeenCalledWith('acme/Q3.md', 'Q4');
    expect(button('Renaming…').disabled).toBe(true);
    await act(async () => resolve(false));
    expect(button('Rename').disabled).toBe(false);
  });

  it('move: the root note’s dialog without folders reads “Already there”', () => {
    act(() =>
      render(<MoveToProjectDialog path="Q3.md" folders={[]} onMove={() => {}} onNewFolder={() => {}} onClose={() => {}} />, host),
    );
    expect(host.textContent).toContain('Now in Unfiled (vault root)');
    expect(button('Already there').disabled).toBe(true);
    expect([...host.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['Unfiled (vault root) — current']);
    act(() => (host.querySelectorAll<HTMLInputElement>('input[type=radio]')[1]).click());
    expect(button('New folder…').disabled).toBe(false);
  });

  it('project: a submit with blank topics marks them and sends nothing', async () => {
    const onSubmit = vi.fn();
    act(() => render(<ProjectDialog view={{ mode: 'new' }} projects={PROJECTS} onSubmit={onSubmit} onClose={() => {}} />, host));
    const [name, topics] = host.querySelectorAll<HTMLInputElement>('input');
    type(name, 'Acme Corp');
    expect(host.textContent).toContain('Will be created as Acme-Corp');
    await act(async () => {
      host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    expect(onSubmit).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(topics);
    expect(host.textContent).toContain("If you can't think of any, reuse the folder name (not ideal).");
    // An existing folder with topics lets them stay blank.
    type(name, 'ACME');
    expect(button('Update acme')).toBeTruthy();
    await act(async () => {
      host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    expect(onSubmit).toHaveBeenCalledWith({ name: 'ACME', topics: '', match: PROJECTS[0] });
  });

  it('leftovers: one hidden folder asks to rename one folder', () => {
    const files = [{ path: '_Archive', kind: 'underscore-folder', folder: '_Archive', renameTo: 'Archive', blocked: '', hasContent: false }];
    act(() => render(<LeftoversDialog files={files} busy={false} onCleanUp={() => {}} onClose={() => {}} />, host));
    expect(host.querySelector('h2')!.textContent).toBe('Some folders are hidden from the sidebar');
    expect(button(/^Rename/).textContent).toBe('Rename 1 folder');
    expect(host.textContent).toContain('_Archive → Archive');
  });
});
