'use strict';
// The real page against the stub service on loopback, for the tests of the
// panel's service client. Everything started here is stopped when the test ends.
const path = require('path');
const { loadPanel } = require('./harness');
const { startService } = require(path.join(__dirname, '../../dev/service'));

const USER = { username: 'amy', password: ' pass word ', displayName: 'amy lee', credits: 120 };

// A channel with two image models and a text model, cheap enough to run many jobs.
function testChannel() {
  return {
    imageModelGroups: [
      { id: 'gpt-image-2', name: 'GPT Image 2', qualities: ['low', 'medium', 'high'] },
      { id: 'nano-banana', name: '', qualities: ['low', 'medium'] },
      { id: 'hidden-model', name: 'Not offered' },
    ],
    availableModels: ['gpt-image-2', 'nano-banana'],
    defaultImageModel: 'nano-banana',
    textModelGroups: [{ id: 'chat-mini' }],
    defaultTextModel: 'chat-mini',
    systemPrompt: '',
    modelCosts: [{ model: 'gpt-image-2', credits: 5 }, { model: 'nano-banana', credits: 3 }],
    imageReasoningMultipliers: { low: 1 },
    imageGenerationTimeoutSeconds: 900,
  };
}

// Options: signedIn (a stored token for the service's URL; default true),
// serviceOptions, hostOptions, localStorage, secureStorage (extra entries),
// user (overrides of USER), server (another config value than the service's URL),
// prepare(svc, token) (called before the page loads, e.g. to set faults that the
// start-up requests must meet).
async function startPanel(t, options = {}) {
  const svc = await startService({ port: 0, channel: testChannel(), ...(options.serviceOptions || {}) });
  t.after(() => svc.close());
  const user = svc.addUser({ ...USER, ...(options.user || {}) });
  const token = svc.issueToken(user.username);
  const server = options.server || svc.url;
  const secureStorage = { ...(options.secureStorage || {}) };
  if (options.signedIn !== false) secureStorage[`orvi.token:${server}`] = token;
  if (options.prepare) options.prepare(svc, token);
  const p = await loadPanel({
    server,
    secureStorage,
    hostOptions: options.hostOptions,
    localStorage: options.localStorage,
  });
  t.after(() => p.close());
  return { p, svc, main: p.main, state: p.main.state, host: p.host, token, user: { ...USER, ...(options.user || {}) } };
}

function visible(p, id) {
  return !p.$(id).classList.contains('hidden');
}

// Which of the three views is on screen.
function view(p) {
  return ['bootView', 'loginView', 'mainView'].filter((id) => visible(p, id)).join(',');
}

function card(p) {
  return {
    kind: p.$('taskCard').getAttribute('class'),
    title: p.$('taskTitle').textContent,
    detail: p.$('taskDetail').textContent,
  };
}

// Settles a promise of the page, letting the fake clock run the page's
// timers (retry waits, polls) until it does.
async function outcome(p, promise, what) {
  let done = null;
  promise.then((value) => { done = { value }; }, (error) => { done = { error }; });
  await p.runUntil(() => done !== null, { what: what || 'the call', maxSteps: 2000 });
  return done;
}

module.exports = { startPanel, testChannel, USER, view, visible, card, outcome };

// Notes every request the page's fetch sends, with the fake clock's time.
function recordFetches(p) {
  const seen = [];
  const realFetch = p.window.fetch;
  p.window.fetch = (url, init) => {
    seen.push({ url: String(url), init: init || {}, at: p.clock.now() });
    return realFetch(url, init);
  };
  return seen;
}

module.exports.recordFetches = recordFetches;
