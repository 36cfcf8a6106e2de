'use strict';
// The demo account and channel of the browser preview: two image models of different size
// families (the panel tells them apart by substrings of the id and group name), one text
// model, prices per tier.

const DEMO_CHANNEL = Object.freeze({
  imageModelGroups: [
    { id: 'gpt-image-2', name: 'GPT Image 2', qualities: ['low', 'medium', 'high'] },
    { id: 'nano-banana-pro', name: '香蕉 Pro', qualities: ['low', 'medium'] },
  ],
  availableModels: ['gpt-image-2', 'nano-banana-pro'],
  defaultImageModel: 'gpt-image-2',
  textModelGroups: [{ id: 'gpt-4o-mini', name: 'GPT-4o mini' }],
  defaultTextModel: 'gpt-4o-mini',
  systemPrompt: '',
  imageGenerationTimeoutSeconds: 900,
  modelCosts: [
    { model: 'gpt-image-2@low', credits: 4 },
    { model: 'gpt-image-2@medium', credits: 8 },
    { model: 'gpt-image-2@high', credits: 16 },
    { model: 'gpt-image-2', credits: 4 },
    { model: 'nano-banana-pro@low', credits: 3 },
    { model: 'nano-banana-pro@medium', credits: 6 },
    { model: 'nano-banana-pro', credits: 3 },
    { model: 'gpt-4o-mini', credits: 1 },
  ],
  imageReasoningMultipliers: { low: 1 },
});

// A fresh, mutable copy, so one test's changes never reach another's service.
function demoChannel() {
  return JSON.parse(JSON.stringify(DEMO_CHANNEL));
}

function userText(req) {
  const user = (req.messages || []).filter((m) => m && m.role === 'user').pop();
  if (!user) return { text: '', hasImage: false };
  if (typeof user.content === 'string') return { text: user.content, hasImage: false };
  const parts = Array.isArray(user.content) ? user.content : [];
  return {
    text: parts.filter((p) => p && p.type === 'text').map((p) => p.text).join('\n'),
    hasImage: parts.some((p) => p && p.type === 'image_url'),
  };
}

// Plausible answers for the three text jobs, told apart by what the request looks like.
function demoChat(req) {
  const { text, hasImage } = userText(req);
  if (/layers/.test(text)) {
    return JSON.stringify({
      layers: [
        { name: '主体', role: 'subject', x: 0.25, y: 0.2, width: 0.5, height: 0.7 },
        { name: '背景', role: 'background', x: 0, y: 0, width: 1, height: 1 },
      ],
    });
  }
  if (hasImage) {
    return '柔和的水彩插画风格，低饱和暖色调，轻薄纸张纹理，边缘带有晕染，留白充足，光线自然柔和。';
  }
  // The panel sends its instructions first and the user's own words after the
  // last "用户需求："; echo only those, so the demo answer reads like a prompt.
  const marker = text.lastIndexOf('用户需求：');
  const request = marker >= 0 ? text.slice(marker + '用户需求：'.length) : text;
  const subject = request.trim().slice(0, 40) || '一只猫';
  return `${subject}，高清细节，柔和自然光，电影感构图，浅景深，色彩和谐，8K 画质。`;
}

function seedDemo(svc) {
  const account = { username: 'demo', password: 'orvella-demo' };
  if (!svc.user(account.username)) {
    svc.addUser({ ...account, displayName: '演示用户', credits: 500 });
  }
  svc.setChannel(demoChannel());
  svc.setChat(demoChat);
  return account;
}

module.exports = { DEMO_CHANNEL, demoChannel, demoChat, seedDemo };
