'use strict';
// `make preview`: the stub service with the demo account and channel, and the real plugin/ page
// served on 127.0.0.1 inside a page that plays Photoshop (documents drawn on a canvas).
// The panel page is the shipped index.html with our loader scripts put in front of boot.js; the
// package files themselves are never changed. Everything listens on loopback only.
const fs = require('fs');
const http = require('http');
const path = require('path');
const { bundle, REPO } = require('./bundle');

const PREVIEW_DIR = __dirname;
const PLUGIN_DIR = path.join(REPO, 'plugin');
const HOST_ENTRY = path.join(REPO, 'dev', 'host', 'index.js');
const DEFAULT_PORT = 8321;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
};

// Scripts that must run in the panel's page before boot.js: the module table, the simulated host,
// the panel's sources, and the `require` the host engine would give the page.
const PANEL_SCRIPTS = [
  '/preview/modules-runtime.js',
  '/preview/host-bundle.js',
  '/preview/panel-host.js',
  '/preview/panel-sources.js',
  '/preview/panel-require.js',
];

// Service situations a person can switch on from the preview page to watch the panel cope.
// A fixed menu: the page names one, the server acts on its own stub service.
const SCENARIOS = {
  'task-failed': (svc) => svc.queueImagePlan({ polls: 0, final: 'failed', message: '生成失败：内容不符合规范（模拟）' }),
  'slow-task': (svc) => svc.queueImagePlan({ polls: 6 }),
  'gateway-retry': (svc) => svc.fault({ kind: 'gateway', status: 502, path: '/api/v1/images/*', method: 'POST', times: 2 }),
  'gateway-give-up': (svc) => svc.fault({ kind: 'gateway', status: 502, path: '/api/v1/images/*', method: 'POST', times: 5 }),
  'signed-out': (svc) => svc.fault({ kind: 'envelope', status: 401, code: 401, msg: '未登录', path: '/api/v1/*', times: 1 }),
  'no-credits': (svc, demo) => { if (demo) svc.setCredits(demo.username, 0); },
  // Every connection dropped as it arrives, until "normal": the panel sees the browser's own
  // network failure, as it would see the host's with the cable pulled.
  offline: (svc) => svc.fault({ kind: 'reset-before', times: Infinity }),
  normal: (svc, demo) => {
    svc.clearFaults();
    if (demo) svc.setCredits(demo.username, 500);
  },
};

function readBody(req, limit = 4096) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const chunks = [];
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) { reject(new Error('body too large')); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function scenario(req, res, service, demo) {
  let name;
  try {
    name = JSON.parse(await readBody(req)).name;
  } catch {
    return send(res, 400, TYPES['.json'], JSON.stringify({ error: 'bad request' }));
  }
  if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(SCENARIOS, name)) {
    return send(res, 400, TYPES['.json'], JSON.stringify({ error: 'unknown scenario' }));
  }
  SCENARIOS[name](service, demo);
  return send(res, 200, TYPES['.json'], JSON.stringify({ ok: true, name }));
}

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  res.end(body);
}

// A path inside `root`, or null for anything that climbs out of it.
function inside(root, rel) {
  if (rel.includes('\0')) return null;
  const file = path.resolve(root, '.' + path.posix.normalize('/' + rel));
  return file === root || file.startsWith(root + path.sep) ? file : null;
}

function serveFile(res, file) {
  fs.readFile(file, (err, data) => {
    if (err) return send(res, 404, 'text/plain; charset=utf-8', 'not found');
    send(res, 200, TYPES[path.extname(file)] || 'application/octet-stream', data);
  });
}

function panelPage() {
  const html = fs.readFileSync(path.join(PLUGIN_DIR, 'index.html'), 'utf8');
  const tags = PANEL_SCRIPTS.map((src) => `<script src="${src}"></script>`).join('');
  // In front of the first script element (boot.js), so `require` exists when the loader runs.
  const at = html.search(/<script\b/i);
  if (at < 0) throw new Error('plugin/index.html has no script element');
  return html.slice(0, at) + tags + html.slice(at);
}

function panelSources(serviceUrl) {
  const main = fs.readFileSync(path.join(PLUGIN_DIR, 'main.js'), 'utf8');
  // Generated in place of plugin/config.js: the same shape, pointed at the stub service.
  const config = `module.exports = { defaultServer: ${JSON.stringify(serviceUrl)} };\n`;
  return `window.orvellaPanelSources = ${JSON.stringify({ './config.js': config, './main.js': main })};\n`;
}

function hostBundle() {
  return bundle([HOST_ENTRY]);
}

function handler(service, demo) {
  const serviceUrl = service.url;
  return (req, res) => {
    if (req.method === 'POST' && req.url === '/preview/scenario') {
      scenario(req, res, service, demo).catch(() => send(res, 500, 'text/plain; charset=utf-8', 'scenario failed'));
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, 'text/plain; charset=utf-8', 'method not allowed');
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    } catch {
      return send(res, 400, 'text/plain; charset=utf-8', 'bad path');
    }
    try {
      if (pathname === '/' || pathname === '/index.html') return serveFile(res, path.join(PREVIEW_DIR, 'shell.html'));
      if (pathname === '/plugin/index.html') return send(res, 200, TYPES['.html'], panelPage());
      if (pathname === '/preview/host-bundle.js') return send(res, 200, TYPES['.js'], hostBundle());
      if (pathname === '/preview/panel-sources.js') return send(res, 200, TYPES['.js'], panelSources(serviceUrl));
      if (pathname === '/preview/service.json') return send(res, 200, TYPES['.json'], JSON.stringify({ url: serviceUrl, demo }));
      if (pathname.startsWith('/preview/')) {
        const file = inside(PREVIEW_DIR, pathname.slice('/preview/'.length));
        if (!file || path.basename(file) === 'server.js' || path.basename(file) === 'bundle.js') {
          return send(res, 404, 'text/plain; charset=utf-8', 'not found');
        }
        return serveFile(res, file);
      }
      if (pathname.startsWith('/plugin/')) {
        const file = inside(PLUGIN_DIR, pathname.slice('/plugin/'.length));
        if (!file) return send(res, 404, 'text/plain; charset=utf-8', 'not found');
        return serveFile(res, file);
      }
      if (pathname === '/favicon.ico') return send(res, 204, 'text/plain', '');
      return send(res, 404, 'text/plain; charset=utf-8', 'not found');
    } catch (err) {
      // A broken host or panel file shows as a readable 500, not a dropped connection.
      return send(res, 500, 'text/plain; charset=utf-8', `preview error: ${err.message}`);
    }
  };
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    const onError = (err) => { server.off('listening', onListening); reject(err); };
    const onListening = () => { server.off('error', onError); resolve(server.address().port); };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen(port, '127.0.0.1');
  });
}

// Starts the stub service (seeded with the demo account unless `seed` is false) and the page server.
// Gives { url, service, demo, close() }. `service` may be passed in when a test already has one.
async function startPreview(opts = {}) {
  const { startService, seedDemo } = require(path.join(REPO, 'dev', 'service'));
  const ownService = !opts.service;
  const service = opts.service || (await startService({ port: 0, verbose: !!opts.verbose }));
  let demo = null;
  try {
    if (opts.seed !== false) demo = seedDemo(service);
    const server = http.createServer(handler(service, demo));
    const sockets = new Set();
    server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
    let port;
    try {
      port = await listen(server, opts.port ?? 0);
    } catch (err) {
      if (err.code !== 'EADDRINUSE' || !opts.fallbackPort) throw err;
      port = await listen(server, 0);
    }
    return {
      url: `http://127.0.0.1:${port}`,
      service,
      demo,
      async close() {
        for (const s of sockets) s.destroy();
        await new Promise((r) => server.close(() => r()));
        if (ownService) await service.close();
      },
    };
  } catch (err) {
    if (ownService) await service.close();
    throw err;
  }
}

function parsePort(argv) {
  const i = argv.indexOf('--port');
  const raw = i >= 0 ? argv[i + 1] : process.env.PORT;
  if (raw === undefined) return DEFAULT_PORT;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`not a port: ${raw}`);
  return n;
}

async function main() {
  const preview = await startPreview({
    port: parsePort(process.argv.slice(2)),
    fallbackPort: true,
    verbose: process.argv.includes('--verbose'),
  });
  console.log('Orvella preview');
  console.log(`  open      ${preview.url}/`);
  console.log(`  service   ${preview.service.url}`);
  console.log(`  account   ${preview.demo.username}`);
  console.log(`  password  ${preview.demo.password}`);
  console.log('Ctrl+C stops both servers.');
  const stop = async () => {
    await preview.close();
    process.exit(0);
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (require.main === module) {
  main().catch((err) => {
    console.error(`preview failed: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { startPreview, panelPage, PANEL_SCRIPTS };
