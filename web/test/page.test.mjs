// The phone page in headless Chromium with its socket played by the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, connected, link, until, P, WEB, LAN, LAN_WS, TOKEN, CHANNEL } from './page_harness.mjs';

let ctx;
before(async () => {
  ctx = await launch();
});
after(async () => {
  await ctx?.close();
});

const S = P.Secure;

test('a bad link stops the page before anything loads', async () => {
  const good = link();
  const drop = (key) => good.split('&').filter((kv) => !kv.startsWith(key + '=')).join('&');
  const cases = [
    ['', 'This page needs a pairing link. Scan the QR code shown by quillBOARD on your PC.'],
    [drop('token'), 'This page needs a pairing link. Scan the QR code shown by quillBOARD on your PC.'],
    [link({ h: P.urlChecksum(CHANNEL, TOKEN, 'wss://relay.test/channelByPhone', '1718000000000').slice(0, 3) }),
      'The pairing link is damaged or incomplete. Scan the QR code again.'],
    [link({ h: 'AAAA' }), 'The pairing link is damaged or incomplete. Scan the QR code again.'],
    [link({ ws: 'https://relay.test/channelByPhone' }), 'The pairing link has an invalid server address.'],
    [link({ lan: 'http://pc.test:28899/channelByPhone' }), 'The pairing link has an invalid server address.'],
  ];
  for (const [query, message] of cases) {
    const p = await openPage(ctx, { clock: false });
    await p.page.goto(WEB + 'phone.html' + (query ? '?' + query : ''));
    await until(async () => (await p.notice()) === message, `"${message}" for ${query}`);
    const st = await p.status();
    assert.equal(st.kind, 'error');
    assert.equal(st.detail, 'Tap to try again');
    assert.equal(await p.page.evaluate(() => typeof self.sodium), 'undefined', 'the library is not loaded');
    assert.equal(p.sockets.length, 0);
    await p.page.close();
  }
});

test('bad HELLOs stop the page with the handshake error', async () => {
  const cases = [
    [(pc) => pc.helloFields().subarray(0, 32), 'malformed HELLO'],
    [(pc) => pc.helloFields(undefined, 2), 'protocol version mismatch: ours 1, theirs 2'],
    [(pc) => pc.helloFields(pc.phoneKey), 'reflected HELLO'],
  ];
  for (const [fields, why] of cases) {
    const p = await openPage(ctx, { clock: false });
    await p.page.goto(WEB + 'phone.html?' + link());
    const pc = await p.socket(1);
    await pc.next((f) => f.control === P.Control.HELLO, 'the phone HELLO');
    pc.sendRaw(P.encodeControl(P.Control.HELLO, fields(pc)));
    await until(async () => (await p.notice()) === `Could not set up encryption: ${why}`, why);
    assert.equal((await p.status()).kind, 'error');
    await pc.waitClosed();
    assert.equal((await p.app()).stopped, true);
    await p.page.close();
  }
});

test('a frame that does not open stops the page', async () => {
  const p = await connected(ctx);
  const frame = p.pc.seal(P.Hint.META, S.ECHO, 'x');
  frame[40] ^= 1;
  p.pc.sendRaw(frame);
  await until(async () => (await p.notice()) === 'A message from the PC failed verification. Scan the QR code again.', 'the verification notice');
  assert.equal((await p.status()).kind, 'error');
  await p.page.close();
});

test('the handshake and the pong have deadlines', async () => {
  const p = await openPage(ctx);
  await p.page.goto(WEB + 'phone.html?' + link());
  const first = await p.socket(1);
  await first.next((f) => f.control === P.Control.HELLO, 'the phone HELLO');
  await p.page.clock.runFor(9000);
  assert.equal(first.closed, null, 'still waiting at 9 s');
  await p.page.clock.runFor(1100);
  assert.deepEqual(await first.waitClosed(), { code: 4000, reason: 'handshake timeout' });
  const st = await p.status();
  assert.equal(st.text, 'Reconnecting…');
  assert.equal(st.detail, 'Attempt 1 of 8');

  await p.page.clock.runFor(1000);
  const second = await p.socket(2);
  await second.handshake();
  await until(async () => (await p.status()).kind === 'secure', 'the session');
  assert.equal((await p.app()).attempts, 0);
  // A PING every 25 s; any message counts as the answer.
  await p.page.clock.runFor(25000);
  await second.next((f) => f.control === P.Control.PING, 'the first PING');
  second.sendRaw(P.encodeControl(P.Control.PONG));
  // The echo's answer shows the page has read the PONG before it.
  second.send(S.ECHO, 'after pong');
  await second.nextOp(S.ECHO_REPLY);
  await p.page.clock.runFor(25000);
  await second.next((f) => f.control === P.Control.PING, 'the second PING');
  assert.equal(second.closed, null);
  await p.page.clock.runFor(25000);
  assert.deepEqual(await second.waitClosed(), { code: 4000, reason: 'no pong' });
  assert.equal((await p.status()).text, 'Reconnecting…');
  await p.page.close();
});

test('close codes: 1000 and 4003 stop, the others back off', async () => {
  const cases = [
    [1000, 'idle', 'Disconnected by the PC.', null],
    [4003, 'idle', 'This pairing is now open on another tab or device.', null],
    [4002, 'connecting', '', 'Waiting for the PC to come online…'],
    [4004, 'connecting', '', 'Reconnecting…'],
    [4005, 'connecting', '', 'Reconnecting…'],
  ];
  for (const [code, kind, message, text] of cases) {
    const p = await connected(ctx);
    p.pc.close(code);
    await until(async () => (await p.status()).kind === kind, `state ${kind} after ${code}`);
    assert.equal(await p.notice(), message, `notice after ${code}`);
    if (text) {
      assert.equal((await p.status()).text, text);
      await p.page.clock.runFor(1000);
      await p.socket(2);
    } else {
      assert.equal((await p.status()).detail, 'Tap to connect again');
      await p.page.clock.runFor(60000);
      assert.equal(p.sockets.length, 1, `no new socket after ${code}`);
      // A tap resumes.
      await p.page.click('#status');
      await p.socket(2);
    }
    await p.page.close();
  }
});

test('exitUrl is followed after 1000 only when it is http or https', async () => {
  for (const [exitUrl, follows] of [['https://exit.test/done', true], ['javascript:alert(1)', false], ['data:text/html,hi', false]]) {
    const p = await connected(ctx, link({ extra: { exitUrl } }));
    p.pc.close(1000);
    if (follows) {
      await p.page.waitForURL('https://exit.test/done');
    } else {
      await until(async () => (await p.notice()) === 'Disconnected by the PC.', 'the notice');
      assert.ok(p.page.url().startsWith(WEB), p.page.url());
    }
    await p.page.close();
  }
});

test('the back-off waits 1, 2, 4, 8, then 15 s and stops after the 9th failure', async () => {
  const p = await openPage(ctx);
  await p.page.goto(WEB + 'phone.html?' + link());
  const waits = [1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000];
  let pc = await p.socket(1);
  for (let i = 0; i < waits.length; i++) {
    pc.close(4004);
    await until(async () => (await p.status()).detail === `Attempt ${i + 1} of 8`, `attempt ${i + 1}`);
    await p.page.clock.runFor(waits[i] - 50);
    assert.equal(p.sockets.length, i + 1, `no socket before ${waits[i]} ms`);
    await p.page.clock.runFor(50);
    pc = await p.socket(i + 2);
  }
  pc.close(4004);
  await until(async () => (await p.status()).kind === 'error', 'the stop');
  assert.equal(await p.notice(), 'Could not reach the PC. If it shows a new QR code, scan it again.');
  await p.page.clock.runFor(60000);
  assert.equal(p.sockets.length, 9);
  await p.page.click('#status');
  await p.socket(10);
  await p.page.close();
});
