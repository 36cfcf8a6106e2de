'use strict';
// The two prompt helpers under the prompt box: expanding a short request and reading
// a picture's style, end to end through the page and the stub service's text model.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession, dataUrlBytes, codecs } = require('./job-session');

const userContent = (chat) => chat.json.messages.at(-1).content;

test('the two instructions have the agreed layout', async (t) => {
  const s = await openSession(t);
  const enhance = s.main.ENHANCE_PROMPT.split('\n');
  assert.equal(enhance.length, 5);
  assert.equal(enhance[1], '要求：');
  assert.deepEqual(enhance.slice(2).map((line) => line.slice(0, 2)), ['1.', '2.', '3.']);
  assert.ok(enhance[4].includes('200'));
  const style = s.main.STYLE_REVERSE_PROMPT.split('\n');
  assert.equal(style.length, 4);
  assert.ok(style[2].includes('风格：'));
});

test('expansion sends the instructions, the mode sentence and the request, and puts the answer in the prompt box', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 200 }] });
  const cases = [
    { reference: true, mode: '这是对参考图片的修改指令，补全时要保留「保持原图哪些不变」的约束。' },
    { reference: false, mode: '这是从零生成新图的描述。' },
  ];
  for (const c of cases) {
    if (s.state.useReference !== c.reference) s.p.click('referenceRow');
    s.svc.setChat('  黄昏的海边，逆光人像，胶片质感，暖色调，浅景深\n');
    s.prompt('  海边人像 \n');
    s.clearStages();
    s.host.clearLog();
    const before = s.chats().length;
    const card = await s.runJob('enhanceButton');
    assert.deepEqual(s.stages(), [
      ['补全提示词', 'AI 正在补全风格、构图、光线等细节…'],
      ['提示词已补全，可继续修改后生成', ''],
    ]);
    assert.equal(card.kind, 'task done');
    assert.equal(s.chats().length, before + 1);
    assert.equal(userContent(s.chats().at(-1)), `${s.main.ENHANCE_PROMPT}\n${c.mode}\n\n用户需求：海边人像`);
    assert.equal(s.p.$('promptInput').value, '黄昏的海边，逆光人像，胶片质感，暖色调，浅景深');
    // No picture is read or sent, whatever the switch says.
    assert.deepEqual(s.host.modalCommands, []);
  }
});

test('expansion of an empty prompt box fails before anything is sent', async (t) => {
  const s = await openSession(t);
  s.prompt(' \u3000\n');
  const card = await s.runJob('enhanceButton');
  assert.deepEqual([card.kind, card.title, card.detail], ['task error', '没有完成', '先在输入框里写一句简单的需求']);
  assert.equal(s.chats().length, 0);
});

test('style reading sends the instructions with the source preview and puts the whole answer in the prompt box', async (t) => {
  const s = await openSession(t, { documents: [{ width: 2048, height: 1024, fill: [10, 20, 200] }] });
  const answer = '风格：赛博朋克 3D 渲染\n霓虹灯光下的未来城市街道，\n蓝紫色调，体积光，雨夜反光地面';
  s.svc.setChat(answer);
  // The source card is hidden with the switch off; the source chosen there still counts.
  s.p.click('referenceRow');
  assert.equal(s.state.useReference, false);
  s.prompt('旧的内容');
  const card = await s.runJob('styleButton');
  assert.deepEqual(s.stages(), [
    ['读取图片', '正在读取图片来源…'],
    ['识别风格', 'AI 正在分析这张图的风格…'],
    ['风格提示词已填入输入框', ''],
  ]);
  assert.equal(card.kind, 'task done');
  const content = userContent(s.chats()[0]);
  assert.deepEqual(content.map((part) => part.type), ['text', 'image_url']);
  assert.equal(content[0].text, s.main.STYLE_REVERSE_PROMPT);
  const sent = dataUrlBytes(content[1].image_url.url);
  assert.ok(content[1].image_url.url.startsWith('data:image/jpeg;base64,'));
  assert.deepEqual(sent, Buffer.from(s.host.tempFile('orvi-preview.jpg')));
  assert.deepEqual([codecs.decodeImage(sent).raster.width, codecs.decodeImage(sent).raster.height], [1024, 512]);
  assert.equal(s.p.$('promptInput').value, answer);
  assert.equal(s.p.$('previewMeta').textContent, '2048 × 1024');
});

test('style reading of a local picture sends the file itself', async (t) => {
  const s = await openSession(t);
  const png = codecs.solidPng(30, 20, [200, 10, 10, 255]);
  s.host.setPickedFile('style.png', png);
  s.p.click(s.p.document.querySelector('.src[data-source="file"]'));
  await s.p.settle();
  s.svc.setChat('风格：极简平面\n纯色块');
  await s.runJob('styleButton');
  const url = userContent(s.chats()[0])[1].image_url.url;
  assert.ok(url.startsWith('data:image/png;base64,'));
  assert.deepEqual(dataUrlBytes(url), Buffer.from(png));
});

test('on any failure the prompt box keeps its text', async (t) => {
  const s = await openSession(t, { documents: [{ width: 300, height: 200 }] });
  const cases = [
    { button: 'enhanceButton', fault: { kind: 'envelope', path: '/api/v1/chat/completions', msg: '文本模型繁忙' }, detail: '文本模型繁忙' },
    { button: 'styleButton', fault: { kind: 'envelope', path: '/api/v1/chat/completions', msg: '文本模型繁忙' }, detail: '文本模型繁忙' },
    { button: 'enhanceButton', chat: '  \n ', detail: 'AI 没有返回内容，请重试' },
    { button: 'styleButton', chat: { body: { choices: [] } }, detail: 'AI 没有返回内容，请重试' },
  ];
  for (const c of cases) {
    s.svc.clearFaults();
    if (c.fault) s.svc.fault(c.fault);
    if (c.chat) s.svc.setChat(c.chat);
    s.prompt('保持不变的内容');
    const card = await s.runJob(c.button);
    assert.deepEqual([card.kind, card.detail], ['task error', c.detail], c.button);
    assert.equal(s.p.$('promptInput').value, '保持不变的内容');
  }
});

test('style reading from a local-picture source without a file fails with the source message', async (t) => {
  const s = await openSession(t);
  s.host.setPickedFile(null);
  s.p.click(s.p.document.querySelector('.src[data-source="file"]'));
  await s.p.settle();
  s.prompt('原来的提示词');
  const card = await s.runJob('styleButton');
  assert.deepEqual([card.kind, card.detail], ['task error', '请先选择本地图片']);
  assert.equal(s.p.$('promptInput').value, '原来的提示词');
  assert.equal(s.chats().length, 0);
});
