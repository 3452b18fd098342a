// The note editor, quick switcher and search panel end to end: the real
// pellinor without a display, serving a temporary vault, driven by Debian's
// Chromium through playwright-core.
//
//   PELLINOR_BIN=build/src/app/pellinor node --test editor/
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, footerPath, openByName as openIn, openWindow, png, until } from '../harness.mjs';

const INBOX = [
  'See [[Kickoff]] and [[Nowhere]].',
  'Slide [10:02](<./Inbox.assets/reel/shot.png>) here',
  'Gone [old](<./Inbox.assets/reel/missing.png>)',
  'Above [up](../../up.png) and ![pic](./Inbox.assets/reel/shot.png)',
  '',
].join('\n');

let w;
let page;

before(async () => {
  w = await openWindow(
    {
      'Inbox.md': INBOX,
      'Inbox.assets/reel/shot.png': png(64, 40),
      'Acme/Kickoff.md': 'Agenda\nThe budget for Q3\n',
      'Acme/Pricing.md': 'Tiers and the budget line\n',
      'Standup.md': 'Nothing about money\n',
      'Code.md': 'Run this:\n\n```python\ndef twice(x):\n    return 2 * x\n```\n',
    },
    'Inbox.md',
  );
  page = w.page;
  await until('the remembered note', async () => (await footerPath(page)) === 'Inbox.md');
});

after(async () => {
  await w?.close();
});

const status = () => page.locator('.footer-status');

const openByName = (name, path) => openIn(page, name, path);

test('capture links show as chips with a picture on hover', async () => {
  const chips = page.getByRole('img', { name: /^capture/ });
  // The image link "![pic](...)" stays text; the three capture links are chips.
  await until('three chips', async () => (await chips.count()) === 3);
  assert.deepEqual(await chips.allTextContents(), ['📷 10:02', '📷 old', '📷 up']);
  assert.match(await editorText(page), /!\[pic\]\(\.\/Inbox\.assets\/reel\/shot\.png\)/);

  // Hovering a chip shows the picture from the vault with its vault path.
  await page.getByRole('img', { name: 'capture 10:02' }).hover();
  const preview = page.locator('.cm-capture-preview');
  await preview.waitFor();
  const picture = preview.locator('img');
  await until('the picture loaded', () => picture.evaluate((img) => img.complete && img.naturalWidth === 64));
  assert.equal(await preview.locator('.cm-capture-caption').textContent(), 'Inbox.assets/reel/shot.png');

  // A picture that is not there says so in the preview.
  await page.mouse.move(5, 5);
  await preview.waitFor({ state: 'detached' });
  await page.getByRole('img', { name: 'capture old' }).hover();
  await until('the missing picture reported', async () => {
    const caption = await page.locator('.cm-capture-preview .cm-capture-caption').textContent();
    return caption === 'not found: Inbox.assets/reel/missing.png';
  });
  assert.equal(await page.locator('.cm-capture-preview img').count(), 0);

  // A target above the vault has no picture: only the raw target.
  await page.mouse.move(5, 5);
  await page.locator('.cm-capture-preview').waitFor({ state: 'detached' });
  await page.getByRole('img', { name: 'capture up' }).hover();
  await until('the raw target', async () => (await page.locator('.cm-capture-preview').textContent()) === '../../up.png');
  assert.equal(await page.locator('.cm-capture-preview img').count(), 0);

  // Pressing a chip opens its picture in the capture viewer; Escape closes it
  // and leaves the note as it was.
  await page.mouse.move(5, 5);
  await page.getByRole('img', { name: 'capture 10:02' }).click();
  const viewer = page.getByRole('dialog', { name: /^Capture / });
  await viewer.waitFor();
  assert.equal(await viewer.locator('.viewer-path').textContent(), 'Inbox.assets/reel/shot.png');
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  assert.equal(await chips.count(), 3);
  assert.doesNotMatch(await footerPath(page), /•/);
});

test('Ctrl-click on a wikilink opens its note, or says that no note has that title', async () => {
  await page.locator('.cm-wikilink', { hasText: 'Nowhere' }).click({ modifiers: ['Control'] });
  await until('the missing-note message', async () => (await status().textContent()) === 'No note called “Nowhere”. Press Ctrl+O to create it.');
  assert.equal(await footerPath(page), 'Inbox.md');

  // A plain click edits; it does not follow.
  await page.locator('.cm-wikilink', { hasText: 'Kickoff' }).click();
  assert.equal(await footerPath(page), 'Inbox.md');

  await page.locator('.cm-wikilink', { hasText: 'Kickoff' }).click({ modifiers: ['Control'] });
  await until('Kickoff open', async () => (await footerPath(page)) === 'Acme/Kickoff.md');
  assert.equal(await editorText(page), 'Agenda\nThe budget for Q3\n');
});

test('typing "[[" completes a note title and closes the link', async () => {
  await openByName('Standup', 'Standup.md');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('\nsee [[Kick');
  const options = page.locator('.cm-tooltip-autocomplete li');
  // The note with its folder, then the item that would create a note "Kick" (a busy
  // machine may first show the list of fewer letters).
  const want = JSON.stringify(['KickoffAcme', 'Kickcreate note']);
  await until('the completions of "Kick"', async () => JSON.stringify(await options.allTextContents()) === want);
  // The editor takes no key for a completion list in its first 75 ms, and a busy
  // machine can show the list for the last letter just now.
  await page.waitForTimeout(200);
  await page.keyboard.press('Enter');
  await until('the completed link', async () => (await editorText(page)).endsWith('see [[Kickoff]]'));
  await until('saved', () => readFileSync(join(w.vault, 'Standup.md'), 'utf8').endsWith('see [[Kickoff]]'));
});

test('the quick switcher finds a note by its title and creates one by name', async () => {
  await page.keyboard.press('Control+o');
  const dialog = page.getByRole('dialog', { name: 'Switch note' });
  await dialog.waitFor();
  await page.keyboard.type('pric');
  const active = dialog.locator('[aria-selected="true"]');
  assert.equal(await active.locator('.finder-title').textContent(), 'Pricing');
  assert.deepEqual(await active.locator('b').allTextContents(), ['Pric']);
  assert.equal(await active.locator('.finder-path').textContent(), 'Acme/Pricing.md');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await until('Pricing open', async () => (await footerPath(page)) === 'Acme/Pricing.md');

  await page.keyboard.press('Control+o');
  await dialog.waitFor();
  await page.keyboard.type('Brand new idea');
  const create = dialog.getByRole('option', { name: /Create “Brand new idea”/ });
  assert.equal(await create.locator('.finder-path').textContent(), 'new note');
  await create.click();
  await until('the new note open', async () => (await footerPath(page)) === 'Brand new idea.md');
  assert.ok(existsSync(join(w.vault, 'Brand new idea.md')));
});

test('the search panel lists backlinks for a blank query and hits with marked snippets', async () => {
  await openByName('Kickoff', 'Acme/Kickoff.md');
  await page.keyboard.press('Control+Shift+F');
  const panel = page.getByRole('dialog', { name: 'Search' });
  await panel.waitFor();
  assert.equal(await panel.locator('.finder-heading').textContent(), 'Links to “Kickoff”');
  await until('the backlinks', async () => {
    const rows = await panel.getByRole('list', { name: 'Backlinks' }).locator('.finder-title').allTextContents();
    return rows.join(',') === 'Inbox,Standup';
  });

  await page.keyboard.type('budget');
  const results = panel.getByRole('listbox', { name: 'Search results' });
  await until('two hits', async () => (await results.getByRole('option').count()) === 2);
  const marks = await results.locator('.hit-snippet mark').allTextContents();
  assert.deepEqual(marks, ['budget', 'budget']);
  const snippets = await results.locator('.hit-snippet').allTextContents();
  for (const s of snippets) assert.doesNotMatch(s, /<<|>>/);

  await results.getByRole('option').filter({ hasText: 'Pricing' }).click();
  await panel.waitFor({ state: 'detached' });
  await until('Pricing open', async () => (await footerPath(page)) === 'Acme/Pricing.md');
});

test('fenced code is highlighted in the language it names, loaded when first needed', async () => {
  const scripts = [];
  const onRequest = (r) => r.resourceType() === 'script' && scripts.push(r.url());
  page.on('request', onRequest);
  await openByName('Code', 'Code.md');
  const line = page.locator('.cm-line', { hasText: 'def twice' });
  // The Python grammar marks the keyword on its own.
  await until('the keyword highlighted', async () => (await line.locator('span', { hasText: /^def$/ }).count()) === 1);
  page.off('request', onRequest);
  assert.ok(scripts.length > 0, 'the language arrived as a script of its own');
});

test('the document view shows the note through pn-text, and its note links open notes', async () => {
  await openByName('Inbox', 'Inbox.md');
  await page.keyboard.press('Control+Shift+E');
  const doc = page.locator('.read-pane[role="document"]');
  // The capture link and the image link to the same picture.
  const capture = doc.getByRole('button', { name: '🖼 shot.png' });
  await until('the picture buttons', async () => (await capture.count()) === 2);
  assert.equal(await capture.first().getAttribute('title'), 'Open this picture');
  // A note link opens its note by title; the view then shows that note.
  await doc.getByRole('button', { name: 'Kickoff', exact: true }).click();
  await until('Kickoff open', async () => (await footerPath(page)) === 'Acme/Kickoff.md');
  await until('its document', async () => (await doc.textContent()).includes('The budget for Q3'));
  await page.keyboard.press('Control+Shift+E');
  await doc.waitFor({ state: 'detached' });
});

test('a note loaded into the editor is not unsaved and undo does not reach the previous note', async () => {
  await openByName('Standup', 'Standup.md');
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' XYZ');
  await until('unsaved', async () => (await footerPath(page)).includes('•'));

  await openByName('Pricing', 'Acme/Pricing.md');
  assert.doesNotMatch(await footerPath(page), /•/);
  // The typing was saved with Standup before Pricing opened.
  assert.ok(readFileSync(join(w.vault, 'Standup.md'), 'utf8').endsWith(' XYZ'));

  await page.locator('.cm-content').focus();
  await page.keyboard.press('Control+z');
  assert.equal(await editorText(page), 'Tiers and the budget line\n');
  assert.doesNotMatch(await footerPath(page), /•/);
  assert.deepEqual(w.pageErrors, []);
});
