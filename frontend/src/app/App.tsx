// The root component: the main window's layout over the page controller.
import { useEffect, useMemo } from 'preact/hooks';
import { VaultService } from '../bridge/api';
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { LeftoversDialog } from '../dialogs/LeftoversDialog';
import { MoveToProjectDialog } from '../dialogs/MoveToProjectDialog';
import { ContactDialog, DiagnosticsDialog, PrivacyDialog } from '../dialogs/HelpDialogs';
import { McpSetupDialog } from '../dialogs/McpSetupDialog';
import { DeleteNoteDialog, FolderDeleteDialog, RenameDialog, RequestDialog } from '../dialogs/NoteDialogs';
import { ProjectDialog } from '../dialogs/ProjectDialog';
import { ShortcutsDialog } from '../dialogs/ShortcutsDialog';
import { ChannelDialog } from '../dialogs/ChannelDialog';
import { CreditsDialog } from '../dialogs/CreditsDialog';
import { SummaryDialog } from '../summary/SummaryDialog';
import { SummaryModelDialog } from '../summary/SummaryModelDialog';
import { SummarizeAgainDialog, SummaryOfferBar } from '../summary/SummaryPrompts';
import { SummaryRatingNudge } from '../summary/SummaryRatingNudge';
import { dialogShown } from '../summary/summaryTexts';
import { summaryModelPort } from '../summary/summary';
import { fileName } from '../capture/reel';
import { TermsDialog } from '../dialogs/TermsDialog';
import { UpdateDialog } from '../dialogs/UpdateDialog';
import { VaultPathDialog } from '../dialogs/VaultPathDialog';
import { switcherNotes } from '../search/order';
import { QuickSwitcher } from '../search/QuickSwitcher';
import { SearchPanel } from '../search/SearchPanel';
import { isHidden, noteName } from '../tree/tree';
import { Banners, TranscriptionBanner } from './Banners';
import { CaptureLayer } from './CaptureLayer';
import type { PageController } from './controller';
import { Footer } from './Footer';
import { Header } from './Header';
import { PageMenu } from './PageMenu';
import { copyText, diagnosticsPort, mcpSetup, privacyCalls } from './help';
import { Sidebar } from './Sidebar';
import { ReelArea } from './ReelArea';
import { creditsPort } from './setup';
import { SetupLayer } from './SetupLayer';
import { EditorHost, ReadPane } from './slots';
import { ToastView } from './ToastView';
import { useStore } from './useStore';

const MENU_NAMES: Record<string, string> = {
  help: 'Help',
  'note-menu': 'Note',
  'folder-menu': 'Folder',
  'reel-frame-menu': 'Slide',
  'reel-menu': 'Slides',
};

export function App({ controller: c }: { controller: PageController }) {
  const d = useStore(c.stores.dialogs);
  const { summary, nudge, offer } = useStore(c.stores.summary, (s) => ({ summary: s.summary, nudge: s.nudge, offer: s.offer }));
  const n = useStore(c.stores.notes, (s) => ({
    vaultPath: s.vaultPath,
    notes: s.notes,
    projects: s.projects,
    path: s.note.path,
    hits: s.hits,
    backlinks: s.backlinks,
    preview: s.preview,
  }));
  const toast = useStore(c.stores.app, (s) => s.toast);
  useEffect(() => {
    c.mount();
    return () => c.unmount();
  }, [c]);

  // While a dialog is up, the window under it takes no focus or keys.
  const v = d.views;
  const vaultDialog = !!(v.renameNote || v.deleteNote || v.moveNote || v.project || v.folderPlan || v.request || v.leftovers);
  const helpDialog = !!(v.diagnostics || v.contact || v.privacy || v.mcpSetup || v.credits || v.channel || v.update);
  const setupView = !!(v.walkthrough || v.setupSheet);
  const summaryView = dialogShown(summary) || !!v.summarizeAgain || !!v.summaryModel;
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
  const covered = d.terms.open || d.confirm !== null || d.shortcuts || vaultDialog || helpDialog || captureDialog || setupView;
  const help = useMemo(() => ({ say: c.say, show: (text: string) => c.notices.show(text), openView: c.openView }), [c]);
  const diagPort = useMemo(() => diagnosticsPort(help), [help]);
  const credits = useMemo(() => creditsPort(), []);
  return (
    <div class="window">
      <div class="window-body" inert={covered || summaryView}>
        <Sidebar c={c} />
        <main class="main">
          <Header c={c} />
          {nudge.open && (
            <SummaryRatingNudge
              thanked={nudge.thanked}
              onRate={(up) => void c.summary.rate(up)}
              onCopyLink={() => void c.summary.copyShareLink()}
              onClose={c.summary.closeNudge}
            />
          )}
          <Banners c={c} />
          <div class="editor-area">
            <div class="editor-pane" hidden={n.preview.on}>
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
            {n.preview.on && (
              <ReadPane
                blocks={n.preview.blocks}
                state={n.preview.state}
                message={n.preview.message}
                notePath={n.path}
                onOpenNote={c.openNoteByTitle}
                onOpenWebLink={(url) => void c.openWebLink(url)}
                onOpenCapture={(path, name) => c.openView({ viewer: { path, label: name || fileName(path) } })}
              />
            )}
          </div>
          {offer && offer.note === n.path && (
            <SummaryOfferBar
              title={offer.title}
              onSummarize={() => void c.summary.acceptOffer()}
              onNotNow={() => void c.summary.declineOffer()}
            />
          )}
          <ReelArea c={c} />
          <TranscriptionBanner c={c} />
          <Footer c={c} />
        </main>
      </div>
      <SearchPanel
        open={!!v.search}
        hits={n.hits}
        backlinks={n.backlinks}
        currentTitle={n.path ? noteName(n.path) : ''}
        onQuery={c.finder.search}
        onPick={(path) => void c.finder.openHit(path)}
        onClose={() => c.closeView('search')}
      />
      <QuickSwitcher
        open={!!v.switcher}
        notes={switcherNotes(n.notes, c.session.recent, n.path)}
        onPick={c.openNote}
        onCreate={c.createNote}
        onClose={() => {
          c.closeView('switcher');
          c.editor?.focus();
        }}
      />
      <ToastView toast={toast} notices={c.notices} />
      {v.vaultPath && (
        // Asked for from the setup sheet it shows over the sheet.
        <div class="vault-path-layer" style={v.setupSheet ? { '--z-overlay': 'calc(var(--z-wizard) + 5)' } : undefined}>
          <VaultPathDialog
            view={v.vaultPath}
            onOpen={(path) => void c.vaults.openAt(path)}
            onCancel={() => c.closeView('vaultPath')}
          />
        </div>
      )}
      {v.renameNote && (
        <RenameDialog key={v.renameNote} path={v.renameNote} onRename={c.vault.rename} onClose={() => c.closeView('renameNote')} />
      )}
      {v.deleteNote && (
        <DeleteNoteDialog
          path={v.deleteNote.path}
          assets={v.deleteNote.assets}
          onDelete={(path) => void c.vault.deleteNote(path)}
          onClose={() => c.closeView('deleteNote')}
        />
      )}
      {v.moveNote && (
        <MoveToProjectDialog
          key={v.moveNote}
          path={v.moveNote}
          folders={n.projects.map((p) => p.folder).filter((f) => f !== '' && !isHidden(f))}
          onMove={(path, folder) => void c.vault.moveTo(path, folder)}
          onNewFolder={c.vault.newFolderFor}
          onClose={() => c.closeView('moveNote')}
        />
      )}
      {v.project && (
        <ProjectDialog
          key={`${v.project.mode}:${v.project.folder ?? ''}:${v.project.note ?? ''}`}
          view={v.project}
          projects={n.projects}
          onSubmit={(submit) => void c.vault.submitProject(submit)}
          onClose={() => c.closeView('project')}
        />
      )}
      {v.folderPlan && (
        <FolderDeleteDialog
          plan={v.folderPlan}
          onDelete={(folder) => void c.vault.deleteFolder(folder)}
          onClose={() => c.closeView('folderPlan')}
        />
      )}
      {v.leftovers && !v.request && (
        <LeftoversDialog
          files={v.leftovers.files}
          busy={v.leftovers.busy}
          onCleanUp={() => void c.vault.cleanUp()}
          onClose={() => c.closeView('leftovers')}
        />
      )}
      {v.request && (
        <RequestDialog
          list={v.request.list}
          assets={v.request.assets}
          answering={v.request.answering}
          onAnswer={(req, approve) => void c.vault.answer(req, approve)}
        />
      )}
      {/* Help dialogs asked for while the terms gate is up show over it. */}
      <div class="help-layer" style={d.terms.open ? { '--z-overlay': 'calc(var(--z-terms) + 5)' } : undefined}>
        <CreditsDialog open={!!v.credits} port={credits} onClose={() => c.closeView('credits')} />
        <ChannelDialog open={!!v.channel} info={v.channel ?? null} onChoose={c.setup.chooseChannel} onClose={() => c.closeView('channel')} />
        {v.diagnostics && <DiagnosticsDialog port={diagPort} onClose={() => c.closeView('diagnostics')} />}
        {v.contact && (
          <ContactDialog
            view={v.contact}
            copy={(text, what) => copyText(help, text, what)}
            openLink={async (url) => {
              const link = await VaultService.OpenWebLink(url);
              if (link) window.open(link, '_blank', 'noopener');
            }}
            say={help.show}
            onClose={() => c.closeView('contact')}
          />
        )}
        {v.privacy && (
          <PrivacyDialog state={v.privacy} {...privacyCalls} say={help.show} onClose={() => c.closeView('privacy')} />
        )}
        <McpSetupDialog
          open={!!v.mcpSetup}
          setup={mcpSetup}
          onCopy={(text) => void copyText(help, text)}
          onClose={() => c.closeView('mcpSetup')}
        />
        {v.update && <UpdateDialog view={v.update} onClose={() => c.closeView('update')} />}
      </div>
      <CaptureLayer c={c} />
      <SetupLayer c={c} />
      {summary && dialogShown(summary) && (
        <SummaryDialog
          run={summary}
          projects={n.projects}
          notes={n.notes.map((n) => n.path)}
          onCancel={() => void c.summary.cancel()}
          onClose={() => void c.summary.close()}
          onMain={(choice) => void c.summary.insert(choice)}
        />
      )}
      {v.summarizeAgain && (
        <SummarizeAgainDialog
          warning={v.summarizeAgain.warning}
          edited={v.summarizeAgain.edited}
          onCancel={() => c.closeView('summarizeAgain')}
          onConfirm={c.summary.summarizeAgain}
        />
      )}
      {v.summaryModel && (
        <SummaryModelDialog
          initial={v.summaryModel}
          port={summaryModelPort}
          fail={(text) => c.say(text, true)}
          tell={(text) => c.notices.tell(text)}
          onClose={() => c.closeView('summaryModel')}
        />
      )}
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
    </div>
  );
}
