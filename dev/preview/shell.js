'use strict';
// The preview page around the panel: a stand-in for Photoshop's window. It shows the active
// document of the simulated host (which lives in the panel's frame), lets a person switch
// documents, make new ones, open a picture, draw a rectangular selection and choose what the
// file picker answers, and lists the layers so one can see where every result landed.
(function () {
  const $ = (id) => document.getElementById(id);
  const C = window.orvellaCanvas;
  const frame = $('panelFrame');
  const stage = $('stage');
  const canvas = $('docCanvas');
  const marquee = $('marquee');
  let preview = null; // the panel frame's orvellaPreview
  let shown = null; // { id, width, height } of the document on the canvas
  let lastCheap = '';
  let lastFull = '';
  let lastFullAt = 0;
  let selecting = false;
  let drag = null;

  // Keeps the shell's query (e.g. ?demo=0) for the panel frame, whose host reads it.
  if (location.search) frame.src = `/plugin/index.html${location.search}`;

  function host() {
    return preview && preview.host;
  }

  function redraw() {
    const h = host();
    if (!h) return;
    showLog();
    const docs = h.documents();
    const activeId = h.activeDocumentId();
    const switcher = $('docSwitcher');
    switcher.textContent = '';
    for (const d of docs) {
      const opt = document.createElement('option');
      opt.value = String(d.id);
      opt.textContent = `${d.name}（${d.width} × ${d.height}）`;
      switcher.appendChild(opt);
    }
    if (activeId !== null) switcher.value = String(activeId);
    const doc = docs.find((d) => d.id === activeId);
    $('noDoc').hidden = !!doc;
    canvas.hidden = !doc;
    if (!doc) {
      shown = null;
      $('layerList').textContent = '';
      $('docInfo').textContent = '';
      $('selectionInfo').textContent = '无';
      marquee.hidden = true;
      return;
    }
    C.drawDocument(canvas, h, doc.id);
    shown = { id: doc.id, width: doc.width, height: doc.height };
    C.fit(canvas, stage, doc.width, doc.height);
    $('docInfo').textContent = `${doc.width} × ${doc.height} · ${doc.mode.replace(/Mode$/, '')} · ${doc.bitsPerChannel.replace('bitDepth', '')} 位`;
    const list = $('layerList');
    list.textContent = '';
    for (const ly of doc.layers) {
      const li = document.createElement('li');
      // The eye of Photoshop's layers panel: hide the subject to look at the background alone.
      const eye = document.createElement('button');
      eye.type = 'button';
      eye.className = 'eye';
      eye.textContent = ly.visible ? '显' : '隐';
      eye.title = ly.visible ? '隐藏这个图层' : '显示这个图层';
      eye.dataset.layerId = String(ly.id);
      eye.addEventListener('click', () => act((h) => h.setLayerVisible(doc.id, ly.id, !ly.visible)));
      li.appendChild(eye);
      li.appendChild(document.createTextNode(ly.name));
      if (!ly.visible) li.className = 'hidden-layer';
      const b = ly.bounds;
      const span = document.createElement('span');
      span.className = 'bounds';
      span.textContent = b.right > b.left ? `左 ${fmt(b.left)} 上 ${fmt(b.top)} 右 ${fmt(b.right)} 下 ${fmt(b.bottom)}` : '（空）';
      li.appendChild(span);
      list.appendChild(li);
    }
    showSelection(doc.selection);
  }

  // The last operations the panel asked of the host, with the modal scope each ran in.
  function showLog() {
    const list = $('opLog');
    list.textContent = '';
    const entries = host().log.slice(-14).reverse();
    for (const e of entries) {
      const li = document.createElement('li');
      const details = ['name', 'width', 'height', 'to', 'dx', 'dy'].filter((k) => e[k] !== undefined).map((k) => `${k}=${typeof e[k] === 'number' ? fmt(e[k]) : e[k]}`);
      li.textContent = `${e.op}${details.length ? ` ${details.join(' ')}` : ''}`;
      li.title = li.textContent;
      if (e.modal) {
        const m = document.createElement('span');
        m.className = 'modal';
        m.textContent = ` ［${e.modal}］`;
        li.appendChild(m);
      }
      list.appendChild(li);
    }
  }

  const fmt = (n) => (Number.isInteger(n) ? String(n) : n.toFixed(1));

  function showSelection(sel) {
    $('selectionInfo').textContent = sel ? `左 ${sel.left} 上 ${sel.top} 右 ${sel.right} 下 ${sel.bottom}（${sel.right - sel.left} × ${sel.bottom - sel.top}）` : '无';
    if (!sel || !shown) { marquee.hidden = true; return; }
    placeMarquee(sel);
  }

  function placeMarquee(rect) {
    const r = C.toStage(canvas, stage, rect, shown.width, shown.height);
    Object.assign(marquee.style, { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px` });
    marquee.hidden = false;
  }

  // Cheap change detection: the host records every operation of the panel, and the user's own
  // actions here call redraw() directly. A full comparison runs now and then for anything else.
  function tick() {
    const h = host();
    if (!h) return;
    const cheap = `${h.activeDocumentId()}|${h.log.length}`;
    let changed = cheap !== lastCheap;
    if (Date.now() - lastFullAt > 1500) {
      lastFullAt = Date.now();
      const full = JSON.stringify(h.documents());
      if (full !== lastFull) { lastFull = full; changed = true; }
    }
    if (changed) { lastCheap = cheap; redraw(); }
  }

  // Every user action here goes through the host's test controls, which act as the person in
  // front of Photoshop does: no modal scope, just the result.
  // `failure`, when given, replaces the host's own text for a failure the person caused.
  // Gives whether the action happened.
  function act(fn, failure) {
    if (!host()) {
      $('dockNote').textContent = '面板还在载入，请稍候再试。';
      return false;
    }
    // While the panel holds a modal scope Photoshop takes no clicks on its documents.
    if (host().inModal()) {
      $('dockNote').textContent = 'Photoshop 正忙（面板正在读取画面或插入图层），请稍后再试。';
      return false;
    }
    let done = true;
    try {
      fn(host());
      $('dockNote').textContent = '';
    } catch (err) {
      done = false;
      $('dockNote').textContent = failure || `操作失败：${err && err.message ? err.message : String(err)}`;
    }
    redraw();
    return done;
  }

  $('docSwitcher').addEventListener('change', (e) => act((h) => h.setActiveDocument(Number(e.target.value))));
  $('newDocButton').addEventListener('click', () => {
    const w = Math.round(Number($('newWidth').value));
    const h = Math.round(Number($('newHeight').value));
    if (!(w >= 1 && h >= 1 && w <= 8000 && h <= 8000)) {
      $('dockNote').textContent = '新文档的宽和高须是 1 到 8000 之间的整数。';
      return;
    }
    act(() => preview.newDocument(w, h));
  });

  async function readChosen(input) {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return null;
    return { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
  }
  $('openImageButton').addEventListener('click', () => $('openImageInput').click());
  $('openImageInput').addEventListener('change', async (e) => {
    const chosen = await readChosen(e.target);
    if (!chosen) return;
    // The decoder's own words are for developers; the person gets what Photoshop would say.
    act(() => preview.openImage(chosen.name, chosen.bytes), `打不开「${chosen.name}」：只能打开 PNG 或 JPEG 图片。`);
  });
  // Closing without saving, as the tab's close box does; a job that captured this document then
  // has to cope with its document gone.
  $('closeDocButton').addEventListener('click', () => {
    const id = host() ? host().activeDocumentId() : null;
    if (id === null) {
      $('dockNote').textContent = '没有打开的文档。';
      return;
    }
    act((h) => h.closeDocument(id));
  });
  $('pickFileButton').addEventListener('click', () => $('pickFileInput').click());
  $('pickFileInput').addEventListener('change', async (e) => {
    const chosen = await readChosen(e.target);
    if (!chosen) return;
    if (!act(() => preview.setPickedFile(chosen.name, chosen.bytes))) return;
    $('pickFileName').textContent = `${chosen.name}（${chosen.bytes.length} 字节）`;
  });

  $('selectTool').addEventListener('click', () => {
    selecting = !selecting;
    $('selectTool').classList.toggle('on', selecting);
    stage.classList.toggle('selecting', selecting);
  });
  $('deselectButton').addEventListener('click', () => act((h) => { if (shown) h.setSelection(shown.id, null); }));
  canvas.addEventListener('mousedown', (e) => {
    if (!selecting || !shown) return;
    e.preventDefault();
    drag = { from: C.toDocument(canvas, e, shown.width, shown.height) };
  });
  window.addEventListener('mousemove', (e) => {
    if (shown) {
      const p = C.toDocument(canvas, e, shown.width, shown.height);
      $('cursorInfo').textContent = `x ${Math.floor(p.x)}，y ${Math.floor(p.y)}`;
    }
    if (!drag) return;
    const rect = C.dragRect(drag.from, C.toDocument(canvas, e, shown.width, shown.height));
    if (rect) placeMarquee(rect);
  });
  window.addEventListener('mouseup', (e) => {
    if (!drag) return;
    const rect = C.dragRect(drag.from, C.toDocument(canvas, e, shown.width, shown.height));
    drag = null;
    act((h) => h.setSelection(shown.id, rect));
  });
  window.addEventListener('resize', () => { if (shown) { C.fit(canvas, stage, shown.width, shown.height); redraw(); } });

  // The host exists once the panel's page has run its first scripts; a reload of the panel
  // frame makes a new host (as restarting Photoshop would).
  function attach() {
    preview = (frame.contentWindow && frame.contentWindow.orvellaPreview) || null;
    $('dockNote').textContent = preview ? '' : '模拟主机没有启动，请看面板框内的错误。';
    lastCheap = '';
    lastFull = '';
    redraw();
  }
  frame.addEventListener('load', attach);
  if (frame.contentDocument && frame.contentDocument.readyState === 'complete' && frame.contentWindow.orvellaPreview) attach();
  setInterval(tick, 250);

  // Reloads the panel page as a restart of Photoshop would: the stored sign-in survives (handed over
  // in memory), the panel's own state is built afresh. The simulated documents start over too,
  // since the host lives in the panel's frame.
  $('restartPanelButton').addEventListener('click', () => {
    window.orvellaSecureCarry = preview ? preview.secureEntries() : null;
    preview = null;
    frame.contentWindow.location.reload();
  });

  // Photoshop lets a person drag the docked panel's edges; these are the sizes worth a look.
  $('panelSize').addEventListener('change', (e) => {
    const [w, h] = e.target.value.split('x').map(Number);
    frame.style.width = `${w}px`;
    frame.style.height = `${h}px`;
  });

  $('scenarioButton').addEventListener('click', async () => {
    const name = $('scenarioSelect').value;
    try {
      const r = await fetch('/preview/scenario', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name }) });
      $('dockNote').textContent = r.ok ? '' : `模拟服务没有接受：HTTP ${r.status}`;
      $('scenarioButton').textContent = r.ok ? '已应用' : '应用';
      setTimeout(() => { $('scenarioButton').textContent = '应用'; }, 1500);
    } catch (err) {
      $('dockNote').textContent = `模拟服务没有接受：${err.message}`;
    }
  });

  // Tells a first-time visitor which account the stub service was seeded with.
  fetch('/preview/service.json').then((r) => r.json()).then((info) => {
    $('serviceInfo').textContent = info.demo
      ? `演示账号：${info.demo.username}　密码：${info.demo.password}　（本机模拟服务 ${info.url}）`
      : `本机模拟服务 ${info.url}`;
  }).catch(() => {});
})();
