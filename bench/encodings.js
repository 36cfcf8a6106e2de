#!/usr/bin/env node
'use strict';
// Throughput of the panel's own Base64 and multipart encoders against Node's
// Buffer, on 24 MiB (a large result image), run inside the page as the tests load
// it. The main figures are for the oldest host engine (no TextEncoder/TextDecoder);
// the same functions with those encoders present follow. Prints figures only.
//   node bench/encodings.js [MiB]
const { performance } = require('perf_hooks');
const { loadPanel } = require('../tests/panel/harness');

const MIB = 1024 * 1024;
const size = Math.max(1, Number(process.argv[2]) || 24) * MIB;
const ROUNDS = 5;

function data(length) {
  const out = new Uint8Array(length);
  let x = 0x9e3779b9;
  for (let i = 0; i < length; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 255;
  }
  return out;
}

// Best of several rounds after one warm-up: the machine is shared, and the best
// round is the least disturbed one, for Buffer as for ours.
function best(fn) {
  let result = fn();
  let fastest = Infinity;
  for (let i = 0; i < ROUNDS; i++) {
    const start = performance.now();
    result = fn();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return { ms: fastest, result };
}

const rate = (bytes, ms) => (bytes / MIB / (ms / 1000)).toFixed(1) + ' MiB/s';

async function run(label, globals) {
  const p = await loadPanel({ globals });
  await p.settle();
  const m = p.main;
  try {
    console.log(`\n== ${label} ==`);
    const bytes = data(size);
    const buffer = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);

    const nodeEncode = best(() => buffer.toString('base64'));
    const ourEncode = best(() => m.bytesToBase64(bytes));
    if (ourEncode.result !== nodeEncode.result) throw new Error('bytesToBase64 differs from Buffer');
    console.log(`bytesToBase64 ${size / MIB} MiB: ${ourEncode.ms.toFixed(0)} ms, ${rate(size, ourEncode.ms)}; Buffer ${nodeEncode.ms.toFixed(0)} ms, ${rate(size, nodeEncode.ms)}; ratio ${(nodeEncode.ms / ourEncode.ms).toFixed(3)}`);

    const text = nodeEncode.result;
    const nodeDecode = best(() => Buffer.from(text, 'base64'));
    const ourDecode = best(() => m.base64ToBytes(text));
    if (!Buffer.from(ourDecode.result.buffer, ourDecode.result.byteOffset, ourDecode.result.byteLength).equals(buffer)) throw new Error('base64ToBytes differs from Buffer');
    console.log(`base64ToBytes ${size / MIB} MiB: ${ourDecode.ms.toFixed(0)} ms, ${rate(size, ourDecode.ms)}; Buffer ${nodeDecode.ms.toFixed(0)} ms, ${rate(size, nodeDecode.ms)}; ratio ${(nodeDecode.ms / ourDecode.ms).toFixed(3)}`);

    const wrapped = text.replace(/.{76}/g, '$&\r\n');
    const ourWrapped = best(() => m.base64ToBytes(wrapped));
    console.log(`base64ToBytes with line breaks every 76: ${ourWrapped.ms.toFixed(0)} ms, ${rate(size, ourWrapped.ms)}`);

    // Linear, not worse: the time per MiB stays about the same as the input grows.
    // (Inputs of a few MiB fit the processor's caches and run a little faster per MiB;
    // the figures that matter are those of the larger sizes.)
    const perMiB = [];
    for (const part of [8, 4, 2, 1]) {
      const slice = bytes.subarray(0, Math.floor(size / part / 3) * 3);
      const sliceText = Buffer.from(slice).toString('base64');
      const mib = slice.length / MIB;
      const d = best(() => m.base64ToBytes(sliceText));
      const e = best(() => m.bytesToBase64(slice));
      perMiB.push(`${mib.toFixed(1)} MiB: decode ${(d.ms / mib).toFixed(1)}, encode ${(e.ms / mib).toFixed(1)}`);
    }
    console.log(`ms per MiB by input size: ${perMiB.join('; ')}`);

    const fields = [['model', 'gpt-image-1'], ['prompt', '把背景换成黄昏海边，保持人物不变'], ['n', '1'], ['size', '1536x1024']];
    const file = [{ name: 'image', filename: 'source.png', type: 'image/png', bytes }];
    const copy = best(() => bytes.slice());
    const form = best(() => m.multipartBody(fields, file));
    if (form.result.body.length < size) throw new Error('multipart body too short');
    console.log(`multipartBody with a ${size / MIB} MiB file: ${form.ms.toFixed(1)} ms, ${rate(size, form.ms)}; one plain copy of the file ${copy.ms.toFixed(1)} ms (ratio ${(form.ms / copy.ms).toFixed(2)})`);
  } finally {
    await p.close();
  }
}

(async () => {
  console.log(`node ${process.version}, ${size / MIB} MiB of random bytes, best of ${ROUNDS} after a warm-up`);
  await run('without TextEncoder/TextDecoder (UXP 6.5)', {});
  await run('with TextEncoder/TextDecoder', { TextEncoder, TextDecoder });
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
