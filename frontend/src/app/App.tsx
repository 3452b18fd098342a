// The root component: the main window's layout over the page controller. Each
// part reads its own slice of the stores, so a change re-renders only the
// parts that show it.
import { useEffect } from 'preact/hooks';
import { Banners, TranscriptionBanner } from './Banners';
import type { PageController } from './controller';
import { DialogHost, dialogOpen, summaryShown } from './DialogHost';
import { EditorArea } from './EditorArea';
import { Footer } from './Footer';
import { Header } from './Header';
import { ReelArea } from './ReelArea';
import { SearchLayer } from './SearchLayer';
import { Sidebar } from './Sidebar';
import { OfferBar, RatingNudge } from './SummaryLayer';
import { PageToast } from './ToastView';
import { useStore } from './useStore';

export function App({ controller: c }: { controller: PageController }) {
  const dialog = useStore(c.stores.dialogs, dialogOpen);
  const summary = useStore(c.stores.summary, summaryShown);
  useEffect(() => {
    c.mount();
    return () => c.unmount();
  }, [c]);
  return (
    <div class="window">
      <div class="window-body" inert={dialog || summary}>
        <Sidebar c={c} />
        <main class="main">
          <Header c={c} />
          <RatingNudge c={c} />
          <Banners c={c} />
          <EditorArea c={c} />
          <OfferBar c={c} />
          <ReelArea c={c} />
          <TranscriptionBanner c={c} />
          <Footer c={c} />
        </main>
      </div>
      <SearchLayer c={c} />
      <PageToast c={c} />
      <DialogHost c={c} />
    </div>
  );
}
