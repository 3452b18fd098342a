// The vault dialogs end to end: the real pellinor without a display and its
// vault on disk, driven by Debian's Chromium; an assistant's request is filed
// through `pellinor mcp` with the official MCP SDK client.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { editorText, footerPath, openWindow, until } from '../harness.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');
const shot = (page, name) => page.screenshot({ path: join(ARTIFACTS, `vault-${name}.png`) });

let w;
let page;
const onDisk = (rel) => existsSync(join(w.vault, rel));
const read = (rel) => readFileSync(join(w.vault, rel), 'utf8');
const treeNames = async () => (await page.locator('.tree .row-name').allTextContents()).join('|');

before(async () => {
  w = await openWindow(
    {
      'Inbox.md': 'Loose thoughts.\n',
      'Links.md': 'See [[Inbox]].\n',
      'Acme/Kickoff.md': 'Agenda\n',
      '_Archive/2019.md': 'old times\n',
      'old.md': '# Old meeting\n',
      'old.assets/reel/slide.png': 'png',
    },
    'Inbox.md',
  );
  page = w.page;
  // Hidden by its "_", the archive folder is offered for renaming at start-up.
  const leftovers = page.getByRole('dialog', { name: 'Some folders are hidden from the sidebar' });
  await leftovers.waitFor();
  assert.match(await leftovers.textContent(), /_Archive → Archive/);
  await shot(page, 'leftovers');
  await leftovers.getByRole('button', { name: 'Not now' }).click();
  await leftovers.waitFor({ state: 'detached' });
  await until('Inbox.md open', async () => (await footerPath(page)) === 'Inbox.md');
});

after(async () => {
  await w?.close();
});

test('renaming the open note saves its edits, renames it on disk and shows it again under the new name', async () => {
  const editor = page.getByRole('textbox', { name: 'Note' });
  await editor.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('Typed before the rename.');
  await page.locator('.header .note-name').click();

  const dialog = page.getByRole('dialog', { name: 'Rename note' });
  const name = dialog.getByLabel('Name');
  assert.equal(await name.inputValue(), 'Inbox');
  assert.ok(await dialog.getByRole('button', { name: 'Rename' }).isDisabled());
  await name.fill('Ideas');
  assert.ok(await dialog.getByText('Other notes that link to this one are updated.').isVisible());
  await shot(page, 'rename');
  await name.press('Enter');
  await dialog.waitFor({ state: 'detached' });

  await until('Ideas.md open', async () => (await footerPath(page)) === 'Ideas.md');
  assert.ok(!onDisk('Inbox.md'));
  assert.equal(read('Ideas.md'), 'Loose thoughts.\nTyped before the rename.');
  assert.equal(await editorText(page), 'Loose thoughts.\nTyped before the rename.');
  await until('the link repaired', () => read('Links.md') === 'See [[Ideas]].\n');
  await until('the tree renamed', async () => (await treeNames()).includes('Ideas'));
  assert.equal(await page.locator('.footer-status').textContent(), 'Renamed to Ideas.md');
});

test('a note moved into a new project takes the tree with it', async () => {
  // The note's context menu belongs to the window; here its event comes on
  // the next event stream the page opens.
  await page.route(
    '**/events',
    async (route) => {
      await until(
        'the page started',
        async () => (await footerPath(page)) === 'Ideas.md' && (await page.locator('.leftovers').count()) === 0,
      );
      await route.fulfill({
        status: 200,
        headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-store' },
        body: 'retry: 200\n\nevent: note:action\ndata: {"action":"move","path":"Ideas.md"}\n\n',
      });
    },
    { times: 1 },
  );
  await page.reload();
  // A new start of the page offers the clean-up again.
  const leftovers = page.getByRole('dialog', { name: 'Some folders are hidden from the sidebar' });
  await leftovers.getByRole('button', { name: 'Not now' }).click();

  const move = page.getByRole('dialog', { name: 'Move to a project' });
  await move.waitFor();
  assert.match(await move.textContent(), /Now in Unfiled \(vault root\)/);
  assert.ok(await move.getByRole('button', { name: 'Move to Acme' }).isVisible());
  await move.getByLabel('Create a new folder…').check();
  await shot(page, 'move');
  await move.getByRole('button', { name: 'New folder…' }).click();

  const project = page.getByRole('dialog', { name: 'New project' });
  await project.getByRole('heading', { name: 'Move to a new project' }).waitFor();
  await project.getByLabel('Folder Name').fill('Big Launch');
  assert.ok(await project.getByText('Will be created as Big-Launch').isVisible());
  // Topics are required: a submit without them sends nothing.
  await project.getByRole('button', { name: 'Create and move' }).click();
  assert.ok(await project.getByText(/reuse the folder name/).isVisible());
  await project.getByLabel(/Topics/).fill('launch, rockets');
  await shot(page, 'project');
  await project.getByRole('button', { name: 'Create and move' }).click();
  await project.waitFor({ state: 'detached' });

  await until('the note open in its folder', async () => (await footerPath(page)) === 'Big-Launch/Ideas.md');
  assert.ok(onDisk('Big-Launch/Ideas.md'));
  assert.ok(!onDisk('Ideas.md'));
  assert.match(read('Big-Launch/.project.md'), /description: launch, rockets/);
  // The tree opens the new folder and shows the note in it, one level down.
  const folderRow = page.locator('.folder-row', { hasText: 'Big-Launch' });
  await until('the folder expanded', async () => (await folderRow.getAttribute('aria-expanded')) === 'true');
  const noteRow = page.locator('.note-row', { hasText: 'Ideas' });
  assert.equal(await noteRow.getAttribute('title'), 'Big-Launch/Ideas.md');
  assert.equal(await page.locator('.footer-status').textContent(), 'Moved to Big-Launch');
  await page.unrouteAll();
});

test('an assistant’s delete request is approved in the window and answered', async () => {
  const client = new Client({ name: 'pellinor-e2e', version: '1.0.0' });
  await client.connect(
    new StdioClientTransport({ command: process.env.PELLINOR_BIN, args: ['mcp'], env: w.env, stderr: 'pipe' }),
  );
  try {
    const reason = 'a duplicate of <b>Kickoff</b>';
    const filed = await client.callTool({ name: 'request_delete', arguments: { path: 'old.md', reason } });
    assert.ok(!filed.isError, JSON.stringify(filed));
    const id = filed.structuredContent.id;

    const dialog = page.getByRole('dialog', { name: 'A request from your assistant' });
    await dialog.waitFor();
    const text = await dialog.textContent();
    assert.match(text, /Your assistant wants to delete “old”/);
    assert.ok(text.includes(`“${reason}”`), text);
    assert.match(text, /This also deletes 1 picture and any transcripts of the meeting\. There is no undo\./);
    assert.equal(await dialog.locator('b').count(), 0);
    await shot(page, 'request');
    await dialog.getByRole('button', { name: 'Delete it' }).click();
    await dialog.waitFor({ state: 'detached' });

    await until('old.md gone', () => !onDisk('old.md') && !onDisk('old.assets'));
    await until('the tree without it', async () => !(await treeNames()).split('|').includes('old'));
    const answer = await client.callTool({ name: 'check_request', arguments: { id } });
    assert.equal(answer.structuredContent.status, 'approved');
    assert.equal(answer.structuredContent.detail, 'Deleted old.md');
  } finally {
    await client.close();
  }
});
