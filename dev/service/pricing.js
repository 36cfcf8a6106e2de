'use strict';
// Prices read the channel the same way the panel's estimate reads it, so the credits a job
// costs match the "预计消耗" the user was shown.

function lookupCost(channel, model, quality) {
  const list = channel && Array.isArray(channel.modelCosts) ? channel.modelCosts : [];
  const find = (key) => {
    const entry = list.find((e) => e && e.model === key);
    if (!entry || entry.credits === undefined || entry.credits === null || entry.credits === '') return undefined;
    const n = Number(entry.credits);
    return Number.isFinite(n) ? n : undefined;
  };
  if (quality) {
    const tiered = find(`${model}@${quality}`);
    if (tiered !== undefined) return { credits: tiered, key: `${model}@${quality}` };
  }
  const bare = find(model);
  if (bare !== undefined) return { credits: bare, key: model };
  return { credits: 0, key: null };
}

function lowMultiplier(channel) {
  const m = channel && channel.imageReasoningMultipliers;
  const n = Number(m ? m.low : undefined);
  if (!Number.isFinite(n) || n === 0) return 1;
  return Math.max(1, Math.floor(n));
}

function imageCost(channel, model, resolution) {
  const { credits, key } = lookupCost(channel, model, resolution);
  return { credits: credits * lowMultiplier(channel), key };
}

function chatCost(channel, model) {
  return lookupCost(channel, model);
}

module.exports = { lookupCost, lowMultiplier, imageCost, chatCost };
