'use strict';
// The preview page's own controls, used as a person would: a new document from the toolbar, the
// document switcher, and the file-picker answer that the panel's "本地图片" source receives. A
// local-file result has no place of its own, so it must land fitted and centred in the document
// that is active when it is placed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { codecs } = require('../../dev/host');
const { openSession } = require('./session');

test('new document, switcher and a local file picked through the preview page', async (t) => {
  const s = await openSession();
  t.after(() => s.close());
  const { page, panel } = s;
  await s.signIn();

  const first = await s.host((h) => h.activeDocumentId());
  await page.fill('#newWidth', '900');
  await page.fill('#newHeight', '300');
  await page.click('#newDocButton');
  const second = await s.host((h) => h.activeDocumentId());
  assert.notEqual(second, first);
  assert.deepEqual(await s.host((h, id) => { const d = h.document(id); return [d.width, d.height]; }, second), [900, 300]);
  const listed = await page.$$eval('#docSwitcher option', (os_) => os_.map((o) => Number(o.value)));
  assert.deepEqual(listed, [first, second]);

  // Switching in the preview fronts the document in the host, as clicking its tab in Photoshop does.
  await page.selectOption('#docSwitcher', String(first));
  assert.equal(await s.host((h) => h.activeDocumentId()), first);
  await page.selectOption('#docSwitcher', String(second));
  assert.equal(await s.host((h) => h.activeDocumentId()), second);

  // A square picture as the file picker's answer.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvella-pick-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, '猫.png');
  fs.writeFileSync(file, Buffer.from(codecs.solidPng(64, 64, [200, 120, 40, 255])));
  await page.setInputFiles('#pickFileInput', file);
  await page.waitForFunction(() => /猫\.png/.test(document.getElementById('pickFileName').textContent));

  await panel.click('.src[data-source="file"]');
  await panel.waitForFunction(() => !document.getElementById('previewImage').classList.contains('hidden'));
  assert.deepEqual(await s.host((h) => h.ops('getFileForOpening').length), 1);

  await panel.fill('#promptInput', '把猫画成水彩');
  const verdict = await s.job('#primaryButton');
  assert.equal(verdict.kind, 'done');
  const upload = s.service.requestsTo('/api/v1/images/edits').pop().multipart.file;
  assert.equal(upload.filename, 'source.png');
  assert.deepEqual([...upload.bytes], [...fs.readFileSync(file)]);

  // The square result is fitted whole and centred in the 900 × 300 document.
  const layers = await s.host((h, id) => h.layers(id), second);
  assert.equal(layers.length, 2);
  const b = layers[0].bounds;
  assert.deepEqual([b.left, b.top, b.right, b.bottom], [300, 0, 600, 300]);
  assert.deepEqual(await s.host((h, id) => h.layers(id).length, first), 1, 'the other document is untouched');

  // A file that is no picture is refused by "打开图片…" in words a person reads, and opens nothing.
  const junk = path.join(dir, 'notes.png');
  fs.writeFileSync(junk, 'not a picture');
  const before = await s.host((h) => h.documents().length);
  await page.setInputFiles('#openImageInput', junk);
  await page.waitForFunction(() => document.getElementById('dockNote').textContent !== '');
  assert.equal(await page.textContent('#dockNote'), '打不开「notes.png」：只能打开 PNG 或 JPEG 图片。');
  assert.equal(await s.host((h) => h.documents().length), before);
  assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  assert.deepEqual(s.browser.escaped, []);
});

test('closing the captured document while its job runs: the result arrives whole in a new document', async (t) => {
  const s = await openSession();
  t.after(() => s.close());
  const { page, panel, service } = s;
  await s.signIn();
  const captured = await s.host((h) => h.activeDocumentId());
  // A few polls keep the job waiting on the service long enough to close the document by hand.
  service.queueImagePlan({ polls: 3 });
  await panel.fill('#promptInput', '关掉文档也不丢结果');
  const seen = await panel.evaluate(() => window.testOutcomes.length);
  await panel.click('#primaryButton');
  await panel.waitForFunction(() => document.getElementById('taskTitle').textContent === 'AI 生成中');
  await page.click('#closeDocButton');
  assert.equal(await s.host((h, id) => h.document(id).closed, captured), true);
  await page.waitForFunction(() => document.getElementById('noDoc').hidden === false);

  await panel.waitForFunction((n) => window.testOutcomes.length > n, seen, { timeout: 120000 });
  const verdict = await panel.evaluate(() => window.testOutcomes[window.testOutcomes.length - 1]);
  assert.deepEqual(verdict, { kind: 'done', title: '完成，已插入 1 个新图层', detail: '可在图层面板里继续调整' });
  const docs = await s.host((h) => h.documents().map((d) => ({ id: d.id, width: d.width, height: d.height, active: d.active })));
  assert.equal(docs.length, 1);
  const made = docs[0];
  assert.notEqual(made.id, captured);
  assert.equal(made.active, true);
  const [layer] = await s.host((h, id) => h.layers(id), made.id);
  assert.equal(layer.name, 'AI 生图 · 关掉文档也不丢结果');
  assert.deepEqual([layer.bounds.left, layer.bounds.top, layer.bounds.right, layer.bounds.bottom], [0, 0, made.width, made.height]);
  // The preview shows the new document, and its switcher lists only what is open.
  await page.waitForFunction((id) => document.getElementById('docSwitcher').value === String(id) && !document.getElementById('docCanvas').hidden, made.id);
  assert.deepEqual(await page.$$eval('#docSwitcher option', (os_) => os_.map((o) => Number(o.value))), [made.id]);
  assert.equal(await page.textContent('#dockNote'), '');
  assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  assert.deepEqual(s.browser.escaped, []);
});

test('restarting the panel keeps the stored sign-in, as restarting Photoshop does; signed out stays signed out', async (t) => {
  const s = await openSession();
  t.after(() => s.close());
  const { page, service, demo } = s;
  await s.signIn();
  const token = service.tokensOf(demo.username)[0];
  const visible = (panel, id) => panel.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);

  // The old page is marked, so only the reloaded one can satisfy the wait.
  const restart = async () => {
    await s.panel.evaluate(() => { window.testBeforeRestart = true; });
    await page.click('#restartPanelButton');
    const panel = await s.frameHandle.contentFrame();
    await panel.waitForFunction(() => {
      const boot = document.getElementById('bootView');
      return !window.testBeforeRestart && boot && boot.classList.contains('hidden') && window.orvellaPreview;
    });
    return panel;
  };

  let panel = await restart();
  assert.equal(await visible(panel, 'mainView'), true);
  assert.equal(await visible(panel, 'loginView'), false);
  assert.equal(await panel.textContent('#userName'), '演示用户');
  assert.equal(await panel.evaluate((k) => window.orvellaPreview.host.secureText(k), `orvi.token:${service.url}`), token);
  assert.deepEqual(service.tokensOf(demo.username), [token]);

  await panel.click('#logoutButton');
  await panel.waitForFunction(() => !document.getElementById('loginView').classList.contains('hidden'));
  panel = await restart();
  assert.equal(await visible(panel, 'loginView'), true);
  assert.equal(await panel.evaluate((k) => window.orvellaPreview.host.secureItem(k) === undefined, `orvi.token:${service.url}`), true);
  // The hand-over lives only in the page's memory, and only until the new panel took it.
  assert.equal(await page.evaluate(() => window.orvellaSecureCarry), null);
  assert.deepEqual(s.pageErrors.map((e) => e.message), []);
});

test('the service situations menu reaches the stub service; unknown names are refused', async (t) => {
  const s = await openSession();
  t.after(() => s.close());
  const { page, panel } = s;
  await s.signIn();
  await page.selectOption('#scenarioSelect', 'task-failed');
  await page.click('#scenarioButton');
  await page.waitForFunction(() => document.getElementById('scenarioButton').textContent === '已应用');
  await panel.fill('#promptInput', '雪山');
  assert.deepEqual(await s.job('#primaryButton'), { kind: 'error', title: '没有完成', detail: '生成失败：内容不符合规范（模拟）' });

  // Offline until "normal": a refresh fails on the card with the browser's own network text, and
  // once the service is back a refresh fills the header again.
  const apply = async (name) => {
    await page.selectOption('#scenarioSelect', name);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/preview/scenario')),
      page.click('#scenarioButton'),
    ]);
    assert.equal(answer.status(), 200);
  };
  await apply('offline');
  const credits = String(s.service.credits(s.demo.username));
  await s.service.setCredits(s.demo.username, 123);
  await panel.click('#refreshButton');
  await panel.waitForFunction(() => document.getElementById('taskTitle').textContent === '刷新失败');
  const detail = await panel.textContent('#taskDetail');
  assert.ok(detail.trim() !== '' && !/undefined|\bat\s/.test(detail), `a readable network failure, not "${detail}"`);
  assert.equal(await panel.textContent('#creditValue'), credits);
  await apply('normal');
  await s.service.setCredits(s.demo.username, 123);
  await panel.click('#refreshButton');
  await panel.waitForFunction(() => document.getElementById('creditValue').textContent === '123');
  assert.deepEqual(s.pageErrors.map((e) => e.message), []);

  const answers = await page.evaluate(async () => Promise.all(
    [{ name: 'rm -rf' }, { name: 'constructor' }, 'not json'].map(async (body) => {
      const r = await fetch('/preview/scenario', { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });
      return r.status;
    }),
  ));
  assert.deepEqual(answers, [400, 400, 400]);
});
