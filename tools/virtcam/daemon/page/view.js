// SPDX-License-Identifier: MIT
// The live view's page: every stream as a card with its frame, its facts and a table of its
// overlays. The script keeps a WebSocket to /live open: the camera pushes the streams' listing
// whenever it changes and each stream's frame as it is composed, at most at the stream's frame
// rate: a JPEG, shrunk to at most 960 pixels a side, with a small header carrying the stream's
// overlays. The page acknowledges each message once it has shown it, and the camera sends a
// client at most two unacknowledged messages, so a slow page gets the newest frame rather than
// a queue. A click on a frame shows that stream alone at 1:1 (one frame pixel on one screen
// pixel, the frames then pushed in full) with the position and colour of the pixel under the
// pointer; only that stream is pushed then. Text from the bus only ever goes in as text, never
// as markup.
'use strict';
(function () {
  const main = document.getElementById('streams');
  const status = document.getElementById('status');
  const back = document.getElementById('back');
  const cards = new Map(); // stream id -> card
  let socket = null;
  let zoomed = null; // the card shown alone, or null

  // The overlay properties under the names a person reads; the property itself in the tooltip.
  const LABELS = {
    Stream: 'Stream', Size: 'Size', Position: 'Position', AnchorPoint: 'Anchor point',
    Reference: 'Position relative to', ZIndex: 'Stacking order', OverlayFormat: 'Pixel format',
    NbrOfBuffers: 'Buffers', SwapMethod: 'Buffer swap', ManualDmaSync: 'Manual DMA sync',
  };

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  function makeCard(id) {
    const card = {
      id: id,
      root: el('section', 'stream'),
      title: el('h2'),
      facts: el('div', 'facts'),
      view: el('div', 'view'),
      img: el('img', 'frame'),
      pixel: el('span', 'pixel', 'Point at a pixel'),
      exact: el('a', 'exact', 'This frame as PNG (exact pixels)'),
      overlays: el('div', 'overlays'),
      frames: 0,      // frames shown so far
      width: 0, height: 0, // the stream's size
      scale: 1,       // the picture on screen is the stream's shrunk by this
      url: null,      // the blob URL on screen
      overlayKey: null,
      canvas: null,   // the frame on screen, for reading a pixel (zoomed in)
      canvasFrame: -1,
    };
    card.root.dataset.streamId = String(id);
    card.img.alt = 'Stream ' + id + ' (click for 1:1)';
    card.exact.target = '_blank';
    card.view.append(card.img);
    card.root.append(card.title, card.facts, card.view, card.pixel, card.exact, card.overlays);
    card.view.addEventListener('click', () => { if (zoomed !== card) zoom(card); });
    card.view.addEventListener('mousemove', (e) => readPixel(card, e));
    // In the order of the ids.
    let before = null;
    for (const other of cards.values()) {
      if (other.id > id && (before === null || other.id < before.id)) before = other;
    }
    main.insertBefore(card.root, before ? before.root : null);
    return card;
  }

  function oneToOne(card) {
    card.img.style.width = zoomed === card && card.width
      ? (card.width / window.devicePixelRatio) + 'px' : '';
  }

  function zoom(card) {
    if (zoomed) zoomed.root.classList.remove('zoom');
    zoomed = card;
    document.body.classList.toggle('zoomed', card !== null);
    if (card) {
      card.root.classList.add('zoom');
      card.exact.href = '/stream/' + card.id + '.png';
    }
    for (const c of cards.values()) oneToOne(c);
    send({ only: card ? card.id : null });
  }

  function readPixel(card, e) {
    if (zoomed !== card || !card.img.naturalWidth) return;
    const img = card.img;
    const box = img.getBoundingClientRect();
    // In the stream's pixels; the picture on screen may still be the preview (card.scale).
    const x = Math.floor((e.clientX - box.left) * card.width / box.width);
    const y = Math.floor((e.clientY - box.top) * card.height / box.height);
    if (x < 0 || y < 0 || x >= card.width || y >= card.height) return;
    if (!card.canvas) card.canvas = document.createElement('canvas');
    if (card.canvasFrame !== card.frames) {
      card.canvas.width = img.naturalWidth;
      card.canvas.height = img.naturalHeight;
      card.canvas.getContext('2d', { willReadFrequently: true }).drawImage(img, 0, 0);
      card.canvasFrame = card.frames;
    }
    const p = card.canvas.getContext('2d', { willReadFrequently: true })
      .getImageData(Math.floor(x / card.scale), Math.floor(y / card.scale), 1, 1).data;
    card.pixel.textContent = 'x ' + x + ', y ' + y + ': red ' + p[0] + ', green ' + p[1] +
                             ', blue ' + p[2] + ' (as pushed, JPEG)';
  }

  function renderOverlays(card, overlays) {
    const key = JSON.stringify(overlays);
    if (key === card.overlayKey) return;
    card.overlayKey = key;
    card.overlays.replaceChildren();
    if (overlays.length === 0) {
      card.overlays.append(el('div', 'none', 'No overlays'));
      return;
    }
    const table = el('table');
    const head = el('tr');
    for (const name of ['Overlay', 'Size', 'Format', 'Shown', 'Buffers', 'Properties'])
      head.append(el('th', '', name));
    table.append(head);
    for (const o of overlays) {
      const row = el('tr', 'overlay');
      // The number ListOverlays shows (the end of the object path); OverlayId in the tooltip.
      row.dataset.overlay = String(o.overlay);
      row.title = o.path + ' (OverlayId ' + o.id + ' on the command channel)';
      row.append(el('td', 'number', String(o.overlay)), el('td', 'size', o.width + 'x' + o.height),
                 el('td', '', o.format), el('td', '', o.shown ? 'yes' : 'not yet'),
                 el('td', '', String(o.buffers)));
      const props = el('td', 'props');
      for (const [name, value] of Object.entries(o.properties)) {
        const item = el('span');
        const label = el('b', '', (LABELS[name] || name) + ' ');
        label.title = name;
        item.append(label, document.createTextNode(value));
        props.append(item);
      }
      row.append(props);
      table.append(row);
    }
    card.overlays.append(table);
  }

  function showListing(data) {
    const ids = new Set();
    for (const s of data.streams) {
      ids.add(s.id);
      const card = cards.get(s.id) || makeCard(s.id);
      cards.set(s.id, card);
      card.title.textContent = 'Stream ' + s.id;
      const facts = [s.width + 'x' + s.height, s.fps + ' frames a second', s.type,
                     'camera ' + s.camera];
      if (s.rotation) facts.push('rotated ' + s.rotation);
      if (s.mirror) facts.push('mirror ' + s.mirror);
      // Q7ARGBSwap: the stream takes its overlays' pixels in the swapped byte order.
      if (s.swap) facts.push('swapped byte order (Q7ARGBSwap: bytes A, R, G, B; palette ' +
                             'pixels from the high bits)');
      facts.push(s.overlays.length === 1 ? '1 overlay' : s.overlays.length + ' overlays');
      card.facts.textContent = facts.join(' \u00b7 ');
      card.facts.title = s.path;
      renderOverlays(card, s.overlays);
    }
    for (const [id, card] of cards) {
      if (!ids.has(id)) {
        if (zoomed === card) zoom(null);
        if (card.url) URL.revokeObjectURL(card.url);
        card.root.remove();
        cards.delete(id);
      }
    }
    const count = data.streams.length;
    status.textContent = 'Live: ' + (count === 1 ? '1 stream' : count + ' streams');
    status.classList.remove('error');
    send({ ack: true });
  }

  function showFrame(buffer) {
    const view = new DataView(buffer);
    const length = view.getUint32(0, true);
    const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
    const card = cards.get(header.stream);
    if (!card) {
      send({ ack: true });
      return;
    }
    renderOverlays(card, header.overlays);
    const url = URL.createObjectURL(new Blob([new Uint8Array(buffer, 4 + length)],
                                             { type: 'image/jpeg' }));
    // Decoded off screen first, then put on screen: the picture never flickers, and the
    // element on screen stays the same one.
    const next = new Image();
    const done = (shown) => {
      if (shown) {
        card.width = header.width;
        card.height = header.height;
        card.scale = header.scale;
        card.img.width = header.width;
        card.img.height = header.height;
        card.img.src = url;
        if (card.url) URL.revokeObjectURL(card.url);
        card.url = url;
        card.frames++;
        card.root.dataset.frames = String(card.frames);
        card.root.dataset.number = String(header.number);
        card.root.dataset.scale = String(header.scale);
        oneToOne(card);
      } else {
        URL.revokeObjectURL(url);
      }
      send({ ack: true }); // room for the next message
    };
    next.onload = () => done(true);
    next.onerror = () => done(false);
    next.src = url;
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + '/live');
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => { if (zoomed) send({ only: zoomed.id }); };
    socket.onmessage = (e) => {
      if (typeof e.data === 'string') showListing(JSON.parse(e.data));
      else showFrame(e.data);
    };
    socket.onclose = () => {
      status.textContent = 'The virtual camera does not answer; trying again';
      status.classList.add('error');
      setTimeout(connect, 1000);
    };
  }

  back.addEventListener('click', () => zoom(null));
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && zoomed) zoom(null); });
  connect();
})();
