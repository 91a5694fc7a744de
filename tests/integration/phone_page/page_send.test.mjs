// A text sent from the phone page while the relay is frozen, against the
// real relay and program: the page must not say "Sent." for it until the PC
// has it, must find the dead link by itself, and the text must reach the PC
// exactly once whether the relay comes back (its buffers delivered late) or
// is restarted (what it held lost). Headless Chromium, loopback TLS, in
// private namespaces like the phone link tests.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, waitLog, waitFor, logMessages,
} from '../phone_link/harness.mjs';
import { watchPolicy } from '../../../web/test/page_policy.mjs';

const require = createRequire(new URL('../../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const PHONE_DIR = process.env.QB_PHONE_DIR;
const work = mkdtempSync(join(tmpdir(), 'qb-page-send-'));
let pki, xvfb, relay, listenIp, home, program, browser, local;
const policies = [];
const localTexts = [];

function spkiHash(certPem) {
  const pub = execFileSync('openssl', ['x509', '-in', certPem, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

const startOurRelay = () => startRelay(pki, listenIp, work, { extraArgs: ['--phone-dir', PHONE_DIR] });

before(async () => {
  assert.ok(PHONE_DIR, 'QB_PHONE_DIR must be set');
  listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  xvfb = await startXvfb();
  relay = await startOurRelay();
  // Texts go to local clients only, where the test counts them.
  home = freshHome({ output_mode: 2, history_limit: 5 });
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
      '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP * ${listenIp}`,
      `--ignore-certificate-errors-spki-list=${spkiHash(pki.cert)}`],
  });
});

afterEach(() => {
  const seen = policies.flatMap((p) => p.take());
  assert.deepEqual(seen, [], 'the page ran into its Content-Security-Policy');
});

after(async () => {
  await browser?.close();
  local?.close();
  if (relay) process.kill(relay.child.pid, 'SIGCONT');
  await program?.stop();
  await relay?.stop();
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const countOf = (text) => localTexts.filter((m) => m.includes(text)).length;

test('the relay frozen after "Connected": the text arrives once, and "Sent." only after it has', { timeout: 240000 }, async () => {
  const cases = [
    // The relay comes back with what it held: the PC gets the text late,
    // and its history says so to the page.
    ['resumed', async () => process.kill(relay.child.pid, 'SIGCONT')],
    // The relay is restarted: what it held is lost, and the page sends the
    // text again.
    ['restarted', async () => {
      const registered = logMessages(home).filter((m) => m.startsWith('registered channel ')).length;
      process.kill(relay.child.pid, 'SIGKILL');
      await relay.exited;
      relay = await startOurRelay();
      await waitLog(home, /^registered channel /, registered + 1);
    }],
  ];
  for (const [how, revive] of cases) {
    const { url } = await (await fetch('http://127.0.0.1:28899/api/phoneConnectUrl')).json();
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    policies.push(await watchPolicy(context));
    const page = await context.newPage();
    // Every notice the page shows, in order.
    await page.addInitScript(() => {
      self.__notices = [];
      addEventListener('DOMContentLoaded', () => {
        const el = document.getElementById('notice');
        new MutationObserver(() => self.__notices.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('status').classList.contains('secure'), null, { timeout: 30000 });

    const text = `sent while the relay was frozen, then ${how} (${Date.now()})`;
    process.kill(relay.child.pid, 'SIGSTOP');
    await page.fill('#text', text);
    await page.click('#send');
    // The page finds the link dead by itself and keeps the text, shown.
    await page.waitForFunction(() => !document.getElementById('status').classList.contains('secure'), null, { timeout: 30000 });
    assert.equal(await page.textContent('#outboxText'), text, how);
    assert.equal(await page.isVisible('#outbox'), true, how);
    assert.deepEqual(await page.evaluate(() => self.__notices.filter((n) => n.startsWith('Sent.'))), [], `${how}: "Sent." while frozen`);
    assert.equal(countOf(text), 0, how);

    await revive();
    await waitFor(() => countOf(text) > 0, `${how}: the text at the PC`);
    await page.waitForFunction((t) => self.QbApp.state().history[0] === t, text, { timeout: 60000 });
    await page.waitForFunction(() => self.__notices.includes('Sent.'), null, { timeout: 10000 });
    assert.equal(await page.isVisible('#outbox'), false, how);

    // A second text behind it: whatever of the first could still come has
    // come by the time it arrives.
    const after = `the next text, ${how} (${Date.now()})`;
    await page.fill('#text', after);
    await page.click('#send');
    await waitFor(() => countOf(after) === 1, `${how}: the next text at the PC`);
    assert.equal(countOf(text), 1, `${how}: the text arrived once: ${localTexts.join(' | ')}`);
    await context.close();
  }
});
