'use strict';
// The `uxp` module as the panel requires it: storage (temporary folder, file
// picker, file entries, secure storage) and shell. Files live in memory; an
// optional mirror (node-mirror.js) copies the temporary folder to a real folder.

const formats = Object.freeze({ utf8: Symbol('utf8'), binary: Symbol('binary') });
const types = Object.freeze({ file: Symbol('file'), folder: Symbol('folder') });

// Tags, not instanceof: the panel runs in another realm (jsdom's context), whose
// ArrayBuffer is not this one's.
const tag = (v) => Object.prototype.toString.call(v).slice(8, -1);
const isArrayBuffer = (v) => tag(v) === 'ArrayBuffer';

function utf8Encode(text) {
  if (typeof TextEncoder !== 'undefined') return new TextEncoder().encode(text);
  return Uint8Array.from(unescape(encodeURIComponent(text)), (c) => c.charCodeAt(0));
}
function utf8Decode(bytes) {
  if (typeof TextDecoder !== 'undefined') return new TextDecoder().decode(bytes);
  return decodeURIComponent(escape(String.fromCharCode(...bytes)));
}

function createUxp(ctx) {
  // errors are made in the panel's realm (see ctx.error in index.js)
  const hostError = (message, extra) => ctx.error(message, extra);
  // path -> { bytes: Uint8Array } for every file that has been written
  const disk = ctx.disk;
  const TEMP = ctx.tempPath;

  function entry(path, { writable = true } = {}) {
    const name = path.slice(path.lastIndexOf('/') + 1);
    const file = {
      name,
      nativePath: path,
      isFile: true,
      isFolder: false,
      isEntry: true,
      toString() { return path; },
      async read(options) {
        const format = options && options.format !== undefined ? options.format : formats.utf8;
        if (format !== formats.utf8 && format !== formats.binary) {
          throw hostError('read: unknown format');
        }
        ctx.record('file.read', { name, path, format: format === formats.binary ? 'binary' : 'utf8' });
        await ctx.hop();
        ctx.fault('file.read', { name, path });
        const stored = disk.get(path);
        if (!stored) throw hostError(`Could not find file: ${path}`, { code: 'ENOENT' });
        if (format === formats.utf8) return utf8Decode(stored.bytes);
        // a standalone copy, made in the panel's realm
        return new ctx.realm.Uint8Array(stored.bytes).buffer;
      },
      async write(data, options) {
        if (!writable) throw hostError(`write: ${name} was opened read-only`);
        const format = options && options.format !== undefined ? options.format : formats.utf8;
        let bytes;
        if (format === formats.binary) {
          // Only ArrayBuffer is documented for binary writes; typed arrays and
          // Node Buffers are refused here so the panel cannot come to rely on them.
          if (!isArrayBuffer(data)) {
            throw hostError('write: binary data must be an ArrayBuffer (typed arrays are not documented)');
          }
          bytes = new Uint8Array(new Uint8Array(data).slice());
        } else if (format === formats.utf8) {
          if (typeof data !== 'string') throw hostError('write: utf8 data must be a string');
          bytes = utf8Encode(data);
        } else {
          throw hostError('write: unknown format');
        }
        ctx.record('file.write', { name, path, size: bytes.length });
        await ctx.hop();
        ctx.fault('file.write', { name, path });
        disk.set(path, { bytes });
        if (path.startsWith(TEMP + '/') && ctx.mirror) ctx.mirror.write(name, bytes);
        return bytes.length;
      },
    };
    ctx.entries.set(file, path);
    return Object.freeze(file);
  }

  const tempFolder = Object.freeze({
    name: 'temp',
    nativePath: TEMP,
    isFile: false,
    isFolder: true,
    isEntry: true,
    async createFile(name, options) {
      if (typeof name !== 'string' || !name || name.includes('/') || name.includes('\\')) {
        throw hostError(`createFile: invalid file name ${JSON.stringify(name)}`);
      }
      const overwrite = !!(options && options.overwrite);
      ctx.record('createFile', { name, overwrite });
      await ctx.hop();
      ctx.fault('createFile', { name });
      const path = `${TEMP}/${name}`;
      if (disk.has(path) && !overwrite) throw hostError(`createFile: ${name} already exists`, { code: 'EEXIST' });
      return entry(path);
    },
    async getEntry(name) {
      await ctx.hop();
      const path = `${TEMP}/${name}`;
      if (!disk.has(path)) throw hostError(`Could not find entry: ${name}`);
      return entry(path);
    },
    async getEntries() {
      await ctx.hop();
      return [...disk.keys()].filter((p) => p.startsWith(TEMP + '/')).sort().map((p) => entry(p));
    },
  });

  const localFileSystem = Object.freeze({
    async getTemporaryFolder() {
      ctx.record('getTemporaryFolder', {});
      await ctx.hop();
      ctx.fault('getTemporaryFolder', {});
      return tempFolder;
    },
    async getFileForOpening(options) {
      const opts = options || {};
      if (opts.types !== undefined && (!Array.isArray(opts.types) || opts.types.some((t) => typeof t !== 'string'))) {
        throw hostError('getFileForOpening: types must be a list of extensions');
      }
      ctx.record('getFileForOpening', { types: opts.types ? [...opts.types] : undefined, allowMultiple: !!opts.allowMultiple });
      await ctx.hop();
      ctx.fault('getFileForOpening', {});
      const pick = ctx.picker.answer;
      if (!pick) return opts.allowMultiple ? [] : null;
      return opts.allowMultiple ? [pick] : pick;
    },
  });

  // Secure storage answers bytes, never text. What a missing key gives differs
  // between host versions, so the test picks it (ctx.secure.missing).
  const secureStorage = Object.freeze({
    async getItem(key) {
      ctx.record('secureStorage.getItem', { key });
      await ctx.hop();
      ctx.fault('secureStorage.getItem', { key });
      const v = ctx.secure.items.get(String(key));
      if (v) return new ctx.realm.Uint8Array(v);
      switch (ctx.secure.missing) {
        case 'null': return null;
        case 'undefined': return undefined;
        case 'empty': return new ctx.realm.Uint8Array(0);
        default: throw hostError(`secureStorage: no item for key "${key}"`);
      }
    },
    async setItem(key, value) {
      let bytes;
      if (typeof value === 'string') bytes = utf8Encode(value);
      else if (tag(value) === 'Uint8Array') bytes = Uint8Array.from(value);
      else if (isArrayBuffer(value)) bytes = new Uint8Array(new Uint8Array(value).slice());
      else throw hostError('secureStorage.setItem: value must be a string or bytes');
      if (!bytes.length) throw hostError('secureStorage.setItem: value must not be empty');
      ctx.record('secureStorage.setItem', { key, size: bytes.length });
      await ctx.hop();
      ctx.fault('secureStorage.setItem', { key });
      ctx.secure.items.set(String(key), bytes);
    },
    async removeItem(key) {
      ctx.record('secureStorage.removeItem', { key });
      await ctx.hop();
      ctx.fault('secureStorage.removeItem', { key });
      const had = ctx.secure.items.delete(String(key));
      if (!had && ctx.secure.removeMissing === 'reject') throw hostError(`secureStorage: no item for key "${key}"`);
    },
    get length() { return ctx.secure.items.size; },
    key(i) { return [...ctx.secure.items.keys()][i] ?? null; },
  });

  const shell = Object.freeze({
    async openExternal(url, developerText) {
      if (typeof url !== 'string') throw hostError('openExternal: url must be a string');
      ctx.record('openExternal', { url, developerText });
      await ctx.hop();
      ctx.fault('openExternal', { url });
      const answer = ctx.shell.answer;
      if (tag(answer) === 'Error') throw answer;
      return typeof answer === 'function' ? answer(url) : answer;
    },
  });

  return {
    entry,
    module: Object.freeze({
      storage: Object.freeze({ localFileSystem, secureStorage, formats, types }),
      shell,
      versions: Object.freeze({ uxp: ctx.versions.uxp, plugin: ctx.versions.plugin }),
      host: Object.freeze({ name: 'Photoshop', version: ctx.versions.photoshop }),
    }),
  };
}

module.exports = { createUxp, formats, utf8Encode, utf8Decode, tag, isArrayBuffer };
