// The way back: text selected on the desktop goes to the (simulated) phone
// at Ctrl+Alt+Shift+C, through the real program and the real relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProcess } from '../../support/process.mjs';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, startPhone,
  waitLog, testToken, waitFor, secure, readConfig, openChannel,
} from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'qb-hotkey-road-'));
let pki, xvfb, relay, home, program, phone, owner;

const xenv = () => ({ ...process.env, DISPLAY: xvfb.display });

// xsel serves `text` as PRIMARY until it is replaced.
async function select(text) {
  const previous = owner;
  owner = startProcess('xsel', ['--primary', '--input', '--nodetach'], { env: xenv(), stdin: 'pipe' });
  owner.child.stdin.end(text);
  await waitFor(() => spawnSync('xsel', ['--primary', '--output'], { env: xenv(), encoding: 'utf8' }).stdout === text,
    `xsel to own PRIMARY with ${text}`);
  await previous?.stop();
}

function pressHotkey() {
  const r = spawnSync('xdotool', ['key', 'ctrl+alt+shift+c'], { env: xenv() });
  assert.equal(r.status, 0, String(r.stderr));
}

before(async () => {
  const listenIp = routeRelayHostToLoopback(work);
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
  await owner?.stop();
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a selection made before the phone connects reaches it when it does', async () => {
  await waitLog(home, /^Ctrl\+Alt\+Shift\+C sends the selected text to the phone$/);
  await waitLog(home, /^registered channel (\S+) on /);
  await select('  chosen on the desktop ✓  ');
  pressHotkey();
  await waitLog(home, /^kept 27 selected characters for the phone; it gets them when it connects$/);
  await waitFor(() => JSON.stringify(readConfig(home).pc_clips) === JSON.stringify(['  chosen on the desktop ✓  ']),
    'the PC clip to reach the config file');

  const channel = await openChannel(home);
  phone = startPhone({ ca: pki.ca, channel, token: testToken });
  await phone.next((e) => e.event === 'session', 'the session');
  await phone.next(secure(50), 'SetSendEnable');
  // What the phone page asks for once its session is up.
  phone.send({ cmd: 'send', op: 32, hint: 2, text: '' });
  const clips = await phone.next((e) => secure(34)(e) && JSON.parse(e.text).length > 0, 'SetPcClips');
  assert.deepEqual(JSON.parse(clips.text), ['  chosen on the desktop ✓  ']);
});

test('with the phone connected the hotkey sends at once', async () => {
  await waitLog(home, /^E2E session established with the phone$/);
  await select('second');
  pressHotkey();
  const clips = await phone.next((e) => secure(34)(e) && JSON.parse(e.text)[0] === 'second', 'SetPcClips with the new text');
  assert.deepEqual(JSON.parse(clips.text), ['second', '  chosen on the desktop ✓  ']);
  await waitLog(home, /^sent 6 selected characters to the phone$/);
});
