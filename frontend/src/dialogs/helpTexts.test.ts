import { describe, expect, it } from 'vitest';
import type { ProbeDef, ProbeResult } from '../bridge/types';
import { filterLog, formatSize, logEmptyText, probeButton, tone, verdictLine } from './helpTexts';

describe('help dialog rules', () => {
  it.each([
    [0, '0 B'],
    [900, '900 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [2048, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1500000, '1.4 MB'],
    [25165824, '24.0 MB'],
  ])('size %d reads %s', (n, text) => expect(formatSize(n)).toBe(text));

  it.each([
    ['bad', 'bad'],
    ['fail', 'bad'],
    ['warn', 'warn'],
    ['inconclusive', 'warn'],
    ['unknown', 'faint'],
    ['ok', 'plain'],
    ['info', 'plain'],
    ['pass', 'plain'],
  ])('status %s is shown %s', (s, t) => expect(tone(s)).toBe(t));

  const log = ['10:00  vault: opened', '10:01  ui error: Boom', '10:02  share: ERROR in pick'];
  it.each([
    ['', log],
    ['   ', log],
    ['ERROR', [log[1], log[2]]],
    [' share ', [log[2]]],
    ['nothing', []],
  ])('filter %j keeps the matching lines', (f, want) => expect(filterLog(log, f as string)).toEqual(want));

  it('says why no line shows', () => {
    expect(logEmptyText([], [])).toBe('Nothing logged yet.');
    expect(logEmptyText(log, [])).toBe('Nothing matches that filter.');
    expect(logEmptyText(log, log)).toBe('');
  });

  it('labels a probe button by its state', () => {
    const def = { id: 'relay' } as ProbeDef;
    const r = { id: 'relay', verdict: 'pass', headline: 'The relay answered.' } as ProbeResult;
    expect(probeButton(def, '', undefined)).toBe('Run');
    expect(probeButton(def, 'relay', undefined)).toBe('Running…');
    expect(probeButton(def, 'relay', r)).toBe('Running…');
    expect(probeButton(def, 'leftovers', r)).toBe('Run again');
    expect(verdictLine(r)).toBe('PASS — The relay answered.');
  });
});
