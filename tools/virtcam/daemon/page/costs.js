// SPDX-License-Identifier: MIT
// The live view's cost figures: a script of its own that polls /costs.json and shows, in each
// stream's card, every overlay's figures with a chart of its render times over the window,
// drawn on a canvas by the script itself. It finds a stream's card by its data-stream-id and
// keeps to a block of its own there (div.costs), so the page's own rendering never has to know
// about it; a stream without a card gets its block in a section at the end of the page. Its
// look is in style.css with the page's.
'use strict';
(function () {
  const POLL_MS = 500;
  const blocks = new Map(); // stream id -> { root, items: Map(overlay id -> item) }

  // Once for the page: whose figures these are.
  function showNote(text) {
    let note = document.getElementById('cost-note');
    if (note) return;
    note = el('p', '', text);
    note.id = 'cost-note';
    const header = document.querySelector('header');
    if (header) header.after(note);
    else document.body.prepend(note);
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function fixed(value, digits) {
    return Number(value).toFixed(digits);
  }

  function bytes(value) {
    if (value >= 1e6) return fixed(value / 1e6, 1) + ' MB';
    if (value >= 1e3) return fixed(value / 1e3, 1) + ' kB';
    return fixed(value, 0) + ' B';
  }

  // Where a stream's block goes: its card, or a section of its own at the end.
  function parentFor(streamId) {
    const card = document.querySelector('section.stream[data-stream-id="' + streamId + '"]');
    if (card) return card;
    let orphans = document.getElementById('cost-orphans');
    if (!orphans) {
      orphans = el('section');
      orphans.id = 'cost-orphans';
      document.body.append(orphans);
    }
    return orphans;
  }

  function blockFor(streamId) {
    let block = blocks.get(streamId);
    const parent = parentFor(streamId);
    if (!block) {
      block = { root: el('div', 'costs'), items: new Map() };
      block.root.dataset.streamId = String(streamId);
      block.root.append(el('h3', '', 'Overlay costs on this machine (stream ' + streamId + ')'),
                        el('p', 'note', 'This machine\'s figures, not a camera\'s: a camera\'s ' +
                                        'cores are several times slower.'));
      blocks.set(streamId, block);
    }
    // The page may have made its card again: follow it.
    if (block.root.parentNode !== parent) parent.append(block.root);
    return block;
  }

  function makeItem(id) {
    const item = { root: el('div', 'cost'), canvas: el('canvas'), figures: el('div', 'figures'),
                   spans: new Map() };
    item.root.dataset.overlayId = String(id);
    item.canvas.width = 200;
    item.canvas.height = 48;
    item.root.append(item.canvas, item.figures);
    return item;
  }

  function setFigure(item, key, label, value, className) {
    let span = item.spans.get(key);
    if (!span) {
      span = el('span');
      span.dataset.figure = key;
      span.append(el('b', '', label + ' '), document.createTextNode(''));
      item.figures.append(span);
      item.spans.set(key, span);
    }
    span.lastChild.textContent = value;
    span.className = className || '';
  }

  // Render times (ms) over the window: a point per submission, the frame's time as a line.
  function drawChart(canvas, points, windowSeconds, fps) {
    const cx = canvas.getContext('2d');
    const w = canvas.width, h = canvas.height;
    cx.clearRect(0, 0, w, h);
    const budget = fps > 0 ? 1000 / fps : 0;
    let top = 1;
    for (const p of points) top = Math.max(top, p[1]);
    top *= 1.15;
    const x = (t) => w - 1 + (t / windowSeconds) * (w - 1);
    const y = (ms) => h - 1 - (ms / top) * (h - 4);
    if (budget > 0 && budget < top) {
      cx.strokeStyle = '#6b4f1d';
      cx.beginPath();
      cx.moveTo(0, y(budget));
      cx.lineTo(w, y(budget));
      cx.stroke();
    }
    cx.strokeStyle = '#58a6ff';
    cx.fillStyle = '#58a6ff';
    cx.beginPath();
    points.forEach((p, i) => (i === 0 ? cx.moveTo(x(p[0]), y(p[1])) : cx.lineTo(x(p[0]), y(p[1]))));
    cx.stroke();
    if (points.length === 1) cx.fillRect(x(points[0][0]) - 1, y(points[0][1]) - 1, 3, 3);
    cx.fillStyle = '#9aa0aa';
    cx.font = '10px system-ui, sans-serif';
    cx.fillText(fixed(top / 1.15, 2) + ' ms', 3, 10);
  }

  // Calls are counted over one window at least (metrics.cpp): while what made them is younger
  // than the window, the page gives their number and the time they came in instead of a rate.
  function calls(count, perSecond, seconds, windowSeconds) {
    if (seconds < windowSeconds) return count + ' in the first ' + fixed(seconds, 1) + ' s';
    return fixed(perSecond, 2) + '/s';
  }

  function showOverlay(block, o, data) {
    let item = block.items.get(o.overlay_id);
    if (!item) {
      item = makeItem(o.overlay_id);
      block.items.set(o.overlay_id, item);
      block.root.append(item.root);
    }
    // Numbered as ListOverlays lists it (the end of its path); OverlayId in the tooltip.
    item.root.title = o.path + ' (OverlayId ' + o.overlay_id + ' on the command channel)';
    item.root.dataset.overlay = String(o.overlay);
    const w = o.window, r = w.render_ms;
    setFigure(item, 'overlay', 'Overlay', String(o.overlay));
    setFigure(item, 'render', 'render', r.samples ? fixed(r.median, 2) + ' ms median, ' +
              fixed(r.p95, 2) + ' p95, ' + fixed(r.max, 2) + ' max' : 'none in the window');
    // The window's rate, over the time it covers until the overlay is as old as the window.
    setFigure(item, 'rate', 'submitted', fixed(w.submissions_per_second, 1) + '/s of ' +
              o.stream_fps + ' fps' + (o.seconds < data.window_seconds ?
                                       ' over ' + fixed(w.seconds, 1) + ' s' : ''));
    setFigure(item, 'missed', 'missed', fixed(w.missed_fraction * 100, 0) + '% of frames',
              w.missed_fraction > 0.5 ? 'missed-high' : '');
    setFigure(item, 'bytes', 'bytes', bytes(o.bytes_per_submission) + ' each, ' +
              bytes(w.bytes_per_second) + '/s');
    setFigure(item, 'palette', 'palette changes', String(o.palette_changes));
    setFigure(item, 'calls', 'SetProperties', calls(o.set_properties, o.set_properties_per_second,
                                                    o.seconds, data.window_seconds));
    const client = data.clients[o.client];
    if (client) {
      setFigure(item, 'recreated', 'Create/RemoveOverlay',
                calls(client.create_overlay + client.remove_overlay,
                      client.create_remove_per_second, client.seconds, data.window_seconds) +
                ' (its client, ' + client.create_overlay + ' made)');
    }
    drawChart(item.canvas, o.chart, data.window_seconds, o.stream_fps);
    item.root.dataset.samples = String(o.submissions);
  }

  function update(data) {
    showNote(data.note);
    const seen = new Map(); // stream id -> set of overlay ids
    for (const o of Object.values(data.overlays)) {
      const block = blockFor(o.stream);
      showOverlay(block, o, data);
      if (!seen.has(o.stream)) seen.set(o.stream, new Set());
      seen.get(o.stream).add(o.overlay_id);
    }
    for (const [streamId, block] of blocks) {
      const ids = seen.get(streamId) || new Set();
      for (const [id, item] of block.items) {
        if (!ids.has(id)) {
          item.root.remove();
          block.items.delete(id);
        }
      }
      if (block.items.size === 0) {
        block.root.remove();
        blocks.delete(streamId);
      }
    }
  }

  async function poll() {
    try {
      const response = await fetch('/costs.json', { cache: 'no-store' });
      if (response.ok) update(await response.json());
    } catch (e) {
      // The page's own status line says when the camera does not answer.
    }
    setTimeout(poll, POLL_MS);
  }

  poll();
})();
