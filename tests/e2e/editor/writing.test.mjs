// Writing in the note editor end to end: what Enter indents and what reaches
// the disk, task items in the document view, and search hits opened at their
// match. The real pellinor without a display, driven by Debian's Chromium.
//
//   PELLINOR_BIN=build/src/app/pellinor PELLINOR_PN_TEXT=build/standins/pn-text node --test editor/
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { footerPath, openByName as openIn, openWindow, until } from '../harness.mjs';

let w;
let page;

// A picture of the window to look at, when PELLINOR_ARTIFACTS names a folder.
async function shot(name) {
  const dir = process.env.PELLINOR_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, name) });
}

before(async () => {
  w = await openWindow(
    {
      'Inbox.md': 'Loose thoughts.\n',
      'Tasks.md': '# Week\n\n- [ ] review budget\n- [x] send the agenda\n- plain point\n',
      'Draft.md': '',
      'Long.md': [
        ...Array.from({ length: 150 }, (_, i) => `Line ${i + 1} of the minutes.`),
        'Then the forecast for Q3 came up.',
        ...Array.from({ length: 40 }, (_, i) => `Line ${i + 152} of the minutes.`),
        'The forecast again.',
        '',
      ].join('\n'),
    },
    'Inbox.md',
  );
  page = w.page;
  await until('the remembered note', async () => (await footerPath(page)) === 'Inbox.md');
});

after(async () => {
  await w?.close();
});

const openByName = (name, path) => openIn(page, name, path);

test('task items keep their box in the document view', async () => {
  await openByName('Tasks', 'Tasks.md');
  await page.keyboard.press('Control+Shift+E');
  const doc = page.locator('.read-pane[role="document"]');
  const items = doc.locator('.read-item');
  await until('the three items', async () => (await items.count()) === 3);
  assert.deepEqual(await items.allTextContents(), ['•☐ review budget', '•☑ send the agenda', '•plain point']);
  await shot('task-items.png');
  await page.keyboard.press('Control+Shift+E');
  await doc.waitFor({ state: 'detached' });
});

test('Enter indents a nested list and code, but not past a blank line or into a heading', async () => {
  await openByName('Draft', 'Draft.md');
  await page.locator('.cm-content').click();
  const keys = page.keyboard;
  for (const line of ['- one', '  - nested', '', 'After the list.', '']) {
    await keys.type(line);
    await keys.press('Enter');
  }
  await keys.type('```python');
  await keys.press('Enter');
  await keys.type('def twice(x):');
  // Python's own indentation applies once its grammar has arrived.
  const def = page.locator('.cm-line', { hasText: 'def twice' }).locator('span', { hasText: /^def$/ });
  await until('the Python grammar', async () => (await def.count()) === 1);
  for (const line of ['return x * 2', '```', '', '# Heading', 'Closing words.']) {
    await keys.press('Enter');
    await keys.type(line);
  }
  const want = '- one\n  - nested\n\nAfter the list.\n\n```python\ndef twice(x):\n  return x * 2\n```\n\n# Heading\nClosing words.';
  const onDisk = () => readFileSync(join(w.vault, 'Draft.md'), 'utf8');
  await until('the note saved', async () => !(await footerPath(page)).includes('•') && onDisk().endsWith('words.'));
  assert.equal(onDisk(), want);
  await shot('indentation.png');
});

test('a search hit opens its note scrolled to the first match, selected', async () => {
  await openByName('Inbox', 'Inbox.md');
  await page.keyboard.press('Control+Shift+F');
  const panel = page.getByRole('dialog', { name: 'Search' });
  await page.keyboard.type('forecast');
  const hits = panel.getByRole('listbox', { name: 'Search results' }).getByRole('option');
  await until('the hit', async () => (await hits.count()) === 1);
  await page.keyboard.press('Enter');
  await panel.waitFor({ state: 'detached' });
  await until('Long open', async () => (await footerPath(page)) === 'Long.md');

  await until('the match selected', async () => (await page.evaluate(() => String(document.getSelection()))) === 'forecast');
  const scroller = await page.locator('.cm-scroller').boundingBox();
  const line = await page.locator('.cm-line', { hasText: 'Then the forecast for Q3' }).boundingBox();
  assert.ok(line, 'the line of the first match is drawn');
  assert.ok(line.y >= scroller.y && line.y + line.height <= scroller.y + scroller.height, 'and in view');
  await shot('search-hit.png');
});
