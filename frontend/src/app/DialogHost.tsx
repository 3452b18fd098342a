// Whichever dialogs are open over the window, in the order they stack: later
// ones show above earlier ones.
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { ShortcutsDialog } from '../dialogs/ShortcutsDialog';
import { TermsDialog } from '../dialogs/TermsDialog';
import { dialogShown } from '../summary/summaryTexts';
import { CaptureLayer } from './CaptureLayer';
import type { PageController } from './controller';
import { HelpLayer } from './HelpLayer';
import { NoteDialogLayer } from './NoteDialogLayer';
import { PageMenu } from './PageMenu';
import { SetupLayer } from './SetupLayer';
import type { DialogsState, SummaryState } from './state';
import { SummaryLayer } from './SummaryLayer';
import { useStore } from './useStore';

const MENU_NAMES: Record<string, string> = {
  help: 'Help',
  'note-menu': 'Note',
  'folder-menu': 'Folder',
  'reel-frame-menu': 'Slide',
  'reel-menu': 'Slides',
};

// True while a dialog is up: the window under it then takes no focus or keys.
export function dialogOpen(d: DialogsState): boolean {
  const v = d.views;
  const vaultDialog = !!(v.renameNote || v.deleteNote || v.moveNote || v.project || v.folderPlan || v.request || v.leftovers);
  const helpDialog = !!(v.diagnostics || v.contact || v.privacy || v.mcpSetup || v.credits || v.channel || v.update);
  const setupView = !!(v.walkthrough || v.setupSheet);
  const summaryView = !!v.summarizeAgain || !!v.summaryModel;
  const captureDialog = !!(
    v.shareTarget ||
    v.shareAudio ||
    v.linksAtRisk ||
    v.deleteMaterial ||
    v.transcripts ||
    v.viewer ||
    v.phoneQr?.qr ||
    v.orphans
  );
  return d.terms.open || d.confirm !== null || d.shortcuts || vaultDialog || helpDialog || captureDialog || setupView || summaryView;
}

export const summaryShown = (s: SummaryState): boolean => dialogShown(s.summary);

export function DialogHost({ c }: { c: PageController }) {
  const d = useStore(c.stores.dialogs, (s) => ({
    shortcuts: s.shortcuts,
    terms: s.terms,
    menu: s.menu,
    menus: s.menus,
    confirm: s.confirm,
  }));
  return (
    <>
      <NoteDialogLayer c={c} />
      <HelpLayer c={c} />
      <CaptureLayer c={c} />
      <SetupLayer c={c} />
      <SummaryLayer c={c} />
      <ShortcutsDialog open={d.shortcuts} onClose={c.closeShortcuts} />
      <TermsDialog
        {...d.terms}
        onAgree={() => void c.terms.agree()}
        onDecline={c.terms.decline}
        onClose={c.terms.close}
      />
      {d.menu && d.menus?.[d.menu.id] && (
        <PageMenu
          label={MENU_NAMES[d.menu.id] ?? d.menu.id}
          items={d.menus[d.menu.id]}
          x={d.menu.x}
          y={d.menu.y}
          onChoose={(label) => void c.menus.choose(label)}
          onClose={c.menus.close}
        />
      )}
      {/* Last, so a question asked from a dialog shows above it. */}
      {d.confirm && (
        <ConfirmDialog confirm={d.confirm} onCancel={c.cancelConfirm} onConfirm={() => void c.runConfirm()} />
      )}
    </>
  );
}
