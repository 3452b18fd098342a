// The page in a browser while the program runs without a display: web links
// open in a new tab of the browser.
import assert from 'node:assert/strict';

import { after, before, test } from 'node:test';
import { editorText, openWindow, until } from '../harness.mjs';

let w;
before(async () => {
  w = await openWindow({ 'Inbox.md': 'Read https://example.com/page?x=1 first.\n' }, 'Inbox.md');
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
