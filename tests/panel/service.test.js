'use strict';
// The stub service is what every panel test leans on, so its contract is tested here over
// real HTTP: sign-in and "未登录", charging once per request id (also when the answer was
// lost), task states, strict multipart reading, item forms and token-free downloads,
// faults scoped by path and count, prices as the panel estimates them.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { startService, seedDemo, decodePng, pngInfo } = require(path.join(__dirname, '../../dev/service'));

const PNG_1PX = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

async function withService(fn, opts = {}) {
  const svc = await startService({ port: 0, ...opts });
  try {
    svc.addUser({ username: 'amy', password: ' secret pw ', displayName: 'Amy', credits: 100 });
    await fn(svc, svc.issueToken('amy'));
  } finally {
    await svc.close();
  }
}

async function call(svc, p, { method = 'GET', token, headers = {}, body } = {}) {
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  const res = await fetch(svc.url + p, { method, headers: h, body });
  const text = await res.text();
  let json;
  try { json = text ? JSON.parse(text) : undefined; } catch (_) { json = undefined; }
  return { status: res.status, contentType: res.headers.get('content-type'), text, json };
}

function generation(svc, token, requestId, fields = {}) {
  const body = JSON.stringify({ model: 'gpt-image-2', prompt: '一只猫', n: 1, quality: 'low', resolution: 'low', response_format: 'b64_json', output_format: 'png', ...fields });
  const headers = { 'Content-Type': 'application/json' };
  if (requestId) headers['X-Request-Id'] = requestId;
  return call(svc, '/api/v1/images/generations', { method: 'POST', token, headers, body });
}

function poll(svc, token, id) {
  return call(svc, `/api/v1/images/tasks/${encodeURIComponent(id)}`, { token });
}

// A multipart body built by hand, byte for byte, the way the panel builds it.
function multipart(boundary, parts) {
  const chunks = [];
  for (const p of parts) {
    chunks.push(Buffer.from(`--${boundary}\r\n`));
    if (p.filename !== undefined) {
      chunks.push(Buffer.from(`Content-Disposition: form-data; name="${p.name}"; filename="${p.filename}"\r\nContent-Type: ${p.type}\r\n\r\n`));
      chunks.push(p.bytes);
    } else {
      chunks.push(Buffer.from(`Content-Disposition: form-data; name="${p.name}"\r\n\r\n${p.value}`));
    }
    chunks.push(Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return Buffer.concat(chunks);
}

const EDIT_FIELDS = [
  ['model', 'nano-banana-pro'], ['prompt', '换成水彩风格\n保留构图'], ['n', '1'], ['response_format', 'b64_json'],
  ['output_format', 'png'], ['quality', 'low'], ['resolution', 'medium'], ['size', '2048x1152'], ['background', 'transparent'],
];
const editParts = (file = { name: 'image', filename: 'source.png', type: 'image/png', bytes: PNG_1PX }) =>
  [...EDIT_FIELDS.map(([name, value]) => ({ name, value })), file];

test('sign-in gives a token; me, logout and "未登录" for every token the service does not hold', async () => {
  await withService(async (svc) => {
    const bad = await call(svc, '/api/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'amy', password: 'secret pw' }) });
    assert.equal(bad.status, 401);
    assert.notEqual(bad.json.code, 0);
    assert.ok(!bad.json.msg.includes('未登录'), 'a wrong password is not a sign-out');

    const login = await call(svc, '/api/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'amy', password: ' secret pw ' }) });
    assert.equal(login.json.code, 0);
    const token = login.json.data.token;
    assert.match(token, /^[0-9a-f]{32,}$/);
    assert.ok(!JSON.stringify(svc.requests).includes('secret pw'), 'the password never reaches the request log');

    const me = await call(svc, '/api/auth/me', { token });
    assert.deepEqual(
      { code: me.json.code, role: me.json.data.role, displayName: me.json.data.displayName, username: me.json.data.username, credits: me.json.data.credits },
      { code: 0, role: 'user', displayName: 'Amy', username: 'amy', credits: 100 },
    );

    assert.equal((await call(svc, '/api/auth/logout', { method: 'POST', token })).json.code, 0);
    const revoked = svc.issueToken('amy');
    svc.revokeToken(revoked);
    for (const [label, headers] of [
      ['after logout', { Authorization: `Bearer ${token}` }],
      ['revoked', { Authorization: `Bearer ${revoked}` }],
      ['unknown', { Authorization: 'Bearer 00ff' }],
      ['not a Bearer header', { Authorization: token }],
      ['no header', {}],
    ]) {
      for (const p of ['/api/auth/me', '/api/v1/images/tasks/x']) {
        const r = await call(svc, p, { headers });
        assert.equal(r.status, 401, `${label} ${p}`);
        assert.ok(typeof r.json.code === 'number' && r.json.code !== 0, `${label} ${p}`);
        assert.ok(r.json.msg.includes('未登录'), `${label} ${p}`);
      }
    }
  });
});

test('a guest answer and the settings channel can be set by a test', async () => {
  await withService(async (svc) => {
    assert.deepEqual((await call(svc, '/api/auth/me')).json.data, { role: 'guest' });
    svc.setChannel({ availableModels: ['m'] });
    assert.deepEqual((await call(svc, '/api/settings')).json.data.modelChannel, { availableModels: ['m'] });
    svc.setChannel(null);
    const none = await call(svc, '/api/settings');
    assert.equal(none.json.code, 0);
    assert.ok(!('modelChannel' in none.json.data));
  }, { guestMe: true });
});

test('one request id is charged once: resubmission and a reset after acceptance', async () => {
  await withService(async (svc, token) => {
    const first = await generation(svc, token, 'ps-1-aaa');
    const again = await generation(svc, token, 'ps-1-aaa');
    assert.equal(again.json.id, first.json.id, 'the resubmission gets the same task');
    assert.equal(svc.chargesFor('ps-1-aaa').length, 1);
    assert.equal(svc.credits('amy'), 96);

    // The answer is lost after the service took the job: the client sees a network error,
    // the job is charged, and the retry finds the same task without a second charge.
    svc.fault({ kind: 'reset-after', path: '/api/v1/images/generations' });
    await assert.rejects(generation(svc, token, 'ps-2-bbb'));
    assert.equal(svc.chargesFor('ps-2-bbb').length, 1);
    assert.equal(svc.tasks.filter((t) => t.requestId === 'ps-2-bbb').length, 1);
    const retry = await generation(svc, token, 'ps-2-bbb');
    assert.equal(retry.json.id, svc.tasks.find((t) => t.requestId === 'ps-2-bbb').id);
    assert.equal(svc.chargesFor('ps-2-bbb').length, 1);

    // A reset before acceptance costs nothing and leaves no task.
    svc.fault({ kind: 'reset-before', path: '/api/v1/images/generations' });
    await assert.rejects(generation(svc, token, 'ps-3-ccc'));
    assert.equal(svc.chargesFor('ps-3-ccc').length, 0);
    assert.equal(svc.tasks.filter((t) => t.requestId === 'ps-3-ccc').length, 0);

    // Without a request id every submission is a new job.
    await generation(svc, token, null);
    await generation(svc, token, null);
    assert.equal(svc.chargesFor(null).length, 2);
    assert.equal(svc.credits('amy'), 100 - 4 * 4);
    assert.deepEqual(svc.chargesOf('amy').map((c) => c.balance), [96, 92, 88, 84]);
  });
});

test('prices follow the panel estimate: tier entry, bare model, low multiplier', async () => {
  const cases = [
    { costs: [{ model: 'gpt-image-2@medium', credits: 7 }, { model: 'gpt-image-2', credits: 3 }], resolution: 'medium', low: undefined, want: 7 },
    { costs: [{ model: 'gpt-image-2@medium', credits: 0 }, { model: 'gpt-image-2', credits: 3 }], resolution: 'medium', low: 2, want: 0 },
    { costs: [{ model: 'gpt-image-2', credits: 3 }], resolution: 'high', low: 2.7, want: 6 },
    { costs: [{ model: 'gpt-image-2', credits: 3 }], resolution: 'low', low: '3', want: 9 },
    { costs: [{ model: 'gpt-image-2', credits: 3 }], resolution: 'low', low: -3, want: 3 },
    { costs: [], resolution: 'low', low: 4, want: 0 },
  ];
  await withService(async (svc, token) => {
    for (const [i, c] of cases.entries()) {
      svc.setChannel({ availableModels: ['gpt-image-2'], modelCosts: c.costs, imageReasoningMultipliers: c.low === undefined ? undefined : { low: c.low } });
      await generation(svc, token, `ps-cost-${i}`, { resolution: c.resolution });
      assert.equal(svc.chargesFor(`ps-cost-${i}`)[0].credits, c.want, JSON.stringify(c));
    }
    svc.setCredits('amy', 1);
    svc.setChannel({ availableModels: ['gpt-image-2'], modelCosts: [{ model: 'gpt-image-2', credits: 2 }] });
    const broke = await generation(svc, token, 'ps-broke');
    assert.equal(broke.status, 402);
    assert.notEqual(broke.json.code, 0);
    assert.equal(svc.chargesFor('ps-broke').length, 0);
  });
});

test('tasks move one state per poll and end as the plan says', async () => {
  const cases = [
    { plan: {}, want: ['queued', 'processing', 'done', 'done'] },
    { plan: { polls: 2, final: 'succeeded' }, want: ['queued', 'processing', 'processing', 'succeeded'] },
    { plan: { polls: 0, final: 'failed', message: '内容不合规' }, want: ['queued', 'failed', 'failed'], message: '内容不合规' },
    { plan: { polls: 0, final: 'expired', message: null, msg: '任务过期' }, want: ['queued', 'expired'], msg: '任务过期' },
    { plan: { states: ['failed'] }, want: ['failed'], message: '生成失败（测试）' },
    { plan: { states: ['done'] }, want: ['done', 'done'] },
  ];
  await withService(async (svc, token) => {
    for (const [i, c] of cases.entries()) {
      svc.queueImagePlan(c.plan);
      const first = (await generation(svc, token, `ps-task-${i}`)).json;
      assert.equal(first.object, 'image.task');
      const seen = [first];
      for (let k = 1; k < c.want.length; k++) seen.push((await poll(svc, token, first.id)).json);
      assert.deepEqual(seen.map((t) => t.status), c.want, JSON.stringify(c.plan));
      for (const t of seen) {
        const running = t.status === 'queued' || t.status === 'processing';
        const failed = ['failed', 'expired', 'canceled'].includes(t.status);
        assert.equal(Array.isArray(t.data), !running && !failed, `data only when done: ${JSON.stringify(t)}`);
        if (failed) {
          assert.equal(t.message, c.message);
          assert.equal(t.msg, c.msg);
        }
      }
      // A resubmission looks at the task without moving it on.
      const before = svc.task(first.id).polls;
      await generation(svc, token, `ps-task-${i}`);
      assert.equal(svc.task(first.id).polls, before);
    }
  });
});

test('task ids are read as one URL-decoded path component and belong to their user', async () => {
  await withService(async (svc, token) => {
    svc.addUser({ username: 'bob', password: 'x' });
    svc.queueImagePlan({ taskId: 'a/b c?&%' });
    await generation(svc, token, 'ps-odd');
    assert.equal((await poll(svc, token, 'a/b c?&%')).json.status, 'processing');
    assert.equal((await call(svc, '/api/v1/images/tasks/a/b c', { token })).status, 404, 'an id that was not encoded is not found');
    assert.equal((await poll(svc, svc.issueToken('bob'), 'a/b c?&%')).status, 404, "another user's task is not found");
  });
});

test('edits: the multipart body is read for real, fields in order and the file part', async () => {
  await withService(async (svc, token) => {
    svc.setImagePlan({ mode: 'direct' });
    const boundary = '----orvi7d1f';
    const r = await call(svc, '/api/v1/images/edits', {
      method: 'POST', token, body: multipart(boundary, editParts()),
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'X-Request-Id': 'ps-edit' },
    });
    assert.equal(r.status, 200, r.text);
    const logged = svc.requestsTo('/api/v1/images/edits')[0].multipart;
    assert.deepEqual(logged.fields, EDIT_FIELDS);
    assert.deepEqual(logged.fieldNames, [...EDIT_FIELDS.map(([n]) => n), 'image']);
    assert.deepEqual({ ...logged.file, bytes: undefined }, { name: 'image', filename: 'source.png', contentType: 'image/png', size: PNG_1PX.length, bytes: undefined });
    assert.ok(logged.file.bytes.equals(PNG_1PX));
    // The answer is at once, a transparent PNG at the asked size capped to 256 on the long edge.
    const png = decodePng(Buffer.from(r.json.data[0].b64_json, 'base64'));
    assert.deepEqual([png.width, png.height], [256, 144]);
    assert.equal(png.rgba[3], 0, 'a corner pixel is fully transparent');
    assert.equal(svc.chargesFor('ps-edit')[0].key, 'nano-banana-pro@medium');
  });
});

test('malformed edit bodies are refused with 400 and cost nothing', async () => {
  const b = 'XyZ';
  const good = multipart(b, editParts());
  const type = `multipart/form-data; boundary=${b}`;
  const cases = [
    ['no boundary parameter', good, 'multipart/form-data'],
    ['wrong boundary', good, 'multipart/form-data; boundary=other'],
    ['JSON instead of a form', Buffer.from('{"model":"nano-banana-pro","prompt":"x"}'), 'application/json'],
    ['no closing delimiter', good.subarray(0, good.length - `--${b}--\r\n`.length - 2), type],
    ['part without Content-Disposition', Buffer.from(`--${b}\r\nContent-Type: text/plain\r\n\r\nx\r\n--${b}--\r\n`), type],
    ['LF instead of CRLF', Buffer.from(good.toString('latin1').replace(/\r\n/g, '\n'), 'latin1'), type],
    ['file that is not an image', multipart(b, editParts({ name: 'image', filename: 'source.png', type: 'image/png', bytes: Buffer.from('hello') })), type],
    ['file under another name', multipart(b, editParts({ name: 'file', filename: 'source.png', type: 'image/png', bytes: PNG_1PX })), type],
    ['no file part', multipart(b, EDIT_FIELDS.map(([name, value]) => ({ name, value }))), type],
  ];
  await withService(async (svc, token) => {
    for (const [label, body, contentType] of cases) {
      const r = await call(svc, '/api/v1/images/edits', { method: 'POST', token, body, headers: { 'Content-Type': contentType, 'X-Request-Id': `ps-${label}` } });
      assert.equal(r.status, 400, label);
      assert.notEqual(r.json.code, 0, label);
    }
    assert.equal(svc.charges.length, 0);
    assert.equal(svc.credits('amy'), 100);
  });
});

test('items come in every form; downloads need no token and record whether one came', async () => {
  await withService(async (svc, token) => {
    svc.setImagePlan({ mode: 'direct', as: ['b64', 'dataurl', 'url', 'path'] });
    const r = await generation(svc, token, 'ps-forms', { size: '1024x1536' });
    const [b64, dataUrl, abs, rel] = r.json.data;
    assert.ok(!b64.b64_json.startsWith('data:'));
    assert.match(dataUrl.b64_json, /^data:image\/png;base64,/);
    assert.ok(abs.url.startsWith(svc.url + '/files/'));
    assert.match(rel.url, /^\/files\//);
    const bytes = [
      Buffer.from(b64.b64_json, 'base64'),
      Buffer.from(dataUrl.b64_json.slice(dataUrl.b64_json.indexOf(',') + 1), 'base64'),
      Buffer.from(await (await fetch(abs.url)).arrayBuffer()),
      Buffer.from(await (await fetch(svc.url + rel.url, { headers: { Authorization: `Bearer ${token}` } })).arrayBuffer()),
    ];
    for (const png of bytes) {
      assert.deepEqual(pngInfo(png), { width: 171, height: 256, bitDepth: 8, colorType: 6 });
      assert.equal(decodePng(png).rgba[3], 255, 'opaque without a transparent background');
    }
    assert.deepEqual(svc.downloads.map((d) => d.authorization), [null, `Bearer ${token}`]);
    assert.equal((await call(svc, '/files/nothing.png')).status, 404);
  });
});

test('faults answer as told, only on their path and only as many times as told', async () => {
  const cases = [
    { fault: { kind: 'gateway' }, status: 502, type: /text\/html/, json: false },
    { fault: { kind: 'rate-limit' }, status: 429, type: /json/, json: true },
    { fault: { kind: 'not-json' }, status: 200, type: /text\/plain/, json: false },
    { fault: { kind: 'envelope', code: 500, msg: '服务繁忙', status: 500 }, status: 500, type: /json/, json: true, body: { code: 500, msg: '服务繁忙' } },
    { fault: { kind: 'envelope', code: 401, msg: '未登录', status: 401 }, status: 401, type: /json/, json: true, body: { code: 401, msg: '未登录' } },
    { fault: { kind: 'raw', body: '' }, status: 200, type: /json/, json: false, text: '' },
    { fault: { kind: 'raw', status: 404, body: { code: 0, error: { message: '没有这个接口' } } }, status: 404, type: /json/, json: true, body: { code: 0, error: { message: '没有这个接口' } } },
  ];
  await withService(async (svc, token) => {
    for (const c of cases) {
      svc.fault({ ...c.fault, path: '/api/v1/images/generations', times: 2 });
      for (let i = 0; i < 2; i++) {
        const r = await generation(svc, token, 'ps-fault');
        assert.equal(r.status, c.status, JSON.stringify(c.fault));
        assert.match(r.contentType, c.type);
        assert.equal(r.json !== undefined, c.json, JSON.stringify(c.fault));
        if (c.body) assert.deepEqual(r.json, c.body);
        if (c.text !== undefined) assert.equal(r.text, c.text);
      }
      assert.equal((await call(svc, '/api/auth/me', { token })).status, 200, 'other paths are untouched');
    }
    assert.equal(svc.charges.length, 0, 'a faulted request is never accepted');
    const third = await generation(svc, token, 'ps-fault');
    assert.equal(third.json.object, 'image.task', 'after its count the fault is gone');
    assert.equal(svc.faults.length, 0);
    // Every attempt is in the log with its request id and the fault it met.
    const attempts = svc.requestsTo('/api/v1/images/generations');
    assert.equal(attempts.length, cases.length * 2 + 1);
    assert.ok(attempts.every((a) => a.requestId === 'ps-fault' && a.json.model === 'gpt-image-2'));
    assert.deepEqual(attempts.map((a) => a.fault), [...cases.flatMap((c) => [c.fault.kind, c.fault.kind]), null]);
  });
});

test('chat answers in every shape a test sets, charged at the text model price', async () => {
  await withService(async (svc, token) => {
    seedDemo(svc);
    const send = (content) => call(svc, '/api/v1/chat/completions', {
      method: 'POST', token, headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'gpt-4o-mini', stream: false, messages: [{ role: 'system', content: '系统' }, { role: 'user', content }] }),
    });
    svc.queueChat('  你好  ', [{ type: 'text', text: 'a' }, { type: 'image' }, { type: 'text', text: 'b' }], { body: { choices: [] } },
      (req) => `echo:${req.messages[1].content[0].text}`);
    assert.equal((await send('hi')).json.choices[0].message.content, '  你好  ');
    assert.deepEqual((await send('hi')).json.choices[0].message.content, [{ type: 'text', text: 'a' }, { type: 'image' }, { type: 'text', text: 'b' }]);
    assert.deepEqual((await send('hi')).json, { choices: [] });
    const withPicture = [{ type: 'text', text: '看图' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }];
    assert.equal((await send(withPicture)).json.choices[0].message.content, 'echo:看图');
    // The demo answer plans layers when asked for them.
    const plan = JSON.parse((await send([{ type: 'text', text: '只输出 JSON：{"layers":[...]}' }])).json.choices[0].message.content);
    assert.deepEqual(plan.layers.map((l) => l.role), ['subject', 'background']);
    assert.deepEqual(svc.chargesOf('amy').map((c) => [c.key, c.credits]), Array(5).fill(['gpt-4o-mini', 1]));

    for (const bad of [
      { model: 'gpt-image-2', stream: false, messages: [{ role: 'user', content: 'x' }] },
      { model: 'gpt-4o-mini', stream: true, messages: [{ role: 'user', content: 'x' }] },
      { model: 'gpt-4o-mini', messages: [] },
      { model: 'gpt-4o-mini', messages: [{ role: 'user', content: [{ type: 'image_url', image_url: 'x' }] }] },
    ]) {
      const r = await call(svc, '/api/v1/chat/completions', { method: 'POST', token, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(bad) });
      assert.equal(r.status, 400, JSON.stringify(bad));
    }
    assert.equal(svc.chargesOf('amy').length, 5);
  });
});
