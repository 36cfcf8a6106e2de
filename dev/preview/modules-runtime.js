'use strict';
// Browser side of bundle.js: a table of CommonJS factories and the require that links them.
// Node built-ins do not exist here; asking for one fails with its name, so a host module that
// quietly depends on the file system shows up at once instead of half working.
(function () {
  const defs = Object.create(null);
  const cache = Object.create(null);

  // jpeg-js hands its output to Buffer.from when it sees a CommonJS `module`; a byte array is all
  // the host needs from it here.
  const BufferShim = {
    from(value) {
      if (typeof value === 'string') throw new Error('Buffer.from(text) is not available in the preview');
      return new Uint8Array(value instanceof ArrayBuffer ? value : Array.from(value));
    },
    alloc(n) { return new Uint8Array(n); },
    isBuffer() { return false; },
  };
  const processShim = {
    env: {},
    platform: 'browser',
    nextTick(fn, ...args) { queueMicrotask(() => fn(...args)); },
  };

  function load(id) {
    if (cache[id]) return cache[id].exports;
    const def = defs[id];
    if (!def) throw new Error(`module "${id}" is not part of the preview bundle`);
    const module = { id, exports: {} };
    cache[id] = module;
    const dir = id.replace(/\/[^/]*$/, '');
    def.factory.call(module.exports, makeRequire(id), module, module.exports, BufferShim, processShim, '/' + id, '/' + dir);
    return module.exports;
  }

  function makeRequire(fromId, extra) {
    return function require(name) {
      if (extra && Object.prototype.hasOwnProperty.call(extra, name)) return extra[name];
      const deps = fromId && defs[fromId] ? defs[fromId].deps : {};
      if (Object.prototype.hasOwnProperty.call(deps, name)) return load(deps[name]);
      throw new Error(`require("${name}") is not available in the browser preview`);
    };
  }

  window.orvellaModules = {
    define(id, deps, factory) { defs[id] = { deps, factory }; },
    load,
    makeRequire,
  };
})();
