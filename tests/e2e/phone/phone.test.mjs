// Phone capture end to end: the window program serving without a display opens
// a capture through its bridge; a phone written apart from it reads the link
// out of the QR picture (through pn-vision), derives the keys, checks the slot
// record and uploads sealed photos to a loopback relay; the program files them
// into the open note and says "phone:landed".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from '../harness.mjs';
import { BIN, callBridge, listen, makeHome, startWindow, stopWindow } from '../headless.mjs';
import { phoneFromLink, startRelay } from './relay.mjs';

const VISION = process.env.PELLINOR_PN_VISION;
const PHOTO = new URL('../../../helpers/pn-vision/testdata/rotated6.jpg', import.meta.url);

async function call(base, token, type, method, args = []) {
  const res = await callBridge(base, token, type, method, args);
  assert.equal(res.status, 200, `${type}.${method}: ${res.body}`);
  return res.body;
}

// The text of the QR code in a PNG, as a phone camera would read it.
function readQr(png, dir) {
  const file = join(dir, 'qr.png');
  writeFileSync(file, png);
  const out = JSON.parse(execFileSync(VISION, ['analyze', '--in', file]).toString().trim().split('\n').pop());
  assert.equal(out.ok, true, JSON.stringify(out));
  const qr = out.data.detected.find((d) => d.type === 'qr');
  assert.ok(qr, `no QR code read: ${JSON.stringify(out.data.detected)}`);
  return qr.value;
}

test('photos sealed by an independent phone land in the open note', { timeout: 90_000 }, async () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  assert.ok(VISION, 'PELLINOR_PN_VISION names the built pn-vision');
  const relay = await startRelay();
  const h = makeHome('phone', 'standup.md', (vault) => writeFileSync(join(vault, 'standup.md'), '# Stand-up\n'));
  const settings = join(h.env.XDG_CONFIG_HOME, 'Pellinor', 'settings.json');
  writeFileSync(settings, JSON.stringify({ relayURL: `${relay.url}/`, acceptedTermsVersion: 2 }, null, 2));
  const app = startWindow(h.env);
  let stopEvents = () => {};
  try {
    const { base, token } = await app.served;
    const events = [];
    stopEvents = await listen(base, token, events);
    await until('the vault', async () => (await call(base, token, 'VaultService', 'CurrentVault')) === h.vault);
    await call(base, token, 'VaultService', 'ReadNote', ['standup.md']);

    const started = await call(base, token, 'PhoneService', 'StartCapture');
    assert.equal(started.notePath, 'standup.md');
    assert.equal(started.expiresInSeconds, 300);
    assert.equal(started.slotError, '');
    assert.deepEqual(await call(base, token, 'PhoneService', 'Pending'), [started.captureID]);
    const note = readFileSync(join(h.vault, 'standup.md'), 'utf8');
    assert.match(note, new RegExp(`\\(\\./standup\\.assets/reel/${started.captureID}\\.jpg\\)`));

    // The phone: link from the picture, keys from the link.
    const link = readQr(Buffer.from(started.qr, 'base64'), h.root);
    assert.ok(link.startsWith(`${relay.url}/c#v1.`), link);
    const phone = await phoneFromLink(link);
    assert.equal(phone.id, started.captureID);
    assert.equal(phone.captureKey.length, 32);

    // The slot record opens with the phone's keys and names the note.
    const slot = relay.slots.get(phone.token);
    assert.ok(slot, `no slot under the phone's token; requests: ${relay.requests}`);
    const record = await phone.open(phone.id, slot);
    assert.equal(record.payload.length, 0);
    const meta = JSON.parse(record.metadata);
    assert.deepEqual(Object.keys(meta).slice(0, 3), ['captureID', 'openedAt', 'noteTitle']);
    assert.equal(meta.captureID, phone.id);
    assert.equal(meta.noteTitle, 'standup');
    assert.match(meta.openedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);

    const photo = readFileSync(PHOTO);
    relay.put(phone.token, 1, await phone.seal(phone.id, '{"taken":"phone"}', photo));
    const landed = await until('phone:landed', () => events.find((e) => e.name === 'phone:landed'));
    assert.deepEqual(landed.data, {
      captureID: phone.id,
      ok: true,
      vaultPath: `standup.assets/reel/${phone.id}.jpg`,
    });
    const reel = join(h.vault, 'standup.assets', 'reel');
    assert.ok(readFileSync(join(reel, `${phone.id}.jpg`)).equals(photo));
    assert.equal(readFileSync(join(reel, `${phone.id}.json`), 'utf8'), '{"taken":"phone"}');
    await until('photo 1 deleted on the relay', () => !relay.photos.has(`${phone.token} 1`));

    // The reel takes further photos, each sealed for its own number.
    assert.equal(meta.maxPhotos, 20);
    assert.equal(meta.extraWindowSeconds, 90);
    const jpegs = () => readdirSync(reel).filter((f) => f.endsWith('.jpg')).length;
    const before = jpegs();
    relay.put(phone.token, 2, await phone.seal(`${phone.id}/2`, '', photo));
    await until('photo 2 in the reel', () => jpegs() > before);
    await until('photo 2 deleted on the relay', () => !relay.photos.has(`${phone.token} 2`));
    await call(base, token, 'PhoneService', 'Cancel', [phone.id]);
    await until('the capture to end', async () => (await call(base, token, 'PhoneService', 'Pending')).length === 0);
    assert.equal(events.filter((e) => e.name === 'phone:landed').length, 1);
  } finally {
    stopEvents();
    await stopWindow(app, h);
    await relay.close();
  }
});
