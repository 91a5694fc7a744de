// The phone page keeps what the person sends or types: a text is "Sent."
// only once the PC has it, a dead link is found and replaced at once, and
// the box lives through the page's own reloads. Also the page's looks at
// the smallest phone width and the program's reasons in the page's
// language. Headless Chromium, the socket played by the test.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, connected, link, until, P, WEB, CHANNEL, TOKEN } from './page_harness.mjs';

let ctx;
before(async () => {
  ctx = await launch();
});
after(async () => {
  await ctx?.close();
});
afterEach(() => {
  assert.deepEqual(ctx.policy.take(), [], 'the page ran into its Content-Security-Policy');
});

const S = P.Secure;
const text = (f) => P.decodeUtf8(f.payload);
const seen = (page) => page.evaluate(() => ({
  box: document.getElementById('text').value,
  marked: document.getElementById('text').classList.contains('unconfirmed'),
  outbox: document.getElementById('outbox').hidden ? null : document.getElementById('outboxText').textContent,
  notice: document.getElementById('notice').textContent,
  history: self.QbApp.state().history,
}));

// A second stored pairing, so that the selector shows.
function twoPcs(lang = 'en') {
  const other = { id: 'second', token: TOKEN, ws: 'wss://relay.test/channelByPhone', t: '1718000000000', lang,
    h: P.urlChecksum('second', TOKEN, 'wss://relay.test/channelByPhone', '1718000000000'), lan: '', name: 'Home office workstation',
    used: 1, added: 1 };
  return { 'qb.pairings': JSON.stringify([other]) };
}

// The PC never answers the PING behind the text (the relay froze with it):
// no "Sent.", the link is found dead within seconds and replaced at once,
// and the next session decides from the PC's history.
test('a text is "Sent." only when the PC has it; on a dead link it waits and goes once', async () => {
  const cases = [
    // [what the PC's next session says, what the page then does]
    { name: 'the history starts with it', settings: { HistoryLimit: 5 }, history: (t) => [t, 'older'], again: false, result: 'sent' },
    { name: 'the history lacks it', settings: { HistoryLimit: 5 }, history: () => ['older'], again: true, result: 'sent' },
    { name: 'the PC keeps no history', settings: { HistoryLimit: 0 }, history: () => [], again: false, result: 'box' },
    { name: 'sending is paused on the PC', settings: { HistoryLimit: 5 }, paused: true, history: () => ['older'], again: false, result: 'box' },
  ];
  for (const c of cases) {
    const p = await connected(ctx);
    const { page, pc } = p;
    pc.answerPings = false;
    const sentText = `a text for the case "${c.name}"`;
    await page.fill('#text', sentText);
    await page.click('#send');
    assert.equal(text(await pc.nextOp(S.TEXT)), sentText);
    await pc.next((f) => f.control === P.Control.PING, 'the PING behind the text');
    // The box is free for the next text at once; the text waits, unsaid.
    await page.fill('#text', 'typed meanwhile');
    await page.clock.runFor(4000);
    let now = await seen(page);
    assert.equal(now.notice, '', c.name);
    assert.deepEqual(now.history, [], c.name);
    assert.equal(await page.isDisabled('#send'), true, `${c.name}: one text at a time`);
    assert.equal(pc.closed, null, `${c.name}: still waiting at 4 s`);

    await page.clock.runFor(2000);
    assert.deepEqual(await pc.waitClosed(), { code: 4000, reason: 'no pong' }, c.name);
    now = await seen(page);
    assert.equal(now.outbox, sentText, `${c.name}: the waiting text shows`);
    // Replaced at once, not after the back-off's second.
    await page.clock.runFor(50);
    const next = await p.socket(2);
    await next.handshake();
    if (c.paused) next.send(S.SET_SEND_ENABLE, Uint8Array.of(0));
    await next.nextOp(S.GET_PHONE_SETTINGS);
    await next.nextOp(S.GET_HISTORY_LIST);
    next.sendJson(S.SET_PHONE_SETTINGS, c.settings);
    next.sendJson(S.SET_HISTORY_LIST, c.history(sentText));
    if (c.again) assert.equal(text(await next.nextOp(S.TEXT)), sentText, c.name);
    next.send(S.ECHO, 'sync');
    await next.nextOp(S.ECHO_REPLY);
    await page.clock.runFor(100);
    now = await seen(page);
    if (c.result === 'sent') {
      await until(async () => (await seen(page)).notice === 'Sent.', `${c.name}: "Sent."`);
      now = await seen(page);
      assert.equal(now.box, 'typed meanwhile', c.name);
      assert.equal(now.history[0], sentText, c.name);
      assert.equal(now.marked, false, c.name);
    } else {
      assert.equal(now.box, `${sentText}\ntyped meanwhile`, c.name);
      assert.equal(now.marked, true, c.name);
      if (!c.paused) {
        assert.equal(now.notice, 'The PC did not confirm this text. Check whether it arrived before you send it again.', c.name);
      }
    }
    assert.equal(now.outbox, null, c.name);
    assert.equal(next.frames.filter((f) => f.op === S.TEXT).length, 0, `${c.name}: sent ${c.again ? 'once more' : 'no more'}`);
    await page.close();
  }
});

// A live link: the PONG behind each text confirms it, also for a large text
// that takes the browser longer than the deadline to send; a PONG nobody
// asked for confirms nothing.
test('each text is confirmed by the answer to its own PING', async () => {
  const p = await connected(ctx);
  const { page, pc } = p;
  pc.answerPings = false;
  // An unasked PONG first: it must not confirm the text that follows.
  pc.sendRaw(P.encodeControl(P.Control.PONG));
  pc.send(S.ECHO, 'sync');
  await pc.nextOp(S.ECHO_REPLY);
  await page.fill('#text', 'first');
  await page.click('#send');
  await pc.nextOp(S.TEXT);
  await pc.next((f) => f.control === P.Control.PING, 'the PING');
  await page.clock.runFor(300);
  assert.equal((await seen(page)).notice, '');
  pc.sendRaw(P.encodeControl(P.Control.PONG));
  await until(async () => (await seen(page)).notice === 'Sent.', '"Sent."');
  assert.deepEqual((await seen(page)).history, ['first']);
  assert.equal(pc.closed, null);
  await page.close();
});

test('the page reconnects at once when the browser is online again or the page is shown', async () => {
  const p = await connected(ctx);
  const { page } = p;
  p.pc.sendJson(S.SET_PHONE_SETTINGS, { AiEnabled: true });
  await until(async () => page.isVisible('#aiBar'), 'the AI bar');
  await page.fill('#text', 'to rewrite');
  assert.equal(await page.isDisabled('[data-preset="polish"]'), false);
  // Three failures: the next attempt would wait 4 s.
  p.pc.close(4004);
  for (let n = 2; n <= 3; n++) {
    await page.clock.runFor(2 ** (n - 2) * 1000);
    (await p.socket(n)).close(4004);
  }
  await until(async () => (await p.status()).detail === 'Attempt 3 of 8', 'the third attempt');
  // No session: the AI buttons say why they do nothing.
  assert.equal(await page.isDisabled('[data-preset="polish"]'), true);
  assert.equal(await page.isVisible('#aiAway'), true);
  assert.equal(await page.textContent('#aiAway'), 'AI works once the PC is connected.');

  await page.evaluate(() => dispatchEvent(new Event('online')));
  const fourth = await p.socket(4, 3000);
  await fourth.handshake();
  await until(async () => (await p.status()).kind === 'secure', 'the session');
  assert.equal(await page.isDisabled('[data-preset="polish"]'), false);
  assert.equal(await page.isVisible('#aiAway'), false);

  // A socket that looks open but leads nowhere: online again, it must show
  // that the PC is behind it, or it is replaced at once.
  fourth.answerPings = false;
  await page.evaluate(() => dispatchEvent(new Event('online')));
  await fourth.next((f) => f.control === P.Control.PING, 'the PING of the check');
  await page.clock.runFor(5500);
  assert.deepEqual(await fourth.waitClosed(), { code: 4000, reason: 'no pong' });
  await page.clock.runFor(50);
  await p.socket(5, 3000);
  await page.close();
});

// Choosing or forgetting a PC reloads the page; what is typed, and a text
// the PC has not confirmed, come back in the box.
test('what is typed survives the page\'s own reloads', async () => {
  const p = await connected(ctx, link(), { storage: twoPcs() });
  const { page } = p;
  await until(async () => page.isVisible('#pcSelect'), 'the selector');
  await page.fill('#text', 'half a thought\nstill typing');
  await page.selectOption('#pcSelect', 'second');
  await page.waitForURL(/phone\.html$/);
  const second = await p.socket(2);
  assert.match(second.url, /[?&]id=second&/);
  await until(async () => (await page.inputValue('#text')) === 'half a thought\nstill typing', 'the typed text back');

  // A text on its way when the page goes is the person's again.
  await second.handshake();
  second.answerPings = false;
  await until(async () => (await p.status()).kind === 'secure', 'the session');
  await page.fill('#text', 'on its way');
  await page.click('#send');
  await second.nextOp(S.TEXT);
  await page.fill('#text', 'the next one');
  await page.selectOption('#pcSelect', CHANNEL);
  await p.socket(3);
  await until(async () => (await page.inputValue('#text')) === 'on its way\nthe next one', 'the text on its way back');
  assert.equal(await page.evaluate(() => document.getElementById('text').classList.contains('unconfirmed')), true);
  // Kept once: a plain reload after it brings it back, and not twice.
  await page.reload();
  await p.socket(4);
  await page.waitForFunction(() => self.QbApp);
  await page.clock.runFor(100);
  assert.equal(await page.inputValue('#text'), 'on its way\nthe next one');
  await page.close();
});

// The smallest common phone width with two PCs: the status keeps its words
// in each language, nothing runs off the right edge.
test('the header at 360 px holds its status in three languages', async () => {
  const bad = [];
  for (const lang of ['en', 'zh-TW', 'zh-CN']) {
    const p = await connected(ctx, link({ lang }), { storage: twoPcs(lang) });
    const { page, pc } = p;
    await page.setViewportSize({ width: 360, height: 740 });
    await until(async () => page.isVisible('#pcSelect'), 'the selector');
    const measure = () => page.evaluate(() => {
      const cut = (el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
      const header = document.querySelector('header');
      const right = Math.max(...[...header.children].filter((e) => !e.hidden).map((e) => e.getBoundingClientRect().right));
      return {
        text: document.getElementById('statusText').textContent,
        detail: document.getElementById('statusDetail').textContent,
        cut: ['statusText', 'statusDetail'].filter((id) => cut(document.getElementById(id))),
        right,
        width: document.documentElement.scrollWidth,
      };
    });
    const states = [await measure()];
    pc.close(4004);
    await until(async () => (await p.status()).kind === 'connecting', 'reconnecting');
    states.push(await measure());
    for (const m of states) {
      if (m.cut.length || m.right > 360 || m.width > 360) bad.push(`${lang} "${m.text}" / "${m.detail}": ${JSON.stringify(m)}`);
    }
    await page.close();
  }
  assert.deepEqual(bad, []);
});

test('the program\'s reasons read in the page\'s language, its words below', async () => {
  const cases = [
    ['zh-TW', 'AI is not set up on this PC', 'AI 改寫失敗：電腦上尚未設定 AI。', 'AI is not set up on this PC'],
    ['zh-CN', 'cannot reach the AI backend: connection refused', 'AI 改写失败：电脑无法连接到 AI 服务。',
      'cannot reach the AI backend: connection refused'],
    ['en', 'the AI backend did not answer in time', 'AI rewrite failed: The AI service did not answer in time.',
      'the AI backend did not answer in time'],
    // One the page does not know comes as it is, on one line.
    ['zh-TW', 'quota', 'AI 改寫失敗：quota', null],
  ];
  for (const [lang, why, sentence, detail] of cases) {
    const p = await connected(ctx, link({ lang }));
    const { page, pc } = p;
    pc.sendJson(S.SET_PHONE_SETTINGS, { AiEnabled: true });
    await until(async () => page.isVisible('#aiBar'), 'the AI bar');
    await page.fill('#text', 'x');
    await page.click('[data-preset="polish"]');
    await pc.nextOp(S.AI_REWRITE);
    pc.send(S.AI_ERROR, why);
    await until(async () => (await p.notice()) !== '', `the notice for ${why}`);
    const shown = await page.evaluate(() => {
      const el = document.getElementById('notice');
      const d = el.querySelector('.detail');
      return { line: el.firstChild.textContent, detail: d ? d.textContent : null };
    });
    assert.deepEqual(shown, { line: sentence, detail }, why);
    await page.close();
  }
});
