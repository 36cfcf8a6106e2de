'use strict';
// The module loader the host engine gives the panel page, rebuilt for the browser: boot.js calls
// require('./main.js'), and main.js asks for 'photoshop', 'uxp' and './config.js'. The two host
// modules come from the simulated host made by panel-host.js; the sources come from the preview
// server (config.js generated there, pointing at the stub service; main.js the real file).
(function () {
  const sources = window.orvellaPanelSources || {};
  const cache = Object.create(null);

  function hostModules() {
    const preview = window.orvellaPreview;
    if (!preview || !preview.host) throw new Error('the simulated host did not start');
    return preview.host;
  }

  function evaluate(name) {
    if (cache[name]) return cache[name].exports;
    if (typeof sources[name] !== 'string') throw new Error(`Cannot find module '${name}'`);
    const module = { exports: {} };
    cache[name] = module;
    try {
      // The sourceURL names the file in stack traces, as the host engine would.
      const factory = new Function('require', 'module', 'exports', `${sources[name]}\n//# sourceURL=${location.origin}/plugin/${name.slice(2)}`);
      factory.call(module.exports, require, module, module.exports);
    } catch (err) {
      delete cache[name];
      throw err;
    }
    return module.exports;
  }

  function require(name) {
    switch (name) {
      case 'photoshop': return hostModules().photoshop;
      case 'uxp': return hostModules().uxp;
      case './config.js': case './config': return evaluate('./config.js');
      case './main.js': case './main': return evaluate('./main.js');
      default: throw new Error(`Cannot find module '${name}'`);
    }
  }

  window.require = require;
})();
