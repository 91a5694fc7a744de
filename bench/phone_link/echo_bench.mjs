// ECHO round trips through quillboard-relay and the program, next to a bare
// loopback TLS WebSocket echo (the floor); then the same program's LAN socket
// on a private address of a bridge, next to a bare plain WebSocket echo on
// that address. Each pair runs REPS times, the floor and the path taking
// turns, so both see the same load. Not a test: it prints figures.
//
//   sh tests/integration/phone_link/in_netns.sh \
//     node bench/phone_link/echo_bench.mjs BUILD_DIR [COUNT] [PAYLOAD_BYTES] [RELAY_THREADS] [REPS]
//
// RELAY_THREADS defaults to the relay's own default, one per CPU; REPS to 3.
// RELAY_ARGS in the environment: further relay options (as "--threads 1").
// BUILD_DIR must hold quillBOARD, quillboard-relay and phone_sim (RelWithDebInfo).
import { execFileSync, spawn } from 'node:child_process';
import https from 'node:https';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, cpus, loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { jsonLines, programVersion } from '../../tests/support/process.mjs';
import { Report } from '../support/report.mjs';

const build = resolve(process.argv[2] ?? 'build');
const count = Number(process.argv[3] ?? 10000);
const payload = Number(process.argv[4] ?? 64);
const relayThreads = Number(process.argv[5] ?? cpus().length);
const reps = Number(process.argv[6] ?? 3);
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

// One phone_sim floor-bench run against `url`: its figures.
async function floorBench(url, what, ca) {
  const run = spawn(process.env.QB_PHONE_SIM, ['floor-bench', ...(ca ? ['--ca', ca] : []),
    '--url', url, '--count', String(count), '--size', String(frameBytes)],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const events = jsonLines(run.stdout);
  return h.waitFor(() => events.find((e) => e.event === 'bench'), what, 600000);
}
const floorUrl = `wss://localhost:${listening.port}/`;

// The relay alone: phone_sim on both sides of a channel, the computer's side
// sending every message straight back.
const relayArgs = (process.env.RELAY_ARGS ?? '').split(' ').filter((a) => a);
const report = new Report(`ECHO round trips: ${count} x ${payload}-byte payload (${frameBytes}-byte frames), ` +
  `relay with ${relayThreads} thread(s)${relayArgs.length ? ' ' + relayArgs.join(' ') : ''}, ` +
  `${cpus().length} CPUs; ${reps} repetitions, each path in turn with its floor`);
const relay = await h.startRelay(pki, listenIp, work, { threads: relayThreads, extraArgs: relayArgs });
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
const relayOnlyUrl = `wss://${ep.text}/channelByPhone?id=${registration.channel}&token=${benchToken}&urlTime=0`;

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
const lanFloorUrl = `ws://${lanIp}:${lanListening.port}/`;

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
const loadNow = () => loadavg()[0].toFixed(2);
const floor = [];
const relayOnly = [];
const relayed = [];
const relayLoad = [];
for (let rep = 0; rep < reps; ++rep) {
  relayLoad.push(loadNow());
  floor.push(await floorBench(floorUrl, 'the floor run', pki.ca));
  phone.send({ cmd: 'echo-bench', count, size: payload });
  relayed.push(await phone.next((e) => e.event === 'bench', 'the relayed run', 600000));
  relayOnly.push(await floorBench(relayOnlyUrl, 'the relay-only run', pki.ca));
}
await phone.stop();
pcEcho.kill('SIGTERM');
server.kill('SIGTERM');

// The same program's LAN socket.
await h.waitLog(home, new RegExp(`^phone listener on http://${lanIp.replaceAll('.', '\\.')}:28899/phone$`));
const lanPhone = h.startPhone({ channel: 'lan', token: h.testToken, origin: `ws://${lanIp}:28899` });
await lanPhone.next((e) => e.event === 'session', 'the LAN session');
await lanPhone.next(h.secure(50), 'SetSendEnable on the LAN');
lanPhone.send({ cmd: 'echo-bench', count: 200, size: payload }); // warm-up
await lanPhone.next((e) => e.event === 'bench', 'the LAN warm-up', 600000);
const lanFloor = [];
const lan = [];
const lanLoad = [];
for (let rep = 0; rep < reps; ++rep) {
  lanLoad.push(loadNow());
  lanFloor.push(await floorBench(lanFloorUrl, 'the LAN floor run'));
  lanPhone.send({ cmd: 'echo-bench', count, size: payload });
  lan.push(await lanPhone.next((e) => e.event === 'bench', 'the LAN run', 600000));
}
await lanPhone.stop();
lanServer.kill('SIGTERM');

await program.stop();
await relay.stop();
xvfb.stop();
for (const dir of [home, work]) rmSync(dir, { recursive: true, force: true });

const p = (runs, k) => runs.map((r) => r[k]);
const minus = (a, b, k) => a.map((r, i) => r[k] - b[i][k]);
console.log(`load average (1 min) before each repetition: relay ${relayLoad.join(', ')}; LAN ${lanLoad.join(', ')}`);
for (const k of ['p50_us', 'p90_us', 'p99_us']) {
  const q = k.slice(0, 3);
  report.add(`bare TLS WebSocket echo (floor), ${q}`, 'us', p(floor, k));
  report.add(`relay, raw echo, ${q}`, 'us', p(relayOnly, k), p(floor, k));
  report.add(`relay + program, ${q}`, 'us', p(relayed, k), p(floor, k));
}
report.add('relay + program over the floor, p50 (goal <= 100)', 'us', minus(relayed, floor, 'p50_us'));
report.add("the program's share (over relay raw echo), p50", 'us', minus(relayed, relayOnly, 'p50_us'));
for (const k of ['p50_us', 'p90_us', 'p99_us']) {
  const q = k.slice(0, 3);
  report.add(`bare ws echo on the LAN address, ${q}`, 'us', p(lanFloor, k));
  report.add(`LAN socket + program, ${q}`, 'us', p(lan, k), p(lanFloor, k));
}
report.add('LAN added over its floor, p50 (goal <= 100)', 'us', minus(lan, lanFloor, 'p50_us'));
report.add('LAN minus relay + program, p50 (goal < 0)', 'us', minus(lan, relayed, 'p50_us'));
report.add('LAN minus relay + program, p99 (goal < 0)', 'us', minus(lan, relayed, 'p99_us'));
report.note('the relay rows: phone_sim against a bare TLS WebSocket echo server on loopback; ' +
  'the LAN rows: against a bare plain WebSocket echo on the LAN address');
report.print();
