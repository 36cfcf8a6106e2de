'use strict';
// Image generation from the prompt box: with the source picture as reference (an
// edit) or from text alone, end to end through the page, the simulated host and the
// stub service.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession, codecs } = require('./job-session');

const READING = ['读取图片', '正在读取图片来源…'];
const GENERATING = ['AI 生成中', '通常需要 30 秒到几分钟，可以继续在 PS 里做别的事'];
const INSERTING = ['插入图层', '正在把结果放回文档…'];
const field = (request, name) => {
  const found = request.multipart.fields.find(([n]) => n === name);
  return found ? found[1] : undefined;
};

test('with the reference on, the document is read, sent as an edit and the result placed over it', async (t) => {
  const s = await openSession(t, { documents: [{ width: 800, height: 600, fill: [30, 60, 90] }] });
  const id = s.host.activeDocumentId();
  s.prompt('  换成黄昏海边，保持人物不变\n');
  const card = await s.runJob('primaryButton');
  assert.deepEqual(s.stages(), [READING, GENERATING, INSERTING, ['完成，已插入 1 个新图层', '可在图层面板里继续调整']]);
  assert.equal(card.kind, 'task done');
  const [edit] = s.edits();
  assert.deepEqual(edit.multipart.fieldNames, ['model', 'prompt', 'n', 'response_format', 'output_format', 'quality', 'resolution', 'size', 'image']);
  assert.deepEqual(
    ['model', 'prompt', 'resolution', 'size'].map((n) => field(edit, n)),
    ['gpt-image-2', '换成黄昏海边，保持人物不变', 'low', '1024x768'],
  );
  assert.equal(field(edit, 'background'), undefined);
  assert.equal(s.p.$('previewMeta').textContent, '800 × 600');
  const [layer] = s.host.layers(id);
  assert.equal(layer.name, 'AI 生图 · 换成黄昏海边，保持人物不变');
  assert.deepEqual([layer.bounds.left, layer.bounds.top, layer.bounds.right, layer.bounds.bottom], [0, 0, 800, 600]);
  // The prompt box is read, never written.
  assert.equal(s.p.$('promptInput').value, '  换成黄昏海边，保持人物不变\n');
});

test('with the reference off, the prompt alone goes out, sized like the active document, and no source is read', async (t) => {
  const s = await openSession(t, {
    documents: [{ width: 1920, height: 1080 }],
    channel: { systemPrompt: '  请遵守社区规范。 \n' },
  });
  const id = s.host.activeDocumentId();
  // A local file chosen as source plays no part in text-only generation.
  s.host.setPickedFile('ref.png', codecs.solidPng(10, 10, [0, 0, 0, 255]));
  s.p.click(s.p.document.querySelector('.src[data-source="file"]'));
  await s.p.settle();
  s.p.click('referenceRow');
  s.host.clearLog();
  s.prompt('一只在雪地里奔跑的狐狸');
  s.clearStages();
  await s.runJob('primaryButton');
  assert.deepEqual(s.stages().slice(0, 2), [GENERATING, INSERTING]);
  const [generation] = s.generations();
  assert.equal(generation.contentType, 'application/json');
  assert.deepEqual(generation.jsonKeys, ['model', 'prompt', 'n', 'quality', 'resolution', 'size', 'response_format', 'output_format']);
  assert.deepEqual(generation.json, {
    model: 'gpt-image-2',
    prompt: '请遵守社区规范。\n\n一只在雪地里奔跑的狐狸',
    n: 1,
    quality: 'low',
    resolution: 'low',
    size: '1536x864',
    response_format: 'b64_json',
    output_format: 'png',
  });
  assert.equal(s.edits().length, 0);
  assert.deepEqual(s.host.ops('file.read', 'duplicate').filter((e) => e.op === 'duplicate' || e.name === 'ref.png'), []);
  assert.deepEqual(s.host.layerNames(id), ['AI 生图 · 一只在雪地里奔跑的狐狸', 'Background']);
});

test('a family without known sizes sends no size, and an empty model list sends an empty model id', async (t) => {
  const s = await openSession(t, {
    documents: [{ width: 500, height: 500 }],
    channel: {
      imageModelGroups: [{ id: 'sd-xl', name: 'Stable' }],
      availableModels: ['sd-xl'],
    },
  });
  s.p.click('referenceRow');
  s.prompt('城市夜景');
  await s.runJob('primaryButton');
  assert.equal(s.generations()[0].json.model, 'sd-xl');
  assert.equal('size' in s.generations()[0].json, false);

  s.svc.channel.imageModelGroups = [];
  s.svc.channel.availableModels = [];
  await s.runJob('refreshButton');
  await s.p.runUntil(() => s.p.$('modelSelect').value === '', { what: 'the emptied model list' });
  const layersBefore = s.host.layerNames(s.host.activeDocumentId());
  const card = await s.runJob('primaryButton');
  assert.equal(s.generations()[1].json.model, '');
  // The service's answer decides the outcome.
  assert.equal(card.kind, 'task error');
  assert.ok(card.detail.length > 0);
  assert.deepEqual(s.host.layerNames(s.host.activeDocumentId()), layersBefore);
});

test('layer names take the first 16 characters of the trimmed prompt, unchanged', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 300 }] });
  const id = s.host.activeDocumentId();
  s.svc.setImagePlan({ mode: 'direct' });
  const cases = [
    { prompt: '把背景换成干净的影棚纯色背景保持主体不变并提升清晰度和细节修复', name: 'AI 生图 · 把背景换成干净的影棚纯色背景保持' },
    { prompt: '一只橘猫。', name: 'AI 生图 · 一只橘猫。' },
    { prompt: '\u3000 first line\nsecond line goes on\t', name: 'AI 生图 · first line\nsecon' },
    { prompt: 'sixteen chars ok', name: 'AI 生图 · sixteen chars ok' },
    // An emoji straddling the cut is left out whole, never halved.
    { prompt: '十五个字的提示词里面有一只小猫咪🐱在睡觉', name: 'AI 生图 · 十五个字的提示词里面有一只小猫咪' },
  ];
  for (const c of cases) {
    s.prompt(c.prompt);
    await s.runJob('primaryButton');
    assert.equal(s.host.layerNames(id)[0], c.name);
  }
});

test('several images from one answer are all placed, numbered in the answer order, in both modes', async (t) => {
  const s = await openSession(t, { maxEdge: 0 });
  // Four images of different colours, so each layer shows which answer item it came from.
  const items = [50, 100, 150, 200].map((r) => ({ b64_json: Buffer.from(codecs.solidPng(100, 100, [r, 0, 0, 255])).toString('base64') }));
  s.svc.setImagePlan({ items });
  s.prompt('四宫格');
  for (const reference of [true, false]) {
    const id = s.host.addDocument({ width: 400, height: 400 }).id;
    if (s.state.useReference !== reference) s.p.click('referenceRow');
    const card = await s.runJob('primaryButton');
    assert.equal(card.title, '完成，已插入 4 个新图层');
    const layers = s.host.layers(id).slice(0, 4).reverse();
    assert.deepEqual(layers.map((l) => l.name), ['AI 生图 · 四宫格 · 1', 'AI 生图 · 四宫格 · 2', 'AI 生图 · 四宫格 · 3', 'AI 生图 · 四宫格 · 4']);
    assert.deepEqual(layers.map((l) => s.host.layerPixel(id, l.id, 200, 200)[0]), [50, 100, 150, 200]);
    s.host.closeDocument(id);
  }
});

test('an empty prompt fails before anything is read or sent', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 300 }] });
  for (const prompt of ['', '   ', '\u3000\n\t\uFEFF']) {
    s.prompt(prompt);
    s.clearStages();
    s.host.clearLog();
    const card = await s.runJob('primaryButton');
    assert.deepEqual([card.kind, card.title, card.detail], ['task error', '没有完成', '请填写提示词']);
    assert.deepEqual(s.stages(), [['没有完成', '请填写提示词']]);
    assert.deepEqual(s.host.modalCommands, []);
  }
  assert.equal(s.edits().length + s.generations().length, 0);
});

test('a failed image task ends the job with its message and leaves the document untouched', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 300 }] });
  const id = s.host.activeDocumentId();
  s.svc.setImagePlan({ final: 'failed', message: '内容不符合规范' });
  s.prompt('换个背景');
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.title, card.detail], ['task error', '没有完成', '内容不符合规范']);
  assert.deepEqual(s.host.layerNames(id), ['Background']);
  assert.ok(!s.host.modalCommands.includes('Orvella 插入图层'));
});
