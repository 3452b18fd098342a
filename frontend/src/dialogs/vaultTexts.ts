// The words and choices of the vault dialogs (rename, delete, move, project,
// folder deletion, an assistant's request, leftovers), kept apart from their
// views so the rules can be checked on their own.
import type { NoteAssets, Project } from '../bridge/types';
import { folderOf, lastSegment } from '../tree/tree';

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const quoted = (text: string) => `“${text}”`;
const withoutMd = (path: string) => path.replace(/\.md$/i, '');

// --- Rename -------------------------------------------------------------------

export const ROOT_LABEL = 'Unfiled (vault root)';

// The file name without ".md".
export const fileTitle = (path: string) => withoutMd(lastSegment(path));

// The live check of a typed name: "" when there is nothing to say.
export function renameProblem(typed: string): string {
  const name = typed.trim();
  if (name === '') return '';
  if (name.includes('/')) return 'A name cannot contain “/”. Use Move to Project… to change the folder.';
  if (/^\.+$/.test(name)) return 'That is not a name.';
  return '';
}

export function renameWhere(path: string): string {
  const folder = folderOf(path);
  return folder ? `Stays in ${folder}.` : 'Other notes that link to this one are updated.';
}

export function canRename(path: string, typed: string, busy: boolean): boolean {
  const name = typed.trim();
  return !busy && name !== '' && renameProblem(name) === '' && name !== fileTitle(path);
}

export function renameTarget(path: string, typed: string): string {
  const folder = folderOf(path);
  const name = typed.trim();
  return folder ? `${folder}/${name}` : name;
}

// --- Delete a note ----------------------------------------------------------------

export function deleteQuestion(path: string): string {
  return `Delete ${quoted(withoutMd(path))}?`;
}

// What else goes with the note, or null when nothing does.
export function assetsDetail(a: NoteAssets | null): string | null {
  const images = a?.attachments ?? 0;
  const frames = a?.frames ?? 0;
  if (images + frames <= 0) return null;
  const parts: string[] = [];
  if (images > 0) parts.push(plural(images, 'image in this note', 'images in this note'));
  if (frames > 0) parts.push(plural(frames, 'captured slide you never used', 'captured slides you never used'));
  return `This also deletes ${parts.join(' and ')}.`;
}

export function deletedText(path: string, shareStopped: boolean): string {
  let text = `Deleted ${withoutMd(path)}`;
  if (shareStopped) text += ' — sharing stopped, because that is where frames were going.';
  return text;
}

// --- Move to a project ------------------------------------------------------------

// The folder entries of the move dialog: the root ("") first, then every folder.
export function moveEntries(folders: readonly string[]): string[] {
  return ['', ...folders.filter((f) => f !== '')];
}

export function folderLabel(folder: string): string {
  return folder === '' ? ROOT_LABEL : folder;
}

// On opening: the first entry that is not where the note is now.
export function firstOtherFolder(current: string, folders: readonly string[]): string {
  return moveEntries(folders).find((f) => f !== current) ?? '';
}

export type MoveChoice = 'folder' | 'new';

export function moveButton(choice: MoveChoice, chosen: string, current: string): { label: string; disabled: boolean } {
  if (choice === 'new') return { label: 'New folder…', disabled: false };
  if (chosen === current) return { label: 'Already there', disabled: true };
  return { label: `Move to ${folderLabel(chosen)}`, disabled: false };
}

export function movedText(folder: string): string {
  return folder === '' ? 'Moved to the vault root' : `Moved to ${folder}`;
}

// --- Project dialog -----------------------------------------------------------------

export type ProjectMode = 'new' | 'move' | 'edit';

// The folder a typed name becomes: each "/"-part trimmed with its words
// joined by "-", empty parts dropped.
export function normaliseFolder(typed: string): string {
  return typed
    .split('/')
    .map((part) => part.trim().split(/\s+/).filter(Boolean).join('-'))
    .filter((part) => part !== '')
    .join('/');
}

export interface ProjectHint {
  text: string;
  error: boolean;
  // The existing folder the name names (new and move modes).
  match: Project | null;
}

const sameFolder = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

// The hint under the name field: the first that applies.
export function projectHint(mode: ProjectMode, typed: string, projects: readonly Project[], edited = ''): ProjectHint {
  const folder = normaliseFolder(typed);
  const reserved = folder.split('/').find((part) => part.startsWith('_') || part.startsWith('.'));
  if (reserved) {
    return { text: `A name starting with ${reserved[0]} is reserved for Pellinor's own folders.`, error: true, match: null };
  }
  const other = folder === '' ? undefined : projects.find((p) => sameFolder(p.folder, folder) && p.folder !== edited);
  if (mode === 'edit' && other) {
    return { text: `There is already a project called ${other.folder}.`, error: true, match: null };
  }
  if (other) {
    const topics = other.description.trim();
    const text = topics
      ? `${other.folder} already exists (topics: ${topics}). Topics you type here replace those.`
      : `${other.folder} already exists. This adds your topics to it.`;
    return { text, error: false, match: other };
  }
  if (folder !== typed.trim()) return { text: `Will be created as ${folder}`, error: false, match: null };
  if (mode === 'edit') return { text: 'Renames the folder on disk.', error: false, match: null };
  return { text: '', error: false, match: null };
}

export function topicsMissing(topics: string, match: Project | null): boolean {
  return topics.trim() === '' && !(match && match.description.trim() !== '');
}

export const TOPICS_LEAD = 'When a meeting is summarized, Pellinor suggests a folder by these words.';
export const TOPICS_NEEDED =
  "Enter words and phrases related to this project. If you can't think of any, reuse the folder name (not ideal).";
export const TOPICS_TIP = 'Names, not a sentence — customer, product, codename, people, systems.';

export function projectHeading(mode: ProjectMode): string {
  return mode === 'edit' ? 'Edit project' : mode === 'move' ? 'Move to a new project' : 'New project';
}

export function projectButton(mode: ProjectMode, match: Project | null): string {
  if (mode === 'edit') return 'Save';
  if (match) return mode === 'move' ? `Move to ${match.folder}` : `Update ${match.folder}`;
  return mode === 'move' ? 'Create and move' : 'Create';
}

// --- Folder deletion ------------------------------------------------------------------

export interface FolderPlan {
  folder: string;
  note: string;
  removable: boolean;
  blocker: string;
}

export function folderQuestion(plan: FolderPlan): { title: string; detail: string } {
  if (!plan.removable) return { title: `${quoted(plan.folder)} is not empty`, detail: plan.blocker };
  return {
    title: `Delete the ${quoted(plan.folder)} folder?`,
    detail: plan.note ? 'It is empty apart from its project note, which goes with it.' : 'It is empty.',
  };
}

// --- An assistant's delete request -----------------------------------------------------

export interface AgentRequest {
  id: string;
  path: string;
  reason?: string;
  [key: string]: unknown;
}

export function requestTexts(req: AgentRequest, assets: NoteAssets | null, waiting: number) {
  const pictures = (assets?.attachments ?? 0) + (assets?.frames ?? 0);
  return {
    question: `Your assistant wants to delete ${quoted(withoutMd(req.path))}`,
    reason: req.reason ? quoted(req.reason) : '',
    detail:
      pictures > 0
        ? `This also deletes ${plural(pictures, 'picture', 'pictures')} and any transcripts of the meeting. There is no undo.`
        : 'This also deletes any transcripts of the meeting. There is no undo.',
    more: waiting > 0 ? `${waiting} more waiting.` : '',
  };
}

// --- Leftovers of older layouts --------------------------------------------------------

export interface Leftover {
  path: string;
  kind: 'project-note' | 'underscore-folder' | 'template' | string;
  folder: string;
  renameTo: string;
  blocked: string;
  hasContent: boolean;
}

export interface LeftoverCleanup {
  removed: string[] | null;
  renamed: string[] | null;
  descriptions: number;
  failed: string[] | null;
  kept?: string[] | null;
}

const isFolder = (l: Leftover) => l.kind === 'underscore-folder';
// An older project note that holds writing: the clean-up keeps it.
const keeps = (l: Leftover) => l.kind === 'project-note' && l.hasContent;

export function leftoverGroups(list: readonly Leftover[]) {
  return { files: list.filter((l) => !isFolder(l)), folders: list.filter(isFolder) };
}

export function leftoverHeading(list: readonly Leftover[]): string {
  return leftoverGroups(list).files.length > 0
    ? 'Leftover files from a removed feature'
    : 'Some folders are hidden from the sidebar';
}

export function leftoverNote(l: Leftover): string {
  if (!l.hasContent) return '';
  if (l.kind === 'template') return '— you have edited this copy';
  if (l.kind === 'project-note') return '— has your own notes in it, so it stays';
  return '';
}

// Said when older notes hold writing: they stay, only their descriptions move.
export function leftoverWarning(list: readonly Leftover[]): string {
  const n = list.filter(keeps).length;
  if (n === 0) return '';
  if (n === 1)
    return "One of these files holds notes you wrote. It stays where it is; only its description is copied into the folder's hidden project file.";
  return `${n} of these files hold notes you wrote. They stay where they are; only their descriptions are copied into each folder's hidden project file.`;
}

export function leftoverButton(list: readonly Leftover[], busy: boolean): string {
  if (busy) return 'Working…';
  const { files, folders } = leftoverGroups(list);
  const count = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
  if (files.length === 0) return `Rename ${count(folders.length, 'folder')}`;
  if (folders.length === 0) {
    // A file that stays is not deleted, so the button does not say so.
    return files.some(keeps) ? `Clean up ${count(files.length, 'file')}` : `Delete ${count(files.length, 'file')}`;
  }
  return `Clean up ${count(list.length, 'item')}`;
}

// The status after a clean-up, or the toast when something failed.
export function cleanupText(r: LeftoverCleanup): { text: string; error: boolean } {
  const failed = r.failed ?? [];
  if (failed.length > 0) return { text: `Some files could not be removed: ${failed[0]}`, error: true };
  const removed = r.removed?.length ?? 0;
  const renamed = r.renamed?.length ?? 0;
  const kept = r.kept?.length ?? 0;
  const parts: string[] = [];
  if (removed > 0) parts.push(`removed ${plural(removed, 'leftover file', 'leftover files')}`);
  if (renamed > 0) parts.push(`renamed ${plural(renamed, 'folder', 'folders')}`);
  if (kept > 0) parts.push(`kept ${plural(kept, 'file that holds your notes', 'files that hold your notes')}`);
  return { text: `${parts.length > 0 ? parts.join(', ') : 'Nothing to do'}. Your notes are unchanged.`, error: false };
}
