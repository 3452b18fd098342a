// The capture views end to end: the real pellinor without a display, the
// stand-in pn-screen replaying three slides drawn for the test with a tone as
// the window's sound, the real pn-vision reading them, and Debian's Chromium
// driving the share panel, the reel strip, the capture viewer and the
// transcripts dialog.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { editorText, openWindow, until as untilWithin } from '../harness.mjs';
import { toneWav } from '../headless.mjs';

const ARTIFACTS = process.env.PELLINOR_ARTIFACTS ?? join(process.cwd(), 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

// The helpers read slides on a busy machine: waits are bounds, and generous.
const WAIT_MS = 90_000;

const until = (what, check) => untilWithin(what, check, WAIT_MS);

let w;
let page;
const shot = (name) => page.screenshot({ path: join(ARTIFACTS, `capture-${name}.png`) });

before(async () => {
  assert.ok(process.env.PELLINOR_REEL_SLIDES, 'PELLINOR_REEL_SLIDES names the slide generator');
  const inputs = join(tmpdir(), `pellinor-capture-${process.pid}`);
  const slides = join(inputs, 'slides');
  mkdirSync(slides, { recursive: true });
  execFileSync(process.env.PELLINOR_REEL_SLIDES, [slides]);
  const tone = join(inputs, 'tone.wav');
  toneWav(tone);
  w = await openWindow({ 'standup.md': '# Stand-up\n' }, 'standup.md', {
    viewport: { width: 1280, height: 800 },
    env: { PELLINOR_STANDIN_PICTURES: slides, PELLINOR_STANDIN_FRAME_MS: '1500', PELLINOR_STANDIN_AUDIO: tone },
    // A returning user: the first run's walkthrough would cover the strip.
    settings: { onboardedVersion: 1 },
  });
  page = w.page;
  page.setDefaultTimeout(WAIT_MS);
  await until('the note open', async () => (await editorText(page)).startsWith('# Stand-up'));
});

after(async () => {
  await w?.close();
});

test('a share started from the panel fills the strip with read slides, opens in the viewer, and ends with a transcript', async () => {
  const panel = page.getByRole('region', { name: 'Share' });
  await panel.getByRole('button', { name: 'Watch a window' }).click();
  const ask = page.getByRole('dialog', { name: 'Watch a window' });
  await ask.getByText("Slides and the window's sound").click();
  await ask.getByRole('button', { name: 'Choose a window and record' }).click();
  await ask.waitFor({ state: 'detached' });

  // The stand-in picks a window at once: the panel shows it with its Stop button.
  await panel.getByRole('button', { name: 'Stop' }).waitFor();
  // The live picture, or on a machine too busy for the stand-in's frames the
  // stalled warning in its place.
  await panel.locator('img.share-thumb, .share-stalled').first().waitFor();
  if (await panel.locator('img.share-thumb').count())
    assert.match(await panel.locator('img.share-thumb').getAttribute('alt'), /^Live view of /);

  const strip = page.getByRole('region', { name: 'Slides' });
  const cells = strip.locator('.reel-cell');
  await until('three frames in the strip', async () => (await cells.count()) >= 3);
  await strip.getByRole('button', { name: '● window audio' }).waitFor();
  // The meters read the tone.
  await until('a meter', async () => (await strip.locator('.meter').count()) > 0);

  // A frame read by pn-vision shows its text, inserted as text.
  await until('the first frame read', async () => !(await cells.first().locator('.cell-foot').textContent()).endsWith('·'));
  await cells.first().click();
  const text = await until('the frame text', async () => {
    const t = await strip.locator('.detail-text').textContent();
    return /Marmalade|Xylophone|Walrus/.test(t) && t;
  });
  assert.ok(!(await strip.locator('.detail-text b, .detail-text a').count()), text);
  // The frames are HEIC, which Chromium cannot draw: the route hands it JPEG,
  // so every thumbnail and the detail show the real picture.
  const drawn = (img) => img.evaluate((el) => el.complete && el.naturalWidth > 0 && [el.naturalWidth, el.naturalHeight]);
  assert.ok((await cells.first().getAttribute('data-frame')).endsWith('.heic'));
  for (const img of await strip.locator('.reel-cell img, .detail-pic img').all())
    assert.deepEqual(await until('a picture drawn', () => drawn(img)), [1280, 720]);
  await shot('strip');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot('strip-dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // The window opens the reel's menus from the page's custom style properties:
  // the strip's with the note, each cell's with its frame.
  const menuOf = (el) =>
    el.evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.getPropertyValue('--custom-contextmenu').trim(), s.getPropertyValue('--custom-contextmenu-data').trim()];
    });
  const hex = (path) => 'p' + Buffer.from(path).toString('hex');
  assert.deepEqual(await menuOf(strip), ['reel-menu', hex('standup.md')]);
  const firstPath = await cells.first().getAttribute('data-frame');
  assert.deepEqual(await menuOf(cells.first()), ['reel-frame-menu', hex(firstPath)]);
  assert.deepEqual(await menuOf(cells.first().locator('img')), ['reel-frame-menu', hex(firstPath)]);

  // The links panel lists the QR code as exact.
  await strip.getByRole('button', { name: /^\d+ links?$/ }).click();
  await strip.locator('.links-panel').getByText('https://example.org/survey').waitFor();
  assert.match(await strip.locator('.links-panel').textContent(), /QR · exact/);

  // The viewer from the strip: fitted, and Escape closes it.
  await cells.nth(1).click();
  await strip.locator('.frame-detail').getByRole('button', { name: 'Open', exact: true }).click();
  const viewer = page.getByRole('dialog', { name: /^Capture / });
  await viewer.waitFor();
  assert.deepEqual(await until('the frame drawn', () => drawn(viewer.locator('.viewer-stage img'))), [1280, 720]);
  await until('fitted', async () => /^\d+% · fit$/.test(await viewer.locator('.viewer-zoom').textContent()));

  // A trackpad pinch (Chromium sends it as a wheel with Control) zooms in
  // around the pointer: the spot of the picture under it stays under it.
  const picture = viewer.locator('.viewer-stage img');
  const fitted = parseInt(await viewer.locator('.viewer-zoom').textContent(), 10);
  const box = await picture.boundingBox();
  const at = { x: box.x + box.width * 0.7, y: box.y + box.height * 0.3 };
  const spot = async () => {
    const b = await picture.boundingBox();
    return [(at.x - b.x) / b.width, (at.y - b.y) / b.height];
  };
  const before = await spot();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.synthesizePinchGesture', { x: at.x, y: at.y, scaleFactor: 2, gestureSourceType: 'mouse' });
  const zoomed = await until('zoomed by the pinch', async () => {
    const z = await viewer.locator('.viewer-zoom').textContent();
    return !z.includes('fit') && parseInt(z, 10) > fitted * 1.5 && z;
  });
  const after = await spot();
  assert.ok(Math.abs(after[0] - before[0]) < 0.01 && Math.abs(after[1] - before[1]) < 0.01, `${before} → ${after} at ${zoomed}`);
  await shot('viewer-zoomed');
  // Zoomed past the stage, the picture pans with a drag.
  assert.match(await viewer.locator('.viewer-stage').getAttribute('class'), /pannable/);
  const panned = await picture.boundingBox();
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x - 100, at.y - 50, { steps: 4 });
  await page.mouse.up();
  const moved = await picture.boundingBox();
  assert.ok(Math.abs(moved.x - (panned.x - 100)) < 2 && Math.abs(moved.y - (panned.y - 50)) < 2, `${JSON.stringify(panned)} → ${JSON.stringify(moved)}`);
  await page.keyboard.press('0');
  await until('fitted again', async () => /^\d+% · fit$/.test(await viewer.locator('.viewer-zoom').textContent()));

  const shown = await viewer.locator('.viewer-path').textContent();
  await page.keyboard.press('ArrowRight');
  await until('the next frame', async () => (await viewer.locator('.viewer-path').textContent()) !== shown);
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });

  // Inserted into the note, the frame is a chip that opens the viewer too.
  await cells.first().click();
  await strip.getByRole('button', { name: 'Insert image' }).click();
  const chip = page.locator('.cm-capture-chip').first();
  await chip.waitFor();
  await chip.click();
  await viewer.waitFor();
  assert.match(await viewer.locator('.viewer-path').textContent(), /^standup\.assets\/reel\//);
  // The inserted copy is a picture the browser shows: it is fitted.
  await until('fitted', async () => /^\d+% · fit$/.test(await viewer.locator('.viewer-zoom').textContent()));
  await shot('viewer');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot('viewer-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });

  // Stopping writes the transcript, listed in the strip and readable.
  await panel.getByRole('button', { name: 'Stop' }).click();
  await panel.getByRole('button', { name: 'Watch a window' }).waitFor();
  const tile = strip.getByRole('button', { name: '1 transcript' });
  await tile.waitFor();
  await tile.click();
  const dialog = page.getByRole('dialog', { name: 'Session transcript' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('.dialog-title').textContent(), 'Transcript — standup');
  await until('the transcript text', async () => /word0/.test(await dialog.locator('.transcript-body').textContent()));
  await shot('transcript');

  // The dialog has the focus; its read-only note is a hint like its close hint.
  assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)));
  const fontSize = (selector) => dialog.locator(selector).evaluate((e) => getComputedStyle(e).fontSize);
  assert.equal(await fontSize('.transcript-foot .hint'), await fontSize('.close-control .hint'));

  // Deleting it asks first; confirmed, the file goes, and the tile with it.
  const transcripts = join(w.vault, 'standup.assets', 'transcript');
  const [transcriptFile] = readdirSync(transcripts).filter((n) => n.endsWith('.json'));
  await dialog.getByRole('button', { name: 'Delete this one' }).click();
  const confirm = page.getByRole('dialog', { name: /^Delete the transcript of Shared window, .+\?$/ });
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /It cannot be recovered/);
  await shot('transcript-delete');
  await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
  await confirm.waitFor({ state: 'detached' });
  await dialog.getByText(/^No transcript yet for this note\./).waitFor();
  assert.ok(!existsSync(join(transcripts, transcriptFile)));
  await page.getByText('Transcript deleted').waitFor();
  await tile.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  const reel = join(w.vault, 'standup.assets', 'reel');
  assert.ok(readdirSync(reel).some((n) => n.endsWith('.ocr.json')));
  await until('the inserted frame saved', () => /standup\.assets\/reel\//.test(readFileSync(join(w.vault, 'standup.md'), 'utf8')));
  assert.deepEqual(w.pageErrors, []);
});

// The contrast of an element's text over its own background, as drawn.
const drawnContrast = (locator) =>
  locator.evaluate((el) => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = ([r, g, b]) =>
      [r, g, b].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const s = getComputedStyle(el);
    // The background as drawn: the opaque colour under a flat hover layer.
    const layers = [...s.backgroundImage.matchAll(/linear-gradient\((rgba?\([^)]*\))/g)].map((m) => m[1]);
    let bg = rgb(s.backgroundColor);
    for (const layer of layers.reverse()) {
      const c = rgb(layer);
      const a = Number((layer.match(/[\d.]+/g)[3] ?? 1));
      bg = bg.map((v, i) => c[i] * a + v * (1 - a));
    }
    const [a, b] = [lum(rgb(s.color)), lum(bg)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });

test('the microphone has its own meter, and the buttons of the strip keep their own keys', async () => {
  const panel = page.getByRole('region', { name: 'Share' });
  const strip = page.getByRole('region', { name: 'Slides' });
  await panel.getByRole('button', { name: 'Watch a window' }).click();
  // When the note holds slides already, they go on in it.
  const where = page.getByRole('dialog', { name: 'Where should these slides go?' });
  const ask = page.getByRole('dialog', { name: 'Watch a window' });
  await where.or(ask).first().waitFor();
  if (await where.count()) await where.getByRole('button', { name: 'Capture to current note' }).click();
  await ask.getByText("Slides, the window's sound, and your microphone").click();
  await ask.getByRole('button', { name: 'Choose a window and record' }).click();
  await ask.waitFor({ state: 'detached' });
  await strip.getByRole('button', { name: '● window + mic' }).waitFor();

  // One meter per source the share service names, the window's sound first.
  const meters = strip.locator('.meter');
  await until('two meters', async () => (await meters.count()) === 2);
  assert.deepEqual(await meters.locator('.meter-label').allTextContents(), ['remote', 'mic']);
  assert.match(await meters.nth(0).getAttribute('title'), /shared window/);
  assert.match(await meters.nth(1).getAttribute('title'), /microphone/);
  await shot('meters');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot('meters-dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // Pausing the microphone pauses the microphone, and says so.
  await meters.nth(1).click();
  await until('the microphone paused', async () => (await meters.nth(1).locator('.meter-label').textContent()) === 'mic paused');
  await page.getByText('Mic paused — it is not being kept').first().waitFor();
  assert.match(await meters.nth(1).getAttribute('title'), /^The microphone is paused/);
  assert.equal(await meters.nth(0).locator('.meter-label').textContent(), 'remote');
  await shot('meter-paused');
  await meters.nth(1).click();
  await until('the microphone on again', async () => (await meters.nth(1).locator('.meter-label').textContent()) === 'mic');

  // Delete and Backspace on a button of the section arm nothing; from a cell they do.
  const cells = strip.locator('.reel-cell');
  await until('a frame in the strip', async () => (await cells.count()) > 0);
  await cells.first().click();
  const detail = strip.locator('.frame-detail');
  await detail.waitFor();
  const frames = await cells.count();
  for (const name of ['Open', 'Insert image', 'Insert again']) {
    const b = detail.getByRole('button', { name, exact: true });
    if (!(await b.count())) continue;
    for (const key of ['Delete', 'Backspace']) {
      await b.focus();
      await page.keyboard.press(key);
      assert.equal(await strip.locator('.reel-cell.armed').count(), 0, `${key} on ${name}`);
      assert.equal(await detail.getByRole('button', { name: 'Delete it' }).count(), 0, `${key} on ${name}`);
    }
  }
  assert.ok((await cells.count()) >= frames, 'no slide was deleted');
  await cells.first().focus();
  await page.keyboard.press('Delete');
  await detail.getByRole('button', { name: 'Delete it' }).waitFor();
  await page.keyboard.press('Escape');
  await detail.getByRole('button', { name: 'Delete it' }).waitFor({ state: 'detached' });

  // The viewer's armed Delete stays readable under the pointer that armed it.
  await detail.getByRole('button', { name: 'Open', exact: true }).click();
  const viewer = page.getByRole('dialog', { name: /^Capture / });
  await viewer.waitFor();
  const del = viewer.getByRole('button', { name: 'Delete', exact: true });
  await del.click();
  const armed = viewer.getByRole('button', { name: 'Delete?' });
  await armed.hover();
  assert.ok((await drawnContrast(armed)) >= 4.5, `light: ${await drawnContrast(armed)}`);
  await shot('viewer-armed');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.ok((await drawnContrast(armed)) >= 4.5, `dark: ${await drawnContrast(armed)}`);
  await shot('viewer-armed-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });

  // Enter on "Stop watching" stops watching, as Space would.
  await strip.getByRole('button', { name: 'Stop watching' }).focus();
  await page.keyboard.press('Enter');
  await panel.getByRole('button', { name: 'Watch a window' }).waitFor();
  await shot('stopped');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot('stopped-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(w.pageErrors, []);
});
