// Writes protocol/vectors.json: test vectors for the hash helpers that the
// phone page and the PC both implement. SHA-256, HMAC and HKDF come from the
// RFCs (4231, 5869) and FIPS 180 examples; the link checksum and the LAN
// probe values are computed here with node's own crypto, independently of
// both implementations under test. Run once by hand after a label change:
//   node web/tools/make-vectors.mjs build/generated/protocol/labels.js
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

const require = createRequire(import.meta.url);
const labels = require(resolve(process.argv[2]));
const hex = (b) => Buffer.from(b).toString('hex');
const utf8hex = (s) => hex(Buffer.from(s, 'utf8'));
const sha = (b) => createHash('sha256').update(b).digest();

const sha256 = ['', 'abc', 'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
  'a'.repeat(55), 'a'.repeat(56), 'a'.repeat(64), 'a'.repeat(1000), 'héllo ✓ 你好']
  .map((s) => ({ input: utf8hex(s), digest: hex(sha(Buffer.from(s, 'utf8'))) }));

// RFC 4231 cases 1, 2, 3, 4, 6, 7 (case 5 is truncated output).
const hmac = [
  { key: '0b'.repeat(20), message: utf8hex('Hi There'),
    mac: 'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7' },
  { key: utf8hex('Jefe'), message: utf8hex('what do ya want for nothing?'),
    mac: '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843' },
  { key: 'aa'.repeat(20), message: 'dd'.repeat(50),
    mac: '773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe' },
  { key: '0102030405060708090a0b0c0d0e0f10111213141516171819', message: 'cd'.repeat(50),
    mac: '82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b' },
  { key: 'aa'.repeat(131), message: utf8hex('Test Using Larger Than Block-Size Key - Hash Key First'),
    mac: '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54' },
  { key: 'aa'.repeat(131),
    message: utf8hex('This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.'),
    mac: '9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2' },
];

// RFC 5869 cases 1 and 3 (the first 32 bytes of their OKM), and one
// derivation shaped like a session key: the token as salt, a protocol label.
const hkdf = [
  { salt: '000102030405060708090a0b0c', ikm: '0b'.repeat(22), info: 'f0f1f2f3f4f5f6f7f8f9',
    okm: '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf' },
  { salt: '', ikm: '0b'.repeat(22), info: '',
    okm: '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d' },
];
{
  const { hkdfSync } = await import('node:crypto');
  for (const [token, label] of [['5e6f0a1b2c3d4e5f60718293a4b5c6d7', labels.INFO_C2S], ['', labels.INFO_S2C]]) {
    const ikm = sha(Buffer.from('ikm for ' + label));
    hkdf.push({ salt: utf8hex(token), ikm: hex(ikm), info: utf8hex(label),
      okm: hex(hkdfSync('sha256', ikm, Buffer.from(token), Buffer.from(label), 32)) });
  }
}

const checksum = (id, token, ws, t) => sha(Buffer.from(id + token + ws + t, 'utf8')).toString('base64').slice(0, 4);
const urlChecksum = [
  ['Ab3dEf9h', '5e6f0a1b2c3d4e5f60718293a4b5c6d7', 'wss://relay.quillboard.invalid/channelByPhone', '1718000000000'],
  ['', '', '', '0'],
  ['x y', 'tök€n/+=', 'WSS://Relay.Example:8443/channelByPhone', '1'],
  ['chan-01', '0123456789abcdef0123456789abcdef', 'wss://127.0.0.1:9443/channelByPhone', '1700000000123'],
].map(([id, token, ws, t]) => ({ id, token, ws, t, h: checksum(id, token, ws, t) }));

const lanProbe = ['5e6f0a1b2c3d4e5f60718293a4b5c6d7', '', 'tök€n']
  .map((token) => ({ token, value: hex(sha(Buffer.concat([Buffer.from(labels.LAN_PROBE_LABEL), Buffer.from(token)]))).slice(0, 16) }));

const doc = {
  comment: 'Shared by the phone page tests (node) and the PC tests (GoogleTest). Byte strings are lower-case hex. lanProbe depends on LAN_PROBE_LABEL and hkdf entries 3-4 on the INFO labels of labels.json: regenerate with web/tools/make-vectors.mjs after changing them.',
  sha256, hmac, hkdf, urlChecksum, lanProbe,
};
writeFileSync(new URL('../../protocol/vectors.json', import.meta.url), JSON.stringify(doc, null, 1) + '\n');
