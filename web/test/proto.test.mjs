// The page's protocol module under node: the shared hash vectors, the frame
// codec, and the handshake and session against an independent PC half built
// on libsodium's crypto_kx server and node's own HKDF.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { create } from '../src/proto.js';
import { hkdfSync } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';

const require = createRequire(import.meta.url);
const LABELS_JS = process.env.QB_LABELS_JS;
const OPS_JS = process.env.QB_OPS_JS;
if (!LABELS_JS || !OPS_JS) throw new Error('QB_LABELS_JS and QB_OPS_JS must name the generated labels.js and ops.js (run through ctest)');
const labels = require(LABELS_JS);
const P = create(labels, require(OPS_JS));
const sodium = require('libsodium-wrappers');
const vectors = JSON.parse(readFileSync(new URL('../../protocol/vectors.json', import.meta.url), 'utf8'));

const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');

test('hash helpers match the shared vectors', () => {
  for (const v of vectors.sha256) assert.equal(P.toHex(P.sha256(unhex(v.input))), v.digest, `sha256 of ${v.input.slice(0, 20)}`);
  for (const v of vectors.hmac) assert.equal(P.toHex(P.hmacSha256(unhex(v.key), unhex(v.message))), v.mac, `hmac key ${v.key.slice(0, 20)}`);
  for (const v of vectors.hkdf) assert.equal(P.toHex(P.hkdfSha256(unhex(v.salt), unhex(v.ikm), unhex(v.info))), v.okm, `hkdf salt ${v.salt}`);
  for (const v of vectors.urlChecksum) assert.equal(P.urlChecksum(v.id, v.token, v.ws, v.t), v.h, JSON.stringify(v));
  for (const v of vectors.lanProbe) assert.equal(P.lanProbeValue(v.token), v.value, `probe of "${v.token}"`);
});

// The page names its ops by the generated codes: a name that ops.json no
// longer has (or spells otherwise) would send undefined instead of a byte.
test('every op the page names is one of the generated codes', () => {
  const src = new URL('../src/', import.meta.url);
  const named = new Set();
  for (const entry of readdirSync(src, { recursive: true })) {
    if (!String(entry).endsWith('.js')) continue;
    for (const m of readFileSync(new URL(String(entry), src), 'utf8').matchAll(/\b(Control|Secure)\.([A-Z][A-Z0-9_]*)\b/g)) named.add(`${m[1]}.${m[2]}`);
  }
  assert.ok(named.has('Secure.TEXT') && named.has('Control.HELLO'), [...named].join(' '));
  for (const name of named) {
    const [cls, op] = name.split('.');
    assert.equal(typeof P[cls][op], 'number', `${name} is not in protocol/ops.json`);
  }
  // The codes on the wire, as the program's frame tests pin them too.
  assert.deepEqual([P.Control.HELLO, P.Control.LAN_PROBE_RESULT, P.Secure.TEXT, P.Secure.CHI_TRAD_SIMP, P.Secure.SET_HISTORY_LIST, P.Secure.ECHO_REPLY], [1, 32, 1, 16, 33, 82]);
});

test('SHA-256 agrees with node across block boundaries', async () => {
  const { createHash } = await import('node:crypto');
  for (let n = 0; n < 200; n += 1) {
    const data = new Uint8Array(n).map((_, i) => (i * 31 + n) & 0xff);
    assert.equal(P.toHex(P.sha256(data)), createHash('sha256').update(data).digest('hex'), `${n} bytes`);
  }
});

test('UTF-8 helpers never throw and replace bad sequences', () => {
  assert.equal(P.decodeUtf8(Uint8Array.of(0x61, 0xff, 0x62)), 'a\ufffdb');
  assert.equal(P.decodeUtf8(P.encodeUtf8('héllo ✓ 😀')), 'héllo ✓ 😀');
  assert.equal(P.toHex(Uint8Array.of(0, 15, 255)), '000fff');
});

test('decodeFrame sorts messages by class and length', () => {
  const secure = (n, hint = 0) => { const b = new Uint8Array(n); b[0] = 1; b[1] = hint; return b; };
  const cases = [
    [new Uint8Array(0), null],
    [Uint8Array.of(0), null],
    [Uint8Array.of(0, 2), { kind: 'control', op: 2, fields: '' }],
    [Uint8Array.of(0, 1, 9, 8), { kind: 'control', op: 1, fields: '0908' }],
    [secure(41), null],
    [secure(42, 0), { kind: 'secure', hint: 0 }],
    [secure(42, 1), { kind: 'secure', hint: 1 }],
    [secure(42, 7), { kind: 'secure', hint: 2 }],
    [Uint8Array.of(2, 1, 1), null],
  ];
  for (const [bytes, want] of cases) {
    const got = P.decodeFrame(bytes);
    if (want === null) { assert.equal(got, null, hex(bytes)); continue; }
    assert.equal(got.kind, want.kind);
    if (want.kind === 'control') {
      assert.equal(got.op, want.op);
      assert.equal(hex(got.fields), want.fields);
    } else {
      assert.equal(got.hint, want.hint);
      assert.equal(got.nonce.length, 24);
      assert.equal(got.ciphertext.length, bytes.length - 26);
    }
  }
  assert.equal(hex(P.encodeControl(P.Control.LAN_PROBE_RESULT, Uint8Array.of(1))), '002001');
});

// The PC's half, written from the wire description alone.
function pcSide(token) {
  const pair = sodium.crypto_kx_keypair();
  return {
    hello: P.concat(Uint8Array.of(0, 1, 1), pair.publicKey),
    accept(phoneHello) {
      const keys = sodium.crypto_kx_server_session_keys(pair.publicKey, pair.privateKey, phoneHello.subarray(3));
      const derive = (ikm, label) => new Uint8Array(hkdfSync('sha256', ikm, Buffer.from(token), Buffer.from(label), 32));
      this.tx = derive(keys.sharedTx, labels.INFO_S2C);
      this.rx = derive(keys.sharedRx, labels.INFO_C2S);
    },
    seal(hint, op, payload, adHint = hint) {
      const nonce = sodium.randombytes_buf(24);
      const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(P.concat([op], payload), Uint8Array.of(1, 1, adHint), null, nonce, this.tx);
      return P.concat(Uint8Array.of(1, hint), nonce, ct);
    },
    open(frame) {
      const plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, frame.subarray(26), Uint8Array.of(1, 1, frame[1]), frame.subarray(2, 26), this.rx);
      return { op: plain[0], payload: plain.subarray(1) };
    },
  };
}

test('the handshake and the session interoperate with a crypto_kx server', async () => {
  await sodium.ready;
  for (const token of ['5e6f0a1b2c3d4e5f60718293a4b5c6d7', '']) {
    const pc = pcSide(token);
    const hs = P.makeClientHandshake(sodium);
    const hello = hs.helloFrame();
    assert.equal(hello.length, 35);
    assert.equal(hex(hello.subarray(0, 3)), '000101');
    const session = hs.complete(P.decodeFrame(pc.hello).fields, token);
    pc.accept(hello);

    const text = P.encodeUtf8('héllo ✓');
    const sealed = session.seal(P.Hint.TEXT, P.Secure.TEXT, text);
    assert.equal(sealed.length, text.length + 43);
    const atPc = pc.open(sealed);
    assert.equal(atPc.op, P.Secure.TEXT);
    assert.equal(P.decodeUtf8(atPc.payload), 'héllo ✓');

    const fromPc = session.open(P.decodeFrame(pc.seal(P.Hint.META, P.Secure.ECHO, Uint8Array.of(7))));
    assert.deepEqual([fromPc.op, ...fromPc.payload], [P.Secure.ECHO, 7]);
    // An unknown hint is read as META on both ends.
    const odd = session.open(P.decodeFrame(pc.seal(9, P.Secure.SEQ, new Uint8Array(8), 2)));
    assert.equal(odd.op, P.Secure.SEQ);
    assert.throws(() => session.open(P.decodeFrame(pc.seal(9, P.Secure.SEQ, new Uint8Array(8), 9))), /frame failed authentication/);
  }
});

test('bad HELLOs and bad frames give the handshake and session errors', async () => {
  await sodium.ready;
  const pc = pcSide('tok');
  const fields = P.decodeFrame(pc.hello).fields;
  const hs = P.makeClientHandshake(sodium);
  const cases = [
    [fields.subarray(0, 32), /^Error: malformed HELLO$/],
    [P.concat(fields, [0]), /^Error: malformed HELLO$/],
    [P.concat([2], fields.subarray(1)), /^Error: protocol version mismatch: ours 1, theirs 2$/],
    [P.concat([1], hs.publicKey), /^Error: reflected HELLO$/],
    [P.concat([1], new Uint8Array(32)), /^Error: unusable peer public key$/],
  ];
  for (const [f, re] of cases) assert.throws(() => hs.complete(f, 'tok'), re);

  const session = hs.complete(fields, 'tok');
  pc.accept(hs.helloFrame());
  const empty = pc.seal(P.Hint.TEXT, 0, new Uint8Array(0));
  // A 42-byte frame: the op byte alone would make 43, so seal nothing at all.
  const nonce = sodium.randombytes_buf(24);
  const bare = P.concat([1, 0], nonce, sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(new Uint8Array(0), Uint8Array.of(1, 1, 0), null, nonce, pc.tx));
  assert.equal(bare.length, 42);
  assert.throws(() => session.open(P.decodeFrame(bare)), /^Error: decrypted payload carries no op byte$/);
  const flipped = Uint8Array.from(empty);
  flipped[30] ^= 1;
  assert.throws(() => session.open(P.decodeFrame(flipped)), /frame failed authentication/);
  // A frame sealed for another token does not open.
  const other = hs.complete(fields, 'other');
  assert.throws(() => other.open(P.decodeFrame(pc.seal(0, 1, Uint8Array.of(1)))), /frame failed authentication/);
});
