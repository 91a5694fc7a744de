// The LAN path of the whole program under a hostile neighbour, and a LAN
// link that stays up. The real quillBOARD under Xvfb with LAN mode on, in
// private network and mount namespaces: the computer's LAN addresses sit on a
// bridge of this namespace, the relay host answers nothing (its address is
// routed to loopback, where nobody listens), and stand-in firewall programs
// come first on PATH so no real one is reached. The phone is the phone
// simulator; the neighbour is plain sockets from a second address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { request as httpRequest } from 'node:http';
import { createHash } from 'node:crypto';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import {
  routeRelayHostToLoopback, startXvfb, freshHome, startProgram, startPhone, waitLog, logMessages,
  testToken, todaysLog, waitFor, makePki, startRelay,
} from '../phone_link/harness.mjs';
import { frameVerdict, startFramer, watchPolicy } from '../../../web/test/page_policy.mjs';

const require = createRequire(new URL('../../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const LAN = '10.77.0.1';
const NEIGHBOUR = '10.77.0.9';
const EXTRA = '10.78.0.1';
const PORT = 28899;
const work = mkdtempSync(join(tmpdir(), 'qb-lan-process-'));
const sh = (...args) => execFileSync(args[0], args.slice(1), { stdio: 'pipe' });
let xvfb, relayIp;

before(async () => {
  relayIp = routeRelayHostToLoopback(work);  // refuses to run outside private namespaces
  sh('ip', 'link', 'add', 'qblan0', 'type', 'bridge');
  sh('ip', 'addr', 'add', `${LAN}/24`, 'dev', 'qblan0');
  sh('ip', 'addr', 'add', `${NEIGHBOUR}/24`, 'dev', 'qblan0');
  sh('ip', 'link', 'set', 'qblan0', 'up');
  xvfb = await startXvfb();
});

after(async () => {
  await xvfb?.stop();
  rmSync(work, { recursive: true, force: true });
});

// A HOME with LAN mode on and stand-in firewall programs: firewalld is not
// running, and ufw and pkexec must never be called.
function lanHome() {
  const home = freshHome({ lan_enabled: true });
  const bin = join(home, 'bin');
  const standIn = (name, body) => {
    writeFileSync(join(bin, name), `#!/bin/sh\n${body}\n`);
    chmodSync(join(bin, name), 0o755);
  };
  standIn('firewall-cmd', "echo 'not running'; exit 252");
  standIn('ufw', 'exit 97');
  standIn('pkexec', 'exit 97');
  return home;
}

async function startLanProgram(home) {
  const program = startProgram(home, xvfb.display, { ca: join(work, 'no-ca.pem') });
  await waitLog(home, new RegExp(`^phone listener on http://${LAN.replaceAll('.', '\\.')}:${PORT}/phone$`));
  return program;
}

async function linkState() {
  const res = await fetch(`http://127.0.0.1:${PORT}/api/info`);
  return (await res.json()).link.state;
}

// A connection from `from` that sends `head` and never reads what comes back.
function neverReading(from, head) {
  return new Promise((resolve) => {
    const s = connect({ host: LAN, port: PORT, localAddress: from }, () => {
      s.pause();
      s.write(head);
      resolve(s);
    });
    s.on('error', () => resolve(s));
  });
}

// A raw WebSocket client: the upgrade's answer head, then binary messages.
function rawSocket(target, { from = LAN } = {}) {
  return new Promise((resolve, reject) => {
    const s = connect({ host: LAN, port: PORT, localAddress: from });
    let head = '';
    const key = randomBytes(16).toString('base64');
    s.on('connect', () => {
      s.write(`GET ${target} HTTP/1.1\r\nHost: ${LAN}:${PORT}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    const chunks = [];
    s.on('data', (d) => {
      if (head.endsWith('\r\n\r\n')) {
        chunks.push(d);
        return;
      }
      head += d.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end >= 0) {
        const rest = Buffer.from(head.slice(end + 4), 'latin1');
        head = head.slice(0, end + 4);
        if (rest.length) chunks.push(rest);
        resolve({ socket: s, head, chunks });
      }
    });
    s.on('error', reject);
  });
}

// One masked binary frame of `size` bytes (the payload need not mean anything:
// the program reads it whole, then its dispatcher refuses it).
function binaryFrame(size) {
  const mask = randomBytes(4);
  let header;
  if (size < 126) {
    header = Buffer.from([0x82, 0x80 | size]);
  } else if (size < 65536) {
    header = Buffer.alloc(4);
    header.writeUInt8(0x82, 0);
    header.writeUInt8(0x80 | 126, 1);
    header.writeUInt16BE(size, 2);
  } else {
    header = Buffer.alloc(10);
    header.writeUInt8(0x82, 0);
    header.writeUInt8(0x80 | 127, 1);
    header.writeBigUInt64BE(BigInt(size), 2);
  }
  // Zero bytes masked are the mask itself, repeated.
  const payload = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4) mask.copy(payload, i, 0, Math.min(4, size - i));
  return Buffer.concat([header, mask, payload]);
}

// The phone's own address on the LAN, and neighbours' addresses, all on the
// bridge.
const PHONE = '10.77.0.20';
const neighbours = (n, first = 30) => Array.from({ length: n }, (_, i) => `10.77.0.${first + i}`);
function addAddresses(list) {
  for (const a of list) sh('ip', 'addr', 'add', `${a}/24`, 'dev', 'qblan0');
  return () => { for (const a of list) sh('ip', 'addr', 'del', `${a}/24`, 'dev', 'qblan0'); };
}

// One GET on a fresh connection from `from`: the status, the headers and the
// whole body as it came (no decoding), or the error that ended it.
function get(path, { from = PHONE, headers = {} } = {}) {
  return new Promise((resolve) => {
    const req = httpRequest({
      host: LAN, port: PORT, path, localAddress: from, agent: false,
      headers: { host: `${LAN}:${PORT}`, connection: 'close', ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', (error) => resolve({ error }));
      res.on('aborted', () => resolve({ error: new Error('aborted') }));
    });
    req.on('error', (error) => resolve({ error }));
    req.end();
  });
}

const digest = (buf) => createHash('sha256').update(buf).digest('hex');

// A whole answer: 200, and a body as long as its Content-Length says.
function assertWhole(r, what) {
  assert.ok(!r.error, `${what}: ${r.error}`);
  assert.equal(r.status, 200, what);
  assert.equal(r.body.length, Number(r.headers['content-length']), `${what} arrived cut`);
}

// Keeps `count` connections open from each address, each made by `open(from)`
// and replaced as soon as it ends; stop() ends them all. `made` counts the
// connections opened so far.
function crowd(addresses, count, open) {
  const sockets = new Set();
  const state = { stopped: false, made: 0 };
  const loop = async (from) => {
    while (!state.stopped) {
      const s = open(from);
      state.made += 1;
      sockets.add(s);
      await new Promise((r) => { s.once('close', r); s.on('error', () => {}); });
      sockets.delete(s);
    }
  };
  const loops = [];
  for (const a of addresses) for (let i = 0; i < count; i++) loops.push(loop(a));
  return {
    state,
    async stop() {
      state.stopped = true;
      for (const s of sockets) s.destroy();
      await Promise.all(loops);
    },
  };
}

const statusKiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const query = (token) => `/channelByPhone?id=c1&token=${token}&urlTime=1`;

test('a neighbour with 130 never-reading connections does not lock the phone out', async () => {
  const home = lanHome();
  const program = await startLanProgram(home);
  try {
    // Each asks for the largest script uncompressed and never reads it: the
    // answers stall on their writes.
    const head = `GET /js/vendor/libsodium.js HTTP/1.1\r\nHost: ${LAN}:${PORT}\r\n\r\n`;
    const flood = [];
    for (let i = 0; i < 130; i++) flood.push(await neverReading(NEIGHBOUR, head));
    await waitLog(home, /^HTTP connections from 10\.77\.0\.9 reached the limit of \d+ per address/);
    // The paired phone still gets its page and its socket, at once.
    const page = await fetch(`http://${LAN}:${PORT}/phone`, { headers: { 'accept-encoding': 'gzip' } });
    assert.equal(page.status, 200);
    await page.arrayBuffer();
    const phone = startPhone({ channel: 'c1', token: testToken, origin: `ws://${LAN}:${PORT}` });
    await waitLog(home, /^E2E session established with the phone$/);
    await phone.stop();
    for (const s of flood) s.destroy();
  } finally {
    await program.stop();
  }
});

test('wrong-token upgrades are refused once per connection and their lines are folded', async () => {
  const home = lanHome();
  const program = await startLanProgram(home);
  try {
    const before = todaysLog(home).length;
    const bad = 'f'.repeat(testToken.length);
    const count = 300;
    let closedAfter = 0;
    for (let i = 0; i < count; i++) {
      const r = await rawSocket(query(bad));
      assert.match(r.head, /^HTTP\/1\.1 403 /);
      // The connection ends after the refusal: no second guess on it.
      await new Promise((resolve) => {
        r.socket.on('close', resolve);
        r.socket.resume();
      });
      closedAfter += 1;
    }
    assert.equal(closedAfter, count);
    const lines = logMessages(home).filter((m) => m.startsWith('lan: rejected a socket from'));
    // A few distinct lines per ten-second burst, however many guesses came.
    assert.ok(lines.length <= 8, `${lines.length} refusal lines:\n${lines.join('\n')}`);
    const after = todaysLog(home).length;
    assert.ok(after - before < 4096, `the log grew by ${after - before} bytes`);
    // The burst's count is written when it ends.
    await waitLog(home, /^refused [\d,]+ wrong-token upgrades from 10\.77\.0\.1 in the last 10 s$/, 1, 30000);
  } finally {
    await program.stop();
  }
});

test('a malformed upgrade is refused with 400 before the token check, and 101 names no server', async () => {
  const home = lanHome();
  const program = await startLanProgram(home);
  try {
    const s = connect({ host: LAN, port: PORT });
    await new Promise((r) => s.on('connect', r));
    let answer = '';
    s.on('data', (d) => { answer += d.toString('latin1'); });
    s.write(`GET ${query('f'.repeat(32))} HTTP/1.1\r\nHost: ${LAN}:${PORT}\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n');
    await waitFor(() => answer.includes('\r\n\r\n'), 'the refusal');
    assert.match(answer, /^HTTP\/1\.1 400 /);
    s.destroy();
    assert.deepEqual(logMessages(home).filter((m) => m.startsWith('lan: rejected')), []);

    const ok = await rawSocket(query(testToken));
    assert.match(ok.head, /^HTTP\/1\.1 101 /);
    assert.doesNotMatch(ok.head, /^server:/im);
    ok.socket.destroy();
  } finally {
    await program.stop();
  }
});

test('large messages: one of 64 MiB is read whole; many at once stay within the budget', async () => {
  const home = lanHome();
  const program = await startLanProgram(home);
  const pid = program.child.pid;
  try {
    const baseline = statusKiB(pid, 'VmRSS');
    // The largest message a phone may send is read and handed on.
    const one = await rawSocket(query(testToken));
    one.socket.write(binaryFrame(64 * 1024 * 1024));
    await waitLog(home, /^lan: dropping a frame: /);
    // Eight sockets each sending a 48 MiB message at once: one grows past
    // the shared pool at a time, the others wait for it.
    const sockets = [];
    for (let i = 0; i < 8; i++) sockets.push(await rawSocket(query(testToken)));
    const frame = binaryFrame(48 * 1024 * 1024);
    for (const s of sockets) s.socket.write(frame);
    await waitLog(home, /^lan: dropping a frame: /, 9, 120000);
    const peakMiB = (statusKiB(pid, 'VmHWM') - baseline) / 1024;
    // Pool (16 MiB), one message of up to 64 MiB and the decrypting copy:
    // far below eight messages held at once (384 MiB and more).
    assert.ok(peakMiB < 200, `peak grew by ${peakMiB.toFixed(0)} MiB`);
    for (const s of [one, ...sockets]) s.socket.destroy();
    await waitLog(home, /^the phone left the LAN socket$/, 9);
    // The heap gave the large messages back.
    const afterMiB = (statusKiB(pid, 'VmRSS') - baseline) / 1024;
    assert.ok(afterMiB < 48, `${afterMiB.toFixed(0)} MiB stayed after the sockets closed`);
  } finally {
    await program.stop();
  }
});

test('the link state says "phone" while a LAN phone is up, whatever the relay client does', async () => {
  const home = lanHome();
  const program = await startLanProgram(home);
  try {
    await waitLog(home, /^link: connecting -> offline$/);
    const phone = startPhone({ channel: 'c1', token: testToken, origin: `ws://${LAN}:${PORT}` });
    await waitLog(home, /^E2E session established with the phone$/);
    assert.equal(await linkState(), 'phone');
    // The relay client's next retries (its back-off is 1 s, then 2 s) fail
    // while the phone stays: the state stays "phone".
    const retries = logMessages(home).filter((m) => m.startsWith('relay: ')).length;
    await waitFor(() => logMessages(home).filter((m) => m.startsWith('relay: ')).length >= retries + 2,
      'two more relay retries', 30000);
    assert.equal(await linkState(), 'phone');
    // The phone leaves: the state follows at once, to what the relay path
    // is ("offline"), not at the relay client's next retry ("connecting").
    await phone.stop();
    await waitLog(home, /^the phone left the LAN socket$/);
    const [left] = await waitLog(home, /^link: phone -> /, 1, 60000);
    assert.equal(left, 'link: phone -> offline');
    assert.equal(await linkState(), 'offline');
  } finally {
    await program.stop();
  }
});

test('a new address keeps the phone; a freed port is bound on the next pass', async () => {
  // A program of ours holds the port on a second address first.
  sh('ip', 'link', 'add', 'qbvpn0', 'type', 'bridge');
  sh('ip', 'link', 'set', 'qbvpn0', 'up');
  const holder = createServer(() => {});
  const home = lanHome();
  let program;
  try {
    const EXTRA2 = '10.79.0.1';
    sh('ip', 'addr', 'add', `${EXTRA2}/24`, 'dev', 'qbvpn0');
    await new Promise((r) => holder.listen(PORT, EXTRA2, r));
    program = await startLanProgram(home);
    await waitLog(home, new RegExp(`^lan: not listening on ${EXTRA2.replaceAll('.', '\\.')}:${PORT}: `));
    const phone = startPhone({ channel: 'c1', token: testToken, origin: `ws://${LAN}:${PORT}` });
    await waitLog(home, /^E2E session established with the phone$/);
    // A VPN comes up, and the other program lets go of its port.
    sh('ip', 'addr', 'add', `${EXTRA}/24`, 'dev', 'qbvpn0');
    await new Promise((r) => holder.close(r));
    // The 30-second pass binds both without touching the phone.
    await waitLog(home, new RegExp(`^phone listener on http://${EXTRA.replaceAll('.', '\\.')}:${PORT}/phone$`), 1, 60000);
    await waitLog(home, new RegExp(`^phone listener on http://${EXTRA2.replaceAll('.', '\\.')}:${PORT}/phone$`), 1, 60000);
    assert.deepEqual(logMessages(home).filter((m) => m.startsWith('lan: closing the socket')), []);
    assert.equal(await linkState(), 'phone');
    await phone.stop();
  } finally {
    await program?.stop();
    holder.close();
    sh('ip', 'link', 'del', 'qbvpn0');
  }
});

// The LAN page in Chromium, served by the program's listener: it pairs under
// the policy the listener sends (its probe and socket on the listener
// allowed, nothing blocked), and a page of another origin on the LAN cannot
// show it in a frame. The relay runs here only so the program has a channel
// to put in the LAN link.
test('the LAN page pairs under its policy, and no other origin may frame it', { timeout: 120000 }, async () => {
  const pki = makePki(join(work, 'pki'));
  const relay = await startRelay(pki, relayIp, work);
  const home = lanHome();
  const program = startProgram(home, xvfb.display, pki);
  let browser, framer;
  try {
    await waitLog(home, /^registered channel (\S+) on /);
    // The channel counts once its socket is open; before that there is no link to offer.
    await waitLog(home, /^relay socket open/);
    await waitLog(home, new RegExp(`^phone listener on http://${LAN.replaceAll('.', '\\.')}:${PORT}/phone$`));
    const link = await (await fetch(`http://127.0.0.1:${PORT}/api/phoneConnectUrl?mode=lan`)).json();
    assert.ok(link.url?.startsWith(`http://${LAN}:${PORT}/phone?`), JSON.stringify(link));

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const policy = await watchPolicy(phone);
    const page = await phone.newPage();
    await page.goto(link.url);
    await page.waitForFunction(() => document.getElementById('status').classList.contains('secure'), null, { timeout: 20000 });
    assert.equal(await page.textContent('#statusDetail'), 'On the same Wi-Fi');
    await waitLog(home, /^E2E session established with the phone$/);
    assert.deepEqual(policy.take(), [], 'the LAN page ran into its Content-Security-Policy');
    // The browser leaving the page closes the socket in order: no failure.
    await page.close();
    await waitLog(home, /^the phone left the LAN socket$/);
    assert.deepEqual(logMessages(home).filter((m) => /^lan: socket from .* failed/.test(m)), []);

    // A neighbour's page: another origin on the same network.
    framer = await startFramer(NEIGHBOUR);
    const frame = await frameVerdict(await browser.newContext(), framer.origin, link.url);
    assert.equal(frame.url, 'chrome-error://chromewebdata/', `the frame shows ${frame.url} (${frame.title})`);
    assert.notEqual(frame.title, 'quillBOARD');
    assert.equal(frame.refusals.length, 1, `${frame.refusals}`);
  } finally {
    await framer?.close();
    await browser?.close();
    await program.stop();
    await relay.stop();
  }
});

// Each route of the listener takes no body: a request that announces one and
// never sends it is answered at once and closed, not waited for, so 128 of
// them from four addresses, renewed as fast as they end, cannot fill the
// listener while the phone probes and loads its scripts.
test('bodies that never come do not keep the phone out', { timeout: 180000 }, async () => {
  const attackers = neighbours(4);
  const removeAddresses = addAddresses([PHONE, ...attackers]);
  const home = lanHome();
  const program = await startLanProgram(home);
  const answers = [];
  const flood = crowd(attackers, 32, (from) => {
    const s = connect({ host: LAN, port: PORT, localAddress: from }, () => {
      s.write(`GET /lanprobe HTTP/1.1\r\nHost: ${LAN}:${PORT}\r\nTransfer-Encoding: chunked\r\n\r\n`);
    });
    s.once('data', (d) => answers.push(d.toString('latin1').split('\r\n')[0]));
    return s;
  });
  try {
    await waitFor(() => flood.state.made >= 384, '384 attacking connections', 60000);
    const probe = (await get('/lanprobe', { from: PHONE })).body?.toString();
    for (let i = 0; i < 30; i++) {
      const r = await get('/lanprobe');
      assertWhole(r, `probe ${i}`);
      assert.equal(r.body.toString(), probe);
    }
    for (let i = 0; i < 4; i++) {
      for (const name of ['libsodium.js', 'libsodium-wrappers.js']) {
        assertWhole(await get(`/js/vendor/${name}`, { headers: { 'accept-encoding': 'gzip' } }), `${name} ${i}`);
      }
    }
    // The neighbours were answered, not waited for: 400 for a body the
    // route does not take (or closed to make room for the phone).
    assert.ok(answers.length > 0 && answers.every((a) => a === 'HTTP/1.1 400 Bad Request'), answers.slice(0, 5).join('; '));
    // Their refusals are counted per address, without their ports.
    await waitLog(home, /^refused [\d,]+ requests with a body on a route that takes none from 10\.77\.0\.30 in the last 10 s$/, 1, 30000);
    assert.deepEqual(logMessages(home).filter((m) => /from 10\.77\.0\.3\d:\d/.test(m)), []);
  } finally {
    await flood.stop();
    await program.stop();
    removeAddresses();
  }
});

// A download that is leaving is never cut to make room for a newcomer from
// another address, however fast neighbours open and drop connections: the
// phone, on a link shaped to 8 Mbit/s, gets every script whole.
test('churn from ten addresses does not cut a slow phone\'s downloads', { timeout: 240000 }, async () => {
  const churners = neighbours(10);
  const removeAddresses = addAddresses([PHONE, ...churners]);
  const home = lanHome();
  const program = await startLanProgram(home);
  // Whole copies first, before the link is shaped and the churn starts.
  const reference = {};
  for (const name of ['libsodium.js', 'libsodium-wrappers.js']) {
    for (const enc of ['gzip', 'identity']) {
      const r = await get(`/js/vendor/${name}`, { headers: { 'accept-encoding': enc } });
      assertWhole(r, name);
      reference[`${name} ${enc}`] = digest(r.body);
    }
  }
  // What leaves for the phone's address goes through an 8 Mbit/s class.
  sh('tc', 'qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '10');
  sh('tc', 'class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:1', 'htb', 'rate', '8mbit');
  sh('tc', 'class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', '10gbit');
  sh('tc', 'filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'u32', 'match', 'ip', 'dst', `${PHONE}/32`, 'flowid', '1:1');
  // Each churner holds up to 40 connections that send nothing and drop
  // them after a moment, over and over: far more than the listener holds.
  const churn = crowd(churners, 40, (from) => {
    const s = connect({ host: LAN, port: PORT, localAddress: from }, () => {
      setTimeout(() => s.destroy(), Math.floor(Math.random() * 50));
    });
    return s;
  });
  try {
    await waitFor(() => churn.state.made >= 2000, '2000 churning connections', 60000);
    const before = churn.state.made;
    for (let i = 0; i < 3; i++) {
      for (const name of ['libsodium.js', 'libsodium-wrappers.js']) {
        for (const enc of ['gzip', 'identity']) {
          const r = await get(`/js/vendor/${name}`, { headers: { 'accept-encoding': enc } });
          assertWhole(r, `${name} (${enc}) ${i}`);
          assert.equal(digest(r.body), reference[`${name} ${enc}`], `${name} (${enc}) ${i}`);
        }
      }
    }
    // The churn went on all the while.
    assert.ok(churn.state.made > before + 1000, `${churn.state.made - before} connections meanwhile`);
  } finally {
    await churn.stop();
    sh('tc', 'qdisc', 'del', 'dev', 'lo', 'root');
    await program.stop();
    removeAddresses();
  }
});

// Messages that never finish give back what they held when their sockets
// end: eight 63 MiB messages cut off part way leave the program's memory
// where it was, give or take 40 MB.
test('unfinished large messages leave no memory behind', { timeout: 180000 }, async () => {
  const home = lanHome();
  const program = await startLanProgram(home);
  const pid = program.child.pid;
  try {
    const phone = startPhone({ channel: 'c1', token: testToken, origin: `ws://${LAN}:${PORT}` });
    await waitLog(home, /^E2E session established with the phone$/);
    // A LAN phone joins no relay channel, and its log says nothing of one.
    assert.deepEqual(logMessages(home).filter((m) => m.startsWith('a phone joined the channel')), []);
    await phone.stop();
    await waitLog(home, /^the phone left the LAN socket$/);
    const baseline = statusKiB(pid, 'VmRSS');
    const size = 63 * 1024 * 1024;
    const frame = binaryFrame(size);
    const sockets = [];
    for (let i = 0; i < 8; i++) sockets.push(await rawSocket(query(testToken)));
    // Each sends all but the last MiB of its message, and then goes.
    for (const s of sockets) s.socket.write(frame.subarray(0, frame.length - 1024 * 1024));
    await waitFor(() => statusKiB(pid, 'VmHWM') - baseline > 60 * 1024, 'the first message read in', 60000);
    await new Promise((r) => setTimeout(r, 1000));
    for (const s of sockets) s.socket.destroy();
    await waitLog(home, /^the phone left the LAN socket$/, 9, 120000);
    await waitFor(() => (statusKiB(pid, 'VmRSS') - baseline) / 1024 < 40, 'the memory given back', 20000)
      .catch(() => assert.fail(`${((statusKiB(pid, 'VmRSS') - baseline) / 1024).toFixed(0)} MiB stayed`));
  } finally {
    await program.stop();
  }
});

// A wrong-token flood from one address folds into one counted line per
// window, which names the address and never a port.
test('wrong-token refusals fold by cause and address', { timeout: 120000 }, async () => {
  const removeAddresses = addAddresses(neighbours(1, 40));
  const home = lanHome();
  const program = await startLanProgram(home);
  try {
    const bad = 'f'.repeat(testToken.length);
    const count = 400;
    const pending = [];
    for (let i = 0; i < count; i++) {
      pending.push(rawSocket(query(bad), { from: '10.77.0.40' }).then((r) => {
        assert.match(r.head, /^HTTP\/1\.1 403 /);
        r.socket.destroy();
      }));
      if (pending.length >= 16) await Promise.all(pending.splice(0));
    }
    await Promise.all(pending);
    const folded = await waitLog(home, /^refused [\d,]+ wrong-token upgrades from 10\.77\.0\.40 in the last 10 s$/, 1, 30000);
    const first = logMessages(home).filter((m) => m === 'lan: rejected a socket from 10.77.0.40: wrong token');
    const counted = folded.reduce((n, m) => n + Number(/^refused ([\d,]+) /.exec(m)[1].replaceAll(',', '')), 0);
    // Every refusal is in a count, but a window that saw only one.
    assert.ok(counted <= count && counted >= count - first.length, `${counted} of ${count} counted`);
    assert.deepEqual(logMessages(home).filter((m) => /from 10\.77\.0\.40:\d/.test(m)), []);
  } finally {
    await program.stop();
    removeAddresses();
  }
});
