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
// RELAY_ARGS in the environment: further relay options (as "--busy-poll 200").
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

// min/median/max of a list of numbers.
const mmm = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return [v[0], v[Math.floor((v.length - 1) / 2)], v[v.length - 1]];
};
const f = (x) => x.toFixed(1);
const row = (name, runs) => console.log(`${name.padEnd(22)}` + ['p50_us', 'p90_us', 'p99_us']
  .map((k) => mmm(runs.map((r) => r[k])).map(f).join('/').padStart(22)).join(''));
const diff = (a, b, k) => mmm(a.map((r, i) => r[k] - b[i][k])).map(f).join('/');
const ratio = (a, b, k) => mmm(a.map((r, i) => r[k] / b[i][k])).map((x) => x.toFixed(2)).join('/');

console.log(`ECHO round trips: ${count} x ${payload}-byte payload (${frameBytes}-byte frames), relay with ` +
  `${relayThreads} thread(s)${relayArgs.length ? ' ' + relayArgs.join(' ') : ''}, ${cpus().length} CPUs; ` +
  `${reps} repetitions, each path in turn with its floor`);
console.log(`load average (1 min) before each repetition: relay ${relayLoad.join(', ')}; LAN ${lanLoad.join(', ')}`);
console.log(`min/median/max of ${reps}, microseconds:         p50                   p90                   p99`);
row('bare WebSocket echo', floor);
row('relay, raw echo', relayOnly);
row('relay + program', relayed);
console.log(`relay + program over the floor at p50 (same repetition): ${diff(relayed, floor, 'p50_us')} us, ` +
  `ratio ${ratio(relayed, floor, 'p50_us')} (goal: at most 100 us above)`);
console.log(`the program's own share (relay + program over relay raw echo) at p50: ${diff(relayed, relayOnly, 'p50_us')} us`);
row('bare ws echo, LAN', lanFloor);
row('LAN socket + program', lan);
console.log(`LAN added at p50: ${diff(lan, lanFloor, 'p50_us')} us (goal: at most 100 us); ` +
  `LAN vs relay + program: p50 ${diff(lan, relayed, 'p50_us')} us, p99 ${diff(lan, relayed, 'p99_us')} us (goal: below 0)`);
console.log(`load average at the end: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
