import { describe, expect, it } from 'vitest';
import {
  audioChoice,
  audioShortText,
  cellLinks,
  summaryTileTitle,
  choiceFlags,
  clampZoom,
  confirmLabel,
  copyTextMessage,
  copyUrls,
  countdown,
  deleteMaterialLabel,
  dividerBefore,
  fitZoom,
  linkTarget,
  meterFill,
  meterLabel,
  meterOrder,
  meterTitle,
  paragraphs,
  paragraphsText,
  pauseNotice,
  quietText,
  targetHolds,
  targetLastIn,
  transcriptDuration,
  wheelFactor,
  zoomOffset,
  zoomReadout,
  type AudioLevel,
} from './captureTexts';

const reading = (over: Partial<AudioLevel>): AudioLevel => ({
  source: 'system',
  level: 0,
  seconds: 0,
  quietForMs: 0,
  aboveQuietDb: 0,
  peakAboveQuietDb: 0,
  live: false,
  ...over,
});

describe('meters', () => {
  it.each([
    ['level 0 fills none', reading({ level: 0 }), 0, 0],
    ['level 0.001 (−60 dB) fills 6 %', reading({ level: 0.001 }), 0.06, 0.06],
    ['a level far below −60 dB still shows 6 %', reading({ level: 1e-6 }), 0.06, 0.06],
    ['−30 dB fills half', reading({ level: Math.pow(10, -30 / 20) }), 0.5, 0.5],
    ['full scale fills the bar', reading({ level: 1 }), 1, 1],
    ['live: 15 dB above quiet fills half, its peak ticks further', reading({ live: true, aboveQuietDb: 15, peakAboveQuietDb: 24 }), 0.5, 0.8],
    ['live: more than 30 dB stops at full', reading({ live: true, aboveQuietDb: 45, peakAboveQuietDb: 60 }), 1, 1],
  ])('%s', (_name, r, fill, tick) => {
    const m = meterFill(r);
    expect(m.fill).toBeCloseTo(fill, 6);
    expect(m.tick).toBeCloseTo(tick, 6);
  });

  it.each([
    [45_000, 'silent 45s'],
    [95_000, 'silent 2m'],
    [89_000, 'silent 89s'],
  ])('quiet for %d ms reads %s', (ms, text) => expect(quietText(ms)).toBe(text));

  // Every text that depends on the source, for both names the share service sends.
  it.each([
    {
      source: 'system',
      label: 'remote',
      paused: "The shared window's audio is paused: it is still heard, and nothing it hears is being kept. Press to keep it again.",
      quiet: 'Nothing has been heard on the shared window for 31 seconds. The share is still recording — check that the source is not muted or held by another app.',
      live: 'Press to pause what is kept from the shared window. It keeps listening; nothing it hears is kept.',
      short: 'window audio recorded 50 min of 60 min',
      pausedNotice: 'Remote paused — it is not being kept',
      resumedNotice: 'Remote on again',
    },
    {
      source: 'microphone',
      label: 'mic',
      paused: 'The microphone is paused: it is still heard, and nothing it hears is being kept. Press to keep it again.',
      quiet: 'Nothing has been heard on the microphone for 31 seconds. The share is still recording — check that the source is not muted or held by another app.',
      live: 'Press to pause what is kept from the microphone. It keeps listening; nothing it hears is kept.',
      short: 'microphone recorded 50 min of 60 min',
      pausedNotice: 'Mic paused — it is not being kept',
      resumedNotice: 'Mic on again',
    },
  ])('names the $source source in its label, tooltips, shortfall and notices', (t) => {
    expect(meterLabel(t.source)).toBe(t.label);
    expect(meterTitle(t.source, true, 0)).toBe(t.paused);
    expect(meterTitle(t.source, false, 31_500)).toBe(t.quiet);
    expect(meterTitle(t.source, false, 29_999)).toBe(t.live);
    expect(audioShortText({ source: t.source, seconds: 3000, expected: 3600 })).toBe(t.short);
    expect(pauseNotice(t.source, true)).toBe(t.pausedNotice);
    expect(pauseNotice(t.source, false)).toBe(t.resumedNotice);
  });

  it('shows the window sound before the microphone', () => {
    const order = meterOrder([reading({ source: 'microphone' }), reading({ source: 'system' })]).map((r) => r.source);
    expect(order).toEqual(['system', 'microphone']);
  });

  it.each([
    [{ source: 'system', seconds: 3000, expected: 3600 }, 'window audio recorded 50 min of 60 min'],
    [{ source: 'microphone', seconds: 40, expected: 120 }, 'microphone recorded 40s of 2 min'],
  ])('an audio shortfall reads %o', (s, text) => expect(audioShortText(s)).toBe(text));
});

describe('share questions', () => {
  it.each([
    [false, false, 'none', 'Choose a window'],
    [false, true, 'none', 'Choose a window'],
    [true, false, 'window', 'Choose a window and record'],
    [true, true, 'window+mic', 'Choose a window and record'],
  ] as const)('transcribe %s mic %s is %s', (t, m, choice, label) => {
    expect(audioChoice(t, m)).toBe(choice);
    expect(confirmLabel(false, choice)).toBe(label);
    expect(confirmLabel(true, choice)).toBe('Apply');
    expect(choiceFlags(choice)).toEqual({ transcribe: choice !== 'none', mic: choice === 'window+mic' });
  });

  it.each([
    [{ frames: 1, transcripts: 0 }, '1 slide'],
    [{ frames: 12, transcripts: 1 }, '12 slides and a transcript'],
    [{ frames: 0, transcripts: 3 }, '3 transcripts'],
  ])('the note holds %o: %s', (t, text) => expect(targetHolds(t)).toBe(text));

  it.each([
    [0, 'just now'],
    [1, '1 minute ago'],
    [14, '14 minutes ago'],
  ])('last in it %d minutes ago: %s', (m, text) => expect(targetLastIn(m)).toBe(text));
});

describe('viewer', () => {
  it('fits 4000×3000 in a 1240×896 stage by its height: 27% · fit', () => {
    const z = fitZoom(1240, 896, 4000, 3000);
    expect(z).toBeCloseTo(800 / 3000, 9);
    expect(zoomReadout(z, true)).toBe('27% · fit');
  });

  it('never fits a small picture above actual size', () => {
    expect(fitZoom(1240, 896, 200, 100)).toBe(1);
    expect(zoomReadout(1, false)).toBe('100%');
  });

  it.each([
    ['past 8 stays at 8', 7.5 * wheelFactor(-300, false), 8],
    ['below 0.05 stays at 0.05', 0.06 * wheelFactor(300, false), 0.05],
    ['inside the limits is kept', 2, 2],
  ])('wheel zoom %s', (_n, z, want) => expect(clampZoom(z)).toBeCloseTo(want, 9));

  it('zooms by e^(−delta·k) with the faster k for a pinch', () => {
    expect(wheelFactor(100, false)).toBeCloseTo(Math.exp(-1 / 3), 9);
    expect(wheelFactor(10, true)).toBeCloseTo(Math.exp(-0.2), 9);
  });

  it('keeps the point under the pointer still', () => {
    // Doubling around a pointer 100 right of centre with no offset moves the picture 100 left.
    expect(zoomOffset(100, 2, 0)).toBe(-100);
    expect(zoomOffset(0, 2, 30)).toBe(60);
  });

  it('counts lines and dedupes values per type', () => {
    expect(copyTextMessage('  \n ')).toBeNull();
    expect(copyTextMessage('one\ntwo')).toBe('Copied 2 lines');
    expect(copyTextMessage('one')).toBe('Copied 1 line');
    const got = copyUrls([
      { type: 'url', value: 'https://a.example' },
      { type: 'qr', value: 'https://q.example' },
      { type: 'url', value: 'https://a.example' },
    ]);
    expect(got).toEqual({ values: ['https://a.example', 'https://q.example'], message: 'Copied 1 QR code · 1 URL' });
    expect(copyUrls([])).toBeNull();
    expect(
      copyUrls([
        { type: 'barcode', value: '123' },
        { type: 'email', value: 'a@b.c' },
        { type: 'email', value: 'd@e.f' },
        { type: 'handle', value: '@x' },
      ])?.message,
    ).toBe('Copied 2 emails · 1 handle · 1 barcode');
  });
});

describe('phone countdown', () => {
  it.each([
    [300, 'waiting 5:00', false, false],
    [30, 'waiting 0:30', false, false],
    [29, 'waiting 0:29', true, false],
    [1, 'waiting 0:01', true, false],
    [0, 'expired', true, true],
  ])('%d seconds left: %s', (left, text, soon, expired) => expect(countdown(left)).toEqual({ text, soon, expired }));
});

describe('transcripts', () => {
  it.each([
    [20, '<1 min'],
    [29.9, '<1 min'],
    [30, '1 min'],
    [150, '3 min'],
  ])('%d seconds read %s', (s, text) => expect(transcriptDuration(s)).toBe(text));

  it('groups turns by the last named speaker', () => {
    const ps = paragraphs({
      turns: [
        { speaker: 'A', text: 'Hello.' },
        { text: 'Still A.' },
        { speaker: 'A', text: 'And again.' },
        { speaker: 'B', text: 'Hi.' },
        { speaker: '', text: 'B goes on.' },
        { speaker: 'A', text: 'Back.' },
      ],
    });
    expect(ps).toEqual([
      { speaker: 'A', text: 'Hello. Still A. And again.' },
      { speaker: 'B', text: 'Hi. B goes on.' },
      { speaker: 'A', text: 'Back.' },
    ]);
    expect(paragraphsText(ps)).toBe('A: Hello. Still A. And again.\n\nB: Hi. B goes on.\n\nA: Back.');
  });

  it('reads a transcript without turns as one paragraph of its text', () => {
    expect(paragraphs({ turns: null, text: 'All of it.' })).toEqual([{ speaker: '', text: 'All of it.' }]);
    expect(paragraphsText(paragraphs({ turns: [{ text: 'no one named' }] }))).toBe('no one named');
  });
});

describe('reel strip', () => {
  it.each([
    ['example.com/x', 'https://example.com/x'],
    ['HTTP://A.example', 'HTTP://A.example'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['a@b.c', 'https://a@b.c'],
    ['1http:x', 'https://1http:x'],
  ])('a link of %s points at %s', (value, target) => expect(linkTarget(value)).toBe(target));

  it.each([
    [0, 0, 'Delete'],
    [1, 0, 'Delete 1 slide'],
    [3, 1, 'Delete 3 slides and 1 transcript'],
    [0, 2, 'Delete 2 transcripts'],
  ])('%d slides and %d transcripts ticked: %s', (s, t, text) => expect(deleteMaterialLabel(s, t)).toBe(text));

  it('puts the background divider before the first background link after a plain one', () => {
    expect(dividerBefore([{}, { chrome: true }, { chrome: true }])).toBe(1);
    expect(dividerBefore([{ chrome: true }, {}])).toBe(-1);
    expect(dividerBefore([{}, {}])).toBe(-1);
  });

  it.each([
    [{ links: [{ type: 'url', value: 'x' }], analyzed: true }, 1],
    [{ links: [], analyzed: true }, '—'],
    [{ links: null, analyzed: false }, '·'],
  ])('a cell with %o shows %s', (f, text) => expect(cellLinks(f)).toBe(text));

  it.each([
    ['written', 'Summarized 2026-12-01 — press to summarize again'],
    ['edited', 'Summarized 2026-12-01, and edited since — an assistant will not overwrite it — press to summarize again'],
  ])('the summarized tile of a %s summary says %s', (state, title) =>
    expect(summaryTileTitle({ state, written: '2026-12-01T09:30:00Z' })).toBe(title),
  );

  it.each([
    ['written', undefined, 'Summarized — press to summarize again'],
    ['written', '', 'Summarized — press to summarize again'],
    ['edited', undefined, 'Summarized, and edited since — an assistant will not overwrite it — press to summarize again'],
  ])('the summarized tile of a %s summary without a time (%o) says %s', (state, written, title) =>
    expect(summaryTileTitle({ state, written })).toBe(title),
  );
});
