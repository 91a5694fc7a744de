// Dashboard and pairing page: time from the start of loading to the first
// status event drawn (the page's "quillboard:first-status" mark), over 20
// loads each in headless Chromium (one tab, navigated again for each load),
// against the real quillBOARD on loopback. For scale it also loads a
// trivial page from a node server the same way, which opens an event
// stream there and marks its first event: the browser's own floor for
// "load, then one event" on this machine. Prints p50/p90/min/max in ms.
// Run inside in_netns.sh (see README.md).
import { createRequire } from 'node:module';
import http from 'node:http';
import { rmSync } from 'node:fs';
import { startXvfb } from '../../tests/support/desktop.mjs';
import { makeHome, startProgram } from '../../tests/support/process.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const LOADS = Number(process.env.QB_BENCH_LOADS || 20);

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const f = (v) => v.toFixed(1);
function report(what, times) {
  times.sort((a, b) => a - b);
  console.log(`${what} over ${times.length} loads: p50 ${f(pct(times, 50))} ms, p90 ${f(pct(times, 90))} ms, ` +
    `min ${f(times[0])} ms, max ${f(times[times.length - 1])} ms`);
}

// `LOADS` timed loads of `url` in `page` after one untimed; `measure` runs
// in the page and resolves to the time. It waits on the page's own events,
// so no polling competes with the page for its main thread.
async function timeLoads(page, url, measure) {
  const times = [];
  for (let i = 0; i <= LOADS; i++) {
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
    ['trivial page with one event (floor)', `http://127.0.0.1:${floor.address().port}/`],
    ['index.html', base + 'index.html'],
    ['pair.html', base + 'pair.html'],
  ];
  for (const [name, url] of targets) {
    const size = (await (await fetch(url)).arrayBuffer()).byteLength;
    report(`${name} (${size} bytes), first status drawn`, await timeLoads(page, url, firstStatus));
  }
  await browser.close();
} finally {
  await program.stop();
  xvfb.stop();
  floor.close();
  rmSync(home, { recursive: true, force: true });
}
