// Hostile relays against the real program: a stand-in for the relay service,
// written here, that registers a channel and then floods the computer's
// socket with PhoneConnected while never reading it. Every PhoneConnected
// asks for a HELLO that can only queue up; the program must end the session
// at its cap, keep its memory bounded and its log small, and come back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  routeRelayHostToLoopback, makePki, startXvfb, freshHome, startProgram, waitLog, logMessages,
  todaysLog, relayEndpoint, waitFor,
} from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'qb-hostile-relay-'));
let listenIp, pki, xvfb, relay, home, program;

// Registers channel "c1" and accepts every /channel upgrade; each accepted
// socket is flooded with PhoneConnected and never read.
function startFloodingRelay() {
  const sockets = new Set();
  const stats = { opened: 0, framesSent: 0 };
  const server = createServer({ cert: readFileSync(pki.cert), key: readFileSync(pki.key) }, (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let head = '';
    const onData = (d) => {
      head += d.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      const target = head.split(' ')[1] ?? '';
      if (!target.startsWith('/channel?')) {
        const body = JSON.stringify({ channel: 'c1' });
        socket.end(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
        return;
      }
      const key = /\r\nsec-websocket-key: *([^\r]+)/i.exec(head)?.[1] ?? '';
      const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      socket.pause(); // never read again: the program's frames can only pile up
      stats.opened += 1;
      // 4096 unmasked binary messages of [0x00, 0x10] per write.
      const chunk = Buffer.alloc(4 * 4096);
      for (let i = 0; i < 4096; i++) chunk.set([0x82, 0x02, 0x00, 0x10], 4 * i);
      const flood = () => {
        while (!socket.destroyed) {
          stats.framesSent += 4096;
          if (!socket.write(chunk)) {
            socket.once('drain', flood);
            return;
          }
        }
      };
      flood();
    };
    socket.on('data', onData);
  });
  const ep = relayEndpoint();
  return new Promise((resolve) => server.listen(ep.port, listenIp, () => resolve({
    stats,
    stop: () => new Promise((r) => {
      for (const s of sockets) s.destroy();
      server.close(() => r());
    }),
  })));
}

const vmRssKiB = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

before(async () => {
  listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  xvfb = await startXvfb();
  home = freshHome();
});

after(async () => {
  await program?.stop();
  await relay?.stop();
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a relay that never reads: the session ends at the cap, memory and log stay small', async () => {
  relay = await startFloodingRelay();
  const startedAt = Date.now();
  program = startProgram(home, xvfb.display, pki);
  const pid = program.child.pid;
  await waitLog(home, /^registered channel c1 /);
  const before = vmRssKiB(pid);

  // Memory is sampled until the session has ended (the line is the signal),
  // then through a second session: a bound shows as the second costing no
  // more than the first, where an unbounded queue grows on and on.
  const overFull = /^relay: the relay is not taking frames: more than 100663296 bytes wait to be sent$/;
  const sessionsEnded = () => logMessages(home).filter((m) => overFull.test(m)).length;
  let peak = before;
  const sample = () => { peak = Math.max(peak, vmRssKiB(pid)); };
  await waitFor(() => { sample(); return sessionsEnded() >= 1; },
    `the session to end at the cap\n${todaysLog(home)}`, 240000);
  const firstPeak = peak;
  await waitFor(() => { sample(); return sessionsEnded() >= 2; },
    `the second session to end at the cap\n${todaysLog(home)}`, 240000);
  assert.ok(relay.stats.opened >= 2, 'the client came back');

  const firstMiB = (firstPeak - before) / 1024;
  const secondMiB = (peak - firstPeak) / 1024;
  // The cap is 96 MiB of queued frames (counted with 64 bytes of overhead
  // each, about what a small frame costs); the rest is the allocator's slack.
  assert.ok(firstMiB < 192, `the first session grew the program by ${firstMiB.toFixed(1)} MiB`);
  assert.ok(secondMiB < 24, `the second session grew it by ${secondMiB.toFixed(1)} MiB more`);
  assert.ok(relay.stats.framesSent > 100000, `the relay sent ${relay.stats.framesSent} frames`);
  console.log(`# growth of the program: first session ${firstMiB.toFixed(1)} MiB, second ${secondMiB.toFixed(1)} MiB more`);

  // The log folds each repeated line into at most two lines per burst: the
  // first one and its count. A burst lasts 10 s or until the session ends, so
  // a slow machine writes more of them; what must not grow is the number per
  // burst, however many PhoneConnected frames arrive.
  const msgs = logMessages(home);
  const bursts = Math.ceil((Date.now() - startedAt) / 10000) + sessionsEnded() + 1;
  assert.equal(msgs.filter((m) => overFull.test(m)).length >= 1, true);
  const joined = msgs.filter((m) => m.startsWith('a phone joined the channel'));
  assert.ok(joined.length <= 2 * bursts,
    `PhoneConnected lines: ${joined.length} in ${bursts} bursts\n${joined.join('\n')}`);
  assert.ok(joined.some((m) => / \(repeated \d+ more times\)$/.test(m)), joined.join('\n'));
  // A burst writes a few short lines, whatever the flood.
  const logBytes = todaysLog(home).length;
  assert.ok(logBytes < 16 * 1024 + bursts * 2048, `log is ${logBytes} bytes after ${bursts} bursts`);
});
