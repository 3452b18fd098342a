// The document view of a note with HTML comments (the AI summary's markers
// among them), and a save after the program has stopped: the real pellinor
// without a display, its page in Debian's Chromium.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, openWindow, until } from '../harness.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');

const NOTE = [
  '# Retro',
  '',
  'Before the summary <!-- a note to self --> and after.',
  '',
  '<!-- pellinor:ai 2026-03-02T09:15Z h=abcdef123456 slides=3 transcripts=1 -->',
  'The team agreed to ship on Friday.',
  '<!-- /pellinor:ai -->',
  '',
  'Closing words.',
  '',
].join('\n');

let w;
let page;
const shots = async (name) => {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: join(ARTIFACTS, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: 'light' });
};

before(async () => {
  w = await openWindow({ 'Retro.md': NOTE }, 'Retro.md');
  page = w.page;
  await until('the note in the editor', async () => (await editorText(page)).startsWith('# Retro'));
});

after(async () => {
  await w?.close();
});

test('the document view hides HTML comments; the editor shows them dimmed', async () => {
  await page.keyboard.press('Control+Shift+E');
  const doc = page.locator('.read-pane[role="document"]');
  await until('the document', async () => (await doc.textContent()).includes('Closing words.'));
  const text = await doc.textContent();
  assert.ok(text.includes('The team agreed to ship on Friday.'), text);
  assert.match(text, /Before the summary\s+and after\./);
  for (const hidden of ['<!--', '-->', 'pellinor:ai', 'a note to self']) assert.ok(!text.includes(hidden), `${hidden} in ${text}`);
  await shots('document-view-comments');
  await page.keyboard.press('Control+Shift+E');
  await doc.waitFor({ state: 'detached' });

  // In the editor the markers are the source they are, in the comment colour.
  const marker = page.locator('.cm-line', { hasText: '<!-- pellinor:ai' });
  await marker.waitFor();
  const colours = await marker.evaluate((line) => {
    const spans = [...line.querySelectorAll('span')].filter((s) => s.textContent.includes('pellinor:ai'));
    const plain = line.closest('.cm-content');
    return { marker: spans.length ? getComputedStyle(spans[spans.length - 1]).color : '', text: getComputedStyle(plain).color };
  });
  assert.notEqual(colours.marker, '', 'the marker is drawn as a token of its own');
  assert.notEqual(colours.marker, colours.text);
  await shots('editor-comments');
});

test('a save after the program stopped says what is lost and what to do, in the window', async () => {
  await page.setViewportSize({ width: 560, height: 700 });
  const exited = new Promise((r) => w.program.once('exit', r));
  w.program.kill('SIGTERM');
  await exited;
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' More words.');
  const toast = page.locator('.toast');
  await toast.waitFor();
  const said = await toast.locator('.toast-text').textContent();
  assert.match(said, /^Pellinor has stopped: your last changes since \d\d:\d\d are not saved\. Start it again and reload this page\.$/);
  // A long word wraps too: the toast stays inside the window.
  assert.equal(await toast.locator('.toast-text').evaluate((el) => getComputedStyle(el).overflowWrap), 'anywhere');
  const box = await toast.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 560, JSON.stringify(box));
  await shots('stopped-toast');
});
