// The document view of the open note: the editor's text rendered as blocks.
import { TextService } from '../bridge/api';
import { errorText } from '../page/errors';
import type { EditorHandle } from './editor';
import type { PageStore } from './state';

export interface PreviewDeps {
  store: PageStore;
  editor(): EditorHandle | null;
}

export class DocumentPreview {
  private seq = 0;
  private text: string | null = null;

  constructor(private deps: PreviewDeps) {}

  toggle = (): void => {
    const { store } = this.deps;
    const on = !store.state.preview.on;
    store.set({ preview: { ...store.state.preview, on } });
    if (on) void this.render();
    // Once the editor is shown again: a hidden one takes no focus.
    else setTimeout(() => this.deps.editor()?.focus(), 0);
  };

  // Renders the editor's text as a document when it changed since the last
  // successful render; only the first render shows the loading state.
  render = async (): Promise<void> => {
    const { store } = this.deps;
    const editor = this.deps.editor();
    const p = store.state.preview;
    if (!p.on || !editor) return;
    const text = editor.getDoc();
    if (text === this.text) return;
    const seq = ++this.seq;
    // Later renders keep what is shown, an empty document included, until their blocks arrive.
    if (seq === 1) store.set({ preview: { ...p, state: 'loading', message: '' } });
    try {
      const blocks = (await TextService.ReadBlocks(text)) ?? [];
      if (seq !== this.seq) return;
      this.text = text;
      store.set({ preview: { ...store.state.preview, state: 'ready', blocks, message: '' } });
    } catch (err) {
      if (seq !== this.seq) return;
      this.text = null;
      store.set({
        preview: {
          ...store.state.preview,
          state: 'error',
          message: `This note cannot be shown as a document: ${errorText(err)}`,
        },
      });
    }
  };
}
