'use strict';
// A strict multipart/form-data reader. The panel builds these bodies by hand (its host has
// no FormData), so the stub reads them byte for byte the way a real server's parser does
// and refuses anything a real one would: a missing boundary, a part without
// Content-Disposition, a body that never reaches its closing delimiter.

class MultipartError extends Error {}

function boundaryOf(contentType) {
  if (typeof contentType !== 'string') return null;
  const [type, ...params] = contentType.split(';');
  if (type.trim().toLowerCase() !== 'multipart/form-data') return null;
  for (const p of params) {
    const eq = p.indexOf('=');
    if (eq < 0) continue;
    if (p.slice(0, eq).trim().toLowerCase() !== 'boundary') continue;
    let v = p.slice(eq + 1).trim();
    if (v.startsWith('"') && v.endsWith('"') && v.length >= 2) v = v.slice(1, -1);
    // RFC 2046: 1 to 70 characters.
    if (v.length < 1 || v.length > 70) return null;
    return v;
  }
  return null;
}

// Parameters of a Content-Disposition value: form-data; name="a"; filename="b.png"
function dispositionParams(value) {
  const out = {};
  let i = value.indexOf(';');
  const kind = (i < 0 ? value : value.slice(0, i)).trim().toLowerCase();
  if (kind !== 'form-data') throw new MultipartError('Content-Disposition is not form-data');
  while (i >= 0 && i < value.length) {
    i++;
    while (value[i] === ' ' || value[i] === '\t') i++;
    const eq = value.indexOf('=', i);
    if (eq < 0) break;
    const key = value.slice(i, eq).trim().toLowerCase();
    let j = eq + 1;
    let v = '';
    if (value[j] === '"') {
      j++;
      while (j < value.length && value[j] !== '"') {
        if (value[j] === '\\' && j + 1 < value.length) j++;
        v += value[j++];
      }
      if (value[j] !== '"') throw new MultipartError('unterminated quoted parameter');
      j++;
    } else {
      while (j < value.length && value[j] !== ';') v += value[j++];
      v = v.trim();
    }
    out[key] = v;
    while (j < value.length && value[j] !== ';') {
      if (value[j] !== ' ' && value[j] !== '\t') throw new MultipartError('junk after parameter');
      j++;
    }
    i = j < value.length ? j : -1;
  }
  return out;
}

// Returns { fields: [[name, text], ...], files: [{ name, filename, contentType, bytes }], parts }
function parseMultipart(body, contentType) {
  const boundary = boundaryOf(contentType);
  if (!boundary) throw new MultipartError('no multipart boundary in Content-Type');
  const delim = Buffer.from('--' + boundary, 'latin1');
  const crlfDelim = Buffer.from('\r\n--' + boundary, 'latin1');

  // The first delimiter may follow a preamble (allowed by RFC 2046) after a CRLF.
  let pos;
  if (body.subarray(0, delim.length).equals(delim)) pos = delim.length;
  else {
    const at = body.indexOf(crlfDelim);
    if (at < 0) throw new MultipartError('no opening boundary');
    pos = at + crlfDelim.length;
  }

  const fields = [];
  const files = [];
  const parts = [];
  for (;;) {
    // After a delimiter: "--" closes the body, CRLF opens a part.
    if (body[pos] === 0x2d && body[pos + 1] === 0x2d) break;
    // Transport padding (spaces/tabs) may sit before the CRLF.
    while (body[pos] === 0x20 || body[pos] === 0x09) pos++;
    if (!(body[pos] === 0x0d && body[pos + 1] === 0x0a)) throw new MultipartError('boundary not followed by CRLF');
    pos += 2;
    const headerEnd = body.indexOf('\r\n\r\n', pos, 'latin1');
    // A part without headers starts with CRLF directly; that still lacks Content-Disposition.
    if (headerEnd < 0) throw new MultipartError('part headers never end');
    const headerText = body.subarray(pos, headerEnd).toString('utf8');
    const headers = {};
    for (const line of headerText.split('\r\n')) {
      if (line === '') continue;
      const colon = line.indexOf(':');
      if (colon <= 0) throw new MultipartError('malformed part header: ' + JSON.stringify(line));
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const contentStart = headerEnd + 4;
    const next = body.indexOf(crlfDelim, contentStart);
    if (next < 0) throw new MultipartError('closing boundary missing');
    const bytes = body.subarray(contentStart, next);
    pos = next + crlfDelim.length;

    const disposition = headers['content-disposition'];
    if (!disposition) throw new MultipartError('part without Content-Disposition');
    const params = dispositionParams(disposition);
    if (!('name' in params) || params.name === '') throw new MultipartError('part without a name');
    const part = {
      name: params.name,
      filename: 'filename' in params ? params.filename : undefined,
      contentType: headers['content-type'],
      headers,
      bytes: Buffer.from(bytes),
    };
    parts.push(part);
    if (part.filename !== undefined) files.push(part);
    else fields.push([part.name, part.bytes.toString('utf8')]);
  }
  return { fields, files, parts };
}

module.exports = { parseMultipart, boundaryOf, MultipartError };
