'use strict';
// Faults on demand: each one is scoped by path (and optionally method) and by a count, so a
// test can say "the next two submissions meet a gateway page" and nothing else is touched.

const KINDS = new Set(['gateway', 'rate-limit', 'reset-before', 'reset-after', 'not-json', 'envelope', 'slow', 'raw']);

function pathMatches(pattern, path) {
  if (pattern === undefined || pattern === null) return true;
  if (pattern instanceof RegExp) return pattern.test(path);
  if (typeof pattern === 'string' && pattern.endsWith('*')) return path.startsWith(pattern.slice(0, -1));
  return pattern === path;
}

class Faults {
  constructor(random) {
    this.random = random;
    this.list = [];
  }

  add(options) {
    if (!options || !KINDS.has(options.kind)) throw new Error(`unknown fault kind: ${options && options.kind}`);
    const fault = { times: 1, chance: 1, ...options, hits: 0 };
    this.list.push(fault);
    return fault;
  }

  clear() {
    this.list = [];
  }

  live() {
    return this.list.filter((f) => f.times > 0);
  }

  // The first live fault that matches and wins its chance takes this request.
  take(method, path) {
    for (const f of this.list) {
      if (f.times <= 0) continue;
      if (f.method && f.method.toUpperCase() !== method) continue;
      if (!pathMatches(f.path, path)) continue;
      if (f.chance < 1 && !(this.random() < f.chance)) continue;
      f.times -= 1;
      f.hits += 1;
      return f;
    }
    return null;
  }
}

const GATEWAY_PAGE = `<!DOCTYPE html>
<html><head><title>502 Bad Gateway</title></head>
<body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>
`;

// The answer a fault gives in place of the service, or null for kinds that let the service
// handle the request (slow, reset-after).
function faultAnswer(f) {
  switch (f.kind) {
    case 'gateway':
      return { status: f.status || 502, body: f.body !== undefined ? String(f.body) : GATEWAY_PAGE, contentType: 'text/html; charset=utf-8' };
    case 'rate-limit':
      return { status: f.status || 429, body: f.body !== undefined ? f.body : { error: { message: '请求过于频繁，请稍后再试' } } };
    case 'not-json':
      return { status: f.status || 200, body: f.body !== undefined ? String(f.body) : 'OK', contentType: 'text/plain; charset=utf-8' };
    case 'envelope':
      return { status: f.status || 200, body: { code: f.code !== undefined ? f.code : 500, msg: f.msg !== undefined ? f.msg : '服务繁忙，请稍后再试' } };
    case 'raw':
      return { status: f.status || 200, body: f.body !== undefined ? f.body : '', contentType: f.contentType || 'application/json; charset=utf-8' };
    default:
      return null;
  }
}

module.exports = { Faults, faultAnswer, pathMatches, KINDS };
