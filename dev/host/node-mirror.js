'use strict';
// Node-only seam: copies every file written into the simulated temporary folder
// to a real folder, so a person can open what the panel saved. The browser
// preview passes its own `mirror` instead and never loads this file.
const fs = require('fs');
const path = require('path');

function dirMirror(dir) {
  return {
    write(name, bytes) {
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, path.basename(name)), bytes);
    },
  };
}

module.exports = { dirMirror };
