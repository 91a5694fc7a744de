'use strict';
// Plays the phone against the PC's side of the protocol (e2e_peer): an
// independent client built on libsodium.js and node's own HKDF, with the
// labels taken from the generated labels.js, the one source both sides share.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const crypto = require('node:crypto');

const PEER = process.env.QB_E2E_PEER;
const LABELS_JS = process.env.QB_LABELS_JS;
if (!PEER || !LABELS_JS) {
  throw new Error('QB_E2E_PEER and QB_LABELS_JS must be set (run through ctest -L e2e)');
}
const labels = require(LABELS_JS);
let sodium;
try {
  sodium = require('libsodium-wrappers');
} catch (err) {
  throw new Error(`libsodium-wrappers is missing; run scripts/install-deps.sh (${err.message})`);
}

const Hint = { TEXT: 0, IMAGE: 1, META: 2 };
const Secure = { TEXT: 1, IMAGE: 2, ECHO: 81, ECHO_REPLY: 82, SET_VALUE: 51 };
const TOKEN = '0123456789abcdef0123456789abcdef';

const utf8 = (text) => new TextEncoder().encode(text);
const hex = (bytes) => (bytes.length ? Buffer.from(bytes).toString('hex') : '-');
const unhex = (text) => (text === '-' ? new Uint8Array() : new Uint8Array(Buffer.from(text, 'hex')));
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const normaliseHint = (b) => (b === 0 ? Hint.TEXT : b === 1 ? Hint.IMAGE : Hint.META);
const hkdf = (salt, ikm, info) => new Uint8Array(crypto.hkdfSync('sha256', ikm, salt, info, 32));

// One e2e_peer process, asked one line at a time.
class Peer {
  constructor() {
    this.proc = spawn(PEER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const next = this.pending.shift();
      if (next) next.resolve(line);
    });
    this.proc.on('exit', (code) => {
      for (const p of this.pending.splice(0)) p.reject(new Error(`e2e_peer exited with ${code}`));
    });
  }
  ask(line) {
    return new Promise((resolve, reject) => {
      this.pending.push({ resolve, reject });
      this.proc.stdin.write(`${line}\n`);
    });
  }
  close() {
    this.proc.stdin.end();
  }
}

// The phone's half: crypto_kx client, keys from HKDF with the token as salt.
class Phone {
  constructor(token) {
    this.token = utf8(token);
    this.pair = sodium.crypto_kx_keypair();
  }
  helloFrame(version = 1, key = this.pair.publicKey) {
    return concat([0x00, 0x01, version], key);
  }
  acceptPcHello(frame) {
    assert.equal(frame.length, 35, 'PC HELLO is 35 bytes');
    assert.deepEqual([...frame.subarray(0, 3)], [0x00, 0x01, 0x01]);
    const pcKey = frame.subarray(3);
    assert.notDeepEqual(pcKey, this.pair.publicKey, 'reflected HELLO');
    const halves = sodium.crypto_kx_client_session_keys(
      this.pair.publicKey, this.pair.privateKey, pcKey);
    this.sendKey = hkdf(this.token, halves.sharedTx, utf8(labels.INFO_C2S));
    this.recvKey = hkdf(this.token, halves.sharedRx, utf8(labels.INFO_S2C));
    return pcKey;
  }
  seal(hint, op, payload, adHint = hint) {
    const nonce = sodium.randombytes_buf(24);
    const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
      concat([op], payload), Uint8Array.of(1, 1, adHint), null, nonce, this.sendKey);
    return concat([0x01, hint], nonce, sealed);
  }
  open(frame) {
    const hint = normaliseHint(frame[1]);
    const plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
      null, frame.subarray(26), Uint8Array.of(1, 1, hint), frame.subarray(2, 26), this.recvKey);
    return { hint, op: plain[0], payload: plain.subarray(1) };
  }
}

// Connects a phone: the PC's HELLO (as after PhoneConnected), then the phone's.
async function pair(peer, pcToken = TOKEN, phoneToken = pcToken) {
  const phone = new Phone(phoneToken);
  const reply = await peer.ask(`connect ${hex(utf8(pcToken))}`);
  assert.match(reply, /^hello [0-9a-f]{70}$/);
  phone.pcKey = phone.acceptPcHello(unhex(reply.slice(6)));
  assert.equal(await peer.ask(`frame ${hex(phone.helloFrame())}`), 'ok');
  return phone;
}

test.before(async () => {
  await sodium.ready;
});

test('labels.js carries the labels in their fixed lengths', () => {
  assert.equal(utf8(labels.INFO_C2S).length, 16);
  assert.equal(utf8(labels.INFO_S2C).length, 16);
  assert.equal(utf8(labels.LAN_PROBE_LABEL).length, 22);
  assert.notEqual(labels.INFO_C2S, labels.INFO_S2C);
});

test('frames travel both ways after the handshake', { timeout: 120000 }, async (t) => {
  const peer = new Peer();
  t.after(() => peer.close());
  for (const token of [TOKEN, '']) {
    const phone = await pair(peer, token);
    const payloads = [new Uint8Array(), utf8('héllo 👋'), sodium.randombytes_buf(4096),
      sodium.randombytes_buf(70000)];
    for (const payload of payloads) {
      const opened = await peer.ask(`frame ${hex(phone.seal(Hint.TEXT, Secure.TEXT, payload))}`);
      assert.equal(opened, `opened 0 1 ${hex(payload)}`, `token "${token}", ${payload.length} bytes`);

      const reply = await peer.ask(`seal 2 ${Secure.ECHO_REPLY} ${hex(payload)}`);
      const frame = unhex(reply.replace(/^frame /, ''));
      assert.equal(frame.length, payload.length + 43);
      const back = phone.open(frame);
      assert.equal(back.hint, Hint.META);
      assert.equal(back.op, Secure.ECHO_REPLY);
      assert.deepEqual(back.payload, payload);
    }
  }
});

test('the PC refuses frames that do not authenticate', { timeout: 120000 }, async (t) => {
  const peer = new Peer();
  t.after(() => peer.close());
  const phone = await pair(peer);
  const good = phone.seal(Hint.TEXT, Secure.TEXT, utf8('pay me'));
  const flipped = (at) => {
    const copy = Uint8Array.from(good);
    copy[at] ^= 1;
    return copy;
  };
  const sealRaw = (frameHint, adHint, plaintext) => {
    const nonce = sodium.randombytes_buf(24);
    return concat([0x01, frameHint], nonce, sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
      plaintext, Uint8Array.of(1, 1, adHint), null, nonce, phone.sendKey));
  };
  const cases = [
    ['hint byte changed', flipped(1), 'error frame failed authentication'],
    ['nonce changed', flipped(2), 'error frame failed authentication'],
    ['tag changed', flipped(good.length - 1), 'error frame failed authentication'],
    ['41 bytes', good.subarray(0, 41), 'error secure frame is 41 bytes, minimum is 42'],
    ['hint 7 bound as META', sealRaw(7, 2, utf8('\x51x')), 'opened 2 81 78'],
    ['hint 7 bound as 7', sealRaw(7, 7, utf8('\x51x')), 'error frame failed authentication'],
    ['empty plaintext', sealRaw(0, 0, new Uint8Array()), 'error decrypted payload carries no op byte'],
  ];
  for (const [name, frame, expected] of cases) {
    assert.equal(await peer.ask(`frame ${hex(frame)}`), expected, name);
  }
  // A failed frame does not end the session.
  assert.equal(await peer.ask(`frame ${hex(good)}`), `opened 0 1 ${hex(utf8('pay me'))}`);
});

test('a phone paired with another token cannot talk to the PC', { timeout: 120000 }, async (t) => {
  const peer = new Peer();
  t.after(() => peer.close());
  const phone = await pair(peer, TOKEN, 'fedcba9876543210fedcba9876543210');
  assert.equal(await peer.ask(`frame ${hex(phone.seal(Hint.TEXT, Secure.TEXT, utf8('x')))}`),
    'error frame failed authentication');
});

test('bad HELLOs get their error texts', { timeout: 120000 }, async (t) => {
  const peer = new Peer();
  t.after(() => peer.close());
  const phone = new Phone(TOKEN);
  const pcKey = unhex((await peer.ask(`connect ${hex(utf8(TOKEN))}`)).slice(6)).subarray(3);
  const helloWithFields = (fields) => concat([0x00, 0x01], fields);

  // Length and version errors keep the handshake pending.
  const kept = [
    [helloWithFields(new Uint8Array(32).fill(1)), 'error malformed HELLO body'],
    [helloWithFields(new Uint8Array(34).fill(1)), 'error malformed HELLO body'],
    [phone.helloFrame(2), 'error protocol version mismatch: ours 1, theirs 2'],
  ];
  for (const [frame, expected] of kept) assert.equal(await peer.ask(`frame ${hex(frame)}`), expected);
  assert.equal(await peer.ask(`frame ${hex(phone.helloFrame(1, pcKey))}`),
    'error peer public key is our own (reflected HELLO)');

  await peer.ask(`connect ${hex(utf8(TOKEN))}`);
  assert.equal(await peer.ask(`frame ${hex(phone.helloFrame(1, new Uint8Array(32)))}`),
    'error unusable peer public key');
});

test('LAN probe value and link checksum agree with the page rules', { timeout: 120000 }, async (t) => {
  const peer = new Peer();
  t.after(() => peer.close());
  const sha256 = (text) => crypto.createHash('sha256').update(utf8(text)).digest();
  for (const token of [TOKEN, '', 'tök en/+']) {
    const expected = sha256(labels.LAN_PROBE_LABEL + token).toString('hex').slice(0, 16);
    assert.equal(await peer.ask(`probe ${hex(utf8(token))}`), `probe ${expected}`);
  }
  const values = ['ch 1', 'tok en/é9', 'wss://relay.example.org/channelByPhone', '1700000000000'];
  const checksum = sha256(values.join('')).toString('base64').slice(0, 4);
  assert.equal(await peer.ask(`check ${values.map((v) => hex(utf8(v))).join(' ')}`),
    `check ${checksum}`);
});
