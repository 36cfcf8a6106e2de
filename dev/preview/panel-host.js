'use strict';
// Builds the simulated host inside the panel's page, so the panel and the host share one realm as
// they do in Photoshop (an ArrayBuffer made by the panel is an ArrayBuffer to the host). The
// surrounding preview page reaches it as frame.contentWindow.orvellaPreview to draw documents
// and to act as the user (switch documents, draw a selection, pick a file).
(function () {
  const { createHost, codecs } = window.orvellaModules.load('dev/host/index.js');
  const params = new URLSearchParams(location.search);

  // A small scene with a clear subject and background, so placement and layering are easy to see.
  function demoPicture(width, height) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    const sky = g.createLinearGradient(0, 0, 0, height * 0.62);
    sky.addColorStop(0, '#2b4c7e');
    sky.addColorStop(1, '#f2a65a');
    g.fillStyle = sky;
    g.fillRect(0, 0, width, height * 0.62);
    g.fillStyle = '#1f5f7a';
    g.fillRect(0, height * 0.62, width, height * 0.38);
    g.fillStyle = '#ffd27a';
    g.beginPath();
    g.arc(width * 0.72, height * 0.5, height * 0.12, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = '#e8e0d0';
    g.fillRect(width * 0.22, height * 0.3, width * 0.08, height * 0.45);
    g.fillStyle = '#c0392b';
    g.fillRect(width * 0.22, height * 0.36, width * 0.08, height * 0.06);
    g.fillRect(width * 0.22, height * 0.5, width * 0.08, height * 0.06);
    g.fillStyle = '#333';
    g.fillRect(width * 0.21, height * 0.26, width * 0.1, height * 0.05);
    const img = g.getImageData(0, 0, width, height);
    return { width, height, data: new Uint8Array(img.data.buffer.slice(0)) };
  }

  const documents = [];
  if (params.get('demo') !== '0') {
    const raster = demoPicture(1200, 800);
    documents.push({ name: '海边灯塔', width: raster.width, height: raster.height, layers: [{ name: '背景', raster, background: true }] });
  }
  // "Open in the browser" opens a tab here; a blocked pop-up is the failure text the real shell
  // would give, so the panel's own fallback message can be seen too.
  function openExternal(url) {
    if (!/^https?:\/\//i.test(String(url))) return `unsupported url: ${url}`;
    const tab = window.open(String(url), '_blank');
    if (!tab) return 'the browser blocked the new window';
    tab.opener = null;
    return '';
  }
  // Photoshop keeps a plug-in's secure storage across a restart. The preview's "重启面板" hands the
  // entries over in the surrounding page's memory (never written anywhere), taken once here.
  let secureStorage = {};
  try {
    const carried = window.parent !== window && window.parent.orvellaSecureCarry;
    if (carried && typeof carried === 'object') secureStorage = carried;
    if (carried) window.parent.orvellaSecureCarry = null;
  } catch {
    secureStorage = {};
  }
  const host = createHost({ documents, openExternal, secureStorage });

  let untitled = 0;
  window.orvellaPreview = {
    host,
    codecs,
    // Byte arrays from the preview page belong to its realm; the host wants this one's.
    bytes(data) {
      const out = new Uint8Array(data.length);
      out.set(data);
      return out;
    },
    newDocument(width, height) {
      untitled += 1;
      return host.addDocument({ width, height, fill: 'white', name: `未命名-${untitled}` }).id;
    },
    // Opens a PNG or JPEG as its own document, the way File > Open would.
    openImage(name, data) {
      const bytes = new Uint8Array(data);
      const { raster } = codecs.decodeImage(bytes);
      return host.addDocument({
        name: name.replace(/\.[^.]*$/, ''),
        width: raster.width,
        height: raster.height,
        layers: [{ name: '背景', bytes, background: true }],
      }).id;
    },
    setPickedFile(name, data) {
      return host.setPickedFile(name, new Uint8Array(data));
    },
    // The secure-storage entries the panel has written and not removed, as texts, for a restart.
    secureEntries() {
      const keys = new Set(Object.keys(secureStorage));
      for (const e of host.log) if (/^secureStorage\./.test(e.op) && e.key !== undefined) keys.add(String(e.key));
      const out = {};
      for (const k of keys) {
        const v = host.secureText(k);
        if (v !== undefined) out[k] = v;
      }
      return out;
    },
  };
})();
