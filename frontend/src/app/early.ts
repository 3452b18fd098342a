// The start-up's first reads, asked for as the page's script begins to load:
// the same calls, in the same order and on the same conditions as the start-up
// sequence makes them, so that it finds their answers waiting instead of
// asking only once the whole page has been evaluated and drawn.
import { callAhead, methodId } from '../bridge/runtime';
import type { TermsState } from '../bridge/types';

const ask = <T>(type: string, name: string): Promise<T> | null => callAhead<T>(methodId(type, name));

// Asks the reads, then loads the rest of the page once the last one is sent or
// the sequence stopped before it: evaluating the page keeps its thread busy,
// and the program builds the note list meanwhile. A read that takes long holds
// the page up for waitMs at most.
export async function bootPage(load: () => Promise<unknown>, waitMs = 250): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, waitMs)));
  await Promise.race([late, askStartupAhead()]);
  clearTimeout(timer);
  await load();
}

// Settles once the last read is sent, or the sequence stopped before it.
export async function askStartupAhead(): Promise<void> {
  try {
    // Nothing of the vault is asked before the terms are accepted.
    const terms = await ask<TermsState>('TermsService', 'TermsState');
    if (!terms?.accepted) return;
    const vault = await ask<string>('VaultService', 'CurrentVault');
    if (!vault) return;
    // The list is read after the initial note, which may be a new scratchpad.
    await ask('VaultService', 'OpenInitialNote')?.catch(() => {});
    ask('VaultService', 'ListNotes');
  } catch {
    // The start-up sequence meets the same failure and reports it.
  }
}
