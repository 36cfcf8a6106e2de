'use strict';
// Orvella AI panel program. Loaded once by boot.js through the host's require;
// everything runs on the host's single script thread.

// ==== Constants and server setting ====
// The server address is fixed when the package is made (config.js); the user
// cannot change it, so it is read once here.
const { defaultServer } = require('./config.js');

// Quality tiers, shown as 1K, 2K and 4K. The position is the tier index of the
// output size tables, and the list is the qualities of a model that declares none.
const RESOLUTIONS = ['low', 'medium', 'high'];

// Larger previews would put data URLs of tens of megabytes into the page.
const PREVIEW_LIMIT = 8 * 1024 * 1024;

// ==== Encodings ====
// The host engine (UXP 6.5) is not guaranteed to have TextEncoder, TextDecoder,
// atob or btoa, so the panel carries its own Base64 and UTF-8. Result images
// arrive as tens of megabytes of Base64, so these loops are written for speed:
// table lookups into preallocated arrays, and the native encoders used, when
// they exist, only to turn character codes into text and text into UTF-8.

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// Character code (0 to 127) to 6-bit value; 0 for everything outside the alphabet.
const B64_LOOKUP = new Uint8Array(128);

// The same for every UTF-16 code unit, with 255 marking "not in the alphabet" so
// the decoder can tell "A" from a character it must drop.
const B64_VALUES = new Uint8Array(65536).fill(255);

// 6-bit value to character code, for the encoder.
const B64_CODES = new Uint8Array(64);

// Two ASCII characters (first code × 128 + second code) to their 12 bits, or
// 0xFFFF when either is not in the alphabet: half the lookups on clean text.
const B64_PAIRS = new Uint16Array(128 * 128).fill(0xffff);

for (let i = 0; i < 64; i++) {
  const code = B64.charCodeAt(i);
  B64_LOOKUP[code] = i;
  B64_VALUES[code] = i;
  B64_CODES[i] = code;
}
for (let i = 0; i < 64; i++) {
  for (let j = 0; j < 64; j++) B64_PAIRS[(B64_CODES[i] << 7) | B64_CODES[j]] = (i << 6) | j;
}

// Byte views, whole ArrayBuffers (also those of another realm, such as the host's
// file reads) and plain arrays all become a Uint8Array, without copying when possible.
function bytesOf(input) {
  if (input == null) return new Uint8Array(0);
  if (ArrayBuffer.isView(input)) {
    return input instanceof Uint8Array ? input : new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  }
  if (Object.prototype.toString.call(input) === '[object ArrayBuffer]' || typeof input.byteLength === 'number') {
    return new Uint8Array(input);
  }
  return Uint8Array.from(input);
}

function textEncoderOrNull() {
  return typeof TextEncoder === 'function' ? new TextEncoder() : null;
}

function textDecoderOrNull() {
  try {
    return typeof TextDecoder === 'function' ? new TextDecoder('utf-8') : null;
  } catch (e) {
    return null;
  }
}

// Base64 groups per String.fromCharCode call: 32768 arguments, well below every
// engine's limit, and big enough that the calls cost little.
const B64_CHUNK_GROUPS = 8192;

function bytesToBase64(input) {
  const bytes = bytesOf(input);
  if (bytes.length === 0) return '';
  const decoder = textDecoderOrNull();
  return decoder ? encodeBase64Native(bytes, decoder) : encodeBase64Chunks(bytes);
}

// The last group of one or two bytes, with its pad characters, as character codes.
function lastGroupCodes(bytes, at, rest) {
  const n = (bytes[at] << 16) | (rest === 2 ? bytes[at + 1] << 8 : 0);
  return [B64_CODES[n >>> 18], B64_CODES[(n >>> 12) & 63], rest === 2 ? B64_CODES[(n >>> 6) & 63] : 61, 61];
}

// With a TextDecoder the character codes go into one byte array that it turns into
// text natively.
function encodeBase64Native(bytes, decoder) {
  const length = bytes.length;
  const codes = B64_CODES;
  const out = new Uint8Array(Math.ceil(length / 3) * 4);
  const whole = length - (length % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o] = codes[n >>> 18];
    out[o + 1] = codes[(n >>> 12) & 63];
    out[o + 2] = codes[(n >>> 6) & 63];
    out[o + 3] = codes[n & 63];
    o += 4;
  }
  if (whole < length) out.set(lastGroupCodes(bytes, whole, length - whole), o);
  return decoder.decode(out);
}

// Without one, the codes of a chunk go into a plain array (which the engine spreads
// into arguments much faster than a typed array) and each chunk becomes a string.
function encodeBase64Chunks(bytes) {
  const length = bytes.length;
  const codes = B64_CODES;
  const whole = length - (length % 3);
  const step = B64_CHUNK_GROUPS * 3;
  const chunk = new Array(B64_CHUNK_GROUPS * 4).fill(0);
  const parts = [];
  for (let start = 0; start < whole; start += step) {
    const end = Math.min(whole, start + step);
    let o = 0;
    for (let i = start; i < end; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      chunk[o] = codes[n >>> 18];
      chunk[o + 1] = codes[(n >>> 12) & 63];
      chunk[o + 2] = codes[(n >>> 6) & 63];
      chunk[o + 3] = codes[n & 63];
      o += 4;
    }
    if (o < chunk.length) chunk.length = o;
    parts.push(String.fromCharCode.apply(null, chunk));
  }
  if (whole < length) parts.push(String.fromCharCode.apply(null, lastGroupCodes(bytes, whole, length - whole)));
  return parts.join('');
}

// Base64 decoding never fails: characters outside the alphabet (pads, line breaks,
// spaces, "-" and "_") are dropped, and a short last group is padded with zeros.
// Clean groups of four take the fast path; anything else goes through the
// character-by-character accumulator until the groups line up again.
function base64ToBytes(text) {
  const s = text == null ? '' : String(text);
  const T = B64_VALUES;
  const P = B64_PAIRS;
  let end = s.length;
  while (end > 0 && T[s.charCodeAt(end - 1)] === 255) end--;
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let i = 0;
  let o = 0;
  let acc = 0;
  let k = 0;
  while (i < end) {
    if (k === 0 && i + 4 <= end) {
      const c0 = s.charCodeAt(i);
      const c1 = s.charCodeAt(i + 1);
      const c2 = s.charCodeAt(i + 2);
      const c3 = s.charCodeAt(i + 3);
      if ((c0 | c1 | c2 | c3) < 128) {
        const high = P[(c0 << 7) | c1];
        const low = P[(c2 << 7) | c3];
        if ((high | low) < 4096) {
          const n = (high << 12) | low;
          out[o] = n >>> 16;
          out[o + 1] = n >>> 8;
          out[o + 2] = n;
          o += 3;
          i += 4;
          continue;
        }
      }
    }
    const v = T[s.charCodeAt(i++)];
    if (v === 255) continue;
    acc = (acc << 6) | v;
    if (++k === 4) {
      out[o] = acc >>> 16;
      out[o + 1] = acc >>> 8;
      out[o + 2] = acc;
      o += 3;
      acc = 0;
      k = 0;
    }
  }
  // Two characters left make one byte, three make two, one makes nothing.
  if (k === 2) out[o++] = acc >>> 4;
  else if (k === 3) {
    out[o] = acc >>> 10;
    out[o + 1] = acc >>> 2;
    o += 2;
  }
  // The buffer was sized for "nothing dropped inside"; text with line breaks
  // decodes to fewer bytes and gets a buffer of its own exact size.
  return o === out.length ? out : out.slice(0, o);
}

// UTF-8 of a text. An unpaired surrogate has no UTF-8 form; writing U+FFFD
// instead would silently change what the user typed, so it is an error.
function utf8(text) {
  const s = String(text);
  const length = s.length;
  let size = 0;
  for (let i = 0; i < length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) size += 1;
    else if (c < 0x800) size += 2;
    else if (c < 0xd800 || c > 0xdfff) size += 3;
    else {
      const next = i + 1 < length ? s.charCodeAt(i + 1) : 0;
      if (c > 0xdbff || next < 0xdc00 || next > 0xdfff) {
        throw new Error('文字中有无法编码的字符（第 ' + (i + 1) + ' 个字符是不成对的代理项）');
      }
      size += 4;
      i++;
    }
  }
  const encoder = textEncoderOrNull();
  if (encoder) return encoder.encode(s);
  const out = new Uint8Array(size);
  let o = 0;
  for (let i = 0; i < length; i++) {
    let c = s.charCodeAt(i);
    if (c < 0x80) {
      out[o++] = c;
    } else if (c < 0x800) {
      out[o++] = 0xc0 | (c >> 6);
      out[o++] = 0x80 | (c & 63);
    } else if (c < 0xd800 || c > 0xdfff) {
      out[o++] = 0xe0 | (c >> 12);
      out[o++] = 0x80 | ((c >> 6) & 63);
      out[o++] = 0x80 | (c & 63);
    } else {
      c = 0x10000 + ((c - 0xd800) << 10) + (s.charCodeAt(++i) - 0xdc00);
      out[o++] = 0xf0 | (c >> 18);
      out[o++] = 0x80 | ((c >> 12) & 63);
      out[o++] = 0x80 | ((c >> 6) & 63);
      out[o++] = 0x80 | (c & 63);
    }
  }
  return out;
}

// The host's file write wants a standalone ArrayBuffer holding exactly the bytes
// a view covers, never the whole buffer behind it.
function toArrayBuffer(input) {
  if (input == null) return new ArrayBuffer(0);
  if (ArrayBuffer.isView(input)) return input.buffer.slice(input.byteOffset, input.byteOffset + input.byteLength);
  if (typeof input.byteLength === 'number' && typeof input.slice === 'function') return input.slice(0);
  return bytesOf(input).buffer;
}

const CRLF = new Uint8Array([13, 10]);

// multipart/form-data by hand: the host has FormData only from UXP 7.3 on.
// fields: [[name, value], …] (or an object, in its own key order); files:
// [{ name, filename, type, bytes }, …]. Every byte lands in the body with one copy.
function multipartBody(fields, files) {
  const boundary = '----Orvella' + Date.now().toString(16) + Math.random().toString(16).slice(2);
  const pairs = Array.isArray(fields) ? fields : fields ? Object.keys(fields).map((name) => [name, fields[name]]) : [];
  const pieces = [];
  for (let i = 0; i < pairs.length; i++) {
    const pair = pairs[i];
    const name = Array.isArray(pair) ? pair[0] : pair && pair.name;
    const value = Array.isArray(pair) ? pair[1] : pair && pair.value;
    if (value === undefined || value === null || value === '') continue;
    pieces.push(utf8('--' + boundary + '\r\nContent-Disposition: form-data; name="' + name + '"\r\n\r\n' + value + '\r\n'));
  }
  const items = files || [];
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    pieces.push(utf8('--' + boundary + '\r\nContent-Disposition: form-data; name="' + item.name + '"; filename="' +
      item.filename + '"\r\nContent-Type: ' + item.type + '\r\n\r\n'));
    pieces.push(bytesOf(item.bytes));
    pieces.push(CRLF);
  }
  pieces.push(utf8('--' + boundary + '--\r\n'));
  let total = 0;
  for (let i = 0; i < pieces.length; i++) total += pieces[i].length;
  const body = new Uint8Array(total);
  let offset = 0;
  for (let i = 0; i < pieces.length; i++) {
    body.set(pieces[i], offset);
    offset += pieces[i].length;
  }
  return { body, contentType: 'multipart/form-data; boundary=' + boundary };
}

// Pixel size from the first bytes of a PNG or JPEG; null when none is found.
// Reads past the end count as 0, and every JPEG step moves forward by at least
// two bytes, so any input ends.
function imageSize(input) {
  const bytes = bytesOf(input);
  const length = bytes.length;
  const at = (i) => (i < length ? bytes[i] : 0);
  const u16 = (i) => (at(i) << 8) | at(i + 1);
  const u32 = (i) => ((at(i) << 24) | (at(i + 1) << 16) | (at(i + 2) << 8) | at(i + 3)) >>> 0;
  if (at(0) === 0x89 && at(1) === 0x50) return { width: u32(16), height: u32(20) };
  let offset = 2;
  while (offset + 9 < length) {
    if (bytes[offset] !== 0xff) {
      offset += 1;
      continue;
    }
    const marker = bytes[offset + 1];
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { width: u16(offset + 7), height: u16(offset + 5) };
    }
    offset += 2 + u16(offset + 2);
  }
  return null;
}

// ==== State and rendering ====
// Stored settings are plain texts in the host's local storage. A storage that
// cannot be read counts as empty: the panel starts with its defaults.
function storedSetting(key) {
  try {
    const value = localStorage.getItem(key);
    return typeof value === 'string' ? value : '';
  } catch (e) {
    return '';
  }
}

const state = {
  server: defaultServer,
  token: '',
  channel: null,
  file: null,
  busy: false,
  // Only the two tabs exist; anything else in storage would leave the panel
  // with neither pane shown.
  tab: storedSetting('orvi.tab') === 'layer' ? 'layer' : 'generate',
  source: 'document',
  resolution: storedSetting('orvi.resolution') || 'low',
  useReference: storedSetting('orvi.useReference') !== 'false',
};

function $(id) {
  return document.getElementById(id);
}

function show(id, visible) {
  const element = typeof id === 'string' ? $(id) : id;
  if (visible) element.classList.remove('hidden');
  else element.classList.add('hidden');
}

// The host's element lists need not offer forEach, so they are walked by index.
function select(selector, attr, value) {
  const elements = document.querySelectorAll(selector);
  for (let i = 0; i < elements.length; i++) {
    if (elements[i].getAttribute(attr) === value) elements[i].classList.add('active');
    else elements[i].classList.remove('active');
  }
}

function render() {
  const qualities = modelQualities();
  // Not stored: the user's own choice comes back with a model that offers it.
  if (qualities.indexOf(state.resolution) < 0) state.resolution = qualities[0];
  select('.tab', 'data-tab', state.tab);
  select('.src', 'data-source', state.source);
  select('.res', 'data-res', state.resolution);
  const items = document.querySelectorAll('.res');
  for (let i = 0; i < items.length; i++) {
    if (qualities.indexOf(items[i].getAttribute('data-res')) < 0) items[i].classList.add('off');
    else items[i].classList.remove('off');
  }
  const layer = state.tab === 'layer';
  show('paneGenerate', state.tab === 'generate');
  show('paneLayer', layer);
  show('sourceCard', layer || state.useReference === true);
  if (state.useReference === true) $('referenceSwitch').classList.add('on');
  else $('referenceSwitch').classList.remove('on');
  $('primaryLabel').textContent = layer ? '开始智能分层' : state.useReference === true ? '参考图片生成' : '生成新图层';
  updateCost();
}

// Signs out locally. The view switches at once; the secure storage finishes the
// removal later, and a refusal there (it also refuses when nothing was stored)
// must not keep the user from the sign-in view.
function showLogin(message) {
  state.token = '';
  try {
    const removal = require('uxp').storage.secureStorage.removeItem('orvi.token:' + state.server);
    if (removal && typeof removal.then === 'function') removal.then(null, () => {});
  } catch (e) {
    // Same as a refused removal.
  }
  $('loginError').textContent = message === undefined || message === null ? '' : String(message);
  show('bootView', false);
  show('mainView', false);
  show('loginView', true);
}

function showPreview(source) {
  if (!source || !source.preview) return;
  const length = typeof source.preview.byteLength === 'number' ? source.preview.byteLength : source.preview.length;
  if (!(length > 0) || length > PREVIEW_LIMIT) return;
  $('previewImage').setAttribute('src', 'data:' + source.previewType + ';base64,' + bytesToBase64(source.preview));
  show('previewImage', true);
  show('previewEmpty', false);
  $('previewMeta').textContent = source.width
    ? source.width + ' × ' + source.height + (source.rect ? ' · 选区' : '')
    : '';
}

function resetPreview() {
  show('previewImage', false);
  show('previewEmpty', true);
  $('previewMeta').textContent = '';
  let hint = '点击读取当前画面；有选区时只取选区';
  if (state.source === 'file') hint = state.file && state.file.name ? String(state.file.name) : '点击选择 PNG / JPG 图片';
  $('previewHint').textContent = hint;
}

function channelList(name) {
  const list = state.channel ? state.channel[name] : null;
  return Array.isArray(list) ? list : [];
}

function modelQualities() {
  const id = $('modelSelect').value;
  const groups = channelList('imageModelGroups');
  for (let i = 0; i < groups.length; i++) {
    if (groups[i] && groups[i].id === id) {
      const qualities = groups[i].qualities;
      return Array.isArray(qualities) && qualities.length > 0 ? qualities : RESOLUTIONS;
    }
  }
  return RESOLUTIONS;
}

// A default that names a group the service no longer has is never used.
function textModel() {
  const ids = channelList('textModelGroups').map((group) => (group ? group.id : undefined));
  const preferred = state.channel ? state.channel.defaultTextModel : undefined;
  if (ids.length > 0 && ids.indexOf(preferred) >= 0) return preferred === undefined || preferred === null ? '' : String(preferred);
  return ids.length > 0 && ids[0] ? String(ids[0]) : '';
}

function priceOf(key) {
  const costs = channelList('modelCosts');
  for (let i = 0; i < costs.length; i++) {
    if (costs[i] && costs[i].model === key) {
      const credits = costs[i].credits;
      if (credits === undefined || credits === null || credits === '') return undefined;
      const value = Number(credits);
      return Number.isFinite(value) ? value : undefined;
    }
  }
  return undefined;
}

function lookupCost(model, quality) {
  if (quality) {
    const tiered = priceOf(model + '@' + quality);
    if (tiered !== undefined) return tiered;
  }
  const bare = priceOf(model);
  return bare !== undefined ? bare : 0;
}

function updateCost() {
  const model = $('modelSelect').value;
  if (!model) return;
  const multipliers = state.channel ? state.channel.imageReasoningMultipliers : null;
  let multiplier = Number(multipliers && typeof multipliers === 'object' ? multipliers.low : undefined);
  // The image requests always ask for quality "low", so only that member counts.
  if (!Number.isFinite(multiplier) || multiplier === 0) multiplier = 1;
  multiplier = Math.max(1, Math.floor(multiplier));
  const imageCost = lookupCost(model, state.resolution) * multiplier;
  const layer = state.tab === 'layer';
  // Smart layering plans with one text request and usually renders two layers.
  const cost = layer ? lookupCost(textModel()) + 2 * imageCost : imageCost;
  $('costLabel').textContent = cost > 0 ? '预计消耗 ' + String(cost) + ' 点' + (layer ? '（按 2 层估算）' : '') : '';
}

// ==== Progress card ====
// One card reports what the running job does. The host's page engine has no
// dependable animations, so the bar is moved by a timer in fixed steps.
const task = { timer: 0, started: 0, offset: 0 };

function cardText(value) {
  return value === undefined || value === null ? '' : String(value);
}

function elapsedSeconds() {
  return Math.max(0, Math.floor((Date.now() - task.started) / 1000));
}

function moveBar() {
  task.offset = (task.offset + 12) % 130;
  $('taskBar').style.marginLeft = task.offset - 30 + '%';
  $('taskTime').textContent = elapsedSeconds() + ' 秒';
}

function step(title, detail) {
  // The whole class attribute, so no kind of an earlier outcome survives.
  $('taskCard').setAttribute('class', 'task running');
  $('taskTitle').textContent = cardText(title);
  $('taskDetail').textContent = cardText(detail);
  // Later steps of the same job keep the clock and the bar going.
  if (task.timer) return;
  task.started = Date.now();
  task.timer = setInterval(moveBar, 250);
}

function finish(kind, title, detail) {
  if (task.timer) clearInterval(task.timer);
  task.timer = 0;
  $('taskCard').setAttribute('class', 'task ' + kind);
  $('taskTitle').textContent = cardText(title);
  $('taskDetail').textContent = cardText(detail);
  $('taskBar').style.marginLeft = '0';
  if (task.started) $('taskTime').textContent = '用时 ' + elapsedSeconds() + ' 秒';
}

// ==== Request layer ====
// Every call to our service goes through request(). It turns each way a call
// can go wrong into an error whose message can go straight onto the panel,
// keeping the HTTP status where the image retries need it. Transfer failures
// (the host's fetch rejecting) are passed on untouched: they are a kind of
// their own, and the retry test recognises them by type, not by message.

class RequestError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'RequestError';
    if (status !== undefined) this.status = status;
  }
}

// The host's own transfer failures, remembered as they pass so that
// isTransientError can tell them from our request errors without wrapping them.
const networkErrors = new WeakSet();

function markNetworkError(error) {
  if (error && (typeof error === 'object' || typeof error === 'function')) networkErrors.add(error);
}

function isNetworkError(error) {
  if (!error || error instanceof RequestError) return false;
  if (networkErrors.has(error)) return true;
  // fetch rejects with a TypeError on every transfer failure; the error may
  // come from another realm, so compare the name rather than the constructor.
  return error.name === 'TypeError' && error.status === undefined;
}

function httpFailureText(status) {
  return '请求失败（HTTP ' + status + '）';
}

function nonEmptyText(value) {
  return value === undefined || value === null || value === '' ? '' : String(value);
}

async function request(path, options) {
  const opts = options || {};
  // The token is read now, when the request starts: a sign-out that clears
  // it later must not change requests already on their way.
  const token = state.token;
  const headers = {};
  if (token) headers.Authorization = 'Bearer ' + token;
  const extra = opts.headers || {};
  Object.keys(extra).forEach((name) => {
    // Header names are case-insensitive; a caller's header replaces ours.
    Object.keys(headers).forEach((own) => {
      if (own.toLowerCase() === name.toLowerCase()) delete headers[own];
    });
    headers[name] = extra[name];
  });
  const init = { method: opts.method || 'GET', headers, credentials: 'omit' };
  if (opts.body !== undefined && opts.body !== null) init.body = opts.body;

  let response;
  let text;
  try {
    response = await fetch(state.server + path, init);
    text = await response.text();
  } catch (error) {
    markNetworkError(error);
    throw error;
  }
  const status = response.status;

  // Parse first, then the envelope, then the status: a failure the service
  // states in its envelope is final, while a gateway page keeps its status
  // and may be retried.
  let answer;
  if (text.length === 0) {
    answer = {};
  } else {
    try {
      answer = JSON.parse(text);
    } catch (error) {
      throw new RequestError(httpFailureText(status), status);
    }
  }
  const envelope = answer !== null && typeof answer === 'object' ? answer : {};

  if (typeof envelope.code === 'number' && envelope.code !== 0) {
    const msg = nonEmptyText(envelope.msg);
    // Only about the sign-in this request carried: an answer for a session the
    // user has already left must not throw them out of the one they started since.
    if (msg.indexOf('未登录') >= 0 && state.token === token) showLogin();
    throw new RequestError(msg || '请求失败');
  }

  if (status < 200 || status > 299) {
    const error = envelope.error;
    const message = nonEmptyText(error !== null && typeof error === 'object' ? error.message : undefined)
      || nonEmptyText(envelope.msg)
      || nonEmptyText(envelope.message)
      || httpFailureText(status);
    throw new RequestError(message, status);
  }
  return answer;
}

function postJSON(path, value) {
  return request(path, {
    method: 'POST',
    body: JSON.stringify(value),
    headers: { 'Content-Type': 'application/json' },
  });
}

// Worth another try: the transfer broke, the service is overloaded (429) or
// something behind it failed (5xx). Everything the service states on purpose
// is final.
function isTransientError(error) {
  if (!error) return false;
  if (typeof error.status === 'number') return error.status === 429 || error.status >= 500;
  return isNetworkError(error);
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ==== Account ====
// Who is signed in, on which server, with how many credits and which models.

const SERVERS = {
  'https://orvella.qzvt.site': '正式服',
  'https://test.orvella.qzvt.site': '测试服',
};

// Each server keeps its own sign-in, so a test build never sends its token to
// production and the other way round.
function tokenKey() {
  return 'orvi.token:' + state.server;
}

// Secure storage hands the token back as bytes. A missing entry may reject
// or answer nothing, depending on the host version: all of it means "no token".
async function readStoredToken() {
  let value;
  try {
    value = await require('uxp').storage.secureStorage.getItem(tokenKey());
  } catch (error) {
    return '';
  }
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  try {
    if (isArrayBuffer(value) || ArrayBuffer.isView(value) || typeof value.length === 'number') {
      return decodeUtf8(value);
    }
  } catch (error) {
    return '';
  }
  return '';
}

// By tag, not instanceof: the bytes may come from another realm than ours.
function isArrayBuffer(value) {
  return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
}

// The host has no dependable TextDecoder, so the stored token's bytes are
// decoded here. Broken sequences become U+FFFD rather than failing the start.
function decodeUtf8(input) {
  let bytes;
  if (isArrayBuffer(input)) bytes = new Uint8Array(input);
  else if (ArrayBuffer.isView(input)) bytes = new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  else bytes = Uint8Array.from(input);
  let text = '';
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i];
    let code = 0xfffd;
    let need = 0;
    if (b < 0x80) code = b;
    else if (b >= 0xc2 && b <= 0xdf) { code = b & 0x1f; need = 1; }
    else if (b >= 0xe0 && b <= 0xef) { code = b & 0x0f; need = 2; }
    else if (b >= 0xf0 && b <= 0xf4) { code = b & 0x07; need = 3; }
    i += 1;
    if (need > 0) {
      if (i + need > bytes.length) { code = 0xfffd; i = bytes.length; }
      else {
        for (let k = 0; k < need; k++) {
          const c = bytes[i + k];
          if ((c & 0xc0) !== 0x80) { code = -1; break; }
          code = (code << 6) | (c & 0x3f);
        }
        if (code < 0) code = 0xfffd;
        else {
          i += need;
          const min = need === 1 ? 0x80 : need === 2 ? 0x800 : 0x10000;
          if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) code = 0xfffd;
        }
      }
    }
    text += String.fromCodePoint(code);
  }
  return text;
}

function errorText(error, fallback) {
  if (error && error.message) return String(error.message);
  if (fallback !== undefined) return fallback;
  return String(error);
}

async function hydrate() {
  const token = state.token;
  const answers = await Promise.all([request('/api/auth/me'), request('/api/settings')]);
  // Signed out (or in as someone else) while these were on their way: the
  // answers describe a session that is over, and must not bring its view back.
  if (state.token !== token) return;
  const user = answers[0] && answers[0].data;
  if (!user || typeof user !== 'object' || user.role === 'guest') {
    showLogin('登录已过期，请重新登录');
    return;
  }
  const settings = answers[1] && answers[1].data;
  const channel = settings && settings.modelChannel;
  state.channel = channel && typeof channel === 'object' && !Array.isArray(channel) ? channel : null;

  const name = nonEmptyText(user.displayName) || nonEmptyText(user.username);
  $('userName').textContent = name;
  // The first whole character, so a name that starts outside the BMP does not
  // show half a surrogate pair.
  const first = Array.from(name)[0];
  $('avatar').textContent = first ? first.toUpperCase() : 'O';

  $('serverLabel').textContent = Object.prototype.hasOwnProperty.call(SERVERS, state.server)
    ? SERVERS[state.server]
    : state.server.replace(/^https?:\/\//, '');

  const credits = Number(user.credits);
  $('creditValue').textContent = Number.isFinite(credits) ? String(credits) : '0';

  fillModelSelect();
  show('bootView', false);
  show('loginView', false);
  show('mainView', true);
  render();
}

function storedModelChoice() {
  try {
    return localStorage.getItem('orvi.imageModel');
  } catch (error) {
    return null;
  }
}

function fillModelSelect() {
  const channel = state.channel || {};
  const groups = Array.isArray(channel.imageModelGroups) ? channel.imageModelGroups : [];
  const available = Array.isArray(channel.availableModels) ? channel.availableModels : [];
  const offered = groups.filter((group) => group && typeof group === 'object' && available.indexOf(group.id) >= 0);
  const ids = offered.map((group) => String(group.id));

  const select = $('modelSelect');
  while (select.firstChild) select.removeChild(select.firstChild);
  offered.forEach((group, index) => {
    const option = document.createElement('option');
    option.setAttribute('value', ids[index]);
    option.textContent = nonEmptyText(group.name) || ids[index];
    select.appendChild(option);
  });

  if (ids.length === 0) return;
  const stored = storedModelChoice();
  let chosen = ids[0];
  if (stored !== null && ids.indexOf(stored) >= 0) chosen = stored;
  else if (channel.defaultImageModel !== undefined && ids.indexOf(String(channel.defaultImageModel)) >= 0) chosen = String(channel.defaultImageModel);
  const options = select.getElementsByTagName('option');
  for (let i = 0; i < options.length; i++) options[i].selected = ids[i] === chosen;
  select.value = chosen;
}

async function login() {
  const username = String($('usernameInput').value || '').trim();
  // The password goes out exactly as typed and is never kept anywhere.
  const password = String($('passwordInput').value || '');
  const errorLine = $('loginError');
  if (!username || !password) {
    errorLine.textContent = '请输入账号和密码';
    return;
  }
  const button = $('loginButton');
  button.classList.add('disabled');
  errorLine.textContent = '';
  state.token = '';
  try {
    const answer = await postJSON('/api/auth/login', { username, password });
    const token = answer && answer.data && answer.data.token;
    // An answer without a token would leave us signed in to nothing.
    if (typeof token !== 'string' || token === '') throw new Error('登录失败');
    state.token = token;
    await require('uxp').storage.secureStorage.setItem(tokenKey(), token);
    $('passwordInput').value = '';
    await hydrate();
  } catch (error) {
    errorLine.textContent = errorText(error, '登录失败');
  } finally {
    button.classList.remove('disabled');
  }
}

function signOut() {
  // Sent with the token it starts with; whatever becomes of it does not matter
  // to the user, who is signed out locally at once.
  request('/api/auth/logout', { method: 'POST' }).catch(() => {});
  showLogin();
}

function refreshAccount() {
  return hydrate().catch((error) => {
    // Outside a job's steps the card's clock tells of an earlier job: a
    // refresh has no time of its own to show.
    if (!task.started) $('taskTime').textContent = '';
    finish('error', '刷新失败', errorText(error));
  });
}

async function openRegistration() {
  const url = state.server + '/login';
  let failed = false;
  try {
    // The host answers "" on success and an error text on failure, or rejects.
    const answer = await require('uxp').shell.openExternal(url);
    failed = typeof answer === 'string' && answer !== '';
  } catch (error) {
    failed = true;
  }
  if (failed) $('loginError').textContent = '无法打开浏览器，请手动访问 ' + url;
}

function bindAccountControls() {
  $('loginButton').addEventListener('click', () => { login(); });
  $('passwordInput').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') login();
  });
  $('registerLink').addEventListener('click', () => { openRegistration(); });
  $('refreshButton').addEventListener('click', () => { refreshAccount(); });
  $('logoutButton').addEventListener('click', () => { signOut(); });
}

// ==== Image requests ====
// Image jobs are slow, paid for, and outlive flaky networks. Each call gets
// one request id for all its attempts, so a resubmission after a dropped
// connection finds the task already started instead of paying for a second.

const TRANSPARENT_PROMPT = '【透明通道】背景必须是真正的 PNG 透明通道（alpha），主体以外的所有区域都要完全透明。'
  + '不要画出灰白棋盘格来假装透明，也不要用纯色、白色或灰色充当背景。';

const SUBMIT_ATTEMPTS = 5;
const RETRY_STEP_MS = 3000;
const POLL_INTERVAL_MS = 3000;
const DEFAULT_TIMEOUT_SECONDS = 900;
const RUNNING_STATUSES = ['queued', 'processing'];
const FAILED_STATUSES = ['failed', 'expired', 'canceled'];

function systemPromptText() {
  const value = state.channel ? state.channel.systemPrompt : undefined;
  return typeof value === 'string' ? value.trim() : '';
}

function withSystemPrompt(prompt) {
  const system = systemPromptText();
  return system ? system + '\n\n' + prompt : prompt;
}

function editImage(model, resolution, prompt, source, transparent) {
  const text = withSystemPrompt(transparent ? TRANSPARENT_PROMPT + '\n\n' + prompt : prompt);
  const isPng = source.type === 'image/png';
  const form = multipartBody([
    ['model', model],
    ['prompt', text],
    ['n', '1'],
    ['response_format', 'b64_json'],
    ['output_format', 'png'],
    ['quality', 'low'],
    ['resolution', resolution],
    ['size', requestSize(model, resolution, source.width, source.height)],
    ['background', transparent ? 'transparent' : undefined],
  ], [{
    name: 'image',
    filename: isPng ? 'source.png' : 'source.jpg',
    type: source.type,
    bytes: source.bytes,
  }]);
  return requestImages('/api/v1/images/edits', form.body, form.contentType);
}

function newRequestId() {
  return 'ps-' + Date.now() + '-' + Math.random().toString(16).slice(2, 15);
}

async function submitImageRequest(path, body, contentType, requestId) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await request(path, {
        method: 'POST',
        body,
        headers: { 'Content-Type': contentType, 'X-Request-Id': requestId },
      });
    } catch (error) {
      if (!isTransientError(error) || attempt >= SUBMIT_ATTEMPTS - 1) throw error;
      await delay(RETRY_STEP_MS * (attempt + 1));
    }
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object';
}

async function pollImageTask(task) {
  const taskPath = '/api/v1/images/tasks/' + encodeURIComponent(String(task.id));
  const limit = Number(state.channel ? state.channel.imageGenerationTimeoutSeconds : undefined) || DEFAULT_TIMEOUT_SECONDS;
  const deadline = Date.now() + limit * 1000;
  let latest = task;
  while (latest.status !== 'failed') {
    await delay(POLL_INTERVAL_MS);
    let answer;
    try {
      answer = await request(taskPath);
    } catch (error) {
      // A passing hiccup is ridden out until the deadline; after it, the
      // user learns what actually went wrong rather than a vague timeout.
      if (!isTransientError(error) || Date.now() > deadline) throw error;
      continue;
    }
    latest = isObject(answer) ? answer : {};
    if (RUNNING_STATUSES.indexOf(latest.status) < 0) break;
    // The service keeps working on it; we stop waiting and tell it nothing.
    if (Date.now() > deadline) throw new Error('图片生成超时，请稍后重试');
  }
  if (FAILED_STATUSES.indexOf(latest.status) >= 0) {
    throw new Error(nonEmptyText(latest.message) || nonEmptyText(latest.msg) || '生图任务失败');
  }
  return latest;
}

// Result images are fetched straight from wherever the service put them,
// without our Authorization header: the token is for our service's API only.
async function downloadImage(address) {
  const url = address.charAt(0) === '/' ? state.server + address : address;
  const response = await fetch(url, { method: 'GET', credentials: 'omit' });
  if (response.status < 200 || response.status > 299) throw new Error('下载生成图片失败');
  return new Uint8Array(await response.arrayBuffer());
}

// A server path ("/...") is only an address when it came from `url`: raw
// Base64 of a JPEG begins with "/9j/", so a service that answers JPEG in
// `b64_json` would otherwise have its picture fetched as a path and lost.
function imageBytes(value, fromUrl) {
  if (value.indexOf('data:') === 0) {
    const comma = value.indexOf(',');
    return base64ToBytes(comma >= 0 ? value.slice(comma + 1) : '');
  }
  if (value.indexOf('http') === 0 || (fromUrl && value.charAt(0) === '/')) return downloadImage(value);
  return base64ToBytes(value);
}

function imageValue(item) {
  if (!isObject(item)) return null;
  if (typeof item.b64_json === 'string' && item.b64_json !== '') return { value: item.b64_json, fromUrl: false };
  if (typeof item.url === 'string' && item.url !== '') return { value: item.url, fromUrl: true };
  return null;
}

async function requestImages(path, body, contentType) {
  const requestId = newRequestId();
  let answer = await submitImageRequest(path, body, contentType, requestId);
  if (!isObject(answer)) answer = {};
  if (answer.object === 'image.task' && nonEmptyText(answer.id) !== '') {
    answer = await pollImageTask(answer);
  }
  const items = Array.isArray(answer.data) ? answer.data : [];
  const values = items.map(imageValue).filter((entry) => entry !== null);
  if (values.length === 0) throw new Error('接口没有返回图片');
  // All at once; the first failure decides, the rest are left to finish.
  return Promise.all(values.map((entry) => Promise.resolve().then(() => imageBytes(entry.value, entry.fromUrl))));
}

// ==== Chat ====
// One question, one answer, no streaming. The system prompt travels as a
// message of its own here; image requests have no messages, so they carry it
// in front of the prompt instead (withSystemPrompt).

async function chat(content) {
  const model = textModel();
  if (!model) throw new Error('服务器没有可用的文本模型，请联系管理员');
  const system = systemPromptText();
  const messages = [];
  if (system) messages.push({ role: 'system', content: system });
  messages.push({ role: 'user', content });
  const answer = await postJSON('/api/v1/chat/completions', { model, stream: false, messages });
  const text = chatText(answer);
  if (!text) throw new Error('AI 没有返回内容，请重试');
  return text;
}

// Models answer with a text or with a list of parts; anything else is no answer.
function chatText(payload) {
  const choices = isObject(payload) ? payload.choices : undefined;
  const first = Array.isArray(choices) ? choices[0] : undefined;
  const message = isObject(first) ? first.message : undefined;
  const content = isObject(message) ? message.content : undefined;
  if (typeof content === 'string') return content.trim();
  if (Array.isArray(content)) {
    return content.map((part) => (isObject(part) && typeof part.text === 'string' ? part.text : '')).join('').trim();
  }
  return '';
}

// ==== Output sizes ====
// The size we ask for follows the model family's own presets: image2 models
// know a fixed table, banana2 models a long edge per tier and a ratio list,
// and for any other family we leave the size to the service.

// Ratio → [width, height] per tier (low, medium, high). The row order is the
// tie order of nearestRatio and matches the service's own size presets.
const IMAGE2_SIZES = {
  '1:1': [[1024, 1024], [2048, 2048], [2880, 2880]],
  '3:2': [[1536, 1024], [2048, 1360], [3520, 2336]],
  '2:3': [[1024, 1536], [1360, 2048], [2336, 3520]],
  '4:3': [[1024, 768], [2048, 1536], [3312, 2480]],
  '3:4': [[768, 1024], [1536, 2048], [2480, 3312]],
  '16:9': [[1536, 864], [2048, 1152], [3840, 2160]],
  '9:16': [[864, 1536], [1152, 2048], [2160, 3840]],
  '2:1': [[2048, 1024], [2688, 1344], [3840, 1920]],
  '1:2': [[1024, 2048], [1344, 2688], [1920, 3840]],
  '21:9': [[1280, 544], [2048, 864], [3840, 1632]],
  '9:21': [[544, 1280], [864, 2048], [1632, 3840]],
};

const BANANA_RATIOS = ['1:1', '3:2', '2:3', '4:3', '3:4', '16:9', '9:16', '21:9', '1:4', '4:1', '1:8', '8:1'];

const BANANA_LONG_EDGES = [1024, 2048, 4096];

function ratioParts(ratio) {
  const parts = String(ratio).split(':');
  return [Number(parts[0]), Number(parts[1])];
}

// Closest on a logarithmic scale, so 2:1 and 1:2 are equally far from 1:1.
function nearestRatio(ratios, width, height) {
  const target = Math.log(width / height);
  const score = (ratio) => {
    const [w, h] = ratioParts(ratio);
    return Math.abs(Math.log(w / h) - target);
  };
  let best = ratios[0];
  let bestScore = score(best);
  for (let i = 1; i < ratios.length; i++) {
    const s = score(ratios[i]);
    if (s < bestScore) {
      best = ratios[i];
      bestScore = s;
    }
  }
  return best;
}

function imageFamily(model) {
  const groups = state.channel && Array.isArray(state.channel.imageModelGroups) ? state.channel.imageModelGroups : [];
  const group = groups.find((entry) => isObject(entry) && entry.id === model);
  const text = (nonEmptyText(model) + ' ' + (group ? nonEmptyText(group.name) : '')).toLowerCase();
  if (['banana', 'gemini-3.1-flash-image', '香蕉'].some((mark) => text.indexOf(mark) >= 0)) return 'banana2';
  if (['gpt-image-2', 'image-2', 'g2', 'flare', 'sunburst'].some((mark) => text.indexOf(mark) >= 0)) return 'image2';
  return 'common';
}

function supportsTransparent(model) {
  const id = nonEmptyText(model).toLowerCase();
  return id.indexOf('2.5') >= 0 && (id.indexOf('flare') >= 0 || id.indexOf('sunburst') >= 0);
}

function requestSize(model, resolution, width, height) {
  if (!(width > 0) || !(height > 0)) return undefined;
  const tier = Math.max(0, RESOLUTIONS.indexOf(resolution));
  const family = imageFamily(model);
  if (family === 'image2') {
    const size = IMAGE2_SIZES[nearestRatio(Object.keys(IMAGE2_SIZES), width, height)][tier];
    return size[0] + 'x' + size[1];
  }
  if (family === 'banana2') {
    const [rw, rh] = ratioParts(nearestRatio(BANANA_RATIOS, width, height));
    const long = BANANA_LONG_EDGES[tier];
    const short = Math.max(16, Math.round((long * Math.min(rw, rh)) / Math.max(rw, rh) / 16) * 16);
    return rw >= rh ? long + 'x' + short : short + 'x' + long;
  }
  return undefined;
}

// ==== Source capture ====
// A job works from a "source record": upload bytes, a small preview, the
// picture's full-resolution size and where in which document results belong.
// Document captures never touch the user's document: every crop, conversion
// and resize happens on a merged copy that is closed again whatever happens.

// Upload images are capped so a large document's PNG stays within what the
// upstream service accepts; previews are capped because they travel as data
// URLs to the text model and into the preview box.
const CAPTURE_LONG_EDGE = 4096;
const PREVIEW_LONG_EDGE = 1024;

async function tempFile(name) {
  const { storage } = require('uxp');
  const folder = await storage.localFileSystem.getTemporaryFolder();
  return folder.createFile(name, { overwrite: true });
}

async function readBytes(file) {
  const { storage } = require('uxp');
  const data = await file.read({ format: storage.formats.binary });
  return new Uint8Array(data);
}

// Photoshop 24.x may not offer the Selection object at all, and reading its
// bounds without a selection can throw: both simply mean "no selection".
function selectionRect(doc) {
  try {
    const b = doc.selection && doc.selection.bounds;
    if (b && b.right > b.left && b.bottom > b.top) {
      return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
    }
  } catch (e) {
    // no usable selection
  }
  return null;
}

function sniffedType(bytes) {
  return bytes[0] === 0x89 ? 'image/png' : 'image/jpeg';
}

function activeDocumentOrNull() {
  try {
    return require('photoshop').app.activeDocument || null;
  } catch (e) {
    return null;
  }
}

async function readSource() {
  if (state.source === 'file') return readFileSource();
  const { core, constants } = require('photoshop');
  const doc = activeDocumentOrNull();
  if (!doc) throw new Error('请先在 Photoshop 中打开一个文档');
  // Converting 32 bits down raises the HDR toning dialog, and a dialog inside
  // a modal scope hangs Photoshop: refuse before any scope is entered.
  if (doc.bitsPerChannel === constants.BitsPerChannelType.THIRTYTWO) {
    throw new Error('暂不支持 32 位文档，请先在「图像 › 模式」里转换为 8 位或 16 位');
  }
  return core.executeAsModal(() => captureDocument(constants, doc), { commandName: 'Orvella 读取画面' });
}

// A picked file is reread for every job (it may have changed on disk) and
// sent exactly as it is; its name plays no part in its type.
async function readFileSource() {
  if (!state.file) throw new Error('请先选择本地图片');
  const bytes = await readBytes(state.file);
  const size = imageSize(bytes);
  const type = sniffedType(bytes);
  return {
    bytes,
    type,
    width: size ? size.width : null,
    height: size ? size.height : null,
    rect: null,
    stretch: false,
    preview: bytes,
    previewType: type,
  };
}

async function captureDocument(constants, doc) {
  const rect = selectionRect(doc);
  const copy = await doc.duplicate('Orvella 临时', true);
  try {
    if (rect) await copy.crop(rect);
    // Bitmap cannot go straight to RGB.
    if (copy.mode === constants.DocumentMode.BITMAP) await copy.changeMode(constants.ChangeMode.GRAYSCALE);
    if (copy.mode !== constants.DocumentMode.RGB) await copy.changeMode(constants.ChangeMode.RGB);
    if (copy.bitsPerChannel !== constants.BitsPerChannelType.EIGHT) {
      copy.bitsPerChannel = constants.BitsPerChannelType.EIGHT;
    }
    const width = copy.width;
    const height = copy.height;
    await shrinkToLongEdge(copy, CAPTURE_LONG_EDGE);
    const pngFile = await tempFile('orvi-source.png');
    await copy.saveAs.png(pngFile, { compression: 6 }, true);
    await shrinkToLongEdge(copy, PREVIEW_LONG_EDGE);
    const jpgFile = await tempFile('orvi-preview.jpg');
    await copy.saveAs.jpg(jpgFile, { quality: 10 }, true);
    const bytes = await readBytes(pngFile);
    const preview = await readBytes(jpgFile);
    return {
      bytes,
      type: 'image/png',
      width,
      height,
      rect,
      stretch: true,
      docId: doc.id,
      preview,
      previewType: 'image/jpeg',
    };
  } finally {
    await closeQuietly(copy, doc);
  }
}

// A very thin picture (a 30000 × 3 banner) would round its short side to 0,
// which Photoshop refuses: keep at least one pixel.
async function shrinkToLongEdge(doc, limit) {
  const width = doc.width;
  const height = doc.height;
  const factor = Math.min(1, limit / Math.max(width, height));
  if (factor < 1) {
    await doc.resizeImage(Math.max(1, Math.round(width * factor)), Math.max(1, Math.round(height * factor)));
  }
}

function findOpenDocument(id) {
  const docs = require('photoshop').app.documents;
  // Host element lists need not offer array methods: visit by index.
  for (let i = 0; i < docs.length; i++) {
    if (docs[i] && docs[i].id === id) return docs[i];
  }
  return null;
}

// Clean-up must never replace the error that caused it, so failures here
// only reach the console.
async function closeQuietly(tempDoc, returnTo) {
  try {
    await tempDoc.closeWithoutSaving();
  } catch (e) {
    console.error('Orvella close temp document failed', e);
  }
  if (!returnTo) return;
  try {
    const open = findOpenDocument(returnTo.id);
    if (open) require('photoshop').app.activeDocument = open;
  } catch (e) {
    console.error('Orvella restore active document failed', e);
  }
}

// ==== Placement ====
// Results come back as new, named layers in the document the job started
// from. Each image is opened as a temporary document, sized to its target
// box there and duplicated across, so Photoshop does the resampling.

// An unreadable size, or a zero one, cannot be fitted: treat both alike.
function usableSize(bytes) {
  const size = imageSize(bytes);
  return size && size.width > 0 && size.height > 0 ? size : null;
}

// Stretch covers the whole area; otherwise the image is scaled (up as well
// as down) to fit whole and centred. Offsets stay fractional on purpose.
function targetBox(area, size, stretch) {
  const width = area.right - area.left;
  const height = area.bottom - area.top;
  if (stretch || !size) return { left: area.left, top: area.top, width, height };
  const scale = Math.min(width / size.width, height / size.height);
  const fitWidth = size.width * scale;
  const fitHeight = size.height * scale;
  return {
    left: area.left + (width - fitWidth) / 2,
    top: area.top + (height - fitHeight) / 2,
    width: fitWidth,
    height: fitHeight,
  };
}

function isErrorResult(result) {
  return !!result && typeof result._obj === 'string' && result._obj.toLowerCase() === 'error';
}

async function placeLayers(layers, rect, stretch, docId) {
  const warnings = [];
  const { app, core } = require('photoshop');
  await core.executeAsModal(async () => {
    let area = rect;
    let stretched = stretch;
    let target;
    if (docId !== undefined && docId !== null) {
      target = findOpenDocument(docId);
      // The user closed the job's document meanwhile: its area means nothing
      // in any other document, so results go whole into a new one.
      if (!target) {
        area = null;
        stretched = false;
      }
    } else {
      target = activeDocumentOrNull();
    }
    if (!target) {
      const size = usableSize(layers[0].bytes);
      target = await app.documents.add({
        width: size ? size.width : 1024,
        height: size ? size.height : 1024,
        resolution: 72,
        mode: 'RGBColorMode',
        fill: 'transparent',
      });
    }
    if (!area) area = { left: 0, top: 0, right: target.width, bottom: target.height };
    for (let index = 0; index < layers.length; index++) {
      const warning = await placeOne(target, layers[index], index, area, stretched);
      if (warning) warnings.push(warning);
    }
  }, { commandName: 'Orvella 插入图层' });
  return { count: layers.length, warnings };
}

async function placeOne(target, record, index, area, stretch) {
  const { app, action, constants } = require('photoshop');
  const { storage } = require('uxp');
  const box = targetBox(area, usableSize(record.bytes), stretch);
  const file = await tempFile(`orvi-result-${Date.now()}-${index}.png`);
  await file.write(toArrayBuffer(record.bytes), { format: storage.formats.binary });
  const temp = await app.open(file);
  let layer;
  let before;
  try {
    if (temp.mode !== constants.DocumentMode.RGB) await temp.changeMode(constants.ChangeMode.RGB);
    await temp.resizeImage(Math.max(1, Math.round(box.width)), Math.max(1, Math.round(box.height)));
    const b = temp.layers[0].bounds;
    before = { left: b.left, top: b.top };
    layer = await temp.layers[0].duplicate(target);
  } finally {
    await closeQuietly(temp, target);
  }
  layer.name = record.name;
  const after = layer.bounds;
  // Align the temporary document's top-left corner, not the pixels' bounds,
  // so transparent margins in the image keep their place.
  await layer.translate(box.left + before.left - after.left, box.top + before.top - after.top);
  if (!record.removeBackground) return null;
  const results = await action.batchPlay([
    { _obj: 'select', _target: [{ _ref: 'layer', _id: layer.id }], makeVisible: false },
    { _obj: 'removeBackground' },
  ], {});
  if (Array.isArray(results) && results.some(isErrorResult)) {
    return `「${record.name}」自动去背景失败，可在属性面板点「移除背景」`;
  }
  return null;
}

// ==== Jobs ====
// The four AI jobs. Each reads what it needs of the panel once, at its
// start, reports its stages with step() and leaves the verdict to run().

// --- image generation ---

function namedLayers(images, name) {
  return images.map((bytes, i) => ({
    bytes,
    name: images.length > 1 ? `${name} · ${i + 1}` : name,
  }));
}

// The first 16 UTF-16 code units of the prompt; a cut that would split an
// emoji's surrogate pair stops one unit earlier rather than leave half of it
// in the layer name.
function layerNamePrefix(prompt) {
  const head = prompt.slice(0, 16);
  const last = head.charCodeAt(head.length - 1);
  return head.length === 16 && last >= 0xd800 && last <= 0xdbff ? head.slice(0, 15) : head;
}

async function generate() {
  const prompt = $('promptInput').value.trim();
  if (!prompt) throw new Error('请填写提示词');
  const model = $('modelSelect').value;
  const resolution = state.resolution;
  const name = `AI 生图 · ${layerNamePrefix(prompt)}`;
  if (state.useReference) {
    step('读取图片', '正在读取图片来源…');
    const source = await readAndShowSource();
    step('AI 生成中', '通常需要 30 秒到几分钟，可以继续在 PS 里做别的事');
    const images = await editImage(model, resolution, prompt, source, false);
    step('插入图层', '正在把结果放回文档…');
    return placeLayers(namedLayers(images, name), source.rect, source.stretch, source.docId);
  }
  // Text only: the output is shaped like the active document, and results
  // go back to that document even if the user switches meanwhile.
  const doc = activeDocumentOrNull();
  step('AI 生成中', '通常需要 30 秒到几分钟，可以继续在 PS 里做别的事');
  const size = requestSize(model, resolution, doc ? doc.width : 1024, doc ? doc.height : 1024);
  const body = { model, prompt: withSystemPrompt(prompt), n: 1, quality: 'low', resolution };
  if (size) body.size = size;
  body.response_format = 'b64_json';
  body.output_format = 'png';
  const images = await requestImages('/api/v1/images/generations', JSON.stringify(body), 'application/json');
  step('插入图层', '正在把结果放回文档…');
  return placeLayers(namedLayers(images, name), null, false, doc ? doc.id : undefined);
}

// --- smart layering ---

const LAYER_PLAN_PROMPT =
  '你是一个通用的图片分层规划助手，负责把一张图片拆成可以单独编辑的图层。' +
  '请根据画面自行判断用户最需要单独编辑的那个完整视觉主体，不要按颜色、纹理、按钮碎片或单个身体部位来拆分。' +
  '默认只规划两层：subject 是完整的主体（人物、动物或主要物体），连同属于它的衣物、毛发、尾巴和配饰；background 是去掉主体之后的完整场景。' +
  '只有当画面明显由彼此独立的界面元素组成、并且没有单一主体时，才可以规划 object 图层，最多两个。' +
  '脸、四肢、头发、阴影和边框都不能单独成为图层。' +
  '只输出 JSON，格式如下：{"layers":[{"name":"主体","role":"subject","x":0,"y":0,"width":0,"height":0},' +
  '{"name":"背景","role":"background","x":0,"y":0,"width":0,"height":0}]}。' +
  '坐标是归一化到 0 到 1 的外接矩形，相对于整张图片；主体的框必须覆盖整个主体，背景的框通常覆盖整张图片。' +
  '不要输出 instruction 字段，不要使用 Markdown，不要任何解释。';

const ROLE_PROMPTS = {
  subject:
    '只提取画面中完整的主体，输出真正带透明背景的 PNG。' +
    '保留主体所有相连的部分，包括毛发、尾巴、衣物和配饰；保持与原图一致的位置、姿态、比例、细节和大小。' +
    '删除主体周围的背景，不要重新设计主体。' +
    '透明区域必须是真正的 alpha 0，禁止用黑色、白色或灰色背景、棋盘格图案或任何其他可见的替代背景。',
  background:
    '只生成去掉主体之后剩下的背景。' +
    '保持原图的构图、机位、透视、光线和材质，自然地补全主体所在位置原本被遮挡的背景。' +
    '不要保留任何人物、动物、主要物体，也不要保留它们的阴影。',
  object:
    '只保留这一个独立的视觉元素，删除其他元素，保持它在原图中的位置、比例和细节。',
};

const ROLE_NAMES = { subject: '主体', background: '背景', object: '元素' };

const REGION_FIXED_LINE =
  '输入图片是唯一的事实依据。输出必须与输入图片保持相同的画布尺寸、比例、机位和主体位置，禁止裁剪、缩放、重新排列或重新设计。';

// Background lowest, subject on top.
const STACK_ORDER = { background: 0, object: 1, subject: 2 };

function planItems(parsed) {
  if (Array.isArray(parsed)) return parsed;
  if (!parsed || typeof parsed !== 'object') return [];
  const items = parsed.layers || parsed.elements;
  return Array.isArray(items) ? items : [];
}

function readRegion(item) {
  if (!item || typeof item !== 'object') return null;
  const box = item.rect && typeof item.rect === 'object' ? item.rect : item;
  // The host's loose conversion: numeric texts count, junk gives NaN.
  const x = Number(box.x);
  const y = Number(box.y);
  const width = Number(box.width);
  const height = Number(box.height);
  if (![x, y, width, height].every(Number.isFinite)) return null;
  if (!(width > 0 && height > 0 && x >= 0 && y >= 0 && x + width <= 1 && y + height <= 1)) return null;
  const role = item.role === 'subject' || item.role === 'background' || item.role === 'object' ? item.role : 'object';
  const name = typeof item.name === 'string' && item.name.trim() ? item.name.trim() : ROLE_NAMES[role];
  return { role, name, rect: { x, y, width, height } };
}

// Reads the text model's plan; anything unreadable is a plan without regions.
function parseRegions(answer) {
  let parsed;
  try {
    parsed = JSON.parse(String(answer).replace(/```(?:json)?/gi, '').trim());
  } catch (e) {
    return [];
  }
  const regions = [];
  for (const item of planItems(parsed)) {
    const region = readRegion(item);
    if (region) regions.push(region);
  }
  const subject = regions.find((r) => r.role === 'subject');
  const background = regions.find((r) => r.role === 'background');
  const rest = regions.filter((r) => r !== subject && r !== background).slice(0, 2);
  return [subject, background, ...rest].filter(Boolean);
}

function planNumber(value) {
  return value.toFixed(3);
}

function regionPrompt(region) {
  const lines = [REGION_FIXED_LINE, ROLE_PROMPTS[region.role]];
  if (region.role === 'subject') {
    const r = region.rect;
    lines.push(
      `视觉模型标出的主体大致位于原图的归一化区域 x=${planNumber(r.x)}, y=${planNumber(r.y)}, ` +
        `width=${planNumber(r.width)}, height=${planNumber(r.height)}，该区域只用于定位，禁止裁剪输出画布。`,
    );
  }
  return lines.join('\n');
}

function previewDataUrl(source) {
  return `data:${source.previewType};base64,${bytesToBase64(source.preview)}`;
}

// PNG colour type 6 (truecolour + alpha) or 4 (grey + alpha).
function hasAlphaChannel(bytes) {
  return bytes[0] === 0x89 && (bytes[25] === 6 || bytes[25] === 4);
}

async function renderRegion(model, resolution, source, region) {
  const transparent = region.role === 'subject' && supportsTransparent(model);
  const images = await editImage(model, resolution, regionPrompt(region), source, transparent);
  const bytes = images[0];
  return {
    bytes,
    name: `Orvella · ${region.name}`,
    role: region.role,
    // A model that already delivered real transparency is not put through a
    // second removal, which tends to cut away dark hair or clothing.
    removeBackground: region.role !== 'background' && !(transparent && hasAlphaChannel(bytes)),
  };
}

async function smartLayer() {
  const model = $('modelSelect').value;
  const resolution = state.resolution;
  step('读取图片', '正在读取图片来源…');
  const source = await readAndShowSource();
  step('分析画面', 'AI 正在识别主体与背景…');
  const answer = await chat([
    { type: 'text', text: LAYER_PLAN_PROMPT },
    { type: 'image_url', image_url: { url: previewDataUrl(source) } },
  ]);
  const regions = parseRegions(answer);
  if (!regions.length) throw new Error('AI 没有识别出可分离的主体或背景，请重试');
  step(`生成 ${regions.length} 个图层`, `${regions.map((r) => r.name).join('、')}，通常需要 1 到几分钟`);
  // All regions render at once; results are matched by position, and the
  // first failure ends the job with nothing placed.
  const records = await Promise.all(regions.map((region) => renderRegion(model, resolution, source, region)));
  const ordered = records
    .map((record, index) => ({ record, index }))
    .sort((a, b) => STACK_ORDER[a.record.role] - STACK_ORDER[b.record.role] || a.index - b.index)
    .map((entry) => entry.record);
  step('插入图层', '背景在下、主体在上…');
  return placeLayers(ordered, source.rect, source.stretch, source.docId);
}

// --- prompt assist ---

const ENHANCE_PROMPT = [
  '你是 AI 绘画提示词专家，请把用户的简单需求改写成一段图像模型可以直接使用的中文提示词。',
  '要求：',
  '1. 保留用户的意图和明确提到的所有内容，不要改变主题。',
  '2. 补全画面风格（从写实摄影、日系插画、3D 渲染、国潮风等风格中只选最合适的一种）、主体细节、构图与景别、光线、色彩、材质和氛围。',
  '3. 只输出提示词本身，写成一段，不要标题、不要解释、不要引号，不超过 200 字。',
].join('\n');

const STYLE_REVERSE_PROMPT = [
  '请识别这张图片的视觉风格，并据此反推一段可以直接用于 AI 生图的中文提示词。',
  '只按下面的格式输出，不要输出任何其他内容：',
  '第一行：“风格：”后面接风格名称，例如日系动漫插画、胶片人像摄影、赛博朋克 3D 渲染。',
  '第二行起：一段完整的提示词，涵盖风格流派、媒介与笔触、构图与镜头、光线、色彩、材质和氛围，主体只简要概括，方便把同样的风格迁移到其他图片上。',
].join('\n');

const ENHANCE_MODE_REFERENCE = '这是对参考图片的修改指令，补全时要保留「保持原图哪些不变」的约束。';
const ENHANCE_MODE_NEW = '这是从零生成新图的描述。';

async function enhancePrompt() {
  const input = $('promptInput').value.trim();
  if (!input) throw new Error('先在输入框里写一句简单的需求');
  step('补全提示词', 'AI 正在补全风格、构图、光线等细节…');
  const mode = state.useReference ? ENHANCE_MODE_REFERENCE : ENHANCE_MODE_NEW;
  const answer = await chat(`${ENHANCE_PROMPT}\n${mode}\n\n用户需求：${input}`);
  $('promptInput').value = answer;
  return { message: '提示词已补全，可继续修改后生成' };
}

async function reverseStyle() {
  step('读取图片', '正在读取图片来源…');
  const source = await readAndShowSource();
  step('识别风格', 'AI 正在分析这张图的风格…');
  const answer = await chat([
    { type: 'text', text: STYLE_REVERSE_PROMPT },
    { type: 'image_url', image_url: { url: previewDataUrl(source) } },
  ]);
  $('promptInput').value = answer;
  return { message: '风格提示词已填入输入框' };
}

// --- buttons ---

function bindJobButtons() {
  // In the layer tab the same primary button splits the picture instead.
  $('primaryButton').addEventListener('click', () => run(state.tab === 'layer' ? smartLayer : generate));
  $('enhanceButton').addEventListener('click', () => run(enhancePrompt));
  $('styleButton').addEventListener('click', () => run(reverseStyle));
}

// ==== Controls and runner ====
// The settings controls and the job runner. state.busy is the one gate that
// keeps a second job (or a preview read) out, whichever button starts it.

function failureText(error) {
  return error && error.message ? error.message : String(error);
}

// localStorage.setItem may throw when the host cannot store; the setting
// still applies for this session.
function storeSetting(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    console.error('Orvella could not store setting', key, e);
  }
}

async function run(job) {
  if (state.busy) return;
  state.busy = true;
  $('primaryButton').classList.add('disabled');
  task.started = 0;
  try {
    const result = await job();
    const warnings = result && Array.isArray(result.warnings) ? result.warnings : [];
    if (result && result.message) {
      finish('done', result.message, '');
    } else {
      const count = (result && result.count) || 1;
      finish(
        warnings.length ? 'warn' : 'done',
        `完成，已插入 ${count} 个新图层`,
        warnings.length ? warnings.join('\n') : '可在图层面板里继续调整',
      );
    }
  } catch (error) {
    finish('error', '没有完成', failureText(error));
  } finally {
    // The verdict has frozen the job's time on the card; the clock is the
    // job's alone, so no later outcome outside a job may count on from it.
    task.started = 0;
    state.busy = false;
    $('primaryButton').classList.remove('disabled');
    // Bring the credit balance up to date; a failed refresh stays silent.
    if (state.token) {
      try {
        Promise.resolve(hydrate()).catch(() => {});
      } catch (e) {
        // ignored like an asynchronous failure
      }
    }
  }
}

function bindClick(selector, handler) {
  const elements = document.querySelectorAll(selector);
  for (let i = 0; i < elements.length; i++) {
    const element = elements[i];
    element.addEventListener('click', () => handler(element));
  }
}

async function pickFile() {
  const { storage } = require('uxp');
  const file = await storage.localFileSystem.getFileForOpening({ types: ['png', 'jpg', 'jpeg'] });
  if (!file) return;
  state.file = file;
  resetPreview();
  const bytes = await readBytes(file);
  // Back on the document source by now: the box is that source's.
  if (state.source !== 'file') return;
  const size = imageSize(bytes);
  showPreview({
    preview: bytes,
    previewType: sniffedType(bytes),
    width: size ? size.width : null,
    height: size ? size.height : null,
  });
}

function pickFileIntoHint() {
  return pickFile().catch((error) => {
    $('previewHint').textContent = failureText(error);
  });
}

function onTabClick(item) {
  state.tab = item.getAttribute('data-tab');
  storeSetting('orvi.tab', state.tab);
  render();
}

function onSourceClick(item) {
  state.source = item.getAttribute('data-source');
  resetPreview();
  render();
  if (state.source === 'file' && !state.file) return pickFileIntoHint();
  return undefined;
}

function onResolutionClick(item) {
  const value = item.getAttribute('data-res');
  // A dimmed tier is one the model lacks: the click does nothing at all.
  if (modelQualities().indexOf(value) < 0) return;
  state.resolution = value;
  storeSetting('orvi.resolution', value);
  render();
}

// A preset is an edit instruction, so it turns the reference on for this
// session without storing that choice.
function onChipClick(chip) {
  $('promptInput').value = chip.getAttribute('data-prompt');
  if (!state.useReference) {
    state.useReference = true;
    render();
  }
}

function onReferenceClick() {
  state.useReference = !state.useReference;
  storeSetting('orvi.useReference', state.useReference ? 'true' : 'false');
  render();
}

function onModelChange() {
  storeSetting('orvi.imageModel', $('modelSelect').value);
  render();
}

async function onPreviewClick() {
  if (state.busy) return;
  if (state.source === 'file') {
    await pickFileIntoHint();
    return;
  }
  state.busy = true;
  try {
    await readAndShowSource();
  } catch (error) {
    // The hint belongs to the source on screen; a switch meanwhile has set its own.
    if (state.source === 'document') $('previewHint').textContent = failureText(error);
  } finally {
    state.busy = false;
  }
}

// Reads the chosen source and shows it in the preview box, unless the user
// switched to the other source while it was read: the box then belongs to
// that source, and a picture of this one there would pass for it.
async function readAndShowSource() {
  const from = state.source;
  const source = await readSource();
  if (state.source === from) showPreview(source);
  return source;
}

function bindPanelControls() {
  bindClick('.tab', onTabClick);
  bindClick('.src', onSourceClick);
  bindClick('.res', onResolutionClick);
  bindClick('.chip', onChipClick);
  $('referenceRow').addEventListener('click', onReferenceClick);
  $('modelSelect').addEventListener('change', onModelChange);
  $('previewBox').addEventListener('click', onPreviewClick);
}

// ==== Start-up ====
// Runs once, after every control is bound: restore the signed-in panel or ask
// for sign-in. Anything unexpected rejects startUp's promise and reaches the
// boot loader's listener, which shows it in the boot view.
async function startUp() {
  resetPreview();
  // The boot view stays up while the stored token is read.
  const token = await readStoredToken();
  if (!token) {
    showLogin();
    return;
  }
  state.token = token;
  try {
    await hydrate();
  } catch (error) {
    // The service told us the token is gone: the request layer has already
    // signed us out and shown the sign-in view, which is where the user can act.
    if (!state.token) return;
    show('bootView', false);
    show('mainView', true);
    render();
    finish('error', '连接服务器失败', errorText(error) + '，点右上角刷新重试');
  }
}

bindPanelControls();
bindJobButtons();
bindAccountControls();
startUp();

// ==== Exports ====
// The host ignores these; tests reach the panel's functions and state through them.
module.exports = {
  state,
  RESOLUTIONS,
  PREVIEW_LIMIT,
  $,
  show,
  select,
  render,
  showLogin,
  showPreview,
  resetPreview,
  lookupCost,
  updateCost,
  modelQualities,
  textModel,
  task,
  step,
  finish,
  B64,
  B64_LOOKUP,
  bytesToBase64,
  base64ToBytes,
  utf8,
  toArrayBuffer,
  multipartBody,
  imageSize,
  RequestError,
  request,
  postJSON,
  isTransientError,
  delay,
  SERVERS,
  tokenKey,
  readStoredToken,
  decodeUtf8,
  hydrate,
  login,
  signOut,
  refreshAccount,
  openRegistration,
  bindAccountControls,
  TRANSPARENT_PROMPT,
  withSystemPrompt,
  editImage,
  requestImages,
  chat,
  chatText,
  IMAGE2_SIZES,
  BANANA_RATIOS,
  BANANA_LONG_EDGES,
  nearestRatio,
  imageFamily,
  supportsTransparent,
  requestSize,
  startUp,
  tempFile,
  readBytes,
  selectionRect,
  readSource,
  closeQuietly,
  placeLayers,
  generate,
  namedLayers,
  LAYER_PLAN_PROMPT,
  ROLE_PROMPTS,
  ROLE_NAMES,
  parseRegions,
  regionPrompt,
  smartLayer,
  ENHANCE_PROMPT,
  STYLE_REVERSE_PROMPT,
  enhancePrompt,
  reverseStyle,
  bindJobButtons,
  run,
  bindClick,
  pickFile,
  bindPanelControls,
};
