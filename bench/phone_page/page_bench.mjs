// The phone page's size and its time from navigation to a completed
// handshake through quillboard-relay, in headless Chromium against the real
// quillBOARD. Not a test: it prints figures (see bench/README.md).
//
// Baseline, in the same repetition and the same browser: a bare page from a
// bare node HTTPS server on the same address and certificate, serving the
// same two vendor scripts the way the relay does (gzip, ETag, no-cache),
// both asked for at once and run in order; it then awaits sodium.ready,
// makes a key pair, opens a WebSocket to a bare TLS echo server (phone_sim
// echo-server), sends its public key and, on the echo, derives the session
// keys: the least any page that loads libsodium and completes a key
// exchange over one round trip must do. Each visit pair (a first visit in a
// fresh browser profile, then a second in the same profile) of ours and of
// the floor take turns; three repetitions (QB_BENCH_REPS) of QB_BENCH_LOADS.
//
//   sh tests/integration/phone_link/in_netns.sh node --experimental-websocket \
//     bench/phone_page/page_bench.mjs
// with QB_BIN, QB_RELAY_BIN, QB_PHONE_SIM, QB_RELAY_HOSTS, QB_MACHINE_KEY_LABEL
// and QB_PHONE_DIR set as for the phone_page_process test.
//
// With QB_BENCH_TRACE=N it times nothing: it records a Chromium performance
// trace (with the sampling profiler) of N first visits of ours and of the
// floor, and prints what each page's main thread did between "both vendor
// scripts arrived" and "secure" (see trace_summary.mjs); QB_BENCH_TRACE_DIR
// names a folder to keep the traces in.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync, constants } from 'node:zlib';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, waitLog,
} from '../../tests/integration/phone_link/harness.mjs';
import { jsonLines, startProcess } from '../../tests/support/process.mjs';
import { Report, loadAverage, percentile } from '../support/report.mjs';
import { markTimes, mean, moduleLines, print, summarise } from './trace_summary.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const PHONE_DIR = process.env.QB_PHONE_DIR;
const LOADS = Number(process.env.QB_BENCH_LOADS ?? 20);
const REPS = Number(process.env.QB_BENCH_REPS ?? 3);
const TRACES = Number(process.env.QB_BENCH_TRACE ?? 0);
const report = new Report('page_bench: phone page, navigation to a secure session');

const html = readFileSync(join(PHONE_DIR, 'phone.html'));
const vendor = ['libsodium.js', 'libsodium-wrappers.js'].map((f) => readFileSync(join(PHONE_DIR, 'js/vendor', f)));
const gz = (b) => gzipSync(b, { level: constants.Z_BEST_COMPRESSION }).length;
console.log(`phone.html: ${html.length} bytes, ${gz(html)} gzipped`);
console.log(`vendor scripts: ${vendor.reduce((n, b) => n + b.length, 0)} bytes, ${vendor.reduce((n, b) => n + gz(b), 0)} gzipped`);

// The floor's page: the phone page's script loading, then one key exchange
// over one echo round trip; `secure` is stamped as the phone page's is.
const FLOOR_PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>floor</title></head><body>
<p id="status">loading</p><script>
const load = (src) => new Promise((resolve, reject) => {
  const s = document.createElement('script');
  s.src = src; s.async = false; s.onload = resolve; s.onerror = reject; document.head.appendChild(s);
});
(async () => {
  await Promise.all([load('js/vendor/libsodium.js'), load('js/vendor/libsodium-wrappers.js')]);
  await self.sodium.ready;
  const pair = sodium.crypto_kx_keypair();
  const ws = new WebSocket(new URLSearchParams(location.search).get('ws'));
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => ws.send(pair.publicKey);
  ws.onmessage = (e) => {
    sodium.crypto_kx_client_session_keys(pair.publicKey, pair.privateKey, new Uint8Array(e.data));
    document.getElementById('status').className = 'secure';
    ws.close();
  };
})();
</script></body></html>`;

// Serves the floor page, and the vendor scripts as the relay serves them.
function startFloorServer(pki, ip) {
  const server = https.createServer({ cert: readFileSync(pki.cert), key: readFileSync(pki.key) }, (req, res) => {
    const path = new URL(req.url, 'https://x').pathname;
    if (path === '/floor.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' });
      res.end(FLOOR_PAGE);
      return;
    }
    const name = /^\/js\/vendor\/(libsodium(?:-wrappers)?\.js)$/.exec(path)?.[1];
    if (!name) {
      res.writeHead(404);
      res.end();
      return;
    }
    const gzip = /\bgzip\b/.test(req.headers['accept-encoding'] ?? '');
    const file = join(PHONE_DIR, 'js/vendor', name + (gzip ? '.gz' : ''));
    const info = statSync(file);
    const etag = `"${info.size.toString(16)}-${Math.floor(info.mtimeMs).toString(16)}${gzip ? '-gz' : ''}"`;
    const headers = { 'Cache-Control': 'no-cache', ETag: etag, Vary: 'Accept-Encoding' };
    if (req.headers['if-none-match'] === etag) {
      res.writeHead(304, headers);
      res.end();
      return;
    }
    if (gzip) headers['Content-Encoding'] = 'gzip';
    res.writeHead(200, { ...headers, 'Content-Type': 'text/javascript; charset=utf-8' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, ip, () => resolve(server)));
}

const work = mkdtempSync(join(tmpdir(), 'qb-page-bench-'));
const listenIp = routeRelayHostToLoopback(work);
const pki = makePki(join(work, 'pki'));
const xvfb = await startXvfb();
const relay = await startRelay(pki, listenIp, work, { extraArgs: ['--phone-dir', PHONE_DIR] });
const home = freshHome({ output_mode: 2 });
const program = startProgram(home, xvfb.display, pki);
let browser;
let floor;
// Traces first visits of ours and of the floor, taking turns, and prints the
// main thread's work from navigation to "scripts arrived" and from there to
// "secure", averaged over the visits.
async function traceFirstVisits(freshContext, ours, bare) {
  const categories = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'v8.execute',
    'v8.wasm', 'blink.user_timing', 'loading', 'toplevel', 'disabled-by-default-v8.cpu_profiler',
    'disabled-by-default-devtools.timeline.stack'];
  const modules = moduleLines(html.toString());
  const sums = { ours: { after: [], phases: [[], [], [], []] }, floor: { after: [], phases: [[], [], [], []] } };
  const timings = { ours: [], floor: [] };
  const lines = { ours: null, floor: null };
  console.log(`tracing ${TRACES} first visits each; load average ${loadAverage()}`);
  for (let i = 0; i < TRACES; i++) {
    for (const [name, target] of i % 2 === 0 ? [['ours', ours], ['floor', bare]] : [['floor', bare], ['ours', ours]]) {
      const context = await freshContext();
      const page = await context.newPage();
      await browser.startTracing(page, { categories });
      await page.goto(target);
      await page.waitForFunction(() => self.__qbSecureAt !== undefined, null, { timeout: 20000 });
      const t = await page.evaluate(() => {
        const vendor = performance.getEntriesByType('resource').filter((e) => /libsodium/.test(e.name));
        return { secure: self.__qbSecureAt, scripts: Math.max(...vendor.map((e) => e.responseEnd)) };
      });
      const raw = await browser.stopTracing();
      await context.close();
      // QB_BENCH_TRACE_DIR keeps each trace (it opens in the browser's
      // performance panel).
      if (process.env.QB_BENCH_TRACE_DIR) writeFileSync(join(process.env.QB_BENCH_TRACE_DIR, `${name}-${i + 1}.json`), raw);
      const trace = JSON.parse(raw.toString());
      const events = trace.traceEvents;
      const marks = markTimes(events, ['qb-libsodium', 'qb-ready', 'qb-secure']);
      const mark = marks['qb-secure'];
      if (!mark || !marks['qb-libsodium'] || !marks['qb-ready']) throw new Error('the trace lacks the marks');
      const origin = mark.ts - t.secure * 1000;
      const at = { pid: mark.pid, tid: mark.tid, pageUrl: target, modules };
      const scriptsTs = origin + t.scripts * 1000;
      // When libsodium.js began to run: its script's evaluation on the page's
      // main thread.
      const evalStart = events.find((e) => e.pid === mark.pid && e.tid === mark.tid && e.name === 'EvaluateScript' &&
        /libsodium\.js/.test(e.args?.data?.url ?? ''))?.ts ?? marks['qb-libsodium'].ts;
      const cuts = [origin, scriptsTs, Math.max(scriptsTs, evalStart), marks['qb-ready'].ts, mark.ts];
      t.phases = cuts.slice(1).map((c, i) => (c - cuts[i]) / 1000);
      for (let k = 0; k < 4; k++) sums[name].phases[k].push(summarise(trace, { ...at, from: cuts[k], to: cuts[k + 1] }));
      sums[name].after.push(summarise(trace, { ...at, from: scriptsTs, to: mark.ts }));
      timings[name].push(t);
      // The main thread's tasks of the first traced visit, in order.
      if (!lines[name]) {
        lines[name] = summarise(trace, { ...at, from: origin, to: mark.ts }).tasks
          .filter((x) => x.dur >= 500)
          .map((x) => `    ${((x.ts - origin) / 1000).toFixed(1).padStart(6)} ms +${(x.dur / 1000).toFixed(1).padStart(5)} ms  ${x.what}`);
      }
    }
  }
  for (const name of ['ours', 'floor']) {
    const ts = timings[name];
    console.log(`\n==== ${name}: scripts arrived p50 ${percentile(ts.map((t) => t.scripts), 0.5).toFixed(1)} ms, ` +
      `secure p50 ${percentile(ts.map((t) => t.secure), 0.5).toFixed(1)} ms (traced: slower than untraced)`);
    const phase = ['navigation -> both vendor scripts arrived', 'scripts arrived -> libsodium.js begins to run',
      'libsodium.js begins to run -> library ready', 'library ready -> secure'];
    console.log('  phases, p50 of the traced visits: ' +
      phase.map((p, k) => `${p} ${percentile(ts.map((t) => t.phases[k]), 0.5).toFixed(1)} ms`).join('; '));
    print(`${name}, both vendor scripts arrived -> secure (mean of ${TRACES})`, mean(sums[name].after));
    phase.forEach((p, k) => print(`${name}, ${p} (mean of ${TRACES})`, mean(sums[name].phases[k]), { top: 8 }));
    console.log(`  main-thread tasks of 0.5 ms or more, first traced visit (from navigation start):\n${lines[name].join('\n')}`);
  }
  console.log(`\nload average at end: ${loadAverage()}`);
}
let echo;
try {
  await waitLog(home, /^registered channel (\S+) on /);
  const { url } = await (await fetch('http://127.0.0.1:28899/api/phoneConnectUrl')).json();
  const pub = execFileSync('openssl', ['x509', '-in', pki.cert, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  const spki = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP * ${listenIp}`,
      `--ignore-certificate-errors-spki-list=${spki}`],
  });
  // The moment the status turns secure, measured from the navigation start;
  // and, on the way, when each vendor script had run (it sets its global)
  // and when the library was ready. Each is also a performance mark, which
  // places it in a trace.
  const stampSecure = () => {
    const stamp = (name) => {
      self.__qbStamps = self.__qbStamps || {};
      self.__qbStamps[name] = performance.now();
      performance.mark('qb-' + name);
    };
    for (const [global, name] of [['libsodium', 'libsodium'], ['sodium', 'wrappers']]) {
      let value;
      Object.defineProperty(self, global, {
        configurable: true,
        get: () => value,
        set(v) {
          value = v;
          stamp(name);
          if (name === 'wrappers' && v && v.ready) v.ready.then(() => stamp('ready'), () => {});
        },
      });
    }
    new MutationObserver((_, obs) => {
      const s = document.getElementById('status');
      if (s && s.classList.contains('secure')) {
        self.__qbSecureAt = performance.now();
        stamp('secure');
        obs.disconnect();
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
  };
  // A browser profile of its own for each first visit: no HTTP cache, no
  // service worker, no compiled code kept from an earlier load.
  const freshContext = async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    await context.addInitScript(stampSecure);
    return context;
  };
  floor = await startFloorServer(pki, listenIp);
  echo = startProcess(process.env.QB_PHONE_SIM, ['echo-server', '--cert', pki.cert, '--key', pki.key, '--listen', listenIp]);
  const echoEvents = jsonLines(echo.child.stdout);
  await echo.waitFor(/listening/);
  const echoPort = echoEvents.find((e) => e.event === 'listening').port;
  const host = new URL(url).hostname;
  const floorUrl = `https://${host}:${floor.address().port}/floor.html?ws=` +
    encodeURIComponent(`wss://${host}:${echoPort}/`);

  // One load in `context`: navigation start to the secure status, and when
  // the vendor scripts had arrived.
  const load = async (context, target) => {
    const page = await context.newPage();
    await page.goto(target);
    await page.waitForFunction(() => self.__qbSecureAt !== undefined, null, { timeout: 20000 });
    const t = await page.evaluate(() => {
      const vendor = performance.getEntriesByType('resource').filter((e) => /libsodium/.test(e.name));
      return {
        secure: self.__qbSecureAt,
        page: performance.getEntriesByType('navigation')[0].responseEnd,
        requested: Math.min(...vendor.map((e) => e.startTime)),
        scripts: Math.max(...vendor.map((e) => e.responseEnd)),
        transfer: vendor.reduce((n, e) => n + e.transferSize, 0),
        library: self.__qbStamps.libsodium,
        ready: self.__qbStamps.ready,
      };
    });
    // Ours: let the service worker finish keeping its copies, as a phone
    // would between two visits.
    if (target === url) await page.evaluate(() => navigator.serviceWorker?.ready.then(() => true));
    await page.close();
    return t;
  };
  // A first visit and then a second one in the same profile.
  const visits = async (target) => {
    const context = await freshContext();
    try {
      const first = await load(context, target);
      const second = await load(context, target);
      return { first, second };
    } finally {
      await context.close();
    }
  };
  await visits(url);
  await visits(floorUrl);
  if (TRACES > 0) await traceFirstVisits(freshContext, url, floorUrl);
  else await timeVisits(visits, url, floorUrl);
} finally {
  await browser?.close();
  floor?.close();
  await echo?.stop();
  await program.stop();
  await relay.stop();
  xvfb.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}

// Visit pairs of ours and of the floor, taking turns; prints the report.
async function timeVisits(visits, url, floorUrl) {
  const rows = { p50: [], p90: [], scripts: [], fp50: [], fp90: [], fscripts: [], s50: [], fs50: [], s90: [], fs90: [] };
  // Clock stamps of each load (medians), ours and the floor's.
  const stamps = {
    page: [[], []], requested: [[], []], after: [[], []], library: [[], []], ready: [[], []], handshake: [[], []], transfer: [[], []],
  };
  for (let rep = 0; rep < REPS; rep++) {
    const ours = [];
    const bare = [];
    for (let i = 0; i < LOADS; i++) {
      // Turns: ours first in even rounds, the floor first in odd ones.
      const pair = i % 2 === 0 ? [[url, ours], [floorUrl, bare]] : [[floorUrl, bare], [url, ours]];
      for (const [target, into] of pair) into.push(await visits(target));
    }
    const firsts = (loads) => loads.map((v) => v.first);
    rows.p50.push(percentile(firsts(ours).map((t) => t.secure), 0.5));
    rows.p90.push(percentile(firsts(ours).map((t) => t.secure), 0.9));
    rows.scripts.push(percentile(firsts(ours).map((t) => t.scripts), 0.5));
    rows.fp50.push(percentile(firsts(bare).map((t) => t.secure), 0.5));
    rows.fp90.push(percentile(firsts(bare).map((t) => t.secure), 0.9));
    rows.fscripts.push(percentile(firsts(bare).map((t) => t.scripts), 0.5));
    rows.s50.push(percentile(ours.map((v) => v.second.secure), 0.5));
    rows.s90.push(percentile(ours.map((v) => v.second.secure), 0.9));
    rows.fs50.push(percentile(bare.map((v) => v.second.secure), 0.5));
    rows.fs90.push(percentile(bare.map((v) => v.second.secure), 0.9));
    [firsts(ours), firsts(bare)].forEach((loads, k) => {
      stamps.page[k].push(percentile(loads.map((t) => t.page), 0.5));
      stamps.requested[k].push(percentile(loads.map((t) => t.requested), 0.5));
      stamps.after[k].push(percentile(loads.map((t) => t.secure - t.scripts), 0.5));
      stamps.library[k].push(percentile(loads.map((t) => t.library - t.scripts), 0.5));
      stamps.ready[k].push(percentile(loads.map((t) => t.ready - t.library), 0.5));
      stamps.handshake[k].push(percentile(loads.map((t) => t.secure - t.ready), 0.5));
      stamps.transfer[k].push(percentile(loads.map((t) => t.transfer / 1024), 0.5));
    });
    console.log(`repetition ${rep + 1} (${LOADS} visits each): first visit ours p50 ${rows.p50.at(-1).toFixed(1)} ms, ` +
      `floor p50 ${rows.fp50.at(-1).toFixed(1)} ms; second visit ours p50 ${rows.s50.at(-1).toFixed(1)} ms, ` +
      `floor p50 ${rows.fs50.at(-1).toFixed(1)} ms`);
  }
  report.add('first visit: navigation -> secure session, p50', 'ms', rows.p50, rows.fp50);
  report.add('first visit: navigation -> secure session, p90', 'ms', rows.p90, rows.fp90);
  report.add('second visit: navigation -> secure session, p50', 'ms', rows.s50, rows.fs50);
  report.add('second visit: navigation -> secure session, p90', 'ms', rows.s90, rows.fs90);
  report.add('first visit: vendor scripts arrived by, p50', 'ms', rows.scripts, rows.fscripts);
  report.add('  page itself arrived by, p50', 'ms', stamps.page[0], stamps.page[1]);
  report.add('  first vendor script asked for at, p50', 'ms', stamps.requested[0], stamps.requested[1]);
  report.add('  scripts arrived -> secure, p50', 'ms', stamps.after[0], stamps.after[1]);
  report.add('    scripts arrived -> libsodium.js has run, p50', 'ms', stamps.library[0], stamps.library[1]);
  report.add('    libsodium.js has run -> library ready, p50', 'ms', stamps.ready[0], stamps.ready[1]);
  report.add('    library ready -> secure, p50', 'ms', stamps.handshake[0], stamps.handshake[1]);
  report.add('  vendor scripts on the wire, p50', 'KiB', stamps.transfer[0], stamps.transfer[1]);
  report.note('a bare page on a bare node HTTPS server: the same scripts served alike and loaded at once, one WSS echo, kx');
  report.note('first visit: a fresh browser profile; second visit: the same profile right after (HTTP cache, our service worker)');
  report.print();
}
