// The phone page at full size in headless Chromium, its socket played by
// the test: the history the PC legitimately keeps (100 entries, 16 MiB),
// and a PC that sends far more than that.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, link, until, P, PcEnd, LAN, TOKEN } from './page_harness.mjs';
import { percentile } from '../../bench/support/report.mjs';
import { middleOf, rendererPeakBytes, tapToPaint, texts, watchTaps } from './page_measure.mjs';
import { fastSeal, startWsServer } from './ws_server.mjs';

const S = P.Secure;
const KIB = 1024;
const MIB = 1024 * KIB;

// The page runs from the LAN origin and its socket reaches a bare server of
// the test's on loopback (routed sockets are far too slow for megabytes).
let server;
const sockets = [];
// The PC's end, sealing at native speed and answering the page's pings.
class FastPcEnd extends PcEnd {
  seal(hint, op, payload) {
    return fastSeal(this.tx, hint, op, payload);
  }
  onMessage(m) {
    const b = new Uint8Array(m);
    if (b[0] === 0 && b[1] === P.Control.PING) this.sendRaw(P.encodeControl(P.Control.PONG));
    super.onMessage(m);
  }
}
const browser = () => launch([`--host-resolver-rules=MAP pc.test:28899 127.0.0.1:${server.port}`, '--disable-features=LocalNetworkAccessChecks']);
let ctx;
before(async () => {
  server = await startWsServer((route) => sockets.push(new FastPcEnd(route, TOKEN)));
  ctx = await browser();
});
after(async () => {
  await ctx?.close();
  await server?.close();
});

// Opens the page with its history section open and completes the handshake.
async function connected(c) {
  const p = await openPage(c, { clock: false, storage: { 'qb.historyOpen': '1' } });
  const n = sockets.length;
  await p.page.goto(LAN + 'phone?' + link({ lan: 'ws://pc.test:28899/phoneSocket' }));
  await until(() => sockets.length > n, 'the page socket');
  const pc = sockets[n];
  await pc.handshake();
  await pc.nextOp(S.GET_PHONE_SETTINGS);
  await pc.nextOp(S.GET_HISTORY_LIST);
  return { ...p, pc };
}
afterEach(() => {
  assert.deepEqual(ctx.policy.take(), [], 'the page ran into its Content-Security-Policy');
});

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Puts a history list on the page as the PC sends it, and waits until the
// page has it and has drawn it.
async function giveHistory(p, list) {
  p.pc.sendJson(S.SET_HISTORY_LIST, list);
  await until(() => p.page.evaluate((n) => self.QbApp.state().history.length === n, list.length), 'the history list', 120000);
  await settle(p.page);
}

// The time from tapping Send (and the Type tab) to the next paint, with the
// history open, for a history of five short entries and for the largest the
// PC keeps (100 entries of 160 KiB: 16 MiB), taking turns. The large one may
// cost a little more, never in proportion to its size.
test('a Send and a switch to the Type tab cost about the same with a 16 MiB history as with five entries', { timeout: 600000 }, async () => {
  const p = await connected(ctx);
  const { page, pc } = p;
  pc.sendJson(S.SET_PHONE_SETTINGS, { HistoryLimit: 100 });
  await watchTaps(page);
  const histories = { small: texts(5, 100, 's'), large: texts(100, 160 * KIB, 'L') };
  const times = { small: { send: [], tab: [] }, large: { send: [], tab: [] } };
  for (let rep = 0; rep < 2; rep++) {
    for (const size of ['small', 'large']) {
      await giveHistory(p, histories[size]);
      for (let i = 0; i < 3; i++) {
        await page.fill('#text', `note ${rep} ${i}`);
        times[size].send.push((await tapToPaint(page, '#send')).ms);
        assert.equal(P.decodeUtf8((await pc.nextOp(S.TEXT)).payload), `note ${rep} ${i}`);
        await tapToPaint(page, '#tab-image');
        times[size].tab.push((await tapToPaint(page, '#tab-text')).ms);
      }
    }
  }
  // What was sent went first (once the PC confirmed it), and the list
  // stayed within its 16 MiB.
  await until(() => page.evaluate(() => self.QbApp.state().history[0] === 'note 1 2'), 'the last text in the history');
  const state = await page.evaluate(() => {
    const h = self.QbApp.state().history;
    return { first: h[0], n: h.length, chars: h.reduce((n, t) => n + t.length, 0) };
  });
  assert.equal(state.first, 'note 1 2');
  assert.ok(state.n === 100 && state.chars <= 16 * MIB, JSON.stringify(state));
  const shown = await page.$$eval('#textHistory li', (lis) => lis.length);
  assert.equal(shown, 100, 'one entry drawn per history text');
  for (const what of ['send', 'tab']) {
    const small = percentile(times.small[what], 0.5);
    const large = percentile(times.large[what], 0.5);
    assert.ok(large <= 3 * small + 150,
      `${what}: ${large.toFixed(0)} ms with 16 MiB against ${small.toFixed(0)} ms with 5 entries ` +
      `(${JSON.stringify(times.large[what].map(Math.round))} / ${JSON.stringify(times.small[what].map(Math.round))})`);
  }
  await page.close();
});

// A PC that pushes its clip list 150 times, one 50 KB clip more each time,
// then a 17 MB text for the box and the same text as a clip: the page takes
// a tap within 10 s, holds the large text beside the box, and its renderer
// stays under 2 GB. In a browser of its own, so that its renderer is this
// page's alone.
test('a flood of clips and a 17 MB text neither freeze the page nor take its memory', { timeout: 600000 }, async () => {
  const own = await browser();
  try {
    const p = await connected(own);
    const { page, pc } = p;
    await watchTaps(page);
    const pcTab = await middleOf(page, '#tab-pc');
    const clips = texts(150, 50 * 1000, 'clip');
    for (let i = 1; i <= clips.length; i++) pc.sendJson(S.SET_PC_CLIPS, clips.slice(0, i).reverse(), P.Hint.TEXT);
    const huge = texts(1, 17 * 1000 * 1000, 'huge')[0];
    pc.send(S.SET_VALUE, huge, P.Hint.TEXT);
    pc.sendJson(S.SET_PC_CLIPS, [huge, ...clips.slice().reverse()], P.Hint.TEXT);

    // Each tap, the first taken while the page still has the flood to read
    // (at the tab's place: asking the busy page where it is would wait too).
    const slow = [];
    const tap = async (selector) => {
      const { wall } = await tapToPaint(page, selector);
      if (wall > 10000) slow.push(`${JSON.stringify(selector)}: ${wall} ms`);
    };
    await tap(pcTab);
    await until(() => page.evaluate(() => self.QbApp.state().clips.length === 151), 'the last clip list', 300000)
      .catch(async (err) => {
        const st = await page.evaluate(() => ({ clips: self.QbApp.state().clips.length, secure: self.QbApp.state().secure }));
        throw new Error(`${err.message}: ${JSON.stringify(st)}, ${sockets.length} sockets, ${JSON.stringify(p.pc.closed)}`);
      });
    await tap('#clips li:nth-child(1) .more');
    await tap('#tab-text');
    const state = await page.evaluate(() => self.QbApp.state().held);
    assert.deepEqual(state, { chars: huge.length, bytes: huge.length }, 'the 17 MB text is held whole');
    assert.equal(await page.isVisible('#text'), false, 'the large text is not in the box');
    assert.match(await page.textContent('#heldSize'), /17\.0 MB/);
    assert.equal(await page.inputValue('#text'), '');
    const peak = rendererPeakBytes(own.profile);
    assert.deepEqual(slow, [], 'a tap waited over 10 s');
    assert.ok(peak < 2 * 1024 * MIB, `the renderer peaked at ${(peak / MIB).toFixed(0)} MiB`);

    // Send sends the held text whole, and the box comes back.
    await tap('#send');
    const sent = await pc.nextOp(S.TEXT, 60000);
    assert.equal(sent.payload.length, huge.length);
    assert.equal(P.decodeUtf8(sent.payload.subarray(0, 12)), huge.slice(0, 12));
    await until(() => page.isVisible('#text'), 'the text box back');
    assert.equal(await page.evaluate(() => self.QbApp.state().held), null);
    await page.close();
  } finally {
    await own.close();
  }
});
