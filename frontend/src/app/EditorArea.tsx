// The editor, or the open note as a document when the preview is on.
import type { PageController } from './controller';
import { fileName } from '../capture/reel';
import { EditorHost, ReadPane } from './slots';
import { useStore } from './useStore';

export function EditorArea({ c }: { c: PageController }) {
  const { preview, path } = useStore(c.stores.notes, (s) => ({ preview: s.preview, path: s.note.path }));
  return (
    <div class="editor-area">
      <div class="editor-pane" hidden={preview.on}>
        <EditorHost
          getNotes={() => c.state.notes}
          getNotePath={() => c.session.path}
          onOpenNote={c.openNote}
          onCreateNote={c.createNote}
          onMissingNote={(target) => c.notices.tell(`No note called “${target.trim()}”. Press Ctrl+O to create it.`)}
          onOpenWebLink={(url) => void c.openWebLink(url)}
          onStats={c.setCounts}
          onDocChanged={c.edited}
          onHandle={c.setEditor}
          onZoomCapture={(path, label) => c.openView({ viewer: { path, label: label || fileName(path) } })}
        />
      </div>
      {preview.on && (
        <ReadPane
          blocks={preview.blocks}
          state={preview.state}
          message={preview.message}
          notePath={path}
          onOpenNote={c.openNoteByTitle}
          onOpenWebLink={(url) => void c.openWebLink(url)}
          onOpenCapture={(path, name) => c.openView({ viewer: { path, label: name || fileName(path) } })}
        />
      )}
    </div>
  );
}
