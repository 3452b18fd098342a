// The contract between App and the component in its editor area. The plain
// text area stands in until the Markdown editor takes its place; both take the
// same properties and hand App the same handle.
import type { NoteInfo } from '../bridge/types';
import type { EditorPort } from '../session/session';

export interface EditorCounts {
  chars: number;
  words: number;
  lines: number;
}

// The operations App calls on the editor.
export interface EditorHandle extends EditorPort {
  // The text of the main selection, or "" when it is empty.
  selectedText(): string;
  // Puts text at the end of the cursor's line, as the user's own edit.
  appendMarker(text: string): void;
  // Selects the text from..to and scrolls it into the middle of the view.
  select(from: number, to: number): void;
}

// What the editor asks of App for the note's links and captures; each one left
// out turns its part of the editor off.
export interface EditorLinks {
  getNotes?: () => readonly NoteInfo[];
  onCreateNote?: (title: string) => void;
  onOpenNote?: (path: string) => void;
  onMissingNote?: (target: string) => void;
  getNotePath?: () => string;
  onZoomCapture?: (vaultPath: string, label: string) => void;
  onOpenWebLink?: (url: string) => void;
}

export interface EditorHostProps extends EditorLinks {
  doc?: string;
  onStats?: (counts: EditorCounts) => void;
  // Every change of the text except those made by setDoc.
  onDocChanged?: () => void;
  // Receives the handle when the editor exists, null when it goes.
  onHandle?: (handle: EditorHandle | null) => void;
}

export function countText(text: string): EditorCounts {
  const trimmed = text.trim();
  return {
    chars: text.length,
    words: trimmed === '' ? 0 : trimmed.split(/\s+/).length,
    lines: text.split('\n').length,
  };
}
