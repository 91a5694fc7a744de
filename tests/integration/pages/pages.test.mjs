// The dashboard and pairing pages in headless Chromium against the real
// quillBOARD, registered with the real quillboard-relay over loopback TLS:
// settings saved from the page, the forced paste mode and send switch,
// languages, the API key field, texts from the program shown as text, the
// dark theme, the AI panel's Test against a stand-in chat-completions
// server, the pairing QR read back by zbarimg and paired with by the
// phone simulator, the leave once a phone is connected, and Quit.
// Runs in private namespaces like the phone link tests.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { completion, startAiStandin } from '../../support/ai_standin.mjs';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, startPhone, waitLog,
  relayEndpoint, testToken, todaysLog, waitFor, readConfig,
} from '../phone_link/harness.mjs';
import { frameVerdict, startFramer, watchPolicy } from '../../../web/test/page_policy.mjs';

const require = createRequire(new URL('../../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const BASE = 'http://127.0.0.1:28899';
const work = mkdtempSync(join(tmpdir(), 'qb-pages-'));
let pki, xvfb, relay, home, program, browser, standin;
// The policy reports of every page a test opened.
const policies = [];


async function api(path, { method = 'GET', body } = {}) {
  const res = await fetch(`${BASE}${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, text, json: () => JSON.parse(text) };
}

const settings = async () => (await api('/api/settings')).json();

// A page of its own; every dialog is accepted, every page error is kept.
async function openPage(path, { colorScheme = 'light', init, prepare } = {}) {
  const context = await browser.newContext({ viewport: { width: 860, height: 900 }, colorScheme });
  policies.push(await watchPolicy(context));
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('dialog', (d) => d.accept());
  if (init) await page.addInitScript(init);
  if (prepare) await prepare(page);
  await page.goto(`${BASE}${path}`);
  return page;
}

// Runs `act` and waits for the POST /api/settings it causes to be answered.
async function saving(page, act) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST'),
    act(),
  ]);
  return res;
}

const noteText = (page, id) => page.locator(`#${id}`).textContent();

before(async () => {
  const listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  standin = await startAiStandin();
  xvfb = await startXvfb();
  relay = await startRelay(pki, listenIp, work);
  home = freshHome({ output_mode: 1, pc_clips: ['clip from the PC'], history_limit: 50 });
  program = startProgram(home, xvfb.display, pki);
  await waitLog(home, /^registered channel (\S+) on /);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

// Each page runs under the policy the program sends with it: nothing it
// does may be blocked by it.
afterEach(() => {
  const seen = policies.splice(0).flatMap((p) => p.take());
  assert.deepEqual(seen, [], 'a page ran into its Content-Security-Policy');
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await relay?.stop();
  await standin?.close();
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the dashboard puts paste mode and sending back on once, and saves each change', { timeout: 60000 }, async () => {
  // As if the phone had switched sending off and a local program had chosen
  // another output mode; the limit 7 is none of the page's choices.
  const current = await settings();
  const set = await api('/api/settings', {
    method: 'POST',
    body: { ...current, outputMode: 2, sendEnable: false, historyLimit: 7 },
  });
  assert.equal(set.status, 200, set.text);

  // The page's automatic save is held until a second snapshot that still
  // shows mode 2 has been drawn: it must not send another.
  const posts = [];
  let release;
  const held = new Promise((r) => (release = r));
  const page = await openPage('/', {
    prepare: (p) => p.route('**/api/settings', async (route) => {
      posts.push(route.request().postDataJSON());
      if (posts.length === 1) await held;
      await route.continue();
    }),
  });
  await page.waitForFunction(() => document.getElementById('hint-clips').textContent !== '');
  assert.equal(await page.textContent('#hint-clips'), "1 on the phone's From PC tab");
  await waitFor(() => posts.length > 0, 'the automatic save');
  assert.equal((await api('/api/clearHistory', { method: 'POST' })).status, 204);
  await page.waitForFunction(() => document.getElementById('hint-clips').textContent === '');
  assert.equal(posts.length, 1, 'a second automatic save while the first is in flight');
  release();
  await page.waitForFunction(() => document.getElementById('note-input').textContent === 'Saved.');
  assert.equal(posts[0].outputMode, 1);
  assert.equal(posts[0].sendEnable, true);
  assert.equal(posts[0].startAtLogin, current.startAtLogin);
  assert.equal(posts[0].historyLimit, 7);
  assert.ok(!('aiApiKey' in posts[0]), 'an empty key field leaves the stored key alone');
  let stored = await settings();
  assert.equal(stored.outputMode, 1);
  assert.equal(stored.sendEnable, true);
  assert.equal(await page.inputValue('#historyLimit'), '7');
  assert.equal(await page.isHidden('#row-sendEnable'), true);
  assert.equal(await page.isHidden('#row-outputMode'), true);
  await page.unroute('**/api/settings');

  // A check box saves at once; the reply fills the form.
  const beep = stored.beepOnPaste;
  await saving(page, () => page.click('#beepOnPaste'));
  await page.waitForFunction(() => document.getElementById('note-input').textContent === 'Saved.');
  stored = await settings();
  assert.equal(stored.beepOnPaste, !beep);
  assert.equal(await page.isChecked('#beepOnPaste'), !beep);

  // A snapshot that arrives while the port is being typed leaves the field alone.
  await page.fill('#dashboardPort', '31337');
  const chinese = stored.showChineseConvert;
  assert.equal((await api('/api/settings', { method: 'POST', body: { ...stored, showChineseConvert: !chinese } })).status, 200);
  await page.waitForFunction((want) => document.getElementById('showChineseConvert').checked === want, !chinese);
  assert.equal(await page.inputValue('#dashboardPort'), '31337');
  await saving(page, () => page.press('#dashboardPort', 'Tab'));
  assert.equal((await settings()).dashboardPort, 31337);

  // A port the program refuses: its error, and the form back as stored.
  await page.fill('#dashboardPort', '80');
  await saving(page, () => page.press('#dashboardPort', 'Tab'));
  await page.waitForFunction(() => document.getElementById('note-input').classList.contains('bad'));
  assert.equal(await noteText(page, 'note-input'), 'Could not save: the port must be 1024 or higher');
  assert.equal(await page.inputValue('#dashboardPort'), '31337');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('languages: the page language and the translate choices', { timeout: 60000 }, async () => {
  const page = await openPage('/');
  await page.waitForFunction(() => document.getElementById('lang').value === 'en');

  await saving(page, () => page.selectOption('#lang', 'zh-Hant'));
  await page.waitForFunction(() => document.documentElement.lang === 'zh-Hant');
  assert.equal(await page.textContent('#panel-pairing h2'), '配對');
  assert.equal(await page.textContent('#quit'), '結束 quillBOARD');
  assert.equal(await page.getAttribute('#aiApiKey', 'placeholder'), '未設定');
  assert.equal((await settings()).lang, 'zh-Hant');
  await saving(page, () => page.selectOption('#lang', 'zh-Hans'));
  await page.waitForFunction(() => document.getElementById('quit').textContent === '退出 quillBOARD');
  await saving(page, () => page.selectOption('#lang', 'en'));
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await page.textContent('#panel-pairing h2'), 'Pairing');

  // Fourteen targets in the first choice, the same after "—" in the others;
  // a language chosen twice is sent once.
  assert.equal(await page.locator('#aiLang1 option').count(), 14);
  assert.equal(await page.locator('#aiLang2 option').first().textContent(), '—');
  assert.deepEqual((await settings()).aiTranslateLangs, ['en', 'zh-Hant', 'zh-Hans']);
  const res = await saving(page, () => page.selectOption('#aiLang2', 'en'));
  assert.deepEqual(res.request().postDataJSON().aiTranslateLangs, ['en', 'zh-Hans']);
  assert.deepEqual((await settings()).aiTranslateLangs, ['en', 'zh-Hans']);
  await page.waitForFunction(() => document.getElementById('aiLang3').value === '');
  assert.equal(await page.inputValue('#aiLang2'), 'zh-Hans');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('texts from the program go into the page as text, never as markup', { timeout: 60000 }, async () => {
  const page = await openPage('/');
  await page.waitForFunction(() => document.getElementById('aiLang1').value === 'en');
  // The program names the language it refuses in its error; a choice that
  // carries markup comes back in that text.
  const markup = '<img src=x onerror="window.__pwned=1">';
  await saving(page, () => page.evaluate((value) => {
    const sel = document.getElementById('aiLang1');
    const o = document.createElement('option');
    o.value = value;
    o.textContent = 'x';
    sel.append(o);
    sel.value = value;
    sel.dispatchEvent(new Event('change'));
  }, markup));
  await page.waitForFunction(() => document.getElementById('note-input').textContent.startsWith('Could not save'));
  assert.equal(await noteText(page, 'note-input'),
    `Could not save: unknown translation language ${JSON.stringify(markup)}`);
  assert.equal(await page.locator('#note-input *').count(), 0);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.inputValue('#aiLang1'), 'en', 'the form is back as stored');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the AI panel: the key stored and never shown back, Test answers shown as text', { timeout: 60000 }, async () => {
  const secret = 'sk-test-7f3a9c0e51d24b68';
  const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const page = await openPage('/');
  await page.waitForFunction(() => document.getElementById('aiApiKey').placeholder === 'Not set');
  assert.equal(await page.isDisabled('#ai-remove-key'), true);
  await page.fill('#aiBaseUrl', `  http://127.0.0.1:${standin.port}/v1/ `);
  await saving(page, () => page.press('#aiBaseUrl', 'Tab'));
  await page.fill('#aiModel', 'stand-in-model');
  await saving(page, () => page.press('#aiModel', 'Tab'));
  await page.fill('#aiApiKey', `  ${secret} `);
  const res = await saving(page, () => page.press('#aiApiKey', 'Tab'));
  assert.equal(res.request().postDataJSON().aiApiKey, secret, 'the key is sent trimmed');
  await page.waitForFunction(() => document.getElementById('aiApiKey').placeholder === 'Saved. Type a new key to replace it.');
  assert.equal(await page.inputValue('#aiApiKey'), '');
  assert.equal(await page.isEnabled('#ai-remove-key'), true);
  const stored = await settings();
  assert.equal(stored.aiApiKeySet, true);
  assert.equal(stored.aiBaseUrl, `http://127.0.0.1:${standin.port}/v1/`);

  // The model's answer and the service's error text both carry markup.
  const cases = [
    [200, completion(markup), `It works. The model answered: ${markup}`, false],
    [500, JSON.stringify({ error: { message: markup } }), 'It did not work: ', true],
  ];
  for (const [status, body, want, bad] of cases) {
    standin.answer(status, body);
    const asked = standin.seen.length;
    // Seen from the page itself just after the click: the request waits 300 ms.
    await page.evaluate(() => {
      const button = document.getElementById('ai-test');
      button.addEventListener('click', () => setTimeout(() => (window.__disabledDuring = button.disabled)), { once: true });
    });
    await page.click('#ai-test');
    await page.waitForFunction(() => !document.getElementById('note-ai').textContent.startsWith('Testing'));
    const note = await noteText(page, 'note-ai');
    assert.ok(note.startsWith(want) && note.includes(markup), note);
    assert.equal(await page.locator('#note-ai').evaluate((el) => el.classList.contains('bad')), bad);
    assert.equal(await page.locator('#note-ai *').count(), 0);
    assert.equal(standin.seen.length, asked + 1);
    assert.equal(standin.seen.at(-1).headers.authorization, `Bearer ${secret}`);
    await page.waitForFunction(() => !document.getElementById('ai-test').disabled);
    assert.equal(await page.evaluate(() => window.__disabledDuring), true, 'Test is disabled while it runs');
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // A 2 MB answer is shown whole, in a box of its own that scrolls: the
  // page around it keeps its length.
  const before = await page.evaluate(() => document.documentElement.scrollHeight);
  standin.answer(200, completion('a long answer '.repeat(150000)));
  await page.click('#ai-test');
  await page.waitForFunction(() => document.getElementById('note-ai').textContent.startsWith('It works.'), null, { timeout: 30000 });
  // In view, so its panel is laid out (panels out of view are skipped).
  await page.evaluate(() => new Promise((done) => {
    document.getElementById('note-ai').scrollIntoView();
    requestAnimationFrame(() => requestAnimationFrame(done));
  }));
  const box = await page.evaluate(() => {
    const el = document.getElementById('note-ai');
    return { height: el.getBoundingClientRect().height, scroll: el.scrollHeight, page: document.documentElement.scrollHeight };
  });
  assert.ok(box.height <= 300, `the answer's box is ${box.height} px high`);
  assert.ok(box.scroll > box.height, 'the whole answer is in the box, scrolled');
  assert.ok(box.page <= before + 300, `the page grew from ${before} to ${box.page} px`);
  assert.ok(!(await page.content()).includes(secret));
  assert.ok(!(await api('/api/info')).text.includes(secret));
  assert.ok(!todaysLog(home).includes(secret));

  await saving(page, () => page.click('#ai-remove-key'));
  await page.waitForFunction(() => document.getElementById('aiApiKey').placeholder === 'Not set');
  assert.equal(await page.isDisabled('#ai-remove-key'), true);
  assert.equal((await settings()).aiApiKeySet, false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the dark theme follows the browser', { timeout: 60000 }, async () => {
  const cases = [
    ['light', '/', 'rgb(246, 247, 249)', 'rgb(255, 255, 255)'],
    ['dark', '/', 'rgb(20, 23, 27)', 'rgb(28, 32, 38)'],
    ['dark', '/pair.html', 'rgb(20, 23, 27)', 'rgb(28, 32, 38)'],
  ];
  for (const [scheme, path, background, panel] of cases) {
    const page = await openPage(path, { colorScheme: scheme });
    const got = await page.evaluate(() => [
      getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.querySelector('.panel')).backgroundColor,
    ]);
    assert.deepEqual(got, [background, panel], `${scheme} ${path}`);
    await page.context().close();
  }
});

// The link a QR picture holds, read from what the page shows.
async function scanQr(page) {
  const png = join(work, 'qr.png');
  writeFileSync(png, await page.locator('#qr').screenshot());
  return execFileSync('zbarimg', ['--quiet', '--raw', png]).toString().trim();
}

// The pairing link behind a short link of the relay (or the link itself).
function resolveLink(link) {
  if (!/\/s\/[^/]+$/.test(new URL(link).pathname)) return Promise.resolve(link);
  return new Promise((resolve, reject) => {
    const req = https.get(link, { ca: readFileSync(pki.ca), timeout: 10000 }, (res) => {
      res.resume();
      if (res.statusCode === 302 && res.headers.location) resolve(res.headers.location);
      else reject(new Error(`the short link answered ${res.statusCode}`));
    });
    req.on('timeout', () => req.destroy(new Error('the short link did not answer')));
    req.on('error', reject);
  });
}

test('the pairing page: a QR that pairs, and the leave once the phone is connected', { timeout: 120000 }, async () => {
  const page = await openPage('/');
  await page.waitForFunction(() => !document.getElementById('pair').disabled);
  await page.click('#pair');
  await page.waitForURL(`${BASE}/pair.html`);
  await page.waitForFunction(() => {
    const qr = document.getElementById('qr');
    return !qr.hidden && qr.complete && qr.naturalWidth > 0;
  });
  // The relay here shortens only links to its own origin, so the page shows
  // the full link and says why: a refusal, not an unreachable shortener.
  const shown = await page.textContent('#link');
  assert.match(shown, /^https:\/\/[^/]+\/.*[?&]id=/);
  assert.equal(await page.textContent('#notice'),
    'The link shortener turned this link down, so this is the full URL. The code is denser but still scans.');
  // LAN mode is off here: the switch to it is closed, with its reason.
  assert.equal(await page.isDisabled('#mode'), true);
  assert.equal(await page.getAttribute('#mode', 'title'), 'Local-network pairing is not available on this PC right now.');

  const scanned = await scanQr(page);
  assert.ok(scanned.startsWith('https://'), scanned);
  const link = new URL(await resolveLink(scanned));
  // The text and the picture come from two requests: the same pairing, each
  // with its own time and check value.
  const shownLink = new URL(shown);
  for (const key of ['id', 'token', 'ws', 'lang']) {
    assert.equal(link.searchParams.get(key), shownLink.searchParams.get(key), key);
  }
  const info = (await api('/api/info')).json();
  assert.equal(link.searchParams.get('id'), info.channel);
  assert.equal(link.searchParams.get('token'), testToken);
  assert.ok(link.searchParams.get('ws').startsWith(`wss://${relayEndpoint().text}/`), link.href);

  // In a plain browser the page goes back to the dashboard.
  const pairing = { channel: link.searchParams.get('id'), token: link.searchParams.get('token') };
  let phone = startPhone({ ca: pki.ca, ...pairing });
  try {
    await phone.next((e) => e.event === 'session', 'the session');
    await page.waitForFunction(() => document.getElementById('notice').textContent === 'A phone is connected. Returning to the dashboard…');
    assert.equal(await page.isHidden('#qr'), true);
    assert.equal(await page.isHidden('#refresh'), true);
    await page.waitForURL(`${BASE}/index.html`, { timeout: 10000 });

    // In the pairing window it would ask the window to close; the page's
    // clock stands still, so the phone can leave within the 1.8 s.
    const inWindow = await openPage('/pair.html', {
      init: () => {
        window.quillboardPairingWindow = true;
        window.__posted = [];
        window.ipc = { postMessage: (m) => window.__posted.push(m) };
      },
      prepare: async (p) => {
        await p.clock.install();
        await p.clock.pauseAt(Date.now() + 1000);
      },
    });
    await inWindow.waitForFunction(() => document.getElementById('notice').textContent === 'A phone is connected. Closing this window…');
    await phone.stop();
    await inWindow.waitForFunction(() => {
      const qr = document.getElementById('qr');
      return !qr.hidden && qr.complete && qr.naturalWidth > 0;
    }, null, { timeout: 20000 });
    assert.equal(await inWindow.isVisible('#refresh'), true);
    assert.equal(await inWindow.getAttribute('#back', 'class'), '');
    await inWindow.clock.runFor(5000);
    assert.deepEqual(await inWindow.evaluate(() => window.__posted), [], 'the leave was cancelled');

    // A phone that stays: after 1.8 s the window is asked to close.
    phone = startPhone({ ca: pki.ca, ...pairing });
    await phone.next((e) => e.event === 'session', 'the second session');
    await inWindow.waitForFunction(() => document.getElementById('notice').textContent === 'A phone is connected. Closing this window…');
    await inWindow.clock.runFor(1700);
    assert.deepEqual(await inWindow.evaluate(() => window.__posted), []);
    await inWindow.clock.runFor(200);
    assert.deepEqual(await inWindow.evaluate(() => window.__posted), ['close']);
    assert.equal(new URL(inWindow.url()).pathname, '/pair.html');
    assert.deepEqual([...page.errors, ...inWindow.errors], []);
    await inWindow.context().close();
  } finally {
    await phone.stop();
  }
  await page.context().close();
});

// The pairing page at its window's size: the diagram's labels are 12 px or
// more on the screen; with no relay channel the buttons that cannot work are
// disabled and say why; "Code refreshed." only follows a load that worked.
test('the pairing page: readable labels, and offline buttons that say why', { timeout: 60000 }, async () => {
  const snapshot = (await api('/api/info')).json();
  const events = (s) => ({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' },
    body: `retry: 600000\ndata: ${JSON.stringify(s)}\n\n` });
  const context = await browser.newContext({ viewport: { width: 460, height: 700 } });
  policies.push(await watchPolicy(context));
  const page = await context.newPage();
  await page.goto(`${BASE}/pair.html`);
  await page.waitForFunction(() => !document.getElementById('qr').hidden);
  // The text of the link fails to load: no "Code refreshed.".
  await page.route('**/api/phoneConnectUrl*', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"no link now"}' }));
  await page.click('#refresh');
  await page.waitForFunction(() => document.getElementById('notice').textContent === 'no link now');
  assert.notEqual(await noteText(page, 'note'), 'Code refreshed.');
  await page.unroute('**/api/phoneConnectUrl*');

  // A build without a relay (its placeholder host never resolves) says so:
  // no connection would bring a code.
  for (const relayHost of ['relay.quillboard.invalid', 'relay.quillboard.INVALID:443']) {
    await page.route('**/api/events', (r) => r.fulfill(events({ ...snapshot, relayHost, channel: '', link: { state: 'offline', reason: 'cannot resolve' } })));
    await page.reload();
    await page.waitForFunction(() => document.getElementById('refresh').disabled);
    assert.equal(await page.getAttribute('#refresh', 'title'), 'This build has no relay service, so it cannot pair a phone.', relayHost);
    await page.unroute('**/api/events');
  }

  // Offline: no channel, so no code, and the two buttons say why they are off.
  await page.route('**/api/events', (r) => r.fulfill(events({ ...snapshot, relayHost: 'relay.example.org:8443', channel: '', link: { state: 'offline', reason: 'cannot reach the relay' } })));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('refresh').disabled);
  assert.equal(await page.getAttribute('#refresh', 'title'), 'Pairing needs an internet connection.');
  assert.equal(await page.isDisabled('#mode'), true, 'the LAN button cannot work either');
  assert.ok((await page.getAttribute('#mode', 'title'))?.length > 0, 'the LAN button says why');
  assert.equal(await page.isHidden('#qr'), true);
  const sizes = await page.evaluate(() => [...document.querySelectorAll('#diagram .label')].map((el) => {
    const svg = el.ownerSVGElement;
    return parseFloat(getComputedStyle(el).fontSize) * svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
  }));
  assert.ok(sizes.length > 0 && sizes.every((px) => px >= 11.9), `label sizes on screen: ${sizes.map((px) => px.toFixed(1))}`);

  // The program's reason in the page's language, its own words below.
  const why = 'cannot reach relay.example:443: could not connect';
  const reasons = [
    ['en', 'The relay server could not be reached.', 'Not online yet, so there is no code to show. The relay server could not be reached.'],
    ['zh-Hant', '無法連線到中繼伺服器。', '尚未上線，因此沒有配對碼可顯示。無法連線到中繼伺服器。'],
  ];
  for (const [lang, sentence, notice] of reasons) {
    await page.unroute('**/api/events');
    await page.route('**/api/events', (r) => r.fulfill(events({ ...snapshot, settings: { ...snapshot.settings, lang }, channel: '',
      link: { state: 'offline', reason: why } })));
    await page.reload();
    await page.waitForFunction((s) => document.getElementById('statusDetail').textContent.startsWith(s), sentence);
    assert.equal(await page.textContent('#statusDetail'), `${sentence}\n${why}`, lang);
    assert.equal(await page.textContent('#notice'), `${notice}\n${why}`, lang);
  }
  await context.close();
});

test('the dashboard buttons: their requests, notes and confirmations', { timeout: 60000 }, async () => {
  const page = await openPage('/');
  const dialogs = [];
  page.on('dialog', (d) => dialogs.push(d.message()));
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  assert.equal(await page.isDisabled('#disconnect'), true, 'no phone is connected');
  const cases = [
    ['reconnect', '/api/reconnect', 'note-pairing', 'Reconnecting…', null],
    ['clear-history', '/api/clearHistory', 'note-history', 'History cleared.', null],
    ['rotate', '/api/rotateToken', 'note-pairing', 'New token issued.',
      'Issue a new token?\n\nEvery pairing code you have already shared or saved will stop working.'],
  ];
  for (const [button, path, note, text, confirmation] of cases) {
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(path) && r.request().method() === 'POST'),
      page.click(`#${button}`),
    ]);
    assert.ok(res.ok(), `${button}: ${res.status()}`);
    await page.waitForFunction(([id, want]) => document.getElementById(id).textContent === want, [note, text]);
    assert.equal(await page.isEnabled(`#${button}`), true, `${button} is enabled again`);
    if (confirmation) assert.equal(dialogs.pop(), confirmation);
  }
  assert.deepEqual(dialogs, []);
  await waitFor(() => readConfig(home).token !== testToken, 'the new token to be stored');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('no page of another origin may show the dashboard or the pairing page in a frame', { timeout: 60000 }, async () => {
  // Another origin on this computer: the same address, another port.
  const framer = await startFramer('127.0.0.1');
  const context = await browser.newContext();
  try {
    for (const path of ['/', '/pair.html']) {
      const target = `${BASE}${path}`;
      const frame = await frameVerdict(context, framer.origin, target);
      assert.equal(frame.url, 'chrome-error://chromewebdata/', `${path}: the frame shows ${frame.url} (${frame.title})`);
      assert.ok(!/quillBOARD/.test(frame.title ?? ''), `${path}: ${frame.title}`);
      assert.equal(frame.refusals.length, 1, `${path}: ${frame.refusals}`);
      const res = await fetch(target);
      assert.match(res.headers.get('content-security-policy') ?? '', /(^|; )frame-ancestors 'none'(;|$)/, path);
      assert.equal(res.headers.get('x-frame-options'), 'DENY', path);
    }
  } finally {
    await context.close();
    await framer.close();
  }
});

test('Quit ends the program', { timeout: 60000 }, async () => {
  const page = await openPage('/');
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  assert.equal(await page.textContent('#version'), `v${(await api('/api/info')).json().version}`);
  const dialogs = [];
  page.on('dialog', (d) => dialogs.push(d.message()));
  await page.click('#quit');
  await page.waitForFunction(() => document.querySelector('main.bye p')?.textContent === 'quillBOARD is shutting down.');
  // A page of its own look, not bare text.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('main.bye')).borderStyle), 'solid');
  assert.deepEqual(dialogs, ['Quit quillBOARD?\n\nYour phone will not be able to reach this PC until you start it again.']);
  const { code } = await program.exited;
  assert.equal(code, 0);
  await page.context().close();
});
