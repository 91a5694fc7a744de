// The page builds' policy maker: the hashes of a page's inline code as a
// browser computes them, and the build refusing inline code no hash can
// allow. The built pages themselves are checked against the policy the
// servers send in the dashboard, LAN and relay tests, and in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { inlineHashes, policyText, styleSources } from '../tools/csp.mjs';

const sha = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

test('inline scripts, styles and style attributes are allowed by the hash of their exact text', () => {
  const script = '\n  const s = "</div><style>x{}</style>"; // é\n';
  const html = `<!DOCTYPE html><html><head><style>b{color:red}</style>
<script src="js/vendor/libsodium.js"></script><script>${script}</script><script>${script}</script>
<SCRIPT type="module">1</SCRIPT></head><body><p style="color: &quot;x&quot;">a</p><!-- <p style="no"> --></body></html>`;
  const h = inlineHashes('t.html', html);
  assert.deepEqual(h.scripts, [sha(script), sha('1')], 'each body once; a src script has none');
  assert.deepEqual(h.styles, [sha('b{color:red}')], 'the style text inside the script is no element');
  assert.deepEqual(h.styleAttributes, [sha('color: "x"')], 'the attribute as the browser reads it');
  assert.deepEqual(styleSources(h), [sha('b{color:red}'), "'unsafe-hashes'", sha('color: "x"')]);
  assert.deepEqual(styleSources({ styles: [sha('a')], styleAttributes: [] }), [sha('a')]);
});

test('inline code that no hash can allow fails the build', () => {
  const cases = [
    ['<button onclick="go()">x</button>', /inline event handler onclick=/],
    ["<img src=x ONERROR='1'>", /inline event handler onerror=/],
    ['<a href="javascript:void(0)">x</a>', /javascript: URL in href=/],
    ['<a href=" JavaScript:x">x</a>', /javascript: URL in href=/],
    ['<script src="a.js">1</script>', /both src and a body/],
  ];
  for (const [html, error] of cases) assert.throws(() => inlineHashes('t.html', html), error, html);
  // Text that only looks like a handler is no attribute.
  assert.doesNotThrow(() => inlineHashes('t.html', '<p data-x="onclick=1">onload="x"</p>'));
});

test('a directive without sources is none; directives keep their order', () => {
  assert.equal(policyText([['default-src', "'self'"], ['object-src'], ['connect-src', "'self'", 'wss://r.example']]),
    "default-src 'self'; object-src 'none'; connect-src 'self' wss://r.example");
});

test('the built phone page is allowed by its policy, which ends with connect-src', () => {
  const out = process.env.QB_WEB_OUT;
  const html = readFileSync(join(out, 'phone.html'), 'utf8');
  const policy = readFileSync(join(out, 'phone.html.csp'), 'utf8');
  assert.equal(readFileSync(join(out, 'phone', 'phone.html.csp'), 'utf8'), policy);
  const d = Object.fromEntries(policy.split('; ').map((x) => { const [k, ...v] = x.split(' '); return [k, v]; }));
  const h = inlineHashes('phone.html', html);
  assert.deepEqual(d['script-src'], ["'self'", "'wasm-unsafe-eval'", ...h.scripts]);
  assert.deepEqual(d['style-src'], h.styles);
  assert.deepEqual(d['frame-ancestors'], ["'none'"]);
  assert.match(policy, /; connect-src 'self'( wss:\/\/[^ ;]+)+$/);
  assert.ok(!policy.includes("'unsafe-inline'") && !policy.includes("'unsafe-eval'"), policy);
});
