// A share with sound end to end: the window program serving without a display
// records through the stand-in pn-screen, transcribes through the stand-in
// pn-audio when the share stops, files the transcript beside the note and
// indexes it; the agent server (`pellinor mcp` under the official MCP SDK
// client) finds its words and reads it back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { until } from '../harness.mjs';
import { BIN, callBridge, listen, makeHome, startWindow, stopWindow, toneWav } from '../headless.mjs';

async function call(base, token, type, method, args = []) {
  const res = await callBridge(base, token, type, method, args);
  assert.equal(res.status, 200, `${type}.${method}: ${res.body}`);
  return res.body;
}

test('a share with sound ends with a transcript beside the note that search and the agent server find', async () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  const h = makeHome('transcripts', 'standup.md', (vault) => writeFileSync(join(vault, 'standup.md'), '# Stand-up\n'));
  const tone = join(h.root, 'tone.wav');
  toneWav(tone);
  const env = { ...h.env, PELLINOR_STANDIN_AUDIO: tone };
  const app = startWindow(env);
  let stopEvents = () => {};
  let client;
  try {
    const { base, token } = await app.served;
    const events = [];
    stopEvents = await listen(base, token, events);
    await until('the vault', async () => (await call(base, token, 'VaultService', 'CurrentVault')) === h.vault);
    await call(base, token, 'VaultService', 'ReadNote', ['standup.md']);

    assert.equal(await call(base, token, 'ShareService', 'StartShare', [true, false]), null);
    await until('the pick', async () => (await call(base, token, 'ShareService', 'State')).picked);
    const staging = join(h.vault, '.pellinor', 'audio');
    const session = await until('the staged session', () =>
      existsSync(staging) && readdirSync(staging).find((n) => n.endsWith('.session.json')));
    assert.deepEqual(Object.keys(JSON.parse(readFileSync(join(staging, session), 'utf8'))), ['note', 'startedAt']);
    const stamp = session.slice(0, -'.session.json'.length);
    // Three seconds of sound at least: three words from the stand-in.
    await until('three seconds of sound', () => {
      const wav = join(staging, `${stamp}-system.wav`);
      return existsSync(wav) && readFileSync(wav).length > 44 + 3.2 * 32000;
    });
    assert.equal(await call(base, token, 'ShareService', 'StopShare'), null);

    const dir = join(h.vault, 'standup.assets', 'transcript');
    const name = `${stamp}-system.json`;
    await until('the transcript file', () => existsSync(join(dir, name)));
    const file = JSON.parse(readFileSync(join(dir, name), 'utf8'));
    assert.equal(file.schema, 1);
    assert.equal(file.source, 'system');
    assert.equal(file.model, 'stand-in');
    assert.match(file.caveat, /stand-in/);
    assert.equal(file.turns[0].text, 'word0');
    assert.equal(file.turns[1].speaker, 'S2');
    await until('the recording goes', () => !existsSync(join(staging, `${stamp}-system.wav`)));
    await until('reel:changed', () => events.some((e) => e.name === 'reel:changed'));

    const list = await call(base, token, 'ShareService', 'Transcripts', ['standup.md']);
    assert.deepEqual(list.map((t) => [t.vaultPath, t.label]), [[`standup.assets/transcript/${name}`, 'Shared window']]);

    const transport = new StdioClientTransport({ command: BIN, args: ['mcp'], env, stderr: 'pipe' });
    client = new Client({ name: 'pellinor-e2e', version: '1.0.0' });
    await client.connect(transport);
    const found = await client.callTool({ name: 'search_transcripts', arguments: { query: 'word2' } });
    assert.ok(!found.isError, JSON.stringify(found));
    assert.deepEqual(found.structuredContent.hits.map((x) => [x.note, x.path, x.source]),
      [['standup.md', `standup.assets/transcript/${name}`, 'system']]);
    const read = await client.callTool({ name: 'read_transcript', arguments: { path: `standup.assets/transcript/${name}` } });
    assert.ok(!read.isError, JSON.stringify(read));
    assert.equal(read.structuredContent.label, 'Shared window');
    assert.match(read.structuredContent.text, /^S1: word0\n\nS2: word1\n\nS1: word2/);
    const listed = await client.callTool({ name: 'list_transcripts', arguments: { note: 'standup.md' } });
    assert.equal(listed.structuredContent.transcripts[0].turns, file.turns.length);
  } finally {
    stopEvents();
    if (client) await client.close();
    await stopWindow(app, h);
  }
});
