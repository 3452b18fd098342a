// A share end to end: the window program serving without a display starts the
// stand-in pn-screen through its bridge, as the page would, into the open
// note; a capture request comes back as "screen:captured" on the event stream,
// its frame is filed into the note's reel, and the share stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from '../harness.mjs';
import { BIN, callBridge, listen, makeHome, startWindow, stopWindow } from '../headless.mjs';

// A bridge call that must succeed; its JSON result.
async function call(base, token, type, method, args = []) {
  const res = await callBridge(base, token, type, method, args);
  assert.equal(res.status, 200, `${type}.${method}: ${res.body}`);
  return res.body;
}

test('a share into the open note answers a capture request on the event stream and stops', async () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  const h = makeHome('share', 'standup.md', (vault) => writeFileSync(join(vault, 'standup.md'), '# Stand-up\n'));
  const app = startWindow(h.env);
  let stopEvents = () => {};
  try {
    const { base, token } = await app.served;
    const events = [];
    stopEvents = await listen(base, token, events);
    await until('the vault', async () => (await call(base, token, 'VaultService', 'CurrentVault')) === h.vault);
    await call(base, token, 'VaultService', 'ReadNote', ['standup.md']);

    assert.equal(await call(base, token, 'ShareService', 'StartShare', [false, false]), null);
    const picked = await until('the pick', async () => {
      const st = await call(base, token, 'ShareService', 'State');
      return st.picked && st;
    });
    assert.equal(picked.active, true);
    assert.equal(picked.note, 'standup.md');
    assert.equal(picked.noteTitle, 'standup');
    assert.ok(events.some((e) => e.name === 'share:state'));

    assert.equal(await call(base, token, 'ShareService', 'Capture'), null);
    const captured = await until('screen:captured', () => events.find((e) => e.name === 'screen:captured'));
    assert.equal(captured.data.ok, true, JSON.stringify(captured.data));
    assert.equal(captured.data.elapsedMs, 0);
    assert.equal(captured.data.errCode, '');
    const incoming = join(h.vault, '.pellinor', 'reel-incoming');
    assert.equal(join(captured.data.path, '..'), incoming);
    // The frame is filed into the note's reel and its staged copy cleared.
    const reel = join(h.vault, 'standup.assets', 'reel');
    await until('the frame in the reel', () => existsSync(reel) && readdirSync(reel).some((n) => n.endsWith('.heic')));
    assert.ok(!existsSync(captured.data.path));

    assert.equal(await call(base, token, 'ShareService', 'StopShare'), null);
    const ended = await until('the end of the share', async () => {
      const st = await call(base, token, 'ShareService', 'State');
      return !st.active && st;
    });
    assert.equal(ended.detail, '');
    assert.equal(ended.note, '');
    assert.equal(readdirSync(incoming).filter((n) => n.endsWith('.heic')).length, 0);
  } finally {
    stopEvents();
    await stopWindow(app, h);
  }
});
