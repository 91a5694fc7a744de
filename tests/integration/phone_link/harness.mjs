// Whole-process harness for the phone link: the real quillBOARD under Xvfb
// with a temporary HOME, the real quillboard-relay with a test PKI, and the
// phone simulator. Meant to run inside `unshare -n -m` (see CMakeLists.txt):
// the build's relay host is made to answer on loopback there, by a private
// /etc/hosts for a name or a loopback address for an IP literal.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync, readlinkSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { todaysLog } from '../../support/desktop.mjs';
import { jsonLines, makeHome, startProcess, startProgram as startProgramIn, waitFor } from '../../support/process.mjs';
import { encryptConfig, decryptConfig } from '../startup/qbconfig.mjs';

export { startXvfb, todaysLog } from '../../support/desktop.mjs';
export { sleep, waitFor } from '../../support/process.mjs';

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

// quillboard-relay on the relay host's address and port; its output is kept.
export async function startRelay(pki, listenIp, workDir, { threads = 2, extraArgs = [] } = {}) {
  const ep = relayEndpoint();
  const relay = startProcess(env.relayBin, [
    '--cert', pki.cert, '--key', pki.key,
    '--listen', `${listenIp}:${ep.port}`,
    '--public-origin', `https://${ep.text}`,
    '--secret-file', join(workDir, 'relay-secret'),
    '--threads', String(threads),
    ...extraArgs,
  ]);
  await relay.waitFor(/listening on/, { stream: 'text', ms: 10000 });
  return relay;
}

export const testToken = '5e6f0a1b2c3d4e5f60718293a4b5c6d7';

// A HOME whose config has a known token that is kept at start.
export function freshHome(settings = {}) {
  const home = makeHome('qb-link-');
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
// The history as stored: its own file, or the config file's key until then.
export const historyFile = (home) => join(home, '.config', 'quillBOARD', 'quillBOARD.history');
export const readHistory = (home) =>
  existsSync(historyFile(home)) ? decryptConfig(historyFile(home), env.label) : readConfig(home).history;

// The program's INFO and CRITICAL messages, without the time stamp.
export function logMessages(home) {
  return todaysLog(home)
    .split('\n')
    .map((l) => /^\[[^\]]+\] (?:INFO|CRITICAL): (.*)$/.exec(l)?.[1])
    .filter((m) => m !== undefined);
}

// Waits until the log holds `count` messages matching `re`; returns them.
export async function waitLog(home, re, count = 1, ms = 60000) {
  return waitFor(() => {
    const hits = logMessages(home).filter((m) => re.test(m));
    return hits.length >= count ? hits : null;
  }, `${count} log line(s) matching ${re}\n${todaysLog(home)}`, ms);
}

// The program trusting the test CA alone.
export function startProgram(home, display, pki) {
  return startProgramIn(home, [], {
    display,
    env: {
      SSL_CERT_FILE: pki.ca,
      SSL_CERT_DIR: join(home, 'no-certs'),
      ...(process.env.QUILLBOARD_WORKER_THREADS ? { QUILLBOARD_WORKER_THREADS: process.env.QUILLBOARD_WORKER_THREADS } : {}),
    },
  });
}

// The channel of the program's relay session, once its socket is open. A
// phone that comes between the registration and the socket is turned away
// (4002); the page tries again later, the simulator does not.
export async function openChannel(home, count = 1) {
  const lines = await waitLog(home, /^registered channel (\S+) on /, count);
  await waitLog(home, /^relay socket open; waiting for a phone$/, count);
  return /^registered channel (\S+) /.exec(lines[count - 1])[1];
}

// Bytes waiting unread in the receive queues of `pid`'s TCP sockets.
export function unreadBytes(pid) {
  let total = 0;
  for (const line of execFileSync('ss', ['-tnpH']).toString().split('\n')) {
    if (!line.includes(`pid=${pid},`)) continue;
    total += Number(line.trim().split(/\s+/)[1]);
  }
  return total;
}

// The phone simulator: JSON commands in, JSON events out.
// `origin` (say ws://10.0.0.2:28899) sends it to a LAN listener instead of
// the relay.
export function startPhone({ ca, channel, token, urlTime = Date.now(), origin }) {
  const ep = relayEndpoint();
  const url = `${origin ?? `wss://${ep.text}`}/channelByPhone?id=${encodeURIComponent(channel)}` +
    `&token=${encodeURIComponent(token)}&urlTime=${urlTime}`;
  const tls = url.startsWith('wss://') ? ['--ca', ca] : [];
  const sim = startProcess(env.phoneSim, ['run', ...tls, '--url', url, '--token', token], {
    stdin: 'pipe',
  });
  const events = jsonLines(sim.child.stdout);
  let cursor = 0;
  return {
    events,
    pid: sim.child.pid,
    send(cmd) {
      sim.child.stdin.write(JSON.stringify(cmd) + '\n');
    },
    // The next event after the previous match that satisfies `pred`.
    async next(pred, what = 'an event', ms = 60000) {
      return waitFor(() => {
        for (let i = cursor; i < events.length; i++) {
          if (pred(events[i])) {
            cursor = i + 1;
            return events[i];
          }
        }
        return null;
      // The events as they are when the wait gives up, not when it began.
      }, () => `${what}; events so far: ${JSON.stringify(events.slice(cursor))} ${sim.out.stderr}`, ms);
    },
    async stop() {
      return (await sim.stop()).code;
    },
  };
}

export const secure = (op) => (e) => e.event === 'secure' && e.op === op;

export async function postDashboard(path, port = 28899) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, { method: 'POST' });
  return { status: res.status, body: await res.text() };
}

// A local program on /api/wsPhone that reads every text message at once and
// keeps its size and SHA-256 (and the text itself up to 64 KiB).
export function localClient(port = 28899) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    const client = { messages: [], closed: false, socket: s };
    let head = '';
    let opened = false;
    let buf = Buffer.alloc(0);
    let hash = null;
    let size = 0;
    let parts = [];
    const onFrames = () => {
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf.length < at + len) return;
        const opcode = buf[0] & 0x0f;
        const fin = (buf[0] & 0x80) !== 0;
        const payload = buf.subarray(at, at + len);
        buf = buf.subarray(at + len);
        if (opcode === 8) {
          client.closed = true;
          continue;
        }
        if (opcode !== 1 && opcode !== 0) continue;
        if (opcode === 1) {
          hash = createHash('sha256');
          size = 0;
          parts = [];
        }
        hash.update(payload);
        size += payload.length;
        if (size <= 64 * 1024) parts.push(Buffer.from(payload));
        if (fin) {
          client.messages.push({
            size,
            sha256: hash.digest('hex'),
            text: size <= 64 * 1024 ? Buffer.concat(parts).toString('utf8') : undefined,
          });
          hash = null;
        }
      }
    };
    s.on('connect', () => s.write(
      `GET /api/wsPhone HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: Upgrade\r\n` +
      'Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'));
    s.on('data', (d) => {
      if (!opened) {
        head += d.toString('latin1');
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!head.startsWith('HTTP/1.1 101 ')) {
          reject(new Error(head));
          return;
        }
        opened = true;
        buf = Buffer.from(head.slice(end + 4), 'latin1');
        resolve(client);
      } else {
        buf = buf.length ? Buffer.concat([buf, d]) : d;
      }
      onFrames();
    });
    s.on('close', () => { client.closed = true; });
    s.on('error', (e) => { if (!opened) reject(e); });
  });
}

export const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

// The process's peak resident memory so far (VmHWM), in MiB.
export const peakMiB = (pid) =>
  Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
