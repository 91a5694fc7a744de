// The main road: a text typed on the (simulated) phone travels through the
// relay, is opened by the program and lands in the focused GTK entry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProcess } from '../../support/process.mjs';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, startPhone,
  testToken, waitFor, openChannel,
} from './harness.mjs';

const ENTRY = process.env.QB_GTK_ENTRY;
const work = mkdtempSync(join(tmpdir(), 'qb-paste-road-'));
let pki, xvfb, relay, home, program, phone, entry;

before(async () => {
  assert.ok(ENTRY, 'QB_GTK_ENTRY must be set');
  const listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  xvfb = await startXvfb();
  relay = await startRelay(pki, listenIp, work);
  entry = startProcess(ENTRY, [], { env: { ...process.env, DISPLAY: xvfb.display }, stdin: 'pipe' });
  await entry.waitFor(/^ready /m);
  // Paste at once: no pointer rests over the entry under Xvfb, so no
  // text-field hint from the cursor is to be had.
  home = freshHome({ output_mode: 1, paste_wait_for_text_field: false });
  program = startProgram(home, xvfb.display, pki);
});

after(async () => {
  await phone?.stop();
  await program?.stop();
  await relay?.stop();
  entry?.child.stdin.end('quit\n');
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a phone text is pasted into the focused window', async () => {
  const channel = await openChannel(home);
  phone = startPhone({ ca: pki.ca, channel, token: testToken });
  await phone.next((e) => e.event === 'session', 'the session');
  await phone.next((e) => e.event === 'secure' && e.op === 50, 'SetSendEnable');

  const text = 'héllo ✓ from the phone';
  phone.send({ cmd: 'send', op: 1, hint: 0, text });
  const hex = Buffer.from(text, 'utf8').toString('hex');
  await waitFor(() => entry.out.stdout.includes(`text ${hex}\n`), `the entry to show ${text}\n${entry.out.stdout}`);
});
