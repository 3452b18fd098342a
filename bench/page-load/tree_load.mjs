// How long the page takes, from its load, to show the note tree of a large
// vault, and how long the bridge takes to answer its two note-list reads.
// Drives the built pellinor without a display in Debian's Chromium, as the
// end-to-end tests do; a measurement, never a test.
//
//   node bench/page-load/tree_load.mjs BUILD_DIR [--notes N] [--loads K]
//
// Makes a vault of N notes (10,000 by default) with bench-make-vault, opens
// the page once and waits for the index, then loads it K times (5 by default)
// and prints, per load and as medians: the time from the navigation's start to
// the first tree row, and the time of each ListNotes and SummaryStates call
// (request sent to response ended) with the size and encoding of its answer.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const e2e = resolve(here, '../../tests/e2e');
const { chromium } = createRequire(join(e2e, 'package.json'))('playwright-core');

const args = process.argv.slice(2);
const build = args[0];
if (!build) {
  console.error('usage: tree_load.mjs BUILD_DIR [--notes N] [--loads K]');
  process.exit(2);
}
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i > 0 ? Number(args[i + 1]) : fallback;
};
process.env.PELLINOR_BIN ??= resolve(build, 'src/app/pellinor');
// Read once the program is named: the module takes PELLINOR_BIN as it loads.
const { methodId, startWindow } = await import(join(e2e, 'headless.mjs'));
const notes = option('--notes', 10000);
const loads = option('--loads', 5);

const root = mkdtempSync(join(tmpdir(), 'pellinor-bench-tree-'));
const vault = join(root, 'vault');
const home = join(root, 'home');
const config = join(home, '.config', 'Pellinor');
mkdirSync(config, { recursive: true });
mkdirSync(join(root, 'runtime'), { mode: 0o700 });
console.log(execFileSync(resolve(build, 'bench/index/bench-make-vault'), [vault, '--notes', String(notes)]).toString().trim());
writeFileSync(join(config, 'settings.json'), JSON.stringify({ acceptedTermsVersion: 2, onboardedVersion: 1 }));
writeFileSync(join(config, 'prefs.json'), JSON.stringify({ lastVault: vault }));
const env = {
  PATH: process.env.PATH,
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_STATE_HOME: join(home, '.state'),
  XDG_DATA_HOME: join(home, '.data'),
  XDG_RUNTIME_DIR: join(root, 'runtime'),
  TZ: 'Europe/Berlin',
  LC_ALL: 'C.UTF-8',
};
const app = startWindow(env);
const { base, token } = await app.served;

const browser = await chromium.launch({
  executablePath: process.env.PELLINOR_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
// Every bound method by id, from the generated table, to name the calls.
const names = new Map();
const table = readFileSync(resolve(here, '../../frontend/src/bridge/services.gen.ts'), 'utf8');
for (const m of table.matchAll(/'pellinor\/services\.(\w+)\.(\w+)': (\d+)/g)) names.set(Number(m[3]), `${m[1]}.${m[2]}`);
let calls = [];
page.on('requestfinished', async (req) => {
  if (!req.url().endsWith('/bridge')) return;
  const name = names.get(JSON.parse(req.postData() ?? '{}').id) ?? '?';
  const t = req.timing();
  const res = await req.response();
  const headers = await res.allHeaders();
  calls.push({
    name,
    sentAt: t.startTime + t.requestStart,
    ms: t.responseEnd - t.requestStart,
    bytes: Number(headers['content-length'] ?? 0),
    encoding: headers['content-encoding'] ?? 'none',
    accepted: (await req.allHeaders())['accept-encoding'] ?? '',
  });
});

// TIMELINE=1 prints, per load, when each script and style arrived and the
// page's long tasks (over 50 ms of its thread), to see what the tree waits on.
const timeline = process.env.TIMELINE === '1';
if (timeline)
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  });

// The time since the navigation started at which a tree row is first drawn.
const treeShown = async () => {
  const at = await page.waitForFunction(
    () => document.querySelectorAll('.tree .tree-row').length > 0 && performance.now(),
    null,
    { polling: 'raf', timeout: 120000 },
  );
  return at.jsonValue();
};

// The first load opens the vault; the program then indexes it.
await page.goto(`${base}/?token=${token}`);
await treeShown();
await page.waitForTimeout(Number(process.env.BENCH_SETTLE_MS ?? 20000));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const shown = [];
const byName = { ListNotes: [], SummaryStates: [] };
for (let i = 0; i < loads; i++) {
  calls = [];
  await page.reload({ waitUntil: 'commit' });
  const ms = await treeShown();
  // The reads that follow the tree (the summary marks) finish shortly after.
  await page.waitForTimeout(3000);
  shown.push(ms);
  const origin = await page.evaluate(() => performance.timeOrigin);
  const line = [`load ${i + 1}: tree after ${ms.toFixed(0)} ms`];
  for (const c of calls.sort((a, b) => a.sentAt - b.sentAt)) {
    const short = c.name.replace('VaultService.', '');
    if (short in byName) byName[short].push(c.ms);
    const big = c.bytes > 10000 ? `, ${c.bytes} bytes, ${c.encoding}` : '';
    line.push(`${c.name} at ${(c.sentAt - origin).toFixed(0)} took ${c.ms.toFixed(0)} ms${big}`);
  }
  if (i === 0 && calls.length) line.push(`(asked ${calls[0].accepted})`);
  if (timeline) {
    const seen = await page.evaluate(() => ({
      resources: performance
        .getEntriesByType('resource')
        .filter((e) => !e.name.endsWith('/bridge') && !e.name.includes('/events'))
        .map((e) => [e.name.replace(/^.*\//, ''), e.startTime, e.responseEnd, e.transferSize]),
      dcl: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? 0,
      tasks: window.__longTasks ?? [],
    }));
    line.push(`DOMContentLoaded at ${seen.dcl.toFixed(0)}`);
    for (const [name, start, end, size] of seen.resources)
      line.push(`${name} asked at ${start.toFixed(0)}, in at ${end.toFixed(0)} (${size} bytes)`);
    for (const [start, ms] of seen.tasks) line.push(`long task at ${start.toFixed(0)} for ${ms.toFixed(0)} ms`);
  }
  console.log(line.join('\n  '));
}
console.log(
  `median over ${loads} loads: tree ${median(shown).toFixed(0)} ms, ListNotes ${median(byName.ListNotes).toFixed(0)} ms, ` +
    `SummaryStates ${median(byName.SummaryStates).toFixed(0)} ms`,
);

await browser.close();
app.child.kill('SIGTERM');
await new Promise((r) => app.child.once('exit', r));
rmSync(root, { recursive: true, force: true });
