'use strict';
// The simulated host must be as strict as Photoshop and UXP where the panel
// could otherwise get away with a bug: modal scopes, closed documents, real
// image files, bytes from secure storage, texts from the shell.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const path = require('node:path');
const { createHost, codecs, raster } = require(path.join(__dirname, '..', '..', 'dev', 'host'));

const modal = (host, fn, commandName = 'test') => host.photoshop.core.executeAsModal(fn, { commandName });

async function tempFile(host, name) {
  const folder = await host.uxp.storage.localFileSystem.getTemporaryFolder();
  return folder.createFile(name, { overwrite: true });
}

test('a second modal scope is refused while one is held, and results and errors pass through', async () => {
  const host = createHost();
  const { core } = host.photoshop;
  let release;
  const first = core.executeAsModal(() => new Promise((resolve) => { release = resolve; }), { commandName: 'first' });
  await assert.rejects(core.executeAsModal(async () => 'never', { commandName: 'second' }), (e) => e.number === 9);
  release('done');
  assert.equal(await first, 'done');

  // once released, the next scope runs; a thrown error reaches the caller unchanged
  const boom = new Error('inside');
  await assert.rejects(core.executeAsModal(async () => { throw boom; }, { commandName: 'third' }), (e) => e === boom);
  assert.deepEqual(host.modalCommands, ['first', 'third']);
  assert.equal(host.inModal(), null);

  // another plug-in holding the modal state
  host.holdModal();
  await assert.rejects(core.executeAsModal(async () => 1, { commandName: 'fourth' }), (e) => e.number === 9);
  host.releaseModal();
  assert.equal(await core.executeAsModal(async (context) => typeof context.reportProgress, { commandName: 'fifth' }), 'function');
});

test('document changes outside a modal scope fail as on the real host', async () => {
  const host = createHost({ documents: [{ width: 40, height: 30 }] });
  const { app, action, constants } = host.photoshop;
  const doc = app.activeDocument;
  const layer = doc.layers[0];
  const file = await tempFile(host, 'x.png');
  const asyncChanges = {
    'documents.add': () => app.documents.add({ width: 10, height: 10, resolution: 72, mode: 'RGBColorMode', fill: 'transparent' }),
    open: () => app.open(file),
    duplicate: () => doc.duplicate('copy', true),
    crop: () => doc.crop({ left: 0, top: 0, right: 10, bottom: 10 }),
    changeMode: () => doc.changeMode(constants.ChangeMode.GRAYSCALE),
    resizeImage: () => doc.resizeImage(20, 15),
    'saveAs.png': () => doc.saveAs.png(file, { compression: 6 }, true),
    'layer.duplicate': () => layer.duplicate(doc),
    'layer.translate': () => layer.translate(1, 1),
    batchPlay: () => action.batchPlay([{ _obj: 'removeBackground' }], {}),
  };
  for (const [name, change] of Object.entries(asyncChanges)) {
    await assert.rejects(change(), /executeAsModal/, name);
  }
  const syncChanges = {
    closeWithoutSaving: () => doc.closeWithoutSaving(),
    bitsPerChannel: () => { doc.bitsPerChannel = constants.BitsPerChannelType.SIXTEEN; },
    'layer name': () => { layer.name = 'renamed'; },
    activeDocument: () => { app.activeDocument = doc; },
  };
  for (const [name, change] of Object.entries(syncChanges)) {
    assert.throws(change, /executeAsModal/, name);
  }
  const [snap] = host.documents();
  assert.equal(snap.width, 40);
  assert.equal(snap.layers[0].name, 'Background');
  assert.equal(host.ops('duplicate', 'crop', 'closeWithoutSaving').length, 0);
});

test('a closed document is gone and its object is dead', async () => {
  const host = createHost({ documents: [{ name: 'first' }, { name: 'second', width: 50, height: 40 }] });
  const { app } = host.photoshop;
  const [first, second] = host.documents();
  const doc = app.activeDocument;
  assert.equal(doc.id, second.id);
  await modal(host, async () => {
    const result = doc.closeWithoutSaving();
    assert.equal(result, undefined, 'closing is synchronous');
  });
  assert.deepEqual([...app.documents].map((d) => d.id), [first.id]);
  assert.equal(app.activeDocument.id, first.id, 'the previously active document comes to the front');
  assert.equal(doc.id, second.id, 'the id stays readable');
  assert.throws(() => doc.width);
  assert.throws(() => doc.layers);
  await modal(host, async () => {
    await assert.rejects(doc.crop({ left: 0, top: 0, right: 5, bottom: 5 }));
    await assert.rejects(doc.duplicate('again', true));
    assert.throws(() => { app.activeDocument = doc; });
    assert.throws(() => doc.closeWithoutSaving());
  });
  assert.equal(host.document(second.id).closed, true);

  // closing the last one leaves no active document
  await modal(host, async () => app.activeDocument.closeWithoutSaving());
  assert.equal(app.activeDocument, null);
  assert.equal(app.documents.length, 0);
});

test('saveAs writes real PNG and JPEG files of the document size, keeping the document open', async () => {
  const cases = [
    { name: 'RGB 8-bit', doc: { width: 300, height: 200, fill: [200, 40, 20] }, png: { colorType: 2, depth: 8 } },
    { name: 'grayscale', doc: { width: 64, height: 48, mode: 'grayscaleMode', fill: [200, 40, 20] }, png: { colorType: 0, depth: 8 } },
    { name: '16-bit', doc: { width: 33, height: 17, bitsPerChannel: 'bitDepth16', fill: [0, 0, 255] }, png: { colorType: 2, depth: 16 } },
    { name: 'transparent', doc: { width: 20, height: 10, fill: 'transparent', layers: [{ rect: { left: 0, top: 0, right: 10, bottom: 10 }, fill: [0, 255, 0] }] }, png: { colorType: 6, depth: 8 } },
  ];
  for (const c of cases) {
    const host = createHost({ documents: [c.doc] });
    const doc = host.photoshop.app.activeDocument;
    await modal(host, async () => {
      await doc.saveAs.png(await tempFile(host, 'out.png'), { compression: 6 }, true);
      await doc.saveAs.jpg(await tempFile(host, 'out.jpg'), { quality: 10 }, true);
    });
    const png = codecs.decodePng(host.tempFile('out.png'));
    const jpg = codecs.decodeJpeg(host.tempFile('out.jpg'));
    assert.deepEqual([png.raster.width, png.raster.height], [c.doc.width, c.doc.height], c.name);
    assert.deepEqual([jpg.raster.width, jpg.raster.height], [c.doc.width, c.doc.height], c.name);
    assert.deepEqual({ colorType: png.info.colorType, depth: png.info.depth }, c.png, c.name);
    assert.deepEqual(Array.from(png.raster.data.slice(0, 4)), host.pixel(doc.id, 0, 0), c.name);
    assert.equal(host.documents().length, 1, `${c.name}: a copy leaves no other document`);
  }

  // the file holds what the document looks like after crop and resize
  const host = createHost({ documents: [{ width: 400, height: 300, layers: [{ fill: [255, 255, 255] }, { rect: { left: 100, top: 100, right: 200, bottom: 200 }, fill: [255, 0, 0] }] }] });
  const doc = host.photoshop.app.activeDocument;
  await modal(host, async () => {
    const copy = await doc.duplicate('tmp', true);
    await copy.crop({ left: 100, top: 100, right: 300, bottom: 200 });
    await copy.resizeImage(100, 50);
    await copy.saveAs.png(await tempFile(host, 'cut.png'), { compression: 6 }, true);
    copy.closeWithoutSaving();
  });
  const cut = codecs.decodePng(host.tempFile('cut.png')).raster;
  assert.deepEqual([cut.width, cut.height], [100, 50]);
  assert.deepEqual(Array.from(cut.data.slice(0, 4)), [255, 0, 0, 255]);
  const right = (25 * 100 + 99) * 4;
  assert.deepEqual(Array.from(cut.data.slice(right, right + 4)), [255, 255, 255, 255]);
});

test('saving refuses what Photoshop refuses: bad options, formats a mode lacks, anything but a file entry', async () => {
  const host = createHost({ documents: [{ width: 10, height: 10, mode: 'CMYKColorMode' }] });
  const doc = host.photoshop.app.activeDocument;
  const file = await tempFile(host, 'a.png');
  await modal(host, async () => {
    await assert.rejects(doc.saveAs.png(file, { compression: 6 }, true), /PNG/);
    await assert.rejects(doc.saveAs.jpg(file, { quality: 13 }, true), /quality/);
    await assert.rejects(doc.saveAs.jpg({ name: 'fake.jpg' }, { quality: 10 }, true), /file entry/);
  });
  assert.equal(host.tempFile('a.png'), undefined);
});

test('bitmap cannot go straight to RGB, but through grayscale it can', async () => {
  const host = createHost({ documents: [{ width: 8, height: 8, mode: 'bitmapMode', fill: [90, 90, 90] }] });
  const { app, constants } = host.photoshop;
  const doc = app.activeDocument;
  assert.equal(doc.bitsPerChannel, 'bitDepth1');
  await modal(host, async () => {
    await assert.rejects(doc.changeMode(constants.ChangeMode.RGB));
    await doc.changeMode(constants.ChangeMode.GRAYSCALE);
    await doc.changeMode(constants.ChangeMode.RGB);
  });
  assert.equal(doc.mode, 'RGBColorMode');
  assert.equal(doc.bitsPerChannel, 'bitDepth8');
  assert.deepEqual(host.pixel(doc.id, 0, 0), [0, 0, 0, 255], 'bitmap pixels are black or white');
  assert.throws(() => { doc.mode = 'RGBColorMode'; }, 'mode is read-only');
});

test('leaving 32 bits per channel fails instead of opening a dialog in the modal scope', async () => {
  const host = createHost({ documents: [{ width: 8, height: 8, bitsPerChannel: 'bitDepth32' }] });
  const { app, constants } = host.photoshop;
  await modal(host, async () => {
    assert.throws(() => { app.activeDocument.bitsPerChannel = constants.BitsPerChannelType.EIGHT; }, /HDR/);
  });
  assert.equal(app.activeDocument.bitsPerChannel, 'bitDepth32');
});

test('files: binary reads give an ArrayBuffer, binary writes take only an ArrayBuffer (of any realm)', async () => {
  const host = createHost();
  const { formats } = host.uxp.storage;
  const file = await tempFile(host, 'bytes.bin');
  await assert.rejects(file.read({ format: formats.binary }), 'a file never written is not there');
  for (const wrong of [new Uint8Array([1, 2]), Buffer.from([1, 2]), new DataView(new ArrayBuffer(2)), 'text']) {
    await assert.rejects(file.write(wrong, { format: formats.binary }), /ArrayBuffer/);
  }
  // the panel runs in jsdom's realm: its ArrayBuffers are not this realm's
  const foreign = vm.runInNewContext('new Uint8Array([7, 8, 9]).buffer');
  assert.equal(foreign instanceof ArrayBuffer, false);
  await file.write(foreign, { format: formats.binary });
  const back = await file.read({ format: formats.binary });
  assert.equal(Object.prototype.toString.call(back), '[object ArrayBuffer]');
  assert.deepEqual([...new Uint8Array(back)], [7, 8, 9]);
  assert.deepEqual([...host.tempFile('bytes.bin')], [7, 8, 9]);

  // the picker answers what the test set, a read-only entry; falsy when cancelled
  const picked = host.setPickedFile('photo.jpg', codecs.encodeJpeg(codecs.decodePng(codecs.solidPng(4, 4)).raster));
  const got = await host.uxp.storage.localFileSystem.getFileForOpening({ types: ['png', 'jpg', 'jpeg'] });
  assert.equal(got.name, 'photo.jpg');
  assert.equal(got, picked);
  await assert.rejects(got.write(new ArrayBuffer(1), { format: formats.binary }));
  host.setPickedFile(null);
  assert.ok(!(await host.uxp.storage.localFileSystem.getFileForOpening({ types: ['png'] })));
  assert.deepEqual(host.ops('getFileForOpening')[0].types, ['png', 'jpg', 'jpeg']);
});

test('secure storage answers bytes; missing keys, empty values and removals behave as configured', async () => {
  const host = createHost({ secureStorage: { token: '令牌-abc' } });
  const ss = host.uxp.storage.secureStorage;
  const bytes = await ss.getItem('token');
  assert.equal(Object.prototype.toString.call(bytes), '[object Uint8Array]');
  assert.equal(Buffer.from(bytes).toString('utf8'), '令牌-abc');
  await assert.rejects(ss.setItem('token', ''));
  await ss.setItem('token', 'new');
  assert.equal(host.secureText('token'), 'new');
  await ss.removeItem('token');
  assert.equal(host.secureItem('token'), undefined);
  await assert.rejects(ss.removeItem('token'), 'removing what is not stored may reject');

  const missing = [
    ['reject', async (get) => assert.rejects(get())],
    ['null', async (get) => assert.equal(await get(), null)],
    ['undefined', async (get) => assert.equal(await get(), undefined)],
    ['empty', async (get) => assert.equal((await get()).length, 0)],
  ];
  for (const [mode, check] of missing) {
    host.setSecureMissing(mode);
    await check(() => ss.getItem('absent'));
  }
});

test('openExternal answers a text: empty on success, an error text or a rejection on failure', async () => {
  const failure = new Error('no browser');
  const cases = [
    ['', (p) => p.then((v) => assert.equal(v, ''))],
    ['Permission denied', (p) => p.then((v) => assert.equal(v, 'Permission denied'))],
    [failure, (p) => assert.rejects(p, (e) => e === failure)],
  ];
  for (const [answer, check] of cases) {
    const host = createHost({ openExternal: answer });
    await check(host.uxp.shell.openExternal('https://example.test/signup'));
    assert.deepEqual(host.ops('openExternal').map((e) => e.url), ['https://example.test/signup']);
  }
});

test('layers: duplicates stack upward, translate keeps fractions, select and removeBackground act on the active document', async () => {
  const host = createHost({ documents: [{ name: 'target', width: 200, height: 100 }] });
  const { app, action } = host.photoshop;
  const target = app.activeDocument;
  host.failRemoveBackground('second');
  const placed = [];
  let results;
  await modal(host, async () => {
    for (const [i, name] of ['first', 'second'].entries()) {
      const file = await tempFile(host, `r${i}.png`);
      const png = codecs.encodePng(raster.paint(raster.createRaster(50, 50, [255, 255, 255]), { left: 10, top: 10, right: 40, bottom: 40 }, [0, 0, 200]));
      await file.write(png.slice().buffer, { format: host.uxp.storage.formats.binary });
      const temp = await app.open(file);
      assert.equal(temp.layers[0].name, 'Background');
      await assert.rejects(temp.layers[0].translate(1, 1), /locked/);
      const layer = await temp.layers[0].duplicate(target);
      temp.closeWithoutSaving();
      app.activeDocument = target;
      layer.name = name;
      placed.push(layer.id);
      const b = layer.bounds;
      assert.deepEqual([b.left, b.top], [75, 25], 'a layer from a smaller document does not keep its place');
      await layer.translate(-b.left + 0.5, -b.top);
      results = await action.batchPlay([
        { _obj: 'select', _target: [{ _ref: 'layer', _id: layer.id }], makeVisible: false },
        { _obj: 'removeBackground' },
      ], {});
    }
    await assert.rejects(action.batchPlay({ _obj: 'select' }, {}));
    await assert.rejects(action.batchPlay([{ _obj: 'select', _target: [{ _ref: 'layer' }] }], {}));
  });
  assert.deepEqual(host.layerNames(target.id), ['second', 'first', 'Background']);
  const [second, first] = host.layers(target.id);
  assert.deepEqual(first.bounds, { left: 10.5, top: 10, right: 40.5, bottom: 40, width: 30, height: 30 }, 'background removed');
  assert.deepEqual([second.bounds.left, second.bounds.right], [0.5, 50.5], 'background kept');
  assert.equal(results[1]._obj, 'error');
  assert.equal(typeof results[1].message, 'string');
  assert.deepEqual(host.ops('layer.translate').filter((e) => e.doc === target.id).map((e) => e.dx), [-74.5, -74.5]);
});

test('an injected failure strikes the named operation once, with the very error given', async () => {
  const host = createHost({ documents: [{ width: 10, height: 10 }] });
  const doc = host.photoshop.app.activeDocument;
  const broken = new Error('disk full');
  host.fail('duplicate', broken);
  await modal(host, async () => {
    await assert.rejects(doc.duplicate('a', true), (e) => e === broken);
    const copy = await doc.duplicate('b', true);
    assert.equal(host.photoshop.app.activeDocument.id, copy.id, 'the copy becomes active');
    copy.closeWithoutSaving();
  });
  assert.deepEqual(host.ops('duplicate').map((e) => [e.name, e.modal]), [['a', 'test'], ['b', 'test']]);
});

test('open decodes real PNG and JPEG bytes whatever the name, and refuses anything else', async () => {
  const host = createHost();
  const { app } = host.photoshop;
  const gray = codecs.encodePng(raster.createRaster(12, 7, [80, 80, 80]), { gray: true });
  const jpeg = codecs.encodeJpeg(raster.createRaster(9, 5, [10, 20, 200]));
  await modal(host, async () => {
    const a = await app.open(host.makeFile('looks.jpg', gray));
    assert.deepEqual([a.width, a.height, a.mode, a.layers.length], [12, 7, 'grayscaleMode', 1]);
    const b = await app.open(host.makeFile('photo.png', jpeg));
    assert.deepEqual([b.width, b.height, b.mode], [9, 5, 'RGBColorMode']);
    assert.equal(app.activeDocument.id, b.id);
    await assert.rejects(app.open(host.makeFile('text.png', 'not an image')), /parse/);
  });
});

test('host objects are fresh on every read and collections are not Arrays', () => {
  const host = createHost({ documents: [{ name: 'a' }, { name: 'b' }] });
  const { app } = host.photoshop;
  assert.notEqual(app.activeDocument, app.activeDocument);
  assert.equal(app.activeDocument.id, app.activeDocument.id);
  const docs = app.documents;
  assert.equal(Array.isArray(docs), false);
  assert.equal(typeof docs.find, 'undefined');
  assert.deepEqual([...docs].map((d) => d.name), ['a', 'b']);
  assert.equal(docs.getByName('a').id, docs[0].id);
  const layers = app.activeDocument.layers;
  assert.equal(Array.isArray(layers), false);
  assert.equal(typeof layers.map, 'undefined');
  assert.equal(layers.length, 1);
});

test('the selection reads null without one, and can be made to throw or be missing', () => {
  const host = createHost({ documents: [{ width: 100, height: 100, selection: { left: 10, top: 20, right: 40, bottom: 60 } }, { width: 50, height: 50 }] });
  const { app } = host.photoshop;
  const [withSel, without] = host.documents();
  assert.equal(app.activeDocument.selection.bounds, null);
  host.setActiveDocument(withSel.id);
  const bounds = app.activeDocument.selection.bounds;
  assert.deepEqual({ ...bounds }, { left: 10, top: 20, right: 40, bottom: 60 });
  bounds.left = 0;
  assert.equal(app.activeDocument.selection.bounds.left, 10, 'a copy each read');
  host.setSelectionAccess('throw');
  assert.throws(() => app.activeDocument.selection);
  host.setSelectionAccess('missing');
  assert.equal(app.activeDocument.selection, undefined);
  assert.equal(without.selection, null);
});

test('the user may hide a layer, which leaves the composite, and no layer goes into a document without layers', async () => {
  const host = createHost({
    documents: [{ width: 4, height: 4, fill: [0, 0, 255], layers: [{ name: 'blue', fill: [0, 0, 255] }, { name: 'red', fill: [255, 0, 0] }] }],
  });
  const doc = host.photoshop.app.activeDocument;
  const red = host.layers(doc.id).find((l) => l.name === 'red');
  host.setLayerVisible(doc.id, red.id, false);
  assert.deepEqual(host.pixel(doc.id, 1, 1), [0, 0, 255, 255]);
  host.setLayerVisible(doc.id, red.id, true);
  assert.deepEqual(host.pixel(doc.id, 1, 1), [255, 0, 0, 255]);

  for (const mode of ['bitmapMode', 'indexedColorMode', 'multichannelMode']) {
    const layerless = host.addDocument({ width: 4, height: 4, mode, active: false });
    await modal(host, () => assert.rejects(doc.layers[0].duplicate(layerless), /Duplicate Layer/), mode);
    assert.deepEqual(host.layerNames(layerless.id), ['Background'], mode);
  }
});
