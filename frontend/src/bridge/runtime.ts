// The page's side of the bridge: calls go to POST /bridge with the method id and
// the arguments; events arrive on one event stream at /events. The cookie set
// by the launch URL authenticates both.
import type { PageEvent, PageEvents } from './events';

export const SERVICES_PACKAGE = 'pellinor/services';

// 32-bit FNV-1a over the UTF-8 bytes of text.
export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (const byte of new TextEncoder().encode(text)) {
    h ^= byte;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function methodId(type: string, method: string): number {
  return fnv1a32(`${SERVICES_PACKAGE}.${type}.${method}`);
}

export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BridgeError';
  }
}

export interface CallOptions {
  // The request completes even when the page goes away meanwhile.
  keepalive?: boolean;
}

// A call to a method this build does not offer; the bridge's own "unknown
// method N" means nothing to the user.
export class NotAvailableError extends BridgeError {
  constructor() {
    super('this feature is not available in this build');
    this.name = 'NotAvailableError';
  }
}

// The program behind the page is gone (it stopped or crashed): no call
// reaches it until it runs again and the page is reloaded.
export class ProgramStoppedError extends BridgeError {
  constructor() {
    super('Pellinor has stopped. Start it again and reload this page.');
    this.name = 'ProgramStoppedError';
  }
}

function availableOnly(err: unknown): never {
  if (err instanceof Error && /^unknown method( \d+)?$/.test(err.message)) throw new NotAvailableError();
  throw err;
}

export type Transport = (id: number, args: unknown[], opts?: CallOptions) => Promise<unknown>;

// fetch rejects with a TypeError ("Failed to fetch") only when nothing answers.
export async function fetchBridge(id: number, args: unknown[], opts: CallOptions = {}, send: typeof fetch = fetch): Promise<Response> {
  try {
    return await send('/bridge', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      keepalive: opts.keepalive === true,
      body: JSON.stringify({ id, args }),
    });
  } catch (err) {
    if (err instanceof TypeError) throw new ProgramStoppedError();
    throw err;
  }
}

async function httpTransport(id: number, args: unknown[], opts: CallOptions = {}): Promise<unknown> {
  const res = await fetchBridge(id, args, opts);
  const text = await res.text();
  if (!res.ok) throw new BridgeError(text || `call failed (${res.status})`);
  return text === '' ? null : JSON.parse(text);
}

let transport: Transport = httpTransport;

// Tests replace the transport with a fake.
export function setTransport(t: Transport | null): void {
  transport = t ?? httpTransport;
  ahead.clear();
  asked.clear();
}

// Reads without arguments asked for before the code that wants them has
// loaded: each answer goes to the first call of its method, and only to it.
const ahead = new Map<number, Promise<unknown>>();
// The methods called without arguments so far, so none is asked ahead twice.
const asked = new Set<number>();

// Sends a read now for a later call to take; null when the page has already
// made that call.
export function callAhead<T>(id: number): Promise<T> | null {
  if (asked.has(id)) return null;
  asked.add(id);
  const answer = transport(id, []);
  ahead.set(id, answer);
  const mine = answer.catch(availableOnly) as Promise<T>;
  // A failure is the taker's to handle; left untaken it is not a page error.
  answer.catch(() => {});
  mine.catch(() => {});
  return mine;
}

export function call<T>(id: number, args: unknown[]): Promise<T> {
  let early: Promise<unknown> | undefined;
  if (args.length === 0) {
    asked.add(id);
    early = ahead.get(id);
    ahead.delete(id);
  }
  return (early ?? transport(id, args)).catch(availableOnly) as Promise<T>;
}

// Browsers refuse requests that outlive the page beyond this many body bytes
// in flight (the keepalive quota of the Fetch standard).
export const KEEPALIVE_MAX_BYTES = 64 * 1024;

// A call that completes after the page is gone (reload, the tab closed); null
// when its body is too large to be sent so.
export function callOnLeave<T>(id: number, args: unknown[]): Promise<T> | null {
  if (new TextEncoder().encode(JSON.stringify({ id, args })).length > KEEPALIVE_MAX_BYTES) return null;
  return transport(id, args, { keepalive: true }).catch(availableOnly) as Promise<T>;
}

export type EventHandler = (data: unknown) => void;
type EventSourceLike = {
  addEventListener(name: string, fn: (e: MessageEvent) => void): void;
  removeEventListener(name: string, fn: (e: MessageEvent) => void): void;
  close(): void;
  onopen: ((e: Event) => void) | null;
};

const handlers = new Map<string, Set<EventHandler>>();
const listeners = new Map<string, (e: MessageEvent) => void>();
let source: EventSourceLike | null = null;
let sourceFactory: () => EventSourceLike = () => new EventSource('/events') as unknown as EventSourceLike;
let reconnectHandlers = new Set<() => void>();
let opened = false;

export function setEventSourceFactory(f: (() => EventSourceLike) | null): void {
  source?.close();
  source = null;
  listeners.clear();
  opened = false;
  sourceFactory = f ?? (() => new EventSource('/events') as unknown as EventSourceLike);
}

function ensureSource(): EventSourceLike {
  if (!source) {
    source = sourceFactory();
    source.onopen = () => {
      // After a reconnect the page re-reads every service.
      if (opened) reconnectHandlers.forEach((fn) => fn());
      opened = true;
    };
    for (const name of handlers.keys()) attach(name);
  }
  return source;
}

function attach(name: string): void {
  if (!source || listeners.has(name)) return;
  const fn = (e: MessageEvent) => {
    let data: unknown = null;
    try {
      data = e.data === undefined || e.data === '' ? null : JSON.parse(e.data);
    } catch {
      data = null;
    }
    handlers.get(name)?.forEach((h) => h(data));
  };
  listeners.set(name, fn);
  source.addEventListener(name, fn);
}

// Subscribes to one named event; returns the unsubscribe function.
export function on<K extends PageEvent>(name: K, handler: (data: PageEvents[K]) => void): () => void {
  // The one place a payload is taken as its event's type.
  const h = handler as EventHandler;
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(h);
  ensureSource();
  attach(name);
  return () => {
    set!.delete(h);
  };
}

export function onReconnect(fn: () => void): () => void {
  reconnectHandlers.add(fn);
  return () => reconnectHandlers.delete(fn);
}

export function resetEventsForTests(): void {
  handlers.clear();
  reconnectHandlers = new Set();
  setEventSourceFactory(null);
}
