// The reel end to end: the stand-in pn-screen replays three slides drawn for
// the test as the shared window's frames; the window program files them into
// the open note's reel, the real pn-vision reads them, their sidecars land
// beside them and their words reach the search index.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from '../harness.mjs';
import { BIN, callBridge, listen, makeHome, startWindow, stopWindow } from '../headless.mjs';

async function call(base, token, type, method, args = []) {
  const res = await callBridge(base, token, type, method, args);
  assert.equal(res.status, 200, `${type}.${method}: ${res.body}`);
  return res.body;
}

const reelPictures = (dir) => (existsSync(dir) ? readdirSync(dir).filter((n) => /\.(heic|png|jpe?g)$/i.test(n)) : []);

test('shared slides are filed, read by pn-vision and found by search', async () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  assert.ok(process.env.PELLINOR_REEL_SLIDES, 'PELLINOR_REEL_SLIDES names the slide generator');
  const h = makeHome('reel', 'standup.md', (vault) => writeFileSync(join(vault, 'standup.md'), '# Stand-up\n'));
  const slides = join(h.root, 'slides');
  mkdirSync(slides);
  execFileSync(process.env.PELLINOR_REEL_SLIDES, [slides]);
  assert.equal(readdirSync(slides).length, 3);
  const app = startWindow({ ...h.env, PELLINOR_STANDIN_PICTURES: slides, PELLINOR_STANDIN_FRAME_MS: '1500' });
  let stopEvents = () => {};
  try {
    const { base, token } = await app.served;
    const events = [];
    stopEvents = await listen(base, token, events);
    await until('the vault', async () => (await call(base, token, 'VaultService', 'CurrentVault')) === h.vault);
    await call(base, token, 'VaultService', 'ReadNote', ['standup.md']);
    await until('the first index', async () => (await call(base, token, 'VaultService', 'Search', ['stand'])).length > 0);
    for (const word of ['marmalade', 'xylophone', 'walrus'])
      assert.deepEqual(await call(base, token, 'VaultService', 'Search', [word]), [], `${word} is on no note`);

    assert.equal(await call(base, token, 'ShareService', 'StartShare', [false, false]), null);
    const reel = join(h.vault, 'standup.assets', 'reel');
    await until('three frames in the reel', () => reelPictures(reel).length >= 3);
    assert.equal(await call(base, token, 'ShareService', 'StopShare'), null);
    await until('the end of the share', async () => !(await call(base, token, 'ShareService', 'State')).active);

    // Every filed frame gets its sidecar from the real helper.
    const frames = reelPictures(reel);
    const sidecars = await until('a sidecar per frame', () => {
      const all = frames.map((f) => join(reel, f.replace(/\.[^.]+$/, '.ocr.json')));
      return all.every((p) => existsSync(p)) && all.map((p) => JSON.parse(readFileSync(p, 'utf8')));
    });
    for (const s of sidecars) {
      assert.notEqual(s.engine, '', JSON.stringify(s));
      assert.equal(s.linksRevision, 1);
    }
    const text = sidecars.map((s) => s.text).join('\n');
    assert.match(text, /Marmalade/);
    assert.match(text, /Xylophone/);
    assert.match(text, /Walrus/);
    assert.equal(readdirSync(join(h.vault, '.pellinor', 'reel-incoming')).filter((n) => n.endsWith('.heic')).length, 0);

    // The words that stand only on slides are found in the note.
    for (const word of ['marmalade', 'xylophone', 'walrus']) {
      const hits = await until(`${word} in the index`, async () => {
        const found = await call(base, token, 'VaultService', 'Search', [word]);
        return found.length > 0 && found;
      });
      assert.equal(hits[0].path, 'standup.md');
    }

    // The reel shown lists the frames, and the links read off the slides: the
    // QR code exact, the web address by OCR.
    const listed = await call(base, token, 'ShareService', 'ReelFrames');
    assert.equal(listed.length, frames.length);
    assert.ok(listed.every((f) => f.analyzed && f.vaultPath.startsWith('standup.assets/reel/')));
    assert.ok(listed.every((f) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(f.capturedAt)), JSON.stringify(listed));
    const links = await call(base, token, 'ShareService', 'ReelLinks');
    const qr = links.find((l) => l.value === 'https://example.org/survey');
    assert.ok(qr && qr.exact && qr.type === 'qr', JSON.stringify(links));
    assert.ok(links.some((l) => l.value.includes('example.com/notes/q3')), JSON.stringify(links));
    assert.ok(events.some((e) => e.name === 'reel:changed'));
  } finally {
    stopEvents();
    await stopWindow(app, h);
  }
});
