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
import { reuseBeforeChanges } from './reparse';
import { weblinkDecorations } from './weblinks';
import { wikilinkCompletion, wikilinkDecorations } from './wikilink';

export interface SetupOptions extends EditorLinks {
  // Every change of the text made through the editor (not a replaced state).
  onChange?: (update: ViewUpdate) => void;
}

// A paragraph's inline parse is one step that cannot be cut short, redone on
// every change in it: a pasted transcript of thousands of lines would be parsed
// whole on every key. Past this length a paragraph ends before a line that
// starts plainly at the top level, which begins the next one.
export const LONG_PARAGRAPH = 10_000;
const plainStart = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 91 || c === 40 || c === 34;
type MarkdownExtension = NonNullable<NonNullable<Parameters<typeof markdown>[0]>['extensions']>;
export const longParagraphs = {
  parseBlock: [
    {
      name: 'LongParagraph',
      endLeaf: (cx, line, leaf) =>
        leaf.content.length >= LONG_PARAGRAPH &&
        cx.parentType().name === 'Document' &&
        line.indent === 0 &&
        plainStart(line.next),
    },
  ],
} satisfies MarkdownExtension;

// Fenced code is highlighted by the language its info names; each language's
// code is loaded (a separate chunk) when a block first names it.
export const noteLanguage = markdown({
  extensions: [longParagraphs],
  base: commonmarkLanguage,
  codeLanguages: languages,
  addKeymap: false,
  completeHTMLTags: false,
  pasteURLAsLink: false,
});
// Set on the language itself, so its folding and data stay as they are.
noteLanguage.language.parser = reuseBeforeChanges(noteLanguage.language.parser);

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
