// Output sizes: the family rules, the two size tables and the nearest-ratio search.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPanel } = require('./harness');

const CHANNEL = {
  imageModelGroups: [
    { id: 'neutral-x', name: '香蕉 Pro' },
    { id: 'plain-model', name: 'Flare edition' },
    { id: 'other', name: 'Ordinary' },
  ],
  availableModels: ['neutral-x', 'plain-model', 'other'],
};

let panel;
test.before(async () => {
  panel = await loadPanel({});
  panel.main.state.channel = CHANNEL;
});
test.after(() => panel.close());

test('sizes follow the model family, the tier and the picture\'s ratio', () => {
  const { requestSize } = panel.main;
  const cases = [
    // model, resolution, width, height, size
    ['gpt-image-2', 'low', 1920, 1080, '1536x864'],
    ['nano-banana', 'low', 1920, 1080, '1024x576'],
    ['nano-banana', 'high', 800, 800, '4096x4096'],
    ['nano-banana', 'low', 800, 800, '1024x1024'],
    ['gpt-image-2', 'high', 800, 800, '2880x2880'],
    ['nano-banana', 'medium', 2560, 1080, '2048x880'],
    ['nano-banana', 'low', 5000, 500, '1024x128'],
    ['gpt-image-2', 'low', 5000, 500, '1280x544'],
    ['nano-banana', 'low', 500, 5000, '128x1024'],
    ['gpt-image-2', 'low', 500, 5000, '544x1280'],
    ['nano-banana', 'low', 1500, 1000, '1024x688'],
    ['nano-banana', 'high', 2000, 3000, '2736x4096'],
    ['gpt-image-2', 'medium', 3000, 2000, '2048x1360'],
    ['gpt-image-2', 'high', 1000, 2000, '1920x3840'],
    ['sunburst-v1', 'medium', 1200, 900, '2048x1536'],
    // a tier outside the list counts as the lowest
    ['gpt-image-2', '8K', 1920, 1080, '1536x864'],
    ['nano-banana', undefined, 1920, 1080, '1024x576'],
    // the group's name decides when the id is neutral
    ['neutral-x', 'low', 1920, 1080, '1024x576'],
    ['plain-model', 'low', 1920, 1080, '1536x864'],
    // both marks: banana is tested first
    ['banana-flare', 'low', 1920, 1080, '1024x576'],
  ];
  for (const [model, resolution, width, height, size] of cases) {
    assert.equal(requestSize(model, resolution, width, height), size, `${model} ${resolution} ${width}x${height}`);
  }
});

test('an image2 picture of each preset ratio gets that preset\'s size at each tier', () => {
  const { requestSize } = panel.main;
  // The service's own presets, as it publishes them: ratio, then low, medium, high.
  const presets = [
    ['1:1', '1024x1024', '2048x2048', '2880x2880'],
    ['3:2', '1536x1024', '2048x1360', '3520x2336'],
    ['2:3', '1024x1536', '1360x2048', '2336x3520'],
    ['4:3', '1024x768', '2048x1536', '3312x2480'],
    ['3:4', '768x1024', '1536x2048', '2480x3312'],
    ['16:9', '1536x864', '2048x1152', '3840x2160'],
    ['9:16', '864x1536', '1152x2048', '2160x3840'],
    ['2:1', '2048x1024', '2688x1344', '3840x1920'],
    ['1:2', '1024x2048', '1344x2688', '1920x3840'],
    ['21:9', '1280x544', '2048x864', '3840x1632'],
    ['9:21', '544x1280', '864x2048', '1632x3840'],
  ];
  for (const [ratio, ...sizes] of presets) {
    const [w, h] = ratio.split(':').map(Number);
    ['low', 'medium', 'high'].forEach((tier, i) => {
      assert.equal(requestSize('gpt-image-2', tier, w * 100, h * 100), sizes[i], `${ratio} ${tier}`);
    });
  }
});

test('no size without a picture size or for a family the panel does not know', () => {
  const { requestSize } = panel.main;
  const cases = [
    ['gpt-image-2', 'low', 0, 1080],
    ['gpt-image-2', 'low', 1920, 0],
    ['nano-banana', 'high', undefined, 1080],
    ['nano-banana', 'high', 1920, undefined],
    // a size that is no picture's: nothing rather than a logarithm of a negative
    ['gpt-image-2', 'low', -1920, 1080],
    ['nano-banana', 'low', 1920, NaN],
    ['other', 'high', 1920, 1080],
    ['dall-e-3', 'low', 1024, 1024],
  ];
  for (const [model, resolution, width, height] of cases) {
    assert.equal(requestSize(model, resolution, width, height), undefined, `${model} ${width}x${height}`);
  }
});

test('model families come from the id and the group name, first match wins', () => {
  const { imageFamily } = panel.main;
  const cases = [
    ['Nano-Banana-Pro', 'banana2'],
    ['gemini-3.1-flash-image-preview', 'banana2'],
    ['neutral-x', 'banana2'],
    ['banana-flare-2.5', 'banana2'],
    ['gpt-image-2', 'image2'],
    ['vendor-image-2-hd', 'image2'],
    ['g2-fast', 'image2'],
    ['FLARE-1', 'image2'],
    ['sunburst', 'image2'],
    ['plain-model', 'image2'],
    ['other', 'common'],
    ['gpt-image-1', 'common'],
  ];
  for (const [model, family] of cases) assert.equal(imageFamily(model), family, model);
});

test('only flare or sunburst models of version 2.5 return real transparency', () => {
  const { supportsTransparent } = panel.main;
  const cases = [
    ['Flare-2.5', true],
    ['sunburst-2.5-pro', true],
    ['flare-2', false],
    ['nano-banana-2.5', false],
    // the group name plays no part here
    ['plain-model', false],
  ];
  for (const [model, expected] of cases) assert.equal(supportsTransparent(model), expected, model);
});

test('the nearest ratio is measured on a log scale and ties go to the earlier entry', () => {
  const { nearestRatio } = panel.main;
  assert.equal(nearestRatio(['1:1', '2:1', '1:2'], 1000, 1000), '1:1');
  // a square is exactly as far from 2:1 as from 1:2
  assert.equal(nearestRatio(['2:1', '1:2'], 1000, 1000), '2:1');
  assert.equal(nearestRatio(['1:2', '2:1'], 1000, 1000), '1:2');
  // 1.55 is nearer 4:3 by the difference of quotients, but nearer 16:9 by logs
  assert.equal(nearestRatio(['4:3', '16:9'], 1550, 1000), '16:9');
  assert.equal(nearestRatio(['4:3', '16:9'], 1530, 1000), '4:3');
});
