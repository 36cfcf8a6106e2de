'use strict';
// How an accepted image submission is answered: at once or as a task that moves through
// its states one poll at a time, with items in each of the forms the service may use.
const crypto = require('crypto');
const { drawPicture } = require('./png');

const DEFAULT_PLAN = Object.freeze({ mode: 'task', polls: 1, final: 'done', as: 'b64', count: 1, message: '生成失败（测试）' });
const RUNNING = new Set(['queued', 'processing']);
const FAILED = new Set(['failed', 'expired', 'canceled']);
const TIER_EDGE = { low: 1024, medium: 2048, high: 4096 };
const FORMS = new Set(['b64', 'dataurl', 'url', 'path']);

function resolvePlan(plan) {
  const p = { ...DEFAULT_PLAN, ...(plan || {}) };
  if (p.mode !== 'task' && p.mode !== 'direct') throw new Error(`unknown image plan mode: ${p.mode}`);
  const forms = Array.isArray(p.as) ? p.as : Array.from({ length: p.count }, () => p.as);
  for (const f of forms) if (!FORMS.has(f)) throw new Error(`unknown image form: ${f}`);
  const states = Array.isArray(p.states) && p.states.length
    ? p.states.slice()
    : ['queued', ...Array.from({ length: Math.max(0, p.polls) }, () => 'processing'), p.final];
  return { ...p, forms, states };
}

// "WxH" from the request, else a square by tier; then capped on the long edge for speed.
function pictureSize({ size, resolution }, plan, maxEdge) {
  let w;
  let h;
  const m = typeof size === 'string' ? /^(\d+)x(\d+)$/.exec(size) : null;
  if (m) {
    w = Number(m[1]);
    h = Number(m[2]);
  } else {
    w = h = TIER_EDGE[resolution] || 1024;
  }
  if (plan.width) w = plan.width;
  if (plan.height) h = plan.height;
  if (maxEdge > 0 && Math.max(w, h) > maxEdge) {
    const scale = maxEdge / Math.max(w, h);
    w = Math.max(1, Math.round(w * scale));
    h = Math.max(1, Math.round(h * scale));
  }
  return { width: w, height: h };
}

let hueSeed = 0;

// Makes the pictures of one submission, registers them as files and builds the items.
function makeItems({ plan, request, maxEdge, registerFile, baseUrl }) {
  if (Object.prototype.hasOwnProperty.call(plan, 'items')) return plan.items;
  const { width, height } = pictureSize(request, plan, maxEdge);
  const transparent = request.background === 'transparent';
  return plan.forms.map((form) => {
    hueSeed = (hueSeed + 67) % 360;
    const png = drawPicture(width, height, { hue: hueSeed, transparent });
    const path = registerFile(png, { width, height, transparent });
    if (form === 'b64') return { b64_json: png.toString('base64') };
    if (form === 'dataurl') return { b64_json: 'data:image/png;base64,' + png.toString('base64') };
    if (form === 'url') return { url: baseUrl() + path };
    return { url: path };
  });
}

function newTaskId() {
  return 'task_' + crypto.randomBytes(8).toString('hex');
}

class Submission {
  constructor({ plan, items, requestId, username, path, request }) {
    this.plan = plan;
    this.items = items;
    this.requestId = requestId;
    this.username = username;
    this.path = path;
    this.request = request;
    this.polls = 0;
    this.created = Math.floor(Date.now() / 1000);
    this.id = plan.mode === 'task' ? (plan.taskId !== undefined ? String(plan.taskId) : newTaskId()) : null;
  }

  get status() {
    const s = this.plan.states;
    return s[Math.min(this.polls, s.length - 1)];
  }

  // Each poll moves the task one state on; a resubmission only looks.
  poll() {
    this.polls += 1;
    return this.view();
  }

  view() {
    if (this.plan.mode === 'direct') {
      const answer = { created: this.created };
      if (this.items !== null) answer.data = this.items;
      return answer;
    }
    const status = this.status;
    const task = { object: 'image.task', id: this.id, status, created_at: this.created, model: this.request.model };
    if (FAILED.has(status)) {
      if (this.plan.message !== null && this.plan.message !== undefined) task.message = this.plan.message;
      if (this.plan.msg !== undefined) task.msg = this.plan.msg;
    } else if (!RUNNING.has(status) && this.items !== null) {
      task.data = this.items;
    }
    return task;
  }

  snapshot() {
    return {
      id: this.id,
      requestId: this.requestId,
      username: this.username,
      status: this.plan.mode === 'task' ? this.status : 'direct',
      polls: this.polls,
      path: this.path,
      model: this.request.model,
      size: this.request.size,
      background: this.request.background,
    };
  }
}

module.exports = { resolvePlan, makeItems, pictureSize, Submission, DEFAULT_PLAN, RUNNING, FAILED };
