'use strict';
// Fault run: many image jobs through the panel's real request code (plugin/main.js loaded in
// jsdom with a fake clock) against the stub service, while the service fails at random the way
// gateways and networks do: error pages, 429, connections dropped before and after it accepted a
// submission, slow polls. It then checks what must hold whatever happened:
//   - every job ends with its images or with a clear error text;
//   - no request id is charged twice, and each job uses one request id for all its attempts;
//   - the credits spent equal the prices of the jobs that were charged.
// Prints the figures; exits 1 when any of these fails. Bounded: a fixed number of jobs (--short
// for the quick form `make test` runs) and a time budget after which no new job is started.
//
//   node bench/fault-run.js [--short] [--jobs N] [--seed N] [--parallel N] [--max-seconds N]
const path = require('path');
const zlib = require('zlib');

const REPO = path.resolve(__dirname, '..');

function options(argv) {
  const short = argv.includes('--short');
  const num = (name, fallback) => {
    const i = argv.indexOf(name);
    if (i < 0) return fallback;
    const n = Number(argv[i + 1]);
    if (!Number.isFinite(n) || n < 0) throw new Error(`${name} needs a number`);
    return n;
  };
  return {
    short,
    jobs: num('--jobs', short ? 30 : 240),
    seed: num('--seed', 20261216),
    parallel: Math.max(1, num('--parallel', 3)),
    maxSeconds: num('--max-seconds', short ? 120 : 900),
  };
}

// Small seeded generator (mulberry32): the same seed draws the same jobs and faults.
function seeded(seed) {
  let a = seed >>> 0;
  return function random() {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A plain 8-bit RGB PNG for the edit jobs' source picture.
function makePng(width, height, seed) {
  const crcTable = new Int32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c;
  });
  const crc = (buf) => {
    let c = -1;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = y * (width * 3 + 1) + 1 + x * 3;
      raw[i] = (x * 7 + seed) & 255; raw[i + 1] = (y * 5) & 255; raw[i + 2] = (x + y) & 255;
    }
  }
  return new Uint8Array(Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]));
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const isPng = (bytes) => bytes && bytes.length > 8 && PNG_SIGNATURE.every((b, i) => bytes[i] === b);

// Standing faults, each drawn per matching request with the service's seeded random source.
// Transient ones are retried by the panel; the few lasting ones must end a job with their text.
const FAULTS = [
  { kind: 'gateway', path: '/api/v1/images/*', method: 'POST', status: 502, chance: 0.1 },
  { kind: 'gateway', path: '/api/v1/images/*', method: 'POST', status: 504, chance: 0.05 },
  { kind: 'rate-limit', path: '/api/v1/images/*', method: 'POST', chance: 0.08 },
  { kind: 'reset-before', path: '/api/v1/images/*', method: 'POST', chance: 0.06 },
  { kind: 'reset-after', path: '/api/v1/images/*', method: 'POST', chance: 0.1 },
  { kind: 'envelope', path: '/api/v1/images/*', method: 'POST', chance: 0.015 },
  { kind: 'slow', path: '/api/v1/images/tasks/*', method: 'GET', delay: 40, chance: 0.15 },
  { kind: 'gateway', path: '/api/v1/images/tasks/*', method: 'GET', status: 503, chance: 0.08 },
  { kind: 'rate-limit', path: '/api/v1/images/tasks/*', method: 'GET', chance: 0.05 },
  { kind: 'reset-before', path: '/api/v1/images/tasks/*', method: 'GET', chance: 0.05 },
  { kind: 'reset-after', path: '/api/v1/images/tasks/*', method: 'GET', chance: 0.03 },
  { kind: 'gateway', path: '/files/*', method: 'GET', status: 502, chance: 0.02 },
];

// Now and then a burst: the same fault several times running, long enough at times to use up
// all five submission attempts, so giving up is exercised too.
function drawBurst(random) {
  if (random() >= 0.1) return null;
  const kinds = [
    { kind: 'gateway', status: 502 },
    { kind: 'reset-before' },
    { kind: 'rate-limit' },
    { kind: 'reset-after' },
  ];
  return { ...kinds[Math.floor(random() * kinds.length)], path: '/api/v1/images/*', method: 'POST', times: 3 + Math.floor(random() * 3) };
}

// How the service answers one submission: a task polled a few times, or the images at once,
// sometimes a task that fails, in the item forms the service may use.
function drawPlan(random) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  const plan = {
    mode: random() < 0.8 ? 'task' : 'direct',
    polls: Math.floor(random() * 4),
    final: random() < 0.06 ? pick(['failed', 'expired']) : 'done',
    as: pick(['b64', 'b64', 'dataurl', 'url', 'path']),
    count: random() < 0.15 ? 2 : 1,
  };
  // Now and then a task that outlives the panel's patience (more polls than fit in its limit).
  if (plan.mode === 'task' && random() < 0.02) plan.polls = 400;
  return plan;
}

// A job's text must be something a person can read: no empty text, no stack trace.
function isClearError(err) {
  const msg = err && typeof err.message === 'string' ? err.message.trim() : '';
  return msg !== '' && !/\n\s+at\s/.test(msg) && msg !== 'undefined' && msg !== '[object Object]';
}

async function main() {
  const opts = options(process.argv.slice(2));
  const random = seeded(opts.seed);
  const { startService, DEMO_CHANNEL } = require(path.join(REPO, 'dev', 'service'));
  const { loadPanel } = require(path.join(REPO, 'tests', 'panel', 'harness.js'));

  const svc = await startService({ port: 0, random: seeded(opts.seed ^ 0x5eed) });
  const USER = 'fault-run';
  const START_CREDITS = 1000000;
  svc.addUser({ username: USER, password: 'fault-run-pass', displayName: '压测', credits: START_CREDITS });
  svc.setChannel(JSON.parse(JSON.stringify(DEMO_CHANNEL)));
  const token = svc.issueToken(USER);

  const panel = await loadPanel({ server: svc.url, secureStorage: { [`orvi.token:${svc.url}`]: token } });
  const started = Date.now();
  const jobs = [];
  let failures = [];
  try {
    await panel.runUntil(() => panel.main.state.token === token && panel.main.state.channel);
    const main = panel.main;
    const channel = main.state.channel;
    const models = channel.availableModels;
    for (const f of FAULTS) svc.fault({ ...f, times: Infinity });

    let next = 0;
    let stoppedEarly = false;
    const start = (job) => {
      svc.queueImagePlan(job.plan);
      if (job.burst) svc.fault(job.burst);
      job.t0 = Date.now();
      const body = JSON.stringify({
        model: job.model, prompt: job.prompt, n: 1, quality: 'low', resolution: job.resolution,
        response_format: 'b64_json', output_format: 'png',
      });
      const call = job.kind === 'edit'
        ? main.editImage(job.model, job.resolution, job.prompt, job.source, job.transparent)
        : main.requestImages('/api/v1/images/generations', body, 'application/json');
      call.then(
        (images) => { job.settled = true; job.images = images; },
        (err) => { job.settled = true; job.error = err; },
      ).finally(() => { job.ms = Date.now() - job.t0; });
    };
    const draw = () => {
      const n = next++;
      const kind = random() < 0.5 ? 'edit' : 'generate';
      const job = {
        n, kind,
        model: models[Math.floor(random() * models.length)],
        resolution: 'low',
        prompt: `故障演练 #${n}：海边的灯塔`,
        plan: drawPlan(random),
        burst: drawBurst(random),
      };
      if (kind === 'edit') {
        const w = 16 + Math.floor(random() * 48), h = 16 + Math.floor(random() * 48);
        job.source = { bytes: makePng(w, h, n), type: 'image/png', width: w, height: h };
        job.transparent = random() < 0.3;
      }
      return job;
    };

    // A few jobs in flight at once, as smart layering does; a new one starts when one ends.
    // One loop drives the page's fake clock for all of them.
    const inFlight = new Set();
    while (next < opts.jobs || inFlight.size) {
      while (inFlight.size < opts.parallel && next < opts.jobs) {
        if ((Date.now() - started) / 1000 > opts.maxSeconds) { stoppedEarly = true; break; }
        const job = draw();
        jobs.push(job);
        inFlight.add(job);
        start(job);
      }
      if (!inFlight.size) break;
      try {
        await panel.runUntil(() => [...inFlight].some((j) => j.settled), { maxSteps: 2000, what: 'a fault-run job to end' });
      } catch (err) {
        for (const j of inFlight) if (!j.settled) j.hung = `did not end: ${err.message}`;
        break;
      }
      for (const j of [...inFlight]) if (j.settled) inFlight.delete(j);
    }
    await panel.settle();

    // Tie request ids to jobs by the job's mark in the logged prompt.
    const idsOf = new Map(jobs.map((j) => [j.n, new Set()]));
    for (const r of svc.requests) {
      if (r.method !== 'POST' || !/^\/api\/v1\/images\/(generations|edits)$/.test(r.path) || !r.requestId) continue;
      const prompt = r.json ? r.json.prompt : r.multipart && (r.multipart.fields.find(([k]) => k === 'prompt') || [])[1];
      const m = /故障演练 #(\d+)：/.exec(prompt || '');
      if (m) idsOf.get(Number(m[1])).add(r.requestId);
    }
    const chargesById = new Map();
    for (const c of svc.charges) {
      if (!c.requestId) continue;
      chargesById.set(c.requestId, (chargesById.get(c.requestId) || 0) + 1);
    }

    let spentExpected = 0;
    let charged = 0;
    let chargedWithoutImages = 0;
    const outcomes = new Map();
    for (const job of jobs) {
      const ids = [...idsOf.get(job.n)];
      if (ids.length > 1) failures.push(`job #${job.n} used ${ids.length} request ids`);
      const times = ids.reduce((s, id) => s + (chargesById.get(id) || 0), 0);
      if (times > 1) failures.push(`job #${job.n} charged ${times} times (request id ${ids.join(', ')})`);
      if (times >= 1) {
        charged++;
        spentExpected += price(channel, job.model, job.resolution);
        if (!job.images) chargedWithoutImages++;
      }
      if (job.hung) {
        failures.push(`job #${job.n} ${job.hung}`);
        outcomes.set('hung', (outcomes.get('hung') || 0) + 1);
      } else if (job.images) {
        if (!job.images.length || !job.images.every(isPng)) failures.push(`job #${job.n} ended with something that is not its images`);
        if (times !== 1) failures.push(`job #${job.n} got images but was charged ${times} times`);
        outcomes.set('images', (outcomes.get('images') || 0) + 1);
      } else if (isClearError(job.error)) {
        const key = `error: ${job.error.message}`;
        outcomes.set(key, (outcomes.get(key) || 0) + 1);
      } else {
        failures.push(`job #${job.n} failed without a clear message: ${String(job.error && (job.error.stack || job.error))}`);
      }
    }
    const spent = START_CREDITS - svc.credits(USER);
    const ledger = svc.charges.filter((c) => c.username === USER).reduce((s, c) => s + c.credits, 0);
    if (spent !== ledger) failures.push(`credits spent ${spent} but the ledger holds ${ledger}`);
    if (spent !== spentExpected) failures.push(`credits spent ${spent} but the charged jobs cost ${spentExpected}`);

    const faultCounts = new Map();
    for (const r of svc.requests) if (r.fault) faultCounts.set(r.fault, (faultCounts.get(r.fault) || 0) + 1);
    const submissions = svc.requests.filter((r) => r.method === 'POST' && r.path.startsWith('/api/v1/images/'));
    const times = jobs.filter((j) => j.ms !== undefined).map((j) => j.ms).sort((a, b) => a - b);

    console.log(`fault run: seed ${opts.seed}, ${jobs.length} of ${opts.jobs} jobs, ${opts.parallel} at a time, ${((Date.now() - started) / 1000).toFixed(1)} s`);
    if (stoppedEarly) console.log(`  stopped early: the ${opts.maxSeconds} s budget ran out`);
    console.log(`  requests: ${svc.requests.length} in all, ${submissions.length} submissions (${submissions.filter((r) => r.duplicate).length} resubmitted ids answered from the first)`);
    console.log(`  faults injected: ${[...faultCounts].map(([k, v]) => `${k} ${v}`).join(', ') || 'none'}`);
    console.log('  outcomes:');
    for (const [k, v] of [...outcomes].sort((a, b) => b[1] - a[1])) console.log(`    ${String(v).padStart(4)}  ${k}`);
    console.log(`  charged jobs: ${charged} (${chargedWithoutImages} of them ended in an error after the service accepted them); credits spent ${spent}, ledger ${ledger}, prices of charged jobs ${spentExpected}`);
    if (times.length) console.log(`  real time per job: median ${times[times.length >> 1]} ms, max ${times[times.length - 1]} ms`);
  } finally {
    svc.clearFaults();
    await panel.close();
    await svc.close();
  }
  if (failures.length) {
    console.log(`FAILED: ${failures.length} problem(s)`);
    for (const f of failures.slice(0, 40)) console.log(`  - ${f}`);
    process.exit(1);
  }
  console.log('ok: every job ended with its images or a clear error; no request id was charged twice; credits match');
}

// The published price of one image request: the "{model}@{tier}" entry, else the bare model's,
// times the first tier's multiplier (whole, at least 1). Worked out here from the channel alone,
// so the check does not lean on the code it is checking.
function price(channel, model, tier) {
  const costs = Array.isArray(channel.modelCosts) ? channel.modelCosts : [];
  const entry = costs.find((c) => c.model === `${model}@${tier}`) || costs.find((c) => c.model === model);
  const m = Math.floor(Number(channel.imageReasoningMultipliers && channel.imageReasoningMultipliers.low));
  return (entry ? Number(entry.credits) || 0 : 0) * (Number.isFinite(m) && m >= 1 ? m : 1);
}

main().catch((err) => {
  console.error(`fault run could not run: ${err.stack || err}`);
  process.exit(1);
});
