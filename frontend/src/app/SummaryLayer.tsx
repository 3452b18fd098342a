// The summaries' parts of the window: the rating prompt and the offer in the
// layout, and the run's dialog, the question before replacing a summary and
// the summary-model dialog over it.
import { SummaryDialog } from '../summary/SummaryDialog';
import { SummaryModelDialog } from '../summary/SummaryModelDialog';
import { SummarizeAgainDialog, SummaryOfferBar } from '../summary/SummaryPrompts';
import { SummaryRatingNudge } from '../summary/SummaryRatingNudge';
import { summaryModelPort } from '../summary/summary';
import { dialogShown } from '../summary/summaryTexts';
import type { PageController } from './controller';
import { useStore } from './useStore';

export function RatingNudge({ c }: { c: PageController }) {
  const nudge = useStore(c.stores.summary, (s) => s.nudge);
  if (!nudge.open) return null;
  return (
    <SummaryRatingNudge
      thanked={nudge.thanked}
      onRate={(up) => void c.summary.rate(up)}
      onCopyLink={() => void c.summary.copyShareLink()}
      onClose={c.summary.closeNudge}
    />
  );
}

// Shown only on the offered note.
export function OfferBar({ c }: { c: PageController }) {
  const offer = useStore(c.stores.summary, (s) => s.offer);
  const path = useStore(c.stores.notes, (s) => s.note.path);
  if (!offer || offer.note !== path) return null;
  return (
    <SummaryOfferBar
      title={offer.title}
      onSummarize={() => void c.summary.acceptOffer()}
      onNotNow={() => void c.summary.declineOffer()}
    />
  );
}

export function SummaryLayer({ c }: { c: PageController }) {
  const summary = useStore(c.stores.summary, (s) => s.summary);
  const { summarizeAgain, summaryModel } = useStore(c.stores.dialogs, (s) => ({
    summarizeAgain: s.views.summarizeAgain,
    summaryModel: s.views.summaryModel,
  }));
  const { projects, notes } = useStore(c.stores.notes, (s) => ({ projects: s.projects, notes: s.notes }));
  return (
    <>
      {summary && dialogShown(summary) && (
        <SummaryDialog
          run={summary}
          projects={projects}
          notes={notes.map((n) => n.path)}
          onCancel={() => void c.summary.cancel()}
          onClose={() => void c.summary.close()}
          onMain={(choice) => void c.summary.insert(choice)}
        />
      )}
      {summarizeAgain && (
        <SummarizeAgainDialog
          warning={summarizeAgain.warning}
          edited={summarizeAgain.edited}
          onCancel={() => c.closeView('summarizeAgain')}
          onConfirm={c.summary.summarizeAgain}
        />
      )}
      {summaryModel && (
        <SummaryModelDialog
          initial={summaryModel}
          port={summaryModelPort}
          fail={(text) => c.say(text, true)}
          tell={(text) => c.notices.tell(text)}
          onClose={() => c.closeView('summaryModel')}
        />
      )}
    </>
  );
}
