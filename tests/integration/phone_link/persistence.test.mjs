// Nothing acknowledged is lost, through the real relay and program: each
// change the program answers is on the disk before its answer (a SIGKILL
// right after the answer, then a restart, finds it), and the end of the X
// server and SIGTERM end the program as Quit does (status 0, the last text
// kept).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, startPhone,
  waitLog, readConfig, readHistory, testToken, secure, waitFor, localClient, openChannel,
  postDashboard,
} from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'qb-persistence-'));
let listenIp, pki, xvfb, relay;
const homes = [];
const running = [];

before(async () => {
  listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  xvfb = await startXvfb();
  relay = await startRelay(pki, listenIp, work);
});

after(async () => {
  for (const p of running) await p.stop();
  await relay?.stop();
  xvfb?.stop();
  for (const dir of [...homes, work]) rmSync(dir, { recursive: true, force: true });
});

// The program on `home` with a phone whose session is up.
async function startAll(home, display = xvfb.display, registrations = 1) {
  const program = startProgram(home, display, pki);
  running.push(program);
  const channel = await openChannel(home, registrations);
  const phone = startPhone({ ca: pki.ca, channel, token: testToken });
  running.push({ stop: () => phone.stop() });
  await phone.next((e) => e.event === 'session', 'the session', 60000);
  await phone.next(secure(50), 'SetSendEnable', 60000);
  return { program, phone };
}

function newHome(settings = {}) {
  const home = freshHome({ history: ['c', 'b', 'a'], ...settings });
  homes.push(home);
  return home;
}

// The status the dashboard gets, from the restarted program.
async function info() {
  const res = await fetch('http://127.0.0.1:28899/api/info');
  return res.json();
}

test('each acknowledged change survives a SIGKILL right after its answer', async () => {
  const cases = [
    {
      name: "the phone's history edit, answered with its list",
      act: async ({ phone }) => {
        phone.send({ cmd: 'send', op: 33, hint: 2, text: JSON.stringify(['c', 'a']) });
        const reply = await phone.next(secure(33), 'the answering list');
        assert.equal(reply.text, JSON.stringify(['c', 'a']));
      },
      check: async () => assert.deepEqual((await info()).history, ['c', 'a']),
    },
    {
      name: 'Clear history from the dashboard, answered 204',
      act: async () => assert.equal((await postDashboard('/api/clearHistory')).status, 204),
      check: async () => assert.deepEqual((await info()).history, []),
    },
    {
      name: 'a token rotation from the dashboard, answered 202',
      act: async () => assert.equal((await postDashboard('/api/rotateToken')).status, 202),
      check: async (home) => {
        const config = readConfig(home);
        assert.notEqual(config.token, testToken);
        assert.equal(config.previous_token, testToken);
      },
    },
    {
      name: "the phone's settings, then read back by the phone",
      act: async ({ phone }) => {
        phone.send({ cmd: 'send', op: 49, hint: 2, text: JSON.stringify({ Theme: 'dark-kept' }) });
        phone.send({ cmd: 'send', op: 48, hint: 2, text: '' });
        const reply = await phone.next((e) => secure(49)(e) && e.text.includes('dark-kept'),
          'the settings read back');
        assert.ok(reply);
      },
      check: async (home) => assert.match(readConfig(home).phone_settings, /"Theme":"dark-kept"/),
    },
    {
      name: 'the send switch from the phone, answered with the settings pushed',
      act: async ({ phone, home }) => {
        phone.send({ cmd: 'send', op: 50, hint: 2, hex: '00' });
        await waitLog(home, /^phone set sending to false$/);
      },
      // A start switches sending back on, and says that it was stored off.
      check: async (home) => {
        await waitLog(home, /^sending was switched off in the stored config; switched back on$/);
      },
    },
  ];
  for (const c of cases) {
    const home = newHome();
    const run = await startAll(home);
    await c.act({ ...run, home });
    run.program.child.kill('SIGKILL');
    await run.program.exited;
    await run.phone.stop();
    // The restart: the change is what it loads.
    const again = startProgram(home, xvfb.display, pki);
    running.push(again);
    await openChannel(home, 2);
    try {
      await c.check(home);
    } catch (e) {
      e.message = `${c.name}: ${e.message}`;
      throw e;
    }
    await again.stop();
  }
});

test('the X server ending and SIGTERM right after a text: status 0 and the text kept', async () => {
  const cases = [
    { name: 'the X server ends', end: ({ ownX }) => ownX.stop() },
    { name: 'SIGTERM', end: ({ program }) => program.child.kill('SIGTERM') },
  ];
  for (const c of cases) {
    const ownX = await startXvfb();
    const home = newHome({ output_mode: 2 });
    const run = await startAll(home, ownX.display);
    const client = await localClient();
    const text = `the last text before ${c.name}`;
    run.phone.send({ cmd: 'send', op: 1, hint: 0, text });
    await waitFor(() => client.messages.some((m) => m.text === text), `${c.name}: the text at a local client`);
    c.end({ ownX, ...run });
    const { code, signal } = await run.program.exited;
    client.socket.destroy();
    await run.phone.stop();
    ownX.stop();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, c.name);
    assert.deepEqual(readHistory(home), [text, 'c', 'b', 'a'], c.name);
  }
});
