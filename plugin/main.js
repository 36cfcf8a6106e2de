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
// A job works from a "source record": upload bytes, a small preview, the
// picture's full-resolution size and where in which document results belong.
// Document captures never touch the user's document: every crop, conversion
// and resize happens on a merged copy that is closed again whatever happens.

// Upload images are capped so a large document's PNG stays within what the
// upstream service accepts; previews are capped because they travel as data
// URLs to the text model and into the preview box.
const CAPTURE_LONG_EDGE = 4096;
const PREVIEW_LONG_EDGE = 1024;

async function tempFile(name) {
  const { storage } = require('uxp');
  const folder = await storage.localFileSystem.getTemporaryFolder();
  return folder.createFile(name, { overwrite: true });
}

async function readBytes(file) {
  const { storage } = require('uxp');
  const data = await file.read({ format: storage.formats.binary });
  return new Uint8Array(data);
}

// Photoshop 24.x may not offer the Selection object at all, and reading its
// bounds without a selection can throw: both simply mean "no selection".
function selectionRect(doc) {
  try {
    const b = doc.selection && doc.selection.bounds;
    if (b && b.right > b.left && b.bottom > b.top) {
      return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
    }
  } catch (e) {
    // no usable selection
  }
  return null;
}

function sniffedType(bytes) {
  return bytes[0] === 0x89 ? 'image/png' : 'image/jpeg';
}

function activeDocumentOrNull() {
  try {
    return require('photoshop').app.activeDocument || null;
  } catch (e) {
    return null;
  }
}

async function readSource() {
  if (state.source === 'file') return readFileSource();
  const { app, core, constants } = require('photoshop');
  const doc = activeDocumentOrNull();
  if (!doc) throw new Error('请先在 Photoshop 中打开一个文档');
  // Converting 32 bits down raises the HDR toning dialog, and a dialog inside
  // a modal scope hangs Photoshop: refuse before any scope is entered.
  if (doc.bitsPerChannel === constants.BitsPerChannelType.THIRTYTWO) {
    throw new Error('暂不支持 32 位文档，请先在「图像 › 模式」里转换为 8 位或 16 位');
  }
  return core.executeAsModal(() => captureDocument(app, constants, doc), { commandName: 'Orvella 读取画面' });
}

// A picked file is reread for every job (it may have changed on disk) and
// sent exactly as it is; its name plays no part in its type.
async function readFileSource() {
  if (!state.file) throw new Error('请先选择本地图片');
  const bytes = await readBytes(state.file);
  const size = imageSize(bytes);
  const type = sniffedType(bytes);
  return {
    bytes,
    type,
    width: size ? size.width : null,
    height: size ? size.height : null,
    rect: null,
    stretch: false,
    preview: bytes,
    previewType: type,
  };
}

async function captureDocument(app, constants, doc) {
  const rect = selectionRect(doc);
  const copy = await doc.duplicate('Orvella 临时', true);
  try {
    if (rect) await copy.crop(rect);
    // Bitmap cannot go straight to RGB.
    if (copy.mode === constants.DocumentMode.BITMAP) await copy.changeMode(constants.ChangeMode.GRAYSCALE);
    if (copy.mode !== constants.DocumentMode.RGB) await copy.changeMode(constants.ChangeMode.RGB);
    if (copy.bitsPerChannel !== constants.BitsPerChannelType.EIGHT) {
      copy.bitsPerChannel = constants.BitsPerChannelType.EIGHT;
    }
    const width = copy.width;
    const height = copy.height;
    await shrinkToLongEdge(copy, CAPTURE_LONG_EDGE);
    const pngFile = await tempFile('orvi-source.png');
    await copy.saveAs.png(pngFile, { compression: 6 }, true);
    await shrinkToLongEdge(copy, PREVIEW_LONG_EDGE);
    const jpgFile = await tempFile('orvi-preview.jpg');
    await copy.saveAs.jpg(jpgFile, { quality: 10 }, true);
    const bytes = await readBytes(pngFile);
    const preview = await readBytes(jpgFile);
    return {
      bytes,
      type: 'image/png',
      width,
      height,
      rect,
      stretch: true,
      docId: doc.id,
      preview,
      previewType: 'image/jpeg',
    };
  } finally {
    await closeQuietly(copy, doc);
  }
}

async function shrinkToLongEdge(doc, limit) {
  const width = doc.width;
  const height = doc.height;
  const factor = Math.min(1, limit / Math.max(width, height));
  if (factor < 1) await doc.resizeImage(Math.round(width * factor), Math.round(height * factor));
}

function findOpenDocument(id) {
  const docs = require('photoshop').app.documents;
  // Host element lists need not offer array methods: visit by index.
  for (let i = 0; i < docs.length; i++) {
    if (docs[i] && docs[i].id === id) return docs[i];
  }
  return null;
}

// Clean-up must never replace the error that caused it, so failures here
// only reach the console.
async function closeQuietly(tempDoc, returnTo) {
  try {
    await tempDoc.closeWithoutSaving();
  } catch (e) {
    console.error('Orvella close temp document failed', e);
  }
  if (!returnTo) return;
  try {
    const open = findOpenDocument(returnTo.id);
    if (open) require('photoshop').app.activeDocument = open;
  } catch (e) {
    console.error('Orvella restore active document failed', e);
  }
}

// ==== Placement ====
// Results come back as new, named layers in the document the job started
// from. Each image is opened as a temporary document, sized to its target
// box there and duplicated across, so Photoshop does the resampling.

// An unreadable size, or a zero one, cannot be fitted: treat both alike.
function usableSize(bytes) {
  const size = imageSize(bytes);
  return size && size.width > 0 && size.height > 0 ? size : null;
}

// Stretch covers the whole area; otherwise the image is scaled (up as well
// as down) to fit whole and centred. Offsets stay fractional on purpose.
function targetBox(area, size, stretch) {
  const width = area.right - area.left;
  const height = area.bottom - area.top;
  if (stretch || !size) return { left: area.left, top: area.top, width, height };
  const scale = Math.min(width / size.width, height / size.height);
  const fitWidth = size.width * scale;
  const fitHeight = size.height * scale;
  return {
    left: area.left + (width - fitWidth) / 2,
    top: area.top + (height - fitHeight) / 2,
    width: fitWidth,
    height: fitHeight,
  };
}

function isErrorResult(result) {
  return !!result && typeof result._obj === 'string' && result._obj.toLowerCase() === 'error';
}

async function placeLayers(layers, rect, stretch, docId) {
  const warnings = [];
  const { app, core } = require('photoshop');
  await core.executeAsModal(async () => {
    let area = rect;
    let stretched = stretch;
    let target;
    if (docId !== undefined && docId !== null) {
      target = findOpenDocument(docId);
      // The user closed the job's document meanwhile: its area means nothing
      // in any other document, so results go whole into a new one.
      if (!target) {
        area = null;
        stretched = false;
      }
    } else {
      target = activeDocumentOrNull();
    }
    if (!target) {
      const size = usableSize(layers[0].bytes);
      target = await app.documents.add({
        width: size ? size.width : 1024,
        height: size ? size.height : 1024,
        resolution: 72,
        mode: 'RGBColorMode',
        fill: 'transparent',
      });
    }
    if (!area) area = { left: 0, top: 0, right: target.width, bottom: target.height };
    for (let index = 0; index < layers.length; index++) {
      const warning = await placeOne(target, layers[index], index, area, stretched);
      if (warning) warnings.push(warning);
    }
  }, { commandName: 'Orvella 插入图层' });
  return { count: layers.length, warnings };
}

async function placeOne(target, record, index, area, stretch) {
  const { app, action, constants } = require('photoshop');
  const { storage } = require('uxp');
  const box = targetBox(area, usableSize(record.bytes), stretch);
  const file = await tempFile(`orvi-result-${Date.now()}-${index}.png`);
  await file.write(toArrayBuffer(record.bytes), { format: storage.formats.binary });
  const temp = await app.open(file);
  let layer;
  let before;
  try {
    if (temp.mode !== constants.DocumentMode.RGB) await temp.changeMode(constants.ChangeMode.RGB);
    await temp.resizeImage(Math.max(1, Math.round(box.width)), Math.max(1, Math.round(box.height)));
    const b = temp.layers[0].bounds;
    before = { left: b.left, top: b.top };
    layer = await temp.layers[0].duplicate(target);
  } finally {
    await closeQuietly(temp, target);
  }
  layer.name = record.name;
  const after = layer.bounds;
  // Align the temporary document's top-left corner, not the pixels' bounds,
  // so transparent margins in the image keep their place.
  await layer.translate(box.left + before.left - after.left, box.top + before.top - after.top);
  if (!record.removeBackground) return null;
  const results = await action.batchPlay([
    { _obj: 'select', _target: [{ _ref: 'layer', _id: layer.id }], makeVisible: false },
    { _obj: 'removeBackground' },
  ], {});
  if (Array.isArray(results) && results.some(isErrorResult)) {
    return `「${record.name}」自动去背景失败，可在属性面板点「移除背景」`;
  }
  return null;
}

// ==== Jobs ====
// The four AI jobs. Each reads what it needs of the panel once, at its
// start, reports its stages with step() and leaves the verdict to run().

// --- image generation ---

function namedLayers(images, name) {
  return images.map((bytes, i) => ({
    bytes,
    name: images.length > 1 ? `${name} · ${i + 1}` : name,
  }));
}

async function generate() {
  const prompt = $('promptInput').value.trim();
  if (!prompt) throw new Error('请填写提示词');
  const model = $('modelSelect').value;
  const resolution = state.resolution;
  const name = `AI 生图 · ${prompt.slice(0, 16)}`;
  if (state.useReference) {
    step('读取图片', '正在读取图片来源…');
    const source = await readSource();
    showPreview(source);
    step('AI 生成中', '通常需要 30 秒到几分钟，可以继续在 PS 里做别的事');
    const images = await editImage(model, resolution, prompt, source, false);
    step('插入图层', '正在把结果放回文档…');
    return placeLayers(namedLayers(images, name), source.rect, source.stretch, source.docId);
  }
  // Text only: the output is shaped like the active document, and results
  // go back to that document even if the user switches meanwhile.
  const doc = activeDocumentOrNull();
  step('AI 生成中', '通常需要 30 秒到几分钟，可以继续在 PS 里做别的事');
  const size = requestSize(model, resolution, doc ? doc.width : 1024, doc ? doc.height : 1024);
  const body = { model, prompt: withSystemPrompt(prompt), n: 1, quality: 'low', resolution };
  if (size) body.size = size;
  body.response_format = 'b64_json';
  body.output_format = 'png';
  const images = await requestImages('/api/v1/images/generations', JSON.stringify(body), 'application/json');
  step('插入图层', '正在把结果放回文档…');
  return placeLayers(namedLayers(images, name), null, false, doc ? doc.id : undefined);
}

// --- smart layering ---

const LAYER_PLAN_PROMPT =
  '你是一个通用的图片分层规划助手，负责把一张图片拆成可以单独编辑的图层。' +
  '请根据画面自行判断用户最需要单独编辑的那个完整视觉主体，不要按颜色、纹理、按钮碎片或单个身体部位来拆分。' +
  '默认只规划两层：subject 是完整的主体（人物、动物或主要物体），连同属于它的衣物、毛发、尾巴和配饰；background 是去掉主体之后的完整场景。' +
  '只有当画面明显由彼此独立的界面元素组成、并且没有单一主体时，才可以规划 object 图层，最多两个。' +
  '脸、四肢、头发、阴影和边框都不能单独成为图层。' +
  '只输出 JSON，格式如下：{"layers":[{"name":"主体","role":"subject","x":0,"y":0,"width":0,"height":0},' +
  '{"name":"背景","role":"background","x":0,"y":0,"width":0,"height":0}]}。' +
  '坐标是归一化到 0 到 1 的外接矩形，相对于整张图片；主体的框必须覆盖整个主体，背景的框通常覆盖整张图片。' +
  '不要输出 instruction 字段，不要使用 Markdown，不要任何解释。';

const ROLE_PROMPTS = {
  subject:
    '只提取画面中完整的主体，输出真正带透明背景的 PNG。' +
    '保留主体所有相连的部分，包括毛发、尾巴、衣物和配饰；保持与原图一致的位置、姿态、比例、细节和大小。' +
    '删除主体周围的背景，不要重新设计主体。' +
    '透明区域必须是真正的 alpha 0，禁止用黑色、白色或灰色背景、棋盘格图案或任何其他可见的替代背景。',
  background:
    '只生成去掉主体之后剩下的背景。' +
    '保持原图的构图、机位、透视、光线和材质，自然地补全主体所在位置原本被遮挡的背景。' +
    '不要保留任何人物、动物、主要物体，也不要保留它们的阴影。',
  object:
    '只保留这一个独立的视觉元素，删除其他元素，保持它在原图中的位置、比例和细节。',
};

const ROLE_NAMES = { subject: '主体', background: '背景', object: '元素' };

const REGION_FIXED_LINE =
  '输入图片是唯一的事实依据。输出必须与输入图片保持相同的画布尺寸、比例、机位和主体位置，禁止裁剪、缩放、重新排列或重新设计。';

// Background lowest, subject on top.
const STACK_ORDER = { background: 0, object: 1, subject: 2 };

function planItems(parsed) {
  if (Array.isArray(parsed)) return parsed;
  if (!parsed || typeof parsed !== 'object') return [];
  const items = parsed.layers || parsed.elements;
  return Array.isArray(items) ? items : [];
}

function readRegion(item) {
  if (!item || typeof item !== 'object') return null;
  const box = item.rect && typeof item.rect === 'object' ? item.rect : item;
  // The host's loose conversion: numeric texts count, junk gives NaN.
  const x = Number(box.x);
  const y = Number(box.y);
  const width = Number(box.width);
  const height = Number(box.height);
  if (![x, y, width, height].every(Number.isFinite)) return null;
  if (!(width > 0 && height > 0 && x >= 0 && y >= 0 && x + width <= 1 && y + height <= 1)) return null;
  const role = item.role === 'subject' || item.role === 'background' || item.role === 'object' ? item.role : 'object';
  const name = typeof item.name === 'string' && item.name.trim() ? item.name.trim() : ROLE_NAMES[role];
  return { role, name, rect: { x, y, width, height } };
}

// Reads the text model's plan; anything unreadable is a plan without regions.
function parseRegions(answer) {
  let parsed;
  try {
    parsed = JSON.parse(String(answer).replace(/```(?:json)?/gi, '').trim());
  } catch (e) {
    return [];
  }
  const regions = [];
  for (const item of planItems(parsed)) {
    const region = readRegion(item);
    if (region) regions.push(region);
  }
  const subject = regions.find((r) => r.role === 'subject');
  const background = regions.find((r) => r.role === 'background');
  const rest = regions.filter((r) => r !== subject && r !== background).slice(0, 2);
  return [subject, background, ...rest].filter(Boolean);
}

function planNumber(value) {
  return value.toFixed(3);
}

function regionPrompt(region) {
  const lines = [REGION_FIXED_LINE, ROLE_PROMPTS[region.role]];
  if (region.role === 'subject') {
    const r = region.rect;
    lines.push(
      `视觉模型标出的主体大致位于原图的归一化区域 x=${planNumber(r.x)}, y=${planNumber(r.y)}, ` +
        `width=${planNumber(r.width)}, height=${planNumber(r.height)}，该区域只用于定位，禁止裁剪输出画布。`,
    );
  }
  return lines.join('\n');
}

function previewDataUrl(source) {
  return `data:${source.previewType};base64,${bytesToBase64(source.preview)}`;
}

// PNG colour type 6 (truecolour + alpha) or 4 (grey + alpha).
function hasAlphaChannel(bytes) {
  return bytes[0] === 0x89 && (bytes[25] === 6 || bytes[25] === 4);
}

async function renderRegion(model, resolution, source, region) {
  const transparent = region.role === 'subject' && supportsTransparent(model);
  const images = await editImage(model, resolution, regionPrompt(region), source, transparent);
  const bytes = images[0];
  return {
    bytes,
    name: `Orvella · ${region.name}`,
    role: region.role,
    // A model that already delivered real transparency is not put through a
    // second removal, which tends to cut away dark hair or clothing.
    removeBackground: region.role !== 'background' && !(transparent && hasAlphaChannel(bytes)),
  };
}

async function smartLayer() {
  const model = $('modelSelect').value;
  const resolution = state.resolution;
  step('读取图片', '正在读取图片来源…');
  const source = await readSource();
  showPreview(source);
  step('分析画面', 'AI 正在识别主体与背景…');
  const answer = await chat([
    { type: 'text', text: LAYER_PLAN_PROMPT },
    { type: 'image_url', image_url: { url: previewDataUrl(source) } },
  ]);
  const regions = parseRegions(answer);
  if (!regions.length) throw new Error('AI 没有识别出可分离的主体或背景，请重试');
  step(`生成 ${regions.length} 个图层`, `${regions.map((r) => r.name).join('、')}，通常需要 1 到几分钟`);
  // All regions render at once; results are matched by position, and the
  // first failure ends the job with nothing placed.
  const records = await Promise.all(regions.map((region) => renderRegion(model, resolution, source, region)));
  const ordered = records
    .map((record, index) => ({ record, index }))
    .sort((a, b) => STACK_ORDER[a.record.role] - STACK_ORDER[b.record.role] || a.index - b.index)
    .map((entry) => entry.record);
  step('插入图层', '背景在下、主体在上…');
  return placeLayers(ordered, source.rect, source.stretch, source.docId);
}

// --- prompt assist ---

const ENHANCE_PROMPT = [
  '你是 AI 绘画提示词专家，请把用户的简单需求改写成一段图像模型可以直接使用的中文提示词。',
  '要求：',
  '1. 保留用户的意图和明确提到的所有内容，不要改变主题。',
  '2. 补全画面风格（从写实摄影、日系插画、3D 渲染、国潮风等风格中只选最合适的一种）、主体细节、构图与景别、光线、色彩、材质和氛围。',
  '3. 只输出提示词本身，写成一段，不要标题、不要解释、不要引号，不超过 200 字。',
].join('\n');

const STYLE_REVERSE_PROMPT = [
  '请识别这张图片的视觉风格，并据此反推一段可以直接用于 AI 生图的中文提示词。',
  '只按下面的格式输出，不要输出任何其他内容：',
  '第一行：“风格：”后面接风格名称，例如日系动漫插画、胶片人像摄影、赛博朋克 3D 渲染。',
  '第二行起：一段完整的提示词，涵盖风格流派、媒介与笔触、构图与镜头、光线、色彩、材质和氛围，主体只简要概括，方便把同样的风格迁移到其他图片上。',
].join('\n');

const ENHANCE_MODE_REFERENCE = '这是对参考图片的修改指令，补全时要保留「保持原图哪些不变」的约束。';
const ENHANCE_MODE_NEW = '这是从零生成新图的描述。';

async function enhancePrompt() {
  const input = $('promptInput').value.trim();
  if (!input) throw new Error('先在输入框里写一句简单的需求');
  step('补全提示词', 'AI 正在补全风格、构图、光线等细节…');
  const mode = state.useReference ? ENHANCE_MODE_REFERENCE : ENHANCE_MODE_NEW;
  const answer = await chat(`${ENHANCE_PROMPT}\n${mode}\n\n用户需求：${input}`);
  $('promptInput').value = answer;
  return { message: '提示词已补全，可继续修改后生成' };
}

async function reverseStyle() {
  step('读取图片', '正在读取图片来源…');
  const source = await readSource();
  showPreview(source);
  step('识别风格', 'AI 正在分析这张图的风格…');
  const answer = await chat([
    { type: 'text', text: STYLE_REVERSE_PROMPT },
    { type: 'image_url', image_url: { url: previewDataUrl(source) } },
  ]);
  $('promptInput').value = answer;
  return { message: '风格提示词已填入输入框' };
}

// --- buttons ---

function bindJobButtons() {
  // In the layer tab the same primary button splits the picture instead.
  $('primaryButton').addEventListener('click', () => run(state.tab === 'layer' ? smartLayer : generate));
  $('enhanceButton').addEventListener('click', () => run(enhancePrompt));
  $('styleButton').addEventListener('click', () => run(reverseStyle));
}

// ==== Controls and runner ====
// The settings controls and the job runner. state.busy is the one gate that
// keeps a second job (or a preview read) out, whichever button starts it.

function failureText(error) {
  return error && error.message ? error.message : String(error);
}

// localStorage.setItem may throw when the host cannot store; the setting
// still applies for this session.
function storeSetting(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    console.error('Orvella could not store setting', key, e);
  }
}

async function run(job) {
  if (state.busy) return;
  state.busy = true;
  $('primaryButton').classList.add('disabled');
  task.started = 0;
  try {
    const result = await job();
    const warnings = result && Array.isArray(result.warnings) ? result.warnings : [];
    if (result && result.message) {
      finish('done', result.message, '');
    } else {
      const count = (result && result.count) || 1;
      finish(
        warnings.length ? 'warn' : 'done',
        `完成，已插入 ${count} 个新图层`,
        warnings.length ? warnings.join('\n') : '可在图层面板里继续调整',
      );
    }
  } catch (error) {
    finish('error', '没有完成', failureText(error));
  } finally {
    state.busy = false;
    $('primaryButton').classList.remove('disabled');
    // Bring the credit balance up to date; a failed refresh stays silent.
    if (state.token) {
      try {
        Promise.resolve(hydrate()).catch(() => {});
      } catch (e) {
        // ignored like an asynchronous failure
      }
    }
  }
}

function bindClick(selector, handler) {
  const elements = document.querySelectorAll(selector);
  for (let i = 0; i < elements.length; i++) {
    const element = elements[i];
    element.addEventListener('click', () => handler(element));
  }
}

async function pickFile() {
  const { storage } = require('uxp');
  const file = await storage.localFileSystem.getFileForOpening({ types: ['png', 'jpg', 'jpeg'] });
  if (!file) return;
  state.file = file;
  resetPreview();
  const bytes = await readBytes(file);
  const size = imageSize(bytes);
  showPreview({
    preview: bytes,
    previewType: sniffedType(bytes),
    width: size ? size.width : null,
    height: size ? size.height : null,
  });
}

function pickFileIntoHint() {
  return pickFile().catch((error) => {
    $('previewHint').textContent = failureText(error);
  });
}

function onTabClick(item) {
  state.tab = item.getAttribute('data-tab');
  storeSetting('orvi.tab', state.tab);
  render();
}

function onSourceClick(item) {
  state.source = item.getAttribute('data-source');
  resetPreview();
  render();
  if (state.source === 'file' && !state.file) return pickFileIntoHint();
  return undefined;
}

function onResolutionClick(item) {
  const value = item.getAttribute('data-res');
  // A dimmed tier is one the model lacks: the click does nothing at all.
  if (modelQualities().indexOf(value) < 0) return;
  state.resolution = value;
  storeSetting('orvi.resolution', value);
  render();
}

// A preset is an edit instruction, so it turns the reference on for this
// session without storing that choice.
function onChipClick(chip) {
  $('promptInput').value = chip.getAttribute('data-prompt');
  if (!state.useReference) {
    state.useReference = true;
    render();
  }
}

function onReferenceClick() {
  state.useReference = !state.useReference;
  storeSetting('orvi.useReference', state.useReference ? 'true' : 'false');
  render();
}

function onModelChange() {
  storeSetting('orvi.imageModel', $('modelSelect').value);
  render();
}

async function onPreviewClick() {
  if (state.busy) return;
  if (state.source === 'file') {
    await pickFileIntoHint();
    return;
  }
  state.busy = true;
  try {
    showPreview(await readSource());
  } catch (error) {
    $('previewHint').textContent = failureText(error);
  } finally {
    state.busy = false;
  }
}

function bindPanelControls() {
  bindClick('.tab', onTabClick);
  bindClick('.src', onSourceClick);
  bindClick('.res', onResolutionClick);
  bindClick('.chip', onChipClick);
  $('referenceRow').addEventListener('click', onReferenceClick);
  $('modelSelect').addEventListener('change', onModelChange);
  $('previewBox').addEventListener('click', onPreviewClick);
}

// ==== Start-up ====
bindPanelControls();
bindJobButtons();
bindAccountControls();

// ==== Exports ====
module.exports = {
  // ---- foundation ----
  // ---- client ----
  // ---- jobs ----
  tempFile,
  readBytes,
  selectionRect,
  readSource,
  closeQuietly,
  placeLayers,
  generate,
  namedLayers,
  LAYER_PLAN_PROMPT,
  ROLE_PROMPTS,
  ROLE_NAMES,
  parseRegions,
  regionPrompt,
  smartLayer,
  ENHANCE_PROMPT,
  STYLE_REVERSE_PROMPT,
  enhancePrompt,
  reverseStyle,
  bindJobButtons,
  run,
  bindClick,
  pickFile,
  bindPanelControls,
};
