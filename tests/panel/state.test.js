'use strict';
// The panel's state record, its stored settings, and what render, the cost
// estimate, the preview box and showLogin put on the page.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { loadPanel } = require('./harness');

const SERVER = 'https://orvella.qzvt.site';

async function open(t, options = {}) {
  const p = await loadPanel({ server: SERVER, ...options });
  t.after(() => p.close());
  await p.settle();
  return p;
}

// Puts models into the select the way the account code does (option elements
// with values) and the channel into state.
function useChannel(p, channel, selected) {
  const select = p.$('modelSelect');
  while (select.firstChild) select.removeChild(select.firstChild);
  for (const group of channel.imageModelGroups || []) {
    const option = p.document.createElement('option');
    option.value = group.id;
    option.textContent = group.id;
    select.appendChild(option);
  }
  if (selected !== undefined) select.value = selected;
  p.main.state.channel = channel;
}

const active = (p, cls, attr) => [...p.document.querySelectorAll('.' + cls)].filter((e) => e.classList.contains('active')).map((e) => e.getAttribute(attr));
const dimmed = (p) => [...p.document.querySelectorAll('.res')].filter((e) => e.classList.contains('off')).map((e) => e.getAttribute('data-res'));
const hidden = (p, id) => p.$(id).classList.contains('hidden');

describe('state from local storage', () => {
  test('first start with empty storage', async (t) => {
    const p = await open(t);
    const { state } = p.main;
    assert.deepEqual(
      { server: state.server, token: state.token, channel: state.channel, file: state.file, busy: state.busy, tab: state.tab, source: state.source, resolution: state.resolution, useReference: state.useReference },
      { server: SERVER, token: '', channel: null, file: null, busy: false, tab: 'generate', source: 'document', resolution: 'low', useReference: true },
    );
    p.main.render();
    assert.deepEqual(active(p, 'tab', 'data-tab'), ['generate']);
    assert.deepEqual(active(p, 'src', 'data-source'), ['document']);
    assert.deepEqual(active(p, 'res', 'data-res'), ['low']);
    assert.deepEqual(dimmed(p), []);
    assert.ok(p.$('referenceSwitch').classList.contains('on'));
    assert.equal(hidden(p, 'paneGenerate'), false);
    assert.equal(hidden(p, 'paneLayer'), true);
    assert.equal(hidden(p, 'sourceCard'), false);
    assert.equal(p.$('primaryLabel').textContent, '参考图片生成');
    assert.equal(p.window.localStorage.length, 0, 'nothing is written by starting or drawing');
  });

  test('stored values under their exact keys', async (t) => {
    const cases = [
      [{ 'orvi.useReference': 'false' }, { useReference: false }],
      [{ 'orvi.useReference': 'true' }, { useReference: true }],
      [{ 'orvi.useReference': 'FALSE' }, { useReference: true }],
      [{ 'orvi.useReference': 'False' }, { useReference: true }],
      [{ 'orvi.useReference': '' }, { useReference: true }],
      [{ useReference: 'false', 'orvi.usereference': 'false' }, { useReference: true }],
      [{ 'orvi.tab': 'layer' }, { tab: 'layer' }],
      [{ 'orvi.tab': '' }, { tab: 'generate' }],
      [{ 'orvi.tab': 'chat' }, { tab: 'generate' }],
      [{ 'orvi.resolution': 'medium' }, { resolution: 'medium' }],
      [{ 'orvi.resolution': 'high' }, { resolution: 'high' }],
      [{ 'orvi.resolution': '' }, { resolution: 'low' }],
      [{ tab: 'layer', resolution: 'high' }, { tab: 'generate', resolution: 'low' }],
    ];
    for (const [stored, expected] of cases) {
      const p = await loadPanel({ server: SERVER, localStorage: stored });
      try {
        for (const [field, value] of Object.entries(expected)) assert.equal(p.main.state[field], value, `${JSON.stringify(stored)} → ${field}`);
      } finally {
        await p.close();
      }
    }
  });

  test('the layer tab and a switched-off reference draw their own panes and labels', async (t) => {
    const cases = [
      [{ 'orvi.tab': 'layer' }, { generate: false, layer: true, source: true, label: '开始智能分层' }],
      [{ 'orvi.tab': 'layer', 'orvi.useReference': 'false' }, { generate: false, layer: true, source: true, label: '开始智能分层' }],
      [{ 'orvi.useReference': 'false' }, { generate: true, layer: false, source: false, label: '生成新图层' }],
    ];
    for (const [stored, expected] of cases) {
      const p = await loadPanel({ server: SERVER, localStorage: stored });
      try {
        p.main.render();
        const seen = { generate: !hidden(p, 'paneGenerate'), layer: !hidden(p, 'paneLayer'), source: !hidden(p, 'sourceCard'), label: p.$('primaryLabel').textContent };
        assert.deepEqual(seen, expected, JSON.stringify(stored));
        assert.equal(p.$('referenceSwitch').classList.contains('on'), stored['orvi.useReference'] !== 'false');
        assert.deepEqual(active(p, 'tab', 'data-tab'), [p.main.state.tab]);
      } finally {
        await p.close();
      }
    }
  });

  test('an unreadable local storage starts with the defaults', async (t) => {
    const denied = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
    const p = await open(t, { globals: { localStorage: denied } });
    const { state } = p.main;
    assert.deepEqual([state.tab, state.resolution, state.useReference], ['generate', 'low', true]);
  });
});

describe('resolution and models', () => {
  const MODELS = {
    imageModelGroups: [
      { id: 'two', qualities: ['low', 'medium'] },
      { id: 'upper', qualities: ['medium', 'high'] },
      { id: 'any', qualities: [] },
      { id: 'plain' },
    ],
  };

  test('a stored tier the model lacks is corrected for the model, not in storage', async (t) => {
    const p = await open(t, { localStorage: { 'orvi.resolution': 'high' } });
    useChannel(p, MODELS, 'two');
    p.main.render();
    assert.equal(p.main.state.resolution, 'low');
    assert.deepEqual(active(p, 'res', 'data-res'), ['low']);
    assert.deepEqual(dimmed(p), ['high']);
    assert.equal(p.window.localStorage.getItem('orvi.resolution'), 'high');
  });

  test('a model starting at 2K moves the low tier up', async (t) => {
    const p = await open(t);
    useChannel(p, MODELS, 'upper');
    p.main.render();
    assert.equal(p.main.state.resolution, 'medium');
    assert.deepEqual(active(p, 'res', 'data-res'), ['medium']);
    assert.deepEqual(dimmed(p), ['low']);
  });

  test('qualities of the selected model, or all three tiers', async (t) => {
    const p = await open(t);
    const cases = [
      [MODELS, 'two', ['low', 'medium']],
      [MODELS, 'upper', ['medium', 'high']],
      [MODELS, 'any', ['low', 'medium', 'high']],
      [MODELS, 'plain', ['low', 'medium', 'high']],
      [{ imageModelGroups: [{ id: 'two', qualities: ['high'] }, { id: 'two', qualities: ['low'] }] }, 'two', ['high']],
      [{}, '', ['low', 'medium', 'high']],
    ];
    for (const [channel, selected, expected] of cases) {
      useChannel(p, channel, selected);
      assert.deepEqual([...p.main.modelQualities()], expected, `${selected}`);
    }
    p.main.state.channel = null;
    assert.deepEqual([...p.main.modelQualities()], ['low', 'medium', 'high']);
    assert.deepEqual([...p.main.RESOLUTIONS], ['low', 'medium', 'high']);
  });

  test('the text model: the default when the service still has it, else the first', async (t) => {
    const p = await open(t);
    const cases = [
      [{ textModelGroups: [{ id: 'a' }, { id: 'b' }], defaultTextModel: 'b' }, 'b'],
      [{ textModelGroups: [{ id: 'a' }, { id: 'b' }], defaultTextModel: 'gone' }, 'a'],
      [{ textModelGroups: [{ id: 'a' }] }, 'a'],
      [{ textModelGroups: [], defaultTextModel: 'b' }, ''],
      [{ defaultTextModel: 'b' }, ''],
      [{ textModelGroups: [{ id: '' }, { id: 'b' }] }, ''],
      [null, ''],
    ];
    for (const [channel, expected] of cases) {
      p.main.state.channel = channel;
      assert.equal(p.main.textModel(), expected, JSON.stringify(channel));
    }
  });
});

describe('cost estimate', () => {
  const channel = (extra) => ({ imageModelGroups: [{ id: 'm' }, { id: 'n' }], textModelGroups: [{ id: 't' }], ...extra });

  test('prices by model and tier', async (t) => {
    const p = await open(t);
    const cases = [
      [[{ model: 'm@medium', credits: 8 }, { model: 'm', credits: 5 }], 'medium', 8],
      [[{ model: 'm@medium', credits: 8 }, { model: 'm', credits: 5 }], 'high', 5],
      [[{ model: 'm@low', credits: 0 }, { model: 'm', credits: 5 }], 'low', 0],
      [[{ model: 'm@low' }, { model: 'm', credits: 5 }], 'low', 5],
      [[{ model: 'm', credits: 5 }, { model: 'm', credits: 7 }], 'low', 5],
      [[{ model: 'M', credits: 5 }], 'low', 0],
      [[{ model: 'm', credits: '6' }], '', 6],
      [[], 'low', 0],
    ];
    for (const [modelCosts, quality, expected] of cases) {
      p.main.state.channel = channel({ modelCosts });
      assert.equal(p.main.lookupCost('m', quality), expected, `${JSON.stringify(modelCosts)} @ ${quality}`);
    }
    p.main.state.channel = null;
    assert.equal(p.main.lookupCost('m', 'low'), 0);
  });

  test('the label under the button', async (t) => {
    const p = await open(t);
    const cases = [
      { name: 'generate, price 10, multiplier 2', tab: 'generate', costs: [{ model: 'm', credits: 10 }], multipliers: { low: 2 }, label: '预计消耗 20 点' },
      { name: 'layer tab adds the text model and two layers', tab: 'layer', costs: [{ model: 'm', credits: 10 }, { model: 't', credits: 3 }], multipliers: { low: 2 }, label: '预计消耗 43 点（按 2 层估算）' },
      { name: 'the tier price counts', tab: 'generate', resolution: 'high', costs: [{ model: 'm@high', credits: 12 }, { model: 'm', credits: 1 }], label: '预计消耗 12 点' },
      { name: 'missing multiplier', tab: 'generate', costs: [{ model: 'm', credits: 10 }], label: '预计消耗 10 点' },
      { name: 'multiplier 0.5', tab: 'generate', costs: [{ model: 'm', credits: 10 }], multipliers: { low: 0.5 }, label: '预计消耗 10 点' },
      { name: 'multiplier -3', tab: 'generate', costs: [{ model: 'm', credits: 10 }], multipliers: { low: -3 }, label: '预计消耗 10 点' },
      { name: 'multiplier 2.7', tab: 'generate', costs: [{ model: 'm', credits: 10 }], multipliers: { low: 2.7 }, label: '预计消耗 20 点' },
      { name: 'multiplier as text', tab: 'generate', costs: [{ model: 'm', credits: 10 }], multipliers: { low: '3' }, label: '预计消耗 30 点' },
      { name: 'multiplier not a number', tab: 'generate', costs: [{ model: 'm', credits: 10 }], multipliers: { low: 'x' }, label: '预计消耗 10 点' },
      { name: 'only low counts', tab: 'generate', resolution: 'high', costs: [{ model: 'm', credits: 10 }], multipliers: { low: 1, high: 5 }, label: '预计消耗 10 点' },
      { name: 'shortest decimal form', tab: 'generate', costs: [{ model: 'm', credits: 2.5 }], label: '预计消耗 2.5 点' },
      { name: 'free tier empties the label', tab: 'generate', costs: [{ model: 'm@low', credits: 0 }, { model: 'm', credits: 5 }], label: '' },
      { name: 'layer tab with only a text price', tab: 'layer', costs: [{ model: 't', credits: 3 }], label: '预计消耗 3 点（按 2 层估算）' },
    ];
    for (const c of cases) {
      p.main.state.tab = c.tab;
      p.main.state.resolution = c.resolution || 'low';
      useChannel(p, channel({ modelCosts: c.costs, imageReasoningMultipliers: c.multipliers }), 'm');
      p.$('costLabel').textContent = 'before';
      p.main.updateCost();
      assert.equal(p.$('costLabel').textContent, c.label, c.name);
    }
  });

  test('no model selected leaves the label; no channel empties it', async (t) => {
    const p = await open(t);
    p.$('costLabel').textContent = '预计消耗 7 点';
    p.main.updateCost();
    assert.equal(p.$('costLabel').textContent, '预计消耗 7 点');
    useChannel(p, { imageModelGroups: [{ id: 'm' }] }, 'm');
    p.main.state.channel = null;
    p.main.render();
    assert.equal(p.$('costLabel').textContent, '');
  });
});

describe('preview box', () => {
  const source = (length, extra) => ({ preview: new Uint8Array(length).fill(0x41), previewType: 'image/jpeg', ...extra });

  test('shows the picture as a data URL with its size and selection', async (t) => {
    const p = await open(t);
    const cases = [
      [source(3, { width: 1200, height: 800, rect: { left: 0, top: 0, right: 1200, bottom: 800 } }), '1200 × 800 · 选区'],
      [source(3, { width: 640, height: 480 }), '640 × 480'],
      [source(3, { width: 0, height: 0 }), ''],
      [source(3, { width: null, height: null }), ''],
    ];
    for (const [picture, meta] of cases) {
      p.main.resetPreview();
      p.main.showPreview(picture);
      assert.equal(p.$('previewImage').getAttribute('src'), 'data:image/jpeg;base64,QUFB');
      assert.equal(hidden(p, 'previewImage'), false);
      assert.equal(hidden(p, 'previewEmpty'), true);
      assert.equal(p.$('previewMeta').textContent, meta);
    }
  });

  test('up to 8 MiB is shown; anything larger, or nothing, leaves the box as it was', async (t) => {
    const p = await open(t);
    const limit = 8 * 1024 * 1024;
    p.main.showPreview(source(limit, { width: 1, height: 2, previewType: 'image/png' }));
    const shown = p.$('previewImage').getAttribute('src');
    assert.equal(shown.length, 'data:image/png;base64,'.length + Math.ceil(limit / 3) * 4);
    for (const picture of [source(limit + 1, { width: 5, height: 5 }), { previewType: 'image/png', width: 5, height: 5 }, null]) {
      p.main.showPreview(picture);
      assert.equal(p.$('previewImage').getAttribute('src'), shown);
      assert.equal(p.$('previewMeta').textContent, '1 × 2');
      assert.equal(hidden(p, 'previewImage'), false);
    }
  });

  test('reset shows the hint for the current source and keeps the picture hidden', async (t) => {
    const p = await open(t);
    p.main.showPreview(source(3, { width: 2, height: 2 }));
    const cases = [
      ['document', null, '点击读取当前画面；有选区时只取选区'],
      ['file', null, '点击选择 PNG / JPG 图片'],
      ['file', { name: '猫.png' }, '猫.png'],
      ['document', { name: '猫.png' }, '点击读取当前画面；有选区时只取选区'],
    ];
    for (const [sourceName, file, hint] of cases) {
      p.main.state.source = sourceName;
      p.main.state.file = file;
      p.main.resetPreview();
      assert.equal(p.$('previewHint').textContent, hint);
      assert.equal(hidden(p, 'previewImage'), true);
      assert.equal(hidden(p, 'previewEmpty'), false);
      assert.equal(p.$('previewMeta').textContent, '');
      assert.equal(p.$('previewImage').getAttribute('src'), 'data:image/jpeg;base64,QUFB', 'hidden, not cleared');
    }
  });
});

describe('showLogin', () => {
  const KEY = 'orvi.token:' + SERVER;

  test('clears the token and its stored entry, and shows the message', async (t) => {
    const p = await open(t, { secureStorage: { [KEY]: 'tok-1', 'orvi.token:https://test.orvella.qzvt.site': 'tok-2' } });
    await p.runUntil(() => !hidden(p, 'mainView') || !hidden(p, 'loginView'), { what: 'start-up' });
    p.main.state.token = 'tok-1';
    p.main.showLogin('登录已过期，请重新登录');
    assert.equal(p.main.state.token, '');
    assert.equal(p.$('loginError').textContent, '登录已过期，请重新登录');
    assert.deepEqual([hidden(p, 'bootView'), hidden(p, 'mainView'), hidden(p, 'loginView')], [true, true, false]);
    await p.settle();
    assert.equal(p.host.secureText(KEY), undefined);
    assert.equal(p.host.secureText('orvi.token:https://test.orvella.qzvt.site'), 'tok-2', 'the other server keeps its sign-in');
    p.main.showLogin();
    assert.equal(p.$('loginError').textContent, '');
  });

  test('switches at once while the storage is slow, and a refused removal changes nothing', async (t) => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const p = await open(t, { secureStorage: { [KEY]: 'tok' }, hostOptions: { defer: () => gate } });
    // Start-up is still waiting for the stored token.
    assert.equal(hidden(p, 'bootView'), false);
    p.main.showLogin('会话已结束');
    assert.deepEqual([hidden(p, 'bootView'), hidden(p, 'mainView'), hidden(p, 'loginView')], [true, true, false]);
    p.host.fail('secureStorage.removeItem', new Error('refused'));
    release();
    await p.settle();
    assert.equal(p.$('loginError').textContent, '会话已结束');
    assert.deepEqual(p.consoleErrors.filter((e) => String(e[0]).startsWith('Uncaught')), []);
  });
});

describe('service and file texts stay text', () => {
  test('markup in a file name, a sign-in message, a model id or a cost is never parsed', async (t) => {
    const p = await open(t);
    const markup = '<img src=x onerror="window.hit=1"><b>粗</b>';
    p.main.state.source = 'file';
    p.main.state.file = { name: markup };
    p.main.resetPreview();
    p.main.showLogin(markup);
    p.main.showPreview({ preview: new Uint8Array([1]), previewType: 'image/png', width: markup, height: 1 });
    for (const id of ['previewHint', 'loginError', 'previewMeta']) {
      assert.equal(p.$(id).children.length, 0, id);
      assert.ok(p.$(id).textContent.includes(markup), id);
    }
    assert.equal(p.window.hit, undefined);
  });
});
