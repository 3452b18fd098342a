// The editor's extension set, in its order. Which link extensions join
// depends on which callbacks the host was given.
import { autocompletion, closeBrackets, closeBracketsKeymap } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { commonmarkLanguage, markdown } from '@codemirror/lang-markdown';
import { defaultHighlightStyle, syntaxHighlighting, bracketMatching } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { EditorState, type Extension } from '@codemirror/state';
import {
  drawSelection,
  dropCursor,
  EditorView,
  highlightSpecialChars,
  keymap,
  type ViewUpdate,
} from '@codemirror/view';
import type { EditorLinks } from '../app/editor';
import { captureChips } from './capture';
import { linkFollowing } from './follow';
import { proseIndentation } from './indent';
import { weblinkDecorations } from './weblinks';
import { wikilinkCompletion, wikilinkDecorations } from './wikilink';

export interface SetupOptions extends EditorLinks {
  // Every change of the text made through the editor (not a replaced state).
  onChange?: (update: ViewUpdate) => void;
}

// Fenced code is highlighted by the language its info names; each language's
// code is loaded (a separate chunk) when a block first names it.
const noteLanguage = markdown({
  base: commonmarkLanguage,
  codeLanguages: languages,
  addKeymap: false,
  completeHTMLTags: false,
  pasteURLAsLink: false,
});

export function editorExtensions(o: SetupOptions): Extension[] {
  const { getNotes, onOpenNote, onOpenWebLink, getNotePath } = o;
  const wiki = getNotes && onOpenNote ? { getNotes, onOpenNote, onMissingNote: o.onMissingNote } : undefined;
  return [
    history(),
    drawSelection(),
    dropCursor(),
    highlightSpecialChars(),
    bracketMatching(),
    closeBrackets(),
    highlightSelectionMatches(),
    autocompletion({ icons: false }),
    getNotes ? noteLanguage.language.data.of({ autocomplete: wikilinkCompletion({ getNotes, onCreateNote: o.onCreateNote }) }) : [],
    wiki ? wikilinkDecorations : [],
    onOpenWebLink ? weblinkDecorations : [],
    getNotePath ? captureChips({ getNotePath, onZoomCapture: o.onZoomCapture }) : [],
    EditorState.allowMultipleSelections.of(true),
    EditorView.lineWrapping,
    EditorView.contentAttributes.of({ spellcheck: 'true', autocorrect: 'on', autocapitalize: 'off', 'aria-label': 'Note' }),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    noteLanguage,
    proseIndentation,
    // Mod-Enter follows the wikilink at the cursor, else the web link there.
    wiki || onOpenWebLink ? linkFollowing({ wiki, onOpenWebLink }) : [],
    keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap]),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) o.onChange?.(u);
    }),
  ];
}
