// The dashboard server in the whole program: a second start hands off to the
// running copy, POST /api/terminate and --quit end it (also right after the
// start), a foreign page cannot end it, local clients that leave give their
// descriptors back, a flood of idle connections does not stop the API, and
// another user of the computer can neither end the copy nor be handed its
// dashboard.
// Runs inside a private network namespace (fixed ports).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { chownSync, existsSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startXvfb, todaysLog } from '../../support/desktop.mjs';
import { makeHome, programEnv, readWhenPresent, startProcess, startProgram, waitFor } from '../../support/process.mjs';

assert.ok(process.env.QB_BIN, 'QB_BIN must be set');

let xvfb;
let display;
const homes = [];

before(async () => {
  xvfb = await startXvfb();
  display = xvfb.display;
});

after(() => {
  xvfb?.stop();
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

function freshHome() {
  const home = makeHome('qb-dash-');
  homes.push(home);
  return home;
}

const start = (home, args) => startProgram(home, args, { display });

function request(port, method, path, headers = {}) {
  return new Promise((resolve, reject) => {
    // A connection of its own each time: an idle kept-alive one may be the
    // first the server closes to make room.
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The UI loop is up once GTK has opened its X11 connection and its leader
// window, which carries our pid. Only the descriptor counts need it: GTK
// opens descriptors of its own at its start.
async function uiReady(p, home, ms = 60000) {
  await waitFor(
    () => spawnSync('xdotool', ['search', '--pid', String(p.child.pid)], { env: { DISPLAY: display } }).status === 0,
    () => `the UI loop to start\n${p.out.stdout}\n${p.out.stderr}\n${todaysLog(home)}`, ms);
}

// Started and serving: the dashboard line comes once the listener is held.
async function running(home, port) {
  const p = start(home, ['--dashboard-port', String(port)]);
  await p.waitFor(new RegExp(`dashboard: http://127\\.0\\.0\\.1:${port}/\\n`));
  return p;
}

const fdCount = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// The program's descriptors for sockets on the dashboard's port (the listener
// and the connections it accepted): what a client can make it hold. Counting
// these alone keeps the relay client's retries and the UI's own descriptors,
// which come and go on their own schedule, out of the count.
function portFds(pid, port) {
  const inodes = new Set();
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try { text = readFileSync(`/proc/${pid}/net/${table}`, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const local = f[1];
      if (parseInt(local.slice(local.lastIndexOf(':') + 1), 16) === port && f[9] !== '0') inodes.add(f[9]);
    }
  }
  let n = 0;
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m && inodes.has(m[1])) n += 1;
    } catch { /* closed meanwhile */ }
  }
  return n;
}
const fdList = (pid) => readdirSync(`/proc/${pid}/fd`).map((f) => { try { return `${f}:${readlinkSync(`/proc/${pid}/fd/${f}`)}`; } catch { return f; } }).join(' ');

// A local client on /api/wsPhone that closes as soon as it has its 101.
function connectAndLeave(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let head = '';
    s.on('connect', () => s.write(
      `GET /api/wsPhone HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: Upgrade\r\n` +
      'Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'));
    s.on('data', (d) => {
      head += d;
      if (!head.includes('\r\n\r\n')) return;
      if (!head.startsWith('HTTP/1.1 101 ')) reject(new Error(head));
      s.destroy();
      resolve();
    });
    s.on('error', reject);
  });
}

test('a second start hands off to the running copy', async () => {
  const home = freshHome();
  const first = await running(home, 5200);
  try {
    const second = start(home, ['--dashboard-port', '5200']);
    const { code } = await second.exited;
    assert.equal(code, 0, second.out.stderr);
    assert.doesNotMatch(second.out.stdout, /dashboard: /);
    assert.equal(await readWhenPresent(join(home, 'xdg-open.log')), 'http://127.0.0.1:5200/\n');
    assert.match(todaysLog(home), /INFO: quillBOARD is already running; opening http:\/\/127\.0\.0\.1:5200\/\n/);
    assert.equal(first.child.exitCode, null, 'the running copy goes on');
  } finally {
    await first.stop();
  }
});

test('POST /api/terminate ends the program with exit code 0; a foreign page cannot', async () => {
  const home = freshHome();
  const p = await running(home, 5201);
  const refused = await request(5201, 'POST', '/api/terminate', { Origin: 'http://evil.example' });
  assert.equal(refused.status, 403);
  const foreignHost = await request(5201, 'POST', '/api/terminate', { Host: 'evil.example:5201' });
  assert.equal(foreignHost.status, 403);
  // An accepted terminate is logged before it is answered.
  assert.doesNotMatch(todaysLog(home), /terminate requested/);
  assert.equal((await request(5201, 'GET', '/api/info')).status, 200);
  assert.equal(p.child.exitCode, null, 'still running after the refused requests');

  const accepted = await request(5201, 'POST', '/api/terminate', { Origin: 'http://127.0.0.1:5201' });
  assert.equal(accepted.status, 202);
  assert.equal(accepted.body, '');
  const { code, signal } = await p.exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  const log = todaysLog(home);
  assert.match(log, /INFO: dashboard listening on http:\/\/127\.0\.0\.1:5201\/\n/);
  assert.equal(log.match(/INFO: terminate requested from the dashboard\n/g)?.length, 1);
});

test('--quit right after the start ends the copy, exit 0 for both', async () => {
  const home = freshHome();
  const p = await running(home, 5202);
  const quit = start(home, ['--quit', '--port', '5202']);
  const { code } = await quit.exited;
  assert.equal(code, 0, quit.out.stderr);
  assert.equal(quit.out.stdout, 'quillBOARD has quit\n');
  assert.equal((await p.exited).code, 0);
});

test('300 local clients that attach and leave give back every descriptor', async () => {
  const home = freshHome();
  const p = await running(home, 5203);
  try {
    await uiReady(p, home);
    assert.equal((await request(5203, 'GET', '/api/info')).status, 200);
    // The listener alone, once the server has closed the request's connection.
    const before = 1;
    await waitFor(() => portFds(p.child.pid, 5203) === before, 'the listener alone');
    // A few at a time, within the cap on attached clients.
    for (let i = 0; i < 300; i += 10) {
      await Promise.all(Array.from({ length: 10 }, () => connectAndLeave(5203)));
    }
    await waitFor(() => todaysLog(home).match(/INFO: a local client left \/api\/wsPhone\n/g)?.length === 300,
      'every client seen to leave');
    await waitFor(() => portFds(p.child.pid, 5203) <= before, () => `descriptors back to ${before}: ${fdList(p.child.pid)}`);
    assert.equal(todaysLog(home).match(/a local client attached/g).length, 300);
  } finally {
    await p.stop();
  }
});

test('a flood of idle connections held open: the API still answers, descriptors stay bounded', async () => {
  const home = freshHome();
  const p = await running(home, 5204);
  const flood = [];
  try {
    await uiReady(p, home);
    assert.equal((await request(5204, 'GET', '/api/info')).status, 200);
    const before = fdCount(p.child.pid);
    await Promise.all(Array.from({ length: 1500 }, () => new Promise((resolve) => {
      const s = net.connect(5204, '127.0.0.1');
      flood.push(s);
      s.on('error', () => {});
      s.once('connect', resolve);
      s.once('close', resolve);
    })));
    await waitFor(() => /HTTP connections reached the limit of 128; /.test(todaysLog(home)), 'the cap reached');
    for (let i = 0; i < 3; i++) {
      const info = await request(5204, 'GET', '/api/info');
      assert.equal(info.status, 200);
      assert.equal(typeof JSON.parse(info.body).version, 'string');
    }
    const during = fdCount(p.child.pid);
    assert.ok(during <= before + 128 + 2, `${during} descriptors with the flood held, ${before} before`);
  } finally {
    for (const s of flood) s.destroy();
  }
  try {
    await waitFor(() => /HTTP connections below their limit again; \d+ were closed/.test(todaysLog(home)), 'the spell ends');
    assert.equal(todaysLog(home).match(/HTTP connections reached the limit/g).length, 1, 'logged once');
  } finally {
    await p.stop();
  }
});

// Another user of this computer: "nobody", with a HOME of its own. The tests
// run as root, which may take any user for a child.
const OTHER_UID = 65534;
function otherUsersHome() {
  const home = freshHome();
  for (const p of [home, join(home, 'bin'), join(home, 'bin', 'xdg-open')]) chownSync(p, OTHER_UID, OTHER_UID);
  return home;
}
const asOtherUser = (home, args) => startProcess('setpriv',
  [`--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups', process.env.QB_BIN, ...args],
  { env: programEnv(home, { display }) });

test('another user: --quit leaves the copy running; the owner is served as before', async (t) => {
  if (process.getuid() !== 0) return t.skip('playing another user needs root');
  const home = freshHome();
  const first = await running(home, 5205);
  try {
    const quit = asOtherUser(otherUsersHome(), ['--quit', '--port', '5205']);
    const { code } = await quit.exited;
    assert.equal(code, 1, quit.out.text);
    assert.equal(quit.out.stdout, 'quillBOARD is not running on 127.0.0.1:5205\n');
    assert.doesNotMatch(todaysLog(home), /terminate requested/);
    assert.equal((await request(5205, 'GET', '/api/info')).status, 200, 'the owner is served');
    assert.equal(first.child.exitCode, null, 'the copy goes on');
    assert.match(todaysLog(home), /INFO: dashboard: closed 1 connection from another user unanswered \(the last from uid 65534\); only uid 0 is served\n/);
  } finally {
    await first.stop();
  }
});

test("another user: a second start runs a copy of its own, opening nobody's dashboard", async (t) => {
  if (process.getuid() !== 0) return t.skip('playing another user needs root');
  const home = freshHome();
  const first = await running(home, 5206);
  try {
    // The port looks held by another program, so the other user's copy runs
    // on the fallback port.
    const otherHome = otherUsersHome();
    const second = asOtherUser(otherHome, ['--dashboard-port', '5206']);
    try {
      await second.waitFor(/dashboard: http:\/\/127\.0\.0\.1:28899\/\n/);
      assert.match(todaysLog(otherHome),
        /INFO: 127\.0\.0\.1:5206 is held by another program or another user's quillBOARD; using 28899 for this run\n/);
      assert.ok(!existsSync(join(otherHome, 'xdg-open.log')), 'no dashboard opened');
    } finally {
      await second.stop();
    }
    assert.equal(first.child.exitCode, null, 'the copy goes on');
  } finally {
    await first.stop();
  }
});
