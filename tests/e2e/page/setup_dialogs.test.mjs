// A first run end to end: the real pellinor without a display and with nothing
// remembered, its page in Debian's Chromium, from the terms gate through the
// walkthrough and the setup sheet to a vault in the documents folder; then the
// shortcuts, acknowledgements, release channel and terms views. The Help
// menu's events are delivered on the page's own event stream.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { deliverEvent, keepEvents, startWindow, until } from '../harness.mjs';
import { methodId } from '../headless.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');
const shot = (name) => page.screenshot({ path: join(ARTIFACTS, `setup-${name}.png`) });

let w;
let page;
const pageErrors = [];

const deliver = (name) => deliverEvent(page, name);

// A bridge call from the page, with its cookie.
const call = (type, method, args = []) =>
  page.evaluate(
    async ([id, a]) => {
      const res = await fetch('/bridge', { method: 'POST', body: JSON.stringify({ id, args: a }) });
      if (!res.ok) throw new Error(await res.text());
      return res.json();
    },
    [methodId(type, method), args],
  );

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  w = await startWindow({}, '', { firstRun: true, viewport: { width: 1200, height: 760 } });
  page = w.page;
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await keepEvents(page);
  await page.goto(w.url);
});

after(async () => {
  await w?.close();
});

test('a first run: terms, the walkthrough, then the folder and try-it steps of the setup sheet', async () => {
  const gate = page.getByRole('dialog', { name: 'Terms of Use' });
  await gate.getByText('Please read these before using Pellinor.').waitFor();
  const agree = gate.getByRole('button', { name: 'Agree and continue' });
  assert.equal(await agree.isDisabled(), true);
  await shot('terms-gate');

  // Help ▸ Privacy from the window's menu before agreeing: it opens over the
  // gate, so statistics can be switched off before they would start.
  await deliver('privacy:open');
  const privacy = page.getByRole('dialog', { name: 'Privacy' });
  await privacy.waitFor();
  const box = await privacy.boundingBox();
  assert.ok(
    await page.evaluate(
      ([x, y]) => !!document.elementFromPoint(x, y)?.closest('.help-dialog.privacy'),
      [box.x + box.width / 2, box.y + box.height / 2],
    ),
    'the privacy dialog is above the terms',
  );
  await privacy.getByLabel('Send usage statistics').uncheck();
  const settingsFile = join(w.env.XDG_CONFIG_HOME, 'Pellinor', 'settings.json');
  await until('the opt-out stored', () => JSON.parse(readFileSync(settingsFile, 'utf8')).statisticsOff === true);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(`privacy-over-terms-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await privacy.getByRole('button', { name: 'Done' }).click();
  await privacy.waitFor({ state: 'detached' });
  await gate.waitFor();

  await gate.getByLabel('I have read and agree to these terms').check();
  await agree.click();
  await gate.waitFor({ state: 'detached' });

  // The walkthrough: the first stop cut out around the sidebar's new-note buttons.
  const card = page.locator('.tour-card');
  await card.waitFor();
  assert.equal(await card.locator('.tour-count').textContent(), '1 of 5');
  assert.equal(await card.getByRole('heading').textContent(), 'One note per meeting');
  const cut = await page.locator('.tour-cutout').boundingBox();
  const target = await page.locator('[data-tour="newnote"]').boundingBox();
  assert.ok(cut && target, 'the first stop has its element on the page');
  assert.ok(Math.abs(cut.x - (target.x - 6)) < 1 && Math.abs(cut.width - (target.width + 12)) < 1);
  const placed = await card.boundingBox();
  assert.ok(Math.abs(placed.x - (target.x + target.width + 20)) < 1, 'the card sits 20 pixels right of its element');
  await shot('walkthrough-1');
  // While it runs the strip shows the sample slides, pictures of the page itself.
  await until('the sample slides shown in the strip', () =>
    page.evaluate(
      () => [...document.querySelectorAll('img[src^="/tour/slide-"]')].filter((i) => i.complete && i.naturalWidth > 0).length >= 3,
    ),
  );
  await page.locator('.reel .badge.sample').waitFor();

  await page.keyboard.press('ArrowRight');
  await until('the second stop', async () => (await card.locator('.tour-count').textContent()) === '2 of 5');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await until('the fourth stop', async () => (await card.locator('.tour-count').textContent()) === '4 of 5');
  await shot('walkthrough-4');
  await card.getByRole('button', { name: 'Next' }).click();
  await card.getByRole('button', { name: 'Continue' }).waitFor();
  assert.match(await card.textContent(), /right on this computer/);
  await card.getByRole('button', { name: 'Continue' }).click();

  // The setup sheet: accepting the terms made the default vault in the documents folder.
  const sheet = page.getByRole('dialog', { name: 'Where your notes live' });
  await sheet.waitFor();
  const folder = join(w.dirs.documents, 'Pellinor');
  await sheet.getByText(`Your notes will be saved at ${folder}`).waitFor();
  assert.ok(existsSync(folder), 'the vault folder was made');
  assert.equal(await sheet.getByRole('button', { name: 'Next' }).isDisabled(), false);
  await shot('sheet-folder');
  // Without a window there is no folder picker: the folder's path is typed
  // in the page, as from the sidebar's vault button.
  await sheet.getByRole('button', { name: 'Use a different folder…' }).click();
  const ask = page.getByRole('dialog', { name: 'Open a vault' });
  await ask.waitFor();
  assert.equal(await ask.getByLabel('Folder').inputValue(), folder);
  const askBox = await ask.boundingBox();
  assert.ok(
    await page.evaluate(
      ([x, y]) => !!document.elementFromPoint(x, y)?.closest('[aria-label="Open a vault"]'),
      [askBox.x + askBox.width / 2, askBox.y + askBox.height / 2],
    ),
    'the path dialog is above the sheet',
  );
  assert.equal(await sheet.getByText('That folder could not be used.').count(), 0);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(`sheet-folder-path-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  const other = join(w.dirs.documents, 'Elsewhere');
  await ask.getByLabel('Folder').fill(other);
  await ask.getByRole('button', { name: 'Open' }).click();
  await ask.waitFor({ state: 'detached' });
  await sheet.getByText(`Your notes will be saved at ${other}`).waitFor();
  assert.ok(existsSync(other), 'the other folder was made');
  await sheet.getByRole('button', { name: 'Next' }).click();

  const tryIt = page.getByRole('dialog', { name: 'Try it once' });
  await tryIt.waitFor();
  assert.equal(await tryIt.getByRole('img', { name: 'Step 2 of 2' }).count(), 1);
  await tryIt.getByRole('button', { name: 'Watch a window…' }).click();
  // The share's own question shows above the sheet.
  const audio = page.getByRole('dialog', { name: 'Watch a window' });
  await audio.waitFor();
  await shot('sheet-try-share');
  await page.keyboard.press('Escape');
  await audio.waitFor({ state: 'detached' });
  await shot('sheet-try');
  await tryIt.getByRole('button', { name: 'Start writing' }).click();
  await tryIt.waitFor({ state: 'detached' });
  // Typing goes into the note without a click.
  await until('the editor focused', () => page.evaluate(() => !!document.activeElement?.closest('.cm-content')));
  await page.keyboard.type('First words.');

  const ob = await call('OnboardingService', 'State');
  assert.equal(ob.needed, false);
  assert.equal(ob.vaultPath, other);
  await until('the first words saved', () =>
    readdirSync(other).some((f) => f.endsWith('.md') && readFileSync(join(other, f), 'utf8').includes('First words.')),
  );
});

test('the shortcuts open with Ctrl+/ and close with Escape', async () => {
  await page.keyboard.press('Control+/');
  const dialog = page.getByRole('dialog', { name: 'Keyboard' });
  await dialog.waitFor();
  for (const group of ['Capture', 'Notes', 'Writing', 'The reel']) await dialog.getByRole('heading', { name: group }).waitFor();
  await dialog.getByText('Right-click a note or a captured slide for more.').waitFor();
  await shot('shortcuts');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('the acknowledgements list their parts and show the full licence texts', async () => {
  await deliver('credits:open');
  const dialog = page.getByRole('dialog', { name: 'Acknowledgements' });
  await dialog.waitFor();
  await until('the credits listed', async () => (await dialog.locator('.credit').count()) > 3);
  await shot('credits');
  await dialog.getByRole('button', { name: 'Full licence texts' }).click();
  await until('the notices read', async () => ((await dialog.locator('pre').textContent()) ?? '').length > 1000);
  await dialog.getByText('Full licence texts, as MIT, BSD and Apache-2.0 each require.').waitFor();
  await shot('credits-full');
  await dialog.getByRole('button', { name: 'Back' }).click();
  await dialog.locator('.credit').first().waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('the release channel is switched for the next start and says so', async () => {
  const before = await call('ChannelService', 'ChannelStateOf');
  const other = before.options.find((o) => o.id !== before.channel);
  assert.ok(other, 'this build offers more than one channel');
  await deliver('channel:open');
  const dialog = page.getByRole('dialog', { name: 'Release channel' });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Saved' }).isDisabled(), true);
  await shot('channel');
  await dialog.getByRole('radio', { name: new RegExp(other.label) }).check();
  await dialog.getByRole('button', { name: `Switch to ${other.label}` }).click();
  const said = other.id === 'alpha'
    ? 'You will be offered alpha builds after you restart Pellinor.'
    : 'You will be offered the usual release after you restart Pellinor.';
  await until('the switch said on the status line', async () => (await page.locator('.footer-status').textContent()) === said);
  await dialog.getByText('Saved. Pellinor is still checking the previous channel until you quit and reopen it.').waitFor();
  await shot('channel-switched');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await call('ChannelService', 'ChannelStateOf')).channel, other.id);

  // Reopened, it shows the saved choice and the notice.
  await deliver('channel:open');
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('radio', { name: new RegExp(other.label) }).isChecked(), true);
  await dialog.getByText('Saved. Pellinor is still checking').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('the terms read again from the menu show when they were accepted', async () => {
  await deliver('terms:open');
  const dialog = page.getByRole('dialog', { name: 'Terms of Use' });
  await dialog.waitFor();
  await dialog.getByText(/^Accepted \w+ \d+, \d{4}$/).waitFor();
  assert.equal(await dialog.getByRole('checkbox').count(), 0);
  await shot('terms-read');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(pageErrors, []);
});

test('resetting the setup state runs the tour again', async () => {
  await deliver('onboarding:reset');
  const ask = page.getByRole('dialog', { name: 'Reset setup state?' });
  await ask.waitFor();
  await ask.getByRole('button', { name: 'Reset' }).click();
  const card = page.locator('.tour-card');
  await card.waitFor();
  assert.equal(await card.locator('.tour-count').textContent(), '1 of 5');
  assert.equal((await call('OnboardingService', 'State')).needed, true);
  await page.keyboard.press('Escape');
  const sheet = page.getByRole('dialog', { name: 'Where your notes live' });
  await sheet.waitFor();
  await sheet.getByRole('button', { name: 'Skip the rest' }).click();
  await sheet.waitFor({ state: 'detached' });
  assert.equal((await call('OnboardingService', 'State')).needed, false);
});

test('a returning user whose folder is gone sees only the folder step, and starts again in the default folder', async () => {
  const r = await startWindow({}, '', {
    viewport: { width: 1200, height: 760 },
    settings: { acceptedTermsVersion: 2, onboardedVersion: 1 },
  });
  try {
    const errors = [];
    r.page.on('pageerror', (e) => errors.push(String(e)));
    await r.page.goto(r.url);
    const sheet = r.page.getByRole('dialog', { name: 'Where your notes live' });
    await sheet.waitFor();
    await sheet.getByText('is no longer there').waitFor();
    assert.equal(await r.page.locator('.tour-card').count(), 0);
    assert.equal(await sheet.locator('.setup-dots').count(), 0);
    assert.equal(await sheet.getByRole('button', { name: 'Open' }).isDisabled(), true);
    assert.equal(await sheet.getByRole('button', { name: 'Done' }).count(), 0);
    const folder = join(r.dirs.documents, 'Pellinor');
    await r.page.screenshot({ path: join(ARTIFACTS, 'setup-sheet-returning.png') });
    await sheet.getByRole('button', { name: `Use ${folder}` }).click();
    await sheet.getByText(`Your notes will be saved at ${folder}`).waitFor();
    assert.ok(existsSync(folder));
    await until('a note open in the new vault', async () =>
      ((await r.page.locator('.footer-path').textContent()) ?? '').endsWith('.md'),
    );
    await r.page.screenshot({ path: join(ARTIFACTS, 'setup-sheet-returning-chosen.png') });
    await sheet.getByRole('button', { name: 'Open' }).click();
    await sheet.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await r.close();
  }
});
