'use strict';
// Reading the picture a job works from: the document (or its selection) through a
// temporary merged copy, or a picked file reread for every job. Driven through the
// page: the preview box and the generate job, against the simulated host and the
// stub service.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession, pictureSize, dataUrlBytes, codecs } = require('./job-session');

const TEMP_NAME = 'Orvella 临时';

function openDocs(host) {
  return host.documents().map((d) => d.name);
}

async function clickPreview(s) {
  s.p.click('previewBox');
  await s.p.runUntil(() => !s.state.busy, { what: 'the preview read' });
}

test('a document capture uploads at most 4096 pixels and previews at most 1024, keeping the full size in the record', async (t) => {
  const cases = [
    { doc: { width: 6000, height: 3000 }, meta: '6000 × 3000', upload: [4096, 2048], preview: [1024, 512], resizes: [[4096, 2048], [1024, 512]] },
    { doc: { width: 4097, height: 1000 }, meta: '4097 × 1000', upload: [4096, 1000], preview: [1024, 250], resizes: [[4096, 1000], [1024, 250]] },
    { doc: { width: 2000, height: 1000 }, meta: '2000 × 1000', upload: [2000, 1000], preview: [1024, 512], resizes: [[1024, 512]] },
    { doc: { width: 800, height: 600 }, meta: '800 × 600', upload: [800, 600], preview: [800, 600], resizes: [] },
    // A thin banner keeps at least one pixel on its short side.
    { doc: { width: 30000, height: 3 }, meta: '30000 × 3', upload: [4096, 1], preview: [1024, 1], resizes: [[4096, 1], [1024, 1]] },
    {
      doc: { width: 5000, height: 4000, selection: { left: 1000, top: 500, right: 1300, bottom: 700 } },
      meta: '300 × 200 · 选区',
      upload: [300, 200],
      preview: [300, 200],
      resizes: [],
    },
  ];
  const s = await openSession(t);
  s.svc.setImagePlan({ mode: 'direct' });
  s.prompt('换成水彩风格');
  for (const c of cases) {
    await t.test(`${c.doc.width} × ${c.doc.height}${c.doc.selection ? ' with a selection' : ''}`, async () => {
      const doc = s.host.addDocument({ ...c.doc, fill: [90, 140, 200] });
      const before = s.edits().length;
      const card = await s.runJob('primaryButton');
      assert.equal(card.kind, 'task done', card.detail);
      assert.equal(s.p.$('previewMeta').textContent, c.meta);
      const sent = s.edits()[before].multipart.file;
      assert.deepEqual(Object.values(pictureSize(sent.bytes)), c.upload);
      assert.equal(sent.contentType, 'image/png');
      const shown = dataUrlBytes(s.p.$('previewImage').getAttribute('src'));
      assert.equal(codecs.sniff(shown), 'jpeg');
      assert.deepEqual(Object.values(pictureSize(shown)), c.preview);
      // The capture files are the ones just sent and shown.
      assert.deepEqual(Buffer.from(s.host.tempFile('orvi-source.png')), Buffer.from(sent.bytes));
      assert.deepEqual(Buffer.from(s.host.tempFile('orvi-preview.jpg')), shown);
      const resizes = s.host.ops('resizeImage').filter((e) => e.modal === 'Orvella 读取画面');
      assert.deepEqual(resizes.map((e) => [e.width, e.height]), c.resizes);
      assert.ok(resizes.every((e) => e.doc !== doc.id), 'only the copy is resized');
      s.host.clearLog();
      s.host.closeDocument(doc.id);
    });
  }
});

test('the record carries the selection bounds, stretch and the document id; no selection gives the whole document', async (t) => {
  const s = await openSession(t, { documents: [{ width: 1200, height: 900 }] });
  const id = s.host.activeDocumentId();
  const cases = [
    { selection: { left: 100, top: 50, right: 400, bottom: 250 }, rect: { left: 100, top: 50, right: 400, bottom: 250 }, size: [300, 200] },
    { selection: { left: 100, top: 50, right: 100, bottom: 250 }, rect: null, size: [1200, 900] },
    { selection: null, rect: null, size: [1200, 900] },
  ];
  for (const c of cases) {
    s.host.setSelection(id, c.selection);
    const source = await s.main.readSource();
    assert.deepEqual({ ...source.rect }, c.rect === null ? {} : c.rect);
    if (c.rect === null) assert.equal(source.rect, null);
    assert.deepEqual([source.width, source.height], c.size);
    assert.equal(source.stretch, true);
    assert.equal(source.docId, id);
    assert.equal(source.type, 'image/png');
    assert.equal(source.previewType, 'image/jpeg');
  }
  // Photoshop 24.x may lack the Selection object, or throw when it is read.
  for (const access of ['throw', 'missing']) {
    s.host.setSelection(id, { left: 10, top: 10, right: 20, bottom: 20 });
    s.host.setSelectionAccess(access);
    const source = await s.main.readSource();
    assert.equal(source.rect, null, access);
    assert.deepEqual([source.width, source.height], [1200, 900]);
  }
});

test('mode and depth are converted on the copy only; the user document keeps its own', async (t) => {
  const cases = [
    { mode: 'bitmapMode', conversions: ['grayscaleMode', 'RGBColorMode'] },
    { mode: 'CMYKColorMode', conversions: ['RGBColorMode'] },
    { mode: 'labColorMode', conversions: ['RGBColorMode'] },
    { mode: 'grayscaleMode', conversions: ['RGBColorMode'] },
    { mode: 'indexedColorMode', conversions: ['RGBColorMode'] },
    { mode: 'RGBColorMode', bitsPerChannel: 'bitDepth16', conversions: [], depth: true },
    { mode: 'CMYKColorMode', bitsPerChannel: 'bitDepth16', conversions: ['RGBColorMode'], depth: true },
    { mode: 'RGBColorMode', conversions: [] },
  ];
  const s = await openSession(t);
  for (const c of cases) {
    const doc = s.host.addDocument({ width: 64, height: 48, mode: c.mode, bitsPerChannel: c.bitsPerChannel });
    const before = s.host.document(doc.id);
    s.host.clearLog();
    await clickPreview(s);
    const label = `${c.mode} ${c.bitsPerChannel || ''}`;
    assert.equal(s.p.$('previewMeta').textContent, '64 × 48', label);
    const changes = s.host.ops('changeMode');
    assert.ok(changes.every((e) => e.doc !== doc.id), `${label}: the user's document was converted`);
    assert.deepEqual(changes.map((e) => e.to), c.conversions, label);
    const depth = s.host.ops('bitsPerChannel');
    assert.deepEqual(depth.map((e) => [e.doc !== doc.id, e.to]), c.depth ? [[true, 'bitDepth8']] : [], label);
    const after = s.host.document(doc.id);
    assert.deepEqual([after.mode, after.bitsPerChannel, after.width, after.height], [before.mode, before.bitsPerChannel, 64, 48], label);
    assert.equal(s.host.activeDocumentId(), doc.id, label);
    assert.ok(!openDocs(s.host).includes(TEMP_NAME), label);
    // Everything happened inside one scope of its own.
    assert.deepEqual(s.host.modalCommands, ['Orvella 读取画面'], label);
    s.host.closeDocument(doc.id);
  }
});

test('a 32-bit document is refused before any modal scope or copy exists', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 200, bitsPerChannel: 'bitDepth32' }] });
  s.host.clearLog();
  await clickPreview(s);
  const message = '暂不支持 32 位文档，请先在「图像 › 模式」里转换为 8 位或 16 位';
  assert.equal(s.p.$('previewHint').textContent, message);
  s.prompt('换个背景');
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.title, card.detail], ['task error', '没有完成', message]);
  assert.deepEqual(s.host.modalCommands, []);
  assert.deepEqual(s.host.ops('duplicate', 'executeAsModal'), []);
  assert.equal(s.edits().length, 0);
});

test('a host failure inside the capture passes through unchanged, with the copy closed and the user document in front', async (t) => {
  const s = await openSession(t);
  const cases = [
    { op: 'duplicate', doc: { width: 200, height: 100 } },
    { op: 'crop', doc: { width: 200, height: 100, selection: { left: 10, top: 10, right: 60, bottom: 50 } } },
    { op: 'changeMode', doc: { width: 200, height: 100, mode: 'CMYKColorMode' } },
    { op: 'bitsPerChannel', doc: { width: 200, height: 100, bitsPerChannel: 'bitDepth16' } },
    { op: 'resizeImage', doc: { width: 5000, height: 100 } },
    { op: 'saveAs.png', doc: { width: 200, height: 100 } },
    { op: 'saveAs.jpg', doc: { width: 200, height: 100 } },
    { op: 'file.read', doc: { width: 200, height: 100 } },
  ];
  for (const c of cases) {
    const other = s.host.addDocument({ width: 50, height: 50, name: 'other' });
    const doc = s.host.addDocument(c.doc);
    const error = new Error(`模拟失败：${c.op}`);
    s.host.fail(c.op, error);
    s.p.$('previewHint').textContent = '';
    await clickPreview(s);
    assert.equal(s.p.$('previewHint').textContent, error.message, c.op);
    assert.ok(!openDocs(s.host).includes(TEMP_NAME), `${c.op}: the copy stayed open`);
    assert.equal(s.host.activeDocumentId(), doc.id, c.op);
    assert.equal(s.state.busy, false);
    s.host.clearFailures();
    s.host.closeDocument(doc.id);
    s.host.closeDocument(other.id);
  }
});

test('a failing close is only logged, and the error that caused the clean-up is the one shown', async (t) => {
  const s = await openSession(t, { documents: [{ width: 200, height: 100 }] });
  const id = s.host.activeDocumentId();
  s.host.fail('saveAs.png', new Error('磁盘已满'));
  s.host.fail('closeWithoutSaving', new Error('cannot close'));
  s.prompt('换个背景');
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.detail], ['task error', '磁盘已满']);
  assert.ok(s.p.consoleErrors.some((args) => args[0] === 'Orvella close temp document failed' && args[1].message === 'cannot close'));
  assert.equal(s.host.activeDocumentId(), id);
  assert.ok(!s.p.consoleErrors.some((args) => String(args[0]).startsWith('Uncaught')));
});

test('a failure to bring the user document back is only logged; the capture itself stands', async (t) => {
  const s = await openSession(t, { documents: [{ width: 200, height: 100 }] });
  s.host.fail('activeDocument', new Error('cannot activate'));
  await clickPreview(s);
  assert.equal(s.p.$('previewMeta').textContent, '200 × 100');
  assert.ok(s.p.consoleErrors.some((args) => args[0] === 'Orvella restore active document failed' && args[1].message === 'cannot activate'));
  assert.ok(!openDocs(s.host).includes(TEMP_NAME));
  assert.ok(!s.p.consoleErrors.some((args) => String(args[0]).startsWith('Uncaught')));
});

test('no open document: the capture says so and nothing is sent', async (t) => {
  const s = await openSession(t);
  await clickPreview(s);
  assert.equal(s.p.$('previewHint').textContent, '请先在 Photoshop 中打开一个文档');
  s.prompt('换个背景');
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.detail], ['task error', '请先在 Photoshop 中打开一个文档']);
  assert.equal(s.edits().length, 0);
});

test('a picked file is sent unchanged, typed by its first byte, and read again for every job', async (t) => {
  const s = await openSession(t, { documents: [{ width: 400, height: 400 }] });
  s.svc.setImagePlan({ mode: 'direct' });
  // A PNG named .jpg, larger than any document capture would be sent.
  const png = codecs.solidPng(5000, 60, [10, 200, 90, 255]);
  const file = s.host.setPickedFile('photo.jpg', png);
  s.p.click(s.p.document.querySelector('.src[data-source="file"]'));
  await s.p.runUntil(() => s.p.$('previewMeta').textContent !== '', { what: 'the picked preview' });
  s.prompt('改成夜景');
  await s.runJob('primaryButton');
  let sent = s.edits()[0].multipart.file;
  assert.deepEqual(Buffer.from(sent.bytes), Buffer.from(png));
  assert.deepEqual([sent.filename, sent.contentType], ['source.png', 'image/png']);
  assert.equal(s.edits()[0].multipart.fields.find(([name]) => name === 'size')[1], '1280x544');

  // The user saves another picture over the file between two jobs.
  const jpeg = codecs.encodeJpeg({ width: 30, height: 20, data: new Uint8Array(30 * 20 * 4).fill(200) }, { quality: 80 });
  s.host.setFileBytes(file, jpeg);
  await s.runJob('primaryButton');
  sent = s.edits()[1].multipart.file;
  assert.deepEqual(Buffer.from(sent.bytes), Buffer.from(jpeg));
  assert.deepEqual([sent.filename, sent.contentType], ['source.jpg', 'image/jpeg']);
  // No document was copied for a file source.
  assert.deepEqual(s.host.ops('duplicate'), []);
});

test('a file source without a picked file fails with its own message', async (t) => {
  const s = await openSession(t, { documents: [{ width: 400, height: 400 }] });
  s.host.setPickedFile(null);
  s.p.click(s.p.document.querySelector('.src[data-source="file"]'));
  await s.p.settle();
  s.prompt('改成夜景');
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.detail], ['task error', '请先选择本地图片']);
  assert.equal(s.edits().length, 0);
});
