'use strict';
// One browser test session: the preview (stub service with the demo account + page server) and
// Chromium showing it. The panel runs in its frame exactly as a person sees it in `make preview`;
// tests drive the panel through the page and the simulated host through the panel frame's
// `orvellaPreview` (the host lives in the panel's own realm, as it does in Photoshop).
const fs = require('fs');
const path = require('path');
const { launchBrowser } = require('./browser');
const { startPreview } = require('../../dev/preview/server');

const ARTIFACTS = path.resolve(__dirname, '..', '..', 'test-artifacts', 'browser');

async function openSession(opts = {}) {
  const preview = await startPreview({ port: 0, seed: opts.seed });
  let browser;
  try {
    browser = await launchBrowser({ viewport: opts.viewport || { width: 1280, height: 800 } });
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err));
    await page.goto(`${preview.url}/`);
    const frameHandle = await page.waitForSelector('#panelFrame');
    const panel = await frameHandle.contentFrame();
    // The panel has left its boot view once it shows the sign-in or the main view.
    await panel.waitForFunction(() => {
      const boot = document.getElementById('bootView');
      return boot && boot.classList.contains('hidden') && window.orvellaPreview && window.orvellaPreview.host;
    }, null, { timeout: 15000 });
    return {
      preview,
      service: preview.service,
      demo: preview.demo,
      browser,
      page,
      panel,
      frameHandle,
      pageErrors,
      // Runs fn(host, arg) inside the panel frame, where the simulated host lives.
      host(fn, arg) {
        return panel.evaluate(([src, a]) => {
          // eslint-disable-next-line no-new-func
          const f = new Function(`return (${src});`)();
          return f(window.orvellaPreview.host, a, window.orvellaPreview);
        }, [fn.toString(), arg]);
      },
      // Signs the demo account in through the form, as a person would, and waits for the main view.
      async signIn() {
        await panel.fill('#usernameInput', preview.demo.username);
        await panel.fill('#passwordInput', preview.demo.password);
        await panel.click('#loginButton');
        await panel.waitForFunction(() => !document.getElementById('mainView').classList.contains('hidden'));
      },
      // Waits until the progress card shows an outcome (done, warn or error) and gives it.
      async outcome() {
        await panel.waitForFunction(() => /\btask (done|warn|error)\b/.test(document.getElementById('taskCard').className), null, { timeout: 60000 });
        return panel.evaluate(() => ({
          kind: document.getElementById('taskCard').className.replace(/^task /, ''),
          title: document.getElementById('taskTitle').textContent,
          detail: document.getElementById('taskDetail').textContent,
        }));
      },
      async screenshot(name) {
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        const file = path.join(ARTIFACTS, `${name}.png`);
        await frameHandle.screenshot({ path: file });
        return file;
      },
      async close() {
        try { if (browser) await browser.close(); } finally { await preview.close(); }
      },
    };
  } catch (err) {
    if (browser) await browser.close().catch(() => {});
    await preview.close();
    throw err;
  }
}

module.exports = { openSession, ARTIFACTS };
