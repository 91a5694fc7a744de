// Whole-process harness for the phone link: the real quillBOARD under Xvfb
// with a temporary HOME, the real quillboard-relay with a test PKI, and the
// phone simulator. Meant to run inside `unshare -n -m` (see CMakeLists.txt):
// the build's relay host is made to answer on loopback there, by a private
// /etc/hosts for a name or a loopback address for an IP literal.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { encryptConfig, decryptConfig } from '../startup/qbconfig.mjs';

export const env = {
  bin: process.env.QB_BIN,
  relayBin: process.env.QB_RELAY_BIN,
  phoneSim: process.env.QB_PHONE_SIM,
  relayHosts: process.env.QB_RELAY_HOSTS,
  label: process.env.QB_MACHINE_KEY_LABEL,
};
for (const [k, v] of Object.entries(env)) {
  if (!v) throw new Error(`environment value for ${k} is missing`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The relay host as the program computes it: the first entry, trimmed.
export function relayEndpoint() {
  const first = env.relayHosts.split(',')[0].trim() || env.relayHosts;
  const m = /^(.*?)(?::(\d+))?$/.exec(first);
  const host = m[1];
  const port = m[2] ? Number(m[2]) : 443;
  const isIp = /^\d+\.\d+\.\d+\.\d+$/.test(host);
  return { text: first, host, port, isIp };
}

// Refuses to touch /etc/hosts or addresses unless this process has network
// and mount namespaces of its own.
function assertPrivateNamespaces() {
  const outer = (process.env.QB_OUTER_NS ?? '').split(' ');
  for (const ns of ['net', 'mnt']) {
    const own = readlinkSync(`/proc/self/ns/${ns}`);
    if (outer.length < 2 || outer.includes(own)) {
      throw new Error(`not in a private ${ns} namespace: run through in_netns.sh`);
    }
  }
}

// Makes the relay host answer on this namespace's loopback. Returns the
// address the relay must listen on.
export function routeRelayHostToLoopback(workDir) {
  assertPrivateNamespaces();
  const ep = relayEndpoint();
  if (ep.isIp) {
    if (!ep.host.startsWith('127.')) execFileSync('ip', ['addr', 'add', `${ep.host}/32`, 'dev', 'lo']);
    return ep.host;
  }
  const hosts = join(workDir, 'hosts');
  writeFileSync(hosts, `127.0.0.1 localhost\n::1 localhost\n127.0.0.1 ${ep.host}\n`);
  execFileSync('mount', ['--bind', hosts, '/etc/hosts']);
  return '127.0.0.1';
}

export function makePki(dir) {
  mkdirSync(dir, { recursive: true });
  execFileSync(env.phoneSim, ['make-pki', dir, relayEndpoint().host, 'localhost']);
  return { ca: join(dir, 'ca.pem'), cert: join(dir, 'cert.pem'), key: join(dir, 'key.pem') };
}

import { todaysLog } from '../../support/desktop.mjs';

export { startXvfb, todaysLog } from '../../support/desktop.mjs';

// quillboard-relay on the relay host's address and port; its output is kept.
export async function startRelay(pki, listenIp, workDir, { threads = 2, extraArgs = [] } = {}) {
  const ep = relayEndpoint();
  const child = spawn(env.relayBin, [
    '--cert', pki.cert, '--key', pki.key,
    '--listen', `${listenIp}:${ep.port}`,
    '--public-origin', `https://${ep.text}`,
    '--secret-file', join(workDir, 'relay-secret'),
    '--threads', String(threads),
    ...extraArgs,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { text: '' };
  child.stdout.on('data', (d) => (out.text += d));
  child.stderr.on('data', (d) => (out.text += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const t0 = Date.now();
  while (!/listening on/.test(out.text)) {
    if (child.exitCode !== null) throw new Error(`relay exited: ${out.text}`);
    if (Date.now() - t0 > 10000) throw new Error(`relay did not start: ${out.text}`);
    await sleep(20);
  }
  return {
    out,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

export const testToken = '5e6f0a1b2c3d4e5f60718293a4b5c6d7';

// A HOME whose config has a known token that is kept at start.
export function freshHome(settings = {}) {
  const home = mkdtempSync(join(tmpdir(), 'qb-link-'));
  const bin = join(home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  encryptConfig(configFile(home), env.label, {
    token: testToken,
    new_token_when_start: false,
    listen_port: 28899,
    output_mode: 2,
    lang: 'en',
    ...settings,
  });
  return home;
}

export const configFile = (home) => join(home, '.config', 'quillBOARD', 'quillBOARD.cfg');
export const readConfig = (home) => decryptConfig(configFile(home), env.label);

// The program's INFO and CRITICAL messages, without the time stamp.
export function logMessages(home) {
  return todaysLog(home)
    .split('\n')
    .map((l) => /^\[[^\]]+\] (?:INFO|CRITICAL): (.*)$/.exec(l)?.[1])
    .filter((m) => m !== undefined);
}

export async function waitFor(check, what, ms = 15000) {
  const t0 = Date.now();
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Waits until the log holds `count` messages matching `re`; returns them.
export async function waitLog(home, re, count = 1, ms = 15000) {
  return waitFor(() => {
    const hits = logMessages(home).filter((m) => re.test(m));
    return hits.length >= count ? hits : null;
  }, `${count} log line(s) matching ${re}\n${todaysLog(home)}`, ms);
}

export function startProgram(home, display, pki) {
  const child = spawn(env.bin, [], {
    env: {
      PATH: `${join(home, 'bin')}:${process.env.PATH}`,
      HOME: home,
      DISPLAY: display,
      LANG: 'en_US.UTF-8',
      TZ: 'UTC',
      SSL_CERT_FILE: pki.ca,
      SSL_CERT_DIR: join(home, 'no-certs'),
      ...(process.env.QUILLBOARD_WORKER_THREADS ? { QUILLBOARD_WORKER_THREADS: process.env.QUILLBOARD_WORKER_THREADS } : {}),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return {
    child,
    out,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// The phone simulator: JSON commands in, JSON events out.
export function startPhone({ ca, channel, token, urlTime = Date.now() }) {
  const ep = relayEndpoint();
  const url = `wss://${ep.text}/channelByPhone?id=${encodeURIComponent(channel)}` +
    `&token=${encodeURIComponent(token)}&urlTime=${urlTime}`;
  const child = spawn(env.phoneSim, ['run', '--ca', ca, '--url', url, '--token', token], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const events = [];
  let pending = '';
  let stderr = '';
  child.stdout.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      events.push(JSON.parse(pending.slice(0, nl)));
      pending = pending.slice(nl + 1);
    }
  });
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  let cursor = 0;
  return {
    events,
    send(cmd) {
      child.stdin.write(JSON.stringify(cmd) + '\n');
    },
    // The next event after the previous match that satisfies `pred`.
    async next(pred, what = 'an event', ms = 15000) {
      return waitFor(() => {
        for (let i = cursor; i < events.length; i++) {
          if (pred(events[i])) {
            cursor = i + 1;
            return events[i];
          }
        }
        return null;
      }, `${what}; events so far: ${JSON.stringify(events.slice(cursor))} ${stderr}`, ms);
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

export const secure = (op) => (e) => e.event === 'secure' && e.op === op;

export async function postDashboard(path, port = 28899) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, { method: 'POST' });
  return { status: res.status, body: await res.text() };
}
