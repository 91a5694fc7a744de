// A bare WebSocket server on loopback for the page tests that move
// megabytes: Playwright's routed sockets carry some 100 KB a second, far too
// little for a 16 MiB history. Each accepted socket is handed over with the
// interface of a routed one (onMessage, onClose, send, close, url), so the
// harness's PcEnd plays the PC on it. Binary messages only, whole or in
// pieces (Chromium sends a large one in several frames).
import { createCipheriv, createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 64 * 1024 * 1024 + 1024;

function frame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255])
    : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, payload]);
}

function socketRoute(socket, url) {
  const handlers = { message: () => {}, close: () => {} };
  let buf = Buffer.alloc(0);
  let parts = []; // the frames of a message in pieces
  let size = 0;
  let closed = false;
  const end = (code, reason) => {
    if (closed) return;
    closed = true;
    handlers.close(code, reason);
  };
  socket.on('data', (chunk) => {
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    for (;;) {
      if (buf.length < 2) return;
      const buf0 = buf[0];
      const opcode = buf0 & 15;
      let n = buf[1] & 127;
      let at = 2;
      if (n === 126) {
        if (buf.length < 4) return;
        n = buf.readUInt16BE(2);
        at = 4;
      } else if (n === 127) {
        if (buf.length < 10) return;
        n = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      if (n > MAX_MESSAGE) return socket.destroy();
      if (buf.length < at + 4 + n) return;
      const mask = buf.subarray(at, at + 4);
      const data = Buffer.from(buf.subarray(at + 4, at + 4 + n));
      for (let i = 0; i < n; i++) data[i] ^= mask[i & 3];
      buf = buf.subarray(at + 4 + n);
      const fin = (buf0 & 0x80) !== 0;
      if (opcode === 2 || opcode === 0) {
        parts.push(data);
        size += data.length;
        if (size > MAX_MESSAGE) return socket.destroy();
        if (fin) {
          const whole = parts.length === 1 ? parts[0] : Buffer.concat(parts);
          parts = [];
          size = 0;
          handlers.message(whole);
        }
      }
      else if (opcode === 9) socket.write(frame(10, data));
      else if (opcode === 8) {
        socket.end(frame(8, data));
        end(data.length >= 2 ? data.readUInt16BE(0) : 1005, data.subarray(2).toString());
      }
    }
  });
  socket.on('close', () => end(1006, ''));
  socket.on('error', () => {});
  return {
    url: () => url,
    onMessage(fn) {
      handlers.message = fn;
    },
    onClose(fn) {
      handlers.close = fn;
    },
    send(bytes) {
      if (!closed) socket.write(frame(2, Buffer.from(bytes)));
    },
    close({ code = 1000, reason = '' } = {}) {
      const b = Buffer.alloc(2);
      b.writeUInt16BE(code);
      socket.end(frame(8, Buffer.concat([b, Buffer.from(reason)])));
    },
  };
}

// Listens on 127.0.0.1; onSocket gets each accepted socket's route.
export async function startWsServer(onSocket) {
  const server = createServer((req, res) => res.writeHead(404).end());
  const open = new Set();
  server.on('upgrade', (req, socket) => {
    open.add(socket);
    socket.on('close', () => open.delete(socket));
    const key = req.headers['sec-websocket-key'];
    if (!key) return socket.destroy();
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    onSocket(socketRoute(socket, `ws://${req.headers.host}${req.url}`));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    close: () => new Promise((r) => {
      for (const s of open) s.destroy();
      server.close(r);
    }),
  };
}

// XChaCha20-Poly1305 (IETF) sealing with node's own ChaCha20-Poly1305 and
// HChaCha20 for the subkey: what libsodium's crypto_aead_xchacha20poly1305_
// ietf_encrypt computes, at native speed, so that the PC's end can seal
// tens of megabytes within a test.

function hchacha20(key, nonce16) {
  const s = new Uint32Array(16);
  s.set([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]);
  const k = Buffer.from(key);
  const n = Buffer.from(nonce16);
  for (let i = 0; i < 8; i++) s[4 + i] = k.readUInt32LE(4 * i);
  for (let i = 0; i < 4; i++) s[12 + i] = n.readUInt32LE(4 * i);
  const rotl = (v, c) => (v << c) | (v >>> (32 - c));
  const qr = (a, b, c, d) => {
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
  };
  for (let i = 0; i < 10; i++) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  const out = Buffer.alloc(32);
  [0, 1, 2, 3, 12, 13, 14, 15].forEach((w, i) => out.writeUInt32LE(s[w], 4 * i));
  return out;
}

// The frame PcEnd.seal makes: version 1, hint, nonce, ciphertext and tag.
export function fastSeal(tx, hint, op, payload) {
  const data = typeof payload === 'string' ? Buffer.from(payload, 'utf8') : Buffer.from(payload ?? []);
  const nonce = randomBytes(24);
  const sub = hchacha20(tx, nonce.subarray(0, 16));
  const c = createCipheriv('chacha20-poly1305', sub, Buffer.concat([Buffer.alloc(4), nonce.subarray(16)]), { authTagLength: 16 });
  const plain = Buffer.concat([Buffer.from([op]), data]);
  c.setAAD(Buffer.from([1, 1, hint]), { plaintextLength: plain.length });
  return Buffer.concat([Buffer.from([1, hint]), nonce, c.update(plain), c.final(), c.getAuthTag()]);
}
