// Dashboard and pairing page: time from the start of loading to the first
// status event drawn (the page's "quillboard:first-status" mark), over 20
// loads each in headless Chromium (one tab, navigated again for each load),
// against the real quillBOARD on loopback. The baseline, in the same
// repetition: a trivial page from a bare node server loaded the same way,
// which opens an event stream there and marks its first event, the
// browser's own floor for "load, then one event" on this machine. Three
// repetitions (QB_BENCH_REPS), the order of the three pages turned each
// time; min / median / max of each repetition's p50 and p90, and the ratio
// to the floor's. Run inside in_netns.sh (see README.md).
import { createRequire } from 'node:module';
import http from 'node:http';
import { rmSync } from 'node:fs';
import { startXvfb } from '../../tests/support/desktop.mjs';
import { makeHome, startProgram } from '../../tests/support/process.mjs';
import { Report, percentile } from '../support/report.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const LOADS = Number(process.env.QB_BENCH_LOADS || 20);
const REPS = Number(process.env.QB_BENCH_REPS || 3);
const report = new Report('page_load_bench: navigation to the first status drawn');

// `loads` timed loads of `url` in `page` after one untimed; `measure` runs
// in the page and resolves to the time. It waits on the page's own events,
// so no polling competes with the page for its main thread.
async function timeLoads(page, url, measure, loads = LOADS) {
  const times = [];
  for (let i = 0; i <= loads; i++) {
    await page.goto(url, { waitUntil: 'commit' });
    const t = await page.evaluate(measure);
    if (i > 0) times.push(t);
  }
  return times;
}

const FLOOR_PAGE = '<!DOCTYPE html><html><head><title>floor</title></head><body><p id="s">floor</p><script>' +
  'new EventSource("/events").onmessage = (e) => { document.getElementById("s").textContent = e.data; ' +
  'performance.mark("quillboard:first-status"); };</script></body></html>';
const floor = http.createServer((req, res) => {
  if (req.url === '/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write('data: {"link":{"state":"relay"}}\n\n');
    return;
  }
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end(FLOOR_PAGE);
});
await new Promise((r) => floor.listen(0, '127.0.0.1', r));

const xvfb = await startXvfb();
const home = makeHome('qb-pages-bench-');
const program = startProgram(home, [], { display: xvfb.display });
try {
  await program.waitFor(/dashboard: http:\/\/127\.0\.0\.1:\d+\//);
  const base = /dashboard: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(program.out.stdout)[1];
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = await (await browser.newContext()).newPage();
  const firstStatus = () =>
    new Promise((resolve) => {
      const observer = new PerformanceObserver((list) => {
        const [mark] = list.getEntriesByName('quillboard:first-status');
        if (mark) {
          observer.disconnect();
          resolve(mark.startTime);
        }
      });
      observer.observe({ type: 'mark', buffered: true });
    });
  const targets = [
    ['floor', `http://127.0.0.1:${floor.address().port}/`],
    ['index.html', base + 'index.html'],
    ['pair.html', base + 'pair.html'],
  ];
  const sizes = {};
  for (const [name, url] of targets) sizes[name] = (await (await fetch(url)).arrayBuffer()).byteLength;
  const p50 = { floor: [], 'index.html': [], 'pair.html': [] };
  const p90 = { floor: [], 'index.html': [], 'pair.html': [] };
  // A first round, not counted: the browser's own start-up costs would
  // otherwise land on whichever page comes first.
  for (const [, url] of targets) await timeLoads(page, url, firstStatus, 5);
  for (let rep = 0; rep < REPS; rep++) {
    const order = targets.slice(rep % 3).concat(targets.slice(0, rep % 3));
    const line = [];
    for (const [name, url] of order) {
      const times = await timeLoads(page, url, firstStatus);
      p50[name].push(percentile(times, 0.5));
      p90[name].push(percentile(times, 0.9));
      line.push(`${name} p50 ${p50[name].at(-1).toFixed(1)} ms p90 ${p90[name].at(-1).toFixed(1)} ms`);
    }
    console.log(`repetition ${rep + 1} (${LOADS} loads each): ${line.join('; ')}`);
  }
  for (const name of ['index.html', 'pair.html']) {
    report.add(`${name} (${sizes[name]} bytes), p50`, 'ms', p50[name], p50.floor);
    report.add(`${name}, p90`, 'ms', p90[name], p90.floor);
  }
  report.add(`floor page (${sizes.floor} bytes), p50`, 'ms', p50.floor);
  report.note('a 256-byte page from a bare node server that opens one event stream and marks its first event');
  report.print();
  await browser.close();
} finally {
  await program.stop();
  xvfb.stop();
  floor.close();
  rmSync(home, { recursive: true, force: true });
}
