// A paired phone over the internet, end to end: the real program under Xvfb,
// the real relay with a test CA, and the phone simulator joining through
// /channelByPhone. The steps build on each other, so they run in order on one
// program instance.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
import { join } from 'node:path';
import { escapeRegExp } from '../../support/process.mjs';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, startPhone,
  waitLog, logMessages, todaysLog, readConfig, readHistory, relayEndpoint, testToken, secure, postDashboard,
  waitFor,
} from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'qb-phone-link-'));
const host = relayEndpoint().text;
let listenIp, pki, xvfb, relay, home, program, phone, channel;

before(async () => {
  listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  xvfb = await startXvfb();
  relay = await startRelay(pki, listenIp, work);
  home = freshHome();
  program = startProgram(home, xvfb.display, pki);
});

after(async () => {
  await phone?.stop();
  await program?.stop();
  await relay?.stop();
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the program registers a channel and opens its socket', async () => {
  const [line] = await waitLog(home, new RegExp(`^registered channel (\\S+) on ${escapeRegExp(host)} \\(quotas: duration 0, data 0, image 0\\)$`));
  channel = /^registered channel (\S+) /.exec(line)[1];
  await waitLog(home, /^relay socket open; waiting for a phone$/);
  const msgs = logMessages(home);
  assert.ok(msgs.includes('link: starting -> connecting'), msgs.join('\n'));
  assert.ok(msgs.includes('link: connecting -> relay'));
  // The relay's log names the channel, never the token.
  await waitFor(() => /registered for a computer/.test(relay.out.text), 'the relay to log the channel');
});

test('a phone joins: HELLO both ways, then the send switch first', async () => {
  phone = startPhone({ ca: pki.ca, channel, token: testToken });
  await phone.next((e) => e.event === 'open', 'the phone socket to open');
  const hello = await phone.next((e) => e.event === 'control', 'the PC HELLO');
  assert.equal(hello.op, 1);
  assert.equal(hello.hex.length, 70);
  await phone.next((e) => e.event === 'session', 'the session');
  const first = await phone.next((e) => e.event === 'secure', 'the first secure frame');
  assert.equal(first.op, 50, 'SetSendEnable comes first');
  assert.equal(first.hex, '01');
  await waitLog(home, /^E2E session established with the phone$/);
  const msgs = logMessages(home);
  assert.ok(msgs.includes('a phone joined the channel; starting the handshake'));
  assert.ok(msgs.includes('link: relay -> phone'));
});

test('a text enters the history the phone then reads back', async () => {
  const text = 'héllo from the phone ✓';
  phone.send({ cmd: 'send', op: 1, hint: 0, text });
  phone.send({ cmd: 'send', op: 32, hint: 2, text: '' });
  const history = await phone.next(secure(33), 'SetHistoryList');
  assert.deepEqual(JSON.parse(history.text), [text]);
  const clips = await phone.next(secure(34), 'SetPcClips');
  assert.equal(clips.hint, 0);
  assert.deepEqual(JSON.parse(clips.text), []);
  // Saves run after the reply, off the socket's reader.
  await waitFor(() => JSON.stringify(readHistory(home)) === JSON.stringify([text]),
    'the history to reach the config file');
});

test('phone settings round trip: phone keys kept, PC keys set by the PC', async () => {
  phone.send({ cmd: 'send', op: 49, hint: 2, text: '{"IsTrimKeyStroke":true,"PcName":"evil"}' });
  phone.send({ cmd: 'send', op: 48, hint: 2, text: '' });
  const reply = await phone.next(secure(49), 'SetPhoneSettings');
  const s = JSON.parse(reply.text);
  assert.equal(s.IsTrimKeyStroke, true);
  assert.equal(s.PcName, hostname().split('.')[0]);
  assert.equal(s.Lang, 'en');
  assert.equal(s.HistoryLimit, 50);
  assert.equal(s.AiEnabled, false);
  assert.deepEqual(s.AiLangs.map((l) => l.code), ['en', 'zh-Hant', 'zh-Hans']);
  assert.equal('LanUrl' in s, false);
  await waitFor(() => readConfig(home).phone_settings === '{"IsTrimKeyStroke":true}',
    'the phone settings to be stored without the PC-owned keys');
});

test('a bad frame is logged and the socket stays open', async () => {
  phone.send({ cmd: 'raw', hex: '0701' });
  await waitLog(home, /^relay: dropping a frame: unknown frame class 0x07$/);
  phone.send({ cmd: 'send', op: 81, hint: 2, text: 'still there?' });
  const echo = await phone.next(secure(82), 'ECHO_REPLY');
  assert.equal(echo.text, 'still there?');
});

test('DISCONNECT_PHONE from a relay command drops the phone', async () => {
  const res = await postDashboard('/api/disconnectPhone');
  assert.ok(res.status >= 200 && res.status < 300, `${res.status} ${res.body}`);
  const closed = await phone.next((e) => e.event === 'closed', 'the phone socket to close');
  assert.equal(closed.code, 1000);
  await waitLog(home, /^link: phone -> relay$/);
  await phone.stop();
  phone = undefined;
});

test('the relay restarts: the program backs off, reconnects and says so', async () => {
  const registered = logMessages(home).filter((m) => m.startsWith('registered channel ')).length;
  await relay.stop();
  await waitLog(home, new RegExp(`^relay: cannot reach ${escapeRegExp(host)}: could not connect$`), 2);
  const msgs = logMessages(home);
  assert.ok(msgs.includes('link: connecting -> offline'), msgs.join('\n'));
  assert.ok(
    msgs.some((m) => m.startsWith('relay closed the socket: ') || m.startsWith('relay: relay socket failed: ')),
    'the end of the socket is logged');
  relay = await startRelay(pki, listenIp, work);
  await waitLog(home, /^registered channel /, registered + 1, 20000);
  await waitLog(home, /^relay socket open; waiting for a phone$/, 2);

  // A phone pairs again on the same channel.
  await phone?.stop();
  phone = startPhone({ ca: pki.ca, channel, token: testToken });
  await phone.next((e) => e.event === 'session', 'a new session');
  assert.equal((await phone.next((e) => e.event === 'secure', 'SetSendEnable')).op, 50);
});

test('the device token never reaches the log', () => {
  assert.equal(todaysLog(home).includes(testToken), false);
  assert.equal(relay.out.text.includes(testToken), false);
});
