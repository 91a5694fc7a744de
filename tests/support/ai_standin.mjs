// A chat-completions stand-in on loopback for the node tests: it keeps every
// request and answers with the reply of the moment.
import { createServer } from 'node:http';

export function startAiStandin() {
  const seen = [];
  let reply = { status: 200, body: '' };
  const server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(reply.status, { 'Content-Type': 'application/json' });
      res.end(reply.body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      seen,
      port: server.address().port,
      answer(status, body) { reply = { status, body }; },
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

// A completion whose one choice says `content`.
export const completion = (content) =>
  JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] });
