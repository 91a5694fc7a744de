// The phone page in headless Chromium (Debian's chromium driven by the
// pinned playwright-core), served from the built phone folder through
// request routes and with its WebSocket played by the test. The PC's end of
// the handshake is an independent implementation: libsodium's crypto_kx
// server and node's HKDF, with the labels from the generated labels.js.
import { createRequire } from 'node:module';
import { create } from '../src/proto.js';
import { hkdfSync } from 'node:crypto';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { watchPolicy } from './page_policy.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const sodium = require('libsodium-wrappers');

export const PHONE_DIR = process.env.QB_PHONE_DIR;
const LABELS_JS = process.env.QB_LABELS_JS;
const OPS_JS = process.env.QB_OPS_JS;
if (!PHONE_DIR || !LABELS_JS || !OPS_JS) throw new Error('QB_PHONE_DIR, QB_LABELS_JS and QB_OPS_JS must be set (run through ctest)');
export const labels = require(LABELS_JS);
export const P = create(labels, require(OPS_JS));

export const WEB = 'https://web.test/quillBOARD/phone/';
export const LAN = 'http://pc.test:28899/';
export const WS = 'wss://relay.test/channelByPhone';
export const LAN_WS = 'ws://pc.test:28899/channelByPhone';
export const TOKEN = '5e6f0a1b2c3d4e5f60718293a4b5c6d7';
export const CHANNEL = 'Ch4nnel01';

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export async function launch(extraArgs = []) {
  await sodium.ready;
  const profile = mkdtempSync(join(tmpdir(), 'qb-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    hasTouch: true,
    isMobile: true,
  });
  // Every page of the run reports what its policy blocked.
  const policy = await watchPolicy(context);
  return {
    context,
    policy,
    profile,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function link({ id = CHANNEL, token = TOKEN, ws = WS, t = '1718000000000', lang = 'en', lan, extra = {}, h } = {}) {
  const q = new URLSearchParams({ id, token, ws, t, lang });
  if (lan) q.set('lan', lan);
  q.set('h', h ?? P.urlChecksum(id, token, ws, t));
  for (const [k, v] of Object.entries(extra)) q.set(k, v);
  return q.toString();
}

// The page's policy as its servers send it: the built one, with the sockets
// the page opens from there added to its connect-src (the LAN listener's
// probe and socket, the relay's socket).
function pagePolicy(origin) {
  const built = readFileSync(join(PHONE_DIR, 'phone.html.csp'), 'utf8').trim();
  const sources = origin === 'http://pc.test:28899' ? 'http://pc.test:28899 ws://pc.test:28899 wss://relay.test' : 'wss://relay.test';
  if (!/(^|; )connect-src [^;]*$/.test(built)) throw new Error(`phone.html.csp does not end with connect-src: ${built}`);
  return `${built} ${sources}`;
}

const files = {
  'phone.html': (origin) => ({
    body: readFileSync(join(PHONE_DIR, 'phone.html')),
    contentType: 'text/html; charset=utf-8',
    headers: { 'Content-Security-Policy': pagePolicy(origin), 'X-Frame-Options': 'DENY' },
  }),
  'js/vendor/libsodium.js': () => ({ body: readFileSync(join(PHONE_DIR, 'js/vendor/libsodium.js')), contentType: 'text/javascript' }),
  'js/vendor/libsodium-wrappers.js': () => ({ body: readFileSync(join(PHONE_DIR, 'js/vendor/libsodium-wrappers.js')), contentType: 'text/javascript' }),
};

// The PC's end of one socket.
export class PcEnd {
  constructor(route, token) {
    this.route = route;
    this.token = token;
    this.url = route.url();
    this.frames = []; // opened Secure ops and Control frames, in order
    this.closed = null;
    this.waiters = [];
    this.pair = sodium.crypto_kx_keypair();
    // Like the PC, each PING is answered in turn; a test that plays a
    // silent PC turns this off.
    this.answerPings = true;
    route.onMessage((m) => this.onMessage(m));
    route.onClose((code, reason) => {
      this.closed = { code, reason };
      this.wake();
    });
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  onMessage(m) {
    if (typeof m === 'string') return;
    const b = new Uint8Array(m);
    if (b[0] === 0) {
      this.frames.push({ control: b[1], fields: b.subarray(2) });
      if (b[1] === P.Control.HELLO) this.phoneKey = b.subarray(3);
      if (b[1] === P.Control.PING && this.answerPings && this.rx) this.sendRaw(P.encodeControl(P.Control.PONG));
    } else if (this.rx) {
      const plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, b.subarray(26), Uint8Array.of(1, 1, b[1]), b.subarray(2, 26), this.rx);
      this.frames.push({ hint: b[1], op: plain[0], payload: plain.subarray(1) });
    }
    this.wake();
  }
  async next(pred, what, ms = 10000) {
    const t0 = Date.now();
    for (;;) {
      const i = this.frames.findIndex(pred);
      if (i >= 0) return this.frames.splice(i, 1)[0];
      if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${what}; have ${JSON.stringify(this.frames.map((f) => f.op ?? 'c' + f.control))}`);
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 100);
      });
    }
  }
  nextOp(op, ms) {
    return this.next((f) => f.op === op, `secure op ${op}`, ms);
  }
  async waitClosed(ms = 10000) {
    const t0 = Date.now();
    while (!this.closed) {
      if (Date.now() - t0 > ms) throw new Error('the page did not close the socket');
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 100);
      });
    }
    return this.closed;
  }
  sendRaw(bytes) {
    this.route.send(Buffer.from(bytes));
  }
  helloFields(key = this.pair.publicKey, version = 1) {
    return P.concat(Uint8Array.of(version), key);
  }
  // Waits for the phone's HELLO, answers with ours and derives the keys.
  async handshake(fields) {
    await this.next((f) => f.control === P.Control.HELLO, 'the phone HELLO');
    this.sendRaw(P.encodeControl(P.Control.HELLO, fields ?? this.helloFields()));
    const keys = sodium.crypto_kx_server_session_keys(this.pair.publicKey, this.pair.privateKey, this.phoneKey);
    const derive = (ikm, label) => new Uint8Array(hkdfSync('sha256', ikm, Buffer.from(this.token), Buffer.from(label), 32));
    this.tx = derive(keys.sharedTx, labels.INFO_S2C);
    this.rx = derive(keys.sharedRx, labels.INFO_C2S);
  }
  seal(hint, op, payload) {
    const nonce = sodium.randombytes_buf(24);
    const data = typeof payload === 'string' ? P.encodeUtf8(payload) : payload ?? new Uint8Array(0);
    const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(P.concat([op], data), Uint8Array.of(1, 1, hint), null, nonce, this.tx);
    return P.concat(Uint8Array.of(1, hint), nonce, ct);
  }
  send(op, payload, hint = P.Hint.META) {
    this.sendRaw(this.seal(hint, op, payload));
  }
  sendJson(op, value, hint = P.Hint.META) {
    this.send(op, JSON.stringify(value), hint);
  }
  close(code, reason = '') {
    this.route.close({ code, reason });
  }
}

// One page with its routes. `sockets` collects every socket the page opens.
export async function openPage(ctx, { clock = true, lanProbe = null, onSocket = null, storage = null } = {}) {
  const page = await ctx.context.newPage();
  const sockets = [];
  const socketWaiters = [];
  const probes = [];
  await page.route('**/*', async (route) => {
    const u = new URL(route.request().url());
    const base = u.origin === 'https://web.test' ? '/quillBOARD/phone/' : '/';
    if (u.origin === 'https://web.test' || u.origin === 'http://pc.test:28899') {
      let name = u.pathname.slice(base.length);
      if (u.origin === 'http://pc.test:28899' && name === 'phone') name = 'phone.html';
      if (name === 'lanprobe' && u.origin === 'http://pc.test:28899') {
        probes.push(u.href);
        if (lanProbe === 'hang') return; // never answered
        return route.fulfill({ status: 200, contentType: 'text/plain', body: lanProbe ?? P.lanProbeValue(TOKEN) });
      }
      if (files[name]) return route.fulfill(files[name](u.origin));
      return route.fulfill({ status: 404, body: 'not found' });
    }
    if (u.origin === 'https://exit.test') return route.fulfill({ status: 200, contentType: 'text/html', body: '<p>exit page</p>' });
    return route.abort();
  });
  await page.routeWebSocket(/channelByPhone/, (ws) => {
    const pc = new PcEnd(ws, TOKEN);
    sockets.push(pc);
    if (onSocket) onSocket(pc);
    for (const w of socketWaiters.splice(0)) w();
  });
  // The browser profile is shared by the pages of a run: every page starts
  // from a storage of its own (once per tab, so reloads keep what it wrote).
  await page.addInitScript((items) => {
    if (!sessionStorage.getItem('qb.test.seeded')) {
      sessionStorage.setItem('qb.test.seeded', '1');
      localStorage.clear();
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }
  }, storage ?? {});
  if (clock) {
    // Time stands still unless the test moves it.
    await page.clock.install({ time: new Date('2025-03-01T10:00:00Z') });
    await page.clock.pauseAt(new Date('2025-03-01T10:00:01Z'));
  }
  return {
    page,
    sockets,
    probes,
    async socket(n, ms = 10000) {
      const t0 = Date.now();
      while (sockets.length < n) {
        if (Date.now() - t0 > ms) throw new Error(`socket ${n} never opened (have ${sockets.length})`);
        await new Promise((r) => {
          socketWaiters.push(r);
          setTimeout(r, 100);
        });
      }
      return sockets[n - 1];
    },
    notice: () => page.textContent('#notice'),
    status: () => page.evaluate(() => ({
      kind: document.getElementById('status').className.replace('status ', ''),
      text: document.getElementById('statusText').textContent,
      detail: document.getElementById('statusDetail').textContent,
      title: document.getElementById('status').title,
    })),
    app: () => page.evaluate(() => self.QbApp.state()),
  };
}

// Opens the page on a link, completes the handshake and takes the two
// requests that follow it.
export async function connected(ctx, query = link(), opts = {}) {
  const p = await openPage(ctx, opts);
  await p.page.goto(WEB + 'phone.html?' + query);
  const pc = await p.socket(1);
  await pc.handshake();
  await pc.nextOp(P.Secure.GET_PHONE_SETTINGS);
  await pc.nextOp(P.Secure.GET_HISTORY_LIST);
  return { ...p, pc };
}

export async function until(check, what, ms = 10000) {
  const t0 = Date.now();
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
