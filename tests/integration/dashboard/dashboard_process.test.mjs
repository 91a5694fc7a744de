// The dashboard server in the whole program: a second start hands off to the
// running copy, POST /api/terminate and --quit end it, and a foreign page
// cannot end it. Runs inside a private network namespace (fixed ports).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { startXvfb, todaysLog } from '../../support/desktop.mjs';
import { makeHome, readWhenPresent, sleep, startProgram, waitFor } from '../../support/process.mjs';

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
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// A terminate that arrives before the UI loop has installed its callback has
// no effect, so the tests wait for the loop: GTK opens its X11 connection
// (and its leader window, which carries our pid) just before.
async function uiReady(p, ms = 15000) {
  await waitFor(
    () => spawnSync('xdotool', ['search', '--pid', String(p.child.pid)], { env: { DISPLAY: display } }).status === 0,
    'the UI loop to start', ms);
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
  await sleep(400);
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
