// ECHO round trips through quillboard-relay and the program, next to a bare
// loopback TLS WebSocket echo (the floor). Not a test: it prints figures.
//
//   sh tests/integration/phone_link/in_netns.sh \
//     node bench/phone_link/echo_bench.mjs BUILD_DIR [COUNT] [PAYLOAD_BYTES] [RELAY_THREADS]
//
// BUILD_DIR must hold quillBOARD, quillboard-relay and phone_sim (RelWithDebInfo).
import { spawn } from 'node:child_process';
import https from 'node:https';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir, cpus } from 'node:os';
import { join, resolve } from 'node:path';
import { jsonLines, programVersion } from '../../tests/support/process.mjs';

const build = resolve(process.argv[2] ?? 'build');
const count = Number(process.argv[3] ?? 10000);
const payload = Number(process.argv[4] ?? 64);
const relayThreads = Number(process.argv[5] ?? 2);
const frameBytes = payload + 43; // a sealed ECHO frame

process.env.QB_BIN ??= join(build, 'src/main/quillBOARD');
process.env.QB_RELAY_BIN ??= join(build, 'relay/quillboard-relay');
process.env.QB_PHONE_SIM ??= join(build, 'tests/support/phone_sim/phone_sim');
// The build's own settings, from its CMake cache.
const cache = readFileSync(join(build, 'CMakeCache.txt'), 'utf8');
const cacheValue = (name) => new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache)?.[1].trim() ?? '';
process.env.QB_RELAY_HOSTS ??= cacheValue('QB_RELAY_HOSTS').replaceAll(';', ',');
process.env.QB_MACHINE_KEY_LABEL ??= cacheValue('QB_MACHINE_KEY_LABEL');
process.env.QB_VERSION ??= cacheValue('CMAKE_PROJECT_VERSION');

const h = await import('../../tests/integration/phone_link/harness.mjs');

const work = mkdtempSync(join(tmpdir(), 'qb-echo-bench-'));
const listenIp = h.routeRelayHostToLoopback(work);
const pki = h.makePki(join(work, 'pki'));

// The floor: phone_sim against a bare TLS WebSocket echo server, same frame size.
const server = spawn(process.env.QB_PHONE_SIM, ['echo-server', '--cert', pki.cert, '--key', pki.key],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const serverEvents = jsonLines(server.stdout);
const listening = await h.waitFor(() => serverEvents.find((e) => e.event === 'listening'), 'the echo server');
const floorRun = spawn(process.env.QB_PHONE_SIM, ['floor-bench', '--ca', pki.ca,
  '--url', `wss://localhost:${listening.port}/`, '--count', String(count), '--size', String(frameBytes)],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const floorEvents = jsonLines(floorRun.stdout);
const floor = await h.waitFor(() => floorEvents.find((e) => e.event === 'bench'), 'the floor run', 600000);
server.kill('SIGTERM');

// The relay alone: phone_sim on both sides of a channel, the computer's side
// sending every message straight back.
const relay = await h.startRelay(pki, listenIp, work, { threads: relayThreads });
const ep = h.relayEndpoint();
const benchToken = 'bench0123456789abcdef0123456789a';
const registration = await new Promise((resolve, reject) => {
  https.get(`https://${ep.text}/newChannel?id=bench&ver=${programVersion()}&token=${benchToken}`,
    { ca: readFileSync(pki.ca) }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
});
const pcEcho = spawn(process.env.QB_PHONE_SIM, ['raw-echo', '--ca', pki.ca,
  '--url', `wss://${ep.text}/channel?id=${registration.channel}&token=${benchToken}`],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const pcEvents = jsonLines(pcEcho.stdout);
await h.waitFor(() => pcEvents.find((e) => e.event === 'open'), 'the computer side of the channel');
const relayOnlyRun = spawn(process.env.QB_PHONE_SIM, ['floor-bench', '--ca', pki.ca,
  '--url', `wss://${ep.text}/channelByPhone?id=${registration.channel}&token=${benchToken}&urlTime=0`,
  '--count', String(count), '--size', String(frameBytes)], { stdio: ['ignore', 'pipe', 'inherit'] });
const relayOnlyEvents = jsonLines(relayOnlyRun.stdout);
const relayOnly = await h.waitFor(() => relayOnlyEvents.find((e) => e.event === 'bench'),
  'the relay-only run', 600000);
pcEcho.kill('SIGTERM');

// Through the relay and the program.
const xvfb = await h.startXvfb();
const home = h.freshHome();
const program = h.startProgram(home, xvfb.display, pki);
const [line] = await h.waitLog(home, /^registered channel (\S+) /);
const channel = /^registered channel (\S+) /.exec(line)[1];
await h.waitLog(home, /^relay socket open; waiting for a phone$/);
const phone = h.startPhone({ ca: pki.ca, channel, token: h.testToken });
await phone.next((e) => e.event === 'session', 'the session');
await phone.next(h.secure(50), 'SetSendEnable');
phone.send({ cmd: 'echo-bench', count: 200, size: payload }); // warm-up
await phone.next((e) => e.event === 'bench', 'the warm-up', 600000);
phone.send({ cmd: 'echo-bench', count, size: payload });
const relayed = await phone.next((e) => e.event === 'bench', 'the relayed run', 600000);

await phone.stop();
await program.stop();
await relay.stop();
xvfb.stop();
for (const dir of [home, work]) rmSync(dir, { recursive: true, force: true });

const f = (x) => x.toFixed(1).padStart(8);
console.log(`ECHO round trips: ${count} x ${payload}-byte payload (${frameBytes}-byte frames), relay with ${relayThreads} thread(s), ${cpus().length} CPUs`);
console.log('                       p50 us   p90 us   p99 us   max us');
console.log(`bare WebSocket echo  ${f(floor.p50_us)} ${f(floor.p90_us)} ${f(floor.p99_us)} ${f(floor.max_us)}`);
console.log(`relay, raw echo      ${f(relayOnly.p50_us)} ${f(relayOnly.p90_us)} ${f(relayOnly.p99_us)} ${f(relayOnly.max_us)}`);
console.log(`relay + program      ${f(relayed.p50_us)} ${f(relayed.p90_us)} ${f(relayed.p99_us)} ${f(relayed.max_us)}`);
console.log(`added at p50: ${(relayed.p50_us - floor.p50_us).toFixed(1)} us (goal: at most 300 us)`);
