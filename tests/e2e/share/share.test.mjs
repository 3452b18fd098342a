// A share end to end: the window program serving without a display starts the
// stand-in pn-screen through its bridge, as the page would, into the open
// note; a capture request comes back as "screen:captured" on the event stream,
// and the share stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from '../harness.mjs';

const BIN = process.env.PELLINOR_BIN;

// The bridge's method id: FNV-1a (32 bits) of the qualified method name.
function methodId(type, method) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(`pellinor/services.${type}.${method}`)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'pellinor-e2e-share-'));
  const home = join(root, 'home');
  const vault = join(root, 'vault');
  const config = join(home, '.config', 'Pellinor');
  mkdirSync(config, { recursive: true });
  mkdirSync(vault, { recursive: true });
  writeFileSync(join(vault, 'standup.md'), '# Stand-up\n');
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ acceptedTermsVersion: 2 }, null, 2));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ lastVault: vault, lastNote: 'standup.md' }, null, 2));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_STATE_HOME: join(home, '.state'),
    XDG_DATA_HOME: join(home, '.data'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    TZ: 'Europe/Berlin',
    LC_ALL: 'C.UTF-8',
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return { root, vault, env };
}

function startWindow(env) {
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const served = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/serving its window at (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9A-Za-z_-]+)/);
      if (m) resolve({ base: m[1], token: m[2] });
    });
    child.on('exit', (code) => reject(new Error(`pellinor exited with ${code}: ${err}`)));
  });
  return { child, served };
}

// Collects the events the window program sends, with their data.
async function listen(base, token, events) {
  const ctl = new AbortController();
  const res = await fetch(`${base}/events`, { headers: { Authorization: `Bearer ${token}` }, signal: ctl.signal });
  assert.equal(res.status, 200);
  (async () => {
    let buf = '';
    let name = '';
    try {
      for await (const chunk of res.body) {
        buf += Buffer.from(chunk).toString();
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, i);
          buf = buf.slice(i + 1);
          if (line.startsWith('event: ')) name = line.slice(7).trim();
          else if (line.startsWith('data: ')) events.push({ name, data: JSON.parse(line.slice(6)) });
        }
      }
    } catch {
      // aborted at the end of the test
    }
  })();
  return () => ctl.abort();
}

async function call(base, token, type, method, args = []) {
  const res = await fetch(`${base}/bridge`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: methodId(type, method), args }),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${type}.${method}: ${text}`);
  return JSON.parse(text);
}

test('a share into the open note answers a capture request on the event stream and stops', async () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  const h = makeHome();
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
    assert.ok(existsSync(captured.data.path));

    assert.equal(await call(base, token, 'ShareService', 'StopShare'), null);
    const ended = await until('the end of the share', async () => {
      const st = await call(base, token, 'ShareService', 'State');
      return !st.active && st;
    });
    assert.equal(ended.detail, '');
    assert.equal(ended.note, '');
    assert.ok(readdirSync(incoming).length >= 1);
  } finally {
    stopEvents();
    if (app.child.exitCode === null) {
      const exited = new Promise((r) => app.child.once('exit', r));
      app.child.kill('SIGTERM');
      await exited;
    }
    rmSync(h.root, { recursive: true, force: true });
  }
});
