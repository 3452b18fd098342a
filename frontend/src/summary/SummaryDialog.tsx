// The summary dialog: the run's phases with progress and time left, then the
// summary itself with the choices to rename the note and file it.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Project, SummaryRun } from '../bridge/types';
import { Modal } from '../dialogs/Modal';
import { isHidden } from '../tree/tree';
import {
  elapsedSeconds,
  isRunning,
  leftInWords,
  mainButtonLabel,
  nameProblem,
  nameTaken,
  nextReadMark,
  progressOf,
  secondsLeft,
  statusLine,
  type FolderChoice,
  type ReadMark,
} from './summaryTexts';
import './summary.css';

export const CLOCK_MS = 500;

export interface SummaryDialogProps {
  run: SummaryRun;
  // Every project folder of the vault.
  projects: Project[];
  // Every note path of the vault, for the name check.
  notes: string[];
  onCancel(): void;
  onClose(): void;
  onMain(choice: { folder: string | null; newName: string | null; newFolder: boolean }): void;
}

// The clock of the dialog: now, refreshed while it is open.
function useClock(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(t);
  }, []);
  return now;
}

export function SummaryDialog({ run, projects, notes, onCancel, onClose, onMain }: SummaryDialogProps) {
  const now = useClock();
  const running = isRunning(run.phase);
  const seconds = elapsedSeconds(run, now);
  const mark = useRef<ReadMark | null>(null);
  mark.current = nextReadMark(mark.current, run, seconds);
  const left = running ? leftInWords(secondsLeft(run, seconds, mark.current)) : '';
  const progress = progressOf(run);
  const done = run.phase === 'done';
  const hasText = done && run.text !== '';
  const heading = running ? `Summarizing ${run.noteTitle}` : `Summary of ${run.noteTitle}`;
  const closeShown = !(done && hasText && run.inserted);
  // The buttons change with the phase: the focus moves to the new ones unless
  // it is already in the dialog, so Escape and Enter keep working.
  useEffect(() => {
    const card = document.querySelector<HTMLElement>('.summary-dialog');
    if (!card || card.contains(document.activeElement)) return;
    (card.querySelector<HTMLElement>('[data-autofocus]') ?? card).focus();
  }, [run.phase]);

  return (
    <Modal label="Summarizing" layer="z-overlay" class="summary-dialog" onEscape={running ? onCancel : onClose}>
      <div class="dialog-head">
        <h2 class="dialog-title">{heading}</h2>
        {!running && (
          <button type="button" class="icon-button" aria-label="Close" title="Close" onClick={onClose}>
            ✕
          </button>
        )}
      </div>
      <p class={`dialog-text summary-status ${run.phase === 'error' ? 'error-text' : ''}`} role="status">
        {statusLine(run)}
      </p>
      {running && (
        <div class="summary-progress">
          <progress class="summary-bar" max={1} {...(progress === null ? {} : { value: progress })} />
          {left && <span class="summary-left">{left} left</span>}
          <p class="dialog-note">Screen sharing is unavailable until it finishes.</p>
        </div>
      )}
      {done && run.truncated && <p class="dialog-text warn-text">⚠ This stopped at the length limit — the last sentence is incomplete.</p>}
      {hasText && !run.inserted && (
        <p class="dialog-text summary-alert" role="alert">
          Not added to the note{run.insertError ? `: ${run.insertError}` : ''}. Copy it, or press Insert to try again.
        </p>
      )}
      {hasText && (
        // The model's text goes in as text, never as markup.
        <div class="summary-text" tabIndex={0} role="region" aria-label="The summary">
          {run.text}
        </div>
      )}
      {done ? (
        <Choices key={`${run.noteTitle}\u0000${run.phase}`} run={run} projects={projects} notes={notes} closeShown={closeShown} onClose={onClose} onMain={onMain} />
      ) : (
        <div class="dialog-buttons">
          {running ? (
            <button type="button" class="button" data-autofocus onClick={onCancel}>
              Cancel
            </button>
          ) : (
            <button type="button" class="button" data-autofocus onClick={onClose}>
              Close
            </button>
          )}
        </div>
      )}
    </Modal>
  );
}

// The naming and filing choices and the buttons of a finished run; they start
// afresh for every note title and phase.
function Choices({
  run,
  projects,
  notes,
  closeShown,
  onClose,
  onMain,
}: Pick<SummaryDialogProps, 'run' | 'projects' | 'notes' | 'onClose' | 'onMain'> & { closeShown: boolean }) {
  const suggested = run.suggestedName ?? '';
  const hasText = run.text !== '';
  const [rename, setRename] = useState(false);
  const [name, setName] = useState(suggested);
  const suggestions = (run.suggestions ?? []).map((s) => s.folder);
  const others = projects.map((p) => p.folder).filter((f) => f !== '' && !isHidden(f) && !suggestions.includes(f));
  const folders = [...suggestions, ...others];
  const [where, setWhere] = useState<'stay' | 'folder' | 'new'>('stay');
  const [folder, setFolder] = useState(folders[0] ?? '');

  const taken = rename && nameTaken(run.note, name, notes);
  const problem = rename ? nameProblem(name) : '';
  const choice: FolderChoice =
    where === 'new' ? { kind: 'new' } : where === 'folder' && folder ? { kind: 'folder', folder } : { kind: 'stay' };
  const renaming = rename && suggested !== '';
  const label = mainButtonLabel(run.inserted, renaming, choice);
  const selectAll = (e: Event) => (e.currentTarget as HTMLInputElement).select();
  const group = `summary-${run.note}`;

  return (
    <>
      {suggested !== '' && (
        <fieldset class="summary-section">
          <legend>
            <span aria-hidden="true">✏️ </span>Name this note
          </legend>
          <label class="choice-row">
            <input type="radio" name={`${group}-name`} checked={!rename} onChange={() => setRename(false)} />
            Keep {run.noteTitle}
          </label>
          <label class="choice-row">
            <input type="radio" name={`${group}-name`} checked={rename} onChange={() => setRename(true)} />
            <input
              type="text"
              class={`text-field ${taken || problem ? 'invalid' : ''}`}
              aria-label="New name for this note"
              aria-invalid={taken || !!problem}
              value={name}
              onFocus={(e) => {
                setRename(true);
                selectAll(e);
              }}
              onClick={() => setRename(true)}
              onInput={(e) => {
                setRename(true);
                setName((e.currentTarget as HTMLInputElement).value);
              }}
            />
          </label>
          {taken && <p class="error-text summary-field-note">A note called {name.trim()} already exists here.</p>}
          {!taken && problem && <p class="error-text summary-field-note">{problem}</p>}
        </fieldset>
      )}
      {hasText && (
        <fieldset class="summary-section">
          <legend>
            <span aria-hidden="true">🗂 </span>Organize your notes
          </legend>
          <label class="choice-row">
            <input type="radio" name={`${group}-where`} checked={where === 'stay'} onChange={() => setWhere('stay')} />
            Leave it where it is
          </label>
          <label class="choice-row">
            <input
              type="radio"
              name={`${group}-where`}
              checked={where === 'folder'}
              disabled={folders.length === 0}
              onChange={() => setWhere('folder')}
            />
            <select
              class="text-field"
              aria-label="Folder for this note"
              value={folders.length ? folder : ''}
              disabled={folders.length === 0}
              onChange={(e) => {
                setFolder((e.currentTarget as HTMLSelectElement).value);
                setWhere('folder');
              }}
            >
              {folders.length === 0 && (
                <option value="" disabled selected>
                  No projects yet
                </option>
              )}
              {folders.map((f, i) => (
                <option key={f} value={f}>
                  {i < suggestions.length ? `${f} — suggested` : f}
                </option>
              ))}
            </select>
          </label>
          <label class="choice-row">
            <input type="radio" name={`${group}-where`} checked={where === 'new'} onChange={() => setWhere('new')} />
            Create a new folder…
          </label>
          {where === 'new' && (
            <p class="dialog-note">You will be asked for its topics — the keywords later meetings are matched against.</p>
          )}
        </fieldset>
      )}
      <div class="dialog-buttons">
        {closeShown && (
          <button type="button" class="button" onClick={onClose}>
            Close
          </button>
        )}
        {hasText && (
          <button
            type="button"
            class="button primary"
            data-autofocus
            disabled={renaming && problem !== ''}
            onClick={() =>
              onMain({
                folder: choice.kind === 'folder' ? choice.folder : null,
                newName: renaming ? name.trim() : null,
                newFolder: choice.kind === 'new',
              })
            }
          >
            {label}
          </button>
        )}
      </div>
    </>
  );
}
