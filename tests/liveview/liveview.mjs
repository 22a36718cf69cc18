// SPDX-License-Identifier: MIT
// The live view in headless Chromium: the virtual camera on a private bus with --http, the clock
// example drawing on it, and the page loaded as a person would load it. Checks that the page
// lists every stream, lists the example's overlays with their properties, shows the overlays'
// pixels in the stream's picture, and follows the frame as it changes.
//
//   node liveview.mjs VIRTCAM CLOCK OUTPUT_DIR
//
// CHROMIUM names the browser (run.sh finds it on PATH). Leaves OUTPUT_DIR/liveview.png, a
// screenshot of the page, and OUTPUT_DIR/virtcam.log.
import { spawn } from 'node:child_process';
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
  const app = start(clock, ['60'], { DBUS_SYSTEM_BUS_ADDRESS: busAddress, ASAN_OPTIONS: asan });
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
      return cards.length === n && [...cards].every((c) => c.dataset.generation);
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

    // The clock's two overlays on stream 0, with their properties.
    const rows = await page.$$eval('section.stream[data-stream-id="0"] tr.overlay', (els) =>
      els.map((e) => ({ size: e.querySelector('.size').textContent, props: e.querySelector('.props').textContent })));
    const clockRow = rows.find((r) => r.size === '480x120');
    const badgeRow = rows.find((r) => r.size === '160x160');
    check(clockRow && clockRow.props.includes('Position -0.950000x-0.750000'),
          'the clock overlay is listed with its position', JSON.stringify(rows));
    check(badgeRow && badgeRow.props.includes('OverlayFormat palette') && badgeRow.props.includes('Position bottomright'),
          'the palette badge is listed with its format and position', JSON.stringify(rows));

    // The overlays' pixels in stream 0's picture, read back from the image the page shows.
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
    const white = (p) => p[0] === 255 && p[1] === 255 && p[2] === 255;
    check(white(pixels.frameLeft) && white(pixels.frameTop), 'the clock\'s white frame is in the picture',
          JSON.stringify(pixels));
    check(Math.max(...pixels.inside.slice(0, 3)) <= 110 && Math.max(...pixels.pattern.slice(0, 3)) === 255,
          'the clock\'s box darkens the test pattern', JSON.stringify(pixels));
    const fills = [[255, 200, 0], [0, 200, 255], [120, 255, 80]];
    check(fills.some((f) => f.every((c, i) => pixels.badge[i] === c)), 'the badge shows a palette colour',
          JSON.stringify(pixels.badge));

    // The picture follows the frame: the clock redraws every second.
    const first = await page.$eval('section.stream[data-stream-id="0"]', (e) => e.dataset.generation);
    const changed = await page.waitForFunction((g) =>
      document.querySelector('section.stream[data-stream-id="0"]').dataset.generation !== g,
      first, { timeout: 10000 }).then(() => true, () => false);
    check(changed, 'stream 0\'s picture is loaded again when the frame changes');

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
                                   /bytes \d/.test(c.bytes) && /Create\/RemoveOverlay \d+\.\d\d\/s/.test(c.recreated)),
          'each overlay shows its render time, rate, frames missed, bytes and recreations', JSON.stringify(costs.items));
    check(costs.items.every((c) => c.drawn > 0), 'each overlay\'s render time chart is drawn', JSON.stringify(costs.items));
    // They follow the application: the clock submits again every second.
    const before = await page.$eval('section.stream[data-stream-id="0"] .cost', (e) => e.dataset.samples);
    const moved = await page.waitForFunction((n) =>
      document.querySelector('section.stream[data-stream-id="0"] .cost').dataset.samples !== n,
    before, { timeout: 10000 }).then(() => true, () => false);
    check(moved, 'the costs update as the application runs');
    check(errors.length === 0, 'the page logs no errors', errors.join('; '));

    await page.screenshot({ path: path.join(outDir, 'liveview.png'), fullPage: true });
    console.log('screenshot: ' + path.join(outDir, 'liveview.png'));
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
