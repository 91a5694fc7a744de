// Self-update of the whole program: a check stages a newer build beside the
// program (its archive reached through an https redirect), the idle restart
// starts it with --post-update, the new copy takes over the dashboard port and
// removes what the update left; a failed check leaves the installed program
// as it was; a redirect to plain http is refused; a new build that does not
// start is taken out again and the old copy runs on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startXvfb, todaysLog } from '../../support/desktop.mjs';
import { escapeRegExp, makeHome, programEnv, programVersion, sleep, startProcess, waitFor } from '../../support/process.mjs';

const VERSION = programVersion();
const [major, minor, patch] = VERSION.split('.').map(Number);
const NEWER = `${major}.${minor}.${patch + 1}`;
const buildHost = process.env.QB_UPDATE_HOST;
assert.ok(process.env.QB_BIN && buildHost, 'QB_BIN and QB_UPDATE_HOST must be set');
// The build's own host is a placeholder under .invalid, which never checks:
// the program is pointed at a stand-in of another name (a test build's
// QB_TEST_UPDATE_HOST); both names lead to the stand-in here.
const [buildHostName, hostPort = '443'] = buildHost.split(':');
const hostName = 'updates.quillboard.test';
const updateHost = hostPort === '443' ? hostName : `${hostName}:${hostPort}`;
const placeholderBuild = /(^|\.)invalid\.?$/i.test(buildHostName);

let work;
let xvfb;
let server;
let pki;
const routes = new Map(); // path -> () => { status, body }

// Refuses to touch /etc/hosts unless this process has network and mount
// namespaces of its own (in_netns.sh).
function assertPrivateNamespaces() {
  const outer = (process.env.QB_OUTER_NS ?? '').split(' ');
  for (const ns of ['net', 'mnt']) {
    const own = readlinkSync(`/proc/self/ns/${ns}`);
    if (outer.length < 2 || outer.includes(own)) throw new Error(`not in a private ${ns} namespace`);
  }
}

function makePki(dir) {
  mkdirSync(dir, { recursive: true });
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=quillBOARD update test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  ssl('req', ...ec, '-keyout', 'key.pem', '-out', 'host.csr', '-subj', `/CN=${hostName}`);
  writeFileSync(join(dir, 'ext.cnf'),
    `subjectAltName=DNS:${hostName}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  ssl('x509', '-req', '-in', 'host.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'cert.pem', '-days', '2', '-extfile', 'ext.cnf');
  return { ca: join(dir, 'ca.pem'), cert: join(dir, 'cert.pem'), key: join(dir, 'key.pem') };
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

before(async () => {
  assertPrivateNamespaces();
  work = mkdtempSync(join(tmpdir(), 'qb-update-'));
  const hosts = join(work, 'hosts');
  writeFileSync(hosts, `127.0.0.1 localhost\n::1 localhost\n127.0.0.1 ${hostName}\n127.0.0.1 ${buildHostName}\n`);
  execFileSync('mount', ['--bind', hosts, '/etc/hosts']);
  pki = makePki(join(work, 'pki'));
  server = https.createServer({ cert: readFileSync(pki.cert), key: readFileSync(pki.key) }, (req, res) => {
    const route = routes.get(req.url);
    const { status, body, headers = {} } = route ? route() : { status: 404, body: 'not here' };
    res.writeHead(status, { 'content-length': Buffer.byteLength(body), ...headers });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(Number(hostPort), '127.0.0.1', resolve));
  xvfb = await startXvfb();
});

after(() => {
  server?.close();
  xvfb?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The same bytes with every copy of one version text replaced by another of
// the same length: the "newer" build answers --version with its own version.
function withVersion(bytes, from, to) {
  assert.equal(from.length, to.length, 'the test build keeps the length of the version text');
  const out = Buffer.from(bytes);
  const a = Buffer.from(from);
  const b = Buffer.from(to);
  for (let i = out.indexOf(a); i !== -1; i = out.indexOf(a, i + b.length)) b.copy(out, i);
  return out;
}

// A program folder with a copy of the program (without its debug data, which
// only makes the archive slow to build), and the bytes of a "newer" build: the
// same program with the newer version in it and a marker after its end (or
// other bytes, when given).
function programFolder(name, newerBytes) {
  const dir = join(work, name);
  mkdirSync(dir);
  const program = join(dir, 'quillBOARD');
  execFileSync('objcopy', ['--strip-all', process.env.QB_BIN, program]);
  const installed = readFileSync(program);
  const newer = newerBytes ?? Buffer.concat([withVersion(installed, VERSION, NEWER),
    Buffer.from(`\nquillBOARD test build ${NEWER}\n`)]);
  const src = join(dir, 'archive-src');
  mkdirSync(src);
  writeFileSync(join(src, 'quillBOARD'), newer, { mode: 0o755 });
  const archivePath = join(dir, 'build.7z');
  execFileSync('7zz', ['a', '-t7z', '-bd', '-mf=BCJ2', archivePath, 'quillBOARD'], { cwd: src, stdio: 'pipe' });
  return { dir, program, installed, newer, archive: readFileSync(archivePath) };
}

function manifest(asset) {
  return JSON.stringify({
    quillBOARD: [{ platform: 'linux-x86_64', profile: 'release', ...asset }],
  });
}

// The manifest names the archive through a redirect (as release storage does)
// to `redirectTo`, by default the archive's own https URL.
function offer({ archive, checksum, version = NEWER, redirectTo }) {
  const archiveUrl = `https://${updateHost}/releases/${version}`;
  const target = redirectTo ?? `https://${updateHost}/builds/${version}.7z`;
  routes.set(`/releases/${version}`, () => ({ status: 302, body: '', headers: { location: target } }));
  let served = 0;
  routes.set('/quillBoard/manifest.json', () => ({
    status: 200,
    // Offered once: a copy started after the update finds nothing newer.
    body: manifest({ version: served++ === 0 ? version : VERSION, download_url: archiveUrl, checksum }),
  }));
  routes.set(`/builds/${version}.7z`, () => ({ status: 200, body: archive }));
}

const messages = (home) => todaysLog(home)
  .split('\n')
  .map((l) => /^\[[^\]]+\] (?:INFO|CRITICAL): (.*)$/.exec(l)?.[1])
  .filter((m) => m !== undefined);

async function waitLog(home, re, ms = 30000) {
  return waitFor(() => messages(home).find((m) => re.test(m)), `a log line matching ${re}\n${todaysLog(home)}`, ms);
}

function startFrom(program, home, port, { buildsOwnHost = false } = {}) {
  return startProcess(program, ['--dashboard-port', String(port)], {
    env: programEnv(home, {
      display: xvfb.display,
      env: {
        SSL_CERT_FILE: pki.ca,
        SSL_CERT_DIR: join(home, 'no-certs'),
        QB_TEST_UPDATE_FIRST_CHECK_MS: '0',
        ...(buildsOwnHost ? {} : { QB_TEST_UPDATE_HOST: updateHost }),
      },
    }),
  });
}

const alive = (pid) => existsSync(`/proc/${pid}`) && !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));

test('a staged build replaces the program, restarts into it and is cleaned up at its start', async () => {
  const f = programFolder('installed');
  offer({ archive: f.archive, checksum: `sha256:${sha256(f.newer)}` });
  const home = makeHome('qb-update-home-');
  const port = 28901;
  const old = startFrom(f.program, home, port);
  let newPid;
  try {
    const P = escapeRegExp(f.program);
    await waitLog(home, new RegExp(`^auto-update on: https://${escapeRegExp(updateHost)}/quillBoard/manifest\\.json `));
    await waitLog(home, new RegExp(`^version ${escapeRegExp(NEWER)} installed at ${P}; previous version kept at ${P}\\.old$`));
    const restart = await waitLog(home, new RegExp(`^restarting into version ${escapeRegExp(NEWER)} \\(pid (\\d+)\\)$`));
    newPid = Number(/\(pid (\d+)\)/.exec(restart)[1]);

    // The old copy leaves through its UI loop.
    const { code } = await old.exited;
    assert.equal(code, 0);

    // The new copy was told who it replaces, took over the port and removed the leftovers.
    const args = readFileSync(`/proc/${newPid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    assert.deepEqual(args.slice(1), ['--dashboard-port', String(port), '--post-update', String(old.child.pid)]);
    await waitLog(home, new RegExp(`^waiting for the pre-update process ${old.child.pid} to exit$`));
    await waitLog(home, new RegExp(`^took over 127\\.0\\.0\\.1:${port} from the pre-update process$`));
    await waitLog(home, new RegExp(`^removed ${P}\\.old \\(the previous version\\)$`));
    const info = await fetch(`http://127.0.0.1:${port}/api/info`);
    assert.equal(info.status, 200);

    assert.ok(readFileSync(f.program).equals(f.newer), 'the program path holds the new build');
    assert.equal(existsSync(`${f.program}.old`), false);
    assert.equal(existsSync(join(f.dir, 'update')), false);
    // The new copy's own check finds nothing newer.
    await waitLog(home, /^no newer build for linux-x86_64 release /);
  } finally {
    await old.stop();
    if (newPid && alive(newPid)) {
      process.kill(newPid, 'SIGTERM');
      await waitFor(() => !alive(newPid), `pid ${newPid} to end`, 15000).catch(() => process.kill(newPid, 'SIGKILL'));
    }
  }
});

test('a build whose checksum differs is not installed and the program runs on', async () => {
  const f = programFolder('mismatch');
  offer({ archive: f.archive, checksum: sha256(Buffer.from('something else')) });
  // A folder named "update" beside the program that holds a user's file: the
  // start-up clean-up takes only what an update made and keeps the rest.
  mkdirSync(join(f.dir, 'update'));
  writeFileSync(join(f.dir, 'update', 'notes.txt'), 'mine');
  // What a staging killed before its install leaves: the staged build and
  // the record naming it; and a user's file that merely looks like one.
  writeFileSync(join(f.dir, 'update', `quillBOARD-${NEWER}`), 'a staged build');
  writeFileSync(join(f.dir, 'update', '.quillBOARD-staging'), `quillBOARD-${NEWER}`);
  writeFileSync(join(f.dir, 'update', 'quillBOARD-backup.tar.gz'), 'my backup');
  const home = makeHome('qb-update-home-');
  const port = 28902;
  const p = startFrom(f.program, home, port);
  try {
    await waitLog(home, new RegExp(`^kept notes\\.txt in ${escapeRegExp(join(f.dir, 'update'))}: an update did not make it$`));
    assert.equal(readFileSync(join(f.dir, 'update', 'notes.txt'), 'utf8'), 'mine');
    assert.equal(existsSync(join(f.dir, 'update', `quillBOARD-${NEWER}`)), false);
    assert.equal(existsSync(join(f.dir, 'update', '.quillBOARD-staging')), false);
    assert.equal(readFileSync(join(f.dir, 'update', 'quillBOARD-backup.tar.gz'), 'utf8'), 'my backup');
    const failed = await waitLog(home, /^update check failed: /);
    assert.match(failed, new RegExp(`^update check failed: binary SHA-256 mismatch: got ${sha256(f.newer)}, expected `));
    assert.ok(readFileSync(f.program).equals(f.installed), 'the program file is unchanged');
    assert.equal(existsSync(`${f.program}.old`), false);
    assert.equal(messages(home).some((m) => m.startsWith('restarting into')), false);
    const info = await fetch(`http://127.0.0.1:${port}/api/info`);
    assert.equal(info.status, 200);
  } finally {
    await p.stop();
  }
});

test('a redirect from https to plain http is refused', async () => {
  const f = programFolder('plain-redirect');
  offer({
    archive: f.archive,
    checksum: sha256(f.newer),
    redirectTo: `http://${updateHost}/builds/${NEWER}.7z`,
  });
  const home = makeHome('qb-update-home-');
  const port = 28903;
  const p = startFrom(f.program, home, port);
  try {
    await waitLog(home, new RegExp(
      `^update check failed: refusing http://${escapeRegExp(updateHost)}/builds/${escapeRegExp(NEWER)}\\.7z: not an https URL$`));
    assert.ok(readFileSync(f.program).equals(f.installed), 'the program file is unchanged');
  } finally {
    await p.stop();
  }
});

test('a new build that exits at once is run before it is installed and never reaches the program path', async () => {
  const f = programFolder('broken', Buffer.from('#!/bin/sh\nexit 1\n'));
  offer({ archive: f.archive, checksum: sha256(f.newer) });
  const home = makeHome('qb-update-home-');
  const port = 28904;
  const p = startFrom(f.program, home, port);
  try {
    await waitLog(home, new RegExp(`^update check failed: the new build does not start \\(it answered --version with "" and exit status: 1, not "quillBOARD ${escapeRegExp(NEWER)}"\\); it was not installed$`), 60000);
    assert.ok(readFileSync(f.program).equals(f.installed), 'the program file never changed');
    assert.equal(existsSync(`${f.program}.old`), false);
    assert.equal(existsSync(join(f.dir, 'update', `quillBOARD-${NEWER}`)), false, 'the staged build is gone');
    assert.equal(messages(home).some((m) => m.startsWith('restarting into') || m.includes('installed at')), false);
    const info = await fetch(`http://127.0.0.1:${port}/api/info`);
    assert.equal(info.status, 200);
  } finally {
    await p.stop();
  }
});

test('a build with the placeholder update host never checks and says so once', { skip: !placeholderBuild }, async () => {
  const f = programFolder('placeholder');
  let asked = 0;
  routes.set('/quillBoard/manifest.json', () => {
    asked++;
    return { status: 200, body: '{"quillBOARD":[]}' };
  });
  const home = makeHome('qb-update-home-');
  const port = 28905;
  const p = startFrom(f.program, home, port, { buildsOwnHost: true });
  try {
    await waitLog(home, /^auto-update is off: this build has no update host$/);
    // A check would have come at once (the first wait is 0 here).
    await sleep(1000);
    assert.equal(asked, 0, 'no manifest request');
    const lines = messages(home);
    assert.equal(lines.filter((m) => m === 'auto-update is off: this build has no update host').length, 1);
    assert.equal(lines.some((m) => m.startsWith('auto-update on') || m.startsWith('update check failed')), false);
  } finally {
    await p.stop();
  }
});
