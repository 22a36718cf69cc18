// SPDX-License-Identifier: MIT
// A live view client that reads every frame the camera pushes, as fast as they come: it
// keeps the WebSocket /live of a tessra-virtcam --http open, acknowledges each message as
// soon as it arrives (the camera then never holds a frame back for it) and decodes nothing.
// The lightest viewer that still takes the stream's full rate, for measuring what a viewer
// costs the camera without a browser's own work on the machine.
//
//   node --experimental-websocket scripts/liveview-reader.mjs URL [full|preview [STREAM]]
//
// URL is the view's address (http://127.0.0.1:PORT/). "full" (the default) watches STREAM
// (default 0) alone, as the page zoomed in on it does: each frame comes whole, at 1:1;
// "preview" takes every stream as the page showing all of them does. SIGUSR2 starts the
// count afresh; SIGTERM or SIGINT prints one line of JSON and ends:
// {"frames":N,"bytes":B,"seconds":S,"frames_per_s":F} over the time since the start or the
// last SIGUSR2. It ends with status 1 when the connection fails or closes before that.
// Node 22 and later have WebSocket without the flag.
const [url, mode = 'full', streamText = '0'] = process.argv.slice(2);
if (!url || !['full', 'preview'].includes(mode)) {
  console.error('usage: liveview-reader.mjs URL [full|preview [STREAM]]');
  process.exit(2);
}
if (typeof WebSocket !== 'function') {
  console.error('liveview-reader: this node has no WebSocket (run it with --experimental-websocket)');
  process.exit(2);
}

let frames = 0;
let bytes = 0;
let since = process.hrtime.bigint();
let ending = false;

const socket = new WebSocket(url.replace(/^http/, 'ws').replace(/\/?$/, '/live'));
socket.binaryType = 'arraybuffer';
socket.onopen = () => {
  if (mode === 'full') socket.send(JSON.stringify({ only: Number(streamText) }));
};
socket.onmessage = (event) => {
  if (typeof event.data !== 'string') {
    frames++;
    bytes += event.data.byteLength;
  }
  socket.send('{"ack":true}');
};
socket.onerror = () => {};
socket.onclose = (event) => {
  if (ending) return;
  console.error(`liveview-reader: the connection closed (${event.code})`);
  process.exit(1);
};

process.on('SIGUSR2', () => {
  frames = 0;
  bytes = 0;
  since = process.hrtime.bigint();
});
const finish = () => {
  ending = true;
  const seconds = Number(process.hrtime.bigint() - since) / 1e9;
  console.log(JSON.stringify({ frames, bytes, seconds: Number(seconds.toFixed(3)),
                               frames_per_s: Number((frames / seconds).toFixed(2)) }));
  socket.close();
  process.exit(0);
};
process.on('SIGTERM', finish);
process.on('SIGINT', finish);
