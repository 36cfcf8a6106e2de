'use strict';
// The request layer: how each kind of answer becomes a result or an error,
// which errors are worth a retry, and which headers go out.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, view, outcome } = require('./service-panel');

async function signedIn(t) {
  const s = await startPanel(t);
  await s.p.runUntil(() => view(s.p) === 'mainView', { what: 'the main view' });
  s.svc.clearLog();
  return s;
}

test('every kind of answer becomes the result or an error fit for the user', async (t) => {
  const s = await signedIn(t);
  const { main, svc, p } = s;
  const cases = [
    // fault on GET /api/auth/me, then what the caller gets
    { name: 'empty body on 200', fault: { kind: 'raw', status: 200, body: '' }, value: {} },
    { name: 'code 0 on 200', fault: { kind: 'raw', status: 200, body: { code: 0, data: { n: 1 } } }, value: { code: 0, data: { n: 1 } } },
    { name: 'a code that is text is no failure', fault: { kind: 'raw', status: 200, body: { code: '500', msg: '坏了' } }, value: { code: '500', msg: '坏了' } },
    { name: 'empty body on 500', fault: { kind: 'raw', status: 500, body: '' }, message: '请求失败（HTTP 500）', status: 500, transient: true },
    { name: 'gateway page', fault: { kind: 'gateway', status: 502 }, message: '请求失败（HTTP 502）', status: 502, transient: true },
    { name: 'text on 200', fault: { kind: 'not-json', status: 200, body: 'OK' }, message: '请求失败（HTTP 200）', status: 200, transient: false },
    { name: 'white space is not empty', fault: { kind: 'raw', status: 200, body: '  \n' }, message: '请求失败（HTTP 200）', status: 200, transient: false },
    { name: 'envelope failure on 500', fault: { kind: 'envelope', status: 500, code: 500, msg: '服务繁忙' }, message: '服务繁忙', transient: false },
    { name: 'envelope failure on 429 without msg', fault: { kind: 'raw', status: 429, body: { code: 7 } }, message: '请求失败', transient: false },
    { name: 'error.message on 404', fault: { kind: 'raw', status: 404, body: { code: 0, error: { message: '没有这个接口' }, msg: '别的' } }, message: '没有这个接口', status: 404, transient: false },
    { name: 'msg before message', fault: { kind: 'raw', status: 403, body: { msg: '无权访问', message: 'forbidden' } }, message: '无权访问', status: 403, transient: false },
    { name: 'message last', fault: { kind: 'raw', status: 503, body: { error: {}, message: '维护中' } }, message: '维护中', status: 503, transient: true },
    { name: 'empty object on 429', fault: { kind: 'rate-limit', body: {} }, message: '请求失败（HTTP 429）', status: 429, transient: true },
  ];
  for (const c of cases) {
    svc.clearFaults();
    svc.fault({ path: '/api/auth/me', ...c.fault });
    const got = await outcome(p, main.request('/api/auth/me'), c.name);
    if ('value' in c) {
      // The answer is made in the page's realm: compare it as data.
      assert.deepEqual(JSON.parse(JSON.stringify(got.value)), c.value, c.name);
      continue;
    }
    assert.ok(got.error, `${c.name}: fails`);
    assert.equal(got.error.message, c.message, c.name);
    assert.equal(got.error.status, c.status, `${c.name}: status`);
    assert.equal(main.isTransientError(got.error), c.transient, `${c.name}: transient`);
  }
  // None of these is a sign-out.
  assert.equal(view(p), 'mainView');
  assert.equal(s.state.token, s.token);
});

test('a dropped connection is passed on as the host\'s own error, and it is transient', async (t) => {
  const { main, svc, p } = await signedIn(t);
  svc.fault({ kind: 'reset-before', path: '/api/auth/me' });
  const got = await outcome(p, main.request('/api/auth/me'));
  assert.ok(got.error);
  assert.ok(!(got.error instanceof main.RequestError));
  assert.equal(got.error.status, undefined);
  assert.equal(main.isTransientError(got.error), true);
  // An unreachable server behaves the same.
  main.state.server = 'http://127.0.0.1:1';
  const refused = await outcome(p, main.request('/api/auth/me'));
  assert.equal(main.isTransientError(refused.error), true);
});

test('the retry test looks at the status only', async (t) => {
  const { main } = await signedIn(t);
  const cases = [
    [new main.RequestError('x', 429), true],
    [new main.RequestError('x', 500), true],
    [new main.RequestError('x', 504), true],
    [new main.RequestError('x', 499), false],
    [new main.RequestError('x', 404), false],
    [new main.RequestError('服务繁忙'), false],
    [new Error('plain'), false],
  ];
  for (const [error, transient] of cases) {
    assert.equal(main.isTransientError(error), transient, `${error.message} ${error.status}`);
  }
});

test('"未登录" in a failing envelope signs the panel out; beside code 0 it does nothing', async (t) => {
  const { main, svc, p, host, state, token } = await signedIn(t);
  const key = `orvi.token:${svc.url}`;

  svc.fault({ kind: 'raw', path: '/api/auth/me', status: 200, body: { code: 0, msg: '未登录也没关系', data: {} } });
  const kept = await outcome(p, main.request('/api/auth/me'));
  assert.ok(kept.value);
  assert.equal(view(p), 'mainView');
  assert.equal(state.token, token);

  svc.fault({ kind: 'envelope', path: '/api/auth/me', status: 401, code: 401, msg: '未登录或登录已失效' });
  const got = await outcome(p, main.request('/api/auth/me'));
  assert.equal(got.error.message, '未登录或登录已失效');
  assert.equal(got.error.status, undefined);
  assert.equal(view(p), 'loginView');
  assert.equal(p.$('loginError').textContent, '');
  assert.equal(state.token, '');
  await p.settle();
  assert.equal(host.secureItem(key), undefined);
});

test('the token goes out as a Bearer header only when held, and a caller\'s header replaces it', async (t) => {
  const { main, svc, p, state, token } = await signedIn(t);
  await outcome(p, main.request('/api/auth/me'));
  await outcome(p, main.request('/api/auth/me', { headers: { authorization: 'Bearer other' } }));
  state.token = '';
  await outcome(p, main.request('/api/auth/me'));
  const sent = svc.requestsTo('/api/auth/me').map((r) => r.authorization);
  assert.deepEqual(sent, [`Bearer ${token}`, 'Bearer other', null]);
});

test('postJSON sends UTF-8 JSON with its content type', async (t) => {
  const { main, svc, p } = await startPanel(t, { signedIn: false, user: { username: '小明' } });
  await p.runUntil(() => view(p) === 'loginView');
  const got = await outcome(p, main.postJSON('/api/auth/login', { username: '小明', password: ' pass word ' }));
  assert.equal(got.value.code, 0);
  const [req] = svc.requestsTo('/api/auth/login');
  assert.equal(req.method, 'POST');
  assert.equal(req.headers['content-type'], 'application/json');
  assert.deepEqual(req.jsonKeys, ['username', 'password']);
  assert.equal(req.json.username, '小明');
  assert.equal(req.authorization, null);
});

test('requests leave cookies out: the sign-in is the Bearer token alone', async (t) => {
  const { main, p } = await signedIn(t);
  const seen = [];
  const realFetch = p.window.fetch;
  p.window.fetch = (url, init) => {
    seen.push(init && init.credentials);
    return realFetch(url, init);
  };
  await outcome(p, main.request('/api/auth/me'));
  await outcome(p, main.postJSON('/api/auth/logout', {}));
  assert.deepEqual(seen, ['omit', 'omit']);
});

test('a late "未登录" for a session already left does not sign out the one started since', async (t) => {
  const { main, svc, p, host, state, token } = await signedIn(t);
  const key = `orvi.token:${svc.url}`;
  // Answered with the old token, after the user signed out and in again.
  svc.fault({ kind: 'envelope', path: '/api/auth/me', status: 401, code: 401, msg: '未登录', delay: 300 });
  let late = null;
  main.request('/api/auth/me').catch((error) => { late = error; });
  // Real time, not settle(): settling would wait for the late answer itself.
  for (let i = 0; i < 200 && svc.requestsTo('/api/auth/me').length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(late, null);
  p.click('logoutButton');
  p.type('usernameInput', 'amy');
  p.type('passwordInput', ' pass word ');
  p.click('loginButton');
  await p.runUntil(() => late !== null && view(p) === 'mainView' && p.$('userName').textContent !== '', { what: 'the new session and the late answer' });
  await p.settle();
  assert.equal(late.message, '未登录', 'the caller still gets its error');
  assert.equal(view(p), 'mainView');
  assert.ok(state.token && state.token !== token);
  assert.equal(host.secureText(key), state.token);
});
