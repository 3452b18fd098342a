// `pellinor summarise` end to end: the real program and the real pn-llm on the
// engine's tiny snapshot (placed at a pinned id, so nothing is downloaded)
// summarise a temporary vault's notes with material into an output folder,
// resume without redoing them, and split a meeting into parts on request;
// the vault's files stay byte for byte as they were.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { BIN, makeHome } from '../headless.mjs';

const TINY = 'mlx-community/gemma-4-e4b-it-4bit';

// Every entry below dir with its kind, mode, time and bytes.
function tree(dir, prefix = '') {
  const out = {};
  for (const name of readdirSync(dir).sort()) {
    const rel = prefix + name;
    const st = lstatSync(join(dir, name));
    if (st.isDirectory()) {
      out[rel + '/'] = `dir ${st.mode.toString(8)}`;
      Object.assign(out, tree(join(dir, name), rel + '/'));
    } else {
      out[rel] = `${st.mode.toString(8)} ${st.mtimeMs} ${readFileSync(join(dir, name)).toString('base64')}`;
    }
  }
  return out;
}

function transcript(turns) {
  return JSON.stringify(
    {
      schema: 1,
      source: 'system',
      label: 'Shared window',
      recordedAt: '2026-12-01T09:00:00+01:00',
      durationSeconds: 150,
      engine: 'pn-audio',
      model: 'parakeet-tdt-0.6b-v3',
      confidence: 0.9,
      speakers: 2,
      speakerLabelsApproximate: true,
      attribution: 'credits',
      caveat: 'Transcribed automatically on this computer by a speech model.',
      turns,
    },
    null,
    2,
  );
}

function summarise(env, args) {
  const r = spawnSync(BIN, ['summarise', ...args], { env, encoding: 'utf8', timeout: 240_000 });
  assert.equal(r.error, undefined, String(r.error));
  return r;
}

test('summarise writes each note with material into --out and leaves the vault untouched', () => {
  assert.ok(BIN, 'PELLINOR_BIN names the built pellinor');
  assert.ok(process.env.PELLINOR_TINY_MODEL, 'PELLINOR_TINY_MODEL names the tool that places the tiny model');
  assert.ok(process.env.PELLINOR_PN_LLM, 'PELLINOR_PN_LLM names the built pn-llm');
  const h = makeHome('summarise', '', (vault) => {
    const weekly = join(vault, 'Team', 'Weekly sync.md');
    mkdirSync(join(vault, 'Team', 'Weekly sync.assets', 'transcript'), { recursive: true });
    writeFileSync(weekly, '# Weekly sync\n\nAgenda: the May release.\n');
    writeFileSync(
      join(vault, 'Team', 'Weekly sync.assets', 'transcript', '2026-12-01-090000-system.json'),
      transcript([
        { start: 0, end: 4, speaker: 'A', text: 'Hi, the invoice migration starts in May.' },
        { start: 70, end: 76, speaker: 'B', text: 'Right, Stripe goes first, then we meet on Monday.' },
        { start: 130, end: 134, speaker: 'A', text: 'Good, that is all for today.' },
      ]),
    );
    const review = join(vault, 'Review.md');
    const reel = join(vault, 'Review.assets', 'reel');
    mkdirSync(reel, { recursive: true });
    writeFileSync(review, '# Design review\n');
    writeFileSync(join(reel, '2026-12-01-100000.png'), 'png');
    writeFileSync(join(reel, '2026-12-01-100000.ocr.json'), JSON.stringify({ text: 'Roadmap\nLaunch in May' }));
    writeFileSync(join(vault, 'Lunch.md'), '# Lunch\n\nNothing recorded.\n');
    // The listing is newest first: the review, then the weekly sync.
    utimesSync(weekly, new Date('2026-12-01T10:00:00Z'), new Date('2026-12-01T10:00:00Z'));
    utimesSync(review, new Date('2026-12-01T11:00:00Z'), new Date('2026-12-01T11:00:00Z'));
  });
  execFileSync(process.env.PELLINOR_TINY_MODEL, [h.env.XDG_DATA_HOME]);
  const env = {
    ...h.env,
    PELLINOR_PN_LLM: process.env.PELLINOR_PN_LLM,
    PELLINOR_LLM_MODEL: TINY,
    PN_LLM_FOOTPRINT_CEILING: '68719476736',
    HF_ENDPOINT: 'http://127.0.0.1:1',
  };
  const before = tree(h.vault);
  const out = join(h.root, 'out');

  // Refused before any work: no --out, and terms not accepted (a config folder
  // without settings).
  const bare = summarise(env, []);
  assert.equal(bare.status, 2);
  assert.equal(bare.stderr, 'pellinor summarise: --out is required; this never writes into the vault\n');
  const fresh = join(h.root, 'fresh-config');
  mkdirSync(fresh);
  const unaccepted = summarise({ ...env, XDG_CONFIG_HOME: fresh }, ['--vault', h.vault, '--out', out]);
  assert.equal(unaccepted.status, 1);
  assert.match(unaccepted.stderr, /the Terms of Use have not been accepted/);
  assert.ok(!existsSync(out), 'nothing written');

  const first = summarise(env, ['--out', out]);
  assert.equal(first.status, 0, first.stderr);
  assert.equal(first.stderr, '');
  const lines = first.stdout.split('\n');
  assert.equal(lines.length, 3, first.stdout);
  assert.match(lines[0], /^ {2}1\/2 {2}Review\.md {41} {2} +\d+ words +\d+ prompt tokens {2}1 pass +\d+s$/);
  assert.match(lines[1], /^ {2}2\/2 {2}Team\/Weekly sync\.md {31} {2} +\d+ words +\d+ prompt tokens {2}1 pass +\d+s$/);
  assert.deepEqual(readdirSync(out).sort(), [
    'Review.json',
    'Review.md',
    'Team__Weekly sync.json',
    'Team__Weekly sync.md',
  ]);
  for (const [name, note, slides, transcripts] of [
    ['Review', 'Review.md', 1, 0],
    ['Team__Weekly sync', 'Team/Weekly sync.md', 0, 1],
  ]) {
    const raw = readFileSync(join(out, `${name}.json`), 'utf8');
    assert.ok(raw.endsWith('}\n'), raw);
    const stats = JSON.parse(raw);
    assert.deepEqual(Object.keys(stats), [
      'note', 'slides', 'transcripts', 'parts', 'words', 'model',
      'promptTokens', 'outputTokens', 'seconds', 'truncated', 'merged',
    ]);
    assert.equal(stats.note, note);
    assert.equal(stats.model, TINY);
    assert.equal(stats.slides, slides);
    assert.equal(stats.transcripts, transcripts);
    assert.equal(stats.parts, 0);
    assert.ok(stats.promptTokens > 0 && stats.outputTokens > 0, raw);
    const text = readFileSync(join(out, `${name}.md`), 'utf8');
    assert.ok(text.trim().length > 0);
    // Words are runs of characters other than ASCII white space.
    assert.equal(stats.words, text.split(/[ \t\n\v\f\r]+/).filter(Boolean).length);
  }
  assert.deepEqual(tree(h.vault), before, 'the vault is byte for byte as it was');

  // A second run resumes: both are there already.
  const again = summarise(env, ['--out', out]);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(
    again.stdout,
    `  1/2  Review.md${' '.repeat(41)}  already done\n  2/2  Team/Weekly sync.md${' '.repeat(31)}  already done\n`,
  );

  // One note split into one-minute parts, merged as text: no final pass.
  const parts = join(h.root, 'parts');
  const split = summarise(env, [
    '--vault', h.vault, '--out', parts, '--note', 'Team/Weekly sync.md',
    '--split-above', '1', '--part-minutes', '1', '--merge', 'on',
  ]);
  assert.equal(split.status, 0, split.stderr);
  assert.match(split.stdout, / 0 prompt tokens {2}3 parts, merged +\d+s\n$/);
  const stats = JSON.parse(readFileSync(join(parts, 'Team__Weekly sync.json'), 'utf8'));
  assert.equal(stats.parts, 3);
  assert.equal(stats.merged, true);
  assert.deepEqual(tree(h.vault), before, 'no part cache or prompt copies in the vault');
});
