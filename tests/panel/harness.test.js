'use strict';
// The harness itself: the page's clock, real HTTP through the page's fetch,
// events, and where unhandled rejections of the page go.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const { loadPanel } = require('./harness');

async function open(t, options) {
  const p = await loadPanel(options);
  t.after(() => p.close());
  return p;
}

test('the page runs on the fake clock: timers in due order, Date follows', async (t) => {
  const p = await open(t, { now: Date.UTC(2026, 5, 1), mainSource: `
    const seen = [];
    const start = Date.now();
    setTimeout(() => seen.push('b@' + (Date.now() - start)), 200);
    setTimeout(() => seen.push('a@' + (Date.now() - start)), 100);
    const cancelled = setTimeout(() => seen.push('never'), 150);
    clearTimeout(cancelled);
    const every = setInterval(() => { seen.push('i@' + (new Date().getTime() - start)); if (seen.length > 4) clearInterval(every); }, 80);
    setTimeout(async () => { await null; seen.push('after-await@' + (Date.now() - start)); }, 100);
    module.exports = { seen, start };` });
  assert.equal(p.main.start, Date.UTC(2026, 5, 1));
  await p.clock.advance(1000);
  assert.deepEqual([...p.main.seen], ['i@80', 'a@100', 'after-await@100', 'i@160', 'b@200', 'i@240']);
  assert.equal(p.clock.pending(), 0);
  assert.equal(p.window.Date.now(), Date.UTC(2026, 5, 1) + 1000);
  assert.ok(new p.window.Date() instanceof p.window.Date);
  assert.equal(new p.window.Date(0).getTime(), 0);
});

test('runUntil moves the clock only as far as needed and says what never happened', async (t) => {
  const p = await open(t, { mainSource: 'module.exports = { done: false }; setTimeout(() => { module.exports.done = true; }, 60000);' });
  const start = p.clock.now();
  await p.runUntil(() => p.main.done);
  assert.equal(p.clock.now() - start, 60000);
  await assert.rejects(p.runUntil(() => false, { maxSteps: 3, what: 'the impossible' }), /the impossible/);
});

test('the page fetches over real HTTP, and a transfer failure is the page’s TypeError', async (t) => {
  const server = http.createServer((req, res) => res.end(JSON.stringify({ path: req.url, list: [1, 2] })));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  const url = `http://127.0.0.1:${server.address().port}`;
  const p = await open(t, { mainSource: `
    module.exports.get = (path) => fetch('${url}' + path, { credentials: 'omit' }).then((r) => r.json());
    module.exports.fail = () => fetch('http://127.0.0.1:1/').catch((e) => e);` });
  let answer;
  p.main.get('/x').then((value) => { answer = value; });
  await p.settle();
  assert.equal(answer.path, '/x');
  assert.ok(answer.list instanceof p.window.Array, 'parsed in the page');
  let failure;
  p.main.fail().then((value) => { failure = value; });
  await p.settle();
  assert.ok(failure instanceof p.window.TypeError);
});

test('click, type, choose and key reach the page’s listeners', async (t) => {
  const p = await open(t, { mainSource: `
    const log = [];
    document.getElementById('primaryButton').addEventListener('click', () => log.push('click'));
    document.getElementById('promptInput').addEventListener('input', (e) => log.push('input:' + e.target.value));
    document.getElementById('modelSelect').addEventListener('change', (e) => log.push('change:' + e.target.value));
    document.getElementById('passwordInput').addEventListener('keydown', (e) => { log.push('key:' + e.key); e.preventDefault(); });
    const option = document.createElement('option'); option.value = 'm2'; document.getElementById('modelSelect').appendChild(option);
    module.exports = { log };` });
  p.click('primaryLabel');
  p.type('promptInput', '海边');
  p.choose('modelSelect', 'm2');
  assert.equal(p.key('passwordInput', 'Enter'), false);
  assert.deepEqual([...p.main.log], ['click', 'input:海边', 'change:m2', 'key:Enter']);
});

test('exceptions in page timers are recorded, not thrown into the test', async (t) => {
  const p = await open(t, { mainSource: 'setTimeout(() => { throw new Error("tick failed"); }, 10);' });
  await p.clock.advance(10);
  assert.equal(p.consoleErrors.length, 1);
  assert.equal(p.consoleErrors[0][0], 'Uncaught');
  assert.match(String(p.consoleErrors[0][1]), /tick failed/);
});

test('the oldest host’s missing globals are missing unless a test adds them', async (t) => {
  const p = await open(t, { mainSource: `module.exports = [typeof TextEncoder, typeof TextDecoder, typeof atob, typeof btoa, typeof FormData, typeof fetch,
    typeof document.querySelectorAll('div').forEach, document.querySelectorAll('div').length > 0];` });
  assert.deepEqual([...p.main], ['undefined', 'undefined', 'undefined', 'undefined', 'undefined', 'function', 'undefined', true]);
  const q = await open(t, { globals: { TextEncoder }, mainSource: 'module.exports = [typeof TextEncoder];' });
  assert.deepEqual([...q.main], ['function']);
});
