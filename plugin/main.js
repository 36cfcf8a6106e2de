'use strict';
// Orvella AI panel program. Loaded once by boot.js through the host's require;
// everything runs on the host's single script thread.

// ==== Constants and server setting ====

// ==== Encodings ====

// ==== State and rendering ====

// ==== Progress card ====

// ==== Request layer ====

// ==== Account ====
function bindAccountControls() {}

// ==== Image requests ====

// ==== Chat ====

// ==== Output sizes ====

// ==== Source capture ====

// ==== Placement ====

// ==== Jobs ====
function bindJobButtons() {}

// ==== Controls and runner ====
function bindPanelControls() {}

// ==== Start-up ====
bindPanelControls();
bindJobButtons();
bindAccountControls();

// ==== Exports ====
module.exports = {
  // ---- foundation ----
  // ---- client ----
  // ---- jobs ----
};
