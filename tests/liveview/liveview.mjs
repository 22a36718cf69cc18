// SPDX-License-Identifier: MIT
// The live view in headless Chromium: the virtual camera on a private bus with --http, the clock
// example drawing on it 30 times a second, and the page loaded as a person would load it.
// Checks that the page lists every stream, lists the example's overlays with the numbers
// ListOverlays gives them and their properties under plain names, shows the overlays' pixels in
// the stream's picture, shows one stream at 1:1 on a click, and follows the frames as they are
// pushed: at least 10 a second over a few seconds.
//
//   node liveview.mjs VIRTCAM CLOCK OUTPUT_DIR
//
// CHROMIUM names the browser (run.sh finds it on PATH). Leaves OUTPUT_DIR/liveview.png, a
// screenshot of the page, and OUTPUT_DIR/virtcam.log.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [virtcam, clock, outDir] = process.argv.slice(2);
if (!virtcam || !clock || !outDir || !process.env.CHROMIUM) {
  console.error('usage: CHROMIUM=... node liveview.mjs VIRTCAM CLOCK OUTPUT_DIR');
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });

const children = [];
let failures = 0;
let passes = 0;

function check(ok, what, detail = '') {
  if (ok) {
    passes++;
    console.log(`ok - ${what}`);
  } else {
    failures++;
    console.log(`not ok - ${what}${detail ? ': ' + detail : ''}`);
  }
  return ok;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Resolves with the first line of the stream, or rejects after `ms`.
function firstLine(stream, ms) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('no line within ' + ms + ' ms')), ms);
    stream.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, nl));
      }
    });
  });
}

async function waitFor(what, ms, probe) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`${what} within ${ms} ms (last: ${last})`);
}

// The overlays the control object lists: [{stream, number}], number the end of the path.
function listOverlays(busAddress) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--system', '--dest', 'com.vorn.Graphics2', '--object-path',
                       '/com/tessra/VirtCam', '--method', 'com.tessra.VirtCam.Control.ListOverlays'],
             { env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: busAddress } }, (error, stdout) => {
      if (error) return reject(error);
      const found = [...stdout.matchAll(/\((\d+), (?:objectpath )?'[^']*\/(\d+)'/g)];
      resolve(found.map((m) => ({ stream: Number(m[1]), number: m[2] })));
    });
  });
}

function start(file, args, env) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  return child;
}

async function stop(child, name) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  const [code, signal] = await once(child, 'exit');
  clearTimeout(timer);
  if (signal) console.log(`${name} ended by ${signal}`);
  return code;
}

async function main() {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}/`;
  const log = fs.createWriteStream(path.join(outDir, 'virtcam.log'));
  const camera = start(virtcam, ['--private-bus', '--http', `127.0.0.1:${port}`]);
  camera.stderr.pipe(log);
  camera.stdout.setEncoding('utf8');
  const line = await firstLine(camera.stdout, 15000);
  if (!line.startsWith('DBUS_SYSTEM_BUS_ADDRESS=')) throw new Error('unexpected first line: ' + line);
  const busAddress = line.slice('DBUS_SYSTEM_BUS_ADDRESS='.length);
  await waitFor('the live view answering', 10000, async () => (await fetch(base)).ok);

  // The clock draws on every stream; the camera shows what it submits. Here it only supplies
  // overlays: its leak checks (under ASan) belong to the examples' own tests.
  const asan = [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':');
  const app = start(clock, ['60', '30'], { DBUS_SYSTEM_BUS_ADDRESS: busAddress, ASAN_OPTIONS: asan });
  app.stderr.pipe(process.stderr);
  const listing = await waitFor('the clock\'s overlays shown on stream 0', 15000, async () => {
    const data = await (await fetch(base + 'streams.json')).json();
    const s0 = data.streams.find((s) => s.id === 0);
    return s0 && s0.overlays.length >= 2 && s0.overlays.every((o) => o.shown) ? data : null;
  });

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1400 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    const response = await page.goto(base);
    check(response && response.status() === 200, 'the page loads', response && response.status());
    check((await page.title()) === 'tessra-virtcam: live view', 'the page has its title');

    // Every stream, with its picture loaded.
    const ids = listing.streams.map((s) => s.id);
    await page.waitForFunction((n) => {
      const cards = document.querySelectorAll('section.stream');
      return cards.length === n && [...cards].every((c) => c.dataset.frames);
    }, ids.length, { timeout: 15000 });
    const cards = await page.$$eval('section.stream', (els) => els.map((e) => ({
      id: Number(e.dataset.streamId),
      title: e.querySelector('h2').textContent,
      facts: e.querySelector('.facts').textContent,
    })));
    check(JSON.stringify(cards.map((c) => c.id)) === JSON.stringify(ids), 'the page lists every stream',
          JSON.stringify(cards));
    for (const s of listing.streams) {
      const card = cards.find((c) => c.id === s.id);
      check(card && card.title === `Stream ${s.id}` && card.facts.startsWith(`${s.width}x${s.height}`),
            `stream ${s.id} shows its id and resolution`, JSON.stringify(card));
    }

    // The clock's two overlays on stream 0, with their properties under plain names and the
    // numbers ListOverlays on the control object gives them (the end of their object paths).
    const rows = await page.$$eval('section.stream[data-stream-id="0"] tr.overlay', (els) =>
      els.map((e) => ({ number: e.querySelector('.number').textContent,
                        size: e.querySelector('.size').textContent,
                        props: e.querySelector('.props').textContent })));
    const clockRow = rows.find((r) => r.size === '480x120');
    const badgeRow = rows.find((r) => r.size === '160x160');
    check(clockRow && clockRow.props.includes('Position -0.950000x-0.750000') &&
          clockRow.props.includes('Stacking order 1') && clockRow.props.includes('Anchor point'),
          'the clock overlay is listed with its position under plain names', JSON.stringify(rows));
    check(badgeRow && badgeRow.props.includes('Pixel format palette') && badgeRow.props.includes('Position bottomright'),
          'the palette badge is listed with its format and position', JSON.stringify(rows));
    const listed = await listOverlays(busAddress);
    const onStream0 = listed.filter((o) => o.stream === 0).map((o) => o.number).sort();
    check(JSON.stringify(rows.map((r) => r.number).sort()) === JSON.stringify(onStream0),
          'the overlays carry the numbers ListOverlays gives them',
          JSON.stringify({ page: rows.map((r) => r.number), listed }));

    // Showing every stream, the page gets previews: 960 pixels wide for 1920.
    const preview = await page.$eval('section.stream[data-stream-id="0"] img.frame',
                                     (img) => [img.naturalWidth, img.naturalHeight]);
    check(preview[0] === 960 && preview[1] === 540, 'the streams are shown as previews', preview);

    await page.screenshot({ path: path.join(outDir, 'liveview.png'), fullPage: true });
    console.log('screenshot: ' + path.join(outDir, 'liveview.png'));

    // A click shows stream 0 alone at 1:1, with the pixel under the pointer; only it is
    // pushed then. The clock's white frame runs down x 48 to 53 from y 135.
    await page.click('section.stream[data-stream-id="0"] img.frame');
    await page.waitForFunction(() => document.body.classList.contains('zoomed') &&
      document.querySelector('section.stream[data-stream-id="0"]').dataset.scale === '1',
      null, { timeout: 10000 });
    const zoomedIn = await page.$eval('section.stream[data-stream-id="0"]', (card) => {
      const img = card.querySelector('img.frame');
      const box = img.getBoundingClientRect();
      const others = [...document.querySelectorAll('section.stream')].filter((c) => c !== card);
      return { css: box.width * window.devicePixelRatio, natural: img.naturalWidth,
               hidden: others.every((c) => c.offsetParent === null) };
    });
    check(Math.abs(zoomedIn.css - zoomedIn.natural) < 0.5 && zoomedIn.hidden,
          'a click shows the stream alone at 1:1', JSON.stringify(zoomedIn));
    // The overlays' pixels in stream 0's picture at 1:1, read back from the image the page shows.
    const pixels = await page.$eval('section.stream[data-stream-id="0"] img.frame', (img) => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const cx = canvas.getContext('2d');
      cx.drawImage(img, 0, 0);
      const at = (x, y) => Array.from(cx.getImageData(x, y, 1, 1).data);
      return {
        size: [img.naturalWidth, img.naturalHeight],
        frameLeft: at(48 + 2, 135 + 60), // the clock's white frame, 6 pixels wide
        frameTop: at(48 + 300, 135 + 2),
        inside: at(48 + 20, 135 + 100), // the translucent black box over the colour sweep
        pattern: at(1000, 300), // the colour sweep, no overlay
        badge: at(1920 - 80, 1080 - 80), // the badge's fill, a palette colour
      };
    });
    const [w, h] = pixels.size;
    check(w === 1920 && h === 1080, 'stream 0\'s picture is 1920x1080', pixels.size);
    // The page shows JPEG frames: each channel within a few steps of what the camera composed
    // (the exact pixels are the PNG's, /stream/ID.png).
    const near = (p, q) => q.every((c, i) => Math.abs(p[i] - c) <= 8);
    const white = (p) => near(p, [255, 255, 255]);
    check(white(pixels.frameLeft) && white(pixels.frameTop), 'the clock\'s white frame is in the picture',
          JSON.stringify(pixels));
    check(Math.max(...pixels.inside.slice(0, 3)) <= 110 && Math.max(...pixels.pattern.slice(0, 3)) >= 247,
          'the clock\'s box darkens the test pattern', JSON.stringify(pixels));
    const fills = [[255, 200, 0], [0, 200, 255], [120, 255, 80]];
    check(fills.some((f) => near(pixels.badge, f)), 'the badge shows a palette colour',
          JSON.stringify(pixels.badge));

    const origin = await page.$eval('section.stream[data-stream-id="0"] img.frame',
      (img) => { const b = img.getBoundingClientRect(); return [b.left, b.top]; });
    await page.mouse.move(origin[0] + 50.5 / await page.evaluate(() => window.devicePixelRatio),
                          origin[1] + 195.5 / await page.evaluate(() => window.devicePixelRatio));
    const readout = await page.$eval('section.stream[data-stream-id="0"] .pixel', (e) => e.textContent);
    await page.screenshot({ path: path.join(outDir, 'liveview-zoomed.png') });
    // The pointer lands on a whole CSS pixel, which may be a row off where the picture does
    // not start on one: (50, 195) or a neighbour, all in the clock's white frame.
    const named = /^x (\d+), y (\d+): red (2[45]\d), green (2[45]\d), blue (2[45]\d)/.exec(readout);
    check(named && Math.abs(Number(named[1]) - 50) <= 1 && Math.abs(Number(named[2]) - 195) <= 1,
          'the pixel under the pointer is named with its colour', readout);

    // Pushed as composed: over a few seconds of the clock drawing 30 times a second, the page
    // shows at least 10 new frames a second: of stream 0 zoomed in, and counted over every
    // card with every stream shown (each stream's own share of the camera's time is smaller
    // there on a loaded machine).
    // In a sanitizer or emulated build (TESSRA_LIVEVIEW_SLOW, set by CMake), where composing and
    // encoding take several times as long, only: frames keep coming.
    const WINDOW_S = 4;
    const perSecond = process.env.TESSRA_LIVEVIEW_SLOW === '1' ? 1 : 10;
    const shown = (mode) => page.$$eval(mode === 'zoomed in' ? 'section.stream[data-stream-id="0"]'
                                                             : 'section.stream',
      (cards) => cards.reduce((n, c) => n + Number(c.dataset.frames || 0), 0));
    const countFrames = async (mode) => {
      const before = await shown(mode);
      await sleep(WINDOW_S * 1000);
      const after = await shown(mode);
      check(after - before >= perSecond * WINDOW_S,
            `${mode}, the page shows at least ${perSecond * WINDOW_S} frames in ${WINDOW_S} s`,
            `${after - before} frames`);
      console.log(`${mode}: ${after - before} frames shown in ${WINDOW_S} s`);
    };
    await countFrames('zoomed in');

    await page.keyboard.press('Escape');
    const all = await page.waitForFunction(() => !document.body.classList.contains('zoomed') &&
      [...document.querySelectorAll('section.stream')].every((c) => c.offsetParent !== null),
      null, { timeout: 5000 }).then(() => true, () => false);
    check(all, 'Escape shows every stream again');
    await countFrames('every stream');

    // What each overlay costs, beside it in its stream's card, with the note that the figures
    // are this machine's, and a chart of its render times that the page draws itself.
    const s0ids = listing.streams.find((s) => s.id === 0).overlays.map((o) => o.id).sort();
    await page.waitForFunction((n) =>
      document.querySelectorAll('section.stream[data-stream-id="0"] .costs .cost').length === n,
    s0ids.length, { timeout: 15000 });
    const costs = await page.$eval('section.stream[data-stream-id="0"] .costs', (block) => ({
      banner: document.getElementById('cost-note').textContent,
      note: block.querySelector('.note').textContent,
      items: [...block.querySelectorAll('.cost')].map((e) => {
        const cx = e.querySelector('canvas').getContext('2d');
        const { data } = cx.getImageData(0, 0, e.querySelector('canvas').width, e.querySelector('canvas').height);
        let drawn = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 0) drawn++;
        return {
          id: Number(e.dataset.overlayId),
          label: e.querySelector('[data-figure="overlay"]').textContent,
          path: e.title,
          render: e.querySelector('[data-figure="render"]').textContent,
          rate: e.querySelector('[data-figure="rate"]').textContent,
          missed: e.querySelector('[data-figure="missed"]').textContent,
          bytes: e.querySelector('[data-figure="bytes"]').textContent,
          recreated: e.querySelector('[data-figure="recreated"]').textContent,
          drawn,
        };
      }),
    }));
    check(JSON.stringify(costs.items.map((c) => c.id).sort()) === JSON.stringify(s0ids),
          'every overlay of stream 0 has its costs, under the id ListOverlays shows', JSON.stringify(costs));
    check(costs.items.every((c) => c.label === 'Overlay ' + c.path.split(' ')[0].split('/').pop()),
          'each overlay\'s costs are numbered as ListOverlays lists it', JSON.stringify(costs.items));
    check(costs.banner.includes('not on a camera') && costs.note.includes('not a camera\'s'),
          'the costs say they are this machine\'s', costs.banner + ' / ' + costs.note);
    check(costs.items.every((c) => /render \d+\.\d\d ms median, \d+\.\d\d p95, \d+\.\d\d max/.test(c.render) &&
                                   /submitted \d+\.\d\/s of 30 fps/.test(c.rate) && /missed \d+% of frames/.test(c.missed) &&
                                   /bytes \d/.test(c.bytes) && /Create\/RemoveOverlay (\d+\.\d\d\/s|\d+ in the first \d+\.\d s) \(its client/.test(c.recreated)),
          'each overlay shows its render time, rate, frames missed, bytes and recreations', JSON.stringify(costs.items));
    check(costs.items.every((c) => c.drawn > 0), 'each overlay\'s render time chart is drawn', JSON.stringify(costs.items));
    // They follow the application: the clock submits again every second.
    const before = await page.$eval('section.stream[data-stream-id="0"] .cost', (e) => e.dataset.samples);
    const moved = await page.waitForFunction((n) =>
      document.querySelector('section.stream[data-stream-id="0"] .cost').dataset.samples !== n,
    before, { timeout: 10000 }).then(() => true, () => false);
    check(moved, 'the costs update as the application runs');
    check(errors.length === 0, 'the page logs no errors', errors.join('; '));
  } finally {
    await browser.close();
  }

  const appCode = await stop(app, 'the clock');
  check(appCode === 0, 'the clock ends cleanly', appCode);
  const cameraCode = await stop(camera, 'the virtual camera');
  check(cameraCode === 0, 'the virtual camera ends cleanly', cameraCode);
}

try {
  await main();
} catch (e) {
  failures++;
  console.log('not ok - ' + (e && e.stack ? e.stack : e));
} finally {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}
console.log(`liveview: ${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
