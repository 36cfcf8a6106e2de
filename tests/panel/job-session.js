'use strict';
// A signed-in panel for the job tests: the stub service on loopback with the demo
// account and channel, the simulated host, and the real page in jsdom, all torn
// down when the test ends.
const path = require('path');
const { loadPanel } = require('./harness');
const { startService, seedDemo } = require(path.join(__dirname, '../../dev/service'));
const { codecs } = require(path.join(__dirname, '../../dev/host'));

// Options: documents (host documents opened before the page loads, the last one
// active), hostOptions, localStorage, maxEdge (the service's image cap),
// channel (changes merged into the demo channel).
async function openSession(t, options = {}) {
  const svc = await startService({ port: 0, maxEdge: options.maxEdge === undefined ? 256 : options.maxEdge });
  t.after(() => svc.close());
  const account = seedDemo(svc);
  if (options.channel) Object.assign(svc.channel, options.channel);
  const token = svc.issueToken(account.username);
  const p = await loadPanel({
    server: svc.url,
    secureStorage: { [`orvi.token:${svc.url}`]: token },
    hostOptions: { documents: options.documents || [], ...(options.hostOptions || {}) },
    localStorage: options.localStorage,
  });
  t.after(() => p.close());
  // Whatever a test does, nothing may escape the panel as an uncaught error.
  t.after(() => {
    const uncaught = p.consoleErrors.filter((args) => String(args[0]).startsWith('Uncaught'));
    if (uncaught.length) throw new Error(`uncaught in the panel: ${uncaught.map((a) => String(a[1] && a[1].stack || a[1])).join('\n')}`);
  });
  await p.runUntil(() => !p.$('mainView').classList.contains('hidden') && p.$('modelSelect').value !== '', {
    what: 'the signed-in main view',
  });
  const session = { p, svc, host: p.host, main: p.main, state: p.main.state, token };

  // Clicks a control that starts a job and waits until the runner is idle again
  // and its account refresh has landed.
  session.runJob = async (id) => {
    p.click(id);
    await p.runUntil(() => !p.main.state.busy, { what: `the job started by ${id}` });
    await p.settle();
    return session.card();
  };
  session.card = () => ({
    kind: p.$('taskCard').getAttribute('class'),
    title: p.$('taskTitle').textContent,
    detail: p.$('taskDetail').textContent,
  });
  // Every stage the progress card showed, in order, as [title, detail].
  const shown = [];
  const observer = new p.window.MutationObserver(() => {
    const now = [p.$('taskTitle').textContent, p.$('taskDetail').textContent];
    const last = shown[shown.length - 1];
    if (!last || last[0] !== now[0] || last[1] !== now[1]) shown.push(now);
  });
  observer.observe(p.$('taskCard'), { subtree: true, childList: true, characterData: true, attributes: true });
  t.after(() => observer.disconnect());
  session.stages = () => shown.slice();
  session.clearStages = () => { shown.length = 0; };
  session.prompt = (text) => p.type('promptInput', text);
  session.images = (pathName) => svc.requestsTo(pathName);
  session.edits = () => svc.requestsTo('/api/v1/images/edits');
  session.generations = () => svc.requestsTo('/api/v1/images/generations');
  session.chats = () => svc.requestsTo('/api/v1/chat/completions');
  return session;
}

// Size of PNG or JPEG bytes, read the way an image viewer would.
function pictureSize(bytes) {
  const { raster } = codecs.decodeImage(new Uint8Array(bytes));
  return { width: raster.width, height: raster.height };
}

function dataUrlBytes(url) {
  return Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
}

module.exports = { openSession, pictureSize, dataUrlBytes, codecs };
