'use strict';
// The `photoshop` module as the panel requires it: app (documents, open),
// Document and Layer objects, core.executeAsModal, action.batchPlay, constants.
//
// Strictness we keep on purpose, because the real host has it:
// - every change to a document happens inside executeAsModal, else it fails;
// - only one modal scope at a time (a second one is refused with number 9);
// - Document and Layer objects are fresh each time they are read (compare ids,
//   never objects); collections are array-like, not Arrays;
// - a closed document's object is dead: everything but `id` throws or rejects;
// - layer ids are unique per document only, and `select` by id acts on the
//   active document;
// - a layer duplicated into a document of another size does not keep its
//   place (it is centred on the size difference), so the caller must measure.

const R = require('./raster');
const codecs = require('./codecs');
const C = require('./constants');

const MODES = new Set(Object.values(C.DocumentMode));
const CHANGE_MODES = new Set(Object.values(C.ChangeMode));
const DEPTHS = new Set(Object.values(C.BitsPerChannelType));
const LAYERLESS_MODES = new Set([C.DocumentMode.BITMAP, C.DocumentMode.INDEXEDCOLOR, C.DocumentMode.MULTICHANNEL]);

function isBounds(b) {
  return b && typeof b === 'object' && ['left', 'top', 'right', 'bottom'].every((k) => Number.isFinite(b[k]));
}

function createPhotoshop(ctx) {
  // errors are made in the panel's realm (see ctx.error in index.js)
  const hostError = (message, extra) => ctx.error(message, extra);
  const docs = ctx.docs; // id -> document state, open and closed
  const priv = new WeakMap(); // public object -> state

  // ---- document and layer state ----

  function newDocState({ name, width, height, resolution = 72, mode = C.DocumentMode.RGB, bits, selection = null }) {
    const id = ctx.nextDocId++;
    const st = {
      id, name: name || `Untitled-${id}`, width, height, resolution, mode,
      bits: bits || (mode === C.DocumentMode.BITMAP ? C.BitsPerChannelType.ONE : C.BitsPerChannelType.EIGHT),
      layers: [], // bottom to top
      activeLayerId: null, nextLayerId: 1, selection, closed: false,
    };
    docs.set(id, st);
    ctx.open.push(id);
    return st;
  }

  function newLayerState(doc, { name, raster, x = 0, y = 0, background = false, visible = true }) {
    const ly = { id: doc.nextLayerId++, docId: doc.id, name, raster, x, y, background, visible };
    return ly;
  }

  function activate(st) {
    ctx.activeId = st ? st.id : null;
    if (st) ctx.history = ctx.history.filter((id) => id !== st.id).concat(st.id);
  }

  function openState(id) {
    const st = docs.get(id);
    return st && !st.closed ? st : null;
  }

  function liveDoc(st) {
    if (st.closed) throw hostError(`The document with id ${st.id} is no longer open`);
    return st;
  }

  function layerHome(ly) {
    const doc = docs.get(ly.docId);
    if (!doc || doc.closed || !doc.layers.includes(ly)) throw hostError(`The layer with id ${ly.id} no longer exists`);
    return doc;
  }

  function requireModal(op) {
    if (!ctx.modal) {
      throw hostError(`${op}: this changes Photoshop's state and is only allowed inside core.executeAsModal`);
    }
  }

  function conform(raster, mode) {
    if (mode === C.DocumentMode.GRAYSCALE) R.mapColours(raster, R.toGray);
    else if (mode === C.DocumentMode.BITMAP) R.mapColours(raster, R.toBitmap);
    return raster;
  }

  // Rasters are replaced, not edited, by every operation that can change which
  // pixels are covered (removeBackground drops its entry), so the box is cached.
  const boxes = new WeakMap();
  function layerBounds(ly) {
    if (!boxes.has(ly.raster)) boxes.set(ly.raster, R.opaqueBox(ly.raster));
    const box = boxes.get(ly.raster);
    if (!box) return { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 };
    const b = { left: box.left + ly.x, top: box.top + ly.y, right: box.right + ly.x, bottom: box.bottom + ly.y };
    b.width = b.right - b.left; b.height = b.bottom - b.top;
    return b;
  }

  function composite(st) {
    const out = R.createRaster(st.width, st.height);
    for (const ly of st.layers) {
      if (ly.visible) R.drawOver(out, ly.raster, Math.round(ly.x), Math.round(ly.y));
    }
    return out;
  }

  function closeState(st) {
    st.closed = true;
    ctx.open = ctx.open.filter((id) => id !== st.id);
    ctx.history = ctx.history.filter((id) => id !== st.id);
    if (ctx.activeId === st.id) {
      const next = ctx.history.length ? ctx.history[ctx.history.length - 1] : null;
      ctx.activeId = next;
    }
  }

  // ---- array-like collections (the host's are not Arrays) ----

  function collection(items, extra) {
    const c = Object.create(extra || null);
    items.forEach((it, i) => Object.defineProperty(c, i, { value: it, enumerable: true }));
    Object.defineProperties(c, {
      length: { value: items.length },
      forEach: { value: (fn, thisArg) => items.forEach((it, i) => fn.call(thisArg, it, i, c)) },
      [Symbol.iterator]: { value: function* () { yield* items; } },
      getByName: { value: (name) => items.find((it) => it.name === name) },
    });
    return Object.freeze(c);
  }

  // ---- Layer ----

  class Layer {
    constructor() { throw new TypeError('Layer objects come from the host'); }
    get id() { return priv.get(this).id; }
    get name() { layerHome(priv.get(this)); return priv.get(this).name; }
    set name(value) {
      const ly = priv.get(this);
      layerHome(ly);
      requireModal('Set layer name');
      if (typeof value !== 'string') throw hostError('Layer name must be a string');
      ctx.record('layer.name', { doc: ly.docId, layer: ly.id, name: value });
      ctx.fault('layer.name', { doc: ly.docId, layer: ly.id, name: value });
      ly.name = value;
      ly.background = false;
    }
    get bounds() { const ly = priv.get(this); layerHome(ly); return layerBounds(ly); }
    get boundsNoEffects() { return this.bounds; }
    get visible() { const ly = priv.get(this); layerHome(ly); return ly.visible; }
    set visible(v) {
      const ly = priv.get(this);
      layerHome(ly);
      requireModal('Set layer visibility');
      ctx.record('layer.visible', { doc: ly.docId, layer: ly.id, visible: !!v });
      ly.visible = !!v;
    }
    get isBackgroundLayer() { const ly = priv.get(this); layerHome(ly); return ly.background; }
    get kind() { layerHome(priv.get(this)); return 'pixel'; }
    get document() { return docView(layerHome(priv.get(this))); }
    get typename() { return 'Layer'; }

    // duplicate(targetDocument, elementPlacement, name); early releases took
    // (targetDocument, name), so a text in second place is the name.
    async duplicate(targetDocument, elementPlacement, name) {
      if (typeof elementPlacement === 'string' && name === undefined && !Object.values(C.ElementPlacement).includes(elementPlacement)) {
        name = elementPlacement;
      }
      const ly = priv.get(this);
      const src = layerHome(ly);
      requireModal('Duplicate layer');
      let target = src;
      if (targetDocument !== undefined && targetDocument !== null) {
        const tst = priv.get(targetDocument);
        if (!tst || tst.layers === undefined) throw hostError('Layer.duplicate: target is not a document');
        target = liveDoc(tst);
      }
      if (name !== undefined && typeof name !== 'string') throw hostError('Layer.duplicate: name must be a string');
      ctx.record('layer.duplicate', { doc: src.id, layer: ly.id, target: target.id, name: ly.name });
      await ctx.hop();
      ctx.fault('layer.duplicate', { doc: src.id, layer: ly.id, target: target.id, name: ly.name });
      layerHome(ly); liveDoc(target);
      // Bitmap, indexed-colour and multichannel documents hold a single image
      // and no layers: Photoshop offers no duplicate into them.
      if (LAYERLESS_MODES.has(target.mode)) {
        throw hostError(`Could not complete the Duplicate Layer command because layers are not available in ${target.mode}.`);
      }
      const raster = conform(R.cloneRaster(ly.raster), target.mode);
      let { x, y } = ly;
      if (target !== src && (target.width !== src.width || target.height !== src.height)) {
        x += Math.round((target.width - src.width) / 2);
        y += Math.round((target.height - src.height) / 2);
      }
      const copyName = name !== undefined ? name : target === src ? `${ly.name} copy` : ly.name;
      const copy = newLayerState(target, { name: copyName, raster, x, y });
      const at = target.layers.findIndex((l) => l.id === target.activeLayerId);
      target.layers.splice(at < 0 ? target.layers.length : at + 1, 0, copy);
      target.activeLayerId = copy.id;
      return layerView(copy);
    }

    async translate(horizontal, vertical) {
      const ly = priv.get(this);
      const doc = layerHome(ly);
      requireModal('Move layer');
      if (!Number.isFinite(horizontal) || !Number.isFinite(vertical)) {
        throw hostError('Layer.translate: offsets must be numbers');
      }
      ctx.record('layer.translate', { doc: doc.id, layer: ly.id, dx: horizontal, dy: vertical });
      await ctx.hop();
      ctx.fault('layer.translate', { doc: doc.id, layer: ly.id });
      layerHome(ly);
      if (ly.background) throw hostError('Could not complete the Move command because the layer is locked.');
      ly.x += horizontal;
      ly.y += vertical;
    }
  }

  function layerView(ly) {
    const v = Object.create(Layer.prototype);
    priv.set(v, ly);
    return Object.freeze(v);
  }

  // ---- Document ----

  function saveTarget(file, op) {
    const path = ctx.entries.get(file);
    if (!path) throw hostError(`${op}: the first argument must be a file entry`);
    return path;
  }

  function writeFile(path, bytes) {
    ctx.disk.set(path, { bytes });
    if (path.startsWith(ctx.tempPath + '/') && ctx.mirror) ctx.mirror.write(path.slice(ctx.tempPath.length + 1), bytes);
  }

  class SaveAs {
    constructor() { throw new TypeError('SaveAs objects come from the host'); }
    async png(file, options, asCopy) {
      const st = liveDoc(priv.get(this));
      requireModal('Save as PNG');
      const path = saveTarget(file, 'saveAs.png');
      const compression = options && options.compression !== undefined ? options.compression : 6;
      if (!Number.isInteger(compression) || compression < 0 || compression > 9) {
        throw hostError('saveAs.png: compression must be a whole number from 0 to 9');
      }
      ctx.record('saveAs.png', { doc: st.id, name: file.name, compression, asCopy: !!asCopy });
      await ctx.hop();
      ctx.fault('saveAs.png', { doc: st.id, name: file.name });
      liveDoc(st);
      if ([C.DocumentMode.CMYK, C.DocumentMode.LAB, C.DocumentMode.MULTICHANNEL, C.DocumentMode.DUOTONE].includes(st.mode)) {
        throw hostError(`saveAs.png: the PNG format is not available in ${st.mode}`);
      }
      if (st.bits === C.BitsPerChannelType.THIRTYTWO) throw hostError('saveAs.png: the PNG format is not available at 32 bits per channel');
      const gray = st.mode === C.DocumentMode.GRAYSCALE || st.mode === C.DocumentMode.BITMAP;
      const bytes = codecs.encodePng(composite(st), {
        compression, gray, depth16: st.bits === C.BitsPerChannelType.SIXTEEN,
      });
      writeFile(path, bytes);
      if (!asCopy) st.name = file.name;
    }
    async jpg(file, options, asCopy) {
      const st = liveDoc(priv.get(this));
      requireModal('Save as JPEG');
      const path = saveTarget(file, 'saveAs.jpg');
      const quality = options && options.quality !== undefined ? options.quality : 7;
      if (!Number.isInteger(quality) || quality < 0 || quality > 12) {
        throw hostError('saveAs.jpg: quality must be a whole number from 0 to 12');
      }
      ctx.record('saveAs.jpg', { doc: st.id, name: file.name, quality, asCopy: !!asCopy });
      await ctx.hop();
      ctx.fault('saveAs.jpg', { doc: st.id, name: file.name });
      liveDoc(st);
      if ([C.DocumentMode.BITMAP, C.DocumentMode.INDEXEDCOLOR, C.DocumentMode.MULTICHANNEL, C.DocumentMode.DUOTONE].includes(st.mode)) {
        throw hostError(`saveAs.jpg: the JPEG format is not available in ${st.mode}`);
      }
      if (st.bits === C.BitsPerChannelType.THIRTYTWO) throw hostError('saveAs.jpg: the JPEG format is not available at 32 bits per channel');
      const bytes = codecs.encodeJpeg(composite(st), { quality: Math.max(1, Math.round(quality / 12 * 100)) });
      writeFile(path, bytes);
      if (!asCopy) st.name = file.name;
    }
  }

  class Selection {
    constructor() { throw new TypeError('Selection objects come from the host'); }
    get bounds() {
      const st = liveDoc(priv.get(this));
      return st.selection ? { ...st.selection } : null;
    }
    get solid() { return !!liveDoc(priv.get(this)).selection; }
  }

  class Document {
    constructor() { throw new TypeError('Document objects come from the host'); }
    get id() { return priv.get(this).id; }
    get name() { return liveDoc(priv.get(this)).name; }
    get title() { return this.name; }
    get width() { return liveDoc(priv.get(this)).width; }
    get height() { return liveDoc(priv.get(this)).height; }
    get resolution() { return liveDoc(priv.get(this)).resolution; }
    get mode() { return liveDoc(priv.get(this)).mode; }
    get typename() { return 'Document'; }
    get bitsPerChannel() { return liveDoc(priv.get(this)).bits; }
    set bitsPerChannel(value) {
      const st = liveDoc(priv.get(this));
      requireModal('Set bits per channel');
      if (!DEPTHS.has(value)) throw hostError(`bitsPerChannel: ${value} is not a BitsPerChannelType`);
      ctx.record('bitsPerChannel', { doc: st.id, from: st.bits, to: value });
      ctx.fault('bitsPerChannel', { doc: st.id, to: value });
      if (value === st.bits) return;
      if (st.mode === C.DocumentMode.BITMAP) throw hostError('bitsPerChannel: a bitmap document has 1 bit per channel only');
      if (st.mode === C.DocumentMode.INDEXEDCOLOR && value !== C.BitsPerChannelType.EIGHT) {
        throw hostError('bitsPerChannel: an indexed-colour document has 8 bits per channel only');
      }
      if (value === C.BitsPerChannelType.ONE) throw hostError('bitsPerChannel: convert to bitmap mode instead');
      if (st.bits === C.BitsPerChannelType.THIRTYTWO) {
        // The real host opens the HDR Toning dialog here; inside a modal scope
        // that dialog hangs Photoshop. Fail loudly instead of hanging the test.
        throw hostError('bitsPerChannel: leaving 32 bits per channel opens the HDR Toning dialog, which hangs a modal scope');
      }
      if (value === C.BitsPerChannelType.THIRTYTWO && ![C.DocumentMode.RGB, C.DocumentMode.GRAYSCALE].includes(st.mode)) {
        throw hostError(`bitsPerChannel: 32 bits per channel is not available in ${st.mode}`);
      }
      st.bits = value;
    }
    get selection() {
      const st = liveDoc(priv.get(this));
      if (ctx.selectionAccess === 'throw') throw hostError('selection: this property is not available in this version of Photoshop');
      if (ctx.selectionAccess === 'missing') return undefined;
      const s = Object.create(Selection.prototype);
      priv.set(s, st);
      return Object.freeze(s);
    }
    get layers() {
      const st = liveDoc(priv.get(this));
      return collection(st.layers.slice().reverse().map(layerView));
    }
    get activeLayers() {
      const st = liveDoc(priv.get(this));
      const ly = st.layers.find((l) => l.id === st.activeLayerId);
      return collection(ly ? [layerView(ly)] : []);
    }
    // Like the real object, saveAs itself never fails; png()/jpg() reject on a closed document.
    get saveAs() {
      const st = priv.get(this);
      const s = Object.create(SaveAs.prototype);
      priv.set(s, st);
      return Object.freeze(s);
    }

    async duplicate(name, mergeLayersOnly) {
      const st = liveDoc(priv.get(this));
      requireModal('Duplicate document');
      if (name !== undefined && typeof name !== 'string') throw hostError('Document.duplicate: name must be a string');
      ctx.record('duplicate', { doc: st.id, name, mergeLayersOnly: !!mergeLayersOnly });
      await ctx.hop();
      ctx.fault('duplicate', { doc: st.id, name });
      liveDoc(st);
      const copy = newDocState({
        name: name || `${st.name} copy`, width: st.width, height: st.height,
        resolution: st.resolution, mode: st.mode, bits: st.bits,
      });
      if (mergeLayersOnly) {
        const merged = composite(st);
        const opaque = R.isOpaque(merged);
        copy.layers.push(newLayerState(copy, { name: opaque ? 'Background' : 'Layer 1', raster: merged, background: opaque }));
      } else {
        for (const ly of st.layers) {
          copy.layers.push(newLayerState(copy, { ...ly, raster: R.cloneRaster(ly.raster) }));
        }
      }
      copy.activeLayerId = copy.layers.length ? copy.layers[copy.layers.length - 1].id : null;
      activate(copy);
      return docView(copy);
    }

    async crop(bounds, angle, width, height) {
      const st = liveDoc(priv.get(this));
      requireModal('Crop');
      if (!isBounds(bounds) || bounds.right <= bounds.left || bounds.bottom <= bounds.top) {
        throw hostError('Document.crop: bounds must have left < right and top < bottom');
      }
      if ((angle && angle !== 0) || width || height) throw hostError('Document.crop: angle and target size are not simulated');
      ctx.record('crop', { doc: st.id, bounds: { left: bounds.left, top: bounds.top, right: bounds.right, bottom: bounds.bottom } });
      await ctx.hop();
      ctx.fault('crop', { doc: st.id });
      liveDoc(st);
      const left = Math.round(bounds.left), top = Math.round(bounds.top);
      const w = Math.max(1, Math.round(bounds.right) - left), h = Math.max(1, Math.round(bounds.bottom) - top);
      for (const ly of st.layers) {
        ly.raster = R.cropRaster(ly.raster, left - Math.round(ly.x), top - Math.round(ly.y), w, h);
        ly.x = 0; ly.y = 0;
      }
      st.width = w; st.height = h; st.selection = null;
    }

    async changeMode(mode, options) {
      const st = liveDoc(priv.get(this));
      requireModal('Change mode');
      if (!CHANGE_MODES.has(mode)) throw hostError(`Document.changeMode: ${mode} is not a ChangeMode`);
      ctx.record('changeMode', { doc: st.id, from: st.mode, to: mode });
      await ctx.hop();
      ctx.fault('changeMode', { doc: st.id, to: mode });
      liveDoc(st);
      if (mode === st.mode) return;
      if (st.mode === C.DocumentMode.BITMAP && mode !== C.ChangeMode.GRAYSCALE) {
        throw hostError('Could not complete the request because a bitmap document can only be converted to grayscale');
      }
      if (mode === C.ChangeMode.BITMAP && (st.mode !== C.DocumentMode.GRAYSCALE || st.bits !== C.BitsPerChannelType.EIGHT)) {
        throw hostError('Could not complete the request because only 8-bit grayscale documents can be converted to bitmap');
      }
      if (mode === C.ChangeMode.INDEXEDCOLOR && st.bits !== C.BitsPerChannelType.EIGHT) {
        throw hostError('Could not complete the request because indexed colour needs 8 bits per channel');
      }
      for (const ly of st.layers) conform(ly.raster, mode);
      if (st.mode === C.DocumentMode.BITMAP) st.bits = C.BitsPerChannelType.EIGHT;
      if (mode === C.ChangeMode.BITMAP) st.bits = C.BitsPerChannelType.ONE;
      st.mode = mode;
    }

    async resizeImage(width, height, resolution, resampleMethod) {
      const st = liveDoc(priv.get(this));
      requireModal('Image size');
      if (!Number.isFinite(width) || !Number.isFinite(height) || width < 1 || height < 1) {
        throw hostError('Document.resizeImage: width and height must be at least 1 pixel');
      }
      ctx.record('resizeImage', { doc: st.id, width, height, from: { width: st.width, height: st.height } });
      await ctx.hop();
      ctx.fault('resizeImage', { doc: st.id, width, height });
      liveDoc(st);
      const w = Math.round(width), h = Math.round(height);
      const sx = w / st.width, sy = h / st.height;
      for (const ly of st.layers) {
        const rw = Math.max(1, Math.round(ly.raster.width * sx)), rh = Math.max(1, Math.round(ly.raster.height * sy));
        ly.raster = R.resample(ly.raster, rw, rh);
        ly.x = Math.round(ly.x * sx); ly.y = Math.round(ly.y * sy);
      }
      st.width = w; st.height = h;
      if (resolution) st.resolution = resolution;
      st.selection = null;
    }

    closeWithoutSaving() {
      const st = liveDoc(priv.get(this));
      requireModal('Close document');
      ctx.record('closeWithoutSaving', { doc: st.id, name: st.name });
      ctx.fault('closeWithoutSaving', { doc: st.id, name: st.name });
      closeState(st);
    }
  }

  function docView(st) {
    const v = Object.create(Document.prototype);
    priv.set(v, st);
    return Object.freeze(v);
  }

  // ---- app ----

  async function addDocument(options) {
    requireModal('New document');
    const o = options || {};
    const width = o.width === undefined ? 2100 : o.width;
    const height = o.height === undefined ? 1500 : o.height;
    const mode = o.mode === undefined ? C.DocumentMode.RGB : o.mode;
    const fill = o.fill === undefined ? C.DocumentFill.WHITE : o.fill;
    if (!Number.isFinite(width) || !Number.isFinite(height) || width < 1 || height < 1) {
      throw hostError('documents.add: width and height must be at least 1 pixel');
    }
    if (![C.DocumentMode.RGB, C.DocumentMode.CMYK, C.DocumentMode.GRAYSCALE, C.DocumentMode.LAB, C.DocumentMode.BITMAP].includes(mode)) {
      throw hostError(`documents.add: ${mode} is not a mode for a new document`);
    }
    if (!Object.values(C.DocumentFill).includes(fill)) throw hostError(`documents.add: ${fill} is not a DocumentFill`);
    ctx.record('documents.add', { width, height, resolution: o.resolution, mode, fill });
    await ctx.hop();
    ctx.fault('documents.add', { width, height });
    const st = newDocState({ name: o.name, width: Math.round(width), height: Math.round(height), resolution: o.resolution || 300, mode });
    const colour = fill === 'transparent' ? null : fill === 'black' ? [0, 0, 0, 255] : [255, 255, 255, 255];
    const ly = newLayerState(st, {
      name: colour ? 'Background' : 'Layer 1', raster: R.createRaster(st.width, st.height, colour || undefined), background: !!colour,
    });
    st.layers.push(ly);
    st.activeLayerId = ly.id;
    activate(st);
    return docView(st);
  }

  async function open(entry) {
    requireModal('Open');
    const path = ctx.entries.get(entry);
    if (!path) throw hostError('app.open: the argument must be a file entry');
    ctx.record('open', { name: entry.name, path });
    await ctx.hop();
    ctx.fault('open', { name: entry.name, path });
    const stored = ctx.disk.get(path);
    if (!stored) throw hostError(`app.open: could not find ${entry.name}`);
    let decoded;
    try {
      decoded = codecs.decodeImage(stored.bytes);
    } catch (e) {
      throw hostError(`Could not complete your request because the file-format module cannot parse the file. (${e.message})`);
    }
    const { raster, info } = decoded;
    const mode = info.gray ? C.DocumentMode.GRAYSCALE : info.indexed ? C.DocumentMode.INDEXEDCOLOR : info.cmyk ? C.DocumentMode.CMYK : C.DocumentMode.RGB;
    const st = newDocState({
      name: entry.name, width: raster.width, height: raster.height, resolution: 72, mode,
      bits: info.depth === 16 ? C.BitsPerChannelType.SIXTEEN : C.BitsPerChannelType.EIGHT,
    });
    // An opaque picture opens as a locked Background layer, one with transparency as "Layer 0".
    const opaque = R.isOpaque(raster);
    const ly = newLayerState(st, { name: opaque ? 'Background' : 'Layer 0', raster, background: opaque });
    st.layers.push(ly);
    st.activeLayerId = ly.id;
    activate(st);
    return docView(st);
  }

  const documentsProto = Object.freeze({
    add: addDocument,
    get parent() { return app; },
    get typename() { return 'Documents'; },
  });

  const app = Object.freeze({
    get activeDocument() {
      const st = ctx.activeId === null ? null : openState(ctx.activeId);
      return st ? docView(st) : null;
    },
    set activeDocument(doc) {
      const st = doc && priv.get(doc);
      if (!st || st.layers === undefined) throw hostError('activeDocument: the value must be a Document');
      liveDoc(st);
      requireModal('Select document');
      ctx.record('activeDocument', { doc: st.id });
      ctx.fault('activeDocument', { doc: st.id });
      activate(st);
    },
    get documents() {
      return collection(ctx.open.map((id) => docView(docs.get(id))), documentsProto);
    },
    open,
    get version() { return ctx.versions.photoshop; },
    get typename() { return 'Photoshop'; },
  });

  // ---- core ----

  const core = Object.freeze({
    executeAsModal(targetFunction, options) {
      if (typeof targetFunction !== 'function') return Promise.reject(hostError('executeAsModal: the first argument must be a function'));
      if (!options || typeof options.commandName !== 'string') {
        return Promise.reject(hostError('executeAsModal: options.commandName is required'));
      }
      const commandName = options.commandName;
      if (ctx.modal || ctx.otherModal) {
        ctx.record('executeAsModal.refused', { commandName });
        return Promise.reject(hostError('executeAsModal: Photoshop is already in a modal state', { number: 9 }));
      }
      try {
        ctx.fault('executeAsModal', { commandName });
      } catch (e) {
        return Promise.reject(e);
      }
      ctx.modal = { commandName };
      ctx.modalCommands.push(commandName);
      ctx.record('executeAsModal', { commandName });
      const executionContext = Object.freeze({
        isCancelled: false,
        onCancel: null,
        reportProgress(p) { ctx.record('reportProgress', { value: p && p.value, commandName: p && p.commandName }); },
        hostControl: Object.freeze({
          suspendHistory: async () => 1,
          resumeHistory: async () => undefined,
          registerAutoCloseDocument: async () => undefined,
          unregisterAutoCloseDocument: async () => undefined,
        }),
      });
      return (async () => {
        try {
          await ctx.hop();
          return await targetFunction(executionContext, options.descriptor);
        } finally {
          ctx.modal = null;
          ctx.record('executeAsModal.end', { commandName });
        }
      })();
    },
  });

  // ---- action ----

  function errorResult(message, result = -25920) {
    return { _obj: 'error', message, result };
  }

  function playOne(d) {
    if (ctx.batchPlayHook) {
      const custom = ctx.batchPlayHook(d, { activeDocument: app.activeDocument });
      if (custom !== undefined) return custom;
    }
    const st = ctx.activeId === null ? null : openState(ctx.activeId);
    if (d._obj === 'select') {
      const ref = d._target[0];
      if (ref._ref !== 'layer') return errorResult(`The object “${ref._ref}” is not simulated for select`);
      const ly = st && st.layers.find((l) => l.id === ref._id);
      if (!ly) return errorResult('The object “layer” is not currently available.');
      st.activeLayerId = ly.id;
      return {};
    }
    if (d._obj === 'removeBackground') {
      const ly = st && st.layers.find((l) => l.id === st.activeLayerId);
      if (!ly) return errorResult('The command “Remove Background” is not currently available.');
      const rule = ctx.removeBackgroundFails;
      if (rule === true || (typeof rule === 'string' && rule === ly.name) || (typeof rule === 'function' && rule(ly.name))) {
        return errorResult('The command “Remove Background” is not currently available.', -128);
      }
      removeBackground(ly.raster);
      boxes.delete(ly.raster);
      ly.background = false;
      return {};
    }
    return errorResult(`The command “${d._obj}” is not simulated.`);
  }

  const action = Object.freeze({
    async batchPlay(descriptors, options) {
      if (!Array.isArray(descriptors) || descriptors.length === 0) {
        throw hostError('batchPlay: the first argument must be a non-empty array of descriptors');
      }
      if (!options || typeof options !== 'object' || Array.isArray(options)) {
        throw hostError('batchPlay: the second argument must be an options object');
      }
      for (const d of descriptors) {
        if (!d || typeof d !== 'object' || typeof d._obj !== 'string') throw hostError('batchPlay: every descriptor needs an _obj string');
        if (d._obj === 'select') {
          const t = d._target;
          if (!Array.isArray(t) || t.length !== 1 || !t[0] || typeof t[0]._ref !== 'string' || !Number.isInteger(t[0]._id)) {
            throw hostError('batchPlay: select needs a _target of one reference with _ref and an integer _id');
          }
        }
      }
      requireModal(`batchPlay(${descriptors.map((d) => d._obj).join(', ')})`);
      ctx.record('batchPlay', { descriptors: JSON.parse(JSON.stringify(descriptors)), options: JSON.parse(JSON.stringify(options)) });
      await ctx.hop();
      ctx.fault('batchPlay', { descriptors });
      const results = descriptors.map(playOne);
      ctx.record('batchPlay.results', { results: JSON.parse(JSON.stringify(results)) });
      return results;
    },
  });

  // Photoshop's Remove Background finds the subject; ours clears the region of
  // the border's commonest colour that touches the border, which is enough to
  // see in tests that the layer lost its background.
  function removeBackground(raster) {
    const { width, height, data } = raster;
    const counts = new Map();
    const border = [];
    for (let x = 0; x < width; x++) border.push(x, (height - 1) * width + x);
    for (let y = 0; y < height; y++) border.push(y * width, y * width + width - 1);
    for (const p of border) {
      if (data[p * 4 + 3] === 0) continue;
      const key = (data[p * 4] << 16) | (data[p * 4 + 1] << 8) | data[p * 4 + 2];
      counts.set(key, (counts.get(key) || 0) + 1);
    }
    if (!counts.size) return;
    const key = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
    const bg = [(key >> 16) & 255, (key >> 8) & 255, key & 255];
    const near = (p) => data[p * 4 + 3] !== 0 &&
      Math.abs(data[p * 4] - bg[0]) + Math.abs(data[p * 4 + 1] - bg[1]) + Math.abs(data[p * 4 + 2] - bg[2]) <= 48;
    const seen = new Uint8Array(width * height);
    const stack = border.filter(near);
    while (stack.length) {
      const p = stack.pop();
      if (seen[p]) continue;
      seen[p] = 1;
      data[p * 4 + 3] = 0;
      const x = p % width, y = (p - x) / width;
      if (x > 0 && !seen[p - 1] && near(p - 1)) stack.push(p - 1);
      if (x < width - 1 && !seen[p + 1] && near(p + 1)) stack.push(p + 1);
      if (y > 0 && !seen[p - width] && near(p - width)) stack.push(p - width);
      if (y < height - 1 && !seen[p + width] && near(p + width)) stack.push(p + width);
    }
  }

  const module_ = Object.freeze({
    app,
    core,
    action,
    constants: C,
  });

  return {
    module: module_,
    // for the test controls in index.js
    internals: { newDocState, newLayerState, activate, closeState, composite, layerBounds, docView, layerView, conform, openState, priv },
  };
}

module.exports = { createPhotoshop };
