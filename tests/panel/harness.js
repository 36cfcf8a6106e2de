'use strict';
// Loads the real panel (plugin/index.html, boot.js, main.js) into jsdom, the way
// the host opens it, with the simulated host behind `require`, a fake clock for
// the page's timers and Date, and Node's real fetch, so tests talk real HTTP to
// the stub service on 127.0.0.1.
//
//   const { loadPanel } = require('./harness');
//   const p = await loadPanel({ server: svc.url });
//   await p.runUntil(() => !p.$('loginView').classList.contains('hidden'));
//   p.type('usernameInput', 'amy'); p.click('loginButton'); await p.settle();
//   ...
//   await p.close();
//
// loadPanel(options) → Promise of the panel handle. Options, all optional:
//   server         text: config.js's defaultServer (default: the real plugin/config.js)
//   localStorage   { key: text }: local-storage entries present before the page loads
//   secureStorage  { key: text }: secure-storage entries, handed to the host (see below)
//   host           an already built simulated host (createHost from dev/host); when
//                  absent one is built with createHost({ ...hostOptions, secureStorage })
//   hostOptions    options for that createHost call
//   mainSource     text evaluated instead of plugin/main.js (syntax errors included)
//   console        an object with log/info/warn/error that also receives the page's
//                  console output (for debugging: { ...console }); it is captured anyway
//   globals        { name: value }: page globals set before any script runs; a value of
//                  undefined removes the global. By default the page has none of
//                  TextEncoder, TextDecoder, atob, btoa, FormData, as on UXP 6.5, the
//                  oldest host we support; pass { atob: ..., TextEncoder: ... } to add them.
//                  Element lists (querySelectorAll) have no forEach either, as the host
//                  does not promise one: the page walks them by index.
//   now            the fake clock's start, milliseconds since the epoch
//                  (default 2026-01-15T08:00:00Z)
//   settleTimeout  real milliseconds one settle() waits at most for the page's
//                  fetches in flight (default 3000); a slower answer is left running
//
// Nothing has been settled when loadPanel resolves: boot.js has run, main.js's top
// level has run, and whatever the start-up sequence started is still pending.
//
// The handle:
//   window, document     the page's
//   main                 main.js's module.exports (an empty object when it failed to load)
//   host                 the simulated host behind require('photoshop') / require('uxp')
//   $(id)                document.getElementById(id)
//   clock                the fake clock behind the page's setTimeout, setInterval,
//                        clearTimeout, clearInterval and Date:
//                          clock.now()          current fake time in ms
//                          clock.advance(ms)    async: runs every timer due within ms, in
//                                               order, letting microtasks run after each
//                          clock.next()         async: jumps to the next due timer and runs
//                                               it (and any due at the same time); false
//                                               when no timer is pending
//                          clock.pending()      how many timers are pending
//                          clock.nextDue()      when the next one is due, or null
//   settle()             async: lets pending real I/O and microtasks finish: the page's
//                        fetches in flight (up to settleTimeout) and a few event-loop turns
//                        for everything else; the fake clock does not move
//   runUntil(pred, { maxSteps = 500, what })
//                        async: settle(); while pred() is false, advance the clock to the
//                        next due timer (or, with none pending, wait a little real time for
//                        untracked I/O) and settle again. Throws an error naming `what` (or
//                        the predicate's source) after maxSteps steps. Resolves with pred()'s value.
//   click(idOrElement)   dispatches a real click (MouseEvent, bubbling); returns the element
//   type(id, text)       sets the value and dispatches "input"; returns the element
//   choose(id, value)    sets a select's value and dispatches "change"; returns the element
//   key(id, key)         dispatches "keydown" carrying `key`; returns false when the page
//                        called preventDefault
//   consoleErrors        list of argument lists of every console.error of the page, plus
//                        ['Uncaught', error] for exceptions nobody caught (timer callbacks,
//                        event handlers) and ['Uncaught (in promise)', reason] for
//                        rejections that no "unhandledrejection" listener prevented
//   consoleLog           list of { level, args } of every console call of the page
//   close()              async: stops every timer, closes the window and the host (when
//                        the harness built it); call it in every test (t.after / finally)
//
// Unhandled rejections of the page's promises reach the page as an "unhandledrejection"
// event on window (with `reason` and `promise`), as in a browser, instead of failing
// the test that happens to be running.

const fs = require('fs');
const path = require('path');
const vm = require('vm');
const { JSDOM, VirtualConsole } = require('jsdom');

const ROOT = path.resolve(__dirname, '..', '..');
const PLUGIN = path.join(ROOT, 'plugin');
const PAGE_URL = 'https://panel.orvella.test/index.html';
const DEFAULT_NOW = Date.UTC(2026, 0, 15, 8, 0, 0);
const MISSING_ON_OLD_HOSTS = ['TextEncoder', 'TextDecoder', 'atob', 'btoa', 'FormData'];

const realSetImmediate = setImmediate;
const realSetTimeout = setTimeout;
const realClearTimeout = clearTimeout;
const turn = () => new Promise((resolve) => realSetImmediate(resolve));
const sleep = (ms) => new Promise((resolve) => realSetTimeout(resolve, ms));

function loadCreateHost() {
  try {
    return require(path.join(ROOT, 'dev', 'host')).createHost;
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND' && /dev[\\/]host/.test(error.message)) return null;
    throw error;
  }
}

// ---------------------------------------------------------------- fake clock

function createClock(start, onUncaught) {
  let now = start;
  let seq = 0;
  const timers = new Map(); // id -> { due, order, fn, args, interval }

  function add(fn, delay, args, interval) {
    const id = ++seq;
    let ms = Number(delay);
    if (!(ms > 0)) ms = 0;
    // Browsers run a repeating timer at most every few ms; 0 would spin forever.
    if (interval && ms < 1) ms = 1;
    timers.set(id, { due: now + ms, order: id, fn, args, interval: interval ? ms : 0 });
    return id;
  }
  function dueFirst() {
    let best = null;
    for (const [id, t] of timers) {
      if (!best || t.due < best[1].due || (t.due === best[1].due && t.order < best[1].order)) best = [id, t];
    }
    return best;
  }
  function fire(id, t) {
    if (t.interval) {
      t.due += t.interval;
      t.order = ++seq;
    } else {
      timers.delete(id);
    }
    try {
      if (typeof t.fn === 'function') t.fn(...t.args);
    } catch (error) {
      onUncaught(error);
    }
  }
  async function flush() {
    // Continuations of the callback (promise chains) run before the next timer, as
    // they would between two tasks of the page.
    for (let i = 0; i < 3; i++) await turn();
  }
  const clock = {
    now: () => now,
    pending: () => timers.size,
    nextDue: () => {
      const first = dueFirst();
      return first ? first[1].due : null;
    },
    async advance(ms) {
      const target = now + Math.max(0, Number(ms) || 0);
      for (;;) {
        const first = dueFirst();
        if (!first || first[1].due > target) break;
        now = Math.max(now, first[1].due);
        fire(first[0], first[1]);
        await flush();
      }
      now = target;
    },
    async next() {
      const first = dueFirst();
      if (!first) return false;
      now = Math.max(now, first[1].due);
      await clock.advance(0);
      return true;
    },
    clear() {
      timers.clear();
    },
    install(window) {
      window.setTimeout = (fn, delay, ...args) => add(fn, delay, args, false);
      window.setInterval = (fn, delay, ...args) => add(fn, delay, args, true);
      window.clearTimeout = (id) => { timers.delete(id); };
      window.clearInterval = (id) => { timers.delete(id); };
      const RealDate = window.Date;
      function FakeDate(...args) {
        if (!new.target) return new RealDate(now).toString();
        return args.length ? Reflect.construct(RealDate, args, new.target) : Reflect.construct(RealDate, [now], new.target);
      }
      FakeDate.prototype = RealDate.prototype;
      FakeDate.now = () => now;
      FakeDate.parse = RealDate.parse;
      FakeDate.UTC = RealDate.UTC;
      Object.defineProperty(RealDate.prototype, 'constructor', { value: FakeDate, writable: true, configurable: true });
      window.Date = FakeDate;
    },
  };
  return clock;
}

// ------------------------------------------------- unhandled page rejections

// Node reports an unhandled rejection of any realm to the process; the test runner
// would blame the running test. Rejections of a panel's promises go to that panel's
// window instead, every other one to the listeners that were there before.
const openPanels = new Set();
let savedListeners = null;

function routeRejection(reason, promise) {
  for (const panel of openPanels) {
    if (promise instanceof panel.window.Promise) {
      panel.rejected(reason, promise);
      return;
    }
  }
  for (const listener of savedListeners || []) listener.call(process, reason, promise);
  if (!savedListeners || savedListeners.length === 0) throw reason;
}

function claimRejections(panel) {
  if (openPanels.size === 0) {
    savedListeners = process.rawListeners('unhandledRejection');
    process.removeAllListeners('unhandledRejection');
    process.on('unhandledRejection', routeRejection);
  }
  openPanels.add(panel);
}

function releaseRejections(panel) {
  if (!openPanels.delete(panel) || openPanels.size > 0) return;
  process.removeListener('unhandledRejection', routeRejection);
  for (const listener of savedListeners || []) process.on('unhandledRejection', listener);
  savedListeners = null;
}

// ------------------------------------------------------------------ the fetch

// Node's fetch behind the page's name, failing the way the host's does: transfer
// failures reject with the page's TypeError, an abort with the page's AbortError.
function pageFetch(window, inflight) {
  function track(promise) {
    inflight.add(promise);
    const done = () => inflight.delete(promise);
    promise.then(done, done);
    return promise;
  }
  function pageError(error) {
    if (error && error.name === 'AbortError') return new window.DOMException(error.message || 'The operation was aborted.', 'AbortError');
    const wrapped = new window.TypeError(error && error.message ? error.message : 'Failed to fetch');
    if (error && error.cause) wrapped.cause = error.cause;
    return wrapped;
  }
  return function fetch(input, init) {
    let options = init;
    if (init && init.signal) {
      // The page's AbortSignal belongs to jsdom; Node's fetch wants its own.
      const controller = new AbortController();
      const signal = init.signal;
      if (signal.aborted) controller.abort();
      else signal.addEventListener('abort', () => controller.abort());
      options = { ...init, signal: controller.signal };
    }
    const request = globalThis.fetch(String(input), options).then(
      (response) => {
        // Reading the body is real I/O too, and what it gives belongs to the page.
        const text = response.text.bind(response);
        const arrayBuffer = response.arrayBuffer.bind(response);
        const wrap = (p) => track(p.catch((error) => { throw pageError(error); }));
        response.text = () => wrap(text());
        response.json = () => wrap(text()).then((t) => window.JSON.parse(t));
        response.arrayBuffer = () => wrap(arrayBuffer()).then((b) => {
          const copy = new window.ArrayBuffer(b.byteLength);
          new window.Uint8Array(copy).set(new Uint8Array(b));
          return copy;
        });
        return response;
      },
      (error) => { throw pageError(error); },
    );
    return track(request);
  };
}

// -------------------------------------------------------------------- loader

function hostModules(host) {
  if (host) return { photoshop: host.photoshop, uxp: host.uxp };
  // Without dev/host: enough for the page to load, nothing that pretends to work.
  const missing = (name) => new Proxy({}, {
    get(target, prop) {
      if (prop === 'then' || typeof prop === 'symbol') return undefined;
      throw new Error(`the simulated host is not available (${name}.${String(prop)})`);
    },
  });
  return { photoshop: missing('photoshop'), uxp: missing('uxp') };
}

async function loadPanel(options = {}) {
  const pageSource = fs.readFileSync(path.join(PLUGIN, 'index.html'), 'utf8');
  const bootSource = fs.readFileSync(path.join(PLUGIN, 'boot.js'), 'utf8');
  const mainSource = options.mainSource !== undefined ? String(options.mainSource) : fs.readFileSync(path.join(PLUGIN, 'main.js'), 'utf8');
  const configSource = fs.readFileSync(path.join(PLUGIN, 'config.js'), 'utf8');

  let host = options.host || null;
  let ownHost = false;
  if (!host) {
    const createHost = loadCreateHost();
    if (createHost) {
      const hostOptions = { ...(options.hostOptions || {}) };
      if (options.secureStorage) hostOptions.secureStorage = { ...(hostOptions.secureStorage || {}), ...options.secureStorage };
      host = await createHost(hostOptions);
      ownHost = true;
    }
  }

  const consoleErrors = [];
  const consoleLog = [];
  const echo = options.console || null;
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    virtualConsole.on(level, (...args) => {
      consoleLog.push({ level, args });
      if (level === 'error') consoleErrors.push(args);
      if (echo && typeof echo[level] === 'function') echo[level](...args);
    });
  }
  virtualConsole.on('jsdomError', (error) => {
    consoleErrors.push(['Uncaught', error && error.cause ? error.cause : error]);
    if (echo && echo.error) echo.error('Uncaught', error);
  });

  let clock;
  const uncaught = (error) => {
    consoleErrors.push(['Uncaught', error]);
    if (echo && echo.error) echo.error('Uncaught', error);
  };
  clock = createClock(options.now !== undefined ? options.now : DEFAULT_NOW, uncaught);
  const inflight = new Set();

  const dom = new JSDOM(pageSource, {
    url: PAGE_URL,
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      clock.install(window);
      for (const [key, value] of Object.entries(options.localStorage || {})) window.localStorage.setItem(key, String(value));
      window.fetch = pageFetch(window, inflight);
      for (const name of MISSING_ON_OLD_HOSTS) delete window[name];
      delete window.NodeList.prototype.forEach;
      for (const [name, value] of Object.entries(options.globals || {})) {
        if (value === undefined) delete window[name];
        else Object.defineProperty(window, name, { value, configurable: true, writable: true, enumerable: true });
      }
    },
  });
  const { window } = dom;
  const context = dom.getInternalVMContext();

  // The host's module loader: host modules, the server setting and the program.
  const modules = hostModules(host);
  const cache = new Map();
  let mainExports = {};
  const PARAMS = ['exports', 'require', 'module', '__filename', '__dirname'];
  function runModule(module, source, file) {
    // compileFunction keeps the file's own line and column numbers in stack traces.
    const fn = vm.compileFunction(source, PARAMS, { filename: file, parsingContext: context });
    fn.call(module.exports, module.exports, pageRequire, module, path.basename(file), '.');
  }
  function evaluate(name, source, file) {
    const module = { exports: {} };
    cache.set(name, module);
    runModule(module, source, file);
    return module.exports;
  }
  function pageRequire(name) {
    if (name === 'photoshop' || name === 'uxp') return modules[name];
    if (cache.has(name)) return cache.get(name).exports;
    if (name === './config.js') {
      if (options.server !== undefined) {
        const config = { defaultServer: String(options.server) };
        cache.set(name, { exports: config });
        return config;
      }
      return evaluate(name, configSource, path.join(PLUGIN, 'config.js'));
    }
    if (name === './main.js') {
      const module = { exports: {} };
      cache.set(name, module);
      mainExports = module.exports;
      try {
        runModule(module, mainSource, path.join(PLUGIN, 'main.js'));
      } catch (error) {
        cache.delete(name);
        throw error;
      } finally {
        mainExports = module.exports;
      }
      return module.exports;
    }
    throw new window.Error(`Cannot find module '${name}'`);
  }
  window.require = pageRequire;

  let closed = false;
  const panel = {
    window,
    rejected(reason, promise) {
      if (closed) return;
      const event = new window.Event('unhandledrejection', { cancelable: true });
      Object.defineProperty(event, 'reason', { value: reason });
      Object.defineProperty(event, 'promise', { value: promise });
      let notPrevented = true;
      try {
        notPrevented = window.dispatchEvent(event);
      } catch (error) {
        uncaught(error);
      }
      if (notPrevented) consoleErrors.push(['Uncaught (in promise)', reason]);
    },
  };
  claimRejections(panel);

  // The page's script element for boot.js sits at the end of the body, so running it
  // now, with every element parsed, is what the host does.
  try {
    new vm.Script(bootSource, { filename: path.join(PLUGIN, 'boot.js') }).runInContext(context);
  } catch (error) {
    uncaught(error);
  }

  const settleTimeout = options.settleTimeout !== undefined ? options.settleTimeout : 3000;
  async function settle() {
    let quiet = 0;
    while (quiet < 3) {
      for (let i = 0; i < 5; i++) await turn();
      if (inflight.size > 0) {
        quiet = 0;
        let timer;
        const cap = new Promise((resolve) => { timer = realSetTimeout(resolve, settleTimeout, 'cap'); });
        const outcome = await Promise.race([Promise.allSettled([...inflight]), cap]);
        realClearTimeout(timer);
        if (outcome === 'cap') return;
        continue;
      }
      quiet++;
    }
  }

  async function runUntil(pred, { maxSteps = 500, what } = {}) {
    let idleWait = 1;
    for (let step = 0; step <= maxSteps; step++) {
      await settle();
      const value = pred();
      if (value) return value;
      if (step === maxSteps) break;
      if (clock.pending() > 0) {
        idleWait = 1;
        await clock.next();
      } else {
        // Nothing scheduled on the page's clock: some real I/O we do not track
        // (the host's files) may still be on its way.
        await sleep(idleWait);
        idleWait = Math.min(idleWait * 2, 50);
      }
    }
    const label = what || String(pred).slice(0, 200);
    throw new Error(`runUntil: still not true after ${maxSteps} steps (fake clock at +${clock.now() - (options.now !== undefined ? options.now : DEFAULT_NOW)} ms): ${label}`);
  }

  function element(idOrElement) {
    const el = typeof idOrElement === 'string' ? window.document.getElementById(idOrElement) : idOrElement;
    if (!el) throw new Error(`no element ${idOrElement}`);
    return el;
  }

  return {
    window,
    document: window.document,
    get main() { return mainExports; },
    host,
    clock,
    consoleErrors,
    consoleLog,
    $: (id) => window.document.getElementById(id),
    settle,
    runUntil,
    click(idOrElement) {
      const el = element(idOrElement);
      el.dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
      return el;
    },
    type(id, text) {
      const el = element(id);
      el.value = text;
      el.dispatchEvent(new window.Event('input', { bubbles: true }));
      return el;
    },
    choose(id, value) {
      const el = element(id);
      el.value = value;
      el.dispatchEvent(new window.Event('change', { bubbles: true }));
      return el;
    },
    key(id, key) {
      const el = element(id);
      return el.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    },
    async close() {
      if (closed) return;
      closed = true;
      clock.clear();
      await settle().catch(() => {});
      releaseRejections(panel);
      window.close();
      if (ownHost && host) {
        const stop = host.close || host.dispose;
        if (typeof stop === 'function') await stop.call(host);
      }
    },
  };
}

module.exports = { loadPanel, PLUGIN, ROOT };
