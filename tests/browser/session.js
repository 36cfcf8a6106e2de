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
    await panel.evaluate(() => {
      const card = document.getElementById('taskCard');
      window.testOutcomes = [];
      new MutationObserver(() => {
        const m = /^task (done|warn|error)$/.exec(card.className);
        if (m) {
          window.testOutcomes.push({
            kind: m[1],
            title: document.getElementById('taskTitle').textContent,
            detail: document.getElementById('taskDetail').textContent,
          });
        }
      }).observe(card, { attributes: true, attributeFilter: ['class'] });
    });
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
      // Clicks a control that starts a job and waits for the outcome the progress card shows for
      // it (done, warn or error). Outcomes are counted by an observer on the card, so an
      // earlier job's verdict still on screen is never mistaken for this one's.
      async job(selector) {
        const seen = await panel.evaluate(() => window.testOutcomes.length);
        await panel.click(selector);
        await panel.waitForFunction((n) => window.testOutcomes.length > n, seen, { timeout: 120000 });
        return panel.evaluate(() => window.testOutcomes[window.testOutcomes.length - 1]);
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
