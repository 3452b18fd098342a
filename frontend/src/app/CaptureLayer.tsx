// The meeting's dialogs over the window: where a share's slides go and what it
// records, the questions before slides are cleared, the transcripts, the
// phone's code, recordings whose note is gone and the capture viewer.
import { CaptureViewer, type ViewerFrame } from '../capture/CaptureViewer';
import type { Frame, Link, TranscriptMeta } from '../capture/captureTexts';
import { OrphanAudioDialog, PhoneQrDialog, TranscriptsDialog } from '../capture/MeetingDialogs';
import { DeleteMeetingMaterialDialog, LinksAtRiskDialog } from '../capture/ReelDialogs';
import { ShareAudioDialog, ShareTargetDialog } from '../capture/ShareDialogs';
import { noteName } from '../tree/tree';
import type { PageController } from './controller';
import { copyText } from './help';
import { useStore } from './useStore';

export function CaptureLayer({ c }: { c: PageController }) {
  const v = useStore(c.stores.dialogs, (s) => s.views);
  const { share, reel } = useStore(c.stores.meeting, (s) => ({ share: s.share, reel: s.reel }));
  const notePath = useStore(c.stores.notes, (s) => s.note.path);
  const noteKey = share?.note || notePath;
  const frames = reel.frames as unknown as Frame[];
  const help = { say: c.say, show: (text: string) => c.notices.show(text), openView: c.openView };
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
  return (
    <>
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
          live={!!share?.active}
          transcribe={!!share?.transcribe}
          mic={!!share?.transcribeMic}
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
          transcripts={reel.transcripts.length}
          onCancel={() => c.closeView('deleteMaterial')}
          onDelete={(slides, transcripts) => void c.reel.deleteMaterial(v.deleteMaterial!, slides, transcripts)}
        />
      )}
      {v.transcripts && (
        <TranscriptsDialog
          list={reel.transcripts as unknown as TranscriptMeta[]}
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
          noteTitle={notePath ? noteName(notePath) : ''}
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
    </>
  );
}
