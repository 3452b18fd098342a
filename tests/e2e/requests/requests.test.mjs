// An assistant's delete request end to end: filed through `pellinor mcp` (the
// official MCP SDK client over stdio), seen by the window program serving
// without a display, approved through its bridge as the page would, and read
// back by the assistant. Real files throughout: the vault, the request folder,
// the note and its sidecar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { until } from '../harness.mjs';
import { BIN, callBridge as call, listen, makeHome, startWindow, stopWindow } from '../headless.mjs';

test('a delete request filed by an assistant is approved in the window and the note is gone', async () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  const h = makeHome('requests', 'keep.md', (vault) => {
    mkdirSync(join(vault, 'old.assets', 'reel'), { recursive: true });
    writeFileSync(join(vault, 'old.md'), '# Old meeting\n\nNothing worth keeping.\n');
    writeFileSync(join(vault, 'old.assets', 'reel', 'slide.png'), 'png');
    writeFileSync(join(vault, 'keep.md'), '# Keep\n');
  });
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

    await until('requests:changed', () => events.some((e) => e.name === 'requests:changed'));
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
    await stopWindow(app, h);
  }
});
