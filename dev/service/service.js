'use strict';
// The stub of our web service: accounts, settings, image submissions and tasks, chat,
// image files, a request log and a charge ledger, and faults on demand. It binds
// 127.0.0.1 only and prints nothing unless asked (and never a token or a password).
const http = require('http');
const crypto = require('crypto');
const { parseMultipart } = require('./multipart');
const { Faults, faultAnswer, pathMatches } = require('./faults');
const { imageCost, chatCost } = require('./pricing');
const { resolvePlan, makeItems, Submission } = require('./images');
const { demoChannel } = require('./demo');
const { isPng, isJpeg } = require('./png');

const MAX_BODY = 100 * 1024 * 1024;
const TIERS = ['low', 'medium', 'high'];
const NOT_SIGNED_IN = { code: 401, msg: '未登录' };

class HttpAnswer {
  constructor(status, body, contentType) {
    this.status = status;
    this.body = body;
    this.contentType = contentType;
  }
}
const fail = (status, msg, code = status) => new HttpAnswer(status, { code, msg });
const ok = (data) => new HttpAnswer(200, data === undefined ? { code: 0, msg: 'ok' } : { code: 0, msg: 'ok', data });

class StubService {
  constructor(opts = {}) {
    this.maxEdge = opts.maxEdge === undefined ? 256 : opts.maxEdge;
    this.guestMe = !!opts.guestMe;
    this.verbose = !!opts.verbose;
    this._channel = opts.channel === undefined ? demoChannel() : opts.channel;
    this._faults = new Faults(opts.random || Math.random);
    this._users = new Map();
    this._tokens = new Map(); // token -> username
    this._submissions = new Map(); // username \n requestId -> Submission
    this._tasks = new Map(); // task id -> Submission
    this._allSubmissions = [];
    this._files = new Map(); // path -> { png, info }
    this._requests = [];
    this._charges = [];
    this._plan = resolvePlan({});
    this._planQueue = [];
    this._chat = '好的';
    this._chatQueue = [];
    this._timers = new Set();
    this._seq = 0;
    this._fileSeq = 0;
    this._userSeq = 0;
    this.url = '';
    for (const u of opts.users || []) this.addUser(u);
  }

  // ---- accounts -------------------------------------------------------------------------

  addUser({ username, password, displayName = '', role = 'user', credits = 100 }) {
    if (typeof username !== 'string' || !username) throw new Error('addUser needs a username');
    if (typeof password !== 'string') throw new Error('addUser needs a password');
    this._users.set(username, { id: ++this._userSeq, username, password, displayName, role, credits });
    return this.user(username);
  }

  user(username) {
    const u = this._users.get(username);
    if (!u) return undefined;
    const { password, ...rest } = u; // eslint-disable-line no-unused-vars
    return rest;
  }

  _mustUser(username) {
    const u = this._users.get(username);
    if (!u) throw new Error(`no such user: ${username}`);
    return u;
  }

  issueToken(username) {
    this._mustUser(username);
    const token = crypto.randomBytes(24).toString('hex');
    this._tokens.set(token, username);
    return token;
  }

  revokeToken(token) {
    this._tokens.delete(token);
  }

  tokensOf(username) {
    return [...this._tokens].filter(([, u]) => u === username).map(([t]) => t);
  }

  credits(username) {
    return this._mustUser(username).credits;
  }

  setCredits(username, n) {
    this._mustUser(username).credits = n;
  }

  // ---- channel, plans, chat ---------------------------------------------------------------

  get channel() {
    return this._channel;
  }

  setChannel(channel) {
    this._channel = channel === undefined ? null : channel;
  }

  setImagePlan(plan) {
    this._plan = resolvePlan(plan);
  }

  queueImagePlan(...plans) {
    for (const p of plans) this._planQueue.push(resolvePlan(p));
  }

  setChat(answer) {
    this._chat = answer;
  }

  queueChat(...answers) {
    this._chatQueue.push(...answers);
  }

  // ---- faults and logs --------------------------------------------------------------------

  fault(options) {
    return this._faults.add(options);
  }

  clearFaults() {
    this._faults.clear();
  }

  get faults() {
    return this._faults.live();
  }

  get requests() {
    return this._requests.slice();
  }

  requestsTo(path) {
    return this._requests.filter((r) => pathMatches(path, r.path));
  }

  get downloads() {
    return this._requests.filter((r) => r.path.startsWith('/files/'));
  }

  get charges() {
    return this._charges.slice();
  }

  chargesFor(requestId) {
    return this._charges.filter((c) => c.requestId === requestId);
  }

  chargesOf(username) {
    return this._charges.filter((c) => c.username === username);
  }

  clearLog() {
    this._requests = [];
  }

  get tasks() {
    return this._allSubmissions.filter((s) => s.id !== null).map((s) => s.snapshot());
  }

  task(id) {
    const s = this._tasks.get(id);
    return s ? s.snapshot() : undefined;
  }

  get files() {
    return [...this._files].map(([path, f]) => ({ path, ...f.info }));
  }

  // ---- server -----------------------------------------------------------------------------

  listen(port) {
    this._server = http.createServer((req, res) => {
      this._handle(req, res).catch((err) => {
        // A bug in the stub itself: answer 500 so the test sees it rather than hangs.
        if (!res.headersSent && !res.destroyed) this._send(res, null, new HttpAnswer(500, { code: 500, msg: `stub error: ${err.message}` }));
      });
    });
    return new Promise((resolve, reject) => {
      this._server.once('error', reject);
      this._server.listen(port, '127.0.0.1', () => {
        this.url = `http://127.0.0.1:${this._server.address().port}`;
        resolve(this);
      });
    });
  }

  close() {
    for (const t of this._timers) clearTimeout(t);
    this._timers.clear();
    if (!this._server) return Promise.resolve();
    const server = this._server;
    this._server = null;
    return new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
  }

  _sleep(ms) {
    return new Promise((resolve) => {
      const t = setTimeout(() => {
        this._timers.delete(t);
        resolve();
      }, ms);
      this._timers.add(t);
    });
  }

  _readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_BODY) {
          reject(new Error('body too large'));
          req.destroy();
          return;
        }
        chunks.push(c);
      });
      req.on('end', () => resolve(Buffer.concat(chunks)));
      req.on('error', reject);
    });
  }

  _userOf(authorization) {
    const m = typeof authorization === 'string' ? /^Bearer (\S+)$/.exec(authorization) : null;
    if (!m) return null;
    const username = this._tokens.get(m[1]);
    return username ? this._users.get(username) || null : null;
  }

  _send(res, entry, answer) {
    let body = answer.body;
    let contentType = answer.contentType;
    if (Buffer.isBuffer(body)) {
      contentType = contentType || 'application/octet-stream';
    } else if (typeof body !== 'string') {
      body = JSON.stringify(body);
      contentType = contentType || 'application/json; charset=utf-8';
    } else {
      contentType = contentType || 'application/json; charset=utf-8';
    }
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
    res.writeHead(answer.status, {
      'Content-Type': contentType,
      'Content-Length': buf.length,
      'Access-Control-Allow-Origin': '*',
    });
    res.end(buf);
    if (entry) entry.status = answer.status;
    this._say(entry, answer.status);
  }

  _say(entry, status) {
    if (this.verbose && entry) console.log(`[stub service] ${entry.method} ${entry.path} -> ${status}${entry.fault ? ` (${entry.fault})` : ''}`);
  }

  _destroy(req, entry) {
    entry.status = 'reset';
    this._say(entry, 'reset');
    req.socket.destroy();
  }

  async _handle(req, res) {
    const rawUrl = req.url || '/';
    const q = rawUrl.indexOf('?');
    const rawPath = q < 0 ? rawUrl : rawUrl.slice(0, q);
    if (req.method === 'OPTIONS') {
      // CORS preflight of the browser preview; not part of what tests look at.
      res.writeHead(204, {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type, X-Request-Id',
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return;
    }
    const headers = { ...req.headers };
    const entry = {
      seq: ++this._seq,
      method: req.method,
      path: rawPath,
      rawPath,
      query: q < 0 ? '' : rawUrl.slice(q + 1),
      headers,
      authorization: headers.authorization === undefined ? null : headers.authorization,
      requestId: headers['x-request-id'] === undefined ? null : headers['x-request-id'],
      username: null,
      contentType: headers['content-type'] === undefined ? null : headers['content-type'],
      json: undefined,
      jsonKeys: undefined,
      multipart: undefined,
      bodySize: 0,
      fault: null,
      status: null,
      duplicate: false,
    };
    const who = this._userOf(entry.authorization);
    entry.username = who ? who.username : null;
    this._requests.push(entry);

    const fault = this._faults.take(req.method, rawPath);
    if (fault) {
      entry.fault = fault.kind;
      if (fault.delay) await this._sleep(fault.delay);
      if (fault.kind === 'reset-before') {
        this._destroy(req, entry);
        return;
      }
    }

    let body;
    try {
      body = await this._readBody(req);
    } catch (err) {
      if (!res.destroyed) this._send(res, entry, fail(413, '请求体过大'));
      return;
    }
    entry.bodySize = body.length;
    this._describeBody(entry, body);

    const canned = fault && faultAnswer(fault);
    if (canned) {
      this._send(res, entry, new HttpAnswer(canned.status, canned.body, canned.contentType));
      return;
    }

    const answer = await this._route(req.method, rawPath, entry, body);
    if (fault && fault.kind === 'reset-after') {
      this._destroy(req, entry);
      return;
    }
    if (!res.destroyed) this._send(res, entry, answer);
  }

  // Parsed body for the log, best effort; the handlers do their own strict parsing.
  _describeBody(entry, body) {
    if (!body.length) return;
    const type = (entry.contentType || '').toLowerCase();
    if (type.startsWith('application/json')) {
      try {
        const json = JSON.parse(body.toString('utf8'));
        if (json && typeof json === 'object' && !Array.isArray(json)) {
          entry.jsonKeys = Object.keys(json);
          if (entry.path === '/api/auth/login' && 'password' in json) json.password = '[redacted]';
        }
        entry.json = json;
      } catch (_) { /* left undefined: the handler answers 400 */ }
    } else if (type.startsWith('multipart/form-data')) {
      try {
        const mp = parseMultipart(body, entry.contentType);
        const file = mp.files[0];
        entry.multipart = {
          fields: mp.fields,
          fieldNames: mp.parts.map((p) => p.name),
          file: file ? { name: file.name, filename: file.filename, contentType: file.contentType, size: file.bytes.length, bytes: file.bytes } : undefined,
          files: mp.files.map((f) => ({ name: f.name, filename: f.filename, contentType: f.contentType, size: f.bytes.length, bytes: f.bytes })),
        };
      } catch (_) { /* left undefined: the handler answers 400 */ }
    }
  }

  async _route(method, path, entry, body) {
    const routes = {
      '/api/auth/login': ['POST', () => this._login(entry, body)],
      '/api/auth/me': ['GET', () => this._me(entry)],
      '/api/auth/logout': ['POST', () => this._logout(entry)],
      '/api/settings': ['GET', () => this._settings()],
      '/api/v1/images/generations': ['POST', () => this._images(entry, body, 'json')],
      '/api/v1/images/edits': ['POST', () => this._images(entry, body, 'multipart')],
      '/api/v1/chat/completions': ['POST', () => this._chatCompletion(entry, body)],
      '/login': ['GET', () => new HttpAnswer(200, REGISTER_PAGE, 'text/html; charset=utf-8')],
    };
    let route = routes[path];
    if (!route && path.startsWith('/api/v1/images/tasks/')) route = ['GET', () => this._poll(entry, path.slice('/api/v1/images/tasks/'.length))];
    if (!route && path.startsWith('/files/')) route = ['GET', () => this._file(path)];
    if (!route) return fail(404, `接口不存在：${path}`);
    if (route[0] !== method) return fail(405, `不支持的请求方法：${method}`);
    return route[1]();
  }

  _jsonBody(entry, body) {
    const type = (entry.contentType || '').toLowerCase();
    if (!type.startsWith('application/json')) return { error: fail(400, '请求格式错误：需要 JSON') };
    let json;
    try {
      json = JSON.parse(body.toString('utf8'));
    } catch (_) {
      return { error: fail(400, '请求格式错误：JSON 无法解析') };
    }
    if (!json || typeof json !== 'object' || Array.isArray(json)) return { error: fail(400, '请求格式错误：需要 JSON 对象') };
    return { json };
  }

  // ---- accounts ----

  _login(entry, body) {
    const { json, error } = this._jsonBody(entry, body);
    if (error) return error;
    const { username, password } = json;
    if (typeof username !== 'string' || typeof password !== 'string' || !username || !password) {
      return fail(400, '请输入账号和密码');
    }
    const u = this._users.get(username);
    if (!u || u.password !== password) return fail(401, '账号或密码错误');
    const token = this.issueToken(username);
    return ok({ token, user: this._publicUser(u) });
  }

  _publicUser(u) {
    return { id: u.id, username: u.username, displayName: u.displayName, role: u.role, credits: u.credits };
  }

  _me(entry) {
    const u = this._userOf(entry.authorization);
    if (!u) return this.guestMe ? ok({ role: 'guest' }) : fail(401, NOT_SIGNED_IN.msg);
    return ok(this._publicUser(u));
  }

  _logout(entry) {
    const m = typeof entry.authorization === 'string' ? /^Bearer (\S+)$/.exec(entry.authorization) : null;
    if (m) this._tokens.delete(m[1]);
    return ok();
  }

  _settings() {
    return ok(this._channel === null ? {} : { modelChannel: this._channel });
  }

  _charge(u, entry, { model, credits, key }) {
    u.credits -= credits;
    this._charges.push({
      seq: entry.seq,
      requestId: entry.requestId,
      username: u.username,
      path: entry.path,
      model,
      key,
      credits,
      balance: u.credits,
    });
  }

  // ---- images ----

  _imageRequest(entry, body, kind) {
    let fields;
    let file = null;
    if (kind === 'json') {
      const { json, error } = this._jsonBody(entry, body);
      if (error) return { error };
      fields = json;
      if ('n' in fields && fields.n !== 1) return { error: fail(400, 'n 只能为 1') };
    } else {
      let mp;
      try {
        mp = parseMultipart(body, entry.contentType);
      } catch (err) {
        return { error: fail(400, `请求格式错误：${err.message}`) };
      }
      fields = {};
      for (const [name, value] of mp.fields) {
        if (name in fields) return { error: fail(400, `字段重复：${name}`) };
        fields[name] = value;
      }
      if ('n' in fields && fields.n !== '1') return { error: fail(400, 'n 只能为 1') };
      const images = mp.files.filter((f) => f.name === 'image');
      if (mp.files.length !== 1 || images.length !== 1) return { error: fail(400, '需要且只能上传一张图片（image）') };
      file = images[0];
      if (!file.filename) return { error: fail(400, '图片缺少文件名') };
      if (!isPng(file.bytes) && !isJpeg(file.bytes)) return { error: fail(400, '图片格式不支持，仅支持 PNG 和 JPEG') };
      if ('background' in fields && fields.background !== 'transparent') return { error: fail(400, 'background 取值无效') };
    }
    const { model, prompt, size, resolution } = fields;
    if (typeof model !== 'string' || !model) return { error: fail(400, '缺少模型') };
    const offered = this._channel && Array.isArray(this._channel.availableModels) ? this._channel.availableModels : [];
    if (!offered.includes(model)) return { error: fail(400, `模型不可用：${model}`) };
    if (typeof prompt !== 'string' || !prompt.trim()) return { error: fail(400, '缺少提示词') };
    if (size !== undefined && (typeof size !== 'string' || !/^[1-9]\d*x[1-9]\d*$/.test(size))) return { error: fail(400, `size 格式错误：${size}`) };
    if (resolution !== undefined && !TIERS.includes(resolution)) return { error: fail(400, `resolution 取值无效：${resolution}`) };
    return { request: { model, prompt, size, resolution, background: fields.background, fields, file } };
  }

  _images(entry, body, kind) {
    const u = this._userOf(entry.authorization);
    if (!u) return fail(401, NOT_SIGNED_IN.msg);
    const { request, error } = this._imageRequest(entry, body, kind);
    if (error) return error;

    const key = entry.requestId ? `${u.username}\n${entry.requestId}` : null;
    if (key && this._submissions.has(key)) {
      // The same job sent again (a retry after a lost answer): same task, no new charge.
      entry.duplicate = true;
      return new HttpAnswer(200, this._submissions.get(key).view());
    }

    const cost = imageCost(this._channel, request.model, request.resolution);
    if (u.credits < cost.credits) return fail(402, '点数不足，请充值');

    const plan = this._planQueue.length ? this._planQueue.shift() : this._plan;
    const items = makeItems({
      plan,
      request,
      maxEdge: this.maxEdge,
      baseUrl: () => this.url,
      registerFile: (png, info) => {
        const path = `/files/img-${++this._fileSeq}-${crypto.randomBytes(4).toString('hex')}.png`;
        this._files.set(path, { png, info });
        return path;
      },
    });
    const sub = new Submission({ plan, items: items === undefined ? null : items, requestId: entry.requestId, username: u.username, path: entry.path, request });
    this._charge(u, entry, { model: request.model, ...cost });
    if (key) this._submissions.set(key, sub);
    if (sub.id !== null) this._tasks.set(sub.id, sub);
    this._allSubmissions.push(sub);
    return new HttpAnswer(200, sub.view());
  }

  _poll(entry, encodedId) {
    const u = this._userOf(entry.authorization);
    if (!u) return fail(401, NOT_SIGNED_IN.msg);
    if (encodedId.includes('/')) return fail(404, '任务不存在');
    let id;
    try {
      id = decodeURIComponent(encodedId);
    } catch (_) {
      return fail(400, '任务编号格式错误');
    }
    const sub = this._tasks.get(id);
    if (!sub || sub.username !== u.username) return fail(404, '任务不存在');
    return new HttpAnswer(200, sub.poll());
  }

  _file(path) {
    const f = this._files.get(path);
    if (!f) return fail(404, '文件不存在');
    return new HttpAnswer(200, f.png, 'image/png');
  }

  // ---- chat ----

  _chatRequestError(json) {
    const groups = this._channel && Array.isArray(this._channel.textModelGroups) ? this._channel.textModelGroups : [];
    if (typeof json.model !== 'string' || !groups.some((g) => g && g.id === json.model)) return `模型不可用：${json.model}`;
    if ('stream' in json && json.stream !== false) return '不支持流式输出';
    if (!Array.isArray(json.messages) || !json.messages.length) return '缺少 messages';
    for (const m of json.messages) {
      if (!m || typeof m !== 'object' || !['system', 'user', 'assistant'].includes(m.role)) return 'messages 格式错误';
      if (typeof m.content === 'string') continue;
      if (!Array.isArray(m.content)) return 'messages 格式错误';
      for (const p of m.content) {
        if (p && p.type === 'text' && typeof p.text === 'string') continue;
        if (p && p.type === 'image_url' && p.image_url && typeof p.image_url.url === 'string' && /^(data:image\/|https?:)/.test(p.image_url.url)) continue;
        return 'messages 内容格式错误';
      }
    }
    return null;
  }

  async _chatCompletion(entry, body) {
    const u = this._userOf(entry.authorization);
    if (!u) return fail(401, NOT_SIGNED_IN.msg);
    const { json, error } = this._jsonBody(entry, body);
    if (error) return error;
    const problem = this._chatRequestError(json);
    if (problem) return fail(400, problem);
    const cost = chatCost(this._channel, json.model);
    if (u.credits < cost.credits) return fail(402, '点数不足，请充值');

    let answer = this._chatQueue.length ? this._chatQueue.shift() : this._chat;
    if (typeof answer === 'function') {
      answer = await answer({ json, username: u.username, messages: json.messages, model: json.model });
    }
    this._charge(u, entry, { model: json.model, ...cost });
    if (answer && typeof answer === 'object' && !Array.isArray(answer) && 'body' in answer) {
      return new HttpAnswer(200, answer.body);
    }
    return new HttpAnswer(200, {
      id: 'chatcmpl-' + crypto.randomBytes(6).toString('hex'),
      object: 'chat.completion',
      created: Math.floor(Date.now() / 1000),
      model: json.model,
      choices: [{ index: 0, message: { role: 'assistant', content: answer }, finish_reason: 'stop' }],
    });
  }
}

const REGISTER_PAGE = `<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>注册 · 岫笺</title></head>
<body><h1>岫笺</h1><p>这是开发用的桩服务，注册请联系管理员。</p></body></html>
`;

async function startService(opts = {}) {
  const svc = new StubService(opts);
  return svc.listen(opts.port || 0);
}

module.exports = { startService, StubService };
