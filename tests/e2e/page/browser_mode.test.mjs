// The page in a browser while the program runs without a display: web links
// open in a new tab of the browser, and the vault is chosen by its path.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, openWindow, until } from '../harness.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');

let w;
before(async () => {
  w = await openWindow({ 'Inbox.md': 'Read https://example.com/page?x=1 first.\nSee [[Gone]].\n', 'Gone.md': 'soon gone\n' }, 'Inbox.md');
  await until('the note in the editor', async () => (await editorText(w.page)).startsWith('Read '));
  // No request leaves the machine: the new tab gets a page made here.
  await w.page.context().route('https://example.com/**', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<title>stand-in</title>' }),
  );
});

after(async () => {
  await w?.close();
});

test('a web link opens, as the program checked it, in a new tab of the browser', async () => {
  const popup = w.page.context().waitForEvent('page');
  await w.page.locator('.cm-weblink', { hasText: 'example.com' }).click({ modifiers: ['Control'] });
  const tab = await popup;
  await tab.waitForLoadState();
  assert.equal(tab.url(), 'https://example.com/page?x=1');
  assert.equal(await w.page.locator('.toast').count(), 0);
  await tab.close();
});

test('a link to a note deleted meanwhile is said in plain words, not as a fault', async () => {
  rmSync(join(w.vault, 'Gone.md'));
  await w.page.getByRole('treeitem', { name: 'Gone' }).waitFor({ state: 'detached' });
  await w.page.locator('.cm-wikilink', { hasText: 'Gone' }).click({ modifiers: ['Control'] });
  const toast = w.page.locator('.toast');
  await toast.waitFor();
  assert.equal(await toast.locator('.toast-text').textContent(), 'No note called “Gone”. Press Ctrl+O to create it.');
  assert.match((await toast.getAttribute('class')) ?? '', /\bnotice\b/);
  assert.equal(await toast.getByRole('button', { name: 'Tell us' }).count(), 0);
  mkdirSync(ARTIFACTS, { recursive: true });
  await w.page.screenshot({ path: join(ARTIFACTS, 'gone-note-notice.png') });
  await toast.locator('.toast-text').click();
});

test('without a window the vault is chosen by typing its path, the default folder filled in', async () => {
  const root = dirname(w.vault);
  await w.page.locator('.vault-button').click();
  const dialog = w.page.getByRole('dialog', { name: 'Open a vault' });
  const field = dialog.getByLabel('Folder');
  assert.equal(await field.inputValue(), join(root, 'documents', 'Pellinor'));
  mkdirSync(ARTIFACTS, { recursive: true });
  await w.page.screenshot({ path: join(ARTIFACTS, 'vault-path-dialog.png') });

  await field.fill('Work/Notes');
  await dialog.getByRole('button', { name: 'Open' }).click();
  await dialog.getByText('starting with “/”').waitFor();

  const chosen = join(root, 'Work', 'Notes');
  await field.fill(chosen);
  await dialog.getByRole('button', { name: 'Open' }).click();
  await dialog.waitFor({ state: 'detached' });
  await until('the new vault in the sidebar', async () => (await w.page.locator('.vault-button').textContent()) === 'Notes');
  assert.ok(existsSync(chosen));

  // The new vault opened a fresh note; what is typed lands there.
  const path = await until('a note open in the new vault', async () => {
    const shown = (await w.page.locator('.footer-path').textContent()) ?? '';
    return shown.endsWith('.md') && existsSync(join(chosen, shown)) && shown;
  });
  await w.page.getByRole('textbox', { name: 'Note' }).click();
  await w.page.keyboard.type('In the new vault.');
  await until('the note saved in the new vault', () => {
    const abs = join(chosen, path);
    return existsSync(abs) && readFileSync(abs, 'utf8') === 'In the new vault.';
  });
});
