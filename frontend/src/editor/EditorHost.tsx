// The Markdown editor in App's editor area: CodeMirror with the note's links,
// completion and capture chips. Notes are swapped in with setDoc, which starts
// a fresh state, so undo never reaches into another note or a reload.
import { EditorState, Text, type Extension } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { useEffect, useRef } from 'preact/hooks';
import type { EditorHandle, EditorHostProps } from '../app/editor';
import { countsOf, wordCount } from './counts';
import { editorExtensions, type SetupOptions } from './setup';
import { editorTheme } from './theme';
import './editor.css';

const clamp = (pos: number, len: number) => Math.max(0, Math.min(Math.floor(pos), len));

// The end of the cursor's line gets text: its trailing blanks become one space
// before it, or it stands alone on a blank line. The cursor stays when it lay
// before the replaced part, else it moves after the inserted text.
export function appendMarkerChange(state: EditorState, text: string) {
  const cursor = state.selection.main.head;
  const line = state.doc.lineAt(cursor);
  const kept = line.text.replace(/[ \t]+$/, '');
  const from = line.from + kept.length;
  const insert = kept === '' ? text : ` ${text}`;
  return {
    changes: { from, to: line.to, insert },
    selection: { anchor: cursor <= from ? cursor : from + insert.length },
  };
}

// Builds the editor's options from the host's current properties: each
// callback reads the latest props, so re-rendered handlers are used.
function setupOptions(props: () => EditorHostProps, report: (view: EditorView) => void): SetupOptions {
  const p = props();
  return {
    getNotes: p.getNotes && (() => props().getNotes?.() ?? []),
    getNotePath: p.getNotePath && (() => props().getNotePath?.() ?? ''),
    onCreateNote: p.onCreateNote && ((title) => props().onCreateNote?.(title)),
    onOpenNote: p.onOpenNote && ((path) => props().onOpenNote?.(path)),
    onMissingNote: p.onMissingNote && ((target) => props().onMissingNote?.(target)),
    onZoomCapture: p.onZoomCapture && ((path, label) => props().onZoomCapture?.(path, label)),
    onOpenWebLink: p.onOpenWebLink && ((url) => props().onOpenWebLink?.(url)),
    onChange: (u) => {
      report(u.view);
      props().onDocChanged?.();
    },
  };
}

export function EditorHost(props: EditorHostProps) {
  const host = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const report = (v: EditorView) => latest.current.onStats?.(countsOf(v.state));
    const extensions: Extension[] = [editorTheme, wordCount, editorExtensions(setupOptions(() => latest.current, report))];
    const stateFor = (text: string, cursor: number) => {
      const doc = Text.of(text.split(/\r\n?|\n/));
      return EditorState.create({ doc, selection: { anchor: clamp(cursor, doc.length) }, extensions });
    };
    const view = new EditorView({ state: stateFor(latest.current.doc ?? '', 0), parent: host.current! });
    // The text as one string is made once per version of it: a save and its
    // check for typing meanwhile ask for it twice.
    let joined: { doc: Text; string: string } | null = null;
    const getDoc = () => {
      const doc = view.state.doc;
      if (joined?.doc !== doc) joined = { doc, string: doc.toString() };
      return joined.string;
    };

    const handle: EditorHandle = {
      getDoc,
      setDoc: (text, cursor) => {
        const sel = document.getSelection();
        const selInside = !!sel && sel.rangeCount > 0 && view.dom.contains(sel.anchorNode);
        const at = cursor === 'keep' ? view.state.selection.main.head : cursor;
        view.setState(stateFor(text, at));
        if (selInside && !view.hasFocus) document.getSelection()?.removeAllRanges();
        report(view);
      },
      getCursor: () => view.state.selection.main.head,
      selectedText: () => {
        const { from, to } = view.state.selection.main;
        return view.state.sliceDoc(from, to);
      },
      appendMarker: (text) => view.dispatch({ ...appendMarkerChange(view.state, text), userEvent: 'input' }),
      select: (from, to) => {
        const len = view.state.doc.length;
        const [anchor, head] = [clamp(from, len), clamp(to, len)];
        view.dispatch({ selection: { anchor, head }, effects: EditorView.scrollIntoView(anchor, { y: 'center' }) });
      },
      focus: () => view.focus(),
    };

    latest.current.onHandle?.(handle);
    report(view);
    view.focus();
    return () => {
      latest.current.onHandle?.(null);
      view.destroy();
    };
  }, []);

  return <div ref={host} class="editor-host" />;
}
