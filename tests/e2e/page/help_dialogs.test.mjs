// The help dialogs end to end: the real pellinor without a display, its page
// in Debian's Chromium, and a loopback relay standing in for the maker's. The
// Help menu's events are delivered on the page's own event stream.
import assert from 'node:assert/strict';
import { createDecipheriv } from 'node:crypto';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { deliverEvent, keepEvents, startWindow, until } from '../harness.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');
const shot = (page, name) => page.screenshot({ path: join(ARTIFACTS, `help-${name}.png`) });

let w;
let page;
let relay;
let relayURL;
const uploads = [];
let refuseNextUpload = false;

const deliver = (name) => deliverEvent(page, name);

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text) {
    value = (value << 5) | alphabet.indexOf(ch);
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

before(async () => {
  relay = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/v1/probe') {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('no such endpoint\n');
      } else if (req.method === 'PUT' && req.url.startsWith('/v1/support/') && refuseNextUpload) {
        refuseNextUpload = false;
        res.writeHead(503, { 'Content-Type': 'text/plain' }).end('busy\n');
      } else if (req.method === 'PUT' && req.url.startsWith('/v1/support/')) {
        uploads.push({ id: req.url.slice('/v1/support/'.length), type: req.headers['content-type'], body: Buffer.concat(chunks) });
        res.writeHead(204).end();
      } else {
        res.writeHead(400).end();
      }
    });
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  relayURL = `http://127.0.0.1:${relay.address().port}`;

  w = await startWindow({ 'Inbox.md': 'Loose thoughts.\n' }, 'Inbox.md', { viewport: { width: 1100, height: 900 } });
  page = w.page;
  await keepEvents(page);
  await page.goto(w.url);
  const gate = page.getByRole('dialog', { name: 'Terms of Use' });
  await gate.getByLabel('I have read and agree to these terms').check();
  await gate.getByRole('button', { name: 'Agree and continue' }).click();
  await gate.waitFor({ state: 'detached' });
  // Everything this run sends goes to the loopback relay.
  const settingsFile = join(w.env.XDG_CONFIG_HOME, 'Pellinor', 'settings.json');
  const settings = JSON.parse(readFileSync(settingsFile, 'utf8'));
  // Replaced whole, never rewritten in place: the page's start-up reads the
  // settings at the same time, and a half-written file reads as a first run.
  writeFileSync(`${settingsFile}.tmp`, JSON.stringify({ ...settings, relayURL }, null, 2));
  renameSync(`${settingsFile}.tmp`, settingsFile);
  await until('the event stream is open', () => page.evaluate(() => window.__pellinorEvents?.readyState === 1));
});

after(async () => {
  await w?.close();
  relay?.close();
});

test('diagnostics: facts, a relay probe, the live log and a sealed upload only the code opens', async () => {
  await deliver('diagnostics:open');
  const dialog = page.getByRole('dialog', { name: 'Diagnostics' });
  await dialog.waitFor();
  await until('facts shown', async () => (await dialog.textContent()).includes('Phone relay'));
  const text = await dialog.textContent();
  for (const heading of ['This build', 'Vault', 'Displays', 'Helpers', 'Phone relay', 'Probes', 'Log', 'Sending this to support'])
    assert.ok(await dialog.getByRole('heading', { name: heading, exact: true }).isVisible(), heading);
  assert.match(text, /Not the default\. Self-hosted or redirected in settings\.json\./);
  assert.match(text, /not checked/);

  const probe = dialog.locator('.probe').filter({ hasText: 'Check the phone relay' });
  await probe.getByRole('button', { name: 'Run' }).click();
  await until('relay probe answered', async () => (await probe.textContent()).includes('PASS — The relay answered.'));
  assert.ok(await probe.getByRole('button', { name: 'Run again' }).isEnabled());
  assert.match(await probe.textContent(), /the Pellinor relay/);
  // The facts follow the probe; without a window of its own the program sees no screen.
  const fact = (label) => dialog.locator('.fact').filter({ has: page.locator('dt', { hasText: label }) });
  await until('reachability follows the probe', async () => (await fact('Reachability').textContent()).includes('The relay answered.'));
  assert.match(await fact('Displays').textContent(), /^Displaysno display: Pellinor runs in a browser$/);

  // The program's own log lines arrive in the log block.
  const log = dialog.getByLabel('Application log');
  await until('log lines shown', async () => (await log.count()) > 0 && (await log.textContent()).length > 0);
  await dialog.getByLabel('Filter the log').fill('no line says this');
  await dialog.getByText('Nothing matches that filter.').waitFor();
  await dialog.getByLabel('Filter the log').fill('');
  await shot(page, 'diagnostics');
  await fact('Displays').scrollIntoViewIfNeeded();
  await shot(page, 'diagnostics-facts');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, 'diagnostics-facts-dark');
  await page.emulateMedia({ colorScheme: 'light' });

  await dialog.getByRole('button', { name: 'Send the full log…' }).click();
  const what = dialog.getByRole('group', { name: 'What will be sent' });
  await what.waitFor();
  const listed = await what.textContent();
  assert.match(listed, new RegExp(`to ${relayURL.replace(/[.]/g, '\\.')}, encrypted`));
  for (const name of ['Pellinor.log', 'diagnostics.txt', 'machine.json', 'settings.json', 'about.json']) assert.ok(listed.includes(name), name);
  await shot(page, 'send-preview');
  // A refused upload is said beside the send button, which takes the focus.
  refuseNextUpload = true;
  await what.getByRole('button', { name: 'Encrypt and send' }).click();
  const sendError = dialog.locator('.send-error');
  await sendError.waitFor();
  assert.ok(await sendError.evaluate((el) => el === document.activeElement));
  assert.ok(await sendError.evaluate((el) => el.previousElementSibling.textContent.includes('Send the full log…')));
  await shot(page, 'send-failed');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, 'send-failed-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await dialog.getByRole('button', { name: 'Send the full log…' }).click();
  await what.getByRole('button', { name: 'Encrypt and send' }).click();
  const codeBlock = dialog.getByLabel('Support code');
  await codeBlock.waitFor();
  const code = (await codeBlock.textContent()).trim();
  assert.equal(code.length, 76);
  await shot(page, 'sent');

  // What the relay holds opens with the code and nothing else.
  assert.equal(uploads.length, 1);
  const up = uploads[0];
  assert.equal(up.type, 'application/octet-stream');
  const bytes = base32Decode(code.slice(3).replaceAll('-', ''));
  const id = bytes.subarray(0, 6);
  const key = bytes.subarray(6, 38);
  assert.deepEqual(base32Decode(up.id), id);
  const env = up.body;
  assert.equal(env.subarray(0, 5).toString('latin1'), 'PNC1\x01');
  const nonce = env.subarray(5, 17);
  const tag = env.subarray(env.length - 16);
  const decipher = createDecipheriv('aes-256-gcm', key, nonce);
  decipher.setAAD(Buffer.concat([env.subarray(0, 5), Buffer.from(up.id)]));
  decipher.setAuthTag(tag);
  const plain = Buffer.concat([decipher.update(env.subarray(17, env.length - 16)), decipher.final()]);
  const metaLength = plain.readUInt32BE(0);
  assert.equal(plain.subarray(4, 4 + metaLength).toString(), '{"kind":"support"}');
  assert.equal(plain.subarray(4 + metaLength, 4 + metaLength + 2).toString(), 'PK');

  await dialog.getByRole('button', { name: 'Done' }).click();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('privacy: no number yet, and switching statistics off is stored', async () => {
  await deliver('privacy:open');
  const dialog = page.getByRole('dialog', { name: 'Privacy' });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /This computer's number: none yet/);
  assert.ok(await dialog.getByRole('button', { name: 'Reset' }).isDisabled());
  const box = dialog.getByLabel('Send usage statistics');
  assert.ok(await box.isChecked());
  await box.uncheck();
  const settingsFile = join(w.env.XDG_CONFIG_HOME, 'Pellinor', 'settings.json');
  await until('opt-out stored', () => JSON.parse(readFileSync(settingsFile, 'utf8')).statisticsOff === true);
  assert.ok(!(await box.isChecked()));
  await shot(page, 'privacy');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('contact and assistant connection show their drafts and texts', async () => {
  await deliver('support:contact');
  const contact = page.getByRole('dialog', { name: 'Contact support' });
  await contact.waitFor();
  const text = await contact.textContent();
  assert.match(text, /Support code, if you sent a log from Help > Diagnostics:/);
  for (const name of ['Close', 'Copy address', 'Copy details', 'Open in mail app'])
    assert.ok(await contact.getByRole('button', { name }).isVisible(), name);
  await shot(page, 'contact');
  await page.keyboard.press('Escape');
  await contact.waitFor({ state: 'detached' });

  await deliver('mcp:setup');
  const mcp = page.getByRole('dialog', { name: 'Connect an AI assistant' });
  await mcp.waitFor();
  await until('setup answered', async () => (await mcp.textContent()).includes('Copy JSON'));
  const mtext = await mcp.textContent();
  assert.ok(mtext.includes(w.vault), 'names the remembered vault');
  assert.match(mtext, /"mcpServers": \{/);
  assert.match(mtext, /claude mcp add pellinor -- "/);
  assert.ok(!/copied aside|copy aside/i.test(mtext), 'claims no copies of replaced files');
  await shot(page, 'mcp-setup');
  await mcp.getByRole('button', { name: 'Close' }).click();
  await mcp.waitFor({ state: 'detached' });
});
