'use strict';
// Starts Debian's Chromium through playwright-core for the browser tests and the preview checks.
// No browser is ever downloaded: the system binary is used, headless, with a throw-away profile
// and every background service that would reach the internet turned off.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.ORVELLA_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Gives { context, newPage(viewport), close() }. close() also removes the profile folder.
async function launchBrowser(opts = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvella-chromium-'));
  let context;
  try {
    // playwright-core insists on owning --user-data-dir through the persistent-context call.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: FLAGS,
      viewport: opts.viewport || { width: 1200, height: 800 },
      deviceScaleFactor: 1,
      offline: false,
    });
  } catch (err) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  // Every wait is bounded, but by a limit a slow, shared machine stays well inside: the panel's own
  // timers (polls every few seconds) set the pace here, not the browser.
  context.setDefaultTimeout(90000);
  // Anything that is not loopback is a bug in the page or the preview: refuse it loudly.
  const escaped = [];
  try {
    await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/])(?!data:)(?!blob:)(?!about:).*/, (route) => {
      escaped.push(route.request().url());
      return route.abort('blockedbyclient');
    });
  } catch (err) {
    // No browser is left running behind a failed start.
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  // The persistent context opens with one blank tab; the first newPage() takes it.
  let blank = context.pages()[0] || null;
  return {
    context,
    escaped,
    async newPage() {
      const page = blank || (await context.newPage());
      blank = null;
      return page;
    },
    async close() {
      try { await context.close(); } finally { fs.rmSync(profile, { recursive: true, force: true }); }
    },
  };
}

module.exports = { launchBrowser, CHROMIUM, FLAGS };
