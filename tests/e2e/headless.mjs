// The window program serving without a display, driven over its bridge and
// event stream as the page would: a private home with the terms accepted and a
// remembered vault, the program started on it, bridge calls and the events.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const BIN = process.env.PELLINOR_BIN;

// The bridge's method id: FNV-1a (32 bits) of the qualified method name.
export function methodId(type, method) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(`pellinor/services.${type}.${method}`)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// A home whose settings accept the terms and remember vault/lastNote; fill
// writes the vault's files. Returns the folders and the program's environment.
export function makeHome(name, lastNote, fill) {
  const root = mkdtempSync(join(tmpdir(), `pellinor-e2e-${name}-`));
  const home = join(root, 'home');
  const vault = join(root, 'vault');
  const config = join(home, '.config', 'Pellinor');
  mkdirSync(config, { recursive: true });
  mkdirSync(vault, { recursive: true });
  fill(vault);
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ acceptedTermsVersion: 2 }, null, 2));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ lastVault: vault, lastNote }, null, 2));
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

// Starts the window program; served resolves with its address and token.
export function startWindow(env) {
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

// Ends the program and removes its home.
export async function stopWindow(app, home) {
  if (app.child.exitCode === null) {
    const exited = new Promise((r) => app.child.once('exit', r));
    app.child.kill('SIGTERM');
    await exited;
  }
  rmSync(home.root, { recursive: true, force: true });
}

// Collects the events the program sends as {name, data}; returns the stop.
export async function listen(base, token, events) {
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

// One bridge call: its status, and the JSON result or the error's text.
export async function callBridge(base, token, type, method, args = []) {
  const res = await fetch(`${base}/bridge`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: methodId(type, method), args }),
  });
  const text = await res.text();
  return { status: res.status, body: res.status === 200 ? JSON.parse(text) : text };
}

// Ten seconds of a 440 Hz tone, 16-bit mono at 16 kHz, for the stand-in
// pn-screen to replay as the shared window's sound.
export function toneWav(path) {
  const rate = 16000;
  const n = rate * 10;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  writeFileSync(path, b);
}
