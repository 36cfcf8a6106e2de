'use strict';
// Real PNG and JPEG bytes in and out of the pixel model. PNG is ours on top of
// pako's zlib; JPEG is jpeg-js. Both run in node and in a browser.
const pako = require('pako');
const jpeg = require('jpeg-js');
const { createRaster, flatten, isOpaque } = require('./raster');

// zlib for PNG data: pako everywhere, native zlib under node (node-zlib.js).
let zlibImpl = {
  deflate: (raw, level) => pako.deflate(raw, { level }),
  inflate: (bytes) => pako.inflate(bytes),
};
function useZlib(impl) { zlibImpl = impl; }

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes, start, end) {
  let c = 0xffffffff;
  for (let i = start; i < end; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Tag checks rather than instanceof, so bytes from another realm (a jsdom page) pass.
function toBytes(input) {
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (Object.prototype.toString.call(input) === '[object ArrayBuffer]') return new Uint8Array(input);
  throw new TypeError('image bytes must be an ArrayBuffer or a typed array');
}

function sniff(input) {
  const b = toBytes(input);
  if (b.length >= 8 && PNG_SIGNATURE.every((v, i) => b[i] === v)) return 'png';
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'jpeg';
  return null;
}

// ---- PNG writing ----

// Writes RGB when every pixel is opaque (as Photoshop does for a flat image),
// otherwise RGBA; `gray` writes grayscale (with alpha when needed); `depth16`
// writes 16 bits a sample, as a 16-bit document saves. compression is zlib's 0-9.
function encodePng(raster, { compression = 6, gray = false, depth16 = false } = {}) {
  const { width, height, data } = raster;
  const alpha = !isOpaque(raster);
  const channels = gray ? (alpha ? 2 : 1) : alpha ? 4 : 3;
  const size = depth16 ? 2 : 1;
  const stride = width * channels * size + 1;
  const raw = new Uint8Array(stride * height);
  const picks = gray ? (alpha ? [0, 3] : [0]) : alpha ? [0, 1, 2, 3] : [0, 1, 2];
  for (let y = 0; y < height; y++) {
    let o = y * stride + 1; // filter byte 0 (none)
    let i = y * width * 4;
    if (!depth16 && channels === 4) {
      raw.set(data.subarray(i, i + width * 4), o);
      continue;
    }
    for (let x = 0; x < width; x++, i += 4) {
      for (let k = 0; k < picks.length; k++) {
        const value = data[i + picks[k]];
        raw[o++] = value;
        if (depth16) raw[o++] = value;
      }
    }
  }
  const ihdr = new Uint8Array(13);
  const v = new DataView(ihdr.buffer);
  v.setUint32(0, width); v.setUint32(4, height);
  ihdr[8] = depth16 ? 16 : 8; ihdr[9] = gray ? (alpha ? 4 : 0) : alpha ? 6 : 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  const idat = zlibImpl.deflate(raw, compression);
  const chunks = [chunk('IHDR', ihdr), chunk('IDAT', idat), chunk('IEND', new Uint8Array(0))];
  const out = new Uint8Array(8 + chunks.reduce((n, c) => n + c.length, 0));
  out.set(PNG_SIGNATURE, 0);
  let at = 8;
  for (const c of chunks) { out.set(c, at); at += c.length; }
  return out;
}

function chunk(type, body) {
  const out = new Uint8Array(12 + body.length);
  const v = new DataView(out.buffer);
  v.setUint32(0, body.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(body, 8);
  v.setUint32(8 + body.length, crc32(out, 4, 8 + body.length));
  return out;
}

// ---- PNG reading ----

const ADAM7 = [
  [0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2],
];

// Decodes every standard PNG (all colour types and depths, palette and tRNS,
// interlaced or not) into the pixel model. `info` tells what the file was, so
// opening a grayscale or palette PNG can give the colour mode Photoshop would.
function decodePng(input) {
  const b = toBytes(input);
  if (sniff(b) !== 'png') throw new Error('not a PNG file');
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let at = 8, ihdr = null, palette = null, trns = null, ended = false;
  const idat = [];
  while (at + 12 <= b.length) {
    const len = v.getUint32(at);
    const type = String.fromCharCode(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
    if (at + 12 + len > b.length) throw new Error(`PNG chunk ${type} runs past the end of the file`);
    if (crc32(b, at + 4, at + 8 + len) !== v.getUint32(at + 8 + len)) throw new Error(`PNG chunk ${type} has a bad CRC`);
    const body = b.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      ihdr = {
        width: v.getUint32(at + 8), height: v.getUint32(at + 12),
        depth: body[8], colorType: body[9], interlace: body[12],
      };
    } else if (type === 'PLTE') palette = body;
    else if (type === 'tRNS') trns = body;
    else if (type === 'IDAT') idat.push(body);
    else if (type === 'IEND') { ended = true; break; }
    at += 12 + len;
  }
  if (!ihdr) throw new Error('PNG without IHDR');
  if (!idat.length) throw new Error('PNG without image data');
  if (!ended) throw new Error('PNG is truncated (no IEND)');
  const { width, height, depth, colorType, interlace } = ihdr;
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colorType];
  if (!channels || ![1, 2, 4, 8, 16].includes(depth) || width < 1 || height < 1) {
    throw new Error('PNG header is not valid');
  }
  if (colorType === 3 && !palette) throw new Error('palette PNG without PLTE');
  const joined = new Uint8Array(idat.reduce((n, c) => n + c.length, 0));
  { let o = 0; for (const c of idat) { joined.set(c, o); o += c.length; } }
  let raw;
  try { raw = zlibImpl.inflate(joined); } catch (e) { throw new Error(`PNG image data is corrupt: ${e.message || e}`); }
  if (!raw) throw new Error('PNG image data is corrupt');
  const bitsPerPixel = channels * depth;
  const bpp = Math.max(1, bitsPerPixel >> 3);
  const raster = createRaster(width, height);
  const passes = interlace ? ADAM7 : [[0, 0, 1, 1]];
  let pos = 0;
  for (const [x0, y0, dx, dy] of passes) {
    const pw = Math.ceil((width - x0) / dx), ph = Math.ceil((height - y0) / dy);
    if (pw <= 0 || ph <= 0) continue;
    const rowBytes = Math.ceil(pw * bitsPerPixel / 8);
    let prev = new Uint8Array(rowBytes);
    for (let r = 0; r < ph; r++) {
      if (pos + 1 + rowBytes > raw.length) throw new Error('PNG image data is too short');
      const filter = raw[pos];
      const line = raw.slice(pos + 1, pos + 1 + rowBytes);
      pos += 1 + rowBytes;
      unfilter(filter, line, prev, bpp);
      for (let c = 0; c < pw; c++) {
        writePixel(raster, x0 + c * dx, y0 + r * dy, line, c, ihdr, channels, palette, trns);
      }
      prev = line;
    }
  }
  return { raster, info: { format: 'png', depth, colorType, gray: colorType === 0 || colorType === 4, indexed: colorType === 3 } };
}

function unfilter(filter, line, prev, bpp) {
  const n = line.length;
  switch (filter) {
    case 0: return;
    case 1: for (let i = bpp; i < n; i++) line[i] = (line[i] + line[i - bpp]) & 255; return;
    case 2: for (let i = 0; i < n; i++) line[i] = (line[i] + prev[i]) & 255; return;
    case 3:
      for (let i = 0; i < n; i++) line[i] = (line[i] + ((i >= bpp ? line[i - bpp] : 0) + prev[i] >> 1)) & 255;
      return;
    case 4:
      for (let i = 0; i < n; i++) {
        const a = i >= bpp ? line[i - bpp] : 0, bb = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        const p = a + bb - c, pa = Math.abs(p - a), pb = Math.abs(p - bb), pc = Math.abs(p - c);
        line[i] = (line[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? bb : c)) & 255;
      }
      return;
    default: throw new Error(`PNG row has unknown filter ${filter}`);
  }
}

function sampleAt(line, index, depth) {
  if (depth === 8) return line[index];
  if (depth === 16) return line[index * 2]; // keep the high byte
  const perByte = 8 / depth;
  const byte = line[Math.floor(index / perByte)];
  const shift = 8 - depth * (index % perByte + 1);
  return (byte >> shift) & ((1 << depth) - 1);
}

function writePixel(raster, x, y, line, c, ihdr, channels, palette, trns) {
  const { depth, colorType } = ihdr;
  const o = (y * raster.width + x) * 4, d = raster.data;
  const scale = depth < 8 ? 255 / ((1 << depth) - 1) : 1;
  const raw16 = (k) => (line[(c * channels + k) * 2] << 8) | line[(c * channels + k) * 2 + 1];
  if (colorType === 3) {
    const idx = sampleAt(line, c, depth);
    if (idx * 3 + 2 >= palette.length) throw new Error('PNG palette index out of range');
    d[o] = palette[idx * 3]; d[o + 1] = palette[idx * 3 + 1]; d[o + 2] = palette[idx * 3 + 2];
    d[o + 3] = trns && idx < trns.length ? trns[idx] : 255;
    return;
  }
  if (colorType === 0) {
    const g = sampleAt(line, c, depth);
    d[o] = d[o + 1] = d[o + 2] = Math.round(g * scale);
    let a = 255;
    if (trns && trns.length >= 2) {
      const key = (trns[0] << 8) | trns[1];
      const full = depth === 16 ? raw16(0) : g;
      if (full === key) a = 0;
    }
    d[o + 3] = a;
    return;
  }
  const at = (k) => sampleAt(line, c * channels + k, depth);
  if (colorType === 4) {
    d[o] = d[o + 1] = d[o + 2] = at(0); d[o + 3] = at(1);
    return;
  }
  d[o] = at(0); d[o + 1] = at(1); d[o + 2] = at(2);
  if (colorType === 6) { d[o + 3] = at(3); return; }
  let a = 255;
  if (trns && trns.length >= 6) {
    const key = [0, 1, 2].map((k) => (trns[k * 2] << 8) | trns[k * 2 + 1]);
    const px = depth === 16 ? [raw16(0), raw16(1), raw16(2)] : [at(0), at(1), at(2)];
    if (px.every((p, k) => p === key[k])) a = 0;
  }
  d[o + 3] = a;
}

// ---- JPEG ----

// quality runs 0-100 (jpeg-js); transparency is flattened onto white first.
function encodeJpeg(raster, { quality = 85 } = {}) {
  const flat = isOpaque(raster) ? raster : flatten(raster);
  const out = jpeg.encode({ width: flat.width, height: flat.height, data: flat.data }, quality).data;
  // jpeg-js answers a node Buffer; hand out a plain, standalone Uint8Array.
  return Uint8Array.from(out);
}

// Number of colour components of the first frame header (1 gray, 3 colour, 4 CMYK).
function jpegComponents(b) {
  let at = 2;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) return null;
    const marker = b[at + 1];
    if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) { at += 2; continue; }
    const len = (b[at + 2] << 8) | b[at + 3];
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return at + 9 < b.length ? b[at + 9] : null;
    }
    at += 2 + len;
  }
  return null;
}

function decodeJpeg(input) {
  const b = toBytes(input);
  if (sniff(b) !== 'jpeg') throw new Error('not a JPEG file');
  const img = jpeg.decode(b, { useTArray: true, formatAsRGBA: true, tolerantDecoding: false });
  const raster = { width: img.width, height: img.height, data: new Uint8Array(img.data.buffer, img.data.byteOffset, img.data.length) };
  const components = jpegComponents(b);
  return { raster, info: { format: 'jpeg', depth: 8, components, gray: components === 1, cmyk: components === 4 } };
}

// Either format, told apart by its bytes (as Photoshop does), never by a name.
function decodeImage(input) {
  const kind = sniff(input);
  if (kind === 'png') return decodePng(input);
  if (kind === 'jpeg') return decodeJpeg(input);
  throw new Error('not a PNG or JPEG file');
}

// Convenience for tests and the stub service: a PNG of one colour.
function solidPng(width, height, rgba = [128, 128, 128, 255], opts) {
  return encodePng(createRaster(width, height, rgba), opts);
}

module.exports = { useZlib, sniff, encodePng, decodePng, encodeJpeg, decodeJpeg, decodeImage, solidPng, crc32 };
