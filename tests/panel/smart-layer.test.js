'use strict';
// Smart layering: the plan the text model answers, the prompt of every planned layer,
// the parallel edits and how their results are stacked, end to end through the page,
// the simulated host and the stub service.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession, dataUrlBytes, codecs } = require('./job-session');

const plain = (value) => JSON.parse(JSON.stringify(value));
const layer = (name, role, x, y, width, height) => ({ name, role, x, y, width, height });
const region = (role, name, x, y, width, height) => ({ role, name, rect: { x, y, width, height } });
const plan = (...layers) => JSON.stringify({ layers });

const SUBJECT = layer('猫', 'subject', 0.2, 0.1, 0.5, 0.8);
const BACKGROUND = layer('草地', 'background', 0, 0, 1, 1);

test('plan answers are read leniently where it is safe and strictly where it is not', async (t) => {
  const s = await openSession(t);
  const cat = region('subject', '猫', 0.2, 0.1, 0.5, 0.8);
  const grass = region('background', '草地', 0, 0, 1, 1);
  const cases = [
    { what: 'a plain plan', answer: plan(SUBJECT, BACKGROUND), regions: [cat, grass] },
    { what: 'a json fence', answer: '```json\n' + plan(SUBJECT, BACKGROUND) + '\n```', regions: [cat, grass] },
    { what: 'a JSON fence', answer: '```JSON\n' + plan(SUBJECT) + '\n```\n', regions: [cat] },
    { what: 'a fence of another language', answer: '```js\n' + plan(SUBJECT) + '\n```', regions: [] },
    { what: 'prose before the JSON', answer: '好的，分层如下：' + plan(SUBJECT), regions: [] },
    { what: 'prose after the JSON', answer: plan(SUBJECT) + '\n希望有帮助', regions: [] },
    { what: 'a bare list', answer: JSON.stringify([SUBJECT, BACKGROUND]), regions: [cat, grass] },
    { what: 'elements instead of layers', answer: JSON.stringify({ elements: [SUBJECT] }), regions: [cat] },
    { what: 'layers null falls back to elements', answer: JSON.stringify({ layers: null, elements: [SUBJECT] }), regions: [cat] },
    { what: 'an empty layers list hides elements', answer: JSON.stringify({ layers: [], elements: [SUBJECT] }), regions: [] },
    { what: 'layers not a list', answer: JSON.stringify({ layers: { 0: SUBJECT } }), regions: [] },
    { what: 'not JSON at all', answer: '我看不清这张图', regions: [] },
    { what: 'a JSON text', answer: '"layers"', regions: [] },
    { what: 'JSON null', answer: 'null', regions: [] },
    {
      what: 'the box from rect, role and name from the item',
      answer: JSON.stringify([{ name: ' 人物 ', role: 'subject', x: 0.9, y: 0.9, width: 0.5, height: 0.5, rect: { x: 0.1, y: 0.2, width: 0.3, height: 0.4, role: 'background', name: 'x' } }]),
      regions: [region('subject', '人物', 0.1, 0.2, 0.3, 0.4)],
    },
    { what: 'a list as rect gives no box', answer: JSON.stringify([{ ...SUBJECT, rect: [0.1, 0.1, 0.2, 0.2] }]), regions: [] },
    {
      what: 'numbers written as texts',
      answer: JSON.stringify([{ role: 'background', x: '0', y: '0.25', width: '1', height: ' 0.75 ' }]),
      regions: [region('background', '背景', 0, 0.25, 1, 0.75)],
    },
    {
      what: 'boxes inside and outside the picture',
      answer: JSON.stringify([
        layer('a', 'object', 0.5, 0, 0.5, 1),
        layer('b', 'object', 0.5, 0, 0.6, 1),
        layer('c', 'object', 0.1, 0.1, 0, 0.5),
        layer('d', 'object', 0.1, -0.1, 0.5, 0.5),
        layer('e', 'object', 'left', 0, 0.5, 0.5),
        layer('f', 'object', 0.1, 0.1, 0.2, { v: 1 }),
        { name: 'g', role: 'object', y: 0, width: 0.5, height: 0.5 },
        layer('h', 'object', null, false, 0.5, 0.5),
      ]),
      regions: [region('object', 'a', 0.5, 0, 0.5, 1), region('object', 'h', 0, 0, 0.5, 0.5)],
    },
    {
      what: 'unknown roles become objects, blank names take the role name',
      answer: JSON.stringify([
        { ...SUBJECT, role: 'Subject', name: '' },
        { ...BACKGROUND, name: '   ' },
        { ...SUBJECT, role: undefined, name: 7 },
      ]),
      regions: [region('background', '背景', 0, 0, 1, 1), region('object', '元素', 0.2, 0.1, 0.5, 0.8), region('object', '元素', 0.2, 0.1, 0.5, 0.8)],
    },
    { what: 'items that are not objects are skipped', answer: JSON.stringify([null, 3, 'subject', SUBJECT]), regions: [cat] },
    {
      what: 'three objects alone: the first two',
      answer: JSON.stringify([layer('1', 'object', 0, 0, 0.1, 0.1), layer('2', 'object', 0, 0, 0.2, 0.2), layer('3', 'object', 0, 0, 0.3, 0.3)]),
      regions: [region('object', '1', 0, 0, 0.1, 0.1), region('object', '2', 0, 0, 0.2, 0.2)],
    },
    {
      what: 'background listed first, three objects: subject, background, the first two objects',
      answer: JSON.stringify([layer('1', 'object', 0, 0, 0.1, 0.1), BACKGROUND, layer('2', 'object', 0, 0, 0.2, 0.2), SUBJECT, layer('3', 'object', 0, 0, 0.3, 0.3)]),
      regions: [cat, grass, region('object', '1', 0, 0, 0.1, 0.1), region('object', '2', 0, 0, 0.2, 0.2)],
    },
    {
      what: 'a second subject stays among the rest with its role',
      answer: JSON.stringify([SUBJECT, layer('狗', 'subject', 0.5, 0.5, 0.5, 0.5), BACKGROUND]),
      regions: [cat, grass, region('subject', '狗', 0.5, 0.5, 0.5, 0.5)],
    },
  ];
  for (const c of cases) {
    assert.deepEqual(plain(s.main.parseRegions(c.answer)), c.regions, c.what);
  }
});

test('each region gets the fixed line and its role text; only a subject gets its location, in thousandths', async (t) => {
  const s = await openSession(t);
  const { regionPrompt, ROLE_PROMPTS } = s.main;
  const subject = regionPrompt(region('subject', '不进提示词的名字', 0.1, 0.0625, 1, 0.33349));
  const lines = subject.split('\n');
  assert.equal(lines.length, 3);
  assert.equal(lines[1], ROLE_PROMPTS.subject);
  assert.ok(lines[2].includes('x=0.100, y=0.063, width=1.000, height=0.333'), lines[2]);
  assert.ok(!subject.includes('不进提示词的名字'));
  for (const role of ['background', 'object']) {
    const text = regionPrompt(region(role, '不进提示词的名字', 0.1, 0.2, 0.3, 0.4));
    assert.deepEqual(text.split('\n'), [lines[0], ROLE_PROMPTS[role]], role);
    assert.ok(!/x=|不进提示词的名字/.test(text), role);
  }
  assert.deepEqual(Object.keys(ROLE_PROMPTS).sort(), ['background', 'object', 'subject']);
  assert.deepEqual(plain(s.main.ROLE_NAMES), { subject: '主体', background: '背景', object: '元素' });
});

test('the plan request is one paragraph whose JSON example has the agreed shape', async (t) => {
  const s = await openSession(t);
  const text = s.main.LAYER_PLAN_PROMPT;
  assert.ok(!/\n/.test(text));
  const example = JSON.parse(text.slice(text.indexOf('{'), text.lastIndexOf('}') + 1));
  assert.deepEqual(Object.keys(example), ['layers']);
  assert.deepEqual(example.layers.map((l) => Object.keys(l)), [
    ['name', 'role', 'x', 'y', 'width', 'height'],
    ['name', 'role', 'x', 'y', 'width', 'height'],
  ]);
  assert.deepEqual(example.layers, [layer('主体', 'subject', 0, 0, 0, 0), layer('背景', 'background', 0, 0, 0, 0)]);
  assert.ok(!text.includes('instruction"'), 'the example has no instruction member');
});

test('a document is split into a background below and a subject on top, from the preview plan and full-size edits', async (t) => {
  const s = await openSession(t, { documents: [{ width: 800, height: 600, fill: [40, 120, 40] }] });
  const id = s.host.activeDocumentId();
  s.svc.setChat(plan(SUBJECT, BACKGROUND));
  s.p.click(s.p.document.querySelector('.tab[data-tab="layer"]'));
  // The job reads neither the prompt box nor the reference switch.
  s.prompt('');
  s.p.click('referenceRow');
  const card = await s.runJob('primaryButton');
  assert.deepEqual(s.stages(), [
    ['读取图片', '正在读取图片来源…'],
    ['分析画面', 'AI 正在识别主体与背景…'],
    ['生成 2 个图层', '猫、草地，通常需要 1 到几分钟'],
    ['插入图层', '背景在下、主体在上…'],
    ['完成，已插入 2 个新图层', '可在图层面板里继续调整'],
  ]);
  assert.equal(card.kind, 'task done');

  const [chat] = s.chats();
  const content = chat.json.messages.at(-1).content;
  assert.deepEqual(content.map((part) => part.type), ['text', 'image_url']);
  assert.equal(content[0].text, s.main.LAYER_PLAN_PROMPT);
  assert.ok(content[1].image_url.url.startsWith('data:image/jpeg;base64,'));
  assert.deepEqual(dataUrlBytes(content[1].image_url.url), Buffer.from(s.host.tempFile('orvi-preview.jpg')));

  // Every region uploads the same full source; prompts follow the regions.
  const edits = s.edits();
  const expected = plain(s.main.parseRegions(plan(SUBJECT, BACKGROUND))).map((r) => s.main.regionPrompt(r));
  assert.deepEqual(edits.map((e) => e.multipart.fields.find(([n]) => n === 'prompt')[1]).sort(), expected.sort());
  for (const edit of edits) {
    assert.deepEqual(Buffer.from(edit.multipart.file.bytes), Buffer.from(s.host.tempFile('orvi-source.png')));
    assert.equal(edit.multipart.fieldNames.includes('background'), false);
  }
  // The chat answer came before any edit.
  assert.ok(chat.seq < Math.min(...edits.map((e) => e.seq)));

  assert.deepEqual(s.host.layerNames(id), ['Orvella · 猫', 'Orvella · 草地', 'Background']);
  for (const l of s.host.layers(id).slice(0, 2)) {
    assert.deepEqual([l.bounds.left, l.bounds.top, l.bounds.right, l.bounds.bottom].map((v) => v <= 0 || v >= 600), [true, true, true, true], l.name);
  }
});

// A picture with a white frame around a coloured centre: the host's background
// removal clears the frame, the centre tells the pictures apart.
function framed(rgb) {
  const data = new Uint8Array(40 * 40 * 4);
  for (let y = 0; y < 40; y++) {
    for (let x = 0; x < 40; x++) {
      const inner = x >= 10 && x < 30 && y >= 10 && y < 30;
      data.set(inner ? [...rgb, 255] : [255, 255, 255, 255], (y * 40 + x) * 4);
    }
  }
  return Buffer.from(codecs.encodePng({ width: 40, height: 40, data })).toString('base64');
}

test('results are matched to their regions by position, not by the order they finish', async (t) => {
  const s = await openSession(t, { documents: [{ width: 400, height: 400 }] });
  const id = s.host.activeDocumentId();
  s.svc.setChat(plan(SUBJECT, BACKGROUND));
  // The first submission to arrive is the slowest to finish.
  s.svc.queueImagePlan({ polls: 4, items: [{ b64_json: framed([250, 0, 0]) }] }, { polls: 0, items: [{ b64_json: framed([0, 0, 250]) }] });
  s.p.click(s.p.document.querySelector('.tab[data-tab="layer"]'));
  s.p.click('primaryButton');
  await s.p.runUntil(() => s.edits().length === 2, { what: 'both edits in flight' });
  assert.equal(s.host.layerNames(id).length, 1, 'nothing is placed before every edit has delivered');
  await s.p.runUntil(() => !s.state.busy, { what: 'the job' });
  assert.equal(s.card().kind, 'task done', s.card().detail);
  const slow = s.edits()[0].multipart.fields.find(([n]) => n === 'prompt')[1];
  const slowName = slow.split('\n').length === 3 ? 'Orvella · 猫' : 'Orvella · 草地';
  const fastName = slowName === 'Orvella · 猫' ? 'Orvella · 草地' : 'Orvella · 猫';
  const byName = Object.fromEntries(s.host.layers(id).map((l) => [l.name, l.id]));
  assert.deepEqual(s.host.layerPixel(id, byName[slowName], 200, 200).slice(0, 3), [250, 0, 0]);
  assert.deepEqual(s.host.layerPixel(id, byName[fastName], 200, 200).slice(0, 3), [0, 0, 250]);
});

test('transparency is asked only for a subject on a model that can deliver it, and removal follows the result', async (t) => {
  const TRANSPARENT_MODEL = 'sunburst-2.5-image';
  const opaquePng = Buffer.from(codecs.solidPng(32, 32, [200, 100, 50, 255])).toString('base64');
  // Raw base64 of a JPEG starts with "/", which reads as an address: send it as a data URL.
  const jpeg = 'data:image/jpeg;base64,' + Buffer.from(codecs.encodeJpeg({ width: 32, height: 32, data: new Uint8Array(32 * 32 * 4).fill(180) }, { quality: 80 })).toString('base64');
  const cases = [
    { what: 'a model without transparency', model: 'gpt-image-2', answer: null, transparent: [], removed: ['Orvella · 猫', 'Orvella · 按钮'] },
    { what: 'a transparent PNG', model: TRANSPARENT_MODEL, answer: null, transparent: ['subject'], removed: ['Orvella · 按钮'] },
    { what: 'an opaque PNG', model: TRANSPARENT_MODEL, answer: opaquePng, transparent: ['subject'], removed: ['Orvella · 猫', 'Orvella · 按钮'] },
    { what: 'a JPEG', model: TRANSPARENT_MODEL, answer: jpeg, transparent: ['subject'], removed: ['Orvella · 猫', 'Orvella · 按钮'] },
  ];
  const s = await openSession(t, {
    channel: {
      imageModelGroups: [{ id: 'gpt-image-2', name: 'GPT Image 2' }, { id: TRANSPARENT_MODEL, name: 'Sunburst' }],
      availableModels: ['gpt-image-2', TRANSPARENT_MODEL],
    },
  });
  s.svc.setChat(plan(BACKGROUND, layer('按钮', 'object', 0.1, 0.1, 0.2, 0.1), SUBJECT));
  s.p.click(s.p.document.querySelector('.tab[data-tab="layer"]'));
  for (const c of cases) {
    const doc = s.host.addDocument({ width: 300, height: 200 });
    s.p.choose('modelSelect', c.model);
    s.svc.setImagePlan(c.answer ? { mode: 'direct', items: [{ b64_json: c.answer }] } : { mode: 'direct' });
    s.svc.clearLog();
    s.host.clearLog();
    const card = await s.runJob('primaryButton');
    assert.equal(card.title, '完成，已插入 3 个新图层', `${c.what}: ${card.detail}`);
    // Background lowest, then objects, subject on top.
    assert.deepEqual(s.host.layerNames(doc.id), ['Orvella · 猫', 'Orvella · 按钮', 'Orvella · 草地', 'Background'], c.what);
    const transparentEdits = s.edits().filter((e) => e.multipart.fieldNames.includes('background'));
    assert.equal(transparentEdits.length, c.transparent.length, c.what);
    for (const edit of transparentEdits) {
      const prompt = edit.multipart.fields.find(([n]) => n === 'prompt')[1];
      assert.ok(prompt.startsWith(s.main.TRANSPARENT_PROMPT + '\n\n'), c.what);
      assert.equal(prompt.split('\n\n').pop().split('\n').length, 3, 'the subject prompt');
    }
    const ids = Object.fromEntries(s.host.layers(doc.id).map((l) => [l.id, l.name]));
    const removed = s.host.ops('batchPlay').map((call) => ids[call.descriptors[0]._target[0]._id]);
    assert.deepEqual(removed.sort(), c.removed.slice().sort(), c.what);
    s.host.closeDocument(doc.id);
  }
});

test('the first failed region fails the job and nothing is placed; the other edits run to their end', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 300 }] });
  const id = s.host.activeDocumentId();
  s.svc.setChat(plan(SUBJECT, BACKGROUND));
  s.svc.setImagePlan({ polls: 3 });
  s.svc.queueImagePlan({ states: ['failed'], message: '这一层没有生成出来' });
  s.p.click(s.p.document.querySelector('.tab[data-tab="layer"]'));
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.title, card.detail], ['task error', '没有完成', '这一层没有生成出来']);
  const other = s.svc.tasks.find((task) => task.status !== 'failed');
  await s.p.runUntil(() => s.svc.task(other.id).status === 'done', { what: 'the other edit finishing' });
  await s.p.settle();
  assert.deepEqual(s.host.layerNames(id), ['Background']);
  assert.ok(!s.host.modalCommands.includes('Orvella 插入图层'));
});

test('a plan without regions or a failed plan request ends the job before any edit', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 300 }] });
  s.p.click(s.p.document.querySelector('.tab[data-tab="layer"]'));
  const cases = [
    { chat: () => s.svc.setChat('```python\n' + plan(SUBJECT) + '\n```'), detail: 'AI 没有识别出可分离的主体或背景，请重试' },
    { chat: () => s.svc.setChat(plan(layer('x', 'subject', 0.5, 0.5, 0.6, 0.6))), detail: 'AI 没有识别出可分离的主体或背景，请重试' },
    { chat: () => s.svc.fault({ kind: 'envelope', path: '/api/v1/chat/completions', msg: '文本模型繁忙' }), detail: '文本模型繁忙' },
  ];
  for (const c of cases) {
    c.chat();
    const card = await s.runJob('primaryButton');
    assert.deepEqual([card.kind, card.detail], ['task error', c.detail]);
  }
  assert.equal(s.edits().length, 0);
});

test('a failed background removal ends with a warning naming the layer', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 300 }] });
  const id = s.host.activeDocumentId();
  s.svc.setChat(plan(SUBJECT, BACKGROUND));
  s.svc.setImagePlan({ mode: 'direct' });
  s.host.failRemoveBackground('Orvella · 猫');
  s.p.click(s.p.document.querySelector('.tab[data-tab="layer"]'));
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.title, card.detail], ['task warn', '完成，已插入 2 个新图层', '「Orvella · 猫」自动去背景失败，可在属性面板点「移除背景」']);
  assert.deepEqual(s.host.layerNames(id), ['Orvella · 猫', 'Orvella · 草地', 'Background']);
});

test('a second subject is rendered as a subject and ends on top; of an answer with two images only the first is used', async (t) => {
  const s = await openSession(t, { documents: [{ width: 400, height: 400 }] });
  const id = s.host.activeDocumentId();
  s.svc.setChat(plan(SUBJECT, BACKGROUND, layer('狗', 'subject', 0.5, 0.25, 0.5, 0.75)));
  s.svc.setImagePlan({ mode: 'direct', items: [{ b64_json: framed([250, 0, 0]) }, { b64_json: framed([0, 0, 250]) }] });
  s.p.click(s.p.document.querySelector('.tab[data-tab="layer"]'));
  const card = await s.runJob('primaryButton');
  assert.deepEqual([card.kind, card.title], ['task done', '完成，已插入 3 个新图层'], card.detail);
  assert.deepEqual(s.host.layerNames(id), ['Orvella · 狗', 'Orvella · 猫', 'Orvella · 草地', 'Background']);
  for (const l of s.host.layers(id).slice(0, 3)) {
    assert.deepEqual(s.host.layerPixel(id, l.id, 200, 200).slice(0, 3), [250, 0, 0], l.name);
  }
  const prompts = s.edits().map((e) => e.multipart.fields.find(([n]) => n === 'prompt')[1]);
  const dog = prompts.find((text) => text.includes('x=0.500, y=0.250, width=0.500, height=0.750'));
  assert.ok(dog, 'the second subject has its own location line');
  assert.equal(dog.split('\n')[1], s.main.ROLE_PROMPTS.subject);
  // Subjects ask for background removal on this model; the background does not.
  const names = Object.fromEntries(s.host.layers(id).map((l) => [l.id, l.name]));
  const removed = s.host.ops('batchPlay').map((call) => names[call.descriptors[0]._target[0]._id]);
  assert.deepEqual(removed.sort(), ['Orvella · 狗', 'Orvella · 猫']);
});
