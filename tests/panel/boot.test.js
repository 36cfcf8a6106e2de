'use strict';
// The loader: a panel that cannot load says why, and unhandled rejections are
// shown while starting and only logged afterwards.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadPanel } = require('./harness');

const FAILURE = '插件加载失败，请截图发给管理员：\n';

async function open(t, options) {
  const p = await loadPanel(options);
  t.after(() => p.close());
  await p.settle();
  return p;
}

const classOf = (p, id) => p.$(id).getAttribute('class');

test('the boot view reads "Orvella AI" and "正在加载…" before the program runs', async (t) => {
  const p = await open(t, {
    mainSource: `module.exports = {
      title: document.querySelector('#bootView .brand-title').textContent,
      text: document.getElementById('bootText').textContent,
      shown: document.getElementById('bootView').getAttribute('class'),
    };`,
  });
  assert.deepEqual({ ...p.main }, { title: 'Orvella AI', text: '正在加载…', shown: 'page' });
});

test('a program that fails to load shows the failure and its detail in the boot view', async (t) => {
  const cases = [
    { name: 'syntax error', source: 'const a = ;', check: (d) => /SyntaxError/.test(d) && /main\.js/.test(d) },
    { name: 'throwing top level', source: 'function boom() { throw new Error("顶层出错"); }\nboom();', check: (d) => /^Error: 顶层出错\n\s+at boom/.test(d) },
    { name: 'missing module', source: 'require("./nowhere.js");', check: (d) => d.includes('./nowhere.js') },
    { name: 'missing host interface', source: 'require("photoshop").app.nothing.here();', check: (d) => /TypeError/.test(d) },
    { name: 'error with a message and no stack', source: 'const e = new Error("只有消息"); e.stack = ""; throw e;', check: (d) => d === '只有消息' },
    { name: 'plain text', source: 'throw "纯文本原因";', check: (d) => d === '纯文本原因' },
    { name: 'object without prototype', source: 'throw Object.create(null);', check: (d) => d === '[object Object]' },
    { name: 'undefined', source: 'throw undefined;', check: (d) => d === 'undefined' },
  ];
  for (const c of cases) {
    const p = await loadPanel({ mainSource: c.source });
    try {
      await p.settle();
      const text = p.$('bootText').textContent;
      assert.ok(text.startsWith(FAILURE), `${c.name}: ${text}`);
      assert.ok(c.check(text.slice(FAILURE.length)), `${c.name}: ${text}`);
      assert.equal(classOf(p, 'bootView'), 'page', c.name);
      assert.equal(classOf(p, 'loginView'), 'page hidden', c.name);
      assert.equal(classOf(p, 'mainView'), 'hidden', c.name);
    } finally {
      await p.close();
    }
  }
});

test('a load failure brings the boot view back and leaves the other views alone', async (t) => {
  const p = await open(t, {
    mainSource: `
      document.getElementById('bootView').setAttribute('class', 'page hidden extra');
      document.getElementById('loginView').setAttribute('class', 'page');
      throw new Error('late failure');`,
  });
  assert.equal(classOf(p, 'bootView'), 'page');
  assert.equal(classOf(p, 'loginView'), 'page');
  assert.ok(p.$('bootText').textContent.startsWith(FAILURE + 'Error: late failure'));
});

test('an unhandled rejection during start-up replaces the boot text', async (t) => {
  const cases = [
    { name: 'error', source: 'Promise.reject(new Error("启动失败"));', check: (d) => d.startsWith('Error: 启动失败\n') },
    { name: 'plain text', source: 'Promise.reject("连不上");', check: (d) => d === '连不上' },
    { name: 'from an async start-up', source: 'async function start() { await null; throw new TypeError("坏了"); }\nstart();', check: (d) => d.startsWith('TypeError: 坏了') },
  ];
  for (const c of cases) {
    const p = await loadPanel({ mainSource: c.source });
    try {
      await p.settle();
      const text = p.$('bootText').textContent;
      assert.ok(text.startsWith(FAILURE) && c.check(text.slice(FAILURE.length)), `${c.name}: ${text}`);
      assert.equal(classOf(p, 'bootView'), 'page');
      assert.deepEqual(p.consoleErrors, [], 'the loader reports it, the engine does not repeat it');
    } finally {
      await p.close();
    }
  }
});

test('an unhandled rejection after start-up writes one console entry and changes nothing', async (t) => {
  const p = await open(t, {});
  await p.runUntil(() => classOf(p, 'loginView') === 'page', { what: 'the sign-in view' });
  const before = p.document.body.innerHTML;
  const reason = new p.window.Error('后台失败');
  p.window.Promise.reject(reason);
  await p.settle();
  assert.deepEqual(p.consoleErrors, [['Orvella', reason]]);
  assert.equal(p.document.body.innerHTML, before);
  assert.equal(p.$('bootText').textContent, '正在加载…');
});
