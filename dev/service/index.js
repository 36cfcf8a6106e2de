'use strict';
// Entry point of the stub service: see README.md in this folder for the controls.
const { startService } = require('./service');
const { seedDemo, DEMO_CHANNEL, demoChannel } = require('./demo');
const { decodePng, pngInfo } = require('./png');

module.exports = { startService, seedDemo, DEMO_CHANNEL, demoChannel, decodePng, pngInfo };
