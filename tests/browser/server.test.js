'use strict';
// The preview server without a browser: the panel page is the shipped one with only our loader
// scripts put in front of boot.js, config.js is generated for the stub service, and nothing
// outside plugin/ and dev/preview/ can be fetched.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const { startPreview, PANEL_SCRIPTS } = require('../../dev/preview/server');

const PLUGIN = path.resolve(__dirname, '..', '..', 'plugin');

let preview;
test.before(async () => { preview = await startPreview({ port: 0 }); });
test.after(async () => { if (preview) await preview.close(); });

const get = (p, init) => fetch(preview.url + p, init);

test('the panel page is the shipped page with the loader scripts in front of boot.js', async () => {
  const served = await (await get('/plugin/index.html')).text();
  const tags = PANEL_SCRIPTS.map((src) => `<script src="${src}"></script>`).join('');
  assert.ok(served.indexOf(tags) >= 0 && served.indexOf(tags) < served.indexOf('<script src="boot.js">'));
  assert.equal(served.replace(tags, ''), fs.readFileSync(path.join(PLUGIN, 'index.html'), 'utf8'));
});

test('config.js is generated for the stub service; main.js is the real file', async () => {
  const text = await (await get('/preview/panel-sources.js')).text();
  const sandbox = { window: {} };
  vm.runInNewContext(text, sandbox);
  const sources = sandbox.window.orvellaPanelSources;
  assert.equal(sources['./main.js'], fs.readFileSync(path.join(PLUGIN, 'main.js'), 'utf8'));
  const mod = { exports: {} };
  vm.runInNewContext(sources['./config.js'], { module: mod });
  assert.deepEqual({ ...mod.exports }, { defaultServer: preview.service.url });
  assert.match(preview.service.url, /^http:\/\/127\.0\.0\.1:\d+$/);
});

test('only package and preview files are served', async () => {
  const cases = [
    ['/plugin/manifest.json', 200],
    ['/plugin/boot.js', 200],
    ['/', 200],
    ['/plugin/../package.json', 404],
    ['/plugin/%2e%2e/package.json', 404],
    ['/plugin/..%2fpackage.json', 404],
    ['/preview/..%2f..%2fpackage.json', 404],
    ['/preview/server.js', 404],
    ['/dev/service/service.js', 404],
    ['/plugin/%00', 404],
  ];
  const got = [];
  for (const [p] of cases) got.push([p, (await get(p)).status]);
  assert.deepEqual(got, cases);
  const manifest = Buffer.from(await (await get('/plugin/manifest.json')).arrayBuffer());
  assert.deepEqual(manifest, fs.readFileSync(path.join(PLUGIN, 'manifest.json')));
  assert.equal((await get('/plugin/index.html', { method: 'POST', body: 'x' })).status, 405);
});
