'use strict';
// Turns a few CommonJS modules (the simulated host and its codecs) into one script the browser
// can run. Requires are found by their string literals and resolved with Node's own rules at
// serve time, so the browser side is a plain table of factories and never guesses paths.
const fs = require('fs');
const path = require('path');
const { isBuiltin } = require('module');

const REPO = path.resolve(__dirname, '..', '..');
const REQUIRE_RE = /\brequire\s*\(\s*(['"])([^'"\n]+)\1\s*\)/g;

function moduleId(file) {
  return path.relative(REPO, file).split(path.sep).join('/');
}

// Collects every module reachable from the entries. Built-in Node modules and names listed in
// `external` are left to the browser-side require (which refuses the built-ins with a clear error).
function collect(entries, external = []) {
  const modules = new Map();
  const queue = entries.map((e) => path.resolve(e));
  while (queue.length) {
    const file = queue.shift();
    const id = moduleId(file);
    if (modules.has(id)) continue;
    const source = fs.readFileSync(file, 'utf8');
    const deps = {};
    if (!file.endsWith('.json')) {
      for (const m of source.matchAll(REQUIRE_RE)) {
        const name = m[2];
        if (external.includes(name) || isBuiltin(name)) continue;
        let resolved;
        try {
          resolved = require.resolve(name, { paths: [path.dirname(file)] });
        } catch {
          continue; // optional requires inside try blocks; the browser require reports it if reached
        }
        deps[name] = moduleId(resolved);
        queue.push(resolved);
      }
    }
    modules.set(id, { id, file, source, deps });
  }
  return modules;
}

// One script: `orvellaModules.define(id, deps, factory)` per module. The runtime is in modules-runtime.js.
function bundle(entries, external = []) {
  const modules = collect(entries, external);
  const parts = [];
  for (const m of modules.values()) {
    if (m.file.endsWith('.json')) {
      parts.push(`orvellaModules.define(${JSON.stringify(m.id)}, {}, function (require, module) { module.exports = ${m.source.trim()}; });`);
      continue;
    }
    parts.push(
      `orvellaModules.define(${JSON.stringify(m.id)}, ${JSON.stringify(m.deps)}, ` +
        'function (require, module, exports, Buffer, process, __filename, __dirname) {\n' +
        m.source +
        '\n});\n',
    );
  }
  return parts.join('\n');
}

module.exports = { bundle, collect, moduleId, REPO };
