'use strict';
// The progress card: its kinds, the sliding bar and the job clock.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadPanel } = require('./harness');

async function open(t) {
  const p = await loadPanel({});
  t.after(() => p.close());
  await p.settle();
  return p;
}

const card = (p) => p.$('taskCard').getAttribute('class');
const bar = (p) => p.$('taskBar').style.marginLeft;
const time = (p) => p.$('taskTime').textContent;
const displayed = (p) => p.window.getComputedStyle(p.$('taskCard')).display !== 'none';

test('the card is not displayed until the first step, then stays with the outcome', async (t) => {
  const p = await open(t);
  assert.equal(card(p), 'task idle');
  assert.equal(displayed(p), false);
  p.main.step('读取图片', '正在读取图片来源…');
  assert.equal(card(p), 'task running');
  assert.equal(displayed(p), true);
  assert.equal(p.$('taskTitle').textContent, '读取图片');
  assert.equal(p.$('taskDetail').textContent, '正在读取图片来源…');
  p.main.finish('done', '完成，已插入 1 个新图层', '可在图层面板里继续调整');
  await p.clock.advance(60000);
  assert.equal(card(p), 'task done');
  assert.equal(displayed(p), true);
  assert.equal(p.$('taskTitle').textContent, '完成，已插入 1 个新图层');
});

test('the class attribute is always written whole', async (t) => {
  const p = await open(t);
  for (const kind of ['done', 'warn', 'error']) {
    p.$('taskCard').setAttribute('class', 'task running idle extra');
    p.main.finish(kind, '标题', '');
    assert.equal(card(p), 'task ' + kind);
    assert.equal(bar(p), '0px', 'the finished kinds draw the bar from the left edge');
    p.$('taskCard').setAttribute('class', 'task error hidden');
    p.main.step('下一步', '');
    assert.equal(card(p), 'task running');
  }
});

test('the bar slides 12 points a tick and wraps; each job starts where the last stopped', async (t) => {
  const p = await open(t);
  p.main.step('第一步', '');
  const seen = [];
  for (let i = 0; i < 12; i++) {
    await p.clock.advance(250);
    seen.push(bar(p));
  }
  assert.deepEqual(seen, ['-18%', '-6%', '6%', '18%', '30%', '42%', '54%', '66%', '78%', '90%', '-28%', '-16%']);
  p.main.finish('done', '完成', '');
  p.main.step('下一个任务', '');
  await p.clock.advance(250);
  assert.equal(bar(p), '-4%');
});

test('the clock counts whole seconds from the first step of a job', async (t) => {
  const p = await open(t);
  p.$('taskTime').textContent = '上次';
  p.main.step('读取图片', '');
  await p.clock.advance(249);
  assert.equal(time(p), '上次', 'written only when the timer fires');
  await p.clock.advance(1);
  assert.equal(time(p), '0 秒');
  await p.clock.advance(10000);
  p.main.step('AI 生成中', '');
  await p.clock.advance(20000);
  assert.equal(time(p), '30 秒');
  p.main.step('插入图层', '');
  await p.clock.advance(47900 - 30250);
  p.main.finish('done', '完成', '');
  assert.equal(time(p), '用时 47 秒');
  assert.equal(p.clock.pending(), 0, 'the timer is stopped');
  await p.clock.advance(5000);
  assert.equal(time(p), '用时 47 秒');
});

test('an outcome without a step leaves the clock text alone', async (t) => {
  const p = await open(t);
  p.main.finish('error', '连接服务器失败', '网络不通');
  assert.equal(card(p), 'task error');
  assert.equal(time(p), '');
  p.main.step('读取图片', '');
  await p.clock.advance(3000);
  p.main.finish('done', '完成', '');
  assert.equal(time(p), '用时 3 秒');
  // A new job: the runner resets the start and the job fails before its first step.
  p.main.task.started = 0;
  p.main.finish('error', '没有完成', '请先输入提示词');
  assert.equal(time(p), '用时 3 秒');
});

test('an outcome in the middle of a job restarts the clock at the job’s next step', async (t) => {
  const p = await open(t);
  p.main.step('AI 生成中', '');
  await p.clock.advance(5000);
  p.main.finish('error', '刷新失败', '网络不通');
  await p.clock.advance(7000);
  p.main.step('插入图层', '');
  await p.clock.advance(2000);
  p.main.finish('done', '完成', '');
  assert.equal(time(p), '用时 2 秒');
  assert.equal(p.clock.pending(), 0);
});

test('titles and details are shown as text', async (t) => {
  const p = await open(t);
  p.main.step('<b>标题</b>', '第一行\n<i>第二行</i>');
  assert.equal(p.$('taskTitle').children.length, 0);
  assert.equal(p.$('taskDetail').textContent, '第一行\n<i>第二行</i>');
  p.main.finish('error', '<img src=x>', undefined);
  assert.equal(p.$('taskTitle').textContent, '<img src=x>');
  assert.equal(p.$('taskDetail').textContent, '');
});
