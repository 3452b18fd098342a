// The sidebar's note tree: the unfiled group, folders with their counts, notes.
import { useEffect, useRef } from 'preact/hooks';
import type { NoteInfo, NoteSummary, ShareState } from '../bridge/types';
import { buildRows, folderOf, keysToFolder, lastSegment, UNFILED, type Row } from '../tree/tree';
import { FolderIcon, InboxIcon } from './icons';
import type { PageState } from './state';

// The target a context menu hands back: "p" and the path's UTF-8 bytes in hex.
// Every row of a large tree carries one, so the encoder and digits are shared.
const utf8 = new TextEncoder();
const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));
export function menuTarget(path: string): string {
  let hex = 'p';
  for (const b of utf8.encode(path)) hex += HEX[b];
  return hex;
}

export function summaryTooltip(s: NoteSummary): string {
  const edited = s.state === 'edited';
  const when = typeof s.written === 'string' && s.written ? ` ${s.written.slice(0, 10)}` : '';
  const tail = edited ? ', and edited since — an assistant will not overwrite it' : '';
  return `Summarized${when}${tail}`;
}

export interface NoteTreeProps {
  state: Pick<PageState, 'vaultPath' | 'notes' | 'projects' | 'expanded' | 'note' | 'summaries' | 'share'>;
  onOpen: (path: string) => void;
  onToggle: (key: string, alt: boolean) => void;
  onExpanded: (expanded: Set<string>) => void;
  onRename: (path: string) => void;
  onDelete: (path: string) => void;
  onEditFolder: (folder: string) => void;
}

function recordingDot(share: ShareState | null, path: string) {
  if (!share || !share.active || !share.picked || share.note !== path) return null;
  const paused = share.paused;
  return (
    <span
      class={`rec-dot ${paused ? 'hollow' : ''}`}
      title={paused ? 'Auto-capture is paused for this note' : 'Captured slides are being filed into this note'}
    />
  );
}

export function NoteTree(props: NoteTreeProps) {
  const { state } = props;
  const rows = buildRows(state.notes, state.projects, state.expanded);
  const list = useRef<HTMLDivElement>(null);
  const open = state.note.path;
  const openDir = open ? folderOf(open) : null;
  const provisional = state.notes.find((n) => n.provisional)?.path ?? '';

  // A scroll position past the end of a shorter tree is brought back to the end.
  useEffect(() => {
    const el = list.current;
    if (el && el.scrollTop > el.scrollHeight - el.clientHeight) el.scrollTop = Math.max(0, el.scrollHeight - el.clientHeight);
  });

  if (rows.length === 0) {
    return <div class="tree-empty">{state.vaultPath ? 'No notes yet' : 'No vault open'}</div>;
  }

  const focusRow = (i: number) => {
    const buttons = list.current?.querySelectorAll<HTMLButtonElement>('.tree-row');
    buttons?.[Math.max(0, Math.min(i, buttons.length - 1))]?.focus();
  };

  const onKey = (e: KeyboardEvent, row: Row, i: number) => {
    switch (e.key) {
      case 'ArrowDown':
        focusRow(i + 1);
        break;
      case 'ArrowUp':
        focusRow(i - 1);
        break;
      case 'Home':
        focusRow(0);
        break;
      case 'End':
        focusRow(rows.length - 1);
        break;
      case 'ArrowRight':
        if (row.kind !== 'note' && !state.expanded.has(row.key)) props.onExpanded(new Set([...state.expanded, row.key]));
        break;
      case 'ArrowLeft': {
        if (row.kind !== 'note' && state.expanded.has(row.key)) {
          const next = new Set(state.expanded);
          next.delete(row.key);
          props.onExpanded(next);
          break;
        }
        // Otherwise up to the parent folder, or to the unfiled row.
        if (row.kind === 'unfiled') break;
        const parent = folderOf(row.path);
        const at = rows.findIndex((r) => r.key === (parent === '' ? UNFILED : parent));
        if (at >= 0) focusRow(at);
        break;
      }
      case 'F2':
        if (row.kind === 'note') props.onRename(row.path);
        else if (row.kind === 'folder') props.onEditFolder(row.path);
        break;
      case 'Delete':
      case 'Backspace':
        if (row.kind === 'note') props.onDelete(row.path);
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const indent = (depth: number) => ({ paddingLeft: `calc(0.5rem + ${Math.min(depth, 4) * 11}px)` });

  return (
    <div class="tree" ref={list} role="tree" aria-label="Notes">
      {rows.map((row, i) => {
        if (row.kind === 'unfiled') {
          const expanded = state.expanded.has(UNFILED);
          return (
            <button
              key={row.key}
              type="button"
              role="treeitem"
              aria-expanded={expanded}
              class={`tree-row folder-row ${openDir === '' ? 'current' : ''}`}
              style={indent(0)}
              onClick={(e) => props.onToggle(UNFILED, e.altKey)}
              onKeyDown={(e) => onKey(e, row, i)}
            >
              <span class="chevron">{expanded ? '▾' : '▸'}</span>
              <InboxIcon />
              <span class="row-name">Unfiled</span>
              <span class="row-count">{row.count}</span>
            </button>
          );
        }
        if (row.kind === 'folder') {
          const expanded = state.expanded.has(row.path);
          const current = openDir === row.path;
          const ancestor = !current && openDir !== null && keysToFolder(openDir).includes(row.path);
          return (
            <button
              key={row.key}
              type="button"
              role="treeitem"
              aria-expanded={expanded}
              class={`tree-row folder-row ${current ? 'current' : ''} ${ancestor ? 'ancestor' : ''}`}
              style={{
                ...indent(row.depth),
                '--custom-contextmenu': 'folder-menu',
                '--custom-contextmenu-data': menuTarget(row.path),
              }}
              title={row.path}
              onClick={(e) => props.onToggle(row.path, e.altKey)}
              onKeyDown={(e) => onKey(e, row, i)}
            >
              <span class="chevron">{expanded ? '▾' : '▸'}</span>
              <FolderIcon open={expanded} />
              <span class="row-name">{row.name}</span>
              <span class="row-count">{row.count}</span>
            </button>
          );
        }
        return (
          <NoteRow
            key={row.key}
            note={row.note}
            depth={row.depth}
            open={row.path === open}
            provisional={row.path === provisional}
            summary={state.summaries[row.path]}
            share={state.share}
            style={indent(row.depth)}
            onOpen={props.onOpen}
            onKeyDown={(e) => onKey(e, row, i)}
          />
        );
      })}
    </div>
  );
}

function NoteRow(p: {
  note: NoteInfo;
  depth: number;
  open: boolean;
  provisional: boolean;
  summary: NoteSummary | undefined;
  share: ShareState | null;
  style: Record<string, string>;
  onOpen: (path: string) => void;
  onKeyDown: (e: KeyboardEvent) => void;
}) {
  const title = p.note.title || lastSegment(p.note.path).replace(/\.md$/i, '');
  const summarized = p.summary && p.summary.state !== 'none';
  return (
    <button
      type="button"
      role="treeitem"
      aria-current={p.open ? 'page' : undefined}
      class={`tree-row note-row ${p.open ? 'open' : ''} ${p.provisional ? 'provisional' : ''}`}
      style={{ ...p.style, '--custom-contextmenu': 'note-menu', '--custom-contextmenu-data': menuTarget(p.note.path) }}
      title={p.note.path}
      onClick={() => p.onOpen(p.note.path)}
      onKeyDown={p.onKeyDown}
    >
      {recordingDot(p.share, p.note.path)}
      <span class="row-name">{title}</span>
      {summarized && (
        <span class={`summary-mark ${p.summary!.state === 'edited' ? 'dim' : ''}`} title={summaryTooltip(p.summary!)}>
          ✓
        </span>
      )}
    </button>
  );
}
