// Reads a Chromium performance trace (the JSON that Tracing.end gives) of
// one page load and says what the page's main thread did in a span: the
// time in tasks against idle time, the self time of each kind of work
// (script, compile, style, layout, garbage collection, ...), and the self
// time of the script's functions from the sampling profiler, grouped by
// script and, inside the phone page's one inline script, by the source
// module esbuild bundled it from (its "// ../../web/src/..." markers).

// The span's ends come from two clock stamps the page made with
// performance.mark(): their trace times fix the offset between the page's
// performance.now() and the trace clock.
export function markTimes(events, names) {
  const out = {};
  for (const e of events) {
    if (names.includes(e.name) && (e.cat ?? '').includes('blink.user_timing') && out[e.name] === undefined) {
      out[e.name] = { ts: e.ts, pid: e.pid, tid: e.tid };
    }
  }
  return out;
}

// The [start, end) line ranges of the modules in the built page.
export function moduleLines(html) {
  const lines = html.split('\n');
  const marks = [];
  lines.forEach((l, i) => {
    const m = /^ {2}\/\/ (?:\S*?web\/src\/)?(\S+)$/.exec(l);
    if (m && (m[1].endsWith('.js') || m[1].startsWith('generated:'))) marks.push({ line: i, name: m[1] });
  });
  return marks.map((m, i) => ({ name: m.name, from: m.line, to: i + 1 < marks.length ? marks[i + 1].line : lines.length }));
}

const clip = (a, b, from, to) => Math.max(0, Math.min(b, to) - Math.max(a, from));

// Kinds of main-thread work, by trace event name.
function kind(e) {
  const n = e.name;
  if (/^(MinorGC|MajorGC|V8\.GC|BlinkGC|ThreadState::)/.test(n) || n.startsWith('V8.GC')) return 'garbage collection';
  if (/[Ww]asm/.test(n)) return 'WebAssembly (compile, instantiate)';
  if (/^(v8\.compile|v8\.parseOnBackground|V8\.CompileCode|v8\.compileModule|CacheScript|V8\.ScriptCompiler|v8\.produceCache|v8\.consumeCache)/.test(n) ||
      n === 'v8.compile' || n === 'V8.Compile') return 'script parse and compile';
  if (/^(EvaluateScript|FunctionCall|v8\.run|v8\.callFunction|V8\.Execute|TimerFire|EventDispatch|FireAnimationFrame|v8\.evaluateModule|RunMicrotasks|V8\.RunMicrotasks)/.test(n)) return 'script run';
  if (n === 'ParseHTML') return 'HTML parse';
  if (/^(UpdateLayoutTree|RecalculateStyles|ParseAuthorStyleSheet|ScheduleStyleRecalculation)/.test(n)) return 'style';
  if (/^(Layout|UpdateLayerTree|PrePaint|Layerize)/.test(n)) return 'layout';
  if (/^(Paint|PaintImage|CompositeLayers|Commit|UpdateLayer|RasterTask)/.test(n)) return 'paint and composite';
  if (/^(ResourceSendRequest|ResourceReceiveResponse|ResourceReceivedData|ResourceFinish|WebSocket|ResourceChangePriority)/.test(n)) return 'loading and sockets';
  return 'other (' + n + ')';
}

// Self time per kind of the complete events on one thread, clipped to
// [from, to); plus the time covered by top-level tasks.
function threadWork(events, pid, tid, from, to) {
  const evs = events
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X' && typeof e.dur === 'number')
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  let busy = 0;
  const stack = [];
  const tasks = [];
  const add = (e, t) => {
    if (t > 0) self.set(kind(e), (self.get(kind(e)) ?? 0) + t);
  };
  // Each event's own time is its span less its children's, clipped.
  const close = (top) => {
    const own = clip(top.e.ts, top.e.ts + top.e.dur, from, to) - top.children;
    add(top.e, own);
  };
  for (const e of evs) {
    while (stack.length && stack.at(-1).e.ts + stack.at(-1).e.dur <= e.ts) close(stack.pop());
    const parent = stack.at(-1);
    if (parent) parent.children += clip(e.ts, e.ts + e.dur, from, to);
    else {
      const t = clip(e.ts, e.ts + e.dur, from, to);
      busy += t;
      if (t > 0) tasks.push(e);
    }
    stack.push({ e, children: 0 });
  }
  while (stack.length) close(stack.pop());
  // A task's own time is scheduler overhead; it is not a kind of work.
  for (const k of [...self.keys()]) if (/^other \((RunTask|ThreadControllerImpl::RunTask|ThreadPool_RunTask)\)$/.test(k)) self.delete(k);
  return { busy, self, tasks };
}

// The sampling profiler's samples of one thread, with their times.
function samples(events, pid, tid) {
  const profiles = new Map();
  for (const e of events) {
    if (e.name === 'Profile' && e.pid === pid) {
      profiles.set(e.id, { tid: e.tid, start: e.args.data.startTime, nodes: new Map(), samples: [], deltas: [] });
    }
  }
  for (const e of events) {
    if (e.name !== 'ProfileChunk' || e.pid !== pid || !profiles.has(e.id)) continue;
    const p = profiles.get(e.id);
    const cpu = e.args.data.cpuProfile ?? {};
    for (const n of cpu.nodes ?? []) p.nodes.set(n.id, n);
    p.samples.push(...(cpu.samples ?? []));
    p.deltas.push(...(e.args.data.timeDeltas ?? []));
  }
  const out = [];
  out.nodes = new Map();
  for (const p of profiles.values()) {
    if (p.tid !== tid) continue;
    for (const [k, n] of p.nodes) out.nodes.set(k, n);
    let t = p.start;
    p.samples.forEach((id, i) => {
      t += p.deltas[i] ?? 0;
      out.push({ t, node: p.nodes.get(id) });
    });
  }
  out.sort((a, b) => a.t - b.t);
  return out;
}

// Self time per function and per script (module) in [from, to), each sample
// counting until the next one; and the inclusive time of the page's own
// functions (a sample counts for every one of them on its stack).
function jsWork(smp, nodes, from, to, where, own) {
  const fns = new Map();
  const scripts = new Map();
  const inclusive = new Map();
  const name = (f) => `${f.functionName || '(anonymous)'} ${where(f)}${f.url ? ':' + (f.lineNumber + 1) : ''}`;
  for (let i = 0; i + 1 < smp.length; i++) {
    const t = clip(smp[i].t, smp[i + 1].t, from, to);
    if (t <= 0 || !smp[i].node) continue;
    const f = smp[i].node.callFrame;
    if (f.functionName === '(idle)') continue;
    const fn = name(f);
    fns.set(fn, (fns.get(fn) ?? 0) + t);
    scripts.set(where(f), (scripts.get(where(f)) ?? 0) + t);
    const seen = new Set();
    for (let n = smp[i].node; n; n = nodes.get(n.parent)) {
      if (!own(n.callFrame)) continue;
      const k = name(n.callFrame);
      if (seen.has(k)) continue;
      seen.add(k);
      inclusive.set(k, (inclusive.get(k) ?? 0) + t);
    }
  }
  return { fns, scripts, inclusive };
}

// One trace's span [from, to) on the page's main thread.
export function summarise(trace, { from, to, pid, tid, pageUrl, modules }) {
  const events = trace.traceEvents ?? trace;
  const where = (f) => {
    if (!f.url) return f.functionName.startsWith('(') ? f.functionName : '(native)';
    if (/libsodium-wrappers\.js/.test(f.url)) return 'libsodium-wrappers.js';
    if (/libsodium\.js/.test(f.url)) return 'libsodium.js';
    if (/sw\.js/.test(f.url)) return 'sw.js';
    if (pageUrl && f.url.split('?')[0] === pageUrl.split('?')[0]) {
      const m = modules.find((x) => f.lineNumber >= x.from && f.lineNumber < x.to);
      return m ? m.name : 'page (outside the modules)';
    }
    return f.url.replace(/\?.*/, '');
  };
  const work = threadWork(events, pid, tid, from, to);
  const smp = samples(events, pid, tid);
  const own = (f) => pageUrl && f.url && f.url.split('?')[0] === pageUrl.split('?')[0];
  const js = jsWork(smp, smp.nodes, from, to, where, own);
  // The other threads of the page's process, busy in the same span.
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name' && e.pid === pid) names.set(e.tid, e.args.name);
  const others = new Map();
  for (const t of names.keys()) {
    if (t === tid) continue;
    const b = threadWork(events, pid, t, from, to).busy;
    const name = (names.get(t) ?? String(t)).replace(/\d+$/, '');
    if (b > 0) others.set(name, (others.get(name) ?? 0) + b);
  }
  const tasks = work.tasks.map((e) => ({ ts: e.ts, dur: e.dur, what: describe(events, e, pid, tid, where) }));
  return {
    span: to - from, busy: work.busy, self: work.self, fns: js.fns, scripts: js.scripts, inclusive: js.inclusive, others, tasks,
  };
}

// The longest child event of a task, with the script it ran, in a few words.
function describe(events, task, pid, tid, where) {
  let best = null;
  for (const e of events) {
    if (e.pid !== pid || e.tid !== tid || e.ph !== 'X' || e === task) continue;
    if (e.ts < task.ts || e.ts + e.dur > task.ts + task.dur) continue;
    if (/RunTask/.test(e.name)) continue;
    if (!best || e.dur > best.dur) best = e;
  }
  if (!best) return task.name;
  const d = best.args?.data ?? best.args?.beginData ?? {};
  const url = d.url || d.fileName || d.stackTrace?.[0]?.url || '';
  const fn = d.functionName ? ` ${d.functionName}` : '';
  return `${best.name}${fn}${url ? ' ' + where({ url, functionName: '', lineNumber: d.lineNumber ?? -1 }) : ''}`;
}

// Adds summaries of several loads into their means, in milliseconds.
export function mean(sums) {
  const n = sums.length;
  const avg = (get) => {
    const m = new Map();
    for (const s of sums) for (const [k, v] of get(s)) m.set(k, (m.get(k) ?? 0) + v / 1000 / n);
    return [...m.entries()].sort((a, b) => b[1] - a[1]);
  };
  return {
    span: sums.reduce((a, s) => a + s.span, 0) / 1000 / n,
    busy: sums.reduce((a, s) => a + s.busy, 0) / 1000 / n,
    self: avg((s) => s.self),
    scripts: avg((s) => s.scripts),
    fns: avg((s) => s.fns),
    inclusive: avg((s) => s.inclusive),
    others: avg((s) => s.others),
  };
}

export function print(title, m, { top = 15 } = {}) {
  const ms = (v) => `${v.toFixed(1).padStart(6)} ms`;
  console.log(`\n${title}: span ${m.span.toFixed(1)} ms, main thread busy ${m.busy.toFixed(1)} ms, idle ${(m.span - m.busy).toFixed(1)} ms`);
  console.log('  main thread, self time by kind of work:');
  for (const [k, v] of m.self) if (v >= 0.3) console.log(`    ${ms(v)}  ${k}`);
  console.log('  script self time by script / module (sampled):');
  for (const [k, v] of m.scripts) if (v >= 0.05) console.log(`    ${ms(v)}  ${k}`);
  console.log(`  the ${top} functions with the most self time (sampled):`);
  for (const [k, v] of m.fns.slice(0, top)) console.log(`    ${ms(v)}  ${k}`);
  if (m.inclusive.length) {
    console.log(`  the page's own functions with the most inclusive time (sampled):`);
    for (const [k, v] of m.inclusive.slice(0, top)) if (v >= 0.05) console.log(`    ${ms(v)}  ${k}`);
  }
  console.log('  other threads of the page\'s process, busy in the span:');
  for (const [k, v] of m.others) if (v >= 0.5) console.log(`    ${ms(v)}  ${k}`);
}
