'use strict';
// Real PNG files for the stub's image answers: 8-bit RGBA, so the panel's decoders and
// the simulated host's layer placement work on the same kind of file the service sends.
const zlib = require('zlib');

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// rgba: Buffer of width*height*4 bytes.
function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type RGBA
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = 0;
  const stride = width * 4;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (stride + 1)] = 0; // filter: none
    rgba.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A recognisable picture: a diagonal gradient in a hue of its own, with a lighter disc in
// the middle. Transparent pictures keep only the disc (alpha 0 everywhere else), the way
// a subject cut-out comes back.
function drawPicture(width, height, { hue = 0, transparent = false } = {}) {
  const rgba = Buffer.alloc(width * height * 4);
  const [r0, g0, b0] = hsl(hue, 0.55, 0.45);
  const [r1, g1, b1] = hsl((hue + 40) % 360, 0.6, 0.7);
  const cx = (width - 1) / 2;
  const cy = (height - 1) / 2;
  const radius = Math.max(0.5, Math.min(width, height) * 0.35);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      const inDisc = (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius;
      const t = (x / Math.max(1, width - 1) + y / Math.max(1, height - 1)) / 2;
      if (inDisc) {
        rgba[i] = r1; rgba[i + 1] = g1; rgba[i + 2] = b1; rgba[i + 3] = 255;
      } else if (transparent) {
        rgba[i + 3] = 0;
      } else {
        rgba[i] = Math.round(r0 * (1 - t) + 255 * t * 0.3);
        rgba[i + 1] = Math.round(g0 * (1 - t) + 255 * t * 0.3);
        rgba[i + 2] = Math.round(b0 * (1 - t) + 255 * t * 0.3);
        rgba[i + 3] = 255;
      }
    }
  }
  return encodePng(width, height, rgba);
}

function hsl(h, s, l) {
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const m = l - c / 2;
  const [r, g, b] = h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x]
    : h < 240 ? [0, x, c] : h < 300 ? [x, 0, c] : [c, 0, x];
  return [r, g, b].map((v) => Math.round((v + m) * 255));
}

// Reads width, height and colour type back from a PNG (tests and the request checks).
function pngInfo(buf) {
  if (!isPng(buf) || buf.length < 33 || buf.toString('ascii', 12, 16) !== 'IHDR') return null;
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20), bitDepth: buf[24], colorType: buf[25] };
}

function isPng(buf) {
  return buf.length >= 8 && buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
}

function isJpeg(buf) {
  return buf.length >= 3 && buf[0] === 0xff && buf[1] === 0xd8 && buf[2] === 0xff;
}

// Decodes an RGBA/RGB 8-bit non-interlaced PNG into RGBA pixels; enough for tests that
// look at alpha. Not a general decoder.
function decodePng(buf) {
  const info = pngInfo(buf);
  if (!info || info.bitDepth !== 8 || (info.colorType !== 6 && info.colorType !== 2)) return null;
  const idat = [];
  let off = 8;
  while (off + 8 <= buf.length) {
    const len = buf.readUInt32BE(off);
    const type = buf.toString('ascii', off + 4, off + 8);
    if (type === 'IDAT') idat.push(buf.subarray(off + 8, off + 8 + len));
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const bpp = info.colorType === 6 ? 4 : 3;
  const stride = info.width * bpp;
  const out = Buffer.alloc(info.width * info.height * 4);
  const prev = Buffer.alloc(stride);
  const line = Buffer.alloc(stride);
  for (let y = 0; y < info.height; y++) {
    const f = raw[y * (stride + 1)];
    raw.copy(line, 0, y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp] : 0;
      const b = prev[i];
      const c = i >= bpp ? prev[i - bpp] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + p) & 0xff;
    }
    line.copy(prev);
    for (let x = 0; x < info.width; x++) {
      out[(y * info.width + x) * 4] = line[x * bpp];
      out[(y * info.width + x) * 4 + 1] = line[x * bpp + 1];
      out[(y * info.width + x) * 4 + 2] = line[x * bpp + 2];
      out[(y * info.width + x) * 4 + 3] = bpp === 4 ? line[x * bpp + 3] : 255;
    }
  }
  return { width: info.width, height: info.height, rgba: out };
}

module.exports = { encodePng, drawPicture, decodePng, pngInfo, isPng, isJpeg };
