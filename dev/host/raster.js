'use strict';
// Pixel model of the simulated host: straight (not premultiplied) RGBA, 8 bits a
// channel, row by row. Plain JS on typed arrays so the browser preview can use it
// unchanged; nothing here knows about documents or files.

function createRaster(width, height, rgba) {
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1) {
    throw new RangeError(`raster size must be whole pixels, got ${width} x ${height}`);
  }
  const data = new Uint8Array(width * height * 4);
  if (rgba && rgba[3] !== 0) fillRect(data, width, 0, 0, width, height, rgba);
  return { width, height, data };
}

function fillRect(data, width, left, top, right, bottom, rgba) {
  const [r, g, b, a = 255] = rgba;
  for (let y = top; y < bottom; y++) {
    let i = (y * width + left) * 4;
    for (let x = left; x < right; x++, i += 4) {
      data[i] = r; data[i + 1] = g; data[i + 2] = b; data[i + 3] = a;
    }
  }
}

// Paints a rectangle (clipped to the raster) in place.
function paint(raster, rect, rgba) {
  const left = Math.max(0, Math.round(rect.left));
  const top = Math.max(0, Math.round(rect.top));
  const right = Math.min(raster.width, Math.round(rect.right));
  const bottom = Math.min(raster.height, Math.round(rect.bottom));
  if (right > left && bottom > top) fillRect(raster.data, raster.width, left, top, right, bottom, rgba);
  return raster;
}

function cloneRaster(raster) {
  return { width: raster.width, height: raster.height, data: raster.data.slice() };
}

// Bounding box of the pixels with any coverage, in raster coordinates; null when
// the raster is fully transparent.
function opaqueBox(raster) {
  const { width, height, data } = raster;
  let left = width, top = height, right = -1, bottom = -1;
  for (let y = 0; y < height; y++) {
    let row = y * width * 4 + 3;
    for (let x = 0; x < width; x++, row += 4) {
      if (data[row] !== 0) {
        if (x < left) left = x;
        if (x > right) right = x;
        if (y < top) top = y;
        bottom = y;
      }
    }
  }
  if (right < 0) return null;
  return { left, top, right: right + 1, bottom: bottom + 1 };
}

// Source-over of `src` onto `dst` with src's top-left at (dx, dy), both integers.
function drawOver(dst, src, dx, dy) {
  const x0 = Math.max(0, dx), y0 = Math.max(0, dy);
  const x1 = Math.min(dst.width, dx + src.width), y1 = Math.min(dst.height, dy + src.height);
  const d = dst.data, s = src.data;
  for (let y = y0; y < y1; y++) {
    let di = (y * dst.width + x0) * 4;
    let si = ((y - dy) * src.width + (x0 - dx)) * 4;
    for (let x = x0; x < x1; x++, di += 4, si += 4) {
      const sa = s[si + 3];
      if (sa === 0) continue;
      if (sa === 255 || d[di + 3] === 0) {
        d[di] = s[si]; d[di + 1] = s[si + 1]; d[di + 2] = s[si + 2]; d[di + 3] = sa;
        continue;
      }
      const da = d[di + 3];
      const outA = sa + da * (255 - sa) / 255;
      for (let c = 0; c < 3; c++) {
        d[di + c] = Math.round((s[si + c] * sa + d[di + c] * da * (255 - sa) / 255) / outA);
      }
      d[di + 3] = Math.round(outA);
    }
  }
  return dst;
}

// Cut out a rectangle in raster coordinates; parts outside become transparent.
function cropRaster(raster, left, top, width, height) {
  const out = createRaster(width, height);
  const x0 = Math.max(0, left), y0 = Math.max(0, top);
  const x1 = Math.min(raster.width, left + width), y1 = Math.min(raster.height, top + height);
  if (x1 <= x0) return out;
  for (let y = y0; y < y1; y++) {
    const from = (y * raster.width + x0) * 4;
    out.data.set(raster.data.subarray(from, from + (x1 - x0) * 4), ((y - top) * width + (x0 - left)) * 4);
  }
  return out;
}

// Resamples to exactly width x height. Shrinking averages the covered source
// area (so thin features do not vanish); enlarging samples bilinearly. Colour is
// weighted by alpha so transparent pixels do not bleed dark fringes.
function resample(raster, width, height) {
  if (width === raster.width && height === raster.height) return cloneRaster(raster);
  if (width <= raster.width && height <= raster.height) return shrink(raster, width, height);
  const out = createRaster(width, height);
  const sx = raster.width / width, sy = raster.height / height;
  const src = raster.data, dst = out.data, sw = raster.width, sh = raster.height;
  const acc = [0, 0, 0, 0];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      acc[0] = acc[1] = acc[2] = acc[3] = 0;
      const fx = Math.min(Math.max((x + 0.5) * sx - 0.5, 0), sw - 1);
      const fy = Math.min(Math.max((y + 0.5) * sy - 0.5, 0), sh - 1);
      const x0 = Math.floor(fx), y0 = Math.floor(fy);
      const x1 = Math.min(x0 + 1, sw - 1), y1 = Math.min(y0 + 1, sh - 1);
      const tx = fx - x0, ty = fy - y0;
      add(acc, src, (y0 * sw + x0) * 4, (1 - tx) * (1 - ty));
      add(acc, src, (y0 * sw + x1) * 4, tx * (1 - ty));
      add(acc, src, (y1 * sw + x0) * 4, (1 - tx) * ty);
      add(acc, src, (y1 * sw + x1) * 4, tx * ty);
      const o = (y * width + x) * 4;
      const a = acc[3];
      if (a > 0) {
        dst[o] = Math.round(acc[0] / a);
        dst[o + 1] = Math.round(acc[1] / a);
        dst[o + 2] = Math.round(acc[2] / a);
        dst[o + 3] = Math.round(a);
      }
    }
  }
  return out;
}

// For each output index, the source indices it covers and their weights
// (the covered length of each source pixel).
function spans(from, to) {
  const scale = from / to;
  const start = new Int32Array(to), count = new Int32Array(to), weights = [];
  for (let i = 0; i < to; i++) {
    const a = i * scale, b = (i + 1) * scale;
    start[i] = Math.floor(a);
    const end = Math.min(from, Math.ceil(b));
    count[i] = end - start[i];
    for (let k = start[i]; k < end; k++) weights.push(Math.min(b, k + 1) - Math.max(a, k));
  }
  return { start, count, weights: Float64Array.from(weights), scale };
}

// Area-average shrink, separable: each source row is reduced horizontally once
// (alpha-weighted), then added into the one or two output rows it overlaps.
function shrink(raster, width, height) {
  const out = createRaster(width, height);
  const sw = raster.width, sh = raster.height, src = raster.data, dst = out.data;
  const h = spans(sw, width), scale = sh / height;
  const row = new Float64Array(width * 4);
  const acc = [new Float64Array(width * 4), new Float64Array(width * 4)];
  const area = h.scale * scale;
  const finish = (y) => {
    const buf = acc[y & 1], rowOut = y * width * 4;
    for (let o = 0; o < buf.length; o += 4) {
      const a = buf[o + 3];
      if (a > 0) {
        dst[rowOut + o] = Math.round(buf[o] / a);
        dst[rowOut + o + 1] = Math.round(buf[o + 1] / a);
        dst[rowOut + o + 2] = Math.round(buf[o + 2] / a);
        dst[rowOut + o + 3] = Math.round(a / area);
      }
    }
    buf.fill(0);
  };
  let next = 0; // first output row not yet finished
  for (let sy = 0; sy < sh && next < height; sy++) {
    row.fill(0);
    const base = sy * sw * 4;
    let wh = 0;
    for (let x = 0, o = 0; x < width; x++, o += 4) {
      const first = base + h.start[x] * 4, n = h.count[x];
      for (let j = 0, i = first; j < n; j++, i += 4) {
        const w = h.weights[wh++] * src[i + 3];
        row[o] += src[i] * w; row[o + 1] += src[i + 1] * w; row[o + 2] += src[i + 2] * w; row[o + 3] += w;
      }
    }
    for (let y = next; y < height && y * scale < sy + 1; y++) {
      const wy = Math.min((y + 1) * scale, sy + 1) - Math.max(y * scale, sy);
      if (wy <= 0) continue;
      const buf = acc[y & 1];
      for (let i = 0; i < row.length; i++) buf[i] += row[i] * wy;
    }
    while (next < height && (next + 1) * scale <= sy + 1 + 1e-9) finish(next++);
  }
  while (next < height) finish(next++);
  return out;
}

function add(acc, src, i, w) {
  const aw = src[i + 3] * w;
  acc[0] += src[i] * aw; acc[1] += src[i + 1] * aw; acc[2] += src[i + 2] * aw; acc[3] += aw;
}

// Per-pixel colour mapping in place (mode conversions).
function mapColours(raster, fn) {
  const d = raster.data, px = [0, 0, 0];
  for (let i = 0; i < d.length; i += 4) {
    px[0] = d[i]; px[1] = d[i + 1]; px[2] = d[i + 2];
    fn(px);
    d[i] = px[0]; d[i + 1] = px[1]; d[i + 2] = px[2];
  }
  return raster;
}

const luminance = (px) => Math.round(0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2]);
const toGray = (px) => { px[0] = px[1] = px[2] = luminance(px); };
const toBitmap = (px) => { px[0] = px[1] = px[2] = luminance(px) >= 128 ? 255 : 0; };

// Flattens onto an opaque matte colour (what JPEG keeps of transparency).
function flatten(raster, matte = [255, 255, 255]) {
  const out = createRaster(raster.width, raster.height, [...matte, 255]);
  return drawOver(out, raster, 0, 0);
}

function pixelAt(raster, x, y) {
  if (x < 0 || y < 0 || x >= raster.width || y >= raster.height) return [0, 0, 0, 0];
  const i = (y * raster.width + x) * 4;
  return Array.from(raster.data.subarray(i, i + 4));
}

function isOpaque(raster) {
  const d = raster.data;
  for (let i = 3; i < d.length; i += 4) if (d[i] !== 255) return false;
  return true;
}

module.exports = {
  createRaster, paint, cloneRaster, opaqueBox, drawOver, cropRaster, resample,
  mapColours, toGray, toBitmap, flatten, pixelAt, isOpaque,
};
