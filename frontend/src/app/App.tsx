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
import { SAMPLE_FRAMES, SAMPLE_LINKS } from '../setup/tour';
import { ShareAudioDialog, ShareTargetDialog } from '../capture/ShareDialogs';
import { DeleteMeetingMaterialDialog, LinksAtRiskDialog } from '../capture/ReelDialogs';
import { SessionReel } from '../capture/SessionReel';
import { SummaryDialog } from '../summary/SummaryDialog';
import { SummaryModelDialog } from '../summary/SummaryModelDialog';
import { SummarizeAgainDialog, SummaryOfferBar } from '../summary/SummaryPrompts';
import { SummaryRatingNudge } from '../summary/SummaryRatingNudge';
import { dialogShown } from '../summary/summaryTexts';
import { summaryModelPort } from './summary';
import { CaptureViewer, type ViewerFrame } from '../capture/CaptureViewer';
import { OrphanAudioDialog, PhoneQrDialog, TranscriptsDialog } from '../capture/MeetingDialogs';
import type { TranscriptMeta } from '../capture/captureTexts';
import { fileName } from './reel';
import type { Frame, Link } from '../capture/captureTexts';
import { TermsDialog } from '../dialogs/TermsDialog';
import { UpdateDialog } from '../dialogs/UpdateDialog';
import { VaultPathDialog } from '../dialogs/VaultPathDialog';
import { switcherNotes } from '../search/order';
import { QuickSwitcher } from '../search/QuickSwitcher';
import { SearchPanel } from '../search/SearchPanel';
import { isHidden, noteName } from '../tree/tree';
import { Banners, TranscriptionBanner } from './Banners';
import type { PageController } from './controller';
import { Footer } from './Footer';
import { Header } from './Header';
import { PageMenu } from './PageMenu';
import { copyText, diagnosticsPort, mcpSetup, privacyCalls } from './help';
import { Sidebar } from './Sidebar';
import { creditsPort, modelsDownloading } from './setup';
import { EditorHost, ReadPane, SetupViews } from './slots';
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
  const state = useStore(c.store);
  useEffect(() => {
    c.mount();
    return () => c.unmount();
  }, [c]);

  // While a dialog is up, the window under it takes no focus or keys.
  const v = state.views;
  const vaultDialog = !!(v.renameNote || v.deleteNote || v.moveNote || v.project || v.folderPlan || v.request || v.leftovers);
  const helpDialog = !!(v.diagnostics || v.contact || v.privacy || v.mcpSetup || v.credits || v.channel || v.update);
  const setupView = !!(v.walkthrough || v.setupSheet);
  const summaryView = dialogShown(state.summary) || !!v.summarizeAgain || !!v.summaryModel;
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
  const noteKey = state.share?.note || state.note.path;
  const frames = state.reel.frames as unknown as Frame[];
  // While the walkthrough runs the strip shows sample slides and no summary.
  const touring = !!v.walkthrough;
  const stripFrames = touring ? SAMPLE_FRAMES : frames;
  const stripLinks = touring ? SAMPLE_LINKS : (state.reel.links as unknown as Link[]);
  const summary = touring ? undefined : state.summaries[noteKey];
  // The viewer on a reel frame steps through the strip's frames.
  const viewerAt = v.viewer ? frames.findIndex((f) => f.vaultPath === v.viewer!.path) : -1;
  const viewerFrame: ViewerFrame | undefined =
    viewerAt < 0
      ? undefined
      : {
          hasPrev: viewerAt > 0,
          hasNext: viewerAt < frames.length - 1,
          duplicate: !!frames[viewerAt].duplicateOf,
          starred: !!frames[viewerAt].keep,
          prev: () => c.reel.openFrame(frames[viewerAt - 1].vaultPath),
          next: () => c.reel.openFrame(frames[viewerAt + 1].vaultPath),
          star: (keep) => void c.reel.star(frames[viewerAt].vaultPath, keep),
          remove: () => c.reel.deleteFromViewer(frames[viewerAt].vaultPath),
        };
  const reelActions = useMemo(
    () => ({
      ...c.reel,
      togglePause: (source: string, paused: boolean) => void c.reel.togglePause(source, paused),
      pauseSlides: () => void c.reel.pauseSlides(),
      resume: () => void c.reel.resume(),
      copy: (text: string) => void c.reel.copy(text),
      insertFrame: (path: string) => void c.reel.insertFrame(path),
      openFrame: (path: string) => c.openView({ viewer: { path, label: fileName(path) } }),
      purge: () => c.reel.purge(c.state.share?.note || c.state.note.path),
      cleanUp: () => c.reel.cleanUp(c.state.share?.note || c.state.note.path),
      summarize: () => c.summary.fromTile(c.state.share?.note || c.state.note.path),
    }),
    [c],
  );
  const covered =
    state.terms.open || state.confirm !== null || state.shortcuts || vaultDialog || helpDialog || captureDialog || setupView;
  const help = useMemo(() => ({ say: c.say, show: (text: string) => c.notices.show(text), openView: c.openView }), [c]);
  const diagPort = useMemo(() => diagnosticsPort(help), [help]);
  const credits = useMemo(() => creditsPort(), []);
  return (
    <div class="window">
      <div class="window-body" inert={covered || summaryView}>
        <Sidebar state={state} c={c} />
        <main class="main">
          <Header state={state} c={c} />
          {state.nudge.open && (
            <SummaryRatingNudge
              thanked={state.nudge.thanked}
              onRate={(up) => void c.summary.rate(up)}
              onCopyLink={() => void c.summary.copyShareLink()}
              onClose={c.summary.closeNudge}
            />
          )}
          <Banners state={state} c={c} />
          <div class="editor-area">
            <div class="editor-pane" hidden={state.preview.on}>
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
            {state.preview.on && (
              <ReadPane
                blocks={state.preview.blocks}
                state={state.preview.state}
                message={state.preview.message}
                notePath={state.note.path}
                onOpenNote={c.openNoteByTitle}
                onOpenWebLink={(url) => void c.openWebLink(url)}
                onOpenCapture={(path, name) => c.openView({ viewer: { path, label: name || fileName(path) } })}
              />
            )}
          </div>
          {state.offer && state.offer.note === state.note.path && (
            <SummaryOfferBar
              title={state.offer.title}
              onSummarize={() => void c.summary.acceptOffer()}
              onNotNow={() => void c.summary.declineOffer()}
            />
          )}
          <SessionReel
            frames={stripFrames}
            links={stripLinks}
            transcripts={state.reel.transcripts.length}
            share={state.share}
            summary={summary}
            noteKey={noteKey}
            sample={touring}
            showMeterTip={!state.meterTipSeen}
            actions={reelActions}
          />
          <TranscriptionBanner state={state} />
          <Footer state={state} c={c} />
        </main>
      </div>
      <SearchPanel
        open={!!state.views.search}
        hits={state.hits}
        backlinks={state.backlinks}
        currentTitle={state.note.path ? noteName(state.note.path) : ''}
        onQuery={c.finder.search}
        onPick={(path) => void c.finder.openHit(path)}
        onClose={() => c.closeView('search')}
      />
      <QuickSwitcher
        open={!!state.views.switcher}
        // Ordered only while shown: every change of the page draws App again.
        notes={state.views.switcher ? switcherNotes(state.notes, c.session.recent, state.note.path) : []}
        onPick={c.openNote}
        onCreate={c.createNote}
        onClose={() => {
          c.closeView('switcher');
          c.editor?.focus();
        }}
      />
      <ToastView toast={state.toast} notices={c.notices} />
      {state.views.vaultPath && (
        // Asked for from the setup sheet it shows over the sheet.
        <div class="vault-path-layer" style={v.setupSheet ? { '--z-overlay': 'calc(var(--z-wizard) + 5)' } : undefined}>
          <VaultPathDialog
            view={state.views.vaultPath}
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
          folders={state.projects.map((p) => p.folder).filter((f) => f !== '' && !isHidden(f))}
          onMove={(path, folder) => void c.vault.moveTo(path, folder)}
          onNewFolder={c.vault.newFolderFor}
          onClose={() => c.closeView('moveNote')}
        />
      )}
      {v.project && (
        <ProjectDialog
          key={`${v.project.mode}:${v.project.folder ?? ''}:${v.project.note ?? ''}`}
          view={v.project}
          projects={state.projects}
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
      <div class="help-layer" style={state.terms.open ? { '--z-overlay': 'calc(var(--z-terms) + 5)' } : undefined}>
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
      {v.shareTarget && (
        <ShareTargetDialog
          target={v.shareTarget}
          onCancel={() => c.closeView('shareTarget')}
          onFresh={() => void c.share.startFresh()}
          onContinue={c.share.continueInNote}
        />
      )}
      {v.shareAudio && (
        <ShareAudioDialog
          live={!!state.share?.active}
          transcribe={!!state.share?.transcribe}
          mic={!!state.share?.transcribeMic}
          onCancel={() => c.closeView('shareAudio')}
          onConfirm={(t, m) => void c.share.confirmAudio(t, m)}
        />
      )}
      {v.linksAtRisk && (
        <LinksAtRiskDialog
          links={v.linksAtRisk.links as unknown as Link[]}
          frames={v.linksAtRisk.frames}
          onKeep={() => c.closeView('linksAtRisk')}
          onCopy={() => c.reel.copyLinks(v.linksAtRisk!.links as unknown as Link[])}
          onAddAndClear={() => c.reel.addLinksAndClear(v.linksAtRisk!.note)}
          onClearAnyway={() => void c.reel.clearAnyway(v.linksAtRisk!.note)}
        />
      )}
      {v.deleteMaterial && (
        <DeleteMeetingMaterialDialog
          slides={frames.filter((f) => !f.keep && !f.inNote).length}
          transcripts={state.reel.transcripts.length}
          onCancel={() => c.closeView('deleteMaterial')}
          onDelete={(slides, transcripts) => void c.reel.deleteMaterial(v.deleteMaterial!, slides, transcripts)}
        />
      )}
      {v.transcripts && (
        <TranscriptsDialog
          list={state.reel.transcripts as unknown as TranscriptMeta[]}
          noteTitle={noteKey ? noteName(noteKey) : ''}
          read={c.meeting.readTranscript}
          copy={(text) => void copyText(help, text)}
          onDelete={c.meeting.askDeleteTranscript}
          onClose={() => c.closeView('transcripts')}
        />
      )}
      {v.phoneQr?.qr && (
        <PhoneQrDialog
          qr={v.phoneQr.qr}
          noteTitle={noteName(v.phoneQr.notePath)}
          expiresInSeconds={v.phoneQr.expiresInSeconds}
          onCancel={c.meeting.cancelPhone}
        />
      )}
      {v.orphans && !v.leftovers && !v.request && (
        <OrphanAudioDialog
          list={v.orphans.list}
          noteTitle={state.note.path ? noteName(state.note.path) : ''}
          working={v.orphans.working}
          onRescue={(stamp) => void c.meeting.rescue(stamp)}
          onDelete={(stamp) => void c.meeting.deleteOrphan(stamp)}
          onClose={() => c.closeView('orphans')}
        />
      )}
      {v.viewer && (
        <CaptureViewer
          path={v.viewer.path}
          label={v.viewer.label}
          frame={viewerFrame}
          recognize={c.reel.recognize}
          copy={(text) => navigator.clipboard.writeText(text)}
          openExternally={(path) => void c.reel.openCapture(path)}
          show={(text) => c.notices.show(text)}
          onClose={() => {
            c.closeView('viewer');
            setTimeout(() => c.editor?.focus(), 0);
          }}
        />
      )}
      <SetupViews
        walkthrough={v.walkthrough}
        setupSheet={v.setupSheet}
        vaultPath={state.vaultPath}
        downloading={modelsDownloading(state.models)}
        share={state.share}
        frames={frames}
        flow={c.setup}
      />
      {state.summary && dialogShown(state.summary) && (
        <SummaryDialog
          run={state.summary}
          projects={state.projects}
          notes={state.notes.map((n) => n.path)}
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
      <ShortcutsDialog open={state.shortcuts} onClose={c.closeShortcuts} />
      <TermsDialog
        {...state.terms}
        onAgree={() => void c.terms.agree()}
        onDecline={c.terms.decline}
        onClose={c.terms.close}
      />
      {state.menu && state.menus?.[state.menu.id] && (
        <PageMenu
          label={MENU_NAMES[state.menu.id] ?? state.menu.id}
          items={state.menus[state.menu.id]}
          x={state.menu.x}
          y={state.menu.y}
          onChoose={(label) => void c.menus.choose(label)}
          onClose={c.menus.close}
        />
      )}
      {/* Last, so a question asked from a dialog shows above it. */}
      {state.confirm && (
        <ConfirmDialog confirm={state.confirm} onCancel={c.cancelConfirm} onConfirm={() => void c.runConfirm()} />
      )}
    </div>
  );
}
