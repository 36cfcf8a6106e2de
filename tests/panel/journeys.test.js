'use strict';
// Whole sessions as a user lives them, across sign-in, the jobs, the progress card,
// the preview box and the account refresh: what one part leaves behind is what the
// next one starts from.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPanel } = require('./harness');
const { openSession, dataUrlBytes, codecs } = require('./job-session');
const { startService, seedDemo } = require('../../dev/service');
const { view, card } = require('./service-panel');

const header = (p) => ({ name: p.$('userName').textContent, credits: p.$('creditValue').textContent, cost: p.$('costLabel').textContent });

async function signIn(p, username, password) {
  p.type('usernameInput', username);
  p.type('passwordInput', password);
  p.click('loginButton');
  await p.runUntil(() => view(p) === 'mainView' && p.$('userName').textContent !== '', { what: `${username} signed in` });
}

async function job(p, id) {
  p.click(id);
  await p.runUntil(() => !p.main.state.busy, { what: `the job of ${id}` });
  await p.settle();
  return card(p);
}

test('first start to a second account: every job lands where it belongs and the header follows the charges', async (t) => {
  const svc = await startService({ port: 0 });
  t.after(() => svc.close());
  const demo = seedDemo(svc);
  svc.addUser({ username: 'bo', password: 'pw', displayName: 'bo lin', credits: 7 });
  const p = await loadPanel({
    server: svc.url,
    hostOptions: { documents: [{ width: 1600, height: 900, name: '海报', selection: { left: 100, top: 100, right: 500, bottom: 400 } }] },
  });
  t.after(() => p.close());
  const poster = p.host.activeDocumentId();
  const balance = () => String(svc.credits(demo.username));

  await p.runUntil(() => view(p) === 'loginView', { what: 'the sign-in view' });
  await signIn(p, demo.username, demo.password);
  assert.deepEqual(header(p), { name: '演示用户', credits: balance(), cost: '预计消耗 4 点' });

  // Text only: shaped like the poster, fitted whole into it.
  p.click('referenceRow');
  p.type('promptInput', '月亮上的猫');
  assert.deepEqual(await job(p, 'primaryButton'), { kind: 'task done', title: '完成，已插入 1 个新图层', detail: '可在图层面板里继续调整' });
  assert.equal(svc.requestsTo('/api/v1/images/generations')[0].json.size, '1536x864');
  assert.equal(header(p).credits, balance());

  // Smart layering over the selection: two layers stretched over it, subject on top.
  p.click(p.document.querySelector('.tab[data-tab="layer"]'));
  assert.equal(header(p).cost, '预计消耗 9 点（按 2 层估算）');
  assert.equal((await job(p, 'primaryButton')).title, '完成，已插入 2 个新图层');
  assert.deepEqual(
    p.host.layers(poster).map((l) => [l.name, l.x, l.y, l.width, l.height]),
    [
      ['Orvella · 主体', 100, 100, 400, 300],
      ['Orvella · 背景', 100, 100, 400, 300],
      ['AI 生图 · 月亮上的猫', 0, 0, 1600, 900],
      ['Background', 0, 0, 1600, 900],
    ],
  );
  assert.equal(p.$('previewMeta').textContent, '400 × 300 · 选区');
  assert.equal(header(p).credits, balance());

  // Prompt expansion, then the style of a local picture; neither touches a document.
  p.click(p.document.querySelector('.tab[data-tab="generate"]'));
  p.type('promptInput', '猫');
  assert.equal((await job(p, 'enhanceButton')).title, '提示词已补全，可继续修改后生成');
  assert.notEqual(p.$('promptInput').value, '猫');
  const picture = codecs.solidPng(30, 20, [200, 120, 40, 255]);
  p.host.setPickedFile('纹理.png', picture);
  p.click(p.document.querySelector('.src[data-source="file"]'));
  await p.runUntil(() => p.$('previewMeta').textContent === '30 × 20', { what: 'the picked file previewed' });
  assert.equal((await job(p, 'styleButton')).title, '风格提示词已填入输入框');
  const parts = svc.requestsTo('/api/v1/chat/completions').at(-1).json.messages.at(-1).content;
  assert.deepEqual(dataUrlBytes(parts[1].image_url.url), Buffer.from(picture));
  assert.equal(p.host.layers(poster).length, 4);
  assert.equal(header(p).credits, balance());

  // Sign out, and in as someone else: the header is theirs.
  p.click('logoutButton');
  assert.equal(view(p), 'loginView');
  await signIn(p, 'bo', 'pw');
  assert.deepEqual([header(p).name, header(p).credits, p.$('avatar').textContent], ['bo lin', '7', 'B']);
  assert.deepEqual(p.consoleErrors, []);
});

test('a failed refresh: during a job its verdict replaces it, outside a job it shows no time', async (t) => {
  let release;
  let holding = false;
  const s = await openSession(t, {
    documents: [{ width: 800, height: 600 }],
    hostOptions: { defer: () => (holding ? new Promise((resolve) => { release = resolve; }) : Promise.resolve()) },
  });
  const { p, svc } = s;
  const time = () => p.$('taskTime').textContent;
  const failRefresh = async () => {
    svc.fault({ kind: 'gateway', path: '/api/settings', status: 502 });
    p.click('refreshButton');
    await p.runUntil(() => s.card().title === '刷新失败', { what: 'the failed refresh' });
  };
  svc.setImagePlan({ polls: 3 });
  s.prompt('加一道彩虹');

  // In the middle of a job the clock counts from the job's first step.
  p.click('primaryButton');
  await p.runUntil(() => s.edits().length === 1, { what: 'the submission' });
  await p.clock.advance(4000);
  await failRefresh();
  assert.deepEqual([s.card().kind, time()], ['task error', '用时 4 秒']);
  await p.runUntil(() => !s.state.busy, { what: 'the job' });
  await p.settle();
  assert.equal(s.card().title, '完成，已插入 1 个新图层');
  assert.equal(p.clock.pending(), 0, 'no card timer left running');

  // Long after the job, and during a preview read: the refresh took no such time.
  await p.clock.advance(600000);
  await failRefresh();
  assert.equal(time(), '');
  p.click('primaryButton');
  await p.runUntil(() => !s.state.busy, { what: 'a second job' });
  await p.settle();
  assert.match(time(), /^用时 \d+ 秒$/);
  holding = true;
  p.click('previewBox');
  await p.settle();
  assert.equal(s.state.busy, true);
  await p.clock.advance(600000);
  await failRefresh();
  assert.equal(time(), '');
  holding = false;
  release();
  await p.runUntil(() => !s.state.busy, { what: 'the preview read' });
});
