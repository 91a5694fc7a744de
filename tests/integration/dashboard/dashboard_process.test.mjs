// The dashboard server in the whole program: a second start hands off to the
// running copy, POST /api/terminate and --quit end it, and a foreign page
// cannot end it. Runs inside a private network namespace (fixed ports).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startXvfb, todaysLog } from '../../support/desktop.mjs';

const BIN = process.env.QB_BIN;
assert.ok(BIN, 'QB_BIN must be set');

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
  const home = mkdtempSync(join(tmpdir(), 'qb-dash-'));
  homes.push(home);
  mkdirSync(join(home, 'bin'));
  // A stand-in browser opener that records what it was asked to open.
  writeFileSync(join(home, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${home}/xdg-open.log"\n`);
  chmodSync(join(home, 'bin', 'xdg-open'), 0o755);
  return home;
}

function start(home, args) {
  const child = spawn(BIN, args, {
    env: {
      PATH: `${join(home, 'bin')}:${process.env.PATH}`,
      HOME: home,
      LANG: 'en_US.UTF-8',
      TZ: 'UTC',
      DISPLAY: display,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    out,
    exited,
    async waitFor(re, ms = 15000) {
      const t0 = Date.now();
      while (!re.test(out.stdout)) {
        if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${re}; stdout: ${out.stdout}; stderr: ${out.stderr}`);
        if (child.exitCode !== null) throw new Error(`exited ${child.exitCode} before ${re}; stderr: ${out.stderr}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

function request(port, method, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The opener is started and not waited for, so it may finish after the program.
async function readWhenPresent(path, ms = 5000) {
  const t0 = Date.now();
  while (!existsSync(path) || readFileSync(path, 'utf8') === '') {
    if (Date.now() - t0 > ms) throw new Error(`${path} never appeared`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return readFileSync(path, 'utf8');
}

// A terminate that arrives before the UI loop has installed its callback has
// no effect, so the tests wait for the loop: GTK opens its X11 connection
// (and its leader window, which carries our pid) just before.
async function uiReady(p, ms = 15000) {
  const t0 = Date.now();
  for (;;) {
    const r = spawnSync('xdotool', ['search', '--pid', String(p.child.pid)], { env: { DISPLAY: display } });
    if (r.status === 0) return;
    if (Date.now() - t0 > ms) throw new Error('the UI loop did not start');
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function running(home, port) {
  const p = start(home, ['--dashboard-port', String(port)]);
  await p.waitFor(new RegExp(`dashboard: http://127\\.0\\.0\\.1:${port}/\\n`));
  await uiReady(p);
  return p;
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
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(p.child.exitCode, null, 'still running after the refused requests');
  assert.equal((await request(5201, 'GET', '/api/info')).status, 200);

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

test('--quit against the running copy exits 0', async () => {
  const home = freshHome();
  const p = await running(home, 5202);
  const quit = start(home, ['--quit', '--port', '5202']);
  const { code } = await quit.exited;
  assert.equal(code, 0, quit.out.stderr);
  assert.equal(quit.out.stdout, 'quillBOARD has quit\n');
  assert.equal((await p.exited).code, 0);
});
