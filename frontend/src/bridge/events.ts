// The program's events the page listens to, each with its payload as it comes
// off the event stream: JSON of the payload type the event is registered with,
// or null when the program sent none or it could not be read.
import type * as T from './types';

export interface PageEvents {
  'vault:changed': T.Change | null;
  'index:ready': number | null;
  'share:state': unknown;
  'summary:state': unknown;
  'reel:changed': unknown;
  'models:state': unknown;
  'screen:captured': Partial<T.CaptureEvent> | null;
  'phone:started': T.PhoneCapture | null;
  'phone:landed': Partial<T.PhoneResult> | null;
  'note:action': Partial<T.NoteActionEvent> | null;
  'folder:action': Partial<T.NoteActionEvent> | null;
  'reel:action': Partial<T.FrameActionEvent> | null;
  'requests:changed': unknown;
  'terms:open': unknown;
  'onboarding:reset': unknown;
  'onboarding:start': unknown;
  'channel:open': unknown;
  'credits:open': unknown;
  'diagnostics:open': unknown;
  'support:contact': unknown;
  'privacy:open': unknown;
  'mcp:setup': unknown;
  'summarymodel:open': unknown;
  'update:window': T.UpdateWindow | null;
}

export type PageEvent = keyof PageEvents;
