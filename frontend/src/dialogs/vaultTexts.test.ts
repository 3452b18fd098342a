import { describe, expect, it } from 'vitest';
import type { Project } from '../bridge/types';
import {
  assetsDetail,
  canRename,
  cleanupText,
  deleteQuestion,
  firstOtherFolder,
  leftoverButton,
  leftoverHeading,
  leftoverNote,
  leftoverWarning,
  moveButton,
  normaliseFolder,
  projectButton,
  projectHint,
  renameProblem,
  renameTarget,
  renameWhere,
  requestTexts,
  topicsMissing,
  type Leftover,
  type ProjectMode,
} from './vaultTexts';

const project = (folder: string, description = ''): Project => ({
  folder,
  name: folder.slice(folder.lastIndexOf('/') + 1),
  note: '',
  description,
  notes: 0,
  recent: '',
});
const PROJECTS = [project('Acme', 'anvils, rockets'), project('Plain'), project('Client Work/Beta', 'beta')];

describe('rename dialog', () => {
  it.each([
    ['Plans/Q3.md', 'Q3', '', false],
    ['Plans/Q3.md', '  Q3  ', '', false],
    ['Plans/Q3.md', '', '', false],
    ['Plans/Q3.md', '   ', '', false],
    ['Plans/Q3.md', 'Q4', '', true],
    ['Plans/Q3.md', 'a/b', 'A name cannot contain “/”. Use Move to Project… to change the folder.', false],
    ['Plans/Q3.md', '...', 'That is not a name.', false],
    ['Plans/Q3.md', '.', 'That is not a name.', false],
    ['Plans/Q3.md', '..x', '', true],
  ])('%s typed %j: problem %j, enabled %s', (path, typed, problem, enabled) => {
    expect(renameProblem(typed)).toBe(problem);
    expect(canRename(path, typed, false)).toBe(enabled);
  });

  it('is disabled while busy, keeps the folder and says where the note stays', () => {
    expect(canRename('a.md', 'b', true)).toBe(false);
    expect(renameTarget('Plans/2025/Q3.md', ' Review ')).toBe('Plans/2025/Review');
    expect(renameTarget('Q3.md', 'Review')).toBe('Review');
    expect(renameWhere('Plans/2025/Q3.md')).toBe('Stays in Plans/2025.');
    expect(renameWhere('Q3.md')).toBe('Other notes that link to this one are updated.');
  });
});

describe('delete dialog', () => {
  it.each([
    [null, null],
    [{ attachments: 0, frames: 0 }, null],
    [{ attachments: 1, frames: 0 }, 'This also deletes 1 image in this note.'],
    [{ attachments: 3, frames: 0 }, 'This also deletes 3 images in this note.'],
    [{ attachments: 0, frames: 1 }, 'This also deletes 1 captured slide you never used.'],
    [
      { attachments: 2, frames: 5 },
      'This also deletes 2 images in this note and 5 captured slides you never used.',
    ],
    [{ attachments: 1, frames: 1 }, 'This also deletes 1 image in this note and 1 captured slide you never used.'],
  ])('assets %j: %j', (assets, detail) => {
    expect(assetsDetail(assets)).toBe(detail);
  });

  it('asks with the path without .md', () => {
    expect(deleteQuestion('acme/Review.md')).toBe('Delete “acme/Review”?');
  });
});

describe('move dialog', () => {
  it.each([
    // A root note preselects the first folder.
    ['', ['Acme', 'Plain'], 'Acme'],
    // With no folders at all only the root is there: where the note is.
    ['', [], ''],
    ['Acme', ['Acme', 'Plain'], ''],
  ])('from %j with %j preselects %j', (current, folders, chosen) => {
    expect(firstOtherFolder(current, folders)).toBe(chosen);
  });

  it.each([
    ['new', 'Acme', '', 'New folder…', false],
    ['folder', '', '', 'Already there', true],
    ['folder', 'Acme', 'Acme', 'Already there', true],
    ['folder', 'Acme', '', 'Move to Acme', false],
    ['folder', '', 'Acme', 'Move to Unfiled (vault root)', false],
  ] as const)('%s %j from %j reads %j', (choice, chosen, current, label, disabled) => {
    expect(moveButton(choice, chosen, current)).toEqual({ label, disabled });
  });
});

describe('project dialog', () => {
  it.each([
    ['Acme Corp', 'Acme-Corp'],
    ['  Acme   Corp  ', 'Acme-Corp'],
    ['Clients / Big Co', 'Clients/Big-Co'],
    ['a//b/', 'a/b'],
    ['   ', ''],
  ])('normalises %j to %j', (typed, folder) => {
    expect(normaliseFolder(typed)).toBe(folder);
  });

  const hints: Array<[ProjectMode, string, string, string, boolean, string | null]> = [
    ['new', 'Acme Corp', '', 'Will be created as Acme-Corp', false, null],
    ['new', 'acme', '', 'Acme already exists (topics: anvils, rockets). Topics you type here replace those.', false, 'Acme'],
    ['move', 'PLAIN', '', 'Plain already exists. This adds your topics to it.', false, 'Plain'],
    ['new', '_drafts', '', "A name starting with _ is reserved for Pellinor's own folders.", true, null],
    ['new', 'ok/.hidden', '', "A name starting with . is reserved for Pellinor's own folders.", true, null],
    ['new', 'Fresh', '', '', false, null],
    ['edit', 'plain', 'Acme', 'There is already a project called Plain.', true, null],
    ['edit', 'Acme', 'Acme', 'Renames the folder on disk.', false, null],
    ['edit', 'Acme Two', 'Acme', 'Will be created as Acme-Two', false, null],
  ];
  it.each(hints)('%s %j (editing %j): %j', (mode, typed, edited, text, error, match) => {
    const hint = projectHint(mode, typed, PROJECTS, edited);
    expect(hint.text).toBe(text);
    expect(hint.error).toBe(error);
    expect(hint.match?.folder ?? null).toBe(match);
  });

  it('lets topics stay blank only for a matched folder that has topics', () => {
    expect(topicsMissing('  ', null)).toBe(true);
    expect(topicsMissing('', PROJECTS[1])).toBe(true);
    expect(topicsMissing('', PROJECTS[0])).toBe(false);
    expect(topicsMissing('x', null)).toBe(false);
  });

  it.each([
    ['edit', null, 'Save'],
    ['edit', 'Acme', 'Save'],
    ['move', 'Acme', 'Move to Acme'],
    ['new', 'Acme', 'Update Acme'],
    ['move', null, 'Create and move'],
    ['new', null, 'Create'],
  ] as const)('%s with match %j reads %j', (mode, match, label) => {
    expect(projectButton(mode, match ? project(match) : null)).toBe(label);
  });
});

describe('assistant request', () => {
  const req = { id: 'req_1', path: 'old/Meeting.md', reason: 'a <b>duplicate</b>' };
  it.each([
    [null, 0, 'This also deletes any transcripts of the meeting. There is no undo.', ''],
    [{ attachments: 1, frames: 0 }, 1, 'This also deletes 1 picture and any transcripts of the meeting. There is no undo.', '1 more waiting.'],
    [{ attachments: 2, frames: 3 }, 4, 'This also deletes 5 pictures and any transcripts of the meeting. There is no undo.', '4 more waiting.'],
  ])('assets %j, %d more', (assets, more, detail, waiting) => {
    const t = requestTexts(req, assets, more);
    expect(t.question).toBe('Your assistant wants to delete “old/Meeting”');
    expect(t.reason).toBe('“a <b>duplicate</b>”');
    expect(t.detail).toBe(detail);
    expect(t.more).toBe(waiting);
  });

  it('leaves out a missing reason', () => {
    expect(requestTexts({ id: 'x', path: 'a.md' }, null, 0).reason).toBe('');
  });
});

describe('leftovers', () => {
  const file = (path: string, kind: string, hasContent = false): Leftover => ({
    path,
    kind,
    folder: '',
    renameTo: '',
    blocked: '',
    hasContent,
  });
  const folder = (path: string): Leftover => ({ ...file(path, 'underscore-folder'), renameTo: path.slice(1) });
  const oldNote = file('Old/Old.md', 'project-note');
  const written = file('Kept/Kept.md', 'project-note', true);
  const written2 = file('More/More.md', 'project-note', true);
  const template = file('_ai-prompts/TRACKER.template.md', 'template', true);

  it.each([
    [[folder('_Archive')], 'Some folders are hidden from the sidebar', 'Rename 1 folder'],
    [[folder('_A'), folder('_B')], 'Some folders are hidden from the sidebar', 'Rename 2 folders'],
    [[oldNote], 'Leftover files from a removed feature', 'Delete 1 file'],
    [[oldNote, template], 'Leftover files from a removed feature', 'Delete 2 files'],
    // A file that keeps its user's notes is not deleted, so the button does not say "Delete".
    [[oldNote, written], 'Leftover files from a removed feature', 'Clean up 2 files'],
    [[oldNote, folder('_A')], 'Leftover files from a removed feature', 'Clean up 2 items'],
    [[oldNote], 'Leftover files from a removed feature', 'Delete 1 file'],
  ])('%j: %j, %j', (list, heading, button) => {
    expect(leftoverHeading(list)).toBe(heading);
    expect(leftoverButton(list, false)).toBe(button);
    expect(leftoverButton(list, true)).toBe('Working…');
  });

  it('says which files hold writing and that they stay', () => {
    expect(leftoverNote(template)).toBe('— you have edited this copy');
    expect(leftoverNote(written)).toBe('— has your own notes in it, so it stays');
    expect(leftoverNote(oldNote)).toBe('');
    expect(leftoverWarning([oldNote, template])).toBe('');
    expect(leftoverWarning([written, oldNote])).toBe(
      "One of these files holds notes you wrote. It stays where it is; only its description is copied into the folder's hidden project file.",
    );
    expect(leftoverWarning([written, written2])).toBe(
      "2 of these files hold notes you wrote. They stay where they are; only their descriptions are copied into each folder's hidden project file.",
    );
  });

  it.each([
    [{ removed: ['a'], renamed: null, descriptions: 0, failed: null }, 'removed 1 leftover file. Your notes are unchanged.', false],
    [
      { removed: ['a', 'b'], renamed: ['_x → x'], descriptions: 1, failed: null, kept: ['k'] },
      'removed 2 leftover files, renamed 1 folder, kept 1 file that holds your notes. Your notes are unchanged.',
      false,
    ],
    [{ removed: null, renamed: ['1', '2'], descriptions: 0, failed: null }, 'renamed 2 folders. Your notes are unchanged.', false],
    [{ removed: null, renamed: null, descriptions: 0, failed: null }, 'Nothing to do. Your notes are unchanged.', false],
    [
      { removed: ['a'], renamed: null, descriptions: 0, failed: ['_A: A already exists, so this one is left alone', 'x'] },
      'Some files could not be removed: _A: A already exists, so this one is left alone',
      true,
    ],
  ])('clean-up %j says %j', (result, text, error) => {
    expect(cleanupText(result)).toEqual({ text, error });
  });
});
