// The sidebar's note tree: which notes show, how they group into folders, the
// rows in order, and which folders are expanded.
import type { NoteInfo, Project } from '../bridge/types';

export const UNFILED = '/unfiled';

// A path with any element starting with "_" or "." stays out of the tree and search.
export function isHidden(path: string): boolean {
  return HIDDEN.test(path);
}
const HIDDEN = /(?:^|\/)[_.]/;

// The folder of a vault path ("" at the root).
export function folderOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// "Plans/Q3.md" → "Q3".
export function noteName(path: string): string {
  return lastSegment(path).replace(/\.md$/i, '');
}

export type Row =
  | { kind: 'unfiled'; key: string; depth: 0; count: number }
  | { kind: 'folder'; key: string; path: string; name: string; depth: number; count: number }
  | { kind: 'note'; key: string; path: string; note: NoteInfo; depth: number };

interface FolderNode {
  path: string;
  name: string;
  children: Map<string, FolderNode>;
  notes: NoteInfo[];
  count: number;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export function buildRows(notes: NoteInfo[], projects: Project[], expanded: ReadonlySet<string>): Row[] {
  const shown = notes.filter((n) => !isHidden(n.path));
  const root: FolderNode = { path: '', name: '', children: new Map(), notes: [], count: 0 };
  const unfiled: NoteInfo[] = [];

  const folderNode = (path: string): FolderNode => {
    let node = root;
    let sofar = '';
    for (const seg of path.split('/')) {
      sofar = sofar ? `${sofar}/${seg}` : seg;
      let next = node.children.get(seg);
      if (!next) node.children.set(seg, (next = { path: sofar, name: seg, children: new Map(), notes: [], count: 0 }));
      node = next;
    }
    return node;
  };

  // Many notes share a folder: each folder is looked up once.
  const byDir = new Map<string, NoteInfo[]>();
  for (const n of shown) {
    const dir = folderOf(n.path);
    if (dir === '') unfiled.push(n);
    else {
      const list = byDir.get(dir);
      if (list) list.push(n);
      else byDir.set(dir, [n]);
    }
  }
  for (const [dir, list] of byDir) folderNode(dir).notes = list;
  for (const p of projects) {
    const dir = p.folder.replace(/^\/+|\/+$/g, '');
    if (dir !== '' && !isHidden(dir)) folderNode(dir);
  }

  const count = (node: FolderNode): number => {
    node.count = node.notes.length;
    for (const c of node.children.values()) node.count += count(c);
    return node.count;
  };
  count(root);

  const rows: Row[] = [];
  if (unfiled.length > 0) {
    rows.push({ kind: 'unfiled', key: UNFILED, depth: 0, count: unfiled.length });
    if (expanded.has(UNFILED))
      for (const n of unfiled) rows.push({ kind: 'note', key: `note:${n.path}`, path: n.path, note: n, depth: 1 });
  }
  const walk = (node: FolderNode, depth: number) => {
    const kids = [...node.children.values()].sort((a, b) => collator.compare(a.name, b.name));
    for (const f of kids) {
      rows.push({ kind: 'folder', key: f.path, path: f.path, name: f.name, depth, count: f.count });
      if (!expanded.has(f.path)) continue;
      for (const n of f.notes) rows.push({ kind: 'note', key: `note:${n.path}`, path: n.path, note: n, depth: depth + 1 });
      walk(f, depth + 1);
    }
  };
  walk(root, 0);
  return rows;
}

// The tree keys from the root down to a note's folder: its ancestors and the
// folder itself, or the unfiled group for a note at the root.
export function keysToNote(notePath: string): string[] {
  const dir = folderOf(notePath);
  return dir === '' ? [UNFILED] : keysToFolder(dir);
}

export function keysToFolder(folder: string): string[] {
  const out: string[] = [];
  let sofar = '';
  for (const seg of folder.split('/')) {
    sofar = sofar ? `${sofar}/${seg}` : seg;
    out.push(sofar);
  }
  return out;
}

// A click on a folder or the unfiled group. Without Alt, expanding a key keeps
// only the paths to it and to the open note expanded.
export function toggleKey(expanded: ReadonlySet<string>, key: string, alt: boolean, openNote: string): Set<string> {
  const next = new Set(expanded);
  if (next.has(key)) {
    next.delete(key);
    return next;
  }
  next.add(key);
  if (alt) return next;
  const keep = new Set([...(key === UNFILED ? [UNFILED] : keysToFolder(key)), ...(openNote ? keysToNote(openNote) : [])]);
  for (const k of [...next]) if (!keep.has(k)) next.delete(k);
  return next;
}

// Opening a note: folders off its path close; when its folder differs from the
// previous note's, its whole path opens.
export function expandForOpen(expanded: ReadonlySet<string>, previous: string, opened: string): Set<string> {
  const onPath = new Set(keysToNote(opened));
  const next = new Set([...expanded].filter((k) => onPath.has(k)));
  if (!previous || folderOf(previous) !== folderOf(opened)) for (const k of onPath) next.add(k);
  return next;
}
