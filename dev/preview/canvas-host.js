'use strict';
// Drawing side of the simulated host: turns a document of the host (layers composited in stacking
// order at their positions, by the host itself) into canvas pixels, and maps pointer positions on
// the scaled canvas back to document pixels for the selection tool.
window.orvellaCanvas = (function () {
  // Copies the host's merged image onto the canvas at the document's own size; CSS scales it.
  function drawDocument(canvas, host, docId) {
    const image = host.composite(docId);
    if (canvas.width !== image.width) canvas.width = image.width;
    if (canvas.height !== image.height) canvas.height = image.height;
    const pixels = new ImageData(new Uint8ClampedArray(image.data), image.width, image.height);
    canvas.getContext('2d').putImageData(pixels, 0, 0);
    return image;
  }

  // Fits the canvas into the stage without enlarging it beyond its pixel size.
  function fit(canvas, stage, width, height) {
    const pad = 24;
    const scale = Math.min(1, (stage.clientWidth - pad) / width, (stage.clientHeight - pad) / height);
    canvas.style.width = `${Math.max(1, Math.floor(width * scale))}px`;
    canvas.style.height = `${Math.max(1, Math.floor(height * scale))}px`;
    return scale;
  }

  // A pointer position in document pixels, clamped to the document.
  function toDocument(canvas, event, width, height) {
    const box = canvas.getBoundingClientRect();
    const x = ((event.clientX - box.left) / box.width) * width;
    const y = ((event.clientY - box.top) / box.height) * height;
    return { x: Math.min(width, Math.max(0, x)), y: Math.min(height, Math.max(0, y)) };
  }

  // A document rectangle in stage coordinates (for the marquee drawn over the canvas).
  function toStage(canvas, stage, rect, width, height) {
    const box = canvas.getBoundingClientRect();
    const base = stage.getBoundingClientRect();
    const sx = box.width / width, sy = box.height / height;
    return {
      left: box.left - base.left + rect.left * sx,
      top: box.top - base.top + rect.top * sy,
      width: (rect.right - rect.left) * sx,
      height: (rect.bottom - rect.top) * sy,
    };
  }

  // Two corners dragged by the user → a whole-pixel bounds record, or null when it has no area.
  function dragRect(a, b) {
    const left = Math.round(Math.min(a.x, b.x)), right = Math.round(Math.max(a.x, b.x));
    const top = Math.round(Math.min(a.y, b.y)), bottom = Math.round(Math.max(a.y, b.y));
    return right > left && bottom > top ? { left, top, right, bottom } : null;
  }

  return { drawDocument, fit, toDocument, toStage, dragRect };
})();
