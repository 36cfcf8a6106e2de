'use strict';
// Text chat: the request body, the system message rule, reading the answer in
// every shape, and the two failures of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, view, outcome } = require('./service-panel');

const CHAT = '/api/v1/chat/completions';

async function signedIn(t) {
  const s = await startPanel(t);
  await s.p.runUntil(() => view(s.p) === 'mainView', { what: 'the main view' });
  s.svc.clearLog();
  s.chat = (content) => outcome(s.p, s.main.chat(content), 'the chat');
  return s;
}

test('the body names the text model, never streams, and carries a trimmed system message only when there is one', async (t) => {
  const { svc, state, chat, token } = await signedIn(t);
  const parts = [
    { type: 'text', text: '这张图是什么风格？' },
    { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,/9j/AA==' } },
  ];
  const cases = [
    // system prompt, content, messages sent
    ['', '扩写：猫', [{ role: 'user', content: '扩写：猫' }]],
    [' \n\u3000', '  原样  ', [{ role: 'user', content: '  原样  ' }]],
    ['  你是助手\n', parts, [{ role: 'system', content: '你是助手' }, { role: 'user', content: parts }]],
  ];
  svc.setChat('  好的，已补全 \n');
  for (const [system, content, messages] of cases) {
    svc.clearLog();
    state.channel.systemPrompt = system;
    const got = await chat(content);
    assert.equal(got.value, '好的，已补全');
    const [req] = svc.requestsTo(CHAT);
    assert.deepEqual(req.jsonKeys, ['model', 'stream', 'messages']);
    assert.deepEqual(req.json, { model: 'chat-mini', stream: false, messages });
    assert.equal(req.authorization, `Bearer ${token}`);
    assert.equal(req.requestId, null);
  }
});

test('a default text model the service no longer has gives way to the first one', async (t) => {
  const { svc, state, chat } = await signedIn(t);
  const groups = [{ id: 'chat-max' }, { id: 'chat-mini' }];
  svc.channel.textModelGroups = groups;
  state.channel.textModelGroups = groups;
  state.channel.defaultTextModel = 'chat-gone';
  await chat('你好');
  assert.equal(svc.requestsTo(CHAT)[0].json.model, 'chat-max');
});

test('without a text model nothing is sent', async (t) => {
  const { svc, state, chat } = await signedIn(t);
  const channels = [null, { ...state.channel, textModelGroups: [] }, { ...state.channel, textModelGroups: undefined }];
  for (const channel of channels) {
    state.channel = channel;
    const got = await chat('你好');
    assert.equal(got.error && got.error.message, '服务器没有可用的文本模型，请联系管理员');
  }
  assert.equal(svc.requests.length, 0);
});

test('an answer without usable text is a failure of its own; request errors pass unchanged', async (t) => {
  const { svc, chat } = await signedIn(t);
  const cases = [
    ['  \n', 'AI 没有返回内容，请重试'],
    [{ body: { choices: [] } }, 'AI 没有返回内容，请重试'],
    [{ body: { id: 'x' } }, 'AI 没有返回内容，请重试'],
    [{ body: { choices: [{ message: { content: { text: '对象' } } }] } }, 'AI 没有返回内容，请重试'],
    [[{ type: 'text', text: ' ' }, { type: 'image_url' }], 'AI 没有返回内容，请重试'],
  ];
  for (const [answer, message] of cases) {
    svc.queueChat(answer);
    const got = await chat('你好');
    assert.equal(got.error && got.error.message, message, JSON.stringify(answer));
  }
  svc.clearLog();
  svc.fault({ kind: 'gateway', path: CHAT, status: 502 });
  const gateway = await chat('你好');
  assert.equal(gateway.error.message, '请求失败（HTTP 502）');
  assert.equal(svc.requestsTo(CHAT).length, 1, 'chat is not retried');
  svc.fault({ kind: 'envelope', path: CHAT, code: 402, msg: '点数不足，请充值' });
  assert.equal((await chat('你好')).error.message, '点数不足，请充值');
});

test('the answer text is read from a text or a list of parts, trimmed', async (t) => {
  const { main } = await signedIn(t);
  const answer = (content) => ({ choices: [{ message: { content } }, { message: { content: '第二个不读' } }] });
  const cases = [
    [answer('  你好 \n'), '你好'],
    [answer([{ type: 'text', text: ' 一' }, { type: 'image_url' }, { type: 'text', text: '三 ' }]), '一三'],
    [answer([null, '', { text: 5 }, { text: '好' }]), '好'],
    [answer(''), ''],
    [answer(42), ''],
    [answer(null), ''],
    [{ choices: [{ message: {} }] }, ''],
    [{ choices: [{}] }, ''],
    [{ choices: [null] }, ''],
    [{ choices: 'abc' }, ''],
    [{ choices: [] }, ''],
    [{}, ''],
    [null, ''],
    [undefined, ''],
    ['text', ''],
  ];
  for (const [payload, text] of cases) {
    assert.equal(main.chatText(payload), text, JSON.stringify(payload));
  }
});
