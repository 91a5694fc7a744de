// ECHO round trips through quillboard-relay and the program, next to a bare
// loopback TLS WebSocket echo (the floor); then the same program's LAN socket
// on a private address of a bridge, next to a bare plain WebSocket echo on
// that address. Not a test: it prints figures.
//
//   sh tests/integration/phone_link/in_netns.sh \
//     node bench/phone_link/echo_bench.mjs BUILD_DIR [COUNT] [PAYLOAD_BYTES] [RELAY_THREADS]
//
// BUILD_DIR must hold quillBOARD, quillboard-relay and phone_sim (RelWithDebInfo).
import { execFileSync, spawn } from 'node:child_process';
import https from 'node:https';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, cpus, loadavg } from 'node:os';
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

// The LAN: a bridge with a private address in this namespace, and stand-ins
// for the firewall tools first on PATH (ufw's settings hidden) so the
// program's readiness check passes without touching the machine's firewall.
const lanIp = '10.77.0.2';
execFileSync('sh', ['-c', `ip link add qbbench0 type bridge && ip addr add ${lanIp}/24 dev qbbench0 && ip link set qbbench0 up`]);
if (existsSync('/etc/ufw')) execFileSync('mount', ['-t', 'tmpfs', 'tmpfs', '/etc/ufw']);
const standins = join(work, 'bin');
mkdirSync(standins);
for (const tool of ['firewall-cmd', 'ufw', 'pkexec']) {
  writeFileSync(join(standins, tool), "#!/bin/sh\necho 'not running' >&2\nexit 252\n");
  chmodSync(join(standins, tool), 0o755);
}
process.env.PATH = `${standins}:${process.env.PATH}`;

// The LAN floor: a bare plain WebSocket echo on the same address.
const lanServer = spawn(process.env.QB_PHONE_SIM, ['echo-server', '--listen', lanIp],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const lanServerEvents = jsonLines(lanServer.stdout);
const lanListening = await h.waitFor(() => lanServerEvents.find((e) => e.event === 'listening'), 'the LAN echo server');
const lanFloorRun = spawn(process.env.QB_PHONE_SIM, ['floor-bench',
  '--url', `ws://${lanIp}:${lanListening.port}/`, '--count', String(count), '--size', String(frameBytes)],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const lanFloorEvents = jsonLines(lanFloorRun.stdout);
const lanFloor = await h.waitFor(() => lanFloorEvents.find((e) => e.event === 'bench'), 'the LAN floor run', 600000);
lanServer.kill('SIGTERM');

// Through the relay and the program.
const xvfb = await h.startXvfb();
const home = h.freshHome({ lan_enabled: true, lan_firewall_rule: false });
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

// The same program's LAN socket.
await h.waitLog(home, new RegExp(`^phone listener on http://${lanIp.replaceAll('.', '\\.')}:28899/phone$`));
const lanPhone = h.startPhone({ channel: 'lan', token: h.testToken, origin: `ws://${lanIp}:28899` });
await lanPhone.next((e) => e.event === 'session', 'the LAN session');
await lanPhone.next(h.secure(50), 'SetSendEnable on the LAN');
lanPhone.send({ cmd: 'echo-bench', count: 200, size: payload }); // warm-up
await lanPhone.next((e) => e.event === 'bench', 'the LAN warm-up', 600000);
lanPhone.send({ cmd: 'echo-bench', count, size: payload });
const lan = await lanPhone.next((e) => e.event === 'bench', 'the LAN run', 600000);
await lanPhone.stop();
const load = loadavg().map((x) => x.toFixed(2)).join(' ');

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
console.log(`bare ws echo, LAN    ${f(lanFloor.p50_us)} ${f(lanFloor.p90_us)} ${f(lanFloor.p99_us)} ${f(lanFloor.max_us)}`);
console.log(`LAN socket + program ${f(lan.p50_us)} ${f(lan.p90_us)} ${f(lan.p99_us)} ${f(lan.max_us)}`);
console.log(`LAN added at p50: ${(lan.p50_us - lanFloor.p50_us).toFixed(1)} us (goal: at most 100 us); ` +
  `LAN vs relay + program: p50 ${(lan.p50_us - relayed.p50_us).toFixed(1)} us, p99 ${(lan.p99_us - relayed.p99_us).toFixed(1)} us (goal: below 0)`);
console.log(`load average at the end: ${load}`);
