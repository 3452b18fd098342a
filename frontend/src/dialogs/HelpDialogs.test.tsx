import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type * as T from '../bridge/types';
import { ContactDialog, DiagnosticsDialog, PrivacyDialog, type DiagnosticsPort } from './HelpDialogs';

const host = document.createElement('div');
document.body.appendChild(host);
afterEach(() => {
  act(() => render(null, host));
  vi.useRealTimers();
});

const flush = () => act(async () => {});
const button = (name: string) =>
  [...host.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;
const click = async (name: string) => {
  const b = button(name);
  if (!b) throw new Error(`no button ${name}: ${host.textContent}`);
  await act(async () => b.click());
};

function deferred<V>() {
  let resolve!: (v: V) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<V>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const relayDef: T.ProbeDef = { id: 'relay', title: 'Check the phone relay', question: 'Can…?', warning: '', setup: '', seconds: 5 };

function fakePort(over: Partial<DiagnosticsPort> = {}): DiagnosticsPort {
  return {
    facts: async () => [{ title: 'Vault', facts: [{ label: 'Vault', value: 'none open', status: 'warn', note: 'Nothing below applies.' }] }],
    probes: async () => [relayDef],
    logTail: async () => [],
    logLocation: async () => '~/.local/state/Pellinor/Pellinor.log',
    run: async () => ({ id: 'relay', verdict: 'pass', headline: 'The relay answered.', detail: [], asked: '', ranAt: '' }),
    report: async () => 'report',
    preview: async () => ({ files: [{ name: 'about.json', bytes: 2048, contains: 'App version.' }], total: 1500000, relay: 'https://r.example' }),
    send: async () => ({ code: 'PN-AAAAA-B', id: 'AAAAAAAAAA', bytes: 10, sentAt: '' }),
    supportEmail: async () => 'help@example.com',
    copy: async () => {},
    ...over,
  };
}

describe('diagnostics dialog', () => {
  it('shows the facts and runs a probe with its button saying so', async () => {
    const run = deferred<T.ProbeResult>();
    await act(async () => render(<DiagnosticsDialog port={fakePort({ run: () => run.promise })} onClose={() => {}} />, host));
    await flush();
    expect(host.textContent).toContain('none open');
    expect(host.querySelector('.tone-warn')?.textContent).toBe('none open');
    await click('Run');
    expect(button('Running…')?.disabled).toBe(true);
    await act(async () => run.resolve({ id: 'relay', verdict: 'fail', headline: 'The relay could not be reached.', detail: [{ label: 'Error', value: 'refused', status: 'bad', note: '' }], asked: 'why', ranAt: '' }));
    expect(button('Run again')?.disabled).toBe(false);
    expect(host.textContent).toContain('FAIL — The relay could not be reached.');
    expect(host.textContent).toContain('Still unanswered: why');
    expect(host.querySelector('.probe-result .tone-bad')?.textContent).toBe('FAIL');
  });

  it('reads the facts again after a probe, so a fact that reports it is current', async () => {
    let reachability = 'not checked';
    const facts = vi.fn(async () => [{ title: 'Phone relay', facts: [{ label: 'Reachability', value: reachability, status: 'unknown', note: '' }] }]);
    const run = vi.fn(async () => {
      reachability = 'The relay answered.';
      return { id: 'relay', verdict: 'pass', headline: 'The relay answered.', detail: [], asked: '', ranAt: '' };
    });
    await act(async () => render(<DiagnosticsDialog port={fakePort({ facts, run })} onClose={() => {}} />, host));
    await flush();
    expect(host.querySelector('.facts')?.textContent).toContain('not checked');
    await click('Run');
    await flush();
    expect(host.querySelector('.facts')?.textContent).toContain('The relay answered.');
    expect(host.querySelector('.facts')?.textContent).not.toContain('not checked');
  });

  it('reads the log every 1.5 s until closed, and says why no line shows', async () => {
    vi.useFakeTimers();
    let lines: string[] = [];
    const logTail = vi.fn(async () => lines);
    await act(async () => render(<DiagnosticsDialog port={fakePort({ logTail })} onClose={() => {}} />, host));
    await flush();
    expect(host.textContent).toContain('Nothing logged yet.');
    lines = ['10:00  vault: opened', '10:01  ui error: Boom'];
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    await flush();
    expect(host.querySelector('pre[aria-label="Application log"]')?.textContent).toBe(lines.join('\n'));
    const filter = host.querySelector('input[aria-label="Filter the log"]') as HTMLInputElement;
    await act(async () => {
      filter.value = 'ERROR';
      filter.dispatchEvent(new Event('input'));
    });
    expect(host.querySelector('pre[aria-label="Application log"]')?.textContent).toBe('10:01  ui error: Boom');
    await act(async () => {
      filter.value = 'nothing';
      filter.dispatchEvent(new Event('input'));
    });
    expect(host.textContent).toContain('Nothing matches that filter.');
    const calls = logTail.mock.calls.length;
    act(() => render(null, host));
    await act(async () => {
      vi.advanceTimersByTime(6000);
    });
    expect(logTail.mock.calls.length).toBe(calls);
  });

  it('walks the send flow: preview, cancel, a failed send, a sent code', async () => {
    let fail = true;
    const send = vi.fn(async () => {
      if (fail) throw new Error('the relay refused the bundle (413 Payload Too Large): too big');
      return { code: 'PN-ABCDE-F', id: 'ABCDEFGHIJ', bytes: 10, sentAt: '' };
    });
    await act(async () => render(<DiagnosticsDialog port={fakePort({ send })} onClose={() => {}} />, host));
    await flush();
    await click('Send the full log…');
    const group = host.querySelector('[aria-label="What will be sent"]');
    expect(group?.textContent).toContain('This uploads 1.4 MB to https://r.example, encrypted.');
    expect(group?.textContent).toContain('about.json');
    expect(group?.textContent).toContain('2 KB');
    expect(button('Send the full log…')).toBeUndefined();
    await click('Cancel');
    expect(host.querySelector('[aria-label="What will be sent"]')).toBeNull();
    await click('Send the full log…');
    await click('Encrypt and send');
    // Said beside the send button, where the focus goes, not only at the top.
    const alerts = [...host.querySelectorAll('[role="alert"]')];
    expect(alerts.map((a) => a.textContent)).toEqual(['the relay refused the bundle (413 Payload Too Large): too big']);
    expect(alerts[0].previousElementSibling?.contains(button('Send the full log…')!)).toBe(true);
    expect(document.activeElement).toBe(alerts[0]);
    fail = false;
    await click('Send the full log…');
    await click('Encrypt and send');
    await flush();
    expect(host.querySelector('pre[aria-label="Support code"]')?.textContent).toBe('PN-ABCDE-F');
    expect(host.textContent).toContain('Sent. Email this code to help@example.com — Help ▸ Contact Support…');
    await click('Done');
    expect(button('Send the full log…')).toBeDefined();
  });
});

describe('privacy dialog', () => {
  it('shows no number yet with Reset disabled, and the stored state after a failed switch', async () => {
    const say = vi.fn();
    const setStatistics = vi.fn(async () => {
      throw new Error('saving settings: read-only file system');
    });
    const reread = vi.fn(async () => ({ enabled: true, id: '' }));
    await act(async () =>
      render(
        <PrivacyDialog state={{ enabled: true, id: '' }} setStatistics={setStatistics} resetID={vi.fn()} reread={reread} say={say} onClose={() => {}} />,
        host,
      ),
    );
    expect(host.textContent).toContain("This computer's number: none yet");
    expect(button('Reset')?.disabled).toBe(true);
    const box = host.querySelector('input[type="checkbox"]') as HTMLInputElement;
    expect(box.checked).toBe(true);
    await act(async () => box.click());
    await flush();
    expect(setStatistics).toHaveBeenCalledWith(false);
    expect(say).toHaveBeenCalledWith('saving settings: read-only file system');
    expect(reread).toHaveBeenCalled();
    expect((host.querySelector('input[type="checkbox"]') as HTMLInputElement).checked).toBe(true);
  });
});

describe('contact dialog', () => {
  it('says the address to copy when no mail app opens, not the encoded draft or the system’s words', async () => {
    const said: string[] = [];
    const details = {
      email: 'help@maker.example',
      subject: 'Pellinor support',
      details: 'Version: 1.0',
      mailto: 'mailto:help@maker.example?subject=Pellinor%20support&body=Version%3A%201.0%0AOS%3A%20Debian%2012',
    };
    const openLink = async () => {
      throw new Error('no application opens e-mail links here');
    };
    await act(async () =>
      render(
        <ContactDialog view={{ details, feedback: false }} copy={async () => {}} openLink={openLink} say={(t) => said.push(t)} onClose={() => {}} />,
        host,
      ),
    );
    await click('Open in mail app');
    expect(said).toEqual(['Could not open a mail app — copy the address instead: help@maker.example']);
  });
});
