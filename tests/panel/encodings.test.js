'use strict';
// Base64, UTF-8, byte views, multipart bodies and image sizes, run in the page
// both as on the oldest host (no TextEncoder/TextDecoder) and with them.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { loadPanel } = require('./harness');

const ENGINES = [
  { name: 'without native text encoders', globals: {} },
  { name: 'with TextEncoder and TextDecoder', globals: { TextEncoder, TextDecoder } },
];

const bytes = (...parts) => Uint8Array.from(parts.flatMap((part) => (typeof part === 'number' ? [part] : Array.from(part))));
// Records made in the page have the page's Object as prototype.
const plain = (value) => (value && typeof value === 'object' ? { ...value } : value);
const ascii = (text) => Uint8Array.from(Buffer.from(text, 'latin1'));
const asArray = (view) => Array.from(new Uint8Array(view.buffer, view.byteOffset, view.byteLength));

function randomBytes(length, seed) {
  const out = new Uint8Array(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 255;
  }
  return out;
}

for (const engine of ENGINES) {
  describe(`encodings ${engine.name}`, () => {
    let p;
    let m;
    before(async () => {
      p = await loadPanel({ globals: engine.globals });
      await p.settle();
      m = p.main;
    });
    after(() => p.close());

    test('the alphabet and its lookup table', () => {
      assert.equal(m.B64, 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
      assert.equal(m.B64_LOOKUP.length, 128);
      for (let code = 0; code < 128; code++) {
        const position = m.B64.indexOf(String.fromCharCode(code));
        assert.equal(m.B64_LOOKUP[code], position < 0 ? 0 : position, `code ${code}`);
      }
    });

    test('bytesToBase64 pads the last group', () => {
      const cases = [
        [[], ''],
        [[0x66], 'Zg=='],
        [[0x66, 0x6f], 'Zm8='],
        [[0x66, 0x6f, 0x6f], 'Zm9v'],
        [[0x66, 0x6f, 0x6f, 0x62], 'Zm9vYg=='],
        [[0xff, 0xfe, 0xfd, 0x00, 0x01], '//79AAE='],
      ];
      for (const [input, expected] of cases) assert.equal(m.bytesToBase64(Uint8Array.from(input)), expected, JSON.stringify(input));
    });

    test('bytesToBase64 matches Buffer on every byte value and on large inputs', () => {
      const all = new Uint8Array(256).map((_, i) => i);
      assert.equal(m.bytesToBase64(all), Buffer.from(all).toString('base64'));
      // Longer than one chunk of character codes, and each remainder length.
      for (const length of [100000, 100001, 100002]) {
        const data = randomBytes(length, length);
        assert.equal(m.bytesToBase64(data), Buffer.from(data).toString('base64'), `length ${length}`);
      }
    });

    test('bytesToBase64 encodes only the bytes a view covers', () => {
      const whole = ascii('xxfoobarxx');
      assert.equal(m.bytesToBase64(whole.subarray(2, 8)), 'Zm9vYmFy');
      assert.equal(m.bytesToBase64(ascii('foo').buffer), 'Zm9v');
      assert.equal(m.bytesToBase64(new DataView(whole.buffer, 2, 3)), 'Zm9v');
    });

    test('base64ToBytes drops every character outside the alphabet', () => {
      const cases = [
        ['', []],
        ['====', []],
        ['=', []],
        ['Zg==', [0x66]],
        ['Zg', [0x66]],
        ['Zg=', [0x66]],
        ['Zm8', [0x66, 0x6f]],
        ['Zm9v', [0x66, 0x6f, 0x6f]],
        ['Zm9vY', [0x66, 0x6f, 0x6f]], // one trailing character gives nothing
        ['Zm9v\r\nYmFy', ascii('foobar')],
        [' Z m 9 v \tY m F y ', ascii('foobar')],
        ['Zm9vYmFy\n', ascii('foobar')],
        ['Z=m9v', ascii('foo')], // a pad in the middle is dropped like any other stranger
        ['Zm-9v', ascii('foo')], // URL-safe characters are dropped, not translated
        ['Zm_9v', ascii('foo')],
        ['-_-_', []],
        ['中Zm文9v', ascii('foo')],
        ['Zm\uD8009v', ascii('foo')],
        ['//79AAE=', [0xff, 0xfe, 0xfd, 0x00, 0x01]],
      ];
      for (const [text, expected] of cases) {
        assert.deepEqual(asArray(m.base64ToBytes(text)), Array.from(expected), JSON.stringify(text));
      }
    });

    test('base64ToBytes gives the same bytes for wrapped, unpadded and clean text', () => {
      for (const length of [0, 1, 2, 3, 1000, 65536, 65537]) {
        const data = randomBytes(length, length + 7);
        const clean = Buffer.from(data).toString('base64');
        const wrapped = clean.replace(/.{76}/g, '$&\r\n');
        const unpadded = clean.replace(/=+$/, '');
        for (const text of [clean, wrapped, unpadded]) {
          const decoded = m.base64ToBytes(text);
          assert.equal(decoded.length, length);
          assert.ok(Buffer.from(asArray(decoded)).equals(Buffer.from(data)), `length ${length}`);
          // A standalone buffer of its own exact size: callers may pass .buffer on.
          assert.equal(decoded.byteOffset, 0);
          assert.equal(decoded.buffer.byteLength, length);
        }
      }
    });

    test('utf8 writes standard UTF-8', () => {
      const cases = ['', 'abc', 'é', '把背景换成黄昏海边', '😀', 'a😀b\u0000\u07ff\u0800\uffff', '\r\n"'];
      for (const text of cases) assert.deepEqual(asArray(m.utf8(text)), Array.from(Buffer.from(text, 'utf8')), JSON.stringify(text));
    });

    test('utf8 fails on an unpaired surrogate instead of writing a replacement', () => {
      for (const text of ['\uD800', '\uDC00', 'a\uD83Db', 'a\uDE00b', '😀'.slice(0, 1), '\uDBFF\uDBFF', '\uDE00\uD83D']) {
        assert.throws(() => m.utf8(text), (error) => typeof error.message === 'string' && error.message.length > 0, JSON.stringify(text));
      }
    });

    test('toArrayBuffer copies exactly the bytes of the view', () => {
      const whole = Uint8Array.from([1, 2, 3, 4, 5, 6]);
      const copy = m.toArrayBuffer(whole.subarray(2, 5));
      assert.equal(copy.byteLength, 3);
      assert.deepEqual(Array.from(new Uint8Array(copy)), [3, 4, 5]);
      new Uint8Array(copy)[0] = 99;
      assert.equal(whole[2], 3, 'the result is standalone');
      const fromBuffer = m.toArrayBuffer(whole.buffer);
      assert.notEqual(fromBuffer, whole.buffer);
      assert.deepEqual(Array.from(new Uint8Array(fromBuffer)), [1, 2, 3, 4, 5, 6]);
    });

    describe('multipartBody', () => {
      // The boundary comes from the page's clock and Math.random; both are pinned.
      function pinned(fn) {
        const random = p.window.Math.random;
        p.window.Math.random = () => 0.5;
        try {
          return fn('----Orvella' + p.clock.now().toString(16) + '8');
        } finally {
          p.window.Math.random = random;
        }
      }
      const text = (body) => Buffer.from(asArray(body)).toString('latin1');
      const raw = (s) => Buffer.from(s, 'utf8').toString('latin1');

      test('a body with nothing in it is the closing line alone', () => {
        pinned((boundary) => {
          const form = m.multipartBody([], []);
          assert.equal(text(form.body), `--${boundary}--\r\n`);
          assert.equal(form.contentType, `multipart/form-data; boundary=${boundary}`);
        });
      });

      test('fields and files, byte for byte', () => {
        pinned((boundary) => {
          const image = Uint8Array.from([0x89, 0x50, 0x0d, 0x0a, 0x2d, 0x2d, 0x00, 0xff]);
          const form = m.multipartBody(
            [['model', 'gpt-image'], ['empty', ''], ['missing', undefined], ['n', '0'], ['prompt', '把背景换成黄昏海边']],
            [{ name: 'image', filename: 'source.png', type: 'image/png', bytes: image }, { name: 'mask', filename: 'm.jpg', type: 'image/jpeg', bytes: new Uint8Array(0) }],
          );
          const expected =
            `--${boundary}\r\nContent-Disposition: form-data; name="model"\r\n\r\ngpt-image\r\n` +
            `--${boundary}\r\nContent-Disposition: form-data; name="n"\r\n\r\n0\r\n` +
            `--${boundary}\r\nContent-Disposition: form-data; name="prompt"\r\n\r\n${raw('把背景换成黄昏海边')}\r\n` +
            `--${boundary}\r\nContent-Disposition: form-data; name="image"; filename="source.png"\r\nContent-Type: image/png\r\n\r\n` +
            Buffer.from(image).toString('latin1') + '\r\n' +
            `--${boundary}\r\nContent-Disposition: form-data; name="mask"; filename="m.jpg"\r\nContent-Type: image/jpeg\r\n\r\n\r\n` +
            `--${boundary}--\r\n`;
          assert.equal(text(form.body), expected);
          assert.equal(form.body.byteOffset, 0);
          assert.equal(form.body.buffer.byteLength, form.body.length, 'one contiguous buffer of exactly the body');
        });
      });

      test('file bytes given as a view or an ArrayBuffer go in unchanged', () => {
        pinned((boundary) => {
          const backing = Uint8Array.from([9, 9, 1, 2, 3, 9]);
          for (const given of [backing.subarray(2, 5), backing.buffer.slice(2, 5)]) {
            const form = m.multipartBody([], [{ name: 'image', filename: 'a.jpg', type: 'image/jpeg', bytes: given }]);
            assert.ok(text(form.body).includes('\r\n\r\n\u0001\u0002\u0003\r\n--' + boundary + '--\r\n'));
          }
        });
      });

      test('every body gets a new boundary', () => {
        const a = m.multipartBody([['a', '1']], []).contentType;
        const b = m.multipartBody([['a', '1']], []).contentType;
        assert.notEqual(a, b);
        assert.match(a, /^multipart\/form-data; boundary=----Orvella[0-9a-f]+$/);
      });

      test('a field with an unpaired surrogate fails the whole body', () => {
        assert.throws(() => m.multipartBody([['prompt', 'ok\uD800']], []));
      });
    });

    describe('imageSize', () => {
      const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
      const u16 = (n) => [(n >>> 8) & 255, n & 255];
      const pngHeader = (w, h) => bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], u32(13), ascii('IHDR'), u32(w), u32(h), [8, 6, 0, 0, 0]);
      const segment = (marker, payload) => [0xff, marker, ...u16(payload.length + 2), ...payload];
      const sof = (marker, w, h) => segment(marker, [8, ...u16(h), ...u16(w), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]);
      const jpeg = (...parts) => bytes([0xff, 0xd8], ...parts, [0xff, 0xd9]);
      const app0 = segment(0xe0, [...ascii('JFIF\0'), 1, 1, 0, 0, 1, 0, 1, 0, 0]);
      const dht = segment(0xc4, new Array(29).fill(0));

      test('sizes of PNG and JPEG headers', () => {
        const cases = [
          ['PNG', pngHeader(1920, 1080), { width: 1920, height: 1080 }],
          ['PNG over 2^31', pngHeader(0x80000001, 1), { width: 0x80000001, height: 1 }],
          ['PNG cut short', pngHeader(1920, 0x01020304).subarray(0, 22), { width: 1920, height: 0x01020000 }],
          ['only 0x89 0x50', bytes([0x89, 0x50]), { width: 0, height: 0 }],
          ['baseline JPEG', jpeg(app0, sof(0xc0, 1200, 800)), { width: 1200, height: 800 }],
          ['progressive JPEG after a huffman table', jpeg(app0, dht, sof(0xc2, 640, 480)), { width: 640, height: 480 }],
          ['extended JPEG', jpeg(sof(0xc1, 3, 65535)), { width: 3, height: 65535 }],
          ['0xC8 and 0xCC are not frames', jpeg(segment(0xc8, [0, 0, 0, 0, 0, 0, 0]), segment(0xcc, [0, 0, 0, 0, 0, 0, 0]), sof(0xcf, 7, 9)), { width: 7, height: 9 }],
          ['stray bytes before a marker', jpeg([0x00, 0x12, 0x00], sof(0xc0, 10, 20)), { width: 10, height: 20 }],
          ['GIF', bytes(ascii('GIF89a'), [10, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0]), null],
          ['no frame', jpeg(app0, dht), null],
          ['empty', bytes(), null],
          ['random bytes holding a frame code', bytes([1, 2, 3, 0xff, 0xc0, 0, 17, 8, 0, 5, 0, 6, 3, 3, 3]), { width: 6, height: 5 }],
        ];
        for (const [name, data, expected] of cases) assert.deepEqual(plain(m.imageSize(data)), expected, name);
      });

      test('a frame header that starts within the last nine bytes gives none', () => {
        // The frame marker at offset 2 of a 11-byte buffer: 2 + 9 is not less than 11.
        const head = [0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, 0, 5, 0, 6];
        assert.equal(plain(m.imageSize(bytes(head))), null);
        assert.deepEqual(plain(m.imageSize(bytes(head, [0]))), { width: 6, height: 5 });
      });

      test('never reads past the end of the view', () => {
        // The bytes after each view, in the same buffer, would give a size.
        const behind = [0xff, 0xc0, 0, 17, 8, 0, 5, 0, 6, 3, 3, 3, 3, 3];
        const pngBacking = bytes([0x89, 0x50], new Array(14).fill(0), u32(0x01020304), u32(200));
        assert.deepEqual(plain(m.imageSize(pngBacking.subarray(0, 18))), { width: 0x01020000, height: 0 });
        const jpegBacking = bytes([0xff, 0xd8, 0, 0, 0, 0, 0, 0, 0, 0], behind);
        assert.equal(plain(m.imageSize(jpegBacking.subarray(0, 10))), null);
        assert.deepEqual(plain(m.imageSize(jpegBacking)), { width: 6, height: 5 });
      });

      test('always ends: zero segment lengths, every cut of a JPEG, random data', () => {
        const zeroLengths = bytes([0xff, 0xd8], ...new Array(2000).fill([0xff, 0xe1, 0, 0]));
        assert.equal(plain(m.imageSize(zeroLengths)), null);
        const full = jpeg(app0, dht, sof(0xc2, 640, 480));
        for (let cut = 0; cut <= full.length; cut++) {
          const size = m.imageSize(full.subarray(0, cut));
          assert.ok(size === null || (size.width === 640 && size.height === 480), `cut ${cut}`);
        }
        for (let seed = 1; seed <= 200; seed++) {
          const size = m.imageSize(randomBytes(64 + seed, seed));
          assert.ok(size === null || (Number.isInteger(size.width) && Number.isInteger(size.height)));
        }
      });
    });
  });
}
