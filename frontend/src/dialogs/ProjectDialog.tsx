// A project's folder name and topics: a new project, a new one for a note
// being moved, or an existing one edited.
import { useRef, useState } from 'preact/hooks';
import type { Project } from '../bridge/types';
import { Modal } from './Modal';
import './vault.css';
import {
  normaliseFolder,
  projectButton,
  projectHeading,
  projectHint,
  topicsMissing,
  TOPICS_LEAD,
  TOPICS_NEEDED,
  TOPICS_TIP,
  type ProjectMode,
} from './vaultTexts';

export interface ProjectView {
  mode: ProjectMode;
  folder?: string;
  note?: string;
  name?: string;
  topics?: string;
}

export function ProjectDialog({
  view,
  projects,
  onSubmit,
  onClose,
}: {
  view: ProjectView;
  projects: Project[];
  onSubmit: (submit: { name: string; topics: string; match: Project | null }) => void;
  onClose: () => void;
}) {
  const [name, setName] = useState(view.name ?? '');
  const [topics, setTopics] = useState(view.topics ?? '');
  const [tried, setTried] = useState(false);
  const nameField = useRef<HTMLInputElement>(null);
  const topicsField = useRef<HTMLInputElement>(null);
  const { mode } = view;
  const hint = projectHint(mode, name, projects, view.folder ?? '');
  const missing = topicsMissing(topics, hint.match);
  const nameBad = normaliseFolder(name) === '' || hint.error;

  const submit = () => {
    setTried(true);
    if (nameBad) {
      nameField.current?.focus();
      return;
    }
    if (missing) {
      topicsField.current?.focus();
      return;
    }
    onSubmit({ name: name.trim(), topics: topics.trim(), match: hint.match });
  };

  return (
    <Modal
      label={mode === 'edit' ? 'Edit project' : 'New project'}
      layer="z-overlay"
      class="confirm project-dialog"
      light
      onEscape={onClose}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <h2 class="dialog-title">{projectHeading(mode)}</h2>
        <p class="dialog-text">
          A folder in your vault.
          {mode === 'move' && ' This note goes in it.'}
          {mode === 'edit' && (view.topics ?? '').trim() === '' && ' This one has no topics yet.'}
        </p>
        <label class="field-label" for="project-name">
          Folder Name
        </label>
        <input
          id="project-name"
          ref={nameField}
          class={`text-field ${tried && nameBad ? 'invalid' : ''}`}
          data-autofocus
          spellcheck={false}
          autocomplete="off"
          placeholder="acme-migration"
          aria-invalid={tried && nameBad}
          value={name}
          onInput={(e) => setName(e.currentTarget.value)}
        />
        {hint.text && <p class={hint.error ? 'error-text' : 'dialog-note'}>{hint.text}</p>}
        <label class="field-label" for="project-topics">
          Topics <span class="required">required</span>
        </label>
        <p class="dialog-note">{TOPICS_LEAD}</p>
        <input
          id="project-topics"
          ref={topicsField}
          class={`text-field ${tried && missing ? 'invalid' : ''}`}
          spellcheck={false}
          autocomplete="off"
          placeholder="Acme, billing migration, Postgres, Dana, Lee"
          aria-invalid={tried && missing}
          value={topics}
          onInput={(e) => setTopics(e.currentTarget.value)}
        />
        {tried && missing ? <p class="error-text">{TOPICS_NEEDED}</p> : <p class="dialog-note">{TOPICS_TIP}</p>}
        <div class="dialog-buttons">
          <button type="button" class="button quiet" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="button primary">
            {projectButton(mode, hint.match)}
          </button>
        </div>
      </form>
    </Modal>
  );
}
