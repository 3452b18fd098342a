// An assistant's delete request end to end: filed through `pellinor mcp` (the
// official MCP SDK client over stdio), seen by the window program serving
// without a display, approved through its bridge as the page would, and read
// back by the assistant. Real files throughout: the vault, the request folder,
// the note and its sidecar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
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
  const root = mkdtempSync(join(tmpdir(), 'pellinor-e2e-requests-'));
  const home = join(root, 'home');
  const vault = join(root, 'vault');
  const config = join(home, '.config', 'Pellinor');
  mkdirSync(config, { recursive: true });
  mkdirSync(join(vault, 'old.assets', 'reel'), { recursive: true });
  writeFileSync(join(vault, 'old.md'), '# Old meeting\n\nNothing worth keeping.\n');
  writeFileSync(join(vault, 'old.assets', 'reel', 'slide.png'), 'png');
  writeFileSync(join(vault, 'keep.md'), '# Keep\n');
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ acceptedTermsVersion: 2 }, null, 2));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ lastVault: vault, lastNote: 'keep.md' }, null, 2));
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

// The window program without a display; resolves with its address and token.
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

// Collects the names of the events the window program sends.
async function listen(base, token, names) {
  const ctl = new AbortController();
  const res = await fetch(`${base}/events`, { headers: { Authorization: `Bearer ${token}` }, signal: ctl.signal });
  assert.equal(res.status, 200);
  (async () => {
    let buf = '';
    try {
      for await (const chunk of res.body) {
        buf += Buffer.from(chunk).toString();
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, i);
          buf = buf.slice(i + 1);
          if (line.startsWith('event: ')) names.push(line.slice(7).trim());
        }
      }
    } catch {
      // aborted at the end of the test
    }
  })();
  return () => ctl.abort();
}

async function call(base, token, type, method, args) {
  const res = await fetch(`${base}/bridge`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: methodId(type, method), args }),
  });
  const text = await res.text();
  return { status: res.status, body: res.status === 200 ? JSON.parse(text) : text };
}

test('a delete request filed by an assistant is approved in the window and the note is gone', async () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  const h = makeHome();
  const app = startWindow(h.env);
  let stopEvents = () => {};
  let client;
  try {
    const { base, token } = await app.served;
    const events = [];
    stopEvents = await listen(base, token, events);
    // The vault-opened hook ran: the prompt templates are in the vault.
    await until('the prompt templates', () => existsSync(join(h.vault, '_ai-prompts', 'PROMPT.md')));

    const transport = new StdioClientTransport({ command: BIN, args: ['mcp'], env: h.env, stderr: 'pipe' });
    client = new Client({ name: 'pellinor-e2e', version: '1.0.0' });
    await client.connect(transport);
    const filed = await client.callTool({ name: 'request_delete', arguments: { path: 'old.md', reason: 'a duplicate' } });
    assert.ok(!filed.isError, JSON.stringify(filed));
    const id = filed.structuredContent.id;
    assert.match(id, /^req_\d{23}_[0-9a-f]{8}$/);

    await until('requests:changed', () => events.includes('requests:changed'));
    const pending = await call(base, token, 'RequestService', 'Pending', []);
    assert.equal(pending.status, 200);
    assert.deepEqual(pending.body.map((r) => [r.id, r.path, r.status, r.reason]), [[id, 'old.md', 'pending', 'a duplicate']]);

    // Approving another path than the file names is refused and deletes nothing.
    const wrong = await call(base, token, 'RequestService', 'Approve', [id, 'keep.md']);
    assert.equal(wrong.status, 422);
    assert.equal(wrong.body, 'This request now names old.md, not keep.md. Look at it again before you answer.');
    assert.ok(existsSync(join(h.vault, 'keep.md')));

    const approved = await call(base, token, 'RequestService', 'Approve', [id, 'old.md']);
    assert.equal(approved.status, 200, approved.body);
    assert.ok(!existsSync(join(h.vault, 'old.md')));
    assert.ok(!existsSync(join(h.vault, 'old.assets')));
    assert.ok(existsSync(join(h.vault, 'keep.md')));
    const file = JSON.parse(readFileSync(join(h.vault, '.pellinor', 'requests', `${id}.json`), 'utf8'));
    assert.equal(file.status, 'approved');
    assert.equal(file.detail, 'Deleted old.md');
    assert.match(file.resolvedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    const answer = await client.callTool({ name: 'check_request', arguments: { id } });
    assert.equal(answer.structuredContent.status, 'approved');
    assert.equal(answer.structuredContent.detail, 'Deleted old.md');

    const again = await call(base, token, 'RequestService', 'Approve', [id, 'old.md']);
    assert.equal(again.status, 422);
    assert.equal(again.body, 'this request was already approved');
    const none = await call(base, token, 'RequestService', 'Pending', []);
    assert.deepEqual(none.body, []);
  } finally {
    stopEvents();
    if (client) await client.close();
    if (app.child.exitCode === null) {
      const exited = new Promise((r) => app.child.once('exit', r));
      app.child.kill('SIGTERM');
      await exited;
    }
    rmSync(h.root, { recursive: true, force: true });
  }
});
