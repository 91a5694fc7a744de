// The phone page's lists at full size, in headless Chromium: the time from
// tapping Send, and from tapping the Type tab, to the next paint, with the
// history open and holding 5 short entries (the baseline), 50 × 20 KB,
// 50 × 100 KB and the largest the PC keeps (100 × 160 KiB: 16 MiB), taking
// turns; then a PC that pushes its clip list 150 times (one 50 KB clip more
// each time) and a 17 MB text: the renderer's peak resident size and the
// wall time of the taps that follow. Not a test: it prints figures (see
// bench/README.md). The PC is played by the page tests' stand-in over a
// bare loopback WebSocket.
//
//   QB_PHONE_DIR=build/web/phone QB_LABELS_JS=build/generated/protocol/labels.js \
//     QB_OPS_JS=build/generated/protocol/ops.js node bench/phone_page/lists_bench.mjs
import { launch, openPage, link, until, P, PcEnd, LAN, TOKEN } from '../../web/test/page_harness.mjs';
import { middleOf, rendererPeakBytes, tapToPaint, texts, watchTaps } from '../../web/test/page_measure.mjs';
import { fastSeal, startWsServer } from '../../web/test/ws_server.mjs';
import { Report } from '../support/report.mjs';

const S = P.Secure;
const REPS = Number(process.env.QB_BENCH_REPS ?? 3);
const SENDS = 3;
const report = new Report('lists_bench: phone page, tap to next paint with the history open');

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
const sockets = [];
const server = await startWsServer((route) => sockets.push(new FastPcEnd(route, TOKEN)));
const browser = () => launch([`--host-resolver-rules=MAP pc.test:28899 127.0.0.1:${server.port}`, '--disable-features=LocalNetworkAccessChecks']);
const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function connected(ctx) {
  const p = await openPage(ctx, { clock: false, storage: { 'qb.historyOpen': '1' } });
  const n = sockets.length;
  await p.page.goto(LAN + 'phone?' + link({ lan: 'ws://pc.test:28899/phoneSocket' }));
  await until(() => sockets.length > n, 'the page socket');
  const pc = sockets[n];
  await pc.handshake();
  await pc.nextOp(S.GET_HISTORY_LIST);
  await watchTaps(p.page);
  return { ...p, pc };
}

const KIB = 1024;
const histories = [
  ['5 short entries', texts(5, 100, 's')],
  ['50 × 20 KB', texts(50, 20 * 1000, 'm')],
  ['50 × 100 KB', texts(50, 100 * 1000, 'l')],
  ['100 × 160 KiB (16 MiB)', texts(100, 160 * KIB, 'L')],
];

{
  const ctx = await browser();
  const p = await connected(ctx);
  p.pc.sendJson(S.SET_PHONE_SETTINGS, { HistoryLimit: 100 });
  const rows = histories.map(() => ({ send: [], tab: [] }));
  for (let rep = 0; rep < REPS; rep++) {
    for (const [i, [, list]] of histories.entries()) {
      p.pc.sendJson(S.SET_HISTORY_LIST, list);
      await until(() => p.page.evaluate((n) => self.QbApp.state().history.length === n, list.length), 'the history', 300000);
      await frame(p.page);
      const send = [];
      const tab = [];
      for (let k = 0; k < SENDS; k++) {
        await p.page.fill('#text', `note ${rep} ${k}`);
        send.push((await tapToPaint(p.page, '#send')).ms);
        await p.pc.nextOp(S.TEXT);
        await tapToPaint(p.page, '#tab-image');
        tab.push((await tapToPaint(p.page, '#tab-text')).ms);
      }
      // The median of the Sends of this repetition.
      rows[i].send.push(send.sort((a, b) => a - b)[SENDS >> 1]);
      rows[i].tab.push(tab.sort((a, b) => a - b)[SENDS >> 1]);
    }
  }
  for (const [i, [name]] of histories.entries()) {
    report.add(`Send to paint, ${name}`, 'ms', rows[i].send, rows[0].send);
    report.add(`Type tab to paint, ${name}`, 'ms', rows[i].tab, rows[0].tab);
  }
  await ctx.close();
}

{
  const peaks = [];
  const taps = { pc: [], more: [], text: [] };
  for (let rep = 0; rep < REPS; rep++) {
    const ctx = await browser();
    const p = await connected(ctx);
    const pcTab = await middleOf(p.page, '#tab-pc');
    const clips = texts(150, 50 * 1000, 'clip');
    for (let i = 1; i <= clips.length; i++) p.pc.sendJson(S.SET_PC_CLIPS, clips.slice(0, i).reverse(), P.Hint.TEXT);
    const huge = texts(1, 17 * 1000 * 1000, 'huge')[0];
    p.pc.send(S.SET_VALUE, huge, P.Hint.TEXT);
    p.pc.sendJson(S.SET_PC_CLIPS, [huge, ...clips.slice().reverse()], P.Hint.TEXT);
    taps.pc.push((await tapToPaint(p.page, pcTab)).wall);
    await until(() => p.page.evaluate(() => self.QbApp.state().clips.length === 151), 'the last clips', 300000);
    taps.more.push((await tapToPaint(p.page, '#clips li:nth-child(1) .more')).wall);
    taps.text.push((await tapToPaint(p.page, '#tab-text')).wall);
    peaks.push(rendererPeakBytes(ctx.profile) / (1024 * 1024));
    await ctx.close();
  }
  report.add('flood: first tap (From PC), wall', 'ms', taps.pc);
  report.add('flood: Show all on the 17 MB clip, wall', 'ms', taps.more);
  report.add('flood: Type tab (17 MB held), wall', 'ms', taps.text);
  report.add('flood: renderer peak resident', 'MiB', peaks);
}

report.note('the same page and browser with a history of 5 short entries, in the same repetition');
report.print();
await server.close();
