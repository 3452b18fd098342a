// The main window end to end: the real pellinor without a display, serving a
// temporary vault, driven by Debian's Chromium through playwright-core.
//
//   PELLINOR_BIN=build/src/app/pellinor PELLINOR_ARTIFACTS=build/artifacts node --test page/
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, footerPath, startWindow, until } from '../harness.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');

let w;
let vault;
let page;
let url;

function writeNote(rel, text) {
  const abs = join(vault, rel);
  mkdirSync(join(abs, '..'), { recursive: true });
  writeFileSync(abs, text);
}

const readNote = (rel) => readFileSync(join(vault, rel), 'utf8');

before(async () => {
  // The vault and Inbox.md are remembered, so the program opens them.
  w = await startWindow(
    {
      'Inbox.md': 'Loose thoughts.\n',
      'Acme/Kickoff.md': '---\ntags: [acme]\n---\nAgenda\n',
      'Acme/Pricing.md': 'Tiers\n',
      '_ai-prompts/PROMPT.md': 'internal\n',
    },
    'Inbox.md',
    { viewport: { width: 1000, height: 618 } },
  );
  ({ vault, page, url } = w);
});

after(async () => {
  await w?.close();
});

const editor = () => page.getByRole('textbox', { name: 'Note' });

test('the terms gate comes first, then the vault, a note, autosave and a reload from disk', async () => {
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (/Content.Security.Policy/i.test(m.text())) pageErrors.push(m.text());
  });
  const response = await page.goto(url);
  assert.match((await response.allHeaders())['content-security-policy'] ?? '', /script-src 'self'/);

  // The gate: nothing of the vault shows before agreeing.
  const gate = page.getByRole('dialog', { name: 'Terms of Use' });
  await gate.waitFor();
  assert.equal(await page.locator('.note-row').count(), 0);
  const agree = gate.getByRole('button', { name: 'Agree and continue' });
  assert.equal(await agree.isDisabled(), true);
  await gate.getByLabel('I have read and agree to these terms').check();
  await agree.click();
  await gate.waitFor({ state: 'detached' });

  // The remembered note opens; the tree shows the vault without its hidden folder.
  await until('the remembered note in the editor', async () => (await editorText(page)) === 'Loose thoughts.\n');
  assert.equal(await footerPath(page), 'Inbox.md');
  const tree = page.getByRole('tree', { name: 'Notes' });
  await tree.getByRole('treeitem', { name: /Acme/ }).waitFor();
  assert.equal(await tree.getByText('_ai-prompts').count(), 0);

  // Open a note in a folder.
  await tree.getByRole('treeitem', { name: /Acme/ }).click();
  await tree.getByRole('treeitem', { name: 'Kickoff' }).click();
  await until('Kickoff in the editor', async () => (await editorText(page)) === 'Agenda\n');
  assert.equal(await page.locator('.header .note-name').textContent(), 'Kickoff');

  // Typing marks the note unsaved; the autosave writes it with its front matter kept.
  await editor().click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('- budget');
  assert.match(await footerPath(page), / •/);
  await until('the typed text on disk', () => readNote('Acme/Kickoff.md').includes('- budget'));
  const saved = readNote('Acme/Kickoff.md');
  assert.ok(saved.startsWith('---\ntags: [acme]\n---\n'), saved);
  assert.ok(saved.endsWith('\nAgenda\n- budget'), saved);
  await until('the unsaved mark cleared', async () => !(await footerPath(page)).includes('•'));

  // A second edit saves against the revision the first save returned.
  await page.keyboard.type(' and dates');
  await until('the second edit on disk', () => readNote('Acme/Kickoff.md').endsWith('- budget and dates'));
  assert.doesNotMatch((await page.locator('.footer-status').textContent()) ?? '', /Save failed/);

  // Another program changes the note: the page reloads it and saves on top of it.
  writeNote('Acme/Kickoff.md', '---\ntags: [acme]\n---\nRewritten elsewhere\n');
  await until('the reload in the editor', async () => (await editorText(page)) === 'Rewritten elsewhere\n');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('+1');
  await until('the edit after the reload on disk', () => readNote('Acme/Kickoff.md').endsWith('Rewritten elsewhere\n+1'));
  assert.doesNotMatch((await page.locator('.footer-status').textContent()) ?? '', /Save failed/);

  // Closing the window first asks the page to save what is pending.
  await page.keyboard.type(' flushed');
  assert.equal(await page.evaluate(() => window.pellinorFlush()), true);
  assert.ok(readNote('Acme/Kickoff.md').endsWith('+1 flushed'));

  // Back to the previous note from the footer.
  await page.getByRole('button', { name: '← Inbox' }).click();
  await until('Inbox again', async () => (await editorText(page)) === 'Loose thoughts.\n');

  // Opening a root note folded Acme away; unfold it and go back to Kickoff.
  assert.equal(await tree.getByRole('treeitem', { name: 'Kickoff' }).count(), 0);
  await tree.getByRole('treeitem', { name: /Acme/ }).click();
  await tree.getByRole('treeitem', { name: 'Kickoff' }).click();
  await until('Kickoff again', async () => (await editorText(page)).endsWith('+1 flushed'));
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(ARTIFACTS, 'main-window.png') });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: join(ARTIFACTS, 'main-window-dark.png') });
  assert.deepEqual(pageErrors, []);
});
