import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BridgeError,
  call,
  callAhead,
  callOnLeave,
  fetchBridge,
  fnv1a32,
  KEEPALIVE_MAX_BYTES,
  methodId,
  NotAvailableError,
  ProgramStoppedError,
  setTransport,
} from './runtime';

describe('method ids', () => {
  it.each([
    ['', 2166136261],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('fnv1a32(%j)', (text, id) => {
    expect(fnv1a32(text)).toBe(id);
  });

  it('hashes the UTF-8 bytes, not UTF-16 units', () => {
    // "é" is two bytes in UTF-8; hashing char codes would give another id.
    let h = 2166136261;
    for (const b of [0xc3, 0xa9]) h = Math.imul(h ^ b, 16777619) >>> 0;
    expect(fnv1a32('é')).toBe(h);
  });

  it('names methods by package, type and method', () => {
    expect(methodId('TermsService', 'TermsState')).toBe(fnv1a32('pellinor/services.TermsService.TermsState'));
  });
});

describe('calls', () => {
  afterEach(() => setTransport(null));
  it('pass id and arguments to the transport and return its answer', async () => {
    const seen: unknown[] = [];
    setTransport(async (id, args) => {
      seen.push([id, args]);
      return { ok: true };
    });
    await expect(call(7, ['a', 1])).resolves.toEqual({ ok: true });
    expect(seen).toEqual([[7, ['a', 1]]]);
  });

  it.each([
    ['unknown method 123', 'this feature is not available in this build'],
    ['unknown method', 'this feature is not available in this build'],
    ['unknown methods are fun', 'unknown methods are fun'],
    ['no vault is open', 'no vault is open'],
  ])('fail with the bridge answer %j as %j', async (answer, text) => {
    setTransport(async () => {
      throw new BridgeError(answer);
    });
    const failure = await call(7, []).catch((e: Error) => e);
    const onLeave = await callOnLeave(7, [])!.catch((e: Error) => e);
    expect([failure, onLeave].map((e) => (e as Error).message)).toEqual([text, text]);
    expect(failure instanceof NotAvailableError).toBe(text !== answer);
  });
});

describe('calls as the page goes away', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('go out as requests that outlive the page, with the cookie, unless too large for one', async () => {
    const fetch = vi.fn(async () => new Response('"rev"', { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    await expect(callOnLeave(7, ['a.md', 'text', 'r'])).resolves.toBe('rev');
    expect(fetch).toHaveBeenCalledWith(
      '/bridge',
      expect.objectContaining({ method: 'POST', keepalive: true, credentials: 'same-origin', body: '{"id":7,"args":["a.md","text","r"]}' }),
    );
    // The bytes count, not the characters: "é" is two of them.
    const envelope = JSON.stringify({ id: 7, args: [''] }).length;
    expect(callOnLeave(7, ['é'.repeat((KEEPALIVE_MAX_BYTES - envelope) / 2)])).not.toBeNull();
    expect(callOnLeave(7, ['é'.repeat((KEEPALIVE_MAX_BYTES - envelope) / 2 + 1)])).toBeNull();
    expect(fetch).toHaveBeenCalledTimes(2);
    await call(7, []);
    expect(fetch).toHaveBeenLastCalledWith('/bridge', expect.objectContaining({ keepalive: false }));
  });
});

describe('the program behind the page', () => {
  it.each([
    ['nothing answers (the program stopped)', new TypeError('Failed to fetch'), ProgramStoppedError],
    ['the page is going away', new DOMException('The user aborted a request.', 'AbortError'), DOMException],
  ])('%s', async (_name, thrown, kind) => {
    const send = vi.fn(async () => {
      throw thrown;
    }) as unknown as typeof fetch;
    const failed = await fetchBridge(7, [], {}, send).catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(kind);
    if (kind === ProgramStoppedError) expect((failed as Error).message).toBe('Pellinor has stopped. Start it again and reload this page.');
  });

  it('hands on an answer that came', async () => {
    const answer = new Response('"x"');
    const send = vi.fn(async () => answer) as unknown as typeof fetch;
    await expect(fetchBridge(7, ['a'], {}, send)).resolves.toBe(answer);
    expect(send).toHaveBeenCalledWith('/bridge', expect.objectContaining({ body: JSON.stringify({ id: 7, args: ['a'] }) }));
  });
});

describe('calls asked ahead', () => {
  afterEach(() => setTransport(null));

  const counting = (answer: (id: number) => Promise<unknown>) => {
    const sent: Array<[number, unknown[]]> = [];
    setTransport((id, args) => {
      sent.push([id, args]);
      return answer(id);
    });
    return sent;
  };

  it('hands an answer to the first call of its method only, and never asks twice', async () => {
    let n = 0;
    const sent = counting(async () => ++n);
    expect(await callAhead(7)).toBe(1);
    expect(callAhead(7)).toBeNull();
    expect(await call(8, ['x'])).toBe(2);
    expect(await call(7, [])).toBe(1);
    expect(await call(7, [])).toBe(3);
    expect(sent).toEqual([
      [7, []],
      [8, ['x']],
      [7, []],
    ]);
    // A method the page has called already is not asked ahead.
    expect(callAhead(8)).not.toBeNull();
    expect(callAhead(7)).toBeNull();
  });

  // Vitest fails the run on an unhandled rejection.
  it('gives a failure to its taker, and left untaken it is no unhandled rejection', async () => {
    counting(async () => {
      throw new BridgeError('unknown method 9');
    });
    callAhead(9);
    callAhead(10);
    await new Promise((r) => setTimeout(r, 0));
    await expect(call(9, [])).rejects.toBeInstanceOf(NotAvailableError);
  });
});
