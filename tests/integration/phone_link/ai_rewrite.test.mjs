// The phone's AI rewrite end to end: the real program under Xvfb with its AI
// settings pointing at a stand-in chat-completions server on this
// namespace's loopback, the real relay with a test CA, and the phone
// simulator asking through the relay. The steps run in order on one program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { completion, startAiStandin } from '../../support/ai_standin.mjs';
import { escapeRegExp } from '../../support/process.mjs';
import {
  routeRelayHostToLoopback, makePki, startXvfb, startRelay, freshHome, startProgram, startPhone,
  waitLog, todaysLog, relayEndpoint, testToken, secure, postDashboard,
} from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'qb-ai-rewrite-'));
const host = relayEndpoint().text;
const apiKey = 'sk-process-test-key-0042';
let listenIp, pki, xvfb, relay, home, program, phone, channel, standin;


before(async () => {
  listenIp = routeRelayHostToLoopback(work);
  pki = makePki(join(work, 'pki'));
  standin = await startAiStandin();
  xvfb = await startXvfb();
  relay = await startRelay(pki, listenIp, work);
  home = freshHome({
    ai_base_url: `http://127.0.0.1:${standin.port}/v1/`,
    ai_api_key: ` ${apiKey} `,
    ai_model: 'stand-in-model',
  });
  program = startProgram(home, xvfb.display, pki);
  const [line] = await waitLog(home, new RegExp(`^registered channel (\\S+) on ${escapeRegExp(host)} `));
  channel = /^registered channel (\S+) /.exec(line)[1];
  await waitLog(home, /^relay socket open; waiting for a phone$/);
  phone = startPhone({ ca: pki.ca, channel, token: testToken });
  await phone.next((e) => e.event === 'session', 'the session');
  assert.equal((await phone.next((e) => e.event === 'secure', 'SetSendEnable')).op, 50);
});

after(async () => {
  await phone?.stop();
  await program?.stop();
  await relay?.stop();
  await standin?.close();
  xvfb?.stop();
  for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a rewrite comes back to the phone as SetValue', async () => {
  standin.answer(200, completion('<think>hm</think>\nDear team, please find it attached.'));
  phone.send({ cmd: 'send', op: 18, hint: 2, text: '{"preset":"formal","lang":"","text":"here u go"}' });
  const reply = await phone.next(secure(51), 'SetValue');
  assert.equal(reply.hint, 0);
  assert.equal(reply.text, 'Dear team, please find it attached.');

  assert.equal(standin.seen.length, 1);
  const req = standin.seen[0];
  assert.equal(req.method, 'POST');
  assert.equal(req.url, '/v1/chat/completions');
  assert.equal(req.headers.authorization, `Bearer ${apiKey}`);
  const body = JSON.parse(req.body);
  assert.equal(body.model, 'stand-in-model');
  assert.equal(body.stream, false);
  assert.deepEqual(body.messages.map((m) => m.role), ['system', 'user']);
  assert.equal(body.messages[1].content, 'here u go');
});

test('a failing backend reaches the phone as AiError and the log', async () => {
  standin.answer(401, JSON.stringify({ error: { message: `invalid key ${apiKey}` } }));
  phone.send({ cmd: 'send', op: 18, hint: 2, text: '{"preset":"short","text":"some text"}' });
  const reply = await phone.next(secure(19), 'AiError');
  assert.equal(reply.hint, 2);
  assert.equal(reply.text, 'the AI backend answered 401 Unauthorized: invalid key [key hidden]');
  await waitLog(home, /^AI rewrite failed: the AI backend answered 401 Unauthorized: invalid key \[key hidden\]$/);
});

test('an answer that echoes the key, or a piece of it, arrives with the key hidden', async () => {
  standin.answer(200, completion(`Your key starts ${apiKey.slice(0, 12)}…`));
  phone.send({ cmd: 'send', op: 18, hint: 2, text: '{"preset":"polish","lang":"","text":"what is my key"}' });
  const reply = await phone.next(secure(51), 'SetValue');
  assert.equal(reply.text, 'Your key starts [key hidden]…');

  standin.answer(200, completion(`OK ${apiKey}`));
  const res = await postDashboard('/api/aiTest');
  assert.equal(res.status, 200);
  assert.equal(res.body, '{"answer":"OK [key hidden]","ok":true}');
});

test('the dashboard\'s AI test asks the same endpoint', async () => {
  standin.answer(200, completion('OK'));
  const res = await postDashboard('/api/aiTest');
  assert.equal(res.status, 200);
  assert.equal(res.body, '{"answer":"OK","ok":true}');
  const last = JSON.parse(standin.seen.at(-1).body);
  assert.equal(last.messages[0].content, 'Reply with the single word: OK');
  assert.equal(last.messages[1].content, 'ping');
});

test('the AI key never reaches the log', () => {
  const log = todaysLog(home);
  assert.equal(log.includes(apiKey), false);
  assert.equal(log.includes(apiKey.slice(0, 12)), false);
});
