'use strict';
// Sign-in in Chromium against the stub service: a wrong password, then the right one, the header
// filled from the account, and sign-out back to the form with the stored token gone.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openSession } = require('./session');

test('sign-in with a wrong then a right password fills the header; sign-out returns to the form', async (t) => {
  const s = await openSession();
  t.after(() => s.close());
  const { panel, service, demo } = s;
  const visible = (id) => panel.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
  const text = (id) => panel.evaluate((i) => document.getElementById(i).textContent, id);

  assert.equal(await visible('loginView'), true);
  assert.equal(await visible('mainView'), false);

  // The registration link opens the service's sign-up page in a new tab of the browser.
  const [tab] = await Promise.all([s.browser.context.waitForEvent('page'), panel.click('#registerLink')]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), `${service.url}/login`);
  await tab.close();
  assert.equal(await text('loginError'), '');

  await panel.fill('#usernameInput', demo.username);
  await panel.fill('#passwordInput', 'not-the-password');
  await panel.click('#loginButton');
  await panel.waitForFunction(() => document.getElementById('loginError').textContent !== '');
  assert.equal(await text('loginError'), '账号或密码错误');
  assert.equal(await visible('loginView'), true);
  assert.deepEqual(service.tokensOf(demo.username), []);

  // The right password, sent with Enter from the password field.
  await panel.fill('#passwordInput', demo.password);
  await panel.press('#passwordInput', 'Enter');
  await panel.waitForFunction(() => !document.getElementById('mainView').classList.contains('hidden'));
  assert.equal(await visible('loginView'), false);
  assert.equal(await text('userName'), '演示用户');
  assert.equal(await text('avatar'), '演');
  assert.equal(await text('creditValue'), String(service.credits(demo.username)));
  assert.equal(await text('serverLabel'), service.url.replace(/^http:\/\//, ''));
  const models = await panel.$$eval('#modelSelect option', (os) => os.map((o) => [o.value, o.textContent]));
  const offered = service.channel.imageModelGroups.filter((g) => service.channel.availableModels.includes(g.id));
  assert.deepEqual(models, offered.map((g) => [g.id, g.name || g.id]));
  assert.equal(await panel.inputValue('#passwordInput'), '', 'the password field is emptied after sign-in');

  const key = `orvi.token:${service.url}`;
  const stored = await s.host((h, k) => h.secureText(k), key);
  assert.deepEqual(service.tokensOf(demo.username), [stored]);

  await panel.click('#logoutButton');
  await panel.waitForFunction(() => !document.getElementById('loginView').classList.contains('hidden'));
  assert.equal(await visible('mainView'), false);
  assert.equal(await text('loginError'), '');
  // The sign-out request is not waited for by the panel; the service sees it shortly after.
  await waitFor(() => service.tokensOf(demo.username).length === 0);
  assert.equal(await s.host((h, k) => h.secureItem(k) == null, key), true);

  assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  assert.deepEqual(s.browser.escaped, []);
});

async function waitFor(pred) {
  for (let i = 0; i < 1200 && !pred(); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(pred());
}
