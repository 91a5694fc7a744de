// The phone page's size and its time from navigation to a completed
// handshake through quillboard-relay, in headless Chromium against the real
// quillBOARD. Not a test: it prints figures (see bench/README.md).
//
//   sh tests/integration/phone_link/in_netns.sh node --experimental-websocket \
//     bench/phone_page/page_bench.mjs
// with QB_BIN, QB_RELAY_BIN, QB_PHONE_SIM, QB_RELAY_HOSTS, QB_MACHINE_KEY_LABEL
// and QB_PHONE_DIR set as for the phone_page_process test.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync, constants } from 'node:zlib';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, waitLog,
} from '../../tests/integration/phone_link/harness.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const PHONE_DIR = process.env.QB_PHONE_DIR;
const LOADS = Number(process.env.QB_BENCH_LOADS ?? 20);

const html = readFileSync(join(PHONE_DIR, 'phone.html'));
const vendor = ['libsodium.js', 'libsodium-wrappers.js'].map((f) => readFileSync(join(PHONE_DIR, 'js/vendor', f)));
const gz = (b) => gzipSync(b, { level: constants.Z_BEST_COMPRESSION }).length;
console.log(`phone.html: ${html.length} bytes, ${gz(html)} gzipped`);
console.log(`vendor scripts: ${vendor.reduce((n, b) => n + b.length, 0)} bytes, ${vendor.reduce((n, b) => n + gz(b), 0)} gzipped`);

const work = mkdtempSync(join(tmpdir(), 'qb-page-bench-'));
const listenIp = routeRelayHostToLoopback(work);
const pki = makePki(join(work, 'pki'));
const xvfb = await startXvfb();
const relay = await startRelay(pki, listenIp, work, { extraArgs: ['--phone-dir', PHONE_DIR] });
const home = freshHome({ output_mode: 2 });
const program = startProgram(home, xvfb.display, pki);
let browser;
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
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  // The moment the status turns secure, measured from the navigation start.
  await context.addInitScript(() => {
    new MutationObserver((_, obs) => {
      const s = document.getElementById('status');
      if (s && s.classList.contains('secure')) {
        self.__qbSecureAt = performance.now();
        obs.disconnect();
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  const times = [];
  const scriptsDone = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => self.__qbSecureAt !== undefined, null, { timeout: 20000 });
    const t = await page.evaluate(() => ({
      secure: self.__qbSecureAt,
      scripts: Math.max(...performance.getEntriesByType('resource').filter((e) => /libsodium/.test(e.name)).map((e) => e.responseEnd)),
    }));
    times.push(t.secure);
    scriptsDone.push(t.scripts);
    await page.close();
  }
  times.sort((a, b) => a - b);
  const pct = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  console.log(`navigation to handshake over ${LOADS} loads: p50 ${pct(0.5).toFixed(1)} ms, ` +
    `min ${times[0].toFixed(1)} ms, p90 ${pct(0.9).toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`);
  scriptsDone.sort((a, b) => a - b);
  console.log(`vendor scripts fetched by (p50): ${scriptsDone[Math.floor(scriptsDone.length / 2)].toFixed(1)} ms`);
} finally {
  await browser?.close();
  await program.stop();
  await relay.stop();
  xvfb.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
