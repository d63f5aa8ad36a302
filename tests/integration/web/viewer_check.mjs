// Loads the viewer in headless Chromium and checks what a person would see:
// every channel tile and every rotation tile shows a picture that is not
// blank and that changes over time. Exits 0 when all checks pass, 1 with the
// reasons otherwise.
//
// usage: node viewer_check.mjs URL SCREENSHOT.png [--no-motion-tile N] [--codec-switch DEVCTL]
//   --no-motion-tile N  rotation tile N must show "no motion" (the others pictures);
//                       channel tile N is not checked (an <img> cannot show text)
//   --apply-fps N       types N into the frame-rate field, ticks sei, presses
//                       Apply and expects every stream to reopen with both and
//                       show pictures again (whole encoder pictures, segment included)
//   --codec-switch D    runs "D set encode.cam1.stream3.codec h264", expects the
//                       rotation to show that its stream ended, sets mjpeg again
//                       and expects pictures to come back
//   --stills-first      holds every stream.cgi request back until all eight tiles
//                       show a picture: the stills of snapshot.cgi, requested and
//                       answered before the stream of their tile was asked for
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [url, screenshot, ...rest] = process.argv.slice(2);
const option = (name) => { const i = rest.indexOf(name); return i >= 0 ? rest[i + 1] : null; };
const noMotionTile = option('--no-motion-tile') ? Number(option('--no-motion-tile')) : 0;
const devctl = option('--codec-switch');
const applyFps = option('--apply-fps');
const stillsFirst = rest.includes('--stills-first');
// The screenshot of the stills, beside the final one.
const stillShot = stillsFirst ? screenshot.replace(/\.png$/, '') + '-stills.png' : null;
const DEADLINE_MS = 60000;

const failures = [];
const userDataDir = mkdtempSync(join(tmpdir(), 'quadcam-chromium-'));
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
// Chromium's sandbox cannot start as root; a user keeps it.
if (process.getuid() === 0) args.push('--no-sandbox');

// What each tile's <img> shows: size, a hash of its pixels and their spread.
// With withStills, a tile whose stream shows nothing yet is sampled on its
// still, which lies under the stream.
function sampleTiles(withStills) {
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const sample = (img) => {
    if (!img || !img.complete || img.naturalWidth === 0) return null;
    context.drawImage(img, 0, 0, canvas.width, canvas.height);
    const d = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let hash = 0, sum = 0, sumSq = 0;
    for (let i = 0; i < d.length; i += 4) {
      const y = (d[i] * 3 + d[i + 1] * 6 + d[i + 2]) / 10;
      hash = (hash * 31 + d[i] + d[i + 1] * 7 + d[i + 2] * 13) | 0;
      sum += y;
      sumSq += y * y;
    }
    const n = d.length / 4;
    return { hash, spread: Math.sqrt(Math.max(sumSq / n - (sum / n) ** 2, 0)) };
  };
  const tiles = (id) => [...document.querySelectorAll(`#${id} figure`)].map((f) => ({
    picture: sample(f.querySelector('img:not(.still)')) || (withStills ? sample(f.querySelector('img.still')) : null),
    noMotion: f.classList.contains('nomotion'),
    state: f.querySelector('.state').textContent,
  }));
  return { channels: tiles('channels'), rotation: tiles('rotation'),
    rotationState: document.getElementById('rotation-state').textContent, stats: window.quadcam };
}

// Every tile shows a picture (not blank).
function allTilesShowPictures(seen) {
  return ['channels', 'rotation'].every((group) => seen[group].every((tile) => tile.picture && tile.picture.spread >= 4));
}

// With the streams held back, every tile must come to show a picture, which
// can only be its still; each still was answered before its tile's stream was
// asked for. Then the streams go on.
async function expectStillsBeforeStreams(page, events, held) {
  const end = Date.now() + DEADLINE_MS;
  let seen = null;
  while (Date.now() < end) {
    seen = await page.evaluate(sampleTiles, true);
    if (allTilesShowPictures(seen) && held.length >= 5) break;
    await page.waitForTimeout(250);
  }
  if (!allTilesShowPictures(seen)) failures.push(`stills: not every tile shows a picture (${JSON.stringify(seen)})`);
  if (held.length < 5) failures.push(`stills: ${held.length} streams asked for, not 5`);
  const counted = [seen.stats.channels.stills, seen.stats.rotation.stills];
  if (counted.some((stills) => !Array.isArray(stills) || stills.some((n) => n < 1))) {
    failures.push(`stills: counted ${JSON.stringify(seen.stats)}`);
  }
  // A stream needs the stills of its channels answered first (a channel tile
  // and its rotation tile may share one request for the same still).
  const answeredBefore = (channel, index) => events.filter((e) => e.index < index && e.kind === 'answered' &&
    e.url.includes(`snapshot.cgi?ch=${channel}`)).length;
  for (const e of events.filter((x) => x.kind === 'asked' && x.url.includes('stream.cgi'))) {
    const channel = Number(/[?&]ch=(\d)/.exec(e.url)[1]);
    for (const n of channel === 0 ? [1, 2, 3, 4] : [channel]) {
      if (answeredBefore(n, e.index) < 1) {
        failures.push(`stills: ${e.url} asked for before the still of channel ${n} came`);
      }
    }
  }
  if (stillShot) await page.screenshot({ path: stillShot });
  for (const route of held) await route.continue();
  await page.unroute('**/cgi-bin/stream.cgi*');
}

// Polls until every tile that should show pictures has shown two different
// non-blank ones (and the no-motion tile its text), or the deadline passes.
async function expectChangingPictures(page, label) {
  const first = {};
  const changed = {};
  const end = Date.now() + DEADLINE_MS;
  let last = null;
  while (Date.now() < end) {
    last = await page.evaluate(sampleTiles);
    let pending = 0;
    for (const group of ['channels', 'rotation']) {
      last[group].forEach((tile, i) => {
        const key = `${group} ${i + 1}`;
        if (i + 1 === noMotionTile) {
          if (group === 'rotation' && !tile.noMotion) pending++;
          return;
        }
        const p = tile.picture;
        if (!p || p.spread < 4) { pending++; return; }
        if (!(key in first)) first[key] = p.hash;
        if (p.hash !== first[key]) changed[key] = true;
        if (!changed[key]) pending++;
      });
    }
    if (pending === 0) return last;
    await page.waitForTimeout(500);
  }
  for (const group of ['channels', 'rotation']) {
    last[group].forEach((tile, i) => {
      const key = `${group} ${i + 1}`;
      if (i + 1 === noMotionTile) {
        if (group === 'rotation' && !tile.noMotion) failures.push(`${label}: ${key} never showed "no motion"`);
      } else if (!tile.picture || tile.picture.spread < 4) {
        failures.push(`${label}: ${key} shows no picture (${JSON.stringify(tile)})`);
      } else if (!changed[key]) {
        failures.push(`${label}: ${key} never changed`);
      }
    });
  }
  return last;
}

async function waitFor(page, predicate, arg, what) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: DEADLINE_MS, polling: 250 });
  } catch {
    failures.push(`timed out waiting for ${what}`);
  }
}

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium', headless: true, args, viewport: { width: 1400, height: 720 },
});
try {
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (error) => failures.push(`page error: ${error.message}`));
  const events = [];
  const held = [];
  if (stillsFirst) {
    const note = (kind) => (request) => events.push({ kind, url: request.url(), index: events.length });
    page.on('request', note('asked'));
    page.on('requestfinished', note('answered'));
    await page.route('**/cgi-bin/stream.cgi*', (route) => { held.push(route); });
  }
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  if (stillsFirst) await expectStillsBeforeStreams(page, events, held);
  const seen = await expectChangingPictures(page, 'viewer');
  if (noMotionTile && seen.stats.rotation.noMotion[noMotionTile - 1] === 0) {
    failures.push(`rotation counted no "no motion" part for channel ${noMotionTile}`);
  }
  await page.screenshot({ path: screenshot });

  if (applyFps) {
    await page.fill('#fps', applyFps);
    await page.check('#sei');
    await page.click('#apply');
    await waitFor(page, () => window.quadcam.rotation.opened >= 2 && window.quadcam.channels.opened.every((n) => n >= 2),
      null, 'Apply to reopen every stream');
    const urls = await page.evaluate(() => [...document.querySelectorAll('#channels img:not(.still)')].map((img) => img.src));
    for (const u of urls) {
      if (!u.includes(`fps=${applyFps}`) || !u.includes('sei=on')) failures.push(`channel stream ${u} lacks fps or sei`);
    }
    await expectChangingPictures(page, 'after Apply');
  }

  if (devctl) {
    const set = (value) => execFileSync(devctl, ['set', 'encode.cam1.stream3.codec', value]);
    set('h264');
    await waitFor(page, () => /ended|failed/.test(document.getElementById('rotation-state').textContent),
      null, 'the rotation to show that its stream ended');
    set('mjpeg');
    const before = seen.stats.rotation.pictures[0];
    await waitFor(page, (n) => window.quadcam.rotation.pictures[0] > n + 2 &&
      document.getElementById('rotation-state').textContent === 'live', before,
      'the rotation to reconnect and show pictures again');
  }
  console.log(JSON.stringify((await page.evaluate(sampleTiles)).stats));
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}

for (const failure of failures) console.error(failure);
process.exit(failures.length ? 1 : 0);
