'use strict';
// Node-only seam: native zlib for PNG data. A large capture deflates tens of
// megabytes, which pako does several times slower; the bytes are the same
// format either way. index.js loads this only under node, the browser keeps pako.
const zlib = require('zlib');

const view = (buf) => new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);

module.exports = {
  deflate: (raw, level) => view(zlib.deflateSync(raw, { level })),
  inflate: (bytes) => view(zlib.inflateSync(bytes)),
};
