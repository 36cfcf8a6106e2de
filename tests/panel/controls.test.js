'use strict';
// The settings controls, the file picker, the preview box and the job runner: one job
// at a time, the verdict, and the account refresh that follows a job.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession, dataUrlBytes, pictureSize, codecs } = require('./job-session');

const hidden = (p, id) => p.$(id).classList.contains('hidden');
const item = (p, selector) => p.document.querySelector(selector);
const activeValues = (p, cls, attr) =>
  [...p.document.querySelectorAll(`.${cls}.active`)].map((el) => el.getAttribute(attr));
const pickerCalls = (s) => s.host.ops('getFileForOpening').length;

test('the runner turns every kind of outcome into its verdict', async (t) => {
  const s = await openSession(t);
  const cases = [
    { job: async () => ({ count: 3, warnings: [] }), card: ['task done', '完成，已插入 3 个新图层', '可在图层面板里继续调整'] },
    {
      job: async () => ({ count: 2, warnings: ['「主体」自动去背景失败，可在属性面板点「移除背景」', '「元素」自动去背景失败，可在属性面板点「移除背景」'] }),
      card: ['task warn', '完成，已插入 2 个新图层', '「主体」自动去背景失败，可在属性面板点「移除背景」\n「元素」自动去背景失败，可在属性面板点「移除背景」'],
    },
    { job: async () => ({ count: 0 }), card: ['task done', '完成，已插入 1 个新图层', '可在图层面板里继续调整'] },
    { job: async () => undefined, card: ['task done', '完成，已插入 1 个新图层', '可在图层面板里继续调整'] },
    { job: async () => ({ message: '风格提示词已填入输入框' }), card: ['task done', '风格提示词已填入输入框', ''] },
    { job: async () => { throw new Error('点数不足，请充值'); }, card: ['task error', '没有完成', '点数不足，请充值'] },
    { job: async () => { throw '连接被重置'; }, card: ['task error', '没有完成', '连接被重置'] },
    { job: async () => { throw 404; }, card: ['task error', '没有完成', '404'] },
    { job: () => { throw new TypeError('x is not a function'); }, card: ['task error', '没有完成', 'x is not a function'] },
  ];
  for (const c of cases) {
    let during;
    const started = s.main.run(async () => {
      during = { busy: s.state.busy, dimmed: s.p.$('primaryButton').classList.contains('disabled') };
      return c.job();
    });
    await started;
    const card = s.card();
    assert.deepEqual([card.kind, card.title, card.detail], c.card);
    if (during) assert.deepEqual(during, { busy: true, dimmed: true });
    assert.equal(s.state.busy, false);
    assert.equal(s.p.$('primaryButton').classList.contains('disabled'), false);
  }
  assert.deepEqual(s.p.consoleErrors, []);
});

test('one job at a time: a double click runs one job, and the style button meanwhile changes nothing', async (t) => {
  const s = await openSession(t, { documents: [{ width: 400, height: 300 }] });
  s.prompt('换成黄昏海边');
  s.p.click('primaryButton');
  s.p.click('primaryButton');
  await s.p.runUntil(() => s.edits().length === 1 && s.p.$('taskTitle').textContent === 'AI 生成中', { what: 'the submission' });
  const card = s.card();
  s.p.click('styleButton');
  s.p.click('enhanceButton');
  s.p.click('previewBox');
  await s.p.settle();
  assert.deepEqual(s.card(), card);
  assert.equal(s.p.$('promptInput').value, '换成黄昏海边');
  await s.p.runUntil(() => !s.state.busy, { what: 'the job' });
  await s.p.settle();
  assert.equal(s.card().title, '完成，已插入 1 个新图层');
  assert.equal(s.edits().length, 1);
  assert.equal(s.chats().length, 0);
  assert.equal(s.host.ops('duplicate').length, 1);
  assert.deepEqual(s.host.layerNames(s.host.activeDocumentId()), ['AI 生图 · 换成黄昏海边', 'Background']);
});

test('a job clicked while the preview box reads the document is ignored', async (t) => {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  let holding = false;
  const s = await openSession(t, {
    documents: [{ width: 400, height: 300 }],
    hostOptions: { defer: () => (holding ? gate : Promise.resolve()) },
  });
  s.prompt('换成黄昏海边');
  holding = true;
  s.p.click('previewBox');
  await s.p.settle();
  assert.equal(s.state.busy, true);
  assert.equal(s.p.$('primaryButton').classList.contains('disabled'), false, 'a preview read does not dim the button');
  s.p.click('primaryButton');
  holding = false;
  release();
  await s.p.runUntil(() => !s.state.busy, { what: 'the preview read' });
  await s.p.settle();
  assert.equal(s.p.$('previewMeta').textContent, '400 × 300');
  assert.equal(s.p.$('taskCard').getAttribute('class'), 'task idle');
  assert.equal(s.edits().length, 0);
});

test('after a job the account is refreshed only while signed in, and a failed refresh says nothing', async (t) => {
  const s = await openSession(t, { documents: [{ width: 400, height: 300 }] });
  s.svc.setImagePlan({ mode: 'direct' });
  s.prompt('加一道彩虹');
  const meCalls = () => s.svc.requestsTo('/api/auth/me').length;

  let before = meCalls();
  const credits = s.svc.credits('demo');
  await s.runJob('primaryButton');
  assert.equal(meCalls(), before + 1);
  assert.equal(s.p.$('creditValue').textContent, String(s.svc.credits('demo')));
  assert.ok(s.svc.credits('demo') < credits, 'the job was charged and the balance shows it');

  s.svc.fault({ kind: 'gateway', path: '/api/auth/me', status: 502 });
  before = meCalls();
  const card = await s.runJob('primaryButton');
  assert.equal(meCalls(), before + 1);
  assert.deepEqual(s.card(), card);
  assert.equal(card.kind, 'task done');

  // The service signs us out in the middle of the job: no refresh follows.
  s.svc.fault({ kind: 'envelope', path: '/api/v1/images/edits', status: 401, code: 401, msg: '未登录' });
  before = meCalls();
  const out = await s.runJob('primaryButton');
  assert.equal(out.kind, 'task error');
  assert.equal(hidden(s.p, 'loginView'), false);
  assert.equal(s.state.token, '');
  assert.equal(meCalls(), before);
});

test('tab, reference, model and resolution controls change state, storage and view', async (t) => {
  const s = await openSession(t);
  const { p } = s;
  const stored = (key) => p.window.localStorage.getItem(key);

  p.click(item(p, '.tab[data-tab="layer"]'));
  assert.deepEqual([s.state.tab, stored('orvi.tab'), hidden(p, 'paneLayer'), hidden(p, 'paneGenerate')], ['layer', 'layer', false, true]);
  assert.equal(p.$('primaryLabel').textContent, '开始智能分层');
  p.click(item(p, '.tab[data-tab="generate"]'));
  assert.deepEqual([s.state.tab, stored('orvi.tab')], ['generate', 'generate']);

  const wasOn = s.state.useReference;
  p.click('referenceRow');
  assert.equal(s.state.useReference, !wasOn);
  assert.equal(stored('orvi.useReference'), String(!wasOn));
  assert.equal(p.$('referenceSwitch').classList.contains('on'), !wasOn);
  assert.equal(hidden(p, 'sourceCard'), wasOn);
  p.click('referenceRow');
  assert.equal(stored('orvi.useReference'), String(wasOn));

  p.click(item(p, '.res[data-res="high"]'));
  assert.deepEqual([s.state.resolution, stored('orvi.resolution')], ['high', 'high']);
  assert.deepEqual(activeValues(p, 'res', 'data-res'), ['high']);

  p.click(item(p, '.res[data-res="medium"]'));
  p.choose('modelSelect', 'nano-banana-pro');
  assert.equal(stored('orvi.imageModel'), 'nano-banana-pro');
  assert.equal(s.state.resolution, 'medium');
  assert.equal(item(p, '.res[data-res="high"]').classList.contains('off'), true);
  assert.equal(p.$('costLabel').textContent, '预计消耗 6 点');

  // A dimmed tier does nothing at all.
  const view = () => [s.state.resolution, stored('orvi.resolution'), activeValues(p, 'res', 'data-res').join(), p.$('costLabel').textContent];
  const before = view();
  p.click(item(p, '.res[data-res="high"]'));
  assert.deepEqual(view(), before);
  assert.deepEqual(before, ['medium', 'medium', 'medium', '预计消耗 6 点']);

  p.click(item(p, '.res[data-res="low"]'));
  assert.deepEqual([s.state.resolution, stored('orvi.resolution'), p.$('costLabel').textContent], ['low', 'low', '预计消耗 3 点']);

  // A model without the stored tier shows its first one and dims the rest, storage untouched.
  p.click(item(p, '.res[data-res="medium"]'));
  s.svc.channel.imageModelGroups[1].qualities = ['low'];
  await s.runJob('refreshButton');
  await p.runUntil(() => item(p, '.res[data-res="medium"]').classList.contains('off'), { what: 'the refreshed qualities' });
  assert.deepEqual([s.state.resolution, stored('orvi.resolution')], ['low', 'medium']);
});

test('a chip replaces the prompt and turns the reference on for this session only', async (t) => {
  const s = await openSession(t, { localStorage: { 'orvi.useReference': 'false' } });
  const { p } = s;
  assert.equal(s.state.useReference, false);
  assert.equal(hidden(p, 'sourceCard'), true);
  s.prompt('随便写的');
  p.click(item(p, '.chip'));
  assert.equal(p.$('promptInput').value, item(p, '.chip').getAttribute('data-prompt'));
  assert.equal(s.state.useReference, true);
  assert.equal(hidden(p, 'sourceCard'), false);
  assert.equal(p.$('primaryLabel').textContent, '参考图片生成');
  assert.equal(p.window.localStorage.getItem('orvi.useReference'), 'false', 'a reload starts with the switch off again');
  const chips = [...p.document.querySelectorAll('.chip')];
  p.click(chips[chips.length - 1]);
  assert.equal(p.$('promptInput').value, chips[chips.length - 1].getAttribute('data-prompt'));
  assert.equal(s.state.useReference, true);
});

test('the source switch, the file picker and its cancel, and the preview box', async (t) => {
  const s = await openSession(t, { documents: [{ width: 640, height: 480, selection: { left: 0, top: 0, right: 320, bottom: 240 } }] });
  const { p, host } = s;
  const fileItem = item(p, '.src[data-source="file"]');
  const docItem = item(p, '.src[data-source="document"]');

  // The document source reads on a click of the preview box.
  p.click('previewBox');
  await p.runUntil(() => !s.state.busy);
  assert.equal(p.$('previewMeta').textContent, '320 × 240 · 选区');
  assert.equal(hidden(p, 'previewImage'), false);
  assert.equal(p.$('taskCard').getAttribute('class'), 'task idle', 'the progress card is not touched');
  // A second click on the active item empties the preview again.
  p.click(docItem);
  assert.deepEqual([hidden(p, 'previewImage'), p.$('previewMeta').textContent, p.$('previewHint').textContent], [true, '', '点击读取当前画面；有选区时只取选区']);

  // Local picture without a file: the picker opens; cancelling leaves the source on "file".
  host.setPickedFile(null);
  p.click(fileItem);
  await p.settle();
  assert.deepEqual(host.ops('getFileForOpening').map((e) => [...e.types]), [['png', 'jpg', 'jpeg']]);
  assert.deepEqual([s.state.source, s.state.file, p.$('previewHint').textContent], ['file', null, '点击选择 PNG / JPG 图片']);
  assert.equal(p.window.localStorage.getItem('orvi.source'), null);

  const jpeg = codecs.encodeJpeg({ width: 48, height: 32, data: new Uint8Array(48 * 32 * 4).fill(120) }, { quality: 80 });
  host.setPickedFile('海边.jpeg', jpeg);
  p.click('previewBox');
  await p.settle();
  assert.equal(pickerCalls(s), 2);
  assert.equal(p.$('previewHint').textContent, '海边.jpeg');
  assert.equal(p.$('previewMeta').textContent, '48 × 32');
  assert.ok(p.$('previewImage').getAttribute('src').startsWith('data:image/jpeg;base64,'));
  assert.deepEqual(dataUrlBytes(p.$('previewImage').getAttribute('src')), Buffer.from(jpeg));

  // Back and forth: the picked file's name, no picker.
  p.click(docItem);
  p.click(fileItem);
  await p.settle();
  assert.equal(pickerCalls(s), 2);
  assert.equal(p.$('previewHint').textContent, '海边.jpeg');
  assert.equal(hidden(p, 'previewImage'), true);

  // The preview box picks again; a cancel keeps the file picked before.
  host.setPickedFile(null);
  p.click('previewBox');
  await p.settle();
  assert.equal(pickerCalls(s), 3);
  assert.equal(s.state.file.name, '海边.jpeg');
  assert.equal(p.$('previewHint').textContent, '海边.jpeg');
});

test('a picked file over 8 MiB shows its name and no picture; a file that cannot be read shows why', async (t) => {
  const s = await openSession(t);
  const { p, host } = s;
  const small = codecs.solidPng(20, 10, [9, 9, 9, 255]);
  const big = new Uint8Array(8 * 1024 * 1024 + 1);
  big.set(small);
  host.setPickedFile('巨大.png', big);
  p.click(item(p, '.src[data-source="file"]'));
  await p.settle();
  assert.deepEqual([p.$('previewHint').textContent, hidden(p, 'previewImage')], ['巨大.png', true]);

  host.setPickedFile('坏的.png', small);
  host.fail('file.read', new Error('无法读取文件'));
  p.click('previewBox');
  await p.settle();
  assert.equal(p.$('previewHint').textContent, '无法读取文件');

  host.fail('getFileForOpening', new Error('选择器打不开'));
  p.click('previewBox');
  await p.settle();
  assert.equal(p.$('previewHint').textContent, '选择器打不开');
  assert.ok(!p.consoleErrors.some((args) => String(args[0]).startsWith('Uncaught')));
});

test('a failed preview read shows its message and keeps the picture shown before', async (t) => {
  const s = await openSession(t, { documents: [{ width: 200, height: 100 }] });
  const { p, host } = s;
  p.click('previewBox');
  await p.runUntil(() => !s.state.busy);
  const src = p.$('previewImage').getAttribute('src');
  host.fail('duplicate', new Error('Photoshop 正忙'));
  p.click('previewBox');
  await p.runUntil(() => !s.state.busy);
  assert.equal(p.$('previewHint').textContent, 'Photoshop 正忙');
  assert.deepEqual([p.$('previewImage').getAttribute('src'), hidden(p, 'previewImage'), p.$('previewMeta').textContent], [src, false, '200 × 100']);
});

test('a document read that ends after the user switched to the local-file source leaves the box to the file', async (t) => {
  const picture = codecs.solidPng(30, 20, [10, 120, 200, 255]);
  const cases = [
    { what: 'preview read, picker cancelled', start: 'previewBox', picked: null },
    { what: 'preview read, file picked', start: 'previewBox', picked: picture },
    { what: 'failed preview read, picker cancelled', start: 'previewBox', picked: null, fails: true },
    { what: 'style job, file picked', start: 'styleButton', picked: picture },
  ];
  for (const c of cases) {
    await t.test(c.what, async (t) => {
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      let holding = false;
      const s = await openSession(t, {
        documents: [{ width: 400, height: 300 }],
        hostOptions: { defer: () => (holding ? gate : Promise.resolve()) },
      });
      const { p, host } = s;
      if (c.picked) host.setPickedFile('海边.png', c.picked);
      else host.setPickedFile(null);
      if (c.fails) host.fail('duplicate', new Error('Photoshop 正忙'));
      holding = true;
      p.click(c.start);
      await p.settle();
      // The read is under way; the user turns to a local picture meanwhile.
      p.click(item(p, '.src[data-source="file"]'));
      holding = false;
      release();
      await p.runUntil(() => !s.state.busy, { what: 'the read' });
      await p.settle();

      assert.equal(s.state.source, 'file');
      if (c.picked) {
        assert.deepEqual(dataUrlBytes(p.$('previewImage').getAttribute('src')), Buffer.from(c.picked));
        assert.deepEqual([hidden(p, 'previewImage'), p.$('previewMeta').textContent, p.$('previewHint').textContent], [false, '30 × 20', '海边.png']);
      } else {
        assert.deepEqual([hidden(p, 'previewImage'), p.$('previewMeta').textContent, p.$('previewHint').textContent], [true, '', '点击选择 PNG / JPG 图片']);
      }
      if (c.start === 'styleButton') {
        // The job itself went on with the picture it had read.
        assert.equal(s.card().title, '风格提示词已填入输入框');
        const parts = s.chats()[0].json.messages.at(-1).content;
        assert.deepEqual(pictureSize(dataUrlBytes(parts[1].image_url.url)), { width: 400, height: 300 });
      }
    });
  }
});

test('a picked file whose reading ends after the user went back to the document source leaves the box to the document', async (t) => {
  let release;
  let holding = false;
  const s = await openSession(t, {
    documents: [{ width: 400, height: 300 }],
    hostOptions: { defer: () => (holding ? new Promise((resolve) => { release = resolve; }) : Promise.resolve()) },
  });
  const { p, host } = s;
  host.setPickedFile('海边.png', codecs.solidPng(30, 20, [10, 120, 200, 255]));
  holding = true;
  p.click(item(p, '.src[data-source="file"]'));
  await p.settle();
  release();
  await p.settle();
  assert.notEqual(s.state.file, null, 'picked');
  // The picture is being read; the user turns back to the document meanwhile.
  p.click(item(p, '.src[data-source="document"]'));
  holding = false;
  release();
  await p.settle();
  assert.deepEqual(
    [s.state.source, hidden(p, 'previewImage'), p.$('previewMeta').textContent, p.$('previewHint').textContent],
    ['document', true, '', '点击读取当前画面；有选区时只取选区'],
  );
  // The file stays picked for the next time the local source is chosen.
  p.click(item(p, '.src[data-source="file"]'));
  assert.equal(p.$('previewHint').textContent, '海边.png');
});
