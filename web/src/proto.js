// The phone's half of the wire protocol. Frame codec, the client
// side of the key exchange, the session that seals and opens Secure frames,
// and the hash helpers (SHA-256, HMAC, HKDF, the link checksum, the LAN probe
// value). The hashes are our own code because the page also runs from the
// LAN listener over plain HTTP, where browsers withhold crypto.subtle.
//
// `create(labels, ops)` takes the labels and the op codes generated from
// protocol/labels.json and protocol/ops.json: the page's build hands it its
// copies, the node tests the generated labels.js and ops.js.
export function create(labels, ops) {
  const PROTOCOL_VERSION = 1;

  // The op codes, generated from protocol/ops.json (ops.js).
  const Control = ops.Control;
  const Secure = ops.Secure;

  const Hint = Object.freeze({ TEXT: 0, IMAGE: 1, META: 2 });

  const Close = Object.freeze({
    NORMAL: 1000,
    GOING_AWAY: 1001,
    HOST_NOT_CONNECTED: 4002,
    REPLACED: 4003,
    HOST_GONE: 4004,
    INACTIVE: 4005,
    PAIRING_SUPERSEDED: 4006,
  });

  const CLASS_CONTROL = 0x00;
  const CLASS_SECURE = 0x01;
  const NONCE_BYTES = 24;
  const SECURE_MIN_BYTES = 2 + NONCE_BYTES + 16;

  const utf8Encoder = new TextEncoder();
  const utf8Decoder = new TextDecoder("utf-8", { fatal: false });

  function encodeUtf8(text) {
    return utf8Encoder.encode(String(text));
  }

  // Invalid sequences become U+FFFD; decoding never fails.
  function decodeUtf8(bytes) {
    return utf8Decoder.decode(bytes);
  }

  function toHex(bytes) {
    let out = "";
    for (let i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return out;
  }

  function toBase64(bytes) {
    let bin = "";
    for (let i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
    return btoa(bin);
  }

  function concat(...parts) {
    let n = 0;
    for (const p of parts) n += p.length;
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  // ---- SHA-256 (FIPS 180-4) ----
  const K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);

  function sha256(data) {
    const len = data.length;
    // Message, 0x80, zeros, 64-bit big-endian bit length; a multiple of 64.
    const total = (((len + 9 + 63) >> 6) << 6) >>> 0;
    const msg = new Uint8Array(total);
    msg.set(data);
    msg[len] = 0x80;
    const view = new DataView(msg.buffer);
    view.setUint32(total - 8, Math.floor(len / 0x20000000), false);
    view.setUint32(total - 4, (len << 3) >>> 0, false);

    const H = new Uint32Array([
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    ]);
    const W = new Uint32Array(64);
    for (let off = 0; off < total; off += 64) {
      for (let i = 0; i < 16; i++) W[i] = view.getUint32(off + i * 4, false);
      for (let i = 16; i < 64; i++) {
        const w15 = W[i - 15];
        const w2 = W[i - 2];
        const s0 = ((w15 >>> 7) | (w15 << 25)) ^ ((w15 >>> 18) | (w15 << 14)) ^ (w15 >>> 3);
        const s1 = ((w2 >>> 17) | (w2 << 15)) ^ ((w2 >>> 19) | (w2 << 13)) ^ (w2 >>> 10);
        W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
      }
      let a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
      for (let i = 0; i < 64; i++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const ch = (e & f) ^ (~e & g);
        const t1 = (h + S1 + ch + K[i] + W[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const maj = (a & b) ^ (a & c) ^ (b & c);
        const t2 = (S0 + maj) | 0;
        h = g;
        g = f;
        f = e;
        e = (d + t1) | 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) | 0;
      }
      H[0] += a; H[1] += b; H[2] += c; H[3] += d;
      H[4] += e; H[5] += f; H[6] += g; H[7] += h;
    }
    const out = new Uint8Array(32);
    const ov = new DataView(out.buffer);
    for (let i = 0; i < 8; i++) ov.setUint32(i * 4, H[i], false);
    return out;
  }

  // RFC 2104: keys longer than the 64-byte block are hashed first.
  function hmacSha256(key, message) {
    let k = key.length > 64 ? sha256(key) : key;
    const block = new Uint8Array(64);
    block.set(k);
    const inner = new Uint8Array(64);
    const outer = new Uint8Array(64);
    for (let i = 0; i < 64; i++) {
      inner[i] = block[i] ^ 0x36;
      outer[i] = block[i] ^ 0x5c;
    }
    return sha256(concat(outer, sha256(concat(inner, message))));
  }

  // RFC 5869 with one expand block: 32 bytes out.
  function hkdfSha256(salt, inputKeyMaterial, info) {
    const prk = hmacSha256(salt.length ? salt : new Uint8Array(32), inputKeyMaterial);
    return hmacSha256(prk, concat(info, Uint8Array.of(1)));
  }

  const INFO_C2S = encodeUtf8(labels.INFO_C2S);
  const INFO_S2C = encodeUtf8(labels.INFO_S2C);
  const LAN_PROBE_LABEL = encodeUtf8(labels.LAN_PROBE_LABEL);
  if (INFO_C2S.length !== 16 || INFO_S2C.length !== 16 || LAN_PROBE_LABEL.length !== 22) {
    throw new Error("protocol labels have the wrong length");
  }

  function urlChecksum(id, token, ws, t) {
    const digest = sha256(encodeUtf8(String(id) + String(token) + String(ws) + String(t)));
    return toBase64(digest).slice(0, 4);
  }

  function lanProbeValue(token) {
    return toHex(sha256(concat(LAN_PROBE_LABEL, encodeUtf8(token)))).slice(0, 16);
  }

  // ---- frames ----
  function encodeControl(op, fields) {
    return concat(Uint8Array.of(CLASS_CONTROL, op), fields || new Uint8Array(0));
  }

  function normaliseHint(b) {
    return b === Hint.TEXT ? Hint.TEXT : b === Hint.IMAGE ? Hint.IMAGE : Hint.META;
  }

  // null for anything the page ignores (empty, short, unknown class).
  function decodeFrame(bytes) {
    if (!bytes || bytes.length === 0) return null;
    if (bytes[0] === CLASS_CONTROL) {
      if (bytes.length < 2) return null;
      return { kind: "control", op: bytes[1], fields: bytes.subarray(2) };
    }
    if (bytes[0] === CLASS_SECURE) {
      if (bytes.length < SECURE_MIN_BYTES) return null;
      return {
        kind: "secure",
        hint: normaliseHint(bytes[1]),
        nonce: bytes.subarray(2, 2 + NONCE_BYTES),
        ciphertext: bytes.subarray(2 + NONCE_BYTES),
      };
    }
    return null;
  }

  function makeSession(sodium, sendKey, recvKey) {
    return {
      seal(hint, op, payload) {
        const nonce = sodium.randombytes_buf(NONCE_BYTES);
        const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
          concat(Uint8Array.of(op), payload || new Uint8Array(0)),
          Uint8Array.of(1, 1, hint), null, nonce, sendKey);
        return concat(Uint8Array.of(CLASS_SECURE, hint), nonce, sealed);
      },
      // Throws on a frame that does not authenticate or carries no op.
      open(frame) {
        let plain;
        try {
          plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
            null, frame.ciphertext, Uint8Array.of(1, 1, frame.hint), frame.nonce, recvKey);
        } catch (_) {
          throw new Error("frame failed authentication");
        }
        if (!plain || plain.length === 0) throw new Error("decrypted payload carries no op byte");
        return { hint: frame.hint, op: plain[0], payload: plain.subarray(1) };
      },
    };
  }

  function equalBytes(a, b) {
    if (a.length !== b.length) return false;
    let d = 0;
    for (let i = 0; i < a.length; i++) d |= a[i] ^ b[i];
    return d === 0;
  }

  // The key-exchange client. helloFrame() is what the page sends on open;
  // complete() takes the PC's HELLO fields and the token text and returns
  // the session, or throws with the handshake error's text.
  function makeClientHandshake(sodium) {
    const pair = sodium.crypto_kx_keypair();
    return {
      publicKey: pair.publicKey,
      helloFrame() {
        return encodeControl(Control.HELLO, concat(Uint8Array.of(PROTOCOL_VERSION), pair.publicKey));
      },
      complete(fields, token) {
        if (fields.length !== 33) throw new Error("malformed HELLO");
        if (fields[0] !== PROTOCOL_VERSION) {
          throw new Error("protocol version mismatch: ours " + PROTOCOL_VERSION + ", theirs " + fields[0]);
        }
        const pcKey = fields.slice(1);
        if (equalBytes(pcKey, pair.publicKey)) throw new Error("reflected HELLO");
        let halves;
        try {
          halves = sodium.crypto_kx_client_session_keys(pair.publicKey, pair.privateKey, pcKey);
        } catch (_) {
          throw new Error("unusable peer public key");
        }
        const salt = encodeUtf8(token);
        const sendKey = hkdfSha256(salt, halves.sharedTx, INFO_C2S);
        const recvKey = hkdfSha256(salt, halves.sharedRx, INFO_S2C);
        return makeSession(sodium, sendKey, recvKey);
      },
    };
  }

  return Object.freeze({
    PROTOCOL_VERSION,
    Control,
    Secure,
    Hint,
    Close,
    INFO_C2S,
    INFO_S2C,
    encodeUtf8,
    decodeUtf8,
    toHex,
    toBase64,
    concat,
    sha256,
    hmacSha256,
    hkdfSha256,
    encodeControl,
    decodeFrame,
    makeClientHandshake,
    makeSession,
    urlChecksum,
    lanProbeValue,
  });
}
