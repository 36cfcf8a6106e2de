'use strict';
// The page is the contract between the markup and the program: ids, classes,
// attribute values, texts and tooltips, and a style sheet the host engine can draw.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { JSDOM } = require('jsdom');
const { PLUGIN } = require('./harness');

const html = fs.readFileSync(path.join(PLUGIN, 'index.html'), 'utf8');
const { document } = new JSDOM(html).window;
const $ = (id) => document.getElementById(id);
const texts = (selector, attr) => [...document.querySelectorAll(selector)].map((e) => [e.getAttribute(attr), e.textContent]);

test('text files are UTF-8 without a byte-order mark, with line feeds only', () => {
  for (const name of ['index.html', 'boot.js', 'main.js']) {
    const bytes = fs.readFileSync(path.join(PLUGIN, name));
    assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], name);
    assert.equal(bytes.includes(0x0d), false, name);
    assert.equal(Buffer.from(bytes.toString('utf8'), 'utf8').equals(bytes), true, name);
  }
});

test('three views in order, then the loader', () => {
  const children = [...document.body.children];
  assert.deepEqual(children.map((e) => e.id || e.tagName), ['bootView', 'loginView', 'mainView', 'SCRIPT']);
  assert.deepEqual(children.slice(0, 3).map((e) => e.getAttribute('class')), ['page', 'page hidden', 'hidden']);
  assert.equal(children[3].getAttribute('src'), 'boot.js');
  assert.equal(document.querySelectorAll('script').length, 1);
  assert.equal(document.querySelector('meta[charset]').getAttribute('charset').toLowerCase(), 'utf-8');
});

test('elements with their classes and first contents', () => {
  const cases = [
    ['bootText', 'muted', '正在加载…'],
    ['loginError', 'error-text', ''],
    ['loginButton', 'cta', '登录'],
    ['registerLink', 'link', '去网站注册'],
    ['avatar', 'avatar', 'O'],
    ['userName', 'user-name', ''],
    ['serverLabel', 'server-tag', ''],
    ['creditValue', null, '0'],
    ['refreshButton', 'icon-btn', '↻'],
    ['logoutButton', 'icon-btn', '⏻'],
    ['sourceCard', 'card', null],
    ['previewMeta', 'muted', ''],
    ['previewBox', 'preview', null],
    ['previewImage', 'hidden', ''],
    ['previewEmpty', 'preview-empty', null],
    ['previewHint', null, ''],
    ['paneGenerate', null, null],
    ['referenceRow', 'row clickable', null],
    ['referenceSwitch', 'switch', ''],
    ['enhanceButton', 'tool', '✨ 智能补全'],
    ['styleButton', 'tool', '🔍 反推风格'],
    ['paneLayer', 'card hidden', null],
    ['taskCard', 'task idle', null],
    ['taskTitle', 'task-title grow', ''],
    ['taskTime', 'muted', ''],
    ['taskDetail', 'task-detail', ''],
    ['taskBar', 'bar', ''],
    ['primaryButton', 'cta', '生成'],
    ['primaryLabel', null, '生成'],
    ['costLabel', 'muted', ''],
  ];
  for (const [id, classes, text] of cases) {
    const element = $(id);
    assert.ok(element, id);
    assert.equal(document.querySelectorAll('#' + id).length, 1, id);
    assert.equal(element.getAttribute('class'), classes, id);
    if (text !== null) assert.equal(element.textContent, text, id);
  }
  assert.equal($('previewImage').tagName, 'IMG');
  assert.equal($('previewImage').hasAttribute('src'), false, 'no picture at start');
  assert.equal($('primaryLabel').tagName, 'SPAN');
  assert.equal($('creditValue').tagName, 'SPAN');
  assert.equal($('registerLink').parentElement.textContent, '还没有账号？去网站注册');
  assert.equal($('creditValue').parentElement.textContent, '0 点');
  assert.equal($('referenceSwitch').children.length, 1);
  assert.equal($('referenceSwitch').children[0].getAttribute('class'), 'knob');
  assert.equal($('previewEmpty').querySelector('.preview-icon').textContent, '▣');
  assert.equal($('taskBar').parentElement.getAttribute('class'), 'track');
});

test('inputs, the prompt box and the model list', () => {
  const cases = [
    ['usernameInput', 'INPUT', 'text', '岫笺用户名'],
    ['passwordInput', 'INPUT', 'password', '岫笺密码'],
    ['promptInput', 'TEXTAREA', null, '描述想要的画面，例如：把背景换成黄昏海边，保持人物不变'],
  ];
  for (const [id, tag, type, placeholder] of cases) {
    assert.equal($(id).tagName, tag, id);
    assert.equal($(id).getAttribute('type'), type, id);
    assert.equal($(id).getAttribute('placeholder'), placeholder, id);
  }
  assert.equal($('modelSelect').tagName, 'SELECT');
  assert.equal($('modelSelect').children.length, 0);
  for (const option of document.querySelectorAll('option')) assert.ok(option.hasAttribute('value'));
});

test('views hold their fixed texts', () => {
  const login = $('loginView');
  assert.equal(login.querySelector('.brand .logo').getAttribute('src'), 'icons/plugin@2x.png');
  assert.equal(login.querySelector('.brand .brand-title').textContent, 'Orvella AI');
  assert.equal(login.querySelector('.brand .brand-sub').textContent, '登录岫笺账号，在 Photoshop 里直接生图和智能分层');
  assert.deepEqual([...login.querySelectorAll('.field .label')].map((e) => e.textContent), ['账号', '密码']);
  assert.equal(document.querySelector('#bootView .brand-title').textContent, 'Orvella AI');
  assert.equal(document.querySelector('#sourceCard .row .grow.label').textContent, '图片来源');
  assert.match($('referenceRow').textContent, /参考图片来源\s*关闭后只按文字生成/);
  const layer = $('paneLayer');
  assert.equal(layer.children[0].textContent, '把图片拆成可编辑的图层');
  assert.deepEqual([...layer.querySelectorAll('.flow > *')].map((e) => [e.getAttribute('class'), e.textContent.replace(/\s+/g, ' ').trim()]), [
    ['flow-item', '1 AI 识别'], ['flow-arrow', '›'], ['flow-item', '2 透明主体'], ['flow-arrow', '›'], ['flow-item', '3 补全背景'],
  ]);
  assert.equal(layer.querySelector('.flow + .muted').textContent, '结果按原位置插入：背景在下、主体在上');
  const modelCard = $('modelSelect').parentElement;
  assert.deepEqual([...modelCard.querySelectorAll('.label')].map((e) => e.textContent), ['模型', '清晰度']);
});

test('the segmented controls and the presets carry the values the program compares', () => {
  assert.deepEqual(texts('.tab', 'data-tab'), [['generate', 'AI 生图'], ['layer', '智能分层']]);
  assert.deepEqual(texts('.src', 'data-source'), [['document', '当前画面'], ['file', '本地图片']]);
  assert.deepEqual(texts('.res', 'data-res'), [['low', '1K'], ['medium', '2K'], ['high', '4K']]);
  for (const cls of ['tab', 'src', 'res']) assert.equal(document.querySelector('.' + cls).parentElement.getAttribute('class'), 'seg', cls);
  assert.deepEqual(texts('.chip', 'data-prompt'), [
    ['把背景换成干净的影棚纯色背景，保持主体不变', '换背景'],
    ['提升清晰度和细节，修复噪点和模糊，保持构图和内容不变', '高清修复'],
    ['改成精致的二次元插画风格，保持构图和人物姿态', '插画风'],
    ['调整为电影感光影和调色，保持内容不变', '电影感'],
  ]);
  assert.equal(document.querySelector('.chip').parentElement.getAttribute('class'), 'chips');
});

test('tooltips', () => {
  assert.deepEqual([...document.querySelectorAll('[title]')].map((e) => [e.id || e.getAttribute('class'), e.getAttribute('title')]), [
    ['credit', '岫笺点数'],
    ['refreshButton', '刷新点数'],
    ['logoutButton', '退出登录'],
    ['enhanceButton', '输入一句简单需求，AI 补全风格、构图、光线等细节'],
    ['styleButton', '识别图片来源（当前画面或本地图片）的风格，反推提示词'],
  ]);
});

test('one style sheet, within what the host engine draws', () => {
  const sheets = document.querySelectorAll('style');
  assert.equal(sheets.length, 1);
  assert.equal(sheets[0].parentElement, document.head);
  assert.equal(document.querySelectorAll('link, [style]').length, 0);
  assert.equal(document.querySelectorAll('label[for]').length, 0, 'the host ignores label for');
  for (const element of document.querySelectorAll('*')) {
    for (const attr of element.getAttributeNames()) assert.ok(!/^on/i.test(attr), `${attr} on ${element.tagName}`);
  }
  const css = sheets[0].textContent.replace(/\/\*[\s\S]*?\*\//g, '');
  const forbidden = [
    [/display\s*:\s*(inline-)?grid/i, 'grid'],
    [/(^|[\s;{])(row-|column-)?gap\s*:/i, 'gap'],
    [/animation|@keyframes/i, 'animation'],
    [/transition/i, 'transition'],
    [/(^|[\s;{])font\s*:/i, 'font shorthand'],
    [/display\s*:\s*(table|contents|list-item)/i, 'unsupported display'],
  ];
  for (const [pattern, what] of forbidden) assert.doesNotMatch(css, pattern, what);
});

test('texts of any length wrap inside their boxes instead of running out of them', () => {
  // A stack trace, a service's error detail and a picked file's name have no
  // spaces to break at; each must still break somewhere.
  const { window } = new JSDOM(html, { pretendToBeVisual: true });
  const cases = [
    ['bootText', 'pre-wrap'],
    ['taskDetail', 'pre-wrap'],
    ['previewHint', null],
  ];
  for (const [id, whiteSpace] of cases) {
    const style = window.getComputedStyle(window.document.getElementById(id));
    assert.ok(style.wordBreak === 'break-all' || style.overflowWrap === 'anywhere', id);
    if (whiteSpace) assert.equal(style.whiteSpace, whiteSpace, `${id} keeps line breaks`);
  }
  window.close();
});

test('state classes look as they should', async () => {
  const { window } = new JSDOM(html, { pretendToBeVisual: true });
  const d = window.document;
  const style = (selectorOrElement) => window.getComputedStyle(typeof selectorOrElement === 'string' ? d.querySelector(selectorOrElement) : selectorOrElement);
  // hidden wins over every display rule
  for (const id of ['mainView', 'loginView', 'previewImage', 'paneLayer']) assert.equal(style('#' + id).display, 'none', id);
  d.querySelector('.header').classList.add('hidden');
  assert.equal(style('.header').display, 'none');
  const card = d.getElementById('taskCard');
  const cases = [
    ['task idle', 'none', null],
    ['task running', 'block', 'rgb(255, 199, 129)'],
    ['task done', 'block', 'rgb(92, 214, 150)'],
    ['task warn', 'block', 'rgb(255, 199, 129)'],
    ['task error', 'block', 'rgb(255, 120, 120)'],
  ];
  for (const [classes, display, barColour] of cases) {
    card.setAttribute('class', classes);
    assert.equal(style(card).display, display, classes);
    if (barColour) assert.equal(style('#taskBar').backgroundColor, barColour, classes);
  }
  card.setAttribute('class', 'task error');
  assert.equal(style('#taskDetail').color, 'rgb(255, 156, 156)');
  const res = d.querySelector('.res');
  res.classList.add('active');
  assert.equal(style(res).color, 'rgb(255, 213, 154)');
  assert.equal(style(res).backgroundColor, 'rgb(29, 42, 63)');
  res.classList.add('off');
  assert.equal(style(res).opacity, '0.3');
  const button = d.getElementById('primaryButton');
  button.classList.add('disabled');
  assert.equal(style(button).opacity, '0.45');
  const sw = d.getElementById('referenceSwitch');
  sw.classList.add('on');
  assert.equal(style(sw).backgroundColor, 'rgb(240, 165, 74)');
  assert.equal(style(sw.firstElementChild).marginLeft, '16px');
  assert.equal(style('body').backgroundColor, 'rgb(11, 17, 28)');
  assert.equal(style('#loginError').color, 'rgb(255, 138, 138)');
  window.close();
});
