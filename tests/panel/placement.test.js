'use strict';
// Results entering Photoshop: which document, where, in what order, and what a failed
// background removal or a failing host does. Jobs run through the page against the
// stub service; a few geometry cases call placeLayers with hand-made pictures.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession, codecs } = require('./job-session');

const box = (b) => ({ left: b.left, top: b.top, right: b.right, bottom: b.bottom });

// A picture whose only opaque pixels are the given rectangle, the rest transparent.
function marginPng(width, height, opaque) {
  const data = new Uint8Array(width * height * 4);
  for (let y = opaque.top; y < opaque.bottom; y++) {
    for (let x = opaque.left; x < opaque.right; x++) data.set([240, 80, 20, 255], (y * width + x) * 4);
  }
  return codecs.encodePng({ width, height, data });
}

test('without stretching a result is fitted whole and centred in the document, up or down, at exact offsets', async (t) => {
  const cases = [
    { doc: [2000, 1000], image: [1024, 1024], bounds: { left: 500, top: 0, right: 1500, bottom: 1000 }, resize: [1000, 1000] },
    { doc: [1024, 768], image: [512, 512], bounds: { left: 128, top: 0, right: 896, bottom: 768 }, resize: [768, 768] },
    // A fit box at a fractional edge: sized in whole pixels, moved by the exact offset.
    { doc: [1001, 1000], image: [1000, 1000], bounds: { left: 0.5, top: 0, right: 1000.5, bottom: 1000 }, resize: [1000, 1000] },
  ];
  const s = await openSession(t, { maxEdge: 0 });
  s.prompt('一座灯塔');
  // Text-only generation: the results are fitted into the document that was active.
  s.p.click('referenceRow');
  assert.equal(s.state.useReference, false);
  for (const c of cases) {
    const doc = s.host.addDocument({ width: c.doc[0], height: c.doc[1] });
    s.svc.queueImagePlan({ mode: 'direct', width: c.image[0], height: c.image[1] });
    s.host.clearLog();
    const card = await s.runJob('primaryButton');
    assert.equal(card.title, '完成，已插入 1 个新图层', card.detail);
    const [layer] = s.host.layers(doc.id);
    assert.equal(layer.name, 'AI 生图 · 一座灯塔');
    assert.deepEqual(box(layer.bounds), c.bounds, `${c.image} into ${c.doc}`);
    const resize = s.host.ops('resizeImage').filter((e) => e.modal === 'Orvella 插入图层');
    assert.deepEqual(resize.map((e) => [e.width, e.height]), [c.resize]);
    s.host.closeDocument(doc.id);
  }
});

test('results of a document capture are stretched over the selection or the whole document, whatever their shape', async (t) => {
  const cases = [
    { selection: { left: 100, top: 50, right: 400, bottom: 250 }, image: [256, 256], bounds: { left: 100, top: 50, right: 400, bottom: 250 } },
    { selection: null, image: [100, 300], bounds: { left: 0, top: 0, right: 2000, bottom: 1000 } },
  ];
  const s = await openSession(t, { maxEdge: 0 });
  s.prompt('换成油画风格');
  for (const c of cases) {
    const doc = s.host.addDocument({ width: 2000, height: 1000, selection: c.selection });
    s.svc.queueImagePlan({ mode: 'direct', width: c.image[0], height: c.image[1] });
    const card = await s.runJob('primaryButton');
    assert.equal(card.kind, 'task done', card.detail);
    assert.deepEqual(box(s.host.layers(doc.id)[0].bounds), c.bounds);
    s.host.closeDocument(doc.id);
  }
});

test('transparent margins keep their place, stretched or fitted', async (t) => {
  const s = await openSession(t);
  const doc = s.host.addDocument({ width: 400, height: 400 });
  // Whole-number shrink factors keep the edges crisp under any resampling.
  const bytes = marginPng(200, 200, { left: 100, top: 100, right: 200, bottom: 200 });
  const cases = [
    { rect: { left: 0, top: 0, right: 100, bottom: 100 }, stretch: true, bounds: { left: 50, top: 50, right: 100, bottom: 100 } },
    { rect: { left: 10, top: 20, right: 110, bottom: 70 }, stretch: true, bounds: { left: 60, top: 45, right: 110, bottom: 70 } },
    { rect: { left: 0, top: 0, right: 200, bottom: 100 }, stretch: false, bounds: { left: 100, top: 50, right: 150, bottom: 100 } },
  ];
  for (const c of cases) {
    const name = `margin ${c.stretch} ${JSON.stringify(c.rect)}`;
    const result = await s.main.placeLayers([{ bytes, name }], c.rect, c.stretch, doc.id);
    assert.deepEqual({ count: result.count, warnings: [...result.warnings] }, { count: 1, warnings: [] });
    const layer = s.host.layers(doc.id).find((l) => l.name === name);
    assert.deepEqual(box(layer.bounds), c.bounds, name);
  }
});

test('layers stack in the order given, all in one scope, each leaving its own result file', async (t) => {
  const s = await openSession(t, { documents: [{ width: 640, height: 480 }] });
  const id = s.host.activeDocumentId();
  s.svc.setImagePlan({ mode: 'direct', count: 4 });
  s.prompt('四张不同的猫');
  s.host.clearLog();
  const card = await s.runJob('primaryButton');
  assert.equal(card.title, '完成，已插入 4 个新图层');
  assert.deepEqual(s.host.layerNames(id), [
    'AI 生图 · 四张不同的猫 · 4',
    'AI 生图 · 四张不同的猫 · 3',
    'AI 生图 · 四张不同的猫 · 2',
    'AI 生图 · 四张不同的猫 · 1',
    'Background',
  ]);
  assert.deepEqual(s.host.modalCommands, ['Orvella 读取画面', 'Orvella 插入图层']);
  const files = Object.keys(s.host.tempFiles()).filter((n) => n.startsWith('orvi-result-')).sort();
  assert.deepEqual(files.map((n) => n.replace(/^orvi-result-\d+-/, '')), ['0.png', '1.png', '2.png', '3.png']);
  const stamp = Number(files[0].split('-')[2]);
  assert.ok(Math.abs(stamp - s.p.clock.now()) < 60000, 'milliseconds of the panel clock');
  // No temporary document lingers.
  assert.deepEqual(s.host.documents().map((d) => d.id), [id]);
});

test('results go to the document recorded at the start, even when another is in front by then', async (t) => {
  const s = await openSession(t, { maxEdge: 0, documents: [{ width: 800, height: 400, name: 'poster' }, { width: 300, height: 300, name: 'sketch' }] });
  const [poster, sketch] = s.host.documents().map((d) => d.id);
  s.host.setActiveDocument(poster);
  s.p.click('referenceRow');
  s.svc.setImagePlan({ width: 400, height: 400 });
  s.prompt('日落');
  s.p.click('primaryButton');
  await s.p.runUntil(() => s.generations().length === 1, { what: 'the submission' });
  s.host.setActiveDocument(sketch);
  await s.p.runUntil(() => !s.state.busy, { what: 'the job' });
  assert.deepEqual(box(s.host.layers(poster)[0].bounds), { left: 200, top: 0, right: 600, bottom: 400 });
  assert.deepEqual(s.host.layerNames(sketch), ['Background']);
  assert.equal(s.host.activeDocumentId(), poster, 'the recorded document comes back to the front');
  // The request was shaped like the recorded document (2:1).
  assert.equal(s.generations()[0].json.size, '2048x1024');
});

test('a new document receives the results when none is open or the recorded one was closed', async (t) => {
  const s = await openSession(t, { maxEdge: 0 });
  s.p.click('referenceRow');
  s.prompt('雪山');

  await t.test('none open: a document the size of the first result, which it fills', async () => {
    s.svc.queueImagePlan({ mode: 'direct', width: 300, height: 200 });
    s.host.clearLog();
    await s.runJob('primaryButton');
    // Without a document the size is chosen as for a square picture.
    assert.equal(s.generations().at(-1).json.size, '1024x1024');
    const [added] = s.host.ops('documents.add');
    assert.deepEqual(
      [added.width, added.height, added.resolution, added.mode, added.fill],
      [300, 200, 72, 'RGBColorMode', 'transparent'],
    );
    const id = s.host.activeDocumentId();
    assert.deepEqual(box(s.host.layers(id).find((l) => l.name === 'AI 生图 · 雪山').bounds), { left: 0, top: 0, right: 300, bottom: 200 });
    s.host.closeDocument(id);
  });

  await t.test('recorded one closed meanwhile: a new document, though another is open', async () => {
    const recorded = s.host.addDocument({ width: 1000, height: 500, name: 'recorded' }).id;
    const other = s.host.addDocument({ width: 600, height: 600, name: 'other', active: false }).id;
    s.host.setActiveDocument(recorded);
    s.svc.queueImagePlan({ width: 200, height: 100 });
    s.host.clearLog();
    s.p.click('primaryButton');
    await s.p.runUntil(() => s.generations().length === 2, { what: 'the submission' });
    s.host.closeDocument(recorded);
    await s.p.runUntil(() => !s.state.busy, { what: 'the job' });
    assert.equal(s.card().kind, 'task done');
    assert.deepEqual(s.host.layerNames(other), ['Background']);
    const fresh = s.host.documents().find((d) => d.id !== other);
    assert.deepEqual([fresh.width, fresh.height], [200, 100]);
    assert.deepEqual(box(s.host.layers(fresh.id)[0].bounds), { left: 0, top: 0, right: 200, bottom: 100 });
  });
});

test('a captured selection whose document was closed meanwhile: results fill a new document whole', async (t) => {
  const s = await openSession(t, { maxEdge: 0, documents: [{ width: 50, height: 50, name: 'other' }] });
  const other = s.host.activeDocumentId();
  const doc = s.host.addDocument({ width: 1000, height: 800, selection: { left: 100, top: 100, right: 400, bottom: 300 } }).id;
  s.svc.setImagePlan({ width: 240, height: 160 });
  s.prompt('换天空');
  s.p.click('primaryButton');
  await s.p.runUntil(() => s.edits().length === 1, { what: 'the submission' });
  s.host.closeDocument(doc);
  await s.p.runUntil(() => !s.state.busy, { what: 'the job' });
  assert.equal(s.card().kind, 'task done', s.card().detail);
  const fresh = s.host.documents().find((d) => d.id !== other);
  assert.deepEqual([fresh.width, fresh.height], [240, 160]);
  assert.deepEqual(box(s.host.layers(fresh.id)[0].bounds), { left: 0, top: 0, right: 240, bottom: 160 });
  assert.deepEqual(s.host.layerNames(other), ['Background']);
});

test('a local-file source places fitted into whichever document is active at placement time', async (t) => {
  const s = await openSession(t, { maxEdge: 0, documents: [{ width: 1000, height: 500 }] });
  const id = s.host.activeDocumentId();
  s.host.setPickedFile('ref.png', codecs.solidPng(64, 64, [1, 2, 3, 255]));
  s.p.click(s.p.document.querySelector('.src[data-source="file"]'));
  await s.p.settle();
  s.svc.setImagePlan({ mode: 'direct', width: 300, height: 300 });
  s.prompt('加一只鸟');
  await s.runJob('primaryButton');
  assert.deepEqual(box(s.host.layers(id)[0].bounds), { left: 250, top: 0, right: 750, bottom: 500 });
});

test('a failed background removal is a warning; the other layers are placed and counted', async (t) => {
  const s = await openSession(t);
  const doc = s.host.addDocument({ width: 200, height: 200 });
  s.host.failRemoveBackground('b');
  const bytes = codecs.solidPng(50, 50, [250, 250, 250, 255]);
  s.host.clearLog();
  const result = await s.main.placeLayers(
    [{ bytes, name: 'a', removeBackground: true }, { bytes, name: 'b', removeBackground: true }, { bytes, name: 'c' }],
    null,
    false,
    doc.id,
  );
  assert.equal(result.count, 3);
  assert.deepEqual([...result.warnings], ['「b」自动去背景失败，可在属性面板点「移除背景」']);
  assert.deepEqual(s.host.layerNames(doc.id), ['c', 'b', 'a', 'Background']);
  // Each removal selects its own new layer by id, then removes its background, in one call.
  const calls = s.host.ops('batchPlay');
  const ids = s.host.layers(doc.id).reduce((m, l) => ({ ...m, [l.name]: l.id }), {});
  assert.deepEqual(
    calls.map((c) => c.descriptors),
    ['a', 'b'].map((name) => [
      { _obj: 'select', _target: [{ _ref: 'layer', _id: ids[name] }], makeVisible: false },
      { _obj: 'removeBackground' },
    ]),
  );
});

test('a host failure while placing ends the placement with that error; earlier layers stay, no temporary document lingers', async (t) => {
  const s = await openSession(t);
  const doc = s.host.addDocument({ width: 200, height: 200 });
  const bytes = codecs.solidPng(50, 50, [0, 0, 250, 255]);
  const error = new Error('模拟缩放失败');
  let calls = 0;
  s.host.fail('resizeImage', error, { when: () => ++calls === 2 });
  await assert.rejects(
    s.main.placeLayers([{ bytes, name: 'first' }, { bytes, name: 'second' }, { bytes, name: 'third' }], null, false, doc.id),
    (e) => e === error || e.message === error.message,
  );
  assert.deepEqual(s.host.layerNames(doc.id), ['first', 'Background']);
  assert.deepEqual(s.host.documents().map((d) => d.id), [doc.id]);
  assert.equal(s.host.activeDocumentId(), doc.id);
  assert.equal(s.host.inModal(), null);
});

test('a target document that cannot hold layers ends the job with the host error, leaving nothing behind', async (t) => {
  const s = await openSession(t, { maxEdge: 0 });
  s.p.click('referenceRow');
  s.prompt('一座灯塔');
  for (const mode of ['bitmapMode', 'indexedColorMode', 'multichannelMode']) {
    const doc = s.host.addDocument({ width: 120, height: 80, mode });
    const card = await s.runJob('primaryButton');
    assert.deepEqual([card.kind, card.title], ['task error', '没有完成'], mode);
    assert.match(card.detail, /Duplicate Layer/, mode);
    assert.deepEqual(s.host.layerNames(doc.id), ['Background'], mode);
    assert.deepEqual(s.host.documents().map((d) => d.id), [doc.id], mode);
    assert.equal(s.host.activeDocumentId(), doc.id, mode);
    s.host.closeDocument(doc.id);
  }
});

test('any error result of the removal call, in any letter case, is a warning; a call that fails outright ends the placement', async (t) => {
  const s = await openSession(t);
  const bytes = codecs.solidPng(40, 40, [250, 250, 250, 255]);
  const failed = '「a」自动去背景失败，可在属性面板点「移除背景」';
  const cases = [
    { what: 'both succeed', answer: () => undefined, warnings: [] },
    { what: 'removal answers Error', answer: (d) => (d._obj === 'removeBackground' ? { _obj: 'Error', message: 'x' } : undefined), warnings: [failed] },
    { what: 'removal answers ERROR', answer: (d) => (d._obj === 'removeBackground' ? { _obj: 'ERROR' } : undefined), warnings: [failed] },
    { what: 'the select fails', answer: (d) => (d._obj === 'select' ? { _obj: 'error', message: 'no layer' } : undefined), warnings: [failed] },
    { what: 'a result that only mentions an error', answer: (d) => (d._obj === 'removeBackground' ? { _obj: 'removeBackground', message: 'error' } : undefined), warnings: [] },
  ];
  for (const c of cases) {
    const doc = s.host.addDocument({ width: 100, height: 100 });
    s.host.onBatchPlay(c.answer);
    const result = await s.main.placeLayers([{ bytes, name: 'a', removeBackground: true }, { bytes, name: 'b' }], null, false, doc.id);
    assert.deepEqual([result.count, [...result.warnings]], [2, c.warnings], c.what);
    assert.deepEqual(s.host.layerNames(doc.id), ['b', 'a', 'Background'], c.what);
    s.host.closeDocument(doc.id);
  }
  s.host.onBatchPlay(null);
  const doc = s.host.addDocument({ width: 100, height: 100 });
  const error = new Error('batchPlay 调用失败');
  s.host.fail('batchPlay', error);
  await assert.rejects(
    s.main.placeLayers([{ bytes, name: 'a', removeBackground: true }, { bytes, name: 'b' }], null, false, doc.id),
    (e) => e.message === error.message,
  );
  assert.deepEqual(s.host.layerNames(doc.id), ['a', 'Background']);
  assert.equal(s.host.inModal(), null);
});

test('text-only generation started without a document lands in the one opened meanwhile', async (t) => {
  const s = await openSession(t, { maxEdge: 0 });
  s.p.click('referenceRow');
  s.svc.setImagePlan({ width: 300, height: 300 });
  s.prompt('一片竹林');
  s.p.click('primaryButton');
  await s.p.runUntil(() => s.generations().length === 1, { what: 'the submission' });
  const opened = s.host.addDocument({ width: 600, height: 300 }).id;
  await s.p.runUntil(() => !s.state.busy, { what: 'the job' });
  assert.equal(s.card().kind, 'task done', s.card().detail);
  assert.deepEqual(s.host.documents().map((d) => d.id), [opened]);
  assert.deepEqual(box(s.host.layers(opened)[0].bounds), { left: 150, top: 0, right: 450, bottom: 300 });
});
