// Projects and the clean-up of older layouts through the page's bridge, against
// the real program and its vault on disk.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openWindow } from '../harness.mjs';

function fnv1a32(text) {
  let h = 2166136261;
  for (const byte of Buffer.from(text, 'utf8')) h = Math.imul(h ^ byte, 16777619) >>> 0;
  return h >>> 0;
}

const projectNote = (description, body = '') => `---\npellinor: project\ndescription: ${description}\n---\n\n${body}`;

let w;

// One bridge call from the page: its result, or the error text it answers with.
async function call(method, ...args) {
  const id = fnv1a32(`pellinor/services.VaultService.${method}`);
  return w.page.evaluate(
    async ({ id, args }) => {
      const res = await fetch('/bridge', { method: 'POST', body: JSON.stringify({ id, args }) });
      const text = await res.text();
      return res.ok ? { result: JSON.parse(text) } : { error: text };
    },
    { id, args },
  );
}

before(async () => {
  w = await openWindow(
    {
      'Inbox.md': 'Start.\n',
      'Client Work/Beta/.project.md': projectNote('beta'),
      'Client Work/Beta/kickoff.md': 'kickoff',
      'Plain/.project.md': 'a note the user keeps here\n',
      'Plain/call.md': 'call',
      '_drafts/x.md': 'x',
      'Old/Old.md': projectNote('rockets', '# Status\n\n*Write here.*\n'),
      'Kept/Kept.md': projectNote('anvils', 'We decided to ship.\n'),
    },
    'Inbox.md',
  );
});

after(async () => {
  await w?.close();
});

test('reserved folders are never listed as projects', async () => {
  const { result } = await call('Projects');
  const folders = result.map((p) => p.folder).sort();
  assert.deepEqual(folders, ['Client Work', 'Client Work/Beta', 'Kept', 'Old', 'Plain']);
});

test('a project under a parent folder whose name has spaces can be edited', async () => {
  const { result, error } = await call('SaveProject', 'Client Work/Beta', 'Beta Gamma', 'beta, gamma');
  assert.equal(error, undefined);
  assert.equal(result.folder, 'Client Work/Beta-Gamma');
  assert.equal(result.renamed, true);
  assert.ok(existsSync(join(w.vault, 'Client Work/Beta-Gamma/kickoff.md')));
  assert.match(readFileSync(join(w.vault, 'Client Work/Beta-Gamma/.project.md'), 'utf8'), /description: beta, gamma/);
});

test('a rename whose project-note step failed still reaches the page as a result', async () => {
  const { result, error } = await call('SaveProject', 'Plain', 'Renamed', 'topics');
  assert.equal(error, undefined);
  assert.equal(result.folder, 'Renamed');
  assert.equal(result.renamed, true);
  assert.equal(
    result.error,
    'Renamed/.project.md already exists and is not a project note. Add `pellinor: project` to its frontmatter to make it one',
  );
  assert.ok(existsSync(join(w.vault, 'Renamed/call.md')));
  assert.equal(readFileSync(join(w.vault, 'Renamed/.project.md'), 'utf8'), 'a note the user keeps here\n');
});

test('the clean-up keeps an older project note that holds writing', async () => {
  const found = (await call('FindProjectLeftovers')).result;
  const kinds = Object.fromEntries(found.files.map((f) => [f.path, [f.kind, f.hasContent]]));
  assert.deepEqual(kinds['Old/Old.md'], ['project-note', false]);
  assert.deepEqual(kinds['Kept/Kept.md'], ['project-note', true]);
  assert.deepEqual(kinds['_drafts'], ['underscore-folder', false]);

  const { result } = await call('CleanUpProjectLeftovers');
  assert.deepEqual(result.removed, ['Old/Old.md']);
  assert.deepEqual(result.kept, ['Kept/Kept.md']);
  assert.deepEqual(result.renamed, ['_drafts → drafts']);
  assert.equal(result.failed, null);
  assert.equal(result.descriptions, 2);
  assert.ok(!existsSync(join(w.vault, 'Old/Old.md')));
  assert.equal(readFileSync(join(w.vault, 'Kept/Kept.md'), 'utf8'), projectNote('anvils', 'We decided to ship.\n'));
  assert.match(readFileSync(join(w.vault, 'Kept/.project.md'), 'utf8'), /description: anvils/);
  assert.ok(existsSync(join(w.vault, 'drafts/x.md')));
});
