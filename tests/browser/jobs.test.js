'use strict';
// The jobs in Chromium, end to end: the real panel in the preview page, the simulated host drawing
// its documents, the stub service answering. Results are checked in the document's own pixels.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession } = require('./session');

let s;
test.before(async () => {
  s = await openSession();
  await s.signIn();
});
test.after(async () => {
  if (s) await s.close();
});

// Drags a rectangle with the preview's selection tool from one document point to another.
async function dragSelection(from, to) {
  const { page } = s;
  await page.click('#selectTool');
  const box = await page.locator('#docCanvas').boundingBox();
  const size = await s.host((h) => { const d = h.document(h.activeDocumentId()); return { w: d.width, h: d.height }; });
  const at = (p) => [box.x + (p.x / size.w) * box.width, box.y + (p.y / size.h) * box.height];
  await page.mouse.move(...at(from));
  await page.mouse.down();
  await page.mouse.move(...at({ x: (from.x + to.x) / 2, y: (from.y + to.y) / 2 }));
  await page.mouse.move(...at(to));
  await page.mouse.up();
  await page.click('#selectTool');
}

test('generation with a reference lands exactly over the selection drawn in the document', async () => {
  const { panel } = s;
  const docId = await s.host((h) => h.activeDocumentId());
  await dragSelection({ x: 300, y: 200 }, { x: 700, y: 500 });
  const sel = await s.host((h, id) => h.document(id).selection, docId);
  assert.ok(sel && sel.right - sel.left > 300 && sel.bottom - sel.top > 200, `selection drawn: ${JSON.stringify(sel)}`);
  await s.host((h, id, preview) => { preview.testBefore = h.composite(id).data.slice(); }, docId);

  const prompt = '把灯塔改成黄昏里的红色灯塔，海面加一点波光';
  await panel.fill('#promptInput', prompt);
  assert.equal(await panel.evaluate(() => document.getElementById('referenceSwitch').classList.contains('on')), true);
  const verdict = await s.job('#primaryButton');
  assert.deepEqual(verdict, { kind: 'done', title: '完成，已插入 1 个新图层', detail: '可在图层面板里继续调整' });

  const layers = await s.host((h, id) => h.layers(id), docId);
  assert.equal(layers.length, 2);
  assert.equal(layers[0].name, `AI 生图 · ${prompt.slice(0, 16)}`);
  assert.deepEqual(
    [layers[0].bounds.left, layers[0].bounds.top, layers[0].bounds.right, layers[0].bounds.bottom],
    [sel.left, sel.top, sel.right, sel.bottom],
  );

  // In pixels: the new layer covers every pixel of the selection's corners and edges and nothing
  // one pixel outside; the composite changed only inside the rectangle.
  const probe = await s.host((h, a) => {
    const [id, layerId, r] = a;
    const alpha = (x, y) => h.layerPixel(id, layerId, x, y)[3];
    return {
      inside: [[r.left, r.top], [r.right - 1, r.top], [r.left, r.bottom - 1], [r.right - 1, r.bottom - 1]].map(([x, y]) => alpha(x, y)),
      outside: [[r.left - 1, r.top], [r.right, r.top], [r.left, r.top - 1], [r.left, r.bottom], [r.right, r.bottom]].map(([x, y]) => alpha(x, y)),
    };
  }, [docId, layers[0].id, sel]);
  assert.deepEqual(probe.inside, [255, 255, 255, 255]);
  assert.deepEqual(probe.outside, [0, 0, 0, 0, 0]);
  const { changedInside, changedOutside } = await s.host((h, a, preview) => {
    const [id, r] = a;
    const before = preview.testBefore;
    const { width, data: after } = h.composite(id);
    const count = { changedInside: 0, changedOutside: 0 };
    for (let i = 0; i < after.length; i += 4) {
      const x = (i / 4) % width, y = Math.floor(i / 4 / width);
      const inRect = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      if (after[i] !== before[i] || after[i + 1] !== before[i + 1] || after[i + 2] !== before[i + 2]) {
        count[inRect ? 'changedInside' : 'changedOutside']++;
      }
    }
    return count;
  }, [docId, sel]);
  assert.equal(changedOutside, 0);
  assert.ok(changedInside > 0);

  // The preview's canvas shows what the host holds.
  await s.page.waitForFunction(([id]) => {
    const p = document.getElementById('panelFrame').contentWindow.orvellaPreview.host;
    const c = document.getElementById('docCanvas').getContext('2d');
    return p.layers(id).length === 2 && [[5, 5], [400, 300], [650, 450]].every(([x, y]) => {
      const a = c.getImageData(x, y, 1, 1).data;
      const b = p.pixel(id, x, y);
      return a[0] === b[0] && a[1] === b[1] && a[2] === b[2];
    });
  }, [docId]);
});

test('smart layering puts the background lowest and the subject on top, with their names', async () => {
  const { panel } = s;
  const docId = await s.host((h) => h.addDocument({
    name: '人像',
    width: 640,
    height: 480,
    fill: [90, 140, 200],
    layers: [{ name: '背景', fill: [90, 140, 200] }, { name: '人物', rect: { left: 220, top: 120, right: 420, bottom: 460 }, fill: [230, 190, 150] }],
  }).id);
  await panel.click('.tab[data-tab="layer"]');
  let verdict;
  try {
    assert.equal(await panel.textContent('#primaryLabel'), '开始智能分层');
    verdict = await s.job('#primaryButton');
  } finally {
    await panel.click('.tab[data-tab="generate"]');
  }
  assert.equal(verdict.kind, 'done');
  assert.equal(verdict.title, '完成，已插入 2 个新图层');

  const names = await s.host((h, id) => h.layerNames(id), docId);
  assert.deepEqual(names, ['Orvella · 主体', 'Orvella · 背景', '人物', '背景']);
  // Both results cover the whole picture (no selection). The demo models deliver no real
  // transparency, so the subject, and only the subject, went through background removal.
  const layers = await s.host((h, id) => h.layers(id), docId);
  const bg = layers.find((l) => l.name === 'Orvella · 背景');
  assert.deepEqual([bg.bounds.left, bg.bounds.top, bg.bounds.right, bg.bounds.bottom], [0, 0, 640, 480]);
  const subject = layers.find((l) => l.name === 'Orvella · 主体');
  const removed = await s.host((h) => h.ops('batchPlay')
    .filter((e) => e.descriptors.some((d) => d._obj === 'removeBackground'))
    .map((e) => e.descriptors.find((d) => d._obj === 'select')._target[0]._id));
  assert.deepEqual(removed, [subject.id]);

  // In pixels: the subject covers the picture; hiding it with the eye in the preview's layer list
  // shows the generated background underneath, on the host and on the canvas alike.
  const at = [320, 240];
  const seen = await s.host((h, a) => ({
    composite: h.pixel(a.id, ...a.at),
    subject: h.layerPixel(a.id, a.subject, ...a.at),
    background: h.layerPixel(a.id, a.bg, ...a.at),
  }), { id: docId, at, subject: subject.id, bg: bg.id });
  assert.equal(seen.subject[3], 255);
  assert.deepEqual(seen.composite, seen.subject);
  assert.notDeepEqual(seen.background.slice(0, 3), seen.subject.slice(0, 3));
  await s.page.waitForFunction((id) => document.querySelector(`#layerList .eye[data-layer-id="${id}"]`), subject.id);
  await s.page.click(`#layerList .eye[data-layer-id="${subject.id}"]`);
  assert.deepEqual(await s.host((h, a) => h.pixel(a.id, ...a.at), { id: docId, at }), seen.background);
  await s.page.waitForFunction(([x, y, want]) => {
    const px = document.getElementById('docCanvas').getContext('2d').getImageData(x, y, 1, 1).data;
    return [0, 1, 2].every((i) => px[i] === want[i]);
  }, [...at, seen.background]);
  await s.page.click(`#layerList .eye[data-layer-id="${subject.id}"]`);
  assert.deepEqual(await s.host((h, a) => h.pixel(a.id, ...a.at), { id: docId, at }), seen.subject);
});

test('prompt expansion replaces the prompt box with the text model\'s answer', async () => {
  const { panel, service } = s;
  const answers = [];
  const { demoChat } = require('../../dev/service/demo');
  service.setChat((req) => { const a = demoChat(req); answers.push(a); return a; });
  try {
    await panel.fill('#promptInput', '一只橘猫');
    const verdict = await s.job('#enhanceButton');
    assert.deepEqual(verdict, { kind: 'done', title: '提示词已补全，可继续修改后生成', detail: '' });
    assert.equal(answers.length, 1);
    assert.equal(await panel.inputValue('#promptInput'), answers[0].trim());
    const sent = service.requestsTo('/api/v1/chat/completions').pop().json.messages;
    assert.match(JSON.stringify(sent), /用户需求：一只橘猫/);
  } finally {
    service.setChat(demoChat);
  }
});

test('a failed image task ends on an error card with the service\'s message', async () => {
  const { panel, service } = s;
  service.queueImagePlan({ polls: 0, final: 'failed', message: '内容不合规，已拒绝生成' });
  await panel.fill('#promptInput', '一片麦田');
  const verdict = await s.job('#primaryButton');
  assert.deepEqual(verdict, { kind: 'error', title: '没有完成', detail: '内容不合规，已拒绝生成' });
  assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  assert.deepEqual(s.browser.escaped, []);
});
