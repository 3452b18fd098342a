// The program's menus in a browser while it runs without a display: the Help
// menu behind the header's button and the tree's context menus, with the
// window's items; the software-update window; and where the keyboard focus
// goes when a dialog, a menu or the document view closes.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, footerPath, openWindow, until } from '../harness.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');

// The Help menu of the window, in order (the Xvfb test reads the same from the menu bar).
const HELP = [
  'Check for Updates…',
  'Connect an AI Assistant…',
  'Release Channel…',
  'Summary Model…',
  'Diagnostics…',
  'Contact Support…',
  'Send Feedback…',
  'Privacy…',
  'Acknowledgements…',
  'Terms of Use…',
  'Reset Setup State… (Testing)',
];

let w;
let page;

// A screenshot in the light and the dark scheme.
async function shots(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: join(ARTIFACTS, `menus-${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

const inEditor = () => page.evaluate(() => !!document.activeElement?.closest('.cm-content'));
const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? '');

async function openHelp() {
  await page.getByRole('button', { name: 'Help' }).click();
  const menu = page.getByRole('menu', { name: 'Help' });
  await menu.waitFor();
  return menu;
}

before(async () => {
  w = await openWindow(
    { 'Alpha.md': 'Alpha text.\n', 'Talks/Kickoff.md': 'Agenda\n', 'Talks/Review.md': 'Review\n', 'Gone.md': 'soon gone\n' },
    'Alpha.md',
    { viewport: { width: 1100, height: 720 } },
  );
  page = w.page;
  await until('Alpha.md open', async () => (await footerPath(page)) === 'Alpha.md');
  // No request leaves the machine: a page opened from a menu gets one made here.
  await page.context().route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<title>stand-in</title>' }),
  );
});

after(async () => {
  await w?.close();
});

test('the Help menu in the header has the window’s items and opens their dialogs', async () => {
  const menu = await openHelp();
  assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), HELP);
  assert.equal(await menu.getByRole('separator').count(), 1);
  // The first item has the focus; the arrows move it.
  assert.equal(await focusedText(), HELP[0]);
  await page.keyboard.press('ArrowUp');
  assert.equal(await focusedText(), HELP[HELP.length - 1]);
  await shots('help-menu');
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.equal(await focusedText(), 'Help');

  // Privacy, whose statistics could not be reached without a window.
  await (await openHelp()).getByRole('menuitem', { name: 'Privacy…' }).click();
  const privacy = page.getByRole('dialog', { name: 'Privacy' });
  await privacy.waitFor();
  await privacy.getByRole('button', { name: 'Done' }).click();
  await privacy.waitFor({ state: 'detached' });
  await until('the focus back on the Help button', async () => (await focusedText()) === 'Help');

  for (const [item, dialog] of [
    ['Diagnostics…', 'Diagnostics'],
    ['Acknowledgements…', 'Acknowledgements'],
    ['Connect an AI Assistant…', 'Connect an AI assistant'],
  ]) {
    await (await openHelp()).getByRole('menuitem', { name: item }).click();
    const d = page.getByRole('dialog', { name: dialog });
    await d.waitFor();
    await page.keyboard.press('Escape');
    await d.waitFor({ state: 'detached' });
  }

  // Send Feedback opens the feedback page in a tab of the browser.
  const tab = page.context().waitForEvent('page');
  await (await openHelp()).getByRole('menuitem', { name: 'Send Feedback…' }).click();
  const opened = await tab;
  assert.match(opened.url(), /^https:\/\//);
  await opened.close();
});

test('Check for Updates opens the update window, which says updates are off in this build', async () => {
  await (await openHelp()).getByRole('menuitem', { name: 'Check for Updates…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Software Update' });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('heading').textContent(), 'Updates are off in this build');
  assert.match(await dialog.locator('.update-message').textContent(), /without an update key and feed/);
  await shots('update-off');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  await until('the focus back on the Help button', async () => (await focusedText()) === 'Help');
});

test('a note’s and a folder’s context menus open by right-click and by key, with the window’s items', async () => {
  const row = page.getByRole('treeitem', { name: 'Alpha' });
  await row.click({ button: 'right' });
  const menu = page.getByRole('menu', { name: 'Note' });
  await menu.waitFor();
  assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), [
    'Reveal in File Manager',
    'Move to Project…',
    'Rename…',
    'Delete…',
  ]);
  await shots('note-menu');
  await menu.getByRole('menuitem', { name: 'Rename…' }).click();
  const rename = page.getByRole('dialog', { name: 'Rename note' });
  await rename.waitFor();
  assert.equal(await rename.getByLabel('Name').inputValue(), 'Alpha');
  await rename.getByRole('button', { name: 'Cancel' }).click();
  await rename.waitFor({ state: 'detached' });
  await until('the focus back on the row', async () => (await focusedText()) === 'Alpha');

  // The context-menu key on the focused row; Escape gives the focus back.
  await page.keyboard.press('ContextMenu');
  await menu.waitFor();
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.equal(await focusedText(), 'Alpha');

  // Nothing answers for a file manager here: the page says where the folder is.
  await page.keyboard.press('Shift+F10');
  await menu.getByRole('menuitem', { name: 'Reveal in File Manager' }).click();
  const toast = page.locator('.toast');
  await toast.waitFor();
  assert.equal(await toast.locator('.toast-text').textContent(), `No file manager answered: the folder is ${w.vault}`);
  await toast.locator('.toast-text').click();

  const folder = page.getByRole('treeitem', { name: /Talks/ });
  await folder.click({ button: 'right' });
  const folderMenu = page.getByRole('menu', { name: 'Folder' });
  await folderMenu.waitFor();
  assert.deepEqual(await folderMenu.getByRole('menuitem').allTextContents(), [
    'Reveal in File Manager',
    'Edit Project…',
    'Delete Folder…',
  ]);
  await shots('folder-menu');
  await folderMenu.getByRole('menuitem', { name: 'Delete Folder…' }).click();
  const del = page.getByRole('dialog', { name: 'Delete folder' });
  await del.waitFor();
  await page.keyboard.press('Escape');
  await del.waitFor({ state: 'detached' });
  assert.ok(existsSync(join(w.vault, 'Talks', 'Kickoff.md')));
});

test('after a rename, a delete and the document view, typing goes on in the editor', async () => {
  // A rename from the header gives the focus back to the name; from a row that
  // the rename replaces, to the editor.
  await page.locator('.header .note-name').click();
  const rename = page.getByRole('dialog', { name: 'Rename note' });
  await rename.getByLabel('Name').fill('Alpha two');
  await rename.getByLabel('Name').press('Enter');
  await rename.waitFor({ state: 'detached' });
  await until('Alpha two.md open', async () => (await footerPath(page)) === 'Alpha two.md');
  await until('the focus back on the name', async () => (await focusedText()) === 'Alpha two');
  await page.getByRole('treeitem', { name: 'Alpha two' }).focus();
  await page.keyboard.press('F2');
  await rename.getByLabel('Name').fill('Alpha three');
  await rename.getByLabel('Name').press('Enter');
  await rename.waitFor({ state: 'detached' });
  await until('Alpha three.md open', async () => (await footerPath(page)) === 'Alpha three.md');
  await until('the editor focused after the rename', inEditor);
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' After rename.');
  await until('typed after the rename', async () => (await editorText(page)).includes('After rename.'));

  // Leaving the document view.
  await page.keyboard.press('Control+Shift+E');
  await page.locator('.read-pane, .preview').first().waitFor();
  await page.keyboard.press('Control+Shift+E');
  await until('the editor focused after the document view', inEditor);

  // Deleting the open note from its row: the next note opens, focused.
  await page.getByRole('treeitem', { name: 'Gone' }).click();
  await until('Gone.md open', async () => (await footerPath(page)) === 'Gone.md');
  await page.getByRole('treeitem', { name: 'Gone' }).focus();
  await page.keyboard.press('Delete');
  const del = page.getByRole('dialog', { name: 'Confirm delete' });
  await del.waitFor();
  await del.getByRole('button', { name: /^Delete/ }).click();
  await del.waitFor({ state: 'detached' });
  await until('Gone.md deleted', () => !existsSync(join(w.vault, 'Gone.md')));
  const open = await until('another note open', async () => {
    const shown = (await footerPath(page)).replace(/ •.*$/, '');
    return shown.endsWith('.md') && shown !== 'Gone.md' && shown;
  });
  await until('the editor focused after the delete', inEditor);
  await page.keyboard.type('X');
  await until('typed into the next note', () => readFileSync(join(w.vault, open), 'utf8').includes('X'));
});

test('after starting a share the editor has the focus', async () => {
  await page.getByRole('button', { name: 'Watch a window' }).click();
  const audio = page.getByRole('dialog', { name: 'Watch a window' });
  await audio.waitFor();
  // The chosen radio button has the focus; its ring is a circle round it.
  const radio = await audio.getByRole('radio', { checked: true }).boundingBox();
  assert.ok(Math.abs(radio.height - radio.width) <= 2, `the radio button is ${radio.width}×${radio.height}`);
  await shots('share-radio-focus');
  await audio.locator('.dialog-buttons .button.primary').click();
  await audio.waitFor({ state: 'detached' });
  await until('the editor focused after the share started', inEditor);
  await page.getByRole('button', { name: /^Stop/ }).first().click();
});
