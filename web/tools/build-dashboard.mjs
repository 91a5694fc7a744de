// Builds the dashboard page (index.html) and the pairing page (pair.html):
// each one self-contained document with the shared style, the shared status
// header and its scripts inline. The program embeds the two files as built,
// and with each its Content-Security-Policy (<name>.csp), which allows the
// page's inline scripts and styles by their hashes and nothing else inline.
//
//   node build-dashboard.mjs --languages <translate_languages.js> --out <dir>
//
// translate_languages.js is generated from protocol/translate_languages.json;
// the dashboard's list of translation targets comes from it.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inlineHashes, policyText, styleSources } from './csp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const src = (name) => readFileSync(join(here, '..', 'dashboard', name), 'utf8');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['languages', 'out']) {
  if (!args[k]) throw new Error(`missing --${k}`);
}

const style = src('common.css');
const header = src('header.html');
const early = src('early.js');
const shared = [src('i18n.js'), src('common.js')];

const pages = [
  ['index.html', [...shared, readFileSync(args.languages, 'utf8'), src('index.js')]],
  ['pair.html', [...shared, src('pair.js')]],
];

const out = resolve(args.out);
mkdirSync(out, { recursive: true });
for (const [name, scripts] of pages) {
  const script = scripts.join('\n');
  const inline = [['script', script, /<\/script|<!--/i], ['script', early, /<\/script|<!--/i], ['style', style, /<\/style/i]];
  for (const [what, text, bad] of inline) {
    if (bad.test(text)) throw new Error(`${name}: the inline ${what} holds a sequence that would end it early`);
  }
  const template = src(name);
  for (const marker of ['/*@EARLY@*/', '/*@STYLE@*/', '/*@SCRIPT@*/', '<!--@HEADER@-->']) {
    if (!template.includes(marker)) throw new Error(`${name} lacks ${marker}`);
  }
  const html = template
    .replace('/*@EARLY@*/', () => early)
    .replace('/*@STYLE@*/', () => style)
    .replace('<!--@HEADER@-->', () => header)
    .replace('/*@SCRIPT@*/', () => script);
  writeFileSync(join(out, name), html);
  // The pages talk only to the loopback API they come from; the QR code is
  // a picture from it.
  const hashes = inlineHashes(name, html);
  writeFileSync(join(out, `${name}.csp`), policyText([
    ['default-src', "'self'"],
    ['script-src', ...hashes.scripts],
    ['style-src', ...styleSources(hashes)],
    ['img-src', "'self'"],
    ['connect-src', "'self'"],
    ['object-src'],
    ['base-uri'],
    ['form-action'],
    ['frame-ancestors'],
  ]));
  console.log(`${name}: ${Buffer.byteLength(html)} bytes`);
}
