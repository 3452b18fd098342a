// What the page's end-to-end tests share: a temporary vault and home, the
// real pellinor serving it without a display, and Debian's Chromium.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { startWindow as startProgram } from './headless.mjs';

const BIN = process.env.PELLINOR_BIN;
const CHROMIUM = process.env.PELLINOR_CHROMIUM ?? '/usr/bin/chromium';
// A bound, not a timing: a busy machine running the suites side by side can
// take many seconds to read a frame with pn-vision.
const WAIT_MS = 60_000;

// Polls until check() returns a truthy value; the wait is only a bound.
export async function until(what, check, waitMs = WAIT_MS) {
  const end = Date.now() + waitMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what} (last: ${last})`);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A solid-colour RGB picture of the given size, as PNG bytes.
export function png(width, height, [r, g, b] = [42, 111, 176]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Starts pellinor on a vault made of files (vault path → text or bytes), with
// lastNote remembered, and Chromium with a blank page; url is the window's
// address with its token. With firstRun nothing is remembered: the program
// starts as on a new machine. settings is the settings file; without it a
// remembered vault comes with setup done, so no first-run view covers the window.
export async function startWindow(
  files,
  lastNote,
  { viewport = { width: 1100, height: 700 }, env: extra = {}, firstRun = false, settings = null } = {},
) {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  const root = mkdtempSync(join(tmpdir(), 'pellinor-e2e-'));
  const dirs = {};
  for (const name of ['home', 'config', 'state', 'data', 'documents', 'runtime', 'browser']) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name], { recursive: true, mode: 0o700 });
  }
  const vault = join(root, 'vault');
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(dirname(join(vault, rel)), { recursive: true });
    writeFileSync(join(vault, rel), content);
  }
  mkdirSync(join(dirs.config, 'Pellinor'), { recursive: true });
  if (!firstRun) {
    writeFileSync(join(dirs.config, 'Pellinor', 'prefs.json'), JSON.stringify({ lastVault: vault, lastNote }, null, 2));
  }
  const stored = settings ?? (firstRun ? null : { onboardedVersion: 1 });
  if (stored) writeFileSync(join(dirs.config, 'Pellinor', 'settings.json'), JSON.stringify(stored, null, 2));

  const env = {
    // No PELLINOR_PN_* variables: the program finds its helpers beside itself, as built.
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_STATE_HOME: dirs.state,
    XDG_DATA_HOME: dirs.data,
    XDG_DOCUMENTS_DIR: dirs.documents,
    XDG_RUNTIME_DIR: dirs.runtime,
    TZ: 'Europe/Berlin',
    LC_ALL: 'C.UTF-8',
    // Stand-in settings a test adds, such as the pictures pn-screen replays.
    ...extra,
  };
  const app = startProgram(env);
  const { base, token } = await app.served;
  const url = `${base}/?token=${token}`;
  const context = await chromium.launchPersistentContext(dirs.browser, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());

  const close = async () => {
    await context.close();
    if (app.child.exitCode === null && app.child.signalCode === null) {
      const exited = new Promise((r) => app.child.once('exit', r));
      app.child.kill('SIGTERM');
      await exited;
    }
    rmSync(root, { recursive: true, force: true });
  };
  return { page, url, vault, env, dirs, close, program: app.child };
}

// startWindow, then the page opened past the terms gate; pageErrors collects
// the page's uncaught errors.
export async function openWindow(files, lastNote, options = {}) {
  const w = await startWindow(files, lastNote, options);
  const pageErrors = [];
  w.page.on('pageerror', (e) => pageErrors.push(String(e)));
  await w.page.goto(w.url);
  const gate = w.page.getByRole('dialog', { name: 'Terms of Use' });
  await gate.getByLabel('I have read and agree to these terms').check();
  await gate.getByRole('button', { name: 'Agree and continue' }).click();
  await gate.waitFor({ state: 'detached' });
  return { ...w, pageErrors };
}

// The editor's text, line by line as the editor draws it (chips show as chips).
export async function editorText(page) {
  return (await page.locator('.cm-content .cm-line').allTextContents()).join('\n');
}

export async function footerPath(page) {
  return (await page.locator('.footer-path').textContent()) ?? '';
}

// Opens a note through the quick switcher and waits until it is the open note.
export async function openByName(page, name, path) {
  await page.keyboard.press('Control+o');
  const dialog = page.getByRole('dialog', { name: 'Switch note' });
  await dialog.getByRole('textbox').fill(name);
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await until(`${path} open`, async () => (await footerPath(page)) === path);
}

// Keeps the page's event stream where deliverEvent can reach it, as the menus'
// events arrive on it; call before the page loads.
export async function keepEvents(page) {
  await page.addInitScript(() => {
    const Original = window.EventSource;
    window.EventSource = class extends Original {
      constructor(...args) {
        super(...args);
        window.__pellinorEvents = this;
      }
    };
  });
}

// Delivers an event with an empty body on the stream kept by keepEvents.
export function deliverEvent(page, name) {
  return page.evaluate((n) => window.__pellinorEvents.dispatchEvent(new MessageEvent(n, { data: '{}' })), name);
}
