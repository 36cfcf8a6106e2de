'use strict';
// Brings up the panel program. A panel that cannot load must say why instead of
// staying blank, so every failure up to the first real view lands in the boot view.

function bootError(error) {
  var detail = '';
  try {
    if (error && typeof error.stack === 'string' && error.stack) detail = error.stack;
    else if (error && typeof error.message === 'string' && error.message) detail = error.message;
    else detail = String(error);
  } catch (e) {
    // A reason that cannot even be turned into text (an object without a prototype).
    detail = Object.prototype.toString.call(error);
  }
  document.getElementById('bootView').setAttribute('class', 'page');
  document.getElementById('bootText').textContent = '插件加载失败，请截图发给管理员：\n' + detail;
}

window.addEventListener('unhandledrejection', function (event) {
  // We report it ourselves; the engine's own report would only repeat it.
  if (event.cancelable) event.preventDefault();
  var classes = (document.getElementById('bootView').getAttribute('class') || '').split(/\s+/);
  if (classes.indexOf('hidden') >= 0) console.error('Orvella', event.reason);
  else bootError(event.reason);
});

try {
  require('./main.js');
} catch (error) {
  bootError(error);
}
