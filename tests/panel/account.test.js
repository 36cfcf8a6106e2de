'use strict';
// Sign-in and account: start-up with and without a stored token, the sign-in
// form, the header's refresh and sign-out, the registration link, and where
// the token may and may not go.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { loadPanel } = require('./harness');
const { startService } = require(path.join(__dirname, '../../dev/service'));
const { createHost } = require(path.join(__dirname, '../../dev/host'));
const { startPanel, testChannel, view, card } = require('./service-panel');

const PRODUCTION = 'https://orvella.qzvt.site';
const TESTING = 'https://test.orvella.qzvt.site';

function header(p) {
  return {
    avatar: p.$('avatar').textContent,
    name: p.$('userName').textContent,
    server: p.$('serverLabel').textContent,
    credits: p.$('creditValue').textContent,
  };
}

function models(p) {
  const select = p.$('modelSelect');
  return {
    options: Array.from(select.querySelectorAll('option')).map((o) => [o.value, o.textContent]),
    selected: select.value,
  };
}

async function mainView(p) {
  await p.runUntil(() => view(p) === 'mainView', { what: 'the main view' });
}

async function signInView(p) {
  await p.runUntil(() => view(p) === 'loginView', { what: 'the sign-in view' });
}

// Everything the page could have written down, to look for secrets in.
function traces(s) {
  const storage = s.p.window.localStorage;
  const stored = [];
  for (let i = 0; i < storage.length; i++) stored.push(storage.key(i), storage.getItem(storage.key(i)));
  const logged = s.p.consoleLog.map((entry) => entry.args.map((a) => (a && a.stack) || String(a)).join(' '));
  return { localStorage: stored.join('\n'), console: logged.join('\n') };
}

test('start-up with a stored token fills the main view from the service', async (t) => {
  // A slow account answer keeps the boot view up long enough to see it.
  const s = await startPanel(t, { prepare: (svc) => svc.fault({ kind: 'slow', path: '/api/auth/me', delay: 300 }) });
  const { p, svc } = s;
  assert.equal(view(p), 'bootView', 'the boot view stays while the account loads');
  await mainView(p);
  assert.deepEqual(header(p), { avatar: 'A', name: 'amy lee', server: svc.url.replace('http://', ''), credits: '120' });
  // Only offered groups, in the channel's order; a group without a name shows its id.
  assert.deepEqual(models(p), { options: [['gpt-image-2', 'GPT Image 2'], ['nano-banana', 'nano-banana']], selected: 'nano-banana' });
  // render ran: the cost of the preselected model is shown
  assert.equal(p.$('costLabel').textContent, '预计消耗 3 点');
  const calls = svc.requests.map((r) => [r.method, r.path, r.authorization]);
  assert.deepEqual(calls.sort(), [
    ['GET', '/api/auth/me', `Bearer ${s.token}`],
    ['GET', '/api/settings', `Bearer ${s.token}`],
  ]);
  assert.equal(card(p).kind, 'task idle');
  assert.deepEqual(p.consoleErrors, []);
});

test('without a usable stored token the panel asks for sign-in', async (t) => {
  // What the host answers for a missing entry differs between versions.
  for (const secureMissing of ['reject', 'null', 'undefined', 'empty']) {
    const s = await startPanel(t, { signedIn: false, hostOptions: { secureMissing } });
    await signInView(s.p);
    assert.equal(s.p.$('loginError').textContent, '', secureMissing);
    assert.equal(s.svc.requests.length, 0, `${secureMissing}: nothing is asked of the service`);
  }
  // A failing read means the same.
  const svc = await startService({ port: 0 });
  t.after(() => svc.close());
  const host = await createHost({ secureStorage: { [`orvi.token:${svc.url}`]: 'tok' } });
  host.fail('secureStorage.getItem', new Error('keychain locked'));
  const p = await loadPanel({ server: svc.url, host });
  t.after(() => p.close());
  await signInView(p);
});

test('a stored token the service answers with a guest, or no longer knows, leads to sign-in', async (t) => {
  const guest = await startPanel(t, { user: { role: 'guest' } });
  await signInView(guest.p);
  assert.equal(guest.p.$('loginError').textContent, '登录已过期，请重新登录');
  assert.equal(guest.state.token, '');
  await guest.p.settle();
  assert.equal(guest.host.secureItem(`orvi.token:${guest.svc.url}`), undefined);

  const revoked = await startPanel(t, { prepare: (svc, token) => svc.revokeToken(token) });
  await signInView(revoked.p);
  await revoked.p.runUntil(() => revoked.svc.requests.length === 2);
  await revoked.p.settle();
  // The envelope said "未登录": the sign-in view is where the user can act,
  // not a main view with an error card.
  assert.equal(view(revoked.p), 'loginView');
  assert.equal(revoked.state.token, '');
  assert.equal(revoked.host.secureItem(`orvi.token:${revoked.svc.url}`), undefined);
});

test('an unreachable server at start-up shows the main view with the error; a later refresh fills it', async (t) => {
  const s = await startPanel(t, { prepare: (svc) => svc.fault({ kind: 'gateway', path: '/api/settings', status: 502 }) });
  const { p, svc } = s;
  await mainView(p);
  assert.deepEqual(card(p), { kind: 'task error', title: '连接服务器失败', detail: '请求失败（HTTP 502），点右上角刷新重试' });
  assert.deepEqual(header(p), { avatar: 'O', name: '', server: '', credits: '0' });
  assert.deepEqual(models(p).options, []);
  assert.equal(p.$('taskTime').textContent, '', 'no step ran, so no time is shown');
  assert.equal(s.host.secureText(`orvi.token:${svc.url}`), s.token, 'the token stays stored');

  p.click('refreshButton');
  await p.runUntil(() => p.$('userName').textContent !== '', { what: 'the refresh' });
  assert.equal(header(p).credits, '120');
  assert.equal(models(p).selected, 'nano-banana');
  assert.equal(card(p).title, '连接服务器失败', 'a successful refresh leaves the card alone');

  // A server that is not there at all: the host's own message, with the hint.
  const gone = await startService({ port: 0 });
  const url = gone.url;
  await gone.close();
  const q = await loadPanel({ server: url, secureStorage: { [`orvi.token:${url}`]: 'tok' } });
  t.after(() => q.close());
  await mainView(q);
  assert.equal(card(q).title, '连接服务器失败');
  assert.match(card(q).detail, /.+，点右上角刷新重试$/);
  assert.deepEqual(q.consoleErrors, [], 'a failed start is no uncaught error');
});

test('a failed refresh puts its reason on the progress card; a good one updates the credits', async (t) => {
  const { p, svc } = await startPanel(t);
  await mainView(p);
  svc.setCredits('amy', 87.5);
  p.click('refreshButton');
  await p.runUntil(() => header(p).credits === '87.5', { what: 'the new balance' });

  svc.fault({ kind: 'envelope', path: '/api/auth/me', code: 500, msg: '服务繁忙，请稍后再试' });
  p.click('refreshButton');
  await p.runUntil(() => card(p).kind === 'task error', { what: 'the refresh failure' });
  assert.deepEqual(card(p), { kind: 'task error', title: '刷新失败', detail: '服务繁忙，请稍后再试' });
  assert.equal(view(p), 'mainView');
});

test('the model list follows the channel and the stored choice', async (t) => {
  const s = await startPanel(t);
  const { p, svc, main } = s;
  await mainView(p);
  const storage = p.window.localStorage;
  const cases = [
    // stored choice, channel changes, expected options (ids), selected
    { stored: 'gpt-image-2', channel: {}, ids: ['gpt-image-2', 'nano-banana'], selected: 'gpt-image-2' },
    { stored: 'hidden-model', channel: {}, ids: ['gpt-image-2', 'nano-banana'], selected: 'nano-banana' },
    { stored: 'gone', channel: { defaultImageModel: 'gone-too' }, ids: ['gpt-image-2', 'nano-banana'], selected: 'gpt-image-2' },
    { stored: null, channel: { availableModels: ['nano-banana', 'gpt-image-2'] }, ids: ['gpt-image-2', 'nano-banana'], selected: 'nano-banana' },
    { stored: null, channel: { availableModels: [] }, ids: [], selected: '' },
    { stored: 'gpt-image-2', channel: { availableModels: undefined }, ids: [], selected: '' },
  ];
  for (const c of cases) {
    svc.setChannel({ ...testChannel(), ...c.channel });
    if (c.stored === null) storage.removeItem('orvi.imageModel');
    else storage.setItem('orvi.imageModel', c.stored);
    await main.hydrate();
    const got = models(p);
    assert.deepEqual(got.options.map((o) => o[0]), c.ids, JSON.stringify(c));
    assert.equal(got.selected, c.selected, JSON.stringify(c));
    assert.equal(view(p), 'mainView');
    // The preselection is not written back.
    assert.equal(storage.getItem('orvi.imageModel'), c.stored);
  }
  // No channel at all: an empty list, and the main view all the same.
  svc.setChannel(null);
  await main.hydrate();
  assert.equal(s.state.channel, null);
  assert.deepEqual(models(p).options, []);
});

test('name, avatar letter and balance come from the user record', async (t) => {
  const s = await startPanel(t);
  const { p, svc, main, state } = s;
  await mainView(p);
  const cases = [
    // user record fields, name shown, avatar, credits shown
    [{ username: 'bob', displayName: '' }, 'bob', 'B', '100'],
    [{ username: 'cat', displayName: '陈小猫', credits: 3 }, '陈小猫', '陈', '3'],
    [{ username: 'dee', displayName: 'émile', credits: 0.25 }, 'émile', 'É', '0.25'],
    [{ username: 'eve', displayName: 'Eve', credits: 1e6 }, 'Eve', 'E', '1000000'],
  ];
  for (const [record, name, avatar, credits] of cases) {
    svc.addUser({ password: 'x', ...record });
    state.token = svc.issueToken(record.username);
    await main.hydrate();
    assert.deepEqual([header(p).name, header(p).avatar, header(p).credits], [name, avatar, credits], record.username);
  }
});

// The service at the packaged address is played by the stub: the page's fetch
// sends what is addressed to `server` to the stub instead.
async function panelAt(t, server, options = {}) {
  const svc = await startService({ port: 0, channel: testChannel() });
  t.after(() => svc.close());
  svc.addUser({ username: 'amy', password: 'pw', displayName: 'Amy' });
  const token = svc.issueToken('amy');
  const p = await loadPanel({
    server,
    secureStorage: options.secureStorage || { [`orvi.token:${server}`]: token },
    hostOptions: options.hostOptions,
    globals: { fetch: (url, init) => fetch(String(url).replace(server, svc.url), init) },
  });
  t.after(() => p.close());
  return { p, svc, token };
}

test('the server label names our two servers and shows any other by its host', async (t) => {
  const cases = [
    [PRODUCTION, '正式服'],
    [TESTING, '测试服'],
    ['https://staging.example.com:8443', 'staging.example.com:8443'],
    ['http://10.0.0.7:3000', '10.0.0.7:3000'],
  ];
  for (const [server, label] of cases) {
    const { p } = await panelAt(t, server);
    await mainView(p);
    assert.equal(p.$('serverLabel').textContent, label, server);
  }
});

test('each server keeps its own sign-in', async (t) => {
  // A token stored for production is not used by a test build.
  const { p, svc, token } = await panelAt(t, TESTING, { secureStorage: { [`orvi.token:${PRODUCTION}`]: 'production-token' } });
  await signInView(p);
  assert.equal(svc.requests.length, 0);
  p.type('usernameInput', 'amy');
  p.type('passwordInput', 'pw');
  p.click('loginButton');
  await mainView(p);
  const fresh = p.host.secureText(`orvi.token:${TESTING}`);
  assert.ok(fresh && fresh !== token);
  assert.equal(p.host.secureText(`orvi.token:${PRODUCTION}`), 'production-token');
  p.click('logoutButton');
  await p.settle();
  assert.equal(p.host.secureItem(`orvi.token:${TESTING}`), undefined);
  assert.equal(p.host.secureText(`orvi.token:${PRODUCTION}`), 'production-token');
});

test('signing in with the button or Enter in the password field', async (t) => {
  const s = await startPanel(t, { signedIn: false });
  const { p, svc, host } = s;
  await signInView(p);
  // Spaces around the name are dropped; the password goes exactly as typed.
  p.type('usernameInput', '  amy ');
  p.type('passwordInput', ' pass word ');
  assert.equal(p.key('usernameInput', 'Enter'), true);
  p.key('passwordInput', 'a');
  await p.settle();
  assert.equal(svc.requestsTo('/api/auth/login').length, 0, 'only Enter in the password field signs in');
  p.key('passwordInput', 'Enter');
  assert.ok(p.$('loginButton').classList.contains('disabled'), 'the button is dimmed while signing in');
  await mainView(p);
  const [req] = svc.requestsTo('/api/auth/login');
  assert.equal(req.json.username, 'amy');
  assert.equal(req.authorization, null);
  assert.equal(p.$('loginButton').classList.contains('disabled'), false);
  assert.equal(p.$('passwordInput').value, '');
  assert.equal(p.$('usernameInput').value, '  amy ');
  const stored = host.secureText(`orvi.token:${svc.url}`);
  assert.equal(s.state.token, stored);
  assert.deepEqual(svc.tokensOf('amy').includes(stored), true);
  assert.equal(header(p).name, 'amy lee');

  // The token and the password are in secure storage and the service only.
  const found = traces(s);
  for (const secret of [stored, ' pass word ']) {
    assert.ok(!found.localStorage.includes(secret), 'not in local storage');
    assert.ok(!found.console.includes(secret), 'not on the console');
  }
  const secureKeys = host.ops('secureStorage.setItem').map((e) => e.key);
  assert.deepEqual(secureKeys, [`orvi.token:${svc.url}`]);
});

test('sign-in failures end as a text under the form', async (t) => {
  const s = await startPanel(t, { signedIn: false });
  const { p, svc, host } = s;
  await signInView(p);
  const attempt = async (name, password) => {
    p.type('usernameInput', name);
    p.type('passwordInput', password);
    p.click('loginButton');
    await p.runUntil(() => !p.$('loginButton').classList.contains('disabled'));
    await p.settle();
    return p.$('loginError').textContent;
  };
  const before = svc.requests.length;
  assert.equal(await attempt('', 'x'), '请输入账号和密码');
  assert.equal(await attempt(' \u3000 ', 'x'), '请输入账号和密码');
  assert.equal(await attempt('amy', ''), '请输入账号和密码');
  assert.equal(svc.requests.length, before, 'nothing was sent');
  // A password of white space only is sent.
  assert.equal(await attempt('amy', '   '), '账号或密码错误');
  assert.equal(await attempt('amy', 'wrong'), '账号或密码错误');
  assert.equal(p.$('passwordInput').value, 'wrong', 'a failed sign-in keeps the password field');

  // An answer without a token signs in to nothing.
  svc.fault({ kind: 'raw', path: '/api/auth/login', body: { code: 0, data: {} } });
  assert.equal(await attempt('amy', ' pass word '), '登录失败');
  svc.fault({ kind: 'reset-before', path: '/api/auth/login' });
  assert.notEqual(await attempt('amy', ' pass word '), '');
  assert.equal(view(p), 'loginView');
  assert.equal(host.secureItem(`orvi.token:${svc.url}`), undefined);

  // Signed in, but the account cannot be loaded: the token is kept and stored,
  // and the form shows why.
  svc.fault({ kind: 'gateway', path: '/api/settings', status: 502 });
  assert.equal(await attempt('amy', ' pass word '), '请求失败（HTTP 502）');
  assert.equal(view(p), 'loginView');
  assert.ok(s.state.token);
  assert.equal(host.secureText(`orvi.token:${svc.url}`), s.state.token);
});

test('signing out is immediate; the service is told with the old token', async (t) => {
  const s = await startPanel(t);
  const { p, svc, host } = s;
  await mainView(p);
  svc.fault({ kind: 'slow', path: '/api/auth/logout', delay: 200 });
  p.click('logoutButton');
  assert.equal(view(p), 'loginView', 'at once, before the service answers');
  assert.equal(p.$('loginError').textContent, '');
  assert.equal(s.state.token, '');
  await p.runUntil(() => svc.requestsTo('/api/auth/logout').some((r) => r.status === 200), { what: 'the logout' });
  const [req] = svc.requestsTo('/api/auth/logout');
  assert.equal(req.method, 'POST');
  assert.equal(req.authorization, `Bearer ${s.token}`);
  assert.deepEqual(svc.tokensOf('amy'), []);
  assert.equal(host.secureItem(`orvi.token:${svc.url}`), undefined);

  // Without a network it is just as quiet.
  const q = await startPanel(t);
  await mainView(q.p);
  q.svc.fault({ kind: 'reset-before', path: '/api/auth/logout' });
  q.p.click('logoutButton');
  assert.equal(view(q.p), 'loginView');
  await q.p.runUntil(() => q.svc.requestsTo('/api/auth/logout').length === 1);
  await q.p.settle();
  assert.equal(q.p.$('loginError').textContent, '');
  assert.deepEqual(q.p.consoleErrors, []);
});

test('the registration link opens the sign-up page, or says where to find it', async (t) => {
  const cases = [
    // what openExternal answers, the error line after the click
    ['', ''],
    ['Permission denied', '无法打开浏览器，请手动访问 {server}/login'],
    [new Error('no browser'), '无法打开浏览器，请手动访问 {server}/login'],
  ];
  for (const [answer, text] of cases) {
    const s = await startPanel(t, { signedIn: false, hostOptions: { openExternal: answer } });
    const { p, svc, host } = s;
    await signInView(p);
    p.click('registerLink');
    await p.settle();
    assert.deepEqual(host.ops('openExternal').map((e) => e.url), [`${svc.url}/login`]);
    assert.equal(p.$('loginError').textContent, text.replace('{server}', svc.url), String(answer));
  }
});

test('stored token bytes are read as UTF-8 without the host\'s decoders', async (t) => {
  const { main } = await startPanel(t, { signedIn: false });
  const texts = ['abc.DEF_123-xyz', 'tök', '令牌', '🔑key', ''];
  for (const text of texts) {
    assert.equal(main.decodeUtf8(new Uint8Array(Buffer.from(text, 'utf8'))), text, text);
  }
  // A view into a larger buffer reads only its own bytes.
  const whole = new Uint8Array(Buffer.from('xx令牌yy', 'utf8'));
  assert.equal(main.decodeUtf8(whole.subarray(2, 8)), '令牌');
  // A bare buffer made in another realm than the page's.
  assert.equal(main.decodeUtf8(new Uint8Array(Buffer.from('令牌', 'utf8')).buffer), '令牌');
  // Broken sequences become replacement characters instead of failing start-up.
  for (const bytes of [[0xff], [0xe4, 0xbb], [0xc0, 0x80], [0xed, 0xa0, 0x80], [0x61, 0x80, 0x62]]) {
    assert.ok(main.decodeUtf8(new Uint8Array(bytes)).includes('\uFFFD'), bytes.join(' '));
  }
});

// Waits in real time until the stub has seen what a test needs, for races that
// settle() would close by waiting for every answer in flight.
async function arrived(predicate) {
  for (let i = 0; i < 200 && !predicate(); i++) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.ok(predicate(), 'the stub saw the requests in time');
}

test('a refresh that answers after the user signed out does not bring the main view back', async (t) => {
  const s = await startPanel(t);
  const { p, svc, host } = s;
  await mainView(p);
  // The settings need no token, so they still answer for the session that ended.
  svc.fault({ kind: 'slow', path: '/api/settings', delay: 300 });
  p.click('refreshButton');
  // Real time, not settle(): settling would wait for the slow answer itself.
  await arrived(() => svc.requestsTo('/api/settings').length === 2 && svc.requestsTo('/api/auth/me').every((r) => r.status === 200));
  p.click('logoutButton');
  await p.runUntil(() => svc.requestsTo('/api/settings').some((r) => r.fault === 'slow' && r.status === 200), { what: 'the late answer' });
  await p.settle();
  assert.equal(view(p), 'loginView');
  assert.equal(p.$('loginError').textContent, '');
  assert.equal(s.state.token, '');
  assert.equal(host.secureItem(`orvi.token:${svc.url}`), undefined);
  assert.deepEqual(p.consoleErrors, []);
});

test('a refresh that finds no user, or a guest, asks for sign-in again', async (t) => {
  const cases = [
    ['a guest', { code: 0, data: { role: 'guest', username: 'amy' } }],
    ['no user record', { code: 0, msg: 'ok' }],
  ];
  for (const [label, answer] of cases) {
    const s = await startPanel(t);
    const { p, svc, host } = s;
    await mainView(p);
    const channelBefore = s.state.channel;
    svc.fault({ kind: 'raw', path: '/api/auth/me', body: answer });
    p.click('refreshButton');
    await signInView(p);
    await p.settle();
    assert.equal(p.$('loginError').textContent, '登录已过期，请重新登录', label);
    assert.equal(s.state.token, '', label);
    assert.equal(host.secureItem(`orvi.token:${svc.url}`), undefined, label);
    assert.equal(s.state.channel, channelBefore, `${label}: the channel is kept`);
    assert.notEqual(card(p).title, '刷新失败', `${label}: the refresh itself did not fail`);
  }
});
