// SPDX-License-Identifier: MIT
// The live view's cost to the daemon, one run: a daemon on a private bus with one 1920x1080
// stream and --http, the clock example redrawing on it 30 times a second, headless Chromium
// showing the page for SECONDS. Prints one line of JSON: the daemon's CPU time over the window
// (user + system, as a share of one core) and the frames the page showed in it.
//
//   CHROMIUM=... node scripts/liveview-cost.mjs VIRTCAM CLOCK SECONDS [nobody]
//
// With "nobody", no browser opens the page: the daemon's cost while nobody looks; with
// "zoomed", the page shows the stream alone at 1:1 (full frames instead of previews).
//
// scripts/liveview-cost.sh runs it in turns on two daemons and sums up.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = await import(path.join(root, 'tests/liveview/node_modules/playwright-core/index.mjs'));
const [virtcam, clock, secondsText, mode] = process.argv.slice(2);
const seconds = Number(secondsText);
const ticks = 100; // CLK_TCK on Linux

function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}

// A reader of the stream's lines, in order, none lost.
function lines(stream) {
  let text = '';
  const ready = [];
  const waiting = [];
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    text += chunk;
    let nl;
    while ((nl = text.indexOf('\n')) >= 0) {
      ready.push(text.slice(0, nl));
      text = text.slice(nl + 1);
    }
    while (ready.length && waiting.length) waiting.shift()(ready.shift());
  });
  return () => new Promise((resolve) => {
    if (ready.length) resolve(ready.shift());
    else waiting.push(resolve);
  });
}

const camera = spawn(virtcam, ['--private-bus', '--stream', '0:1:1920x1080:h264', '--http', '127.0.0.1:0'],
                     { stdio: ['ignore', 'pipe', 'pipe'] });
const errLine = lines(camera.stderr);
const outLine = lines(camera.stdout);
const address = (await outLine()).replace('DBUS_SYSTEM_BUS_ADDRESS=', '');
let url = '';
while (!url) {
  const line = await errLine();
  const m = line.match(/live view on (http:\/\/\S+)/);
  if (m) url = m[1];
}
const app = spawn(clock, ['0', '30'], { env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address },
                                        stdio: 'ignore' });
if (mode === 'nobody') {
  await new Promise((r) => setTimeout(r, 3000)); // settled
  const cpu0 = cpuTicks(camera.pid);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const cpu = (cpuTicks(camera.pid) - cpu0) / ticks / seconds;
  app.kill('SIGTERM');
  camera.kill('SIGTERM');
  console.log(JSON.stringify({ cpu: cpu, frames_per_s: 0 }));
  process.exit(0);
}
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true,
                                        args: ['--disable-gpu'] });
let result;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // A picture counts once it has loaded: the polling page loads a PNG per change, the pushed
  // page a JPEG per frame (counted by the page itself).
  let loads = 0;
  page.on('requestfinished', (r) => { if (/\/stream\/\d+\.png/.test(r.url())) loads++; });
  await page.goto(url);
  await page.waitForFunction(() => {
    const c = document.querySelector('section.stream');
    return c && (c.dataset.frames || c.dataset.generation);
  }, null, { timeout: 30000 });
  if (mode === 'zoomed') await page.click('section.stream img.frame');
  await new Promise((r) => setTimeout(r, 2000)); // settled
  const shown = () => page.$eval('section.stream', (c) => Number(c.dataset.frames || 0));
  const [cpu0, shown0, loads0] = [cpuTicks(camera.pid), await shown(), loads];
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const [cpu1, shown1, loads1] = [cpuTicks(camera.pid), await shown(), loads];
  result = { cpu: (cpu1 - cpu0) / ticks / seconds,
             frames_per_s: ((shown1 - shown0) || (loads1 - loads0)) / seconds };
} finally {
  await browser.close();
  app.kill('SIGTERM');
  camera.kill('SIGTERM');
}
console.log(JSON.stringify(result));
