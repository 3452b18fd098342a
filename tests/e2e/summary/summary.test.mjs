// The summary views end to end: the real pellinor without a display, a short
// meeting recorded through the stand-ins, the offer it brings, and a summary
// written by the real pn-llm on the engine's tiny snapshot (placed at the
// recommended model's pinned id, so nothing is downloaded), followed in the
// page's dialog through its phases into the note on disk; then the
// summary-model dialog over the same models folder. Debian's Chromium drives it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, png, startWindow, until as untilWithin } from '../harness.mjs';
import { toneWav } from '../headless.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

// A note named by its time stamp, whose heading names the meeting.
const NOTE = '2026-12-17-093000';
const NAMED = '2026-12-17-acme-pricing-review';
const BODY = '# Acme pricing review\n\nWho calls them, and when.\n';
const blockOf = (body) => body.match(/^<!-- pellinor:ai[^\n]*-->\n([\s\S]*?)\n<!-- \/pellinor:ai -->$/m);

// The helpers run on a busy machine: waits are bounds, and generous.
const WAIT_MS = 120_000;

const until = (what, check) => untilWithin(what, check, WAIT_MS);

// The page's event stream, kept where the test can deliver a menu's event on it;
// and every status line the summary dialog shows, in order.
const WATCH_PAGE = () => {
  const Original = window.EventSource;
  window.EventSource = class extends Original {
    constructor(...args) {
      super(...args);
      window.__pellinorEvents = this;
    }
  };
  window.__summaryLines = [];
  new MutationObserver(() => {
    const line = document.querySelector('.summary-dialog .summary-status')?.textContent ?? null;
    const seen = window.__summaryLines;
    if (line !== null && seen[seen.length - 1] !== line) seen.push(line);
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

let w;
let page;
let relay;
let hub;
let inputs;
const posted = [];
const shot = async (name) => {
  await page.screenshot({ path: join(ARTIFACTS, `summary-${name}.png`) });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: join(ARTIFACTS, `summary-${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: 'light' });
};

before(async () => {
  assert.ok(process.env.PELLINOR_TINY_MODEL, 'PELLINOR_TINY_MODEL names the tool that places the tiny model');
  // Statistics go to a loopback relay, never to the maker's.
  relay = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      posted.push({ url: req.url, body: Buffer.concat(chunks).toString() });
      res.writeHead(204).end();
    });
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  // The model hub: a loopback one that has nothing, so a download fails at once.
  hub = createServer((req, res) => res.writeHead(404, { 'Content-Type': 'text/plain' }).end('Repository not found'));
  await new Promise((r) => hub.listen(0, '127.0.0.1', r));

  inputs = join(tmpdir(), `pellinor-summary-${process.pid}`);
  const slides = join(inputs, 'slides');
  mkdirSync(slides, { recursive: true });
  writeFileSync(join(slides, 'a.png'), png(640, 360, [42, 111, 176]));
  writeFileSync(join(slides, 'b.png'), png(640, 360, [176, 60, 42]));
  const tone = join(inputs, 'tone.wav');
  toneWav(tone);
  // The model is on disk before the program first looks for it.
  const data = join(inputs, 'data');
  mkdirSync(data, { recursive: true });
  execFileSync(process.env.PELLINOR_TINY_MODEL, [data]);
  const project = '---\npellinor: project\ndescription: pricing, contracts\n---\n';
  const files = { [`${NOTE}.md`]: BODY, 'Clients/Acme/.project.md': project, 'Clients/Acme/kickoff.md': 'Kick-off.\n' };
  w = await startWindow(files, `${NOTE}.md`, {
    viewport: { width: 1280, height: 800 },
    env: {
      PELLINOR_STANDIN_PICTURES: slides,
      PELLINOR_STANDIN_FRAME_MS: '1500',
      PELLINOR_STANDIN_AUDIO: tone,
      // Every pinned model fits, whatever this machine's memory.
      PN_LLM_FOOTPRINT_CEILING: '68719476736',
      XDG_DATA_HOME: data,
      HF_ENDPOINT: `http://127.0.0.1:${hub.address().port}`,
    },
  });
  page = w.page;
  page.setDefaultTimeout(WAIT_MS);
  w.pageErrors = [];
  page.on('pageerror', (e) => w.pageErrors.push(String(e)));
  // Set up before (the walkthrough seen), and everything sent goes to the loopback relay.
  writeFileSync(
    join(w.env.XDG_CONFIG_HOME, 'Pellinor', 'settings.json'),
    JSON.stringify({ onboardedVersion: 1, relayURL: `http://127.0.0.1:${relay.address().port}` }, null, 2),
  );
  await page.addInitScript(WATCH_PAGE);
  await page.goto(w.url);
  const gate = page.getByRole('dialog', { name: 'Terms of Use' });
  await gate.getByLabel('I have read and agree to these terms').check();
  await gate.getByRole('button', { name: 'Agree and continue' }).click();
  await gate.waitFor({ state: 'detached' });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await until('the note open', async () => (await editorText(page)).startsWith('# Acme pricing review'));
});

after(async () => {
  await w?.close();
  relay?.close();
  hub?.close();
  rmSync(inputs, { recursive: true, force: true });
});

// On failure, what the summary dialog showed and the program's log say where it stopped.
const explained = (body) => async () => {
  try {
    await body();
  } catch (err) {
    const log = readFileSync(join(w.env.XDG_STATE_HOME, 'Pellinor', 'Pellinor.log'), 'utf8');
    err.message += `\nshown: ${JSON.stringify(await page.evaluate(() => window.__summaryLines))}\nlog:\n${log.slice(-4000)}`;
    throw err;
  }
};


// The tiny model samples from random weights and now and then ends before its
// first word, which the run reports as a failure; the user then tries again.
const NO_TEXT = 'The summary could not be produced.';

// Starts a run with start() and follows the dialog until the summary is
// written, trying again (with again()) after a run that produced no text;
// gives the status lines the page showed during the run that succeeded.
async function summarize(start, again = start) {
  const dialog = page.getByRole('dialog', { name: 'Summarizing' });
  const title = dialog.locator('.dialog-title');
  for (let attempt = 0; ; attempt++) {
    await page.evaluate(() => (window.__summaryLines = []));
    await (attempt === 0 ? start() : again());
    await dialog.waitFor();
    // The tiny model is quick: the running dialog is caught when it can be.
    if ((await title.textContent()) === `Summarizing ${NOTE}`) await page.screenshot({ path: join(ARTIFACTS, 'summary-running.png') });
    await until('the run ended', async () => (await title.textContent()) === `Summary of ${NOTE}`);
    const status = await dialog.locator('.summary-status').textContent();
    if (status === NO_TEXT && attempt < 3) {
      // The footer's button, not the title bar's ✕ (also named "Close").
      await dialog.getByText('Close', { exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      continue;
    }
    assert.match(status, /^[\d,]+ words · added to the note$/, status);
    return { dialog, lines: await page.evaluate(() => window.__summaryLines) };
  }
}

test('a recorded meeting is offered, summarised through its phases and lands in the note', explained(async () => {
  // Record a short meeting with the window's sound.
  const panel = page.getByRole('region', { name: 'Share' });
  await panel.getByRole('button', { name: 'Watch a window' }).click();
  const ask = page.getByRole('dialog', { name: 'Watch a window' });
  await ask.getByText("Slides and the window's sound").click();
  await ask.getByRole('button', { name: 'Choose a window and record' }).click();
  await ask.waitFor({ state: 'detached' });
  const strip = page.getByRole('region', { name: 'Slides' });
  await until('two frames in the strip', async () => (await strip.locator('.reel-cell').count()) >= 2);
  await panel.getByRole('button', { name: 'Stop' }).click();
  await panel.getByRole('button', { name: 'Watch a window' }).waitFor();

  // Once its transcript is written the note is offered a summary, once.
  const offer = page.locator('.summary-offer');
  await offer.waitFor();
  assert.equal(
    (await offer.textContent()).replace(/\s+/g, ' ').trim(),
    `📝${NOTE} has no summary yetWritten on this computer from the note, its slides and what was said.SummarizeNot now`,
  );
  await strip.getByRole('button', { name: '1 transcript' }).waitFor();
  await shot('offer');

  // Accepted, the dialog follows the run until the summary is written.
  const { dialog, lines } = await summarize(
    async () => {
      await offer.getByRole('button', { name: 'Summarize' }).click();
      await offer.waitFor({ state: 'detached' });
    },
    () => strip.locator('.summary-tile').click(),
  );
  // The phases in their order: whatever of them the page saw, never backwards.
  const order = [/^Getting ready…$/, /^Loading the model…$/, /^Reading the meeting/, /^Writing the summary — [\d,]+ words so far$/, /^Working out where this note belongs…$/, /words · added to the note$/];
  const ranks = lines.map((l) => order.findIndex((re) => re.test(l)));
  assert.ok(!ranks.includes(-1), `unknown lines: ${JSON.stringify(lines)}`);
  assert.deepEqual([...ranks].sort((a, b) => a - b), ranks, JSON.stringify(lines));
  assert.equal(ranks[ranks.length - 1], order.length - 1);
  assert.ok(ranks.length >= 3, `saw too little of the run: ${JSON.stringify(lines)}`);

  // The summary shows as text in its own region; the note already holds it.
  // The heading the user typed names the note; the project is offered.
  const text = await dialog.getByRole('region', { name: 'The summary' }).textContent();
  assert.ok(text.trim().length > 0);
  assert.equal(await dialog.getByLabel('New name for this note').inputValue(), NAMED);
  assert.ok(await dialog.getByLabel(`Keep ${NOTE}`).isChecked());
  assert.ok((await dialog.getByLabel('Folder for this note').locator('option').allTextContents()).includes('Clients/Acme'));
  await shot('done');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });

  // On disk: the note's own text, then the block between its markers.
  const body = readFileSync(join(w.vault, `${NOTE}.md`), 'utf8');
  assert.ok(body.startsWith(BODY), body);
  const block = blockOf(body);
  assert.ok(block && block[1].trim().length > 0, body);

  // The open note shows it too, so the editor never saves over it.
  await until('the editor showing the summary', async () => (await editorText(page)).includes('<!-- pellinor:ai '));

  // The note list marks the note as summarised; it is not offered again.
  const mark = page.locator('.note-row', { hasText: NOTE }).locator('.summary-mark');
  await mark.waitFor();
  assert.match(await mark.getAttribute('title'), /^Summarized \d{4}-\d{2}-\d{2}$/);
  assert.equal(await offer.count(), 0);
  assert.equal(await page.getByRole('status', { name: 'Summary feedback' }).count(), 0);
  assert.deepEqual(w.pageErrors, []);
}));

test('summarised again from the strip, the note is renamed and filed, and rated', explained(async () => {
  const strip = page.getByRole('region', { name: 'Slides' });
  const confirm = page.getByRole('dialog', { name: 'Summarize this note again?' });
  let asked = false;
  const { dialog } = await summarize(async () => {
    await strip.locator('.summary-tile.done').click();
    await confirm.waitFor();
    if (!asked) {
      assert.match(
        await confirm.textContent(),
        /Everything between the pellinor:ai markers is rebuilt from the slides and the transcript\. Nothing you wrote outside them is read or changed\./,
      );
      await shot('again');
      asked = true;
    }
    await confirm.getByRole('button', { name: 'Summarize again' }).click();
    await confirm.waitFor({ state: 'detached' });
  });
  // Rename to the offered name and move into the project.
  await dialog.getByLabel('New name for this note').click();
  assert.ok(!(await dialog.getByLabel(`Keep ${NOTE}`).isChecked()));
  await dialog.getByLabel('Folder for this note').selectOption('Clients/Acme');
  const main = dialog.getByRole('button', { name: 'Rename & move to Acme' });
  await shot('filing');
  await main.click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.toast').getByText(`Renamed to ${NAMED}, and filed in Clients/Acme.`).waitFor();

  const moved = join(w.vault, 'Clients', 'Acme', `${NAMED}.md`);
  await until('the note filed', () => existsSync(moved) && !existsSync(join(w.vault, `${NOTE}.md`)));
  const body = readFileSync(moved, 'utf8');
  assert.ok(body.startsWith(BODY) && blockOf(body), body);
  await until('the note open under its new path', async () => (await page.locator('.footer-path').textContent()) === `Clients/Acme/${NAMED}.md`);

  // The second finished summary asks for a rating; a thumbs-up is thanked and
  // its link copied.
  const nudge = page.getByRole('status', { name: 'Summary feedback' });
  await nudge.waitFor();
  assert.match(await nudge.textContent(), /^How was this summary\?/);
  await shot('rating');
  await nudge.getByRole('button', { name: 'Good summary' }).click();
  await nudge.getByText('Glad it helped! Know someone who sits through a lot of meetings? Send them Pellinor.').waitFor();
  await nudge.getByRole('button', { name: 'Copy link to share' }).click();
  await nudge.waitFor({ state: 'detached' });
  await page.locator('.toast').getByText('Link copied — paste it into Slack, an email or a text').waitFor();
  assert.deepEqual(w.pageErrors, []);
}));

test('the summary-model dialog lists the models with the installed one in use', async () => {
  await until('the event stream is open', () => page.evaluate(() => window.__pellinorEvents?.readyState === 1));
  await page.evaluate(() => window.__pellinorEvents.dispatchEvent(new MessageEvent('summarymodel:open', { data: '{}' })));
  const dialog = page.getByRole('dialog', { name: 'Summary model' });
  await dialog.waitFor();
  const rows = dialog.locator('.model-row');
  await until('the options', async () => (await rows.count()) > 1);
  const first = rows.first();
  assert.match(await first.locator('.model-name').textContent(), /^Gemma 4 E4B \(Google\)defaultin use$/);
  assert.match(await first.textContent(), /Downloaded, \d+\.\d GB\./);
  assert.ok(await first.locator('input[type="radio"]').isChecked());
  const main = dialog.locator('.dialog-buttons .button.primary');
  assert.equal(await main.textContent(), 'In use');
  assert.ok(await main.isDisabled());
  // Another model is offered for download, with its size.
  await rows.nth(1).locator('input[type="radio"]').check();
  assert.match(await main.textContent(), /^Download .+ \(\d+\.\d GB\)$/);
  await shot('model-dialog');
  // A download the hub refuses is said in a sentence; the helper's words wait behind Details.
  await main.click();
  const failed = dialog.locator('.model-failure');
  await failed.waitFor();
  assert.equal(
    await failed.getByRole('alert').textContent(),
    'The model could not be downloaded: the download server refused it. Try again later. Nothing was changed.',
  );
  const details = failed.locator('details');
  assert.equal(await details.getAttribute('open'), null);
  await details.locator('summary').click();
  assert.match(await details.locator('pre').textContent(), /404/);
  await shot('model-download-failed');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(w.pageErrors, []);
});
