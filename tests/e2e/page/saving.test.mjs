// Nothing typed is lost: steady typing reaches the disk while it goes on, and
// text typed just before a reload or before the tab closes is on disk after it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, openWindow, until } from '../harness.mjs';

let w;
const readNote = (rel) => readFileSync(join(w.vault, rel), 'utf8');
const editor = () => w.page.getByRole('textbox', { name: 'Note' });

before(async () => {
  w = await openWindow({ 'Inbox.md': 'Start.\n' }, 'Inbox.md');
  await until('the note in the editor', async () => (await editorText(w.page)) === 'Start.\n');
});

after(async () => {
  await w?.close();
});

test('steady typing for 12 s reaches the disk while it goes on', async () => {
  await editor().click();
  await w.page.keyboard.press('Control+End');
  // 80 keys 150 ms apart: never the pause the autosave waits for.
  let typing = true;
  const typed = w.page.keyboard.type('y'.repeat(80), { delay: 150 }).finally(() => (typing = false));
  const seen = await until('the note to change on disk while typing goes on', () => {
    const text = readNote('Inbox.md');
    return text !== 'Start.\n' && { text, typing };
  });
  await typed;
  assert.equal(seen.typing, true, `the first change reached the disk only after the typing: ${seen.text}`);
  assert.match(seen.text, /^Start\.\ny+$/);
  await until('the whole text on disk', () => readNote('Inbox.md') === `Start.\n${'y'.repeat(80)}`);
});

test('text typed just before a reload is on disk after it', async () => {
  const before = readNote('Inbox.md');
  await editor().click();
  await w.page.keyboard.press('Control+End');
  await w.page.keyboard.type(' before reload');
  await w.page.reload();
  await until('the text on disk', () => readNote('Inbox.md') === `${before} before reload`);
  await until('the reloaded page showing it', async () => (await editorText(w.page)) === `${before} before reload`);
});

test('text typed just before the tab closes is on disk after it', async () => {
  const before = readNote('Inbox.md');
  await editor().click();
  await w.page.keyboard.press('Control+End');
  await w.page.keyboard.type(' before closing');
  await w.page.close({ runBeforeUnload: true });
  await until('the text on disk', () => readNote('Inbox.md') === `${before} before closing`);
});
