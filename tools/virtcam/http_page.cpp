// SPDX-License-Identifier: MIT
// The live view's page: every stream as a card with its frame, its facts and a table of its
// overlays. The script polls /streams.json and loads a stream's frame again whenever the
// stream's "generation" changes; the new picture replaces the old one once it has loaded, so
// the view never flickers. Text from the bus only ever goes in as text, never as markup.
#include "http_page.h"

namespace tessra::virtcam {

// Holds the live view's client side as two string literals: a page skeleton with its styles, and
// the script that fills it. The body has only a #status line and an empty #streams container, and
// both script tags stand after them, because view.js looks the two ids up as soon as it runs. From
// then on each poll goes through update(), which makes, refreshes and removes cards and passes
// every stream on to renderOverlays() and loadFrame(). The server sends the page with a policy of
// default-src 'self', so script code written inline here would not run; only inline styles are
// allowed.
const char kLiveViewHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tessra-virtcam: live view</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; font: 14px/1.45 system-ui, sans-serif; background: #15171c; color: #e4e6eb; }
  header { display: flex; align-items: baseline; gap: 16px; padding: 12px 20px; background: #1f2229; }
  h1 { margin: 0; font-size: 18px; font-weight: 600; }
  #status { color: #9aa0aa; }
  #status.error { color: #ff7b72; }
  main { display: grid; grid-template-columns: repeat(auto-fill, minmax(460px, 1fr)); gap: 16px;
         padding: 16px 20px; }
  .stream { background: #1f2229; border-radius: 6px; padding: 12px 14px; }
  .stream h2 { margin: 0; font-size: 16px; font-weight: 600; }
  .facts { margin: 2px 0 8px; color: #9aa0aa; }
  .frame { display: block; width: 100%; height: auto; background: #000; }
  table { width: 100%; margin-top: 10px; border-collapse: collapse; font-size: 13px; }
  th, td { padding: 3px 6px; border-top: 1px solid #333844; text-align: left; vertical-align: top; }
  th { color: #9aa0aa; font-weight: normal; }
  .props span { display: inline-block; margin: 0 10px 2px 0; white-space: nowrap; }
  .props b { color: #9aa0aa; font-weight: normal; }
  .none { margin-top: 10px; color: #9aa0aa; font-style: italic; }
  .empty { padding: 16px 20px; color: #9aa0aa; }
</style>
</head>
<body>
<header><h1>tessra-virtcam: live view</h1><span id="status">Connecting&hellip;</span></header>
<main id="streams"></main>
<script src="/view.js"></script>
<script src="/costs.js"></script>
</body>
</html>
)html";

// The next poll is timed only after the current answer has been handled, so polls never overlap. A
// table is rebuilt only when its overlays' JSON differs from the last one. With generation 4 shown
// and 5 loading, an answer with 6 sets loading to 6; when 5 arrives late, its onload sees the
// mismatch and drops it. A failed load sets loading back to 0, so the next poll tries again. A new
// card goes before the lowest higher id: with cards 1 and 5 present, 3 is put before 5.
const char kLiveViewScript[] = R"js('use strict';
(function () {
  const POLL_MS = 500;
  const main = document.getElementById('streams');
  const status = document.getElementById('status');
  const cards = new Map(); // stream id -> card

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function makeCard(id) {
    const card = {
      id: id,
      root: el('section', 'stream'),
      title: el('h2'),
      facts: el('div', 'facts'),
      img: el('img', 'frame'),
      overlays: el('div', 'overlays'),
      shown: 0,    // the generation on screen
      loading: 0,  // the generation being fetched
      overlayKey: null,
    };
    card.root.dataset.streamId = String(id);
    card.img.alt = 'Stream ' + id;
    card.root.append(card.title, card.facts, card.img, card.overlays);
    // In the order of the ids.
    let before = null;
    for (const other of cards.values()) {
      if (other.id > id && (before === null || other.id < before.id)) before = other;
    }
    main.insertBefore(card.root, before ? before.root : null);
    return card;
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
      row.dataset.overlayId = String(o.id);
      row.title = o.path;
      row.append(el('td', '', String(o.id)), el('td', 'size', o.width + 'x' + o.height),
                 el('td', '', o.format), el('td', '', o.shown ? 'yes' : 'not yet'),
                 el('td', '', String(o.buffers)));
      const props = el('td', 'props');
      for (const [name, value] of Object.entries(o.properties)) {
        const item = el('span');
        item.append(el('b', '', name + ' '), document.createTextNode(value));
        props.append(item);
      }
      row.append(props);
      table.append(row);
    }
    card.overlays.append(table);
  }

  function loadFrame(card, s) {
    if (s.generation === card.shown || s.generation === card.loading) return;
    card.loading = s.generation;
    const next = el('img', 'frame');
    next.alt = 'Stream ' + s.id;
    next.width = s.width;
    next.height = s.height;
    next.onload = () => {
      if (card.loading !== s.generation) return; // a newer frame is on its way
      card.img.replaceWith(next);
      card.img = next;
      card.shown = s.generation;
      card.loading = 0;
      card.root.dataset.generation = String(s.generation);
    };
    next.onerror = () => {
      if (card.loading === s.generation) card.loading = 0;
    };
    next.src = s.image;
  }

  function update(data) {
    const ids = new Set();
    for (const s of data.streams) {
      ids.add(s.id);
      const card = cards.get(s.id) || makeCard(s.id);
      cards.set(s.id, card);
      card.title.textContent = 'Stream ' + s.id;
      const facts = [s.width + 'x' + s.height, s.type, 'camera ' + s.camera];
      if (s.rotation) facts.push('rotated ' + s.rotation);
      if (s.mirror) facts.push('mirror ' + s.mirror);
      if (s.swap) facts.push('Q7ARGBSwap');
      facts.push(s.overlays.length === 1 ? '1 overlay' : s.overlays.length + ' overlays');
      card.facts.textContent = facts.join(' \u00b7 ');
      card.facts.title = s.path;
      renderOverlays(card, s.overlays);
      loadFrame(card, s);
    }
    for (const [id, card] of cards) {
      if (!ids.has(id)) {
        card.root.remove();
        cards.delete(id);
      }
    }
    const count = data.streams.length;
    status.textContent = (count === 1 ? '1 stream' : count + ' streams') + ', updated ' +
                         new Date().toLocaleTimeString();
    status.classList.remove('error');
  }

  async function poll() {
    try {
      const response = await fetch('/streams.json', { cache: 'no-store' });
      if (!response.ok) throw new Error('HTTP ' + response.status);
      update(await response.json());
    } catch (e) {
      status.textContent = 'The virtual camera does not answer (' + e.message + ')';
      status.classList.add('error');
    }
    setTimeout(poll, POLL_MS);
  }

  poll();
})();
)js";

} // namespace tessra::virtcam
