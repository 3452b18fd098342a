// Typing and opening in the note editor as the note grows: the real pellinor
// without a display and Debian's Chromium, as the page's end-to-end tests run
// them. Notes of about 20 KB, 200 KB and 2 MB (a transcript of many short
// lines with links and captures) are opened through the quick switcher, then
// keys are typed in the middle of each. Prints per note:
//   key→frame  from a key's event to the first frame painted after it
//              (median and 90th percentile of KEYS keys per round)
//   open       from the note's text arriving in the page to the first painted
//              frame that shows it in the focused editor
//   first key  key→frame of the first key typed once the note shows
// A benchmark, not a test: nothing here passes or fails.
//
//   PELLINOR_BIN=build/src/app/pellinor node bench/page-typing/typing.mjs
//
// KEYS (default 40) and ROUNDS (default 3) set the sample sizes. HEADINGS=0
// leaves out the headings that otherwise break the text into paragraphs of
// 400 lines, so the whole note is one paragraph to Markdown. PROFILE=dir
// writes Chromium CPU profiles of typing in and opening the largest note
// (open them in the browser's performance panel) and prints the functions
// with the most self time.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { footerPath, openByName, startWindow, until } from '../../tests/e2e/harness.mjs';

const KEYS = Number(process.env.KEYS ?? 40);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const PROFILE = process.env.PROFILE ?? '';
const HEADINGS = process.env.HEADINGS !== '0';

const NOTES = [
  { name: 'Transcript 20k', bytes: 20_000 },
  { name: 'Transcript 200k', bytes: 200_000 },
  { name: 'Transcript 2m', bytes: 2_000_000 },
];

const WORDS = (
  'so the plan for the next quarter is to ship the reader first and then look at ' +
  'pricing again once we know how many people actually use the export we talked about'
).split(' ');

// A pasted transcript: one stamped line per utterance, now and then a
// wikilink, a web address or a capture link, and a heading every 400 lines.
function transcript(bytes) {
  const lines = [];
  let size = 0;
  let seed = 7;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let i = 0; size < bytes; i++) {
    let line;
    if (i % 400 === 0 && HEADINGS) line = `## Part ${i / 400 + 1}`;
    else {
      const s = i * 7;
      const stamp = `${String(Math.floor(s / 3600)).padStart(2, '0')}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
      const words = Array.from({ length: 8 + rnd(12) }, () => WORDS[rnd(WORDS.length)]);
      if (i % 37 === 0) words.push('[[Kickoff]]');
      if (i % 53 === 0) words.push('https://example.org/notes/' + i);
      if (i % 97 === 0) words.push(`[slide ${i}](<./Transcript.assets/reel/shot-${i}.png>)`);
      line = `[${stamp}] Speaker ${1 + rnd(4)}: ${words.join(' ')}.`;
    }
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n') + '\n';
}

// In the page before it loads: key→frame samples, and the open of a note
// timed from its text's arrival (the bridge's response read) to the frame
// that shows it.
function instrument() {
  const bench = (window.__bench = { keys: [], expect: 0, shown: -1 });
  const afterPaint = (fn) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = fn;
    ch.port2.postMessage(0);
  };
  addEventListener(
    'keydown',
    (e) => {
      if (e.key.length !== 1 || e.ctrlKey) return;
      const t0 = e.timeStamp;
      requestAnimationFrame(() => afterPaint(() => bench.keys.push(performance.now() - t0)));
    },
    true,
  );
  const text = Response.prototype.text;
  Response.prototype.text = async function () {
    const body = await text.call(this);
    if (bench.expect > 0 && body.length >= bench.expect) {
      const t0 = performance.now();
      const want = bench.expect;
      bench.expect = 0;
      const poll = () => {
        const content = document.querySelector('.cm-content');
        const view = content?.cmTile?.root?.view;
        if (view && view.state.doc.length >= want - 16 && view.hasFocus && content.querySelector('.cm-line'))
          afterPaint(() => (bench.shown = performance.now() - t0));
        else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    }
    return body;
  };
}

const median = (xs) => quantile(xs, 0.5);
function quantile(xs, q) {
  const s = [...xs].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const i = (s.length - 1) * q;
  const lo = Math.floor(i);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (i - lo);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The functions with the most self time in a CPU profile.
function topSelf(profile, n = 15) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const f = byId.get(profile.samples[i]).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.replace(/^.*\//, '')}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  }
  return [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
}

async function profiled(cdp, label, run) {
  if (!cdp) return run();
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  await run();
  const { profile } = await cdp.send('Profiler.stop');
  mkdirSync(PROFILE, { recursive: true });
  const file = join(PROFILE, `${label}.cpuprofile`);
  writeFileSync(file, JSON.stringify(profile));
  console.log(`\n${label}: ${file}; self time (ms):`);
  for (const [what, ms] of topSelf(profile)) console.log(`  ${ms.toFixed(1).padStart(8)}  ${what}`);
}

const files = { 'Start.md': 'Nothing here yet.\n', 'Kickoff.md': 'Agenda\n' };
for (const note of NOTES) {
  note.text = transcript(note.bytes);
  note.path = `${note.name}.md`;
  files[note.path] = note.text;
}

const w = await startWindow(files, 'Start.md');
const page = w.page;
try {
  await page.addInitScript(instrument);
  await page.goto(w.url);
  const gate = page.getByRole('dialog', { name: 'Terms of Use' });
  await gate.getByLabel('I have read and agree to these terms').check();
  await gate.getByRole('button', { name: 'Agree and continue' }).click();
  await gate.waitFor({ state: 'detached' });
  await until('the first note', async () => (await footerPath(page)) === 'Start.md');
  const cdp = PROFILE ? await page.context().newCDPSession(page) : null;

  const results = new Map(NOTES.map((n) => [n.name, { keys: [], opens: [], first: [] }]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const note of NOTES) {
      const r = results.get(note.name);
      const largest = note === NOTES[NOTES.length - 1] && round === ROUNDS - 1;
      await page.evaluate((expect) => Object.assign(window.__bench, { expect, shown: -1, keys: [] }), note.bytes);
      await profiled(largest && cdp, 'open-2m', async () => {
        await openByName(page, note.name, note.path);
        await until('the note shown', () => page.evaluate(() => window.__bench.shown >= 0));
      });
      r.opens.push(await page.evaluate(() => window.__bench.shown));

      // The first key as soon as the note shows, at its cursor.
      await page.keyboard.type('a');
      await until('the first key', () => page.evaluate(() => window.__bench.keys.length === 1));
      r.first.push(await page.evaluate(() => window.__bench.keys[0]));

      // Then keys in the middle of the note, spaced as a quick typist's.
      await page.evaluate(() => {
        const view = document.querySelector('.cm-content').cmTile.root.view;
        const line = view.state.doc.line(Math.ceil(view.state.doc.lines / 2));
        view.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
        view.focus();
      });
      await sleep(300);
      await page.evaluate(() => (window.__bench.keys = []));
      await profiled(largest && cdp, 'typing-2m', async () => {
        for (let i = 0; i < KEYS; i++) {
          await page.keyboard.type(i % 6 === 5 ? ' ' : 'x');
          await until('the frame', () => page.evaluate((n) => window.__bench.keys.length > n, i));
          await sleep(60);
        }
      });
      r.keys.push(...(await page.evaluate(() => window.__bench.keys)));

      // Once typing settles the footer's count is the text's.
      await until('the count settled', async () => {
        const [shown, full] = await page.evaluate(() => {
          const view = document.querySelector('.cm-content').cmTile.root.view;
          const t = view.state.doc.toString().trim();
          return [document.querySelector('.footer-words').textContent, `${t === '' ? 0 : t.split(/\s+/).length}w`];
        });
        return shown === full;
      }, 10_000);
    }
  }

  const f = (x) => x.toFixed(1).padStart(7);
  console.log(`\n${ROUNDS} rounds, ${KEYS} keys per note and round (ms)`);
  console.log('note              key→frame  p90   open  first key');
  for (const note of NOTES) {
    const r = results.get(note.name);
    console.log(
      `${note.name.padEnd(16)} ${f(median(r.keys))} ${f(quantile(r.keys, 0.9))} ${f(median(r.opens))} ${f(median(r.first))}`,
    );
  }
  const small = median(results.get(NOTES[0].name).keys);
  const large = median(results.get(NOTES[NOTES.length - 1].name).keys);
  console.log(`key→frame 2 MB / 20 KB: ${(large / small).toFixed(2)}`);
} finally {
  await w.close();
}
