'use strict';
// Image requests: one request id across retries, task polling on the fake
// clock, every form of returned image, the edit's form and where the token goes.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { startPanel, view, outcome, recordFetches } = require('./service-panel');
const { codecs } = require(path.join(__dirname, '../../dev/host'));

const GENERATIONS = '/api/v1/images/generations';
const EDITS = '/api/v1/images/edits';
const TASKS = '/api/v1/images/tasks/*';

async function signedIn(t, options) {
  const s = await startPanel(t, options);
  await s.p.runUntil(() => view(s.p) === 'mainView' && s.p.$('modelSelect').value !== '', { what: 'the main view' });
  s.svc.clearLog();
  s.fetches = recordFetches(s.p);
  s.generate = (fields = {}) => outcome(s.p, s.main.requestImages(GENERATIONS, JSON.stringify({
    model: 'gpt-image-2', prompt: '一只猫', n: 1, quality: 'low', resolution: 'low',
    response_format: 'b64_json', output_format: 'png', ...fields,
  }), 'application/json'), 'the image request');
  s.times = (pattern) => s.fetches.filter((f) => pattern.test(new URL(f.url).pathname)).map((f) => f.at);
  return s;
}

function gaps(times) {
  return times.slice(1).map((at, i) => at - times[i]);
}

function size(bytes) {
  const { raster } = codecs.decodeImage(new Uint8Array(bytes));
  return `${raster.width}x${raster.height}`;
}

test('transient failures are retried after 3, 6 and 9 s with one request id, one task and one charge', async (t) => {
  const { svc, generate, times, p } = await signedIn(t);
  svc.fault({ kind: 'gateway', path: GENERATIONS, status: 502, times: 3 });
  const started = p.clock.now();
  const got = await generate();
  assert.ok(got.value, got.error && got.error.message);
  assert.equal(got.value.length, 1);
  assert.deepEqual(gaps(times(/generations$/)), [3000, 6000, 9000]);
  const posts = svc.requestsTo(GENERATIONS);
  const ids = new Set(posts.map((r) => r.requestId));
  assert.equal(ids.size, 1);
  const [id] = ids;
  assert.match(id, new RegExp(`^ps-${started}-[0-9a-f]{1,13}$`));
  assert.equal(svc.tasks.length, 1);
  assert.equal(svc.chargesFor(id).length, 1);
});

test('an answer lost after the service took the job is resubmitted without a second task or charge', async (t) => {
  const { svc, generate } = await signedIn(t);
  svc.fault({ kind: 'reset-after', path: GENERATIONS });
  const got = await generate();
  assert.ok(got.value, got.error && got.error.message);
  const posts = svc.requestsTo(GENERATIONS);
  assert.equal(posts.length, 2);
  assert.equal(posts[1].duplicate, true);
  assert.equal(posts[0].requestId, posts[1].requestId);
  assert.equal(svc.tasks.length, 1);
  assert.equal(svc.chargesFor(posts[0].requestId).length, 1);
});

test('a failure the service states is not retried, not even on status 500', async (t) => {
  const cases = [
    [{ kind: 'envelope', status: 500, code: 500, msg: '模型维护中' }, '模型维护中'],
    [{ kind: 'raw', status: 400, body: { error: { message: '提示词不合规' } } }, '提示词不合规'],
    [{ kind: 'not-json', status: 200, body: 'OK' }, '请求失败（HTTP 200）'],
  ];
  const { svc, generate } = await signedIn(t);
  for (const [fault, message] of cases) {
    svc.clearLog();
    svc.clearFaults();
    svc.fault({ path: GENERATIONS, ...fault });
    const got = await generate();
    assert.equal(got.error && got.error.message, message);
    assert.equal(svc.requestsTo(GENERATIONS).length, 1, message);
  }
});

test('five attempts at most, then the last error', async (t) => {
  const { svc, generate, times } = await signedIn(t);
  svc.fault({ kind: 'rate-limit', path: GENERATIONS, times: Infinity, body: { error: { message: '太忙了' } } });
  const got = await generate();
  assert.equal(got.error && got.error.message, '太忙了');
  assert.equal(got.error.status, 429);
  assert.deepEqual(gaps(times(/generations$/)), [3000, 6000, 9000, 12000]);
  assert.equal(svc.tasks.length, 0);
});

test('a task is polled every 3 s with its id encoded and the token, until it ends', async (t) => {
  const { svc, generate, times, token } = await signedIn(t);
  svc.setImagePlan({ polls: 3, taskId: 'a/b c?' });
  const got = await generate();
  assert.equal(got.value.length, 1);
  const polls = svc.requestsTo(TASKS);
  assert.equal(polls.length, 4);
  for (const poll of polls) {
    assert.equal(poll.rawPath, '/api/v1/images/tasks/a%2Fb%20c%3F');
    assert.equal(poll.authorization, `Bearer ${token}`);
    assert.equal(poll.requestId, null);
  }
  const all = times(/images\//);
  assert.deepEqual(gaps(all), [3000, 3000, 3000, 3000]);
});

test('a finished task is still polled once; a failed one is not polled at all', async (t) => {
  const { svc, generate } = await signedIn(t);
  const cases = [
    // plan, polls made, error text (none = images)
    [{ states: ['done'] }, 1, null],
    [{ states: ['failed'], message: '内容不合规' }, 0, '内容不合规'],
    [{ states: ['failed'], message: null, msg: '余额异常' }, 0, '余额异常'],
    [{ polls: 1, final: 'expired', message: null }, 2, '生图任务失败'],
    [{ polls: 0, final: 'canceled', message: '已取消' }, 1, '已取消'],
    [{ polls: 0, final: 'succeeded' }, 1, null],
  ];
  for (const [plan, polls, error] of cases) {
    svc.clearLog();
    svc.setImagePlan({ mode: 'task', polls: 1, final: 'done', message: '生成失败（测试）', msg: undefined, states: undefined, ...plan });
    const got = await generate();
    const label = JSON.stringify(plan);
    assert.equal(svc.requestsTo(TASKS).length, polls, label);
    if (error) assert.equal(got.error && got.error.message, error, label);
    else assert.equal(got.value && got.value.length, 1, label);
  }
});

test('the wait ends at the deadline with the timeout text', async (t) => {
  const { svc, generate, times, state } = await signedIn(t);
  svc.setImagePlan({ states: ['queued', 'processing'] });
  state.channel.imageGenerationTimeoutSeconds = 10;
  const got = await generate();
  assert.equal(got.error && got.error.message, '图片生成超时，请稍后重试');
  const submitted = times(/generations$/)[0];
  const polls = times(/tasks\//).map((at) => at - submitted);
  assert.deepEqual(polls, [3000, 6000, 9000, 12000]);

  // Missing or 0: fifteen minutes.
  for (const limit of [undefined, 0]) {
    svc.clearLog();
    state.channel.imageGenerationTimeoutSeconds = limit;
    const waited = await generate();
    assert.equal(waited.error && waited.error.message, '图片生成超时，请稍后重试');
    const last = svc.requestsTo(TASKS).length;
    assert.ok(last >= 300 && last <= 301, `${last} polls with limit ${limit}`);
  }
});

test('a passing poll failure is ridden out before the deadline and reported after it', async (t) => {
  const { svc, generate, state } = await signedIn(t);
  svc.setImagePlan({ polls: 1 });
  svc.fault({ kind: 'reset-before', path: TASKS, times: 1 });
  svc.fault({ kind: 'gateway', path: TASKS, status: 503, times: 1 });
  const recovered = await generate();
  assert.equal(recovered.value && recovered.value.length, 1);
  assert.equal(svc.requestsTo(TASKS).length, 4);

  svc.clearLog();
  svc.clearFaults();
  state.channel.imageGenerationTimeoutSeconds = 10;
  svc.setImagePlan({ states: ['queued', 'processing'] });
  svc.fault({ kind: 'gateway', path: TASKS, status: 502, times: Infinity });
  const late = await generate();
  assert.equal(late.error && late.error.message, '请求失败（HTTP 502）');
  assert.equal(svc.requestsTo(TASKS).length, 4);

  svc.clearLog();
  svc.clearFaults();
  svc.fault({ kind: 'envelope', path: TASKS, code: 404, msg: '任务不存在' });
  const lost = await generate();
  assert.equal(lost.error && lost.error.message, '任务不存在');
  assert.equal(svc.requestsTo(TASKS).length, 1);
});

test('every form of returned image becomes bytes, in order; downloads never carry the token', async (t) => {
  const { svc, generate, fetches, state } = await signedIn(t);
  // Four pictures of different sizes, served by the stub.
  svc.setImagePlan({ mode: 'direct', as: 'path' });
  const sizes = ['64x32', '32x64', '48x48', '40x20'];
  for (const s of sizes) await generate({ size: s });
  const files = svc.files.map((f) => f.path);
  assert.equal(files.length, 4);
  const bytes = await Promise.all(files.map(async (f) => Buffer.from(await (await fetch(svc.url + f)).arrayBuffer())));
  const b64 = bytes.map((b) => b.toString('base64'));

  svc.clearLog();
  fetches.length = 0;
  svc.fault({ kind: 'raw', path: GENERATIONS, body: { data: [
    { b64_json: b64[0] },
    { b64_json: `data:image/png;base64,${b64[1]}` },
    { url: svc.url + files[2] },
    { url: files[3] },
    { b64_json: '', url: '' },
    { b64_json: b64[0], url: '/files/never-fetched.png' },
    {},
  ] } });
  const got = await generate();
  assert.ok(got.value, got.error && got.error.message);
  assert.deepEqual(Array.from(got.value, size), [...sizes, sizes[0]]);
  got.value.slice(0, 4).forEach((b, i) => assert.deepEqual(Buffer.from(b), bytes[i]));
  assert.equal(svc.downloads.length, 2);
  for (const d of svc.downloads) assert.equal(d.authorization, null);
  const downloads = fetches.filter((f) => f.url.includes('/files/'));
  for (const d of downloads) {
    assert.deepEqual(Object.keys(d.init.headers || {}), []);
    assert.equal(d.init.credentials, 'omit');
  }
  assert.ok(state.token, 'signed in all along');
});

test('a JPEG sent as raw Base64 is decoded, not fetched as a server path', async (t) => {
  const { svc, generate } = await signedIn(t);
  const jpeg = Buffer.from(codecs.encodeJpeg({ width: 40, height: 30, data: new Uint8Array(40 * 30 * 4).fill(128) }, { quality: 80 }));
  const b64 = jpeg.toString('base64');
  assert.equal(b64.slice(0, 4), '/9j/');
  svc.fault({ kind: 'raw', path: GENERATIONS, body: { data: [{ b64_json: b64 }] } });
  const got = await generate();
  assert.ok(got.value, got.error && got.error.message);
  assert.deepEqual(Buffer.from(got.value[0]), jpeg);
  assert.equal(svc.downloads.length, 0);
});

test('images that cannot be had end the call with a clear reason', async (t) => {
  const { svc, generate, main } = await signedIn(t);
  const cases = [
    [{ data: [{ b64_json: '', url: '' }, {}] }, '接口没有返回图片'],
    [{}, '接口没有返回图片'],
    [{ object: 'image.task', id: '', status: 'queued' }, '接口没有返回图片'],
    [{ data: [{ url: '/files/missing.png' }] }, '下载生成图片失败'],
  ];
  for (const [body, message] of cases) {
    svc.clearLog();
    svc.fault({ kind: 'raw', path: GENERATIONS, body });
    const got = await generate();
    assert.equal(got.error && got.error.message, message, JSON.stringify(body));
    assert.equal(svc.requestsTo(TASKS).length, 0);
  }
  // A download that cannot be made at all fails with the host's network error.
  svc.fault({ kind: 'raw', path: GENERATIONS, body: { data: [{ url: 'http://127.0.0.1:1/x.png' }] } });
  const got = await generate();
  assert.ok(got.error);
  assert.ok(!(got.error instanceof main.RequestError));
  assert.equal(got.error.status, undefined);
});

test('an edit sends its fields in order, then the picture', async (t) => {
  const { svc, main, p, state } = await signedIn(t);
  const png = codecs.solidPng(1920, 1080, [10, 20, 30, 255]);
  const jpeg = codecs.encodeJpeg({ width: 1500, height: 1000, data: new Uint8Array(1500 * 1000 * 4).fill(200) }, { quality: 80 });
  svc.channel.imageModelGroups.push({ id: 'dall-e-3', name: 'DALL·E' });
  svc.channel.availableModels.push('dall-e-3');
  const cases = [
    {
      args: ['gpt-image-2', 'medium', '换成夜景', { bytes: png, type: 'image/png', width: 1920, height: 1080 }, false],
      system: '',
      fields: [['model', 'gpt-image-2'], ['prompt', '换成夜景'], ['n', '1'], ['response_format', 'b64_json'],
        ['output_format', 'png'], ['quality', 'low'], ['resolution', 'medium'], ['size', '2048x1152']],
      file: ['source.png', 'image/png', png],
    },
    {
      args: ['nano-banana', 'low', '只要主体', { bytes: jpeg, type: 'image/jpeg', width: 1500, height: 1000 }, true],
      system: '  保持写实\n',
      fields: [['model', 'nano-banana'], ['prompt', `保持写实\n\n${main.TRANSPARENT_PROMPT}\n\n只要主体`], ['n', '1'],
        ['response_format', 'b64_json'], ['output_format', 'png'], ['quality', 'low'], ['resolution', 'low'],
        ['size', '1024x688'], ['background', 'transparent']],
      file: ['source.jpg', 'image/jpeg', jpeg],
    },
    {
      // no known size, and a family whose sizes we do not know: no size field
      args: ['gpt-image-2', 'high', '加一只猫', { bytes: png, type: 'image/png' }, false],
      system: ' \n ',
      fields: [['model', 'gpt-image-2'], ['prompt', '加一只猫'], ['n', '1'], ['response_format', 'b64_json'],
        ['output_format', 'png'], ['quality', 'low'], ['resolution', 'high']],
      file: ['source.png', 'image/png', png],
    },
    {
      args: ['dall-e-3', 'low', '加一只猫', { bytes: png, type: 'image/png', width: 1920, height: 1080 }, false],
      system: '',
      fields: [['model', 'dall-e-3'], ['prompt', '加一只猫'], ['n', '1'], ['response_format', 'b64_json'],
        ['output_format', 'png'], ['quality', 'low'], ['resolution', 'low']],
      file: ['source.png', 'image/png', png],
    },
  ];
  for (const c of cases) {
    svc.clearLog();
    state.channel.systemPrompt = c.system;
    state.channel.imageModelGroups = svc.channel.imageModelGroups;
    const got = await outcome(p, main.editImage(...c.args), 'the edit');
    assert.ok(got.value, got.error && got.error.message);
    const [req] = svc.requestsTo(EDITS);
    assert.match(req.contentType, /^multipart\/form-data; boundary=/);
    assert.deepEqual(req.multipart.fields, c.fields, c.args[2]);
    const [filename, type, bytes] = c.file;
    assert.equal(req.multipart.file.name, 'image');
    assert.equal(req.multipart.file.filename, filename);
    assert.equal(req.multipart.file.contentType, type);
    assert.deepEqual(Buffer.from(req.multipart.file.bytes), Buffer.from(bytes));
  }
});

test('the transparency instruction names the alpha channel and rules out fake backgrounds', async (t) => {
  const { main } = await signedIn(t);
  const text = main.TRANSPARENT_PROMPT;
  for (const demand of ['透明通道', 'PNG', '完全透明', '棋盘格', '纯色', '白色', '灰色']) {
    assert.ok(text.includes(demand), demand);
  }
});

test('the system prompt goes in front of the prompt with a blank line, when there is one', async (t) => {
  const { main, state } = await signedIn(t);
  const cases = [
    ['', '画一只猫'],
    [' \n\u3000', '画一只猫'],
    [undefined, '画一只猫'],
    ['  用中文思考 \n', '用中文思考\n\n画一只猫'],
  ];
  for (const [system, sent] of cases) {
    state.channel.systemPrompt = system;
    assert.equal(main.withSystemPrompt('画一只猫'), sent, JSON.stringify(system));
  }
  state.channel = null;
  assert.equal(main.withSystemPrompt('画一只猫'), '画一只猫');
});

test('text-to-image sends its JSON fields in order', async (t) => {
  const { svc, p, state } = await signedIn(t, { localStorage: { 'orvi.useReference': 'false' } });
  state.channel.systemPrompt = '系统';
  p.type('promptInput', '海边日落');
  p.click('primaryButton');
  await p.runUntil(() => !state.busy && svc.requestsTo(GENERATIONS).length === 1, { what: 'the generation' });
  const [req] = svc.requestsTo(GENERATIONS);
  assert.equal(req.headers['content-type'], 'application/json');
  assert.deepEqual(req.jsonKeys, ['model', 'prompt', 'n', 'quality', 'resolution', 'size', 'response_format', 'output_format']);
  assert.deepEqual(req.json, {
    model: 'nano-banana', prompt: '系统\n\n海边日落', n: 1, quality: 'low', resolution: 'low',
    size: '1024x1024', response_format: 'b64_json', output_format: 'png',
  });
});
