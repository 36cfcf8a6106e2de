'use strict';
// The panel's look in Chromium at its docked size: screenshots of each view and card kept under
// test-artifacts/browser/, the palette checked on the computed styles of the key elements, and no
// horizontal overflow at the smallest panel size.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { openSession } = require('./session');

const hex = (h) => {
  const n = parseInt(h.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
};
const alpha = (h, a) => {
  const n = parseInt(h.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
};

let s;
test.before(async () => { s = await openSession(); });
test.after(async () => { if (s) await s.close(); });

// Each row: a selector in the panel, a computed style property, the colour it must have.
async function checkPalette(rows) {
  const actual = await s.panel.evaluate((list) => list.map(([sel, prop]) => {
    const el = document.querySelector(sel);
    return el ? getComputedStyle(el)[prop] : `no element ${sel}`;
  }), rows);
  assert.deepEqual(
    rows.map(([sel, prop], i) => `${sel} ${prop} ${actual[i]}`),
    rows.map(([sel, prop, want]) => `${sel} ${prop} ${want}`),
  );
}

function pngSize(file) {
  const b = fs.readFileSync(file);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

// The panel scrolls like any page; `focus` brings the element the picture is about into view.
async function shot(name, focus) {
  if (focus) await s.panel.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'center' }), focus);
  const file = await s.screenshot(name);
  assert.deepEqual(pngSize(file), [300, 560], `${name} screenshot at the docked size`);
}

// Resizes the docked panel with the preview's size menu, as a person trying it would.
async function panelSize(width, height) {
  await s.page.selectOption('#panelSize', `${width}x${height}`);
  await s.panel.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
}

// Every displayed element must end inside the panel's width, and the page must not scroll sideways.
async function horizontalOverflow() {
  return s.panel.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    if (document.documentElement.scrollWidth > width) out.push(`page scrolls to ${document.documentElement.scrollWidth}px`);
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > width + 0.5 || r.left < -0.5) out.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return out;
  });
}

async function atMinimumSize(what) {
  await panelSize(260, 360);
  try {
    assert.deepEqual(await horizontalOverflow(), [], `${what} at 260 × 360`);
  } finally {
    await panelSize(300, 560);
  }
}

test('sign-in view: screenshot, palette, no overflow at the minimum size', async () => {
  await shot('1-sign-in');
  await checkPalette([
    ['body', 'backgroundColor', hex('#0b111c')],
    ['body', 'color', hex('#e9eef6')],
    ['#loginView .brand-title', 'color', hex('#f7f9fd')],
    ['#loginView .brand-sub', 'color', hex('#8492a8')],
    ['#usernameInput', 'backgroundColor', hex('#0a1019')],
    ['#usernameInput', 'color', hex('#e9eef6')],
    ['#registerLink', 'color', hex('#ffc781')],
    ['#loginButton', 'backgroundColor', hex('#f5b765')],
    ['#loginButton', 'backgroundImage', `linear-gradient(135deg, ${hex('#ffd9a0')}, ${hex('#f0a54a')})`],
    ['#loginButton', 'color', hex('#1d1205')],
    ['#loginError', 'color', hex('#ff8a8a')],
  ]);
  await s.panel.focus('#usernameInput');
  await checkPalette([['#usernameInput', 'borderTopColor', hex('#ffc781')]]);
  await atMinimumSize('the sign-in view');
});

test('main view: screenshot, palette of header, cards, segments, switch and chips, no overflow', async () => {
  await s.signIn();
  await shot('2-main', '.header');
  await checkPalette([
    ['.card', 'backgroundColor', hex('#111a29')],
    ['#userName', 'color', hex('#f7f9fd')],
    ['#avatar', 'backgroundColor', hex('#24324a')],
    ['#avatar', 'color', hex('#ffd59a')],
    ['.credit', 'color', hex('#ffd59a')],
    ['#serverLabel', 'color', hex('#8492a8')],
    ['.seg', 'backgroundColor', hex('#0a1019')],
    ['.tab.active', 'backgroundColor', hex('#1d2a3f')],
    ['.tab.active', 'color', hex('#ffd59a')],
    ['.tab:not(.active)', 'color', hex('#8492a8')],
    ['#previewBox', 'backgroundColor', hex('#0a1019')],
    ['.preview-icon', 'color', hex('#4c5b74')],
    ['.chip', 'color', hex('#b7c2d4')],
    ['.tool', 'color', hex('#ffd59a')],
    ['#referenceSwitch', 'backgroundColor', hex('#f0a54a')],
    ['#referenceSwitch .knob', 'backgroundColor', hex('#fff7ea')],
    ['#primaryButton', 'color', hex('#1d1205')],
  ]);
  await s.panel.click('#referenceRow');
  try {
    await checkPalette([
      ['#referenceSwitch', 'backgroundColor', hex('#2a3549')],
      ['#referenceSwitch .knob', 'backgroundColor', hex('#8492a8')],
    ]);
  } finally {
    await s.panel.click('#referenceRow');
  }
  await s.panel.click('.tab[data-tab="layer"]');
  try {
    await checkPalette([
      ['.flow-num', 'color', hex('#ffc781')],
      ['.flow-text', 'color', hex('#b7c2d4')],
      ['.flow-arrow', 'color', hex('#4c5b74')],
      ['.flow-item', 'backgroundColor', hex('#0a1019')],
    ]);
    await atMinimumSize('the layer tab');
  } finally {
    await s.panel.click('.tab[data-tab="generate"]');
  }
  await atMinimumSize('the main view');
});

test('running, done and error cards: screenshots, palette, no overflow', async () => {
  const { panel, service } = s;
  // A task that stays running for a few polls, so the running card can be seen.
  service.queueImagePlan({ polls: 5 });
  await panel.fill('#promptInput', '海边的灯塔，晚霞');
  const seen = await panel.evaluate(() => window.testOutcomes.length);
  await panel.click('#primaryButton');
  await panel.waitForFunction(() => document.getElementById('taskCard').className === 'task running'
    && document.getElementById('taskTitle').textContent === 'AI 生成中');
  await shot('3-running', '#taskCard');
  await checkPalette([
    ['#taskCard', 'backgroundColor', hex('#111a29')],
    ['#taskTitle', 'color', hex('#f7f9fd')],
    ['#taskDetail', 'color', hex('#8492a8')],
    ['#taskBar', 'backgroundColor', hex('#ffc781')],
  ]);
  await panel.waitForFunction((n) => window.testOutcomes.length > n, seen, { timeout: 120000 });
  assert.equal(await panel.evaluate(() => window.testOutcomes[window.testOutcomes.length - 1].kind), 'done');
  await shot('4-done', '#taskCard');
  await checkPalette([
    ['#taskBar', 'backgroundColor', hex('#5cd696')],
    ['#taskCard', 'borderTopColor', alpha('#5cd696', 0.35)],
  ]);

  // A long unbroken message must wrap inside the card, not push the panel wider.
  const message = `生成失败：上游接口返回错误 https://example.invalid/${'x'.repeat(120)}`;
  service.queueImagePlan({ polls: 0, final: 'failed', message });
  const verdict = await s.job('#primaryButton');
  assert.deepEqual(verdict, { kind: 'error', title: '没有完成', detail: message });
  await shot('5-error', '#taskCard');
  await checkPalette([
    ['#taskDetail', 'color', hex('#ff9c9c')],
    ['#taskBar', 'backgroundColor', hex('#ff7878')],
    ['#taskCard', 'borderTopColor', alpha('#ff7878', 0.4)],
  ]);
  await atMinimumSize('the error card');
  assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  assert.deepEqual(s.browser.escaped, []);
});

test('warning card after a failed background removal; disabled button and dimmed tier', async () => {
  const { panel } = s;
  await s.host((h) => h.failRemoveBackground(true));
  await panel.click('.tab[data-tab="layer"]');
  let verdict;
  try {
    const seen = await panel.evaluate(() => window.testOutcomes.length);
    await panel.click('#primaryButton');
    // While the job runs the button keeps its place and only fades.
    await panel.waitForFunction(() => document.getElementById('primaryButton').classList.contains('disabled'));
    assert.equal(await panel.evaluate(() => getComputedStyle(document.getElementById('primaryButton')).opacity), '0.45');
    await panel.waitForFunction((n) => window.testOutcomes.length > n, seen, { timeout: 120000 });
    verdict = await panel.evaluate(() => window.testOutcomes[window.testOutcomes.length - 1]);
  } finally {
    await s.host((h) => h.failRemoveBackground(false));
  }
  assert.equal(verdict.kind, 'warn');
  assert.equal(verdict.title, '完成，已插入 2 个新图层');
  assert.equal(verdict.detail, '「Orvella · 主体」自动去背景失败，可在属性面板点「移除背景」');
  await shot('6-warn', '#taskCard');
  await checkPalette([
    ['#taskBar', 'backgroundColor', hex('#ffc781')],
    ['#taskCard', 'borderTopColor', alpha('#ffc781', 0.4)],
    ['#primaryButton', 'opacity', '1'],
  ]);
  assert.equal(await panel.evaluate(() => document.getElementById('taskBar').getBoundingClientRect().width),
    await panel.evaluate(() => document.querySelector('#taskCard .track').getBoundingClientRect().width));
  await atMinimumSize('the warning card');
  await panel.click('.tab[data-tab="generate"]');

  // A model without 4K dims that tier to 30 %.
  await panel.selectOption('#modelSelect', 'nano-banana-pro');
  try {
    await checkPalette([['.res[data-res="high"]', 'opacity', '0.3'], ['.res[data-res="low"]', 'opacity', '1']]);
  } finally {
    await panel.selectOption('#modelSelect', 'gpt-image-2');
  }
  assert.deepEqual(s.pageErrors.map((e) => e.message), []);
});
