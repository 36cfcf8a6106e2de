'use strict';
// Simulated Photoshop + UXP host. createHost() gives the two modules exactly as
// the panel requires them (`photoshop`, `uxp`) and, beside them, the controls a
// test uses to set the scene, inject failures and look at what the panel did.
// API: README.md in this folder.

const R = require('./raster');
const codecs = require('./codecs');
const constants = require('./constants');
const { createPhotoshop } = require('./photoshop');
const { createUxp, utf8Encode, utf8Decode, tag } = require('./uxp');

if (typeof process !== 'undefined' && process.versions && process.versions.node) {
  codecs.useZlib(require('./node-zlib'));
}

const SECURE_MISSING = ['reject', 'null', 'undefined', 'empty'];

function asBytes(value, what) {
  if (ArrayBuffer.isView(value)) return Uint8Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
  if (tag(value) === 'ArrayBuffer') return new Uint8Array(value).slice();
  if (typeof value === 'string') return utf8Encode(value);
  throw new TypeError(`${what} must be bytes or a string`);
}

function asError(error) {
  if (tag(error) === 'Error') return error;
  return new Error(error === undefined ? 'simulated host failure' : String(error));
}

const COLOURS = { white: [255, 255, 255, 255], black: [0, 0, 0, 255], transparent: [0, 0, 0, 0] };
function colour(fill, fallback) {
  if (fill === undefined) return fallback;
  if (typeof fill === 'string') {
    if (!COLOURS[fill]) throw new TypeError(`unknown fill ${fill}`);
    return COLOURS[fill];
  }
  if (Array.isArray(fill) && fill.length >= 3) return [fill[0], fill[1], fill[2], fill.length > 3 ? fill[3] : 255];
  throw new TypeError('fill must be "white", "black", "transparent" or [r, g, b, a]');
}

function createHost(opts = {}) {
  const ctx = {
    docs: new Map(),
    open: [], // ids of open documents, in opening order
    history: [], // activation order, most recent last
    activeId: null,
    nextDocId: 1,
    nextFileId: 0,
    modal: null,
    otherModal: false,
    modalCommands: [],
    log: [],
    faults: new Map(),
    disk: new Map(), // path -> { bytes }
    entries: new WeakMap(), // file entry -> path
    tempPath: '/plugin-temp',
    mirror: opts.mirror || null,
    picker: { answer: null },
    secure: {
      items: new Map(),
      missing: opts.secureMissing || 'reject',
      removeMissing: opts.secureRemoveMissing || 'reject',
    },
    shell: { answer: opts.openExternal === undefined ? '' : opts.openExternal },
    selectionAccess: opts.selectionAccess || 'normal',
    removeBackgroundFails: false,
    batchPlayHook: null,
    versions: { photoshop: '24.2.0', uxp: '6.5.0', plugin: '1.0.0', ...(opts.versions || {}) },
    hop: opts.defer || (() => Promise.resolve()),
    // The realm the panel runs in: errors and bytes handed to the panel are made
    // with its constructors, as the real host's are (instanceof works there).
    realm: opts.realm || globalThis,
    error(message, extra) { return Object.assign(new ctx.realm.Error(message), extra || {}); },
    record(op, details) {
      ctx.log.push({ op, modal: ctx.modal ? ctx.modal.commandName : null, ...details });
    },
    // A rule set for 'saveAs' also strikes 'saveAs.png' and 'saveAs.jpg' (and so on).
    fault(op, details) {
      for (const name of op.includes('.') ? [op, op.slice(0, op.indexOf('.'))] : [op]) {
        const rules = ctx.faults.get(name);
        if (!rules) continue;
        const i = rules.findIndex((r) => !r.when || r.when(details));
        if (i < 0) continue;
        const rule = rules[i];
        if (--rule.times <= 0) rules.splice(i, 1);
        ctx.record('fault', { target: op, message: rule.error.message });
        throw rule.error;
      }
    },
  };
  if (!SECURE_MISSING.includes(ctx.secure.missing)) throw new TypeError(`secureMissing must be one of ${SECURE_MISSING.join(', ')}`);
  if (!ctx.mirror && opts.mirrorDir) ctx.mirror = require('./node-mirror').dirMirror(opts.mirrorDir);

  const ps = createPhotoshop(ctx);
  const ux = createUxp(ctx);
  const I = ps.internals;

  function state(id) {
    const st = ctx.docs.get(typeof id === 'object' && id !== null ? id.id : id);
    if (!st) throw new Error(`no document with id ${id}`);
    return st;
  }

  function layerSnapshot(ly) {
    return {
      id: ly.id, name: ly.name, bounds: I.layerBounds(ly), x: ly.x, y: ly.y,
      width: ly.raster.width, height: ly.raster.height, visible: ly.visible, background: ly.background,
    };
  }

  function snapshot(st) {
    return {
      id: st.id, name: st.name, width: st.width, height: st.height, resolution: st.resolution,
      mode: st.mode, bitsPerChannel: st.bits, selection: st.selection ? { ...st.selection } : null,
      closed: st.closed, active: ctx.activeId === st.id,
      activeLayerId: st.activeLayerId,
      layers: st.layers.slice().reverse().map(layerSnapshot), // top first, as Photoshop lists them
    };
  }

  function layerRaster(doc, desc, docFill) {
    if (desc.bytes) return codecs.decodeImage(desc.bytes).raster;
    if (desc.raster) return R.cloneRaster(desc.raster);
    const fill = colour(desc.fill, docFill);
    if (desc.rect) {
      // paint only the rectangle, in document coordinates; the rest is transparent
      return R.paint(R.createRaster(doc.width, doc.height), desc.rect, fill);
    }
    return R.createRaster(doc.width, doc.height, fill);
  }

  const controls = {
    // Puts a document in front, as if the user had opened it. Layers are listed
    // bottom first: [{ name, fill | rect+fill | bytes | raster, x, y, visible }].
    addDocument(desc = {}) {
      const width = desc.width === undefined ? 800 : desc.width;
      const height = desc.height === undefined ? 600 : desc.height;
      const mode = desc.mode || constants.DocumentMode.RGB;
      const bits = desc.bitsPerChannel || (mode === constants.DocumentMode.BITMAP ? 'bitDepth1' : 'bitDepth8');
      if (!Object.values(constants.DocumentMode).includes(mode)) throw new TypeError(`unknown mode ${mode}`);
      if (!Object.values(constants.BitsPerChannelType).includes(bits)) throw new TypeError(`unknown depth ${bits}`);
      const st = I.newDocState({ name: desc.name, width, height, resolution: desc.resolution || 72, mode, bits, selection: desc.selection ? { ...desc.selection } : null });
      const docFill = colour(desc.fill, COLOURS.white);
      const layers = desc.layers || [{ name: docFill[3] === 255 ? 'Background' : 'Layer 1', fill: docFill, background: docFill[3] === 255 }];
      for (const l of layers) {
        const raster = I.conform(layerRaster(st, l, docFill), mode);
        st.layers.push(I.newLayerState(st, {
          name: l.name || `Layer ${st.nextLayerId}`, raster, x: l.x || 0, y: l.y || 0,
          background: !!l.background, visible: l.visible !== false,
        }));
      }
      st.activeLayerId = st.layers.length ? st.layers[st.layers.length - 1].id : null;
      if (desc.active !== false) I.activate(st);
      return I.docView(st);
    },
    documents() { return ctx.open.map((id) => snapshot(ctx.docs.get(id))); },
    document(id) { const st = ctx.docs.get(id); return st ? snapshot(st) : null; },
    activeDocumentId() { return ctx.activeId; },
    // what the user does in Photoshop while the panel waits
    setActiveDocument(id) { const st = state(id); if (st.closed) throw new Error('document is closed'); I.activate(st); },
    closeDocument(id) { const st = state(id); if (!st.closed) I.closeState(st); },
    setSelection(id, bounds) { state(id).selection = bounds ? { ...bounds } : null; },
    setLayerVisible(id, layerId, visible) {
      const ly = state(id).layers.find((l) => l.id === layerId);
      if (!ly) throw new Error(`no layer ${layerId} in document ${id}`);
      ly.visible = !!visible;
    },
    setSelectionAccess(mode) { ctx.selectionAccess = mode; },
    layers(id) { return state(id).layers.slice().reverse().map(layerSnapshot); },
    layerNames(id) { return state(id).layers.slice().reverse().map((l) => l.name); },
    composite(id) { return I.composite(state(id)); },
    pixel(id, x, y) { return R.pixelAt(I.composite(state(id)), x, y); },
    layerPixel(id, layerId, x, y) {
      const ly = state(id).layers.find((l) => l.id === layerId);
      if (!ly) throw new Error(`no layer ${layerId} in document ${id}`);
      return R.pixelAt(ly.raster, x - Math.round(ly.x), y - Math.round(ly.y));
    },

    // files
    makeFile(name, bytes) {
      const path = `/user/${++ctx.nextFileId}/${name}`;
      ctx.disk.set(path, { bytes: asBytes(bytes, 'file bytes') });
      return ux.entry(path, { writable: false });
    },
    setPickedFile(name, bytes) {
      ctx.picker.answer = name ? controls.makeFile(name, bytes) : null;
      return ctx.picker.answer;
    },
    setFileBytes(entry, bytes) {
      const path = ctx.entries.get(entry);
      if (!path) throw new Error('not a file entry of this host');
      ctx.disk.set(path, { bytes: asBytes(bytes, 'file bytes') });
    },
    fileBytes(entry) {
      const s = ctx.disk.get(ctx.entries.get(entry));
      return s ? s.bytes.slice() : undefined;
    },
    tempFiles() {
      const out = {};
      for (const [path, { bytes }] of ctx.disk) {
        if (path.startsWith(ctx.tempPath + '/')) out[path.slice(ctx.tempPath.length + 1)] = bytes.slice();
      }
      return out;
    },
    tempFile(name) {
      const s = ctx.disk.get(`${ctx.tempPath}/${name}`);
      return s ? s.bytes.slice() : undefined;
    },

    // storages and shell
    setSecureItem(key, value) { ctx.secure.items.set(String(key), asBytes(value, 'secure value')); },
    deleteSecureItem(key) { ctx.secure.items.delete(String(key)); },
    secureItem(key) { const v = ctx.secure.items.get(String(key)); return v ? v.slice() : undefined; },
    secureText(key) { const v = ctx.secure.items.get(String(key)); return v ? utf8Decode(v) : undefined; },
    setSecureMissing(mode) {
      if (!SECURE_MISSING.includes(mode)) throw new TypeError(`secureMissing must be one of ${SECURE_MISSING.join(', ')}`);
      ctx.secure.missing = mode;
    },
    setSecureRemoveMissing(mode) { ctx.secure.removeMissing = mode; },
    setOpenExternal(answer) { ctx.shell.answer = answer; },

    // failures
    fail(op, error, { times = 1, when } = {}) {
      const rules = ctx.faults.get(op) || [];
      rules.push({ error: asError(error), times, when });
      ctx.faults.set(op, rules);
    },
    clearFailures() { ctx.faults.clear(); },
    failRemoveBackground(rule = true) { ctx.removeBackgroundFails = rule; },
    onBatchPlay(fn) { ctx.batchPlayHook = fn || null; },
    holdModal() { ctx.otherModal = true; },
    releaseModal() { ctx.otherModal = false; },

    // the record
    log: ctx.log,
    modalCommands: ctx.modalCommands,
    ops(...names) { return names.length ? ctx.log.filter((e) => names.includes(e.op)) : ctx.log.slice(); },
    inModal() { return ctx.modal ? ctx.modal.commandName : null; },
    clearLog() { ctx.log.length = 0; ctx.modalCommands.length = 0; },

    // the panel's global object (e.g. a jsdom window), when known only later
    setRealm(realm) { ctx.realm = realm || globalThis; },
    // nothing to stop: the host owns no timers, servers or files outside memory
    close() {},
  };

  for (const desc of opts.documents || []) controls.addDocument(desc);
  for (const [k, v] of Object.entries(opts.secureStorage || {})) controls.setSecureItem(k, v);
  if (opts.pickedFile) controls.setPickedFile(opts.pickedFile.name, opts.pickedFile.bytes);

  return { photoshop: ps.module, uxp: ux.module, ...controls };
}

module.exports = { createHost, codecs, raster: R, constants };
