// A minimal forwarding relay on Node's https and the ws package, doing the
// same job as quillboard-relay for the benchmark: GET /newChannel, the
// computer's /channel and the phone's /channelByPhone, PhoneConnected and
// PhoneDisconnected notices, DisconnectPhone, 4002/4003/4004 closes, and
// binary messages passed on unchanged. Not for use on the internet.
//
//   node relay.mjs CERT.pem KEY.pem [PORT]
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const [certFile, keyFile, portText] = process.argv.slice(2);
const secret = crypto.randomBytes(32);
const channelOf = (token) =>
  crypto.createHmac('sha256', secret).update(token).digest('hex').slice(0, 24);

const PHONE_CONNECTED = Buffer.from([0x00, 0x10]);
const PHONE_DISCONNECTED = Buffer.from([0x00, 0x11]);
const channels = new Map(); // id -> { pc, phone }

// The same flow control as quillboard-relay: a socket stops reading while
// the socket it forwards to has more than HIGH bytes queued, and goes on
// once that is down to LOW.
const HIGH = 4 * 1024 * 1024;
const LOW = 1024 * 1024;
function forward(from, to, data) {
  to.send(data, { binary: true });
  if (to.bufferedAmount <= HIGH || from.isPaused) return;
  from.pause();
  const check = () => {
    if (to.readyState !== 1 || to.bufferedAmount <= LOW) from.resume();
    else to._socket.once('drain', check);
  };
  to._socket.once('drain', check);
}

const server = https.createServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
  (req, res) => {
    const url = new URL(req.url, 'https://localhost');
    if (url.pathname !== '/newChannel') {
      res.writeHead(404).end();
      return;
    }
    const token = url.searchParams.get('token') ?? '';
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(token ? { channel: channelOf(token), errorCode: 0, reason: '' }
                                 : { errorCode: 3, reason: 'no token' }));
  });

const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024,
                                  perMessageDeflate: false });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'https://localhost');
  const id = url.searchParams.get('id') ?? '';
  const token = url.searchParams.get('token') ?? '';
  const role = url.pathname === '/channel' ? 'pc' : url.pathname === '/channelByPhone' ? 'phone' : '';
  const expected = Buffer.from(channelOf(token));
  const given = Buffer.from(id);
  if (!role || !token || given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => (role === 'pc' ? joinPc(id, ws) : joinPhone(id, ws)));
});

function joinPc(id, ws) {
  const old = channels.get(id);
  if (old) {
    old.pc.close(4003);
    old.phone?.close(4004);
  }
  const ch = { pc: ws, phone: null };
  channels.set(id, ch);
  ws.on('message', (data) => {
    if (channels.get(id) !== ch) return;
    if (data.length >= 2 && data[0] === 0x00 && data[1] === 0x12) {
      const phone = ch.phone;
      ch.phone = null;
      if (phone) {
        ch.pc.send(PHONE_DISCONNECTED);
        phone.close(1000);
      }
      return;
    }
    if (ch.phone) forward(ws, ch.phone, data);
  });
  ws.on('close', () => {
    if (channels.get(id) !== ch) return;
    channels.delete(id);
    ch.phone?.close(4004);
  });
}

function joinPhone(id, ws) {
  const ch = channels.get(id);
  if (!ch) {
    ws.close(4002);
    return;
  }
  const old = ch.phone;
  ch.phone = ws;
  if (old) {
    ch.pc.send(PHONE_DISCONNECTED);
    old.close(4003);
  }
  ch.pc.send(PHONE_CONNECTED);
  ws.on('message', (data) => {
    if (ch.phone === ws) forward(ws, ch.pc, data);
  });
  ws.on('close', () => {
    if (ch.phone !== ws) return;
    ch.phone = null;
    if (channels.get(id) === ch) ch.pc.send(PHONE_DISCONNECTED);
  });
}

server.listen(Number(portText ?? 0), '127.0.0.1', () => {
  console.log(`listening on 127.0.0.1:${server.address().port}`);
});
