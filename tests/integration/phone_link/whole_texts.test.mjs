// Nothing a user sends is lost, through the real relay and program: long
// texts are pasted and reach reading local clients whole, the history keeps
// whole texts (also those a previous release stored), the page's own list
// edits it, and a phone that stops reading for a minute while it asks for a
// large history keeps its session. The steps build on each other, so they
// run in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, startPhone,
  waitLog, logMessages, readConfig, readHistory, testToken, secure, waitFor, sleep, localClient, sha256, peakMiB,
  openChannel, unreadBytes,
} from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'qb-whole-texts-'));
let listenIp, pki, xvfb, relay, home, program, phone, clients = [];
const homes = [];

// The history's rule, to know what the program's list must be: its list as
// JSON stays within 16 MiB, the oldest entries leaving whole.
const kHistoryListBytes = 16 * 1024 * 1024;
const bytes = (text) => Buffer.byteLength(text, 'utf8');
const listBytes = (text) => bytes(JSON.stringify(text));
let expected = [];
function keep(text) {
  if (!text || listBytes(text) + 2 > kHistoryListBytes) return;
  expected = [text, ...expected.filter((t) => t !== text)].slice(0, 50);
  let total = 2, kept = 0;
  while (kept < expected.length && total + listBytes(expected[kept]) + (kept > 0 ? 1 : 0) <= kHistoryListBytes) {
    total += listBytes(expected[kept]) + (kept > 0 ? 1 : 0);
    kept++;
  }
  expected = expected.slice(0, kept);
}

// A text of about `size` bytes made of `unit`, sent by the simulator.
const unitA = 'quill ✓ bøard €\n';
const textOf = (unit, size) => unit.repeat(Math.ceil(size / bytes(unit)));
const chars = (text) => [...text].length;

function sendText(unit, size) {
  const repeat = Math.ceil(size / bytes(unit));
  phone.send({ cmd: 'send', op: 1, hint: 0, text: unit, repeat });
  const text = unit.repeat(repeat);
  keep(text);
  return text;
}

// The previous release kept entries of any length: 20,003 bytes, and two
// texts sharing their first 20,000 bytes.
const long1 = 'x'.repeat(20000) + '€';
const long2 = 'x'.repeat(20000) + 'y!!';

async function startAll(settings) {
  home = freshHome(settings);
  homes.push(home);
  program = startProgram(home, xvfb.display, pki);
  const channel = await openChannel(home);
  phone = startPhone({ ca: pki.ca, channel, token: testToken });
  await phone.next((e) => e.event === 'session', 'the session', 60000);
  await phone.next(secure(50), 'SetSendEnable', 60000);
}

async function historyList(what) {
  phone.send({ cmd: 'send', op: 32, hint: 2, text: '' });
  return phone.next(secure(33), what, 60000);
}

before(async () => {
  listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  xvfb = await startXvfb();
  relay = await startRelay(pki, listenIp, work);
  // Paste at once (no text field under Xvfb) and hand every text to local
  // clients too.
  expected = [long1, long2, 'short'];
  await startAll({ output_mode: 3, paste_wait_for_text_field: false, history: expected });
});

after(async () => {
  for (const c of clients) c.socket.destroy();
  await phone?.stop();
  await program?.stop();
  await relay?.stop();
  xvfb?.stop();
  for (const dir of [...homes, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a config with 20 KB entries from the previous release loads unchanged', async () => {
  const list = await historyList('the stored history');
  assert.deepEqual(JSON.parse(list.text), [long1, long2, 'short']);
  assert.deepEqual(readHistory(home), [long1, long2, 'short']);
});

test('100 KB, 5 MB and 30 MB texts are pasted and reach two reading local clients whole', async () => {
  clients = [await localClient(), await localClient()];
  await waitLog(home, /^a local client attached to \/api\/wsPhone$/, 2);
  const pasted = (text) => waitLog(home, new RegExp(`^pasted ${chars(text)} characters$`), 1, 120000);
  const delivered = (text, what) => {
    const digest = sha256(text);
    return waitFor(() => clients.every((c) => c.messages.some((m) => m.sha256 === digest)),
      `both clients to get ${what}`, 120000);
  };
  for (const size of [100 * 1000, 5 * 1000 * 1000, 30 * 1000 * 1000]) {
    const text = sendText(unitA, size);
    await delivered(text, `the ${size}-byte text`);
    await pasted(text);
  }

  // Two 5 MB texts in a row: both clients get both, in order.
  const first = sendText('first ✓\n', 5 * 1000 * 1000);
  const second = sendText('second ✓\n', 5 * 1000 * 1000);
  await delivered(first, 'the first of two 5 MB texts');
  await delivered(second, 'the second of two 5 MB texts');
  for (const c of clients) {
    const digests = c.messages.map((m) => m.sha256);
    assert.ok(digests.indexOf(sha256(first)) < digests.indexOf(sha256(second)));
    assert.equal(c.closed, false);
  }
  const msgs = logMessages(home);
  assert.equal(msgs.some((m) => m.includes('/api/wsPhone is not reading')), false, msgs.join('\n'));
  assert.equal(msgs.some((m) => m.startsWith('/api/wsPhone client fell behind')), false);
  // The 30 MB text passes the history's total: pasted and delivered, not kept.
  await waitLog(home, /^history: a text of \d+ bytes takes \d+ bytes in the history's list, more than its 16777216 bytes; it was pasted and delivered but is not kept$/);
  console.log(`# peak memory of the program after the 30 MB text: ${peakMiB(program.child.pid).toFixed(1)} MiB`);
});

test('a 20 KB entry resent from the history is pasted and delivered whole', async () => {
  phone.send({ cmd: 'send', op: 1, hint: 0, text: long1 });
  keep(long1);
  await waitLog(home, /^pasted 20001 characters$/);
  const digest = sha256(long1);
  await waitFor(() => clients.every((c) => c.messages.some((m) => m.sha256 === digest)),
    'both clients to get the resent entry');
  const list = await historyList('the history after the resend');
  assert.equal(list.sha256, sha256(JSON.stringify(expected)));
});

test("a Delete made with the page's own list of whole texts is accepted", async () => {
  const rest = expected.filter((t) => t !== long2);
  assert.equal(rest.length, expected.length - 1);
  phone.send({ cmd: 'send', op: 33, hint: 2, text: JSON.stringify(rest) });
  const reply = await phone.next(secure(33), 'the history after the Delete', 60000);
  assert.equal(reply.sha256, sha256(JSON.stringify(rest)));
  expected = rest;
  assert.equal(logMessages(home).some((m) => m.startsWith('ignoring SET_HISTORY_LIST')), false);
  await waitFor(() => sha256(JSON.stringify(readHistory(home))) === sha256(JSON.stringify(rest)),
    'the config file to hold the edited history');
});

test('500 large entries: a phone that stops reading for 60 s and asks for the history three times keeps its session', async () => {
  for (const c of clients) c.socket.destroy();
  clients = [];
  await phone.stop();
  await program.stop();
  expected = Array.from({ length: 500 }, (_, i) => `${i} `.padEnd(16 * 1024, 'h'));
  await startAll({ output_mode: 2, history_limit: 500, history: expected });
  const list = JSON.stringify(expected);
  const before = phone.events.filter(secure(33)).length;
  const relaySaid = relay.out.text.length;

  phone.send({ cmd: 'pause' });
  await phone.next((e) => e.event === 'paused', 'the pause');
  const pausedAt = Date.now();
  for (let i = 0; i < 3; i++) phone.send({ cmd: 'send', op: 32, hint: 2, text: '' });
  // The PC answered while the phone reads nothing: its lists pile up in the
  // phone's socket.
  await waitFor(() => unreadBytes(phone.pid) > 8 * 1024,
    () => `the history to wait unread at the phone; the program said: ${logMessages(home).slice(-6).join(' | ')}`);
  // A minute in the background, as a phone's page may be.
  await sleep(Math.max(0, 60000 - (Date.now() - pausedAt)));
  phone.send({ cmd: 'resume' });

  // An echo sent now comes back behind every list the PC queued before it.
  phone.send({ cmd: 'send', op: 81, hint: 2, text: 'still there?' });
  const echo = await phone.next((e) => secure(82)(e) || e.event === 'closed', 'ECHO_REPLY after the pause', 120000);
  assert.deepEqual([echo.event, echo.text], ['secure', 'still there?'], JSON.stringify(echo));
  // A list that was still waiting when the next was asked for gave way to
  // it, so one to three came, each whole; the last is the newest.
  const lists = phone.events.filter(secure(33)).slice(before);
  assert.ok(lists.length >= 1 && lists.length <= 3, `${lists.length} history lists`);
  for (const e of lists) assert.equal(e.sha256, sha256(list));

  assert.equal(phone.events.some((e) => e.event === 'closed'), false);
  const msgs = logMessages(home);
  assert.equal(msgs.some((m) => /not taking frames|the phone disconnected/.test(m)), false, msgs.join('\n'));
  assert.equal(msgs.filter((m) => m.startsWith('registered channel ')).length, 1, 'no new registration');
  assert.doesNotMatch(relay.out.text.slice(relaySaid), /stopped taking data|\(4004\)|phone left/);
  console.log(`# ${lists.length} history lists of ${list.length} bytes after the pause; peak memory (VmHWM): ` +
    `program ${peakMiB(program.child.pid).toFixed(1)} MiB (this step), relay ${peakMiB(relay.child.pid).toFixed(1)} MiB (whole run)`);
});
