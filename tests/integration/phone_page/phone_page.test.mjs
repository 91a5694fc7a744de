// The phone page end to end: quillboard-relay serves the built page over
// loopback TLS, headless Chromium opens the pairing link that the real
// quillBOARD gives on /api/phoneConnectUrl, and what is typed on the page
// arrives at a local client (/api/wsPhone) and in a focused GTK entry.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProcess } from '../../support/process.mjs';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, waitLog, waitFor, readConfig,
  configFile, env, testToken,
} from '../phone_link/harness.mjs';
import { frameVerdict, startFramer, watchPolicy } from '../../../web/test/page_policy.mjs';
import { encryptConfig } from '../startup/qbconfig.mjs';

const require = createRequire(new URL('../../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const ENTRY = process.env.QB_GTK_ENTRY;
const PHONE_DIR = process.env.QB_PHONE_DIR;
const work = mkdtempSync(join(tmpdir(), 'qb-phone-page-'));
let pki, xvfb, relay, home, program, entry, browser, page, local, listenIp;
// The policy reports of every browser context the tests opened.
const policies = [];
const localTexts = [];

// The base64 SHA-256 of the relay certificate's public key: Chromium trusts
// that one certificate and nothing else it would otherwise refuse.
function spkiHash(certPem) {
  const pub = execFileSync('openssl', ['x509', '-in', certPem, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

async function dashboard(path, init) {
  const res = await fetch(`http://127.0.0.1:28899${path}`, init);
  return { status: res.status, body: await res.text() };
}

before(async () => {
  assert.ok(ENTRY && PHONE_DIR, 'QB_GTK_ENTRY and QB_PHONE_DIR must be set');
  listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  xvfb = await startXvfb();
  relay = await startRelay(pki, listenIp, work, { extraArgs: ['--phone-dir', PHONE_DIR] });
  entry = startProcess(ENTRY, [], { env: { ...process.env, DISPLAY: xvfb.display }, stdin: 'pipe' });
  await entry.waitFor(/^ready /m);
  home = freshHome({ output_mode: 3, paste_wait_for_text_field: false, pc_clips: ['clip from the PC'] });
  program = startProgram(home, xvfb.display, pki);
  await waitLog(home, /^registered channel (\S+) on /);

  local = new WebSocket('ws://127.0.0.1:28899/api/wsPhone');
  local.onmessage = (ev) => localTexts.push(String(ev.data));
  await new Promise((resolve, reject) => {
    local.onopen = resolve;
    local.onerror = () => reject(new Error('the local-client socket did not open'));
  });

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // Every host name is this namespace's loopback, where the relay listens.
      `--host-resolver-rules=MAP * ${listenIp}`,
      `--ignore-certificate-errors-spki-list=${spkiHash(pki.cert)}`],
  });
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  policies.push(await watchPolicy(context));
  page = await context.newPage();
});

// The page runs under the policy the relay sends with it: nothing it does
// may be blocked by it.
afterEach(() => {
  const seen = policies.flatMap((p) => p.take());
  assert.deepEqual(seen, [], 'the page ran into its Content-Security-Policy');
});

after(async () => {
  await browser?.close();
  local?.close();
  await program?.stop();
  await relay?.stop();
  entry?.child.stdin.end('quit\n');
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the page from the relay pairs with quillBOARD, sends text and follows the dashboard', { timeout: 120000 }, async () => {
  const connect = await dashboard('/api/phoneConnectUrl');
  assert.equal(connect.status, 200, connect.body);
  const { url } = JSON.parse(connect.body);
  assert.match(url, /\/quillBOARD\/phone\/phone\.html\?id=/);
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('status').classList.contains('secure'), null, { timeout: 20000 });
  await waitLog(home, /^E2E session established with the phone$/);

  // Typed and sent: to the local client and into the focused entry.
  const text = 'héllo ✓ from the page';
  await page.fill('#text', text);
  await page.click('#send');
  await waitFor(() => localTexts.some((m) => m.includes(text)), `the local client to get the text: ${localTexts}`);
  const hex = Buffer.from(text, 'utf8').toString('hex');
  await waitFor(() => entry.out.stdout.includes(`text ${hex}\n`), `the entry to show the text\n${entry.out.stdout}`);

  // The history comes back from the PC after a reload of the page.
  await page.reload();
  await page.waitForFunction(() => document.getElementById('status').classList.contains('secure'), null, { timeout: 20000 });
  await page.waitForFunction((t) => self.QbApp.state().history[0] === t, text, { timeout: 10000 });

  // The PC clips: shown on the page, and a deletion there reaches the PC.
  await page.click('#tab-pc');
  await page.waitForFunction(() => document.getElementById('clips').textContent.includes('clip from the PC'), null, { timeout: 10000 });
  await page.click('#clips li:nth-child(1) button:nth-of-type(2)');
  await waitFor(() => readConfig(home).pc_clips?.length === 0, 'the PC to forget the clip');
  await page.click('#tab-text');

  // A settings change on the dashboard reaches the page.
  const current = JSON.parse((await dashboard('/api/settings')).body);
  assert.equal(await page.isVisible('#toTrad'), true);
  const posted = await dashboard('/api/settings', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...current, showChineseConvert: false }),
  });
  assert.equal(posted.status, 200, posted.body);
  await page.waitForFunction(() => document.getElementById('toTrad').hidden, null, { timeout: 10000 });
});

// Any site could put the relay's page in a frame of its own and lead the
// user to type into it; the relay refuses, and the page's files say so too.
test('no page of another origin may show the relay page in a frame', { timeout: 60000 }, async () => {
  const { url } = JSON.parse((await dashboard('/api/phoneConnectUrl')).body);
  // Every host name leads to the relay's address here: another port there is
  // another site.
  const framer = await startFramer(listenIp);
  const context = await browser.newContext();
  try {
    const frame = await frameVerdict(context, `http://another-site.test:${new URL(framer.origin).port}`, url);
    assert.equal(frame.url, 'chrome-error://chromewebdata/', `the frame shows ${frame.url} (${frame.title})`);
    assert.notEqual(frame.title, 'quillBOARD');
    assert.equal(frame.refusals.length, 1, `${frame.refusals}`);
  } finally {
    await context.close();
    await framer.close();
  }
});

// The PC starts again with a new device token (its setting "new token at
// every start"): a phone that comes back with the old pairing is told at once
// that the pairing is gone, never "Waiting for the PC to come online…" for
// a minute first.
test('a pairing the PC has replaced with a new token is said to be gone at once', { timeout: 120000 }, async () => {
  const { url } = JSON.parse((await dashboard('/api/phoneConnectUrl')).body);
  assert.equal(new URL(url).searchParams.get('token'), testToken);
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  policies.push(await watchPolicy(context));
  const phone = await context.newPage();
  // Every status the page shows, in order.
  await phone.addInitScript(() => {
    self.__statuses = [];
    addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('statusText');
      new MutationObserver(() => self.__statuses.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
  });
  await phone.goto(url);
  await phone.waitForFunction(() => document.getElementById('status').classList.contains('secure'), null, { timeout: 20000 });
  await phone.goto('about:blank');

  await program.stop();
  encryptConfig(configFile(home), env.label, { ...readConfig(home), new_token_when_start: true });
  program = startProgram(home, xvfb.display, pki);
  await waitLog(home, /^registered channel (\S+) on /, 2);
  assert.notEqual(readConfig(home).token, testToken, 'the PC runs with a new token');

  await phone.goto(url);
  await phone.waitForFunction(() => !document.getElementById('status').classList.contains('connecting'), null, { timeout: 60000 });
  assert.equal(await phone.textContent('#notice'), "This pairing is no longer known to the PC. Scan the PC's QR code again.");
  assert.equal(await phone.evaluate(() => document.getElementById('status').className), 'status error');
  const statuses = await phone.evaluate(() => self.__statuses);
  assert.ok(!statuses.some((t) => /Waiting for the PC|Reconnecting/.test(t)), `no waiting first: ${statuses}`);
  assert.match(relay.out.text, /phone turned away, its computer moved on to a new device token \(4006\)/);
  await context.close();
});

// The service worker waits for the first session; a page that never gets
// one (here its socket opens but nothing answers) still installs it, a few
// seconds later.
test('with no session the relay page still installs its service worker', { timeout: 90000 }, async () => {
  const { url } = JSON.parse((await dashboard('/api/phoneConnectUrl')).body);
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  policies.push(await watchPolicy(phone));
  const lonely = await phone.newPage();
  await lonely.routeWebSocket(/channelByPhone/, () => {});
  await lonely.goto(url);
  await lonely.waitForFunction(() => /Securing/.test(document.getElementById('statusText').textContent), null,
    { timeout: 20000 });
  const scope = await lonely.evaluate(() => Promise.race([
    navigator.serviceWorker.ready.then((reg) => reg.scope),
    new Promise((_, reject) => setTimeout(() => reject(new Error('no service worker within 60 s')), 60000)),
  ]));
  assert.equal(new URL(scope).pathname, '/quillBOARD/phone/');
  assert.equal(await lonely.evaluate(() => document.getElementById('status').classList.contains('secure')), false);
  await phone.close();
});

// What makes the page installable, served by the relay itself: the folder
// sends the browser on to the page, the manifest parses with its icons, the
// service worker takes the page, and with the relay gone a second visit still
// shows the page (from the worker's copy) and says it is trying again.
test('the relay page installs, and a second visit starts with the relay stopped', { timeout: 120000 }, async () => {
  const { url } = JSON.parse((await dashboard('/api/phoneConnectUrl')).body);
  const u = new URL(url);
  const folder = `${u.origin}/quillBOARD/phone/${u.search}`;
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  policies.push(await watchPolicy(phone));
  const second = await phone.newPage();
  const missing = [];
  second.on('response', (r) => {
    if (r.status() === 404) missing.push(r.url());
  });
  await second.goto(folder);
  assert.equal(new URL(second.url()).pathname, '/quillBOARD/phone/phone.html');
  assert.equal(new URL(second.url()).search, u.search, 'the query comes along');
  await second.waitForFunction(() => document.getElementById('status').classList.contains('secure'), null, { timeout: 20000 });

  const manifest = await second.evaluate(async () => {
    const link = document.querySelector('link[rel="manifest"]');
    const res = await fetch(link.href);
    return { type: res.headers.get('content-type'), body: await res.text(), href: link.href };
  });
  const m = JSON.parse(manifest.body);
  assert.equal(m.name, 'quillBOARD');
  assert.equal(m.display, 'standalone');
  assert.equal(new URL(m.start_url, manifest.href).pathname, '/quillBOARD/phone/phone.html');
  const sizes = [];
  for (const icon of m.icons) {
    const res = await second.evaluate(async (href) => {
      const r = await fetch(href);
      const b = new Uint8Array(await r.arrayBuffer());
      // PNG: the width and height in the IHDR chunk.
      const dv = new DataView(b.buffer);
      return { status: r.status, w: dv.getUint32(16), h: dv.getUint32(20) };
    }, new URL(icon.src, manifest.href).href);
    assert.equal(res.status, 200, icon.src);
    assert.equal(`${res.w}x${res.h}`, icon.sizes);
    sizes.push(icon.sizes);
  }
  assert.deepEqual(sizes.sort(), ['192x192', '512x512']);
  const touch = await second.evaluate(async () => (await fetch(document.querySelector('link[rel="apple-touch-icon"]').href)).status);
  assert.equal(touch, 200);
  // The page names its tab icon, so the browser does not ask the relay for
  // /favicon.ico, which it does not have.
  const icon = await second.evaluate(async () => {
    const link = document.querySelector('link[rel="icon"]');
    return link ? { status: (await fetch(link.href)).status, path: new URL(link.href).pathname } : null;
  });
  assert.deepEqual(icon, { status: 200, path: '/quillBOARD/phone/icons/icon-192.png' });

  const scope = await second.evaluate(async () => {
    const reg = await navigator.serviceWorker.ready;
    return reg.scope;
  });
  assert.equal(new URL(scope).pathname, '/quillBOARD/phone/');
  assert.deepEqual(missing, [], 'nothing the page asks for is missing');
  await second.close();

  // The relay stops: the page comes from the worker's copy and keeps trying.
  await relay.stop();
  relay = null;
  const offline = await phone.newPage();
  await offline.goto(url);
  await offline.waitForFunction(() => /Reconnecting|Waiting|Connecting|Securing/.test(document.getElementById('statusText').textContent),
    null, { timeout: 20000 });
  assert.equal(await offline.isVisible('#text'), true);
  assert.equal(await offline.evaluate(() => typeof self.sodium), 'object', 'the library came from the copy');
  await phone.close();
});
