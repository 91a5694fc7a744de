// Start-up of the whole program: console output, log file, config file, and
// the single-instance claim on the dashboard port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { spawnSync } from 'node:child_process';
import {
  mkdirSync, writeFileSync, readdirSync, existsSync, statSync, utimesSync, rmSync, realpathSync,
} from 'node:fs';
import { join } from 'node:path';
import { startXvfb, todaysLog } from '../../support/desktop.mjs';
import {
  escapeRegExp, makeHome, programEnv, programVersion, readWhenPresent, sleep, startProcess, startProgram, waitFor,
} from '../../support/process.mjs';
import { decryptConfig, encryptConfig } from './qbconfig.mjs';

const LABEL = process.env.QB_MACHINE_KEY_LABEL;
assert.ok(process.env.QB_BIN && LABEL, 'QB_BIN and QB_MACHINE_KEY_LABEL must be set');
const VERSION = programVersion();
const V = escapeRegExp(VERSION);

let xvfb;
let display;

before(async () => {
  xvfb = await startXvfb();
  display = xvfb.display;
});

after(() => {
  xvfb?.stop();
});

const freshHome = () => makeHome('qb-start-');

const cfgDir = (home) => join(home, '.config', 'quillBOARD');
const cfgFile = (home) => join(cfgDir(home), 'quillBOARD.cfg');

// Starts the program, with the test's X server unless told otherwise.
const start = (home, args, { withDisplay = true, env = {} } = {}) =>
  startProgram(home, args, { display: withDisplay ? display : undefined, env });

// Holds a port like a program would: 'copy' answers /api/info as this program does.
function holdPort(port, kind) {
  const server = http.createServer((req, res) => {
    if (kind === 'copy' && req.url === '/api/info') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ version: VERSION, link: { state: 'relay' }, lan: {}, settings: {} }));
    } else if (kind === 'half-copy' && req.url === '/api/info') {
      res.end(JSON.stringify({ version: VERSION, link: {}, lan: {} }));
    } else {
      res.statusCode = 404;
      res.end('not here');
    }
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}
const release = (server) => new Promise((r) => server.close(r));

async function portIsFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

test('command line: help, version and malformed values', async () => {
  const home = freshHome();
  const cases = [
    { args: ['--help'], code: 0, stdout: /Use your phone as a text and image input device for this PC\./ },
    { args: ['--version'], code: 0, stdout: new RegExp(`quillBOARD ${V}`) },
    { args: ['--port', '70000'], code: 2, stderr: /--port/ },
    { args: ['--dashboard-port', '0x10'], code: 2, stderr: /--dashboard-port/ },
    { args: ['--no-such-option'], code: 2, stderr: /no-such-option/ },
  ];
  for (const c of cases) {
    const p = start(home, c.args, { withDisplay: false });
    const { code } = await p.exited;
    assert.equal(code, c.code, `${c.args}: ${p.out.stderr}`);
    if (c.stdout) assert.match(p.out.stdout, c.stdout);
    if (c.stderr) assert.match(p.out.stderr, c.stderr);
  }
  assert.ok(!existsSync(cfgFile(home)), 'a refused command line must not start anything');
});

test('normal start: banner, dashboard line, log file and a private encrypted config', async () => {
  const home = freshHome();
  const p = start(home, ['--dashboard-port', '0']);
  await p.waitFor(/dashboard: http:\/\/127\.0\.0\.1:(\d+)\/\n/);
  const port = Number(p.out.stdout.match(/dashboard: http:\/\/127\.0\.0\.1:(\d+)\//)[1]);
  assert.ok(port > 0, 'port 0 binds an ephemeral port, and that port is shown');
  assert.ok(!(await portIsFree(port)), 'the listener holds the port');
  await p.stop();

  assert.match(p.out.stdout, new RegExp(`^QUILLBOARD v${V}\\nPlatform: linux-x86_64\\n(Hostname: .*\\n)?Build date: \\d{8}-\\d{6}\\nProfile: release\\n\\ndashboard: `));
  assert.doesNotMatch(p.out.stdout, /INFO|CRITICAL/, 'no -v: no log line on the console');

  const log = todaysLog(home);
  assert.match(log, new RegExp(`^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] INFO: ---- quillBOARD ${V} starting: pid \\d+, args \\[--dashboard-port 0\\]\\n`));
  assert.match(log, /INFO: X11 session, desktop unknown\n/);
  assert.match(log, /INFO: issued a new device token\n/);

  assert.equal(statSync(cfgDir(home)).mode & 0o777, 0o700);
  assert.equal(statSync(cfgFile(home)).mode & 0o777, 0o600);
  const cfg = decryptConfig(cfgFile(home), LABEL);
  assert.match(cfg.token, /^[0-9a-f]{32}$/);
  assert.ok(!log.includes(cfg.token), 'the device token never reaches the log');
});

test('device token: kept after a post-update start, replaced at a plain start', async () => {
  const home = freshHome();
  const first = start(home, ['--dashboard-port', '0']);
  await first.waitFor(/dashboard: /);
  await first.stop();
  const token1 = decryptConfig(cfgFile(home), LABEL).token;

  const second = start(home, ['--dashboard-port', '0', '--post-update', '1234']);
  await second.waitFor(/dashboard: /);
  await second.stop();
  assert.equal(decryptConfig(cfgFile(home), LABEL).token, token1);

  const cfg = decryptConfig(cfgFile(home), LABEL);
  encryptConfig(cfgFile(home), LABEL, { ...cfg, new_token_when_start: false });
  const third = start(home, ['--dashboard-port', '0']);
  await third.waitFor(/dashboard: /);
  await third.stop();
  assert.equal(decryptConfig(cfgFile(home), LABEL).token, token1, 'kept when new token at every start is off');

  encryptConfig(cfgFile(home), LABEL, { ...cfg, new_token_when_start: true });
  const fourth = start(home, ['--dashboard-port', '0']);
  await fourth.waitFor(/dashboard: /);
  await fourth.stop();
  assert.notEqual(decryptConfig(cfgFile(home), LABEL).token, token1);
});

test('verbosity: -v shows CRITICAL lines only, -vv shows INFO too', async () => {
  const home = freshHome();
  const holder = await holdPort(28899, 'foreign');
  try {
    const v1 = start(home, ['-v', '--dashboard-port', '28899'], { withDisplay: false });
    assert.equal((await v1.exited).code, 1);
    assert.match(v1.out.stdout, /CRITICAL: 127\.0\.0\.1:28899 is held by another program/);
    assert.doesNotMatch(v1.out.stdout, /INFO/);

    const v2 = start(home, ['-vv', '--dashboard-port', '28899'], { withDisplay: false });
    assert.equal((await v2.exited).code, 1);
    assert.match(v2.out.stdout, new RegExp(`INFO: ---- quillBOARD ${V} starting`));
    assert.match(v2.out.stdout, /CRITICAL: /);
  } finally {
    await release(holder);
  }
});

test('instance claim: a foreign holder moves the run to 28899', async () => {
  const home = freshHome();
  const holder = await holdPort(5000, 'half-copy');
  try {
    const p = start(home, ['--dashboard-port', '5000']);
    await p.waitFor(/dashboard: http:\/\/127\.0\.0\.1:28899\/\n/);
    await p.stop();
    assert.match(todaysLog(home), /INFO: 127\.0\.0\.1:5000 is held by another program or another user's quillBOARD; using 28899 for this run\n/);
  } finally {
    await release(holder);
  }
});

test('instance claim: a running copy gets its dashboard opened, exit 0', async () => {
  const home = freshHome();
  const holder = await holdPort(5001, 'copy');
  try {
    const p = start(home, ['--dashboard-port', '5001'], { withDisplay: false });
    assert.equal((await p.exited).code, 0);
    assert.equal(await readWhenPresent(join(home, 'xdg-open.log')), 'http://127.0.0.1:5001/\n');
    assert.match(todaysLog(home), /INFO: quillBOARD is already running; opening http:\/\/127\.0\.0\.1:5001\/\n/);
    assert.doesNotMatch(p.out.stdout, /dashboard: /);
  } finally {
    await release(holder);
  }
});

test('instance claim: a running copy without xdg-open still exits 0', async () => {
  const home = freshHome();
  rmSync(join(home, 'bin', 'xdg-open'));
  const holder = await holdPort(5002, 'copy');
  try {
    const p = start(home, ['--dashboard-port', '5002'], { withDisplay: false, env: { PATH: join(home, 'bin') } });
    assert.equal((await p.exited).code, 0);
    assert.match(todaysLog(home), /INFO: cannot open a browser; the dashboard is at http:\/\/127\.0\.0\.1:5002\/\n/);
  } finally {
    await release(holder);
  }
});

test('instance claim: both ports held by other programs, exit 1', async () => {
  const home = freshHome();
  const a = await holdPort(5003, 'foreign');
  const b = await holdPort(28899, 'foreign');
  try {
    const p = start(home, ['--dashboard-port', '5003'], { withDisplay: false });
    assert.equal((await p.exited).code, 1);
    const text = "127.0.0.1:28899 is held by another program or another user's quillBOARD; set another dashboard port with --dashboard-port";
    assert.equal(p.out.stderr, text + '\n');
    assert.ok(todaysLog(home).includes(`CRITICAL: ${text}\n`));
  } finally {
    await release(a);
    await release(b);
  }
});

test('instance claim: --post-update waits until the old process lets go', async () => {
  const home = freshHome();
  const holder = await holdPort(5004, 'copy');
  const p = start(home, ['--dashboard-port', '5004', '--post-update', '1234']);
  await waitFor(() => /INFO: waiting for the pre-update process 1234 to exit\n/.test(todaysLog(home)),
    'the wait to begin');
  await release(holder);
  await p.waitFor(/dashboard: http:\/\/127\.0\.0\.1:5004\/\n/);
  await p.stop();
  const log = todaysLog(home);
  assert.match(log, /INFO: waiting for the pre-update process 1234 to exit\n/);
  assert.match(log, /INFO: took over 127\.0\.0\.1:5004 from the pre-update process\n/);
  assert.ok(!existsSync(join(home, 'xdg-open.log')));
});

test('stored port: 1023 is unusable, 1024 is used as stored', async () => {
  for (const [stored, expected] of [[1023, 28899], [1024, 1024]]) {
    const home = freshHome();
    encryptConfig(cfgFile(home), LABEL, { listen_port: stored });
    const p = start(home, []);
    await p.waitFor(new RegExp(`dashboard: http://127\\.0\\.0\\.1:${expected}/\\n`));
    await p.stop();
    const line = `dashboard port ${stored} in the config is unusable; using 28899`;
    assert.equal(todaysLog(home).includes(line), stored === 1023);
    assert.equal(decryptConfig(cfgFile(home), LABEL).listen_port, stored, 'the stored port stays');
  }
});

test('log folder: old files pruned, others kept; a blocked folder means no file log', async () => {
  const home = freshHome();
  const logs = join(cfgDir(home), 'logs');
  mkdirSync(logs, { recursive: true });
  const old = Date.now() / 1000 - 15 * 86400;
  for (const name of ['quillBOARD-250101.log', 'other-250101.log', 'quillBOARD-250101.txt']) {
    writeFileSync(join(logs, name), 'x');
    utimesSync(join(logs, name), old, old);
  }
  writeFileSync(join(logs, 'quillBOARD-250102.log'), 'recent');
  const p = start(home, ['--dashboard-port', '0']);
  await p.waitFor(/dashboard: /);
  await p.stop();
  assert.deepEqual(readdirSync(logs).filter((n) => n.includes('25010')).sort(),
    ['other-250101.log', 'quillBOARD-250101.txt', 'quillBOARD-250102.log']);

  const blocked = freshHome();
  mkdirSync(cfgDir(blocked), { recursive: true });
  writeFileSync(join(cfgDir(blocked), 'logs'), 'a file where the folder should be');
  const q = start(blocked, ['-vv', '--dashboard-port', '0']);
  await q.waitFor(/dashboard: /);
  await q.stop();
  assert.doesNotMatch(q.out.stdout, /starting: pid/, 'no file log, no start line');
  assert.match(q.out.stdout, /INFO: X11 session/, 'the console still follows -v');
});

test('no display: one line on standard error and in the log, exit 1, no config written', async () => {
  const home = freshHome();
  const p = start(home, ['--dashboard-port', '0'], { withDisplay: false });
  const { code } = await p.exited;
  assert.equal(code, 1);
  const line = 'no X display: quillBOARD needs an X11 session (DISPLAY is not set)';
  assert.equal(p.out.stderr, `${line}\n`);
  assert.doesNotMatch(p.out.stdout, /dashboard:/, 'no dashboard address');
  assert.match(todaysLog(home), new RegExp(`CRITICAL: ${escapeRegExp(line)}\n`));
  assert.doesNotMatch(todaysLog(home), /panic/);
  // Only the day's log: no config, no token.
  assert.ok(!existsSync(cfgFile(home)), 'no config file');
  assert.deepEqual(readdirSync(cfgDir(home)), ['logs']);
});

test('closed standard descriptors: nothing written twice, log lines keep their format', async () => {
  const home = freshHome();
  // The shell closes 1 and 2 before it becomes the program.
  const p = startProcess('sh', ['-c', 'exec "$0" --dashboard-port 0 -vv >&- 2>&-', process.env.QB_BIN], {
    env: programEnv(home, { display }),
  });
  try {
    const t0 = Date.now();
    while (!/INFO: issued a new device token\n/.test(todaysLog(home))) {
      assert.ok(Date.now() - t0 < 60000, `no start in the log: ${todaysLog(home)}`);
      assert.equal(p.child.exitCode, null, `exited early: ${todaysLog(home)}`);
      await sleep(20);
    }
  } finally {
    await p.stop();
  }
  const log = todaysLog(home);
  assert.equal(log.match(/starting: pid/g).length, 1, log);
  assert.doesNotMatch(log, /QUILLBOARD v|dashboard: http/, 'console output stays out of the log');
  for (const line of log.split('\n').filter(Boolean)) {
    assert.match(line, /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|CRITICAL): /);
  }
});

test('instance claim: a bind failure other than "in use" ends the start, exit 1', async () => {
  const home = freshHome();
  // Without root a port below 1024 cannot be bound: "permission denied",
  // after which no other port is tried.
  spawnSync('chown', ['-R', '65534:65534', home]);
  const p = startProcess('setpriv',
    ['--reuid=65534', '--regid=65534', '--clear-groups', process.env.QB_BIN, '--dashboard-port', '81'],
    { env: programEnv(home) });
  const { code } = await p.exited;
  const text = 'cannot bind 127.0.0.1:81: Permission denied';
  assert.equal(p.out.stderr, text + '\n');
  assert.equal(code, 1);
  assert.ok(todaysLog(home).includes(`CRITICAL: ${text}\n`));
  assert.doesNotMatch(todaysLog(home), /using 28899/, 'no fallback after such a failure');
});

test('--quit: nobody on the port exits 1', async () => {
  const home = freshHome();
  const p = start(home, ['--quit', '--port', '5006'], { withDisplay: false });
  assert.equal((await p.exited).code, 1);
  assert.equal(p.out.stdout, 'quillBOARD is not running on 127.0.0.1:5006\n');
});

test('--uninstall-cleanup: removes our autostart entry, leaves others, exits 0', async () => {
  const entry = (home) => join(home, '.config', 'autostart', 'quillBOARD.desktop');
  const ours = `[Desktop Entry]\nType=Application\nName=quillBOARD\nExec="${realpathSync(process.env.QB_BIN)}"\n`;
  const cases = [
    { what: 'our entry', text: ours, removed: true },
    { what: "another program's entry", text: '[Desktop Entry]\nType=Application\nExec="/usr/bin/other"\n', removed: false },
    { what: 'no entry', text: null, removed: false },
  ];
  for (const c of cases) {
    const home = freshHome();
    if (c.text !== null) {
      mkdirSync(join(home, '.config', 'autostart'), { recursive: true });
      writeFileSync(entry(home), c.text);
    }
    const p = start(home, ['--uninstall-cleanup'], { withDisplay: false });
    assert.equal((await p.exited).code, 0, c.what);
    assert.equal(existsSync(entry(home)), c.text !== null && !c.removed, c.what);
    assert.equal(todaysLog(home).includes(`INFO: removed ${entry(home)}\n`), c.removed, c.what);
  }
});
