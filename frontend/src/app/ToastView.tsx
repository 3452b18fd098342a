// The toast: bottom centre, above everything; errors carry a "Tell us" button.
import type { Notices, Toast } from '../page/notices';
import type { PageController } from './controller';
import { useStore } from './useStore';

export function ToastView({ toast, notices }: { toast: Toast | null; notices: Notices }) {
  if (!toast) return null;
  return (
    <div class="toast-region">
      <div class={`toast ${toast.notice ? 'notice' : 'error'}`} role={toast.notice ? 'status' : 'alert'} key={toast.seq}>
        <button type="button" class="toast-text" title={toast.action ? 'Open' : 'Dismiss'} onClick={notices.click}>
          {toast.text}
        </button>
        {!toast.notice && (
          <button type="button" class="toast-tell" onClick={() => void notices.tellUs()}>
            Tell us
          </button>
        )}
      </div>
    </div>
  );
}

export function PageToast({ c }: { c: PageController }) {
  const toast = useStore(c.stores.app, (s) => s.toast);
  return <ToastView toast={toast} notices={c.notices} />;
}
