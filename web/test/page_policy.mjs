// Content-Security-Policy checks for the browser tests. watchPolicy makes
// every document of a browser context report its `securitypolicyviolation`
// events, and keeps those reports and Chromium's own policy errors from the
// console; a test that takes them finds the list empty when the pages ran
// under their policy untouched. frameVerdict loads one of our pages in a
// frame of a page on another origin and says what the frame shows.

// Texts of the policy errors seen in `context` since the last take().
export async function watchPolicy(context) {
  const seen = [];
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.effectiveDirective} blocked ${e.blockedURI || '(inline)'} in ` +
        `${e.sourceFile || e.documentURI}:${e.lineNumber}:${e.columnNumber} ${e.sample ? `"${e.sample}"` : ''}`);
    }, true);
  });
  const keep = (where, m) => {
    const text = m.text();
    if (/^CSP violation:|Content Security Policy/i.test(text)) seen.push(`${where}: ${text}`);
  };
  context.on('console', (m) => keep(m.page()?.url() ?? 'a worker', m));
  return { take: () => seen.splice(0) };
}

// A page server on another origin whose page at /?src=<address> shows that
// address in a frame. `host` is the address it listens on.
export async function startFramer(host = '127.0.0.1') {
  const { createServer } = await import('node:http');
  const server = createServer((req, res) => {
    const src = new URL(req.url, 'http://x').searchParams.get('src') ?? 'about:blank';
    const attr = src.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><title>framer</title><iframe id="f" src="${attr}" onload="window.loaded = true"></iframe>`);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  return { origin: `http://${host}:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Opens `target` in the frame of a framer page at `framerOrigin` (its host
// name may differ from the address it listens on) in a page of its own, and
// returns what the frame holds once it has loaded: its address, its title,
// and the framer's console lines that tell of a refusal.
export async function frameVerdict(context, framerOrigin, target) {
  const page = await context.newPage();
  const lines = [];
  page.on('console', (m) => lines.push(m.text()));
  try {
    await page.goto(`${framerOrigin}/?src=${encodeURIComponent(target)}`);
    await page.waitForFunction(() => window.loaded === true, null, { timeout: 20000 });
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const title = frame ? await frame.evaluate(() => document.title).catch(() => null) : null;
    return { url: frame?.url() ?? null, title, refusals: lines.filter((l) => /^Framing .* violates .*frame-ancestors 'none'/s.test(l)) };
  } finally {
    await page.close();
  }
}
