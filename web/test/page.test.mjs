// The phone page in headless Chromium with its socket played by the test.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, connected, link, until, P, WEB, LAN, LAN_WS, TOKEN, CHANNEL } from './page_harness.mjs';

let ctx;
before(async () => {
  ctx = await launch();
});
after(async () => {
  await ctx?.close();
});
// The page is served with its policy (the one its servers send): nothing it
// does may be blocked by it.
afterEach(() => {
  assert.deepEqual(ctx.policy.take(), [], 'the page ran into its Content-Security-Policy');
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
  second.answerPings = false;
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

test('close codes: 1000, 4003 and 4006 stop, the others back off', async () => {
  const cases = [
    [1000, 'idle', 'Disconnected by the PC.', null],
    [4003, 'idle', 'This pairing is now open on another tab or device.', null],
    // The relay knows the PC has moved on to a new token: no waiting.
    [4006, 'error', "This pairing is no longer known to the PC. Scan the PC's QR code again.", null],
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
      assert.equal((await p.status()).detail, kind === 'idle' ? 'Tap to connect again' : 'Tap to try again');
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

test('every op from the PC reaches the screen, and the page answers its probes', async () => {
  const p = await connected(ctx);
  const { page, pc } = p;
  // Sending switched off, then on.
  pc.send(S.SET_SEND_ENABLE, Uint8Array.of(0));
  await page.fill('#text', 'hello');
  await until(async () => (await p.notice()) === 'Sending is paused on the PC.', 'the paused notice');
  assert.equal(await page.isDisabled('#send'), true);
  pc.send(S.SET_SEND_ENABLE, Uint8Array.of(1));
  await until(async () => !(await page.isDisabled('#send')), 'Send enabled');
  assert.equal(await p.notice(), '');

  pc.sendJson(S.SET_PHONE_SETTINGS, { HistoryLimit: 2, IsTrimKeyStroke: true, ShowChineseConvert: false,
    AiEnabled: true, AiLangs: [{ code: 'de', label: 'DE' }, { code: 7 }], PcName: 'desk' });
  await until(async () => await page.isVisible('#aiBar'), 'the AI bar');
  assert.equal(await page.isVisible('#toTrad'), false);
  await page.click('#aiTranslate');
  assert.deepEqual(await page.$$eval('#aiLangs button', (bs) => bs.map((b) => b.textContent)), ['DE']);

  pc.sendJson(S.SET_HISTORY_LIST, ['one', 'two', 'three', 4]);
  await until(async () => (await page.$$eval('#textHistory .entry', (es) => es.length)) === 2, 'two history entries');
  pc.sendJson(S.SET_PC_CLIPS, ['clip A']);
  await until(async () => (await page.textContent('#clips')).includes('clip A'), 'the first clips');
  assert.equal(await page.isVisible('#unread'), false, 'the first list is not marked');
  pc.sendJson(S.SET_PC_CLIPS, ['clip B', 'clip A']);
  await until(async () => await page.isVisible('#unread'), 'the unread mark');

  // Phone info, echo and SEQ are answered as they came.
  pc.send(S.GET_PHONE_INFO, 'who');
  const info = JSON.parse(P.decodeUtf8((await pc.nextOp(S.REPLY_PHONE_INFO)).payload));
  assert.deepEqual(Object.keys(info), ['id', 'inputEnable', 'connectedTimeMs']);
  assert.equal(info.id, 'who');
  assert.equal(info.inputEnable, true);
  pc.send(S.ECHO, Uint8Array.of(1, 2, 3));
  assert.deepEqual([...(await pc.nextOp(S.ECHO_REPLY)).payload], [1, 2, 3]);
  pc.send(S.SEQ, Uint8Array.of(0, 0, 0, 0, 0, 0, 0, 9));
  assert.deepEqual([...(await pc.nextOp(S.SEQ)).payload], [0, 0, 0, 0, 0, 0, 0, 9]);

  // Typing and sending: trimmed, into the history (cut to 2), box emptied.
  await page.fill('#text', '  typed text  ');
  await page.click('#send');
  const sent = await pc.nextOp(S.TEXT);
  assert.equal(sent.hint, P.Hint.TEXT);
  assert.equal(P.decodeUtf8(sent.payload), 'typed text');
  assert.equal(await page.inputValue('#text'), '');
  // Into the history once the PC has answered the PING after it.
  await until(async () => (await p.app()).history[0] === 'typed text', 'the text in the history');
  assert.deepEqual((await p.app()).history, ['typed text', 'one']);
  // Blanks alone are not sent.
  await page.fill('#text', '   ');
  assert.equal(await page.isDisabled('#send'), true);

  // Deleting a history entry sends the list without it.
  await page.click('#history summary');
  await page.click('#textHistory li:nth-child(2) button');
  assert.deepEqual(JSON.parse(P.decodeUtf8((await pc.nextOp(S.SET_HISTORY_LIST)).payload)), ['typed text']);

  // AI: request, SetValue answers it, the rewrite can be undone.
  await page.fill('#text', 'teh text ');
  await page.click('[data-preset="polish"]');
  const req = JSON.parse(P.decodeUtf8((await pc.nextOp(S.AI_REWRITE)).payload));
  assert.deepEqual(req, { preset: 'polish', lang: '', text: 'teh text ' });
  assert.equal(await page.getAttribute('#text', 'readonly'), '');
  assert.equal(await page.isDisabled('#send'), true);
  pc.send(S.SET_VALUE, 'the text', P.Hint.TEXT);
  await until(async () => (await page.inputValue('#text')) === 'the text', 'the rewrite');
  assert.equal(await page.getAttribute('#text', 'readonly'), null);
  // While a second request is pending, "Undo the rewrite" is disabled with
  // the other AI buttons.
  await page.click('[data-preset="formal"]');
  await pc.nextOp(S.AI_REWRITE);
  assert.equal(await page.isVisible('#aiUndo'), true);
  assert.equal(await page.isDisabled('#aiUndo'), true, 'undo while a request is pending');
  pc.send(S.SET_VALUE, 'The text.', P.Hint.TEXT);
  await until(async () => (await page.inputValue('#text')) === 'The text.', 'the second rewrite');
  assert.equal(await page.isDisabled('#aiUndo'), false);
  await page.click('#aiUndo');
  assert.equal(await page.inputValue('#text'), 'the text');
  await page.fill('#text', 'teh text ');
  // An AI error ends a pending request and gives Send back at once; with
  // none pending it is ignored. Its notice goes after a few seconds.
  await page.click('[data-preset="short"]');
  await pc.nextOp(S.AI_REWRITE);
  pc.send(S.AI_ERROR, 'quota');
  await until(async () => (await p.notice()) === 'AI rewrite failed: quota', 'the AI error');
  assert.equal(await page.isDisabled('#send'), false, 'Send after an AI error');
  pc.send(S.AI_ERROR, 'late');
  pc.send(S.SET_VALUE, 'replaced anyway', P.Hint.TEXT);
  await until(async () => (await page.inputValue('#text')) === 'replaced anyway', 'SetValue without a request');
  assert.equal(await p.notice(), 'AI rewrite failed: quota');
  await page.clock.runFor(8100);
  assert.equal(await p.notice(), '', 'the AI error notice clears');
  // No answer in 70 s: Send comes back too.
  await page.click('[data-preset="formal"]');
  await pc.nextOp(S.AI_REWRITE);
  assert.equal(await page.isDisabled('#send'), true);
  // The PC answers each PING so the socket outlives the 70 s.
  for (let i = 0; i < 2; i++) {
    await page.clock.runFor(25000);
    await pc.next((f) => f.control === P.Control.PING, 'a PING');
  }
  await page.clock.runFor(20000);
  await until(async () => (await p.notice()) === 'The AI did not answer. Try again.', 'the AI time-out');
  assert.equal(await page.isDisabled('#send'), false, 'Send after the AI time-out');

  // PC clips: a tap appends and opens the text tab; delete sends DelPcClip.
  await page.click('#tab-pc');
  assert.equal(await page.isVisible('#unread'), false);
  assert.equal(await page.isVisible('#send'), false);
  await page.fill('#text', '').catch(() => {});
  await page.click('#clips li:nth-child(1) button:nth-of-type(2)');
  const del = await pc.nextOp(S.DEL_PC_CLIP);
  assert.equal(del.hint, P.Hint.TEXT);
  assert.equal(P.decodeUtf8(del.payload), 'clip B');
  await page.click('#tab-text');
  await page.fill('#text', 'typed before, ');
  await page.click('#tab-pc');
  await page.click('#clips li:nth-child(1) .entry');
  assert.equal(await page.isVisible('#pane-text'), true);
  assert.equal(await page.inputValue('#text'), 'typed before, clip A');
  // The box has the focus with the cursor at the end: the next keystroke
  // adds to the text instead of replacing it (also once whatever the focus
  // set off later has run).
  await page.clock.runFor(100);
  await page.keyboard.type('!');
  assert.equal(await page.inputValue('#text'), 'typed before, clip A!');

  // HistoryLimit 0 empties both histories; Lang switches the UI.
  pc.sendJson(S.SET_PHONE_SETTINGS, { HistoryLimit: 0, Lang: 'zh-TW', AiEnabled: false });
  await until(async () => (await page.textContent('#send')) === '傳送', 'the Traditional UI');
  assert.deepEqual((await p.app()).history, []);
  assert.equal(await page.isVisible('#aiBar'), false);
  await page.close();
});

test('drawing sends a PNG of the strokes and keeps a drawing history', async () => {
  const p = await connected(ctx, link({ extra: { mode: 'image' } }));
  const { page, pc } = p;
  assert.equal(await page.isVisible('#board'), true);
  const box = await page.locator('#board').boundingBox();
  await page.mouse.move(box.x + 20, box.y + 30);
  await page.mouse.down();
  await page.mouse.move(box.x + 120, box.y + 80, { steps: 5 });
  await page.mouse.up();
  await page.click('.sizes button[data-size="8"]');
  await page.mouse.move(box.x + 60, box.y + 100);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('#undoStroke');
  assert.equal((await p.app()).strokes, 1);
  await page.click('#send');
  const img = await pc.nextOp(S.IMAGE);
  assert.equal(img.hint, P.Hint.IMAGE);
  const png = Buffer.from(img.payload);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  // Bounding box of the points (x 20..120, y 30..80) widened by the size 4
  // and the 4-pixel margin on each side.
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [116, 66]);
  const st = await p.app();
  assert.equal(st.strokes, 0);
  assert.equal(st.drawHistory, 1);
  await page.close();
});

test('the Chinese buttons convert the text box', async () => {
  const p = await connected(ctx);
  const { page } = p;
  await page.fill('#text', '简体 万与业');
  await page.click('#toTrad');
  assert.equal(await page.inputValue('#text'), '簡體 萬與業');
  await page.fill('#text', '丟並亂');
  await page.click('#toSimp');
  assert.equal(await page.inputValue('#text'), '丢并乱');
  await page.close();
});

test('text from the PC, the relay and storage shows as text, never as markup', async () => {
  const evil = (where) => `<img src="x" onerror="window.__pwned='${where}'"><b>${where}</b>`;
  const stored = [{ id: 'other', token: 't', ws: 'wss://relay.test/channelByPhone', t: '1', h: 'xxxx', lan: '', lang: 'en',
    name: evil('storage'), used: 1, added: 1 }];
  const p = await connected(ctx, link(), { storage: { 'qb.pairings': JSON.stringify(stored) } });
  const { page, pc } = p;
  pc.sendJson(S.SET_PHONE_SETTINGS, { AiEnabled: true, AiLangs: [{ code: 'x', label: '<b>label</b>' }], PcName: evil('pcname') });
  pc.sendJson(S.SET_HISTORY_LIST, [evil('history')]);
  pc.sendJson(S.SET_PC_CLIPS, [evil('clip')]);
  await page.fill('#text', 'x');
  await page.click('[data-preset="polish"]');
  await pc.nextOp(S.AI_REWRITE);
  pc.send(S.AI_ERROR, evil('aierror'));
  await until(async () => (await p.notice()).includes('aierror'), 'the AI error');
  pc.send(S.SET_VALUE, evil('setvalue'), P.Hint.TEXT);
  await page.click('#tab-pc');
  await page.click('#tab-text');
  await page.click('#history summary');
  await page.click('#aiTranslate');
  const seen = await page.evaluate(() => ({
    imgs: document.querySelectorAll('img').length,
    bolds: document.querySelectorAll('main b, header b').length,
    pwned: window.__pwned ?? null,
    text: document.querySelector('header').textContent + document.querySelector('main').textContent + ' ' + [...document.querySelectorAll('option')].map((o) => o.textContent).join(' ') + ' ' + document.getElementById('text').value,
  }));
  assert.equal(seen.imgs, 0);
  assert.equal(seen.bolds, 0);
  assert.equal(seen.pwned, null);
  for (const where of ['storage', 'label', 'pcname', 'history', 'clip', 'aierror', 'setvalue']) {
    assert.ok(seen.text.includes(`<b>${where}</b>`), `${where} shows as text`);
  }
  await page.close();
});

test('pairings are stored with only their named fields and chosen from the selector', async () => {
  const p = await connected(ctx, link({ extra: { exitUrl: 'https://exit.test/', source: 'qr' } }));
  const { page, pc } = p;
  pc.sendJson(S.SET_PHONE_SETTINGS, { PcName: 'desk' });
  await until(async () => JSON.parse(await page.evaluate(() => localStorage.getItem('qb.pairings')))[0].name === 'desk', 'the name');
  const [rec] = JSON.parse(await page.evaluate(() => localStorage.getItem('qb.pairings')));
  assert.deepEqual(Object.keys(rec).sort(), ['added', 'h', 'id', 'lan', 'lang', 'name', 't', 'token', 'used', 'ws']);
  assert.equal(rec.id, CHANNEL);
  // A second PC: the selector appears, ordered by when they were added.
  const h2 = P.urlChecksum('second', rec.token, rec.ws, rec.t);
  await page.evaluate((h2) => {
    const list = JSON.parse(localStorage.getItem('qb.pairings'));
    list.push({ ...list[0], id: 'second', h: h2, name: '', used: 1, added: 2e12 });
    localStorage.setItem('qb.pairings', JSON.stringify(list));
  }, h2);
  pc.sendJson(S.SET_PHONE_SETTINGS, { PcName: 'desk2' });
  await until(async () => await page.isVisible('#pcSelect'), 'the selector');
  assert.deepEqual(await page.$$eval('#pcSelect option', (os) => os.map((o) => o.textContent)), ['desk2', 'Computer 2']);
  await page.selectOption('#pcSelect', 'second');
  await page.waitForURL(/phone\.html\?source=qr$/);
  const second = await p.socket(2);
  assert.match(second.url, /[?&]id=second&/);
  await page.close();
});

test('LAN: probed from the LAN page, skipped from the web origin, abandoned after a failure', async () => {
  // From the LAN listener: the probe passes, the socket goes to the LAN.
  let p = await openPage(ctx);
  await p.page.goto(LAN + 'phone?' + link({ lan: LAN_WS }));
  let pc = await p.socket(1);
  assert.ok(pc.url.startsWith(LAN_WS + '?id='), pc.url);
  assert.equal(p.probes.length, 1);
  await pc.handshake();
  const result = await pc.next((f) => f.control === P.Control.LAN_PROBE_RESULT, 'LAN_PROBE_RESULT');
  assert.deepEqual([...result.fields], [1]);
  assert.match((await p.status()).title, /On the same Wi-Fi · end-to-end encrypted$/);
  // The LAN socket fails once: every later attempt goes to the relay.
  pc.close(4004);
  await p.page.clock.runFor(1000);
  pc = await p.socket(2);
  assert.ok(pc.url.startsWith('wss://relay.test/channelByPhone?'), pc.url);
  await p.page.close();

  // A probe that never answers: the relay after 2.5 s.
  p = await openPage(ctx, { lanProbe: 'hang' });
  await p.page.goto(LAN + 'phone?' + link({ lan: LAN_WS }));
  await until(async () => p.probes.length === 1, 'the probe');
  await p.page.clock.runFor(2400);
  assert.equal(p.sockets.length, 0);
  await p.page.clock.runFor(200);
  pc = await p.socket(1);
  assert.ok(pc.url.startsWith('wss://relay.test/'), pc.url);
  await pc.handshake();
  assert.deepEqual([...(await pc.next((f) => f.control === P.Control.LAN_PROBE_RESULT, 'the result')).fields], [0]);
  await p.page.close();

  // A wrong probe answer counts as failure.
  p = await openPage(ctx, { clock: false, lanProbe: '0000000000000000' });
  await p.page.goto(LAN + 'phone?' + link({ lan: LAN_WS }));
  assert.ok((await p.socket(1)).url.startsWith('wss://relay.test/'));
  await p.page.close();

  // From the web origin the LAN is never probed.
  p = await openPage(ctx, { clock: false });
  await p.page.goto(WEB + 'phone.html?' + link({ lan: LAN_WS }));
  assert.ok((await p.socket(1)).url.startsWith('wss://relay.test/'));
  assert.equal(p.probes.length, 0);
  await p.page.close();
});

test('LanUrl moves a web-origin page to the LAN once per tab session', async () => {
  const p = await connected(ctx);
  const { page, pc } = p;
  const lanLink = LAN + 'phone?' + link({ lan: LAN_WS });
  // Unsent text holds the move back until the next Send.
  await page.fill('#text', 'wait');
  pc.sendJson(S.SET_PHONE_SETTINGS, { LanUrl: lanLink });
  pc.send(S.ECHO, 'sync');
  await pc.nextOp(S.ECHO_REPLY);
  assert.ok(page.url().startsWith(WEB));
  await page.click('#send');
  await pc.nextOp(S.TEXT);
  await page.waitForURL(/^http:\/\/pc\.test:28899\/phone\?/);
  // Back on the web origin in the same tab: the same origin is not tried again.
  await page.goto(WEB + 'phone.html?' + link());
  const again = await p.socket(3).catch(() => p.socket(2));
  await again.handshake();
  again.sendJson(S.SET_PHONE_SETTINGS, { LanUrl: lanLink });
  await until(async () => (await p.notice()) === 'This PC could not be reached on the local network. Staying on the internet connection.', 'the stay notice');
  assert.ok(page.url().startsWith(WEB));
  await page.close();
});

test('the page fits a phone screen', async () => {
  const p = await connected(ctx);
  const { page } = p;
  const fit = await page.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    send: document.getElementById('send').getBoundingClientRect().bottom,
    height: innerHeight,
  }));
  assert.ok(fit.width <= 390, `page width ${fit.width}`);
  assert.ok(fit.send <= fit.height, 'Send is on the first screen');
  if (process.env.QB_SCREENSHOT) await page.screenshot({ path: process.env.QB_SCREENSHOT });
  await page.close();
});

// What a person sees, each checked on its own so that a page lacking several
// of them names them all: the text box's font, a header that stays one row
// with several PCs, readable text on the accent colour in the dark theme,
// Chinese conversion buttons unlike the AI language buttons, a brief "Sent.",
// a long clip that shows it has more, a thumbnail per drawing, one stored
// entry per PC and a way to forget one.
test('what a person sees: font, header, contrast, distinct buttons, sent, long clips, thumbnails, one entry per PC', async () => {
  const missing = [];
  const check = (what, ok, detail = '') => {
    if (!ok) missing.push(`${what} ${detail}`.trim());
  };
  const p = await connected(ctx);
  const { page, pc } = p;

  const fonts = await page.evaluate(() => [getComputedStyle(document.getElementById('text')).fontFamily,
    getComputedStyle(document.body).fontFamily]);
  check('the text box has the page font', fonts[0] === fonts[1], JSON.stringify(fonts));

  // An older pairing of this PC (same name, same relay) and two other PCs.
  await page.evaluate(() => {
    const [self] = JSON.parse(localStorage.getItem('qb.pairings'));
    const other = (id, name, added) => ({ ...self, id, name, used: 1, added });
    localStorage.setItem('qb.pairings', JSON.stringify([self, other('older', 'desk', 1), other('lab', 'The lab computer by the window', 2),
      other('home', 'Home office workstation', 3)]));
  });
  page.on('dialog', (d) => d.accept());
  pc.sendJson(S.SET_PHONE_SETTINGS, { PcName: 'desk', AiEnabled: true, ShowChineseConvert: true,
    AiLangs: [{ code: 'zh-Hant', label: '繁' }, { code: 'zh-Hans', label: '简' }] });
  await until(async () => await page.isVisible('#pcSelect'), 'the selector');
  await page.clock.runFor(100);
  const ids = () => page.evaluate(() => JSON.parse(localStorage.getItem('qb.pairings')).map((r) => r.id).sort());
  check('a newer pairing of the same PC replaces the older', !(await ids()).includes('older'), JSON.stringify(await ids()));
  const row = await page.evaluate(() => {
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    return { status: r('status'), theme: r('themeBtn'), reset: r('resetBtn'), select: r('pcSelect') };
  });
  check('the header stays one row with several PCs',
    [row.theme, row.reset, row.select].every((b) => b.top < row.status.bottom && b.bottom > row.status.top), JSON.stringify(row));
  check('a PC can be forgotten', await page.isVisible('#forgetPc'));
  if (await page.isVisible('#forgetPc')) {
    await page.evaluate(() => { document.getElementById('pcSelect').value = 'lab'; });
    await page.click('#forgetPc');
    check('the forgotten PC is gone', !(await ids()).includes('lab'), JSON.stringify(await ids()));
  }

  // The conversion buttons and the AI language buttons do different things
  // and must not look alike.
  await page.click('#aiTranslate');
  const labels = await page.evaluate(() => ({
    convert: [...document.querySelectorAll('#toTrad, #toSimp')].map((b) => b.textContent),
    ai: [...document.querySelectorAll('#aiLangs button')].map((b) => b.textContent),
  }));
  check('conversion and AI language buttons differ', labels.ai.length > 0 && labels.convert.every((c) => !labels.ai.includes(c)),
    JSON.stringify(labels));

  // Dark theme: text on the accent colour reads at 4.5:1 or better.
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
  await page.fill('#text', 'to send');
  const contrast = await page.evaluate(() => {
    const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (el) => {
      const s = getComputedStyle(el);
      const [a, b] = [lum(rgb(s.color)), lum(rgb(s.backgroundColor))].sort((x, y) => y - x);
      return (a + 0.05) / (b + 0.05);
    };
    return { send: ratio(document.getElementById('send')), tab: ratio(document.getElementById('tab-text')) };
  });
  check('Send reads in the dark theme', contrast.send >= 4.5, `${contrast.send.toFixed(2)}:1`);
  check('the open tab reads in the dark theme', contrast.tab >= 4.5, `${contrast.tab.toFixed(2)}:1`);

  await page.click('#send');
  await pc.nextOp(S.TEXT);
  await until(async () => (await p.notice()) !== '', 'a notice after the send').catch(() => {});
  check('a send says "Sent."', (await p.notice()) === 'Sent.', JSON.stringify(await p.notice()));
  await page.clock.runFor(1600);
  check('"Sent." goes again', (await p.notice()) === '', JSON.stringify(await p.notice()));

  // A long clip shows that it is cut, and opens whole.
  pc.sendJson(S.SET_PC_CLIPS, [Array.from({ length: 40 }, (_, i) => `line ${i + 1}`).join('\n')]);
  await page.click('#tab-pc');
  await until(async () => (await page.textContent('#clips')).includes('line 40'), 'the long clip');
  await page.clock.runFor(100);
  const more = page.locator('#clips li .more');
  check('a long clip offers "Show all"', (await more.count()) === 1 && (await more.textContent()) === 'Show all');
  if ((await more.count()) === 1) {
    await more.click();
    const whole = await page.evaluate(() => {
      const s = document.querySelector('#clips li .more').parentElement.querySelector('span');
      return s.scrollHeight <= s.clientHeight + 1;
    });
    check('"Show all" shows the whole clip', whole && (await more.textContent()) === 'Show less');
  }

  // A drawing sent is kept with a picture of it.
  await page.click('#tab-image');
  const box = await page.locator('#board').boundingBox();
  await page.mouse.move(box.x + 20, box.y + 30);
  await page.mouse.down();
  await page.mouse.move(box.x + 120, box.y + 80, { steps: 5 });
  await page.mouse.up();
  await page.click('#send');
  await pc.nextOp(S.IMAGE);
  await page.click('#history summary');
  check('a drawing in the history has a thumbnail', (await page.locator('#drawHistory li canvas').count()) === 1);

  assert.deepEqual(missing, []);
  await page.close();
});
