// Builds the phone page: one self-contained phone.html (style and script
// inline; esbuild bundles the script's ES modules from src/app.js into one
// IIFE), its gzip form for embedding in the program, its
// Content-Security-Policy (phone.html.csp, which the servers send as a
// header; made from the page as built), and the relay's phone folder
// (phone.html and its policy, js/vendor/libsodium.js and
// libsodium-wrappers.js, manifest.json, sw.js and icons/icon-{180,192,512}.png).
//
//   node build.mjs --labels <labels.js> --ops <ops.js> --st <STCharacters.txt>
//                  --ts <TSCharacters.txt> --out <dir> [--relay-hosts <host[:port],...>]
//
// The two Chinese maps come from OpenCC's character tables (dumped to text by
// opencc_dict): each single-character entry maps to its first candidate;
// entries that map a character to itself and characters outside the Basic
// Multilingual Plane are left out.
import { readFileSync, writeFileSync, mkdirSync, copyFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync, constants } from 'node:zlib';
import { createRequire } from 'node:module';
import { inlineHashes, policyText, styleSources } from './csp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '..');
const require = createRequire(import.meta.url);

let esbuild;
try {
  esbuild = require('esbuild');
} catch (err) {
  throw new Error(`esbuild is missing from web/node_modules: run scripts/install-deps.sh (${err.code})`);
}

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['labels', 'ops', 'st', 'ts', 'out']) {
  if (!args[k]) throw new Error(`missing --${k}`);
}

function charMap(file) {
  let pairs = '';
  let count = 0;
  const seen = new Set();
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (!line) continue;
    const [from, cands = ''] = line.split('\t');
    const to = cands.split(' ')[0];
    if ([...from].length !== 1 || [...to].length !== 1 || from === to) continue;
    if (from.codePointAt(0) > 0xffff || to.codePointAt(0) > 0xffff) continue;
    if (seen.has(from)) continue;
    seen.add(from);
    pairs += from + to;
    count += 1;
  }
  return { pairs, count };
}

const t2s = charMap(args.ts);
const s2t = charMap(args.st);
// A table that came out far from its usual size means the dump went wrong.
for (const [name, m] of [['Traditional to Simplified', t2s], ['Simplified to Traditional', s2t]]) {
  if (m.count < 2000 || m.count > 5000) throw new Error(`${name} map has ${m.count} entries`);
}

const src = (name) => readFileSync(join(web, 'src', name), 'utf8');
// What the build makes from other files reaches the modules as "qb:" imports:
// the protocol labels and op codes, and the two Chinese maps.
const generated = {
  'qb:labels': require(resolve(args.labels)),
  'qb:ops': require(resolve(args.ops)),
  'qb:chinese-data': { t2s: t2s.pairs, s2t: s2t.pairs },
};
// Frozen as the generated scripts freeze them, at every level.
const frozen = (v) => (v && typeof v === 'object'
  ? `Object.freeze({${Object.entries(v).map(([k, x]) => `${JSON.stringify(k)}: ${frozen(x)}`).join(', ')}})`
  : JSON.stringify(v));
const generatedModules = {
  name: 'generated',
  setup(build) {
    build.onResolve({ filter: /^qb:/ }, (a) => {
      if (!(a.path in generated)) return { errors: [{ text: `no generated module ${a.path}` }] };
      return { path: a.path, namespace: 'generated' };
    });
    build.onLoad({ filter: /.*/, namespace: 'generated' }, (a) => ({
      contents: `export default ${frozen(generated[a.path])};\n`,
      loader: 'js',
    }));
  },
};
// One IIFE, not minified, as the page always was; charset utf8 keeps the
// Chinese texts as they are (escaped they would take twice the bytes).
const bundled = await esbuild.build({
  entryPoints: [join(web, 'src', 'app.js')],
  bundle: true,
  format: 'iife',
  charset: 'utf8',
  plugins: [generatedModules],
  write: false,
  logLevel: 'silent',
});
// A warning (an import that matches nothing, a duplicate key) is a fault.
if (bundled.warnings.length) {
  const text = await esbuild.formatMessages(bundled.warnings, { kind: 'warning' });
  throw new Error(`the page's script has warnings:\n${text.join('')}`);
}
const script = bundled.outputFiles[0].text;
const style = src('style.css');
for (const [name, text, bad] of [['script', script, /<\/script|<!--/i], ['style', style, /<\/style/i]]) {
  if (bad.test(text)) throw new Error(`the inline ${name} holds a sequence that would end it early`);
}
const template = src('phone.html');
if (!template.includes('/*@STYLE@*/') || !template.includes('/*@SCRIPT@*/')) throw new Error('template lacks its markers');
const html = template.replace('/*@STYLE@*/', () => style).replace('/*@SCRIPT@*/', () => script);

const out = resolve(args.out);
mkdirSync(join(out, 'phone', 'js', 'vendor'), { recursive: true });
writeFileSync(join(out, 'phone.html'), html);
const gz = gzipSync(Buffer.from(html), { level: constants.Z_BEST_COMPRESSION });
writeFileSync(join(out, 'phone.html.gz'), gz);
writeFileSync(join(out, 'phone', 'phone.html'), html);
// The relay serves a file's ".gz" sibling to browsers that take gzip.
writeFileSync(join(out, 'phone', 'phone.html.gz'), gz);
// The page's Content-Security-Policy. Its inline script and style are
// allowed by their hashes, taken from the page as built, and nothing else
// inline. libsodium.js compiles WebAssembly ('wasm-unsafe-eval'; no eval of
// text). The drawing pad and its thumbnails stay canvases, so no picture
// comes from data: or blob: addresses. connect-src comes last: the page
// opens the relay sockets of this build (the pairing link's "ws"), and each
// server adds to it the sockets the page opens from there (the LAN
// listener's probe and socket, the serving relay's own socket).
const relayHosts = (args['relay-hosts'] ?? '').split(',').map((h) => h.trim()).filter((h) => h !== '');
for (const h of relayHosts) {
  if (!/^[A-Za-z0-9.-]+(:[0-9]+)?$/.test(h)) throw new Error(`--relay-hosts: '${h}' is not a host name with an optional :port`);
}
const hashes = inlineHashes('phone.html', html);
const policy = policyText([
  ['default-src', "'self'"],
  ['script-src', "'self'", "'wasm-unsafe-eval'", ...hashes.scripts],
  ['style-src', ...styleSources(hashes)],
  ['img-src', "'self'"],
  ['manifest-src', "'self'"],
  ['worker-src', "'self'"],
  ['object-src'],
  ['base-uri'],
  ['form-action'],
  ['frame-ancestors'],
  ['connect-src', "'self'", ...relayHosts.map((h) => `wss://${h}`)],
]);
writeFileSync(join(out, 'phone.html.csp'), policy);
writeFileSync(join(out, 'phone', 'phone.html.csp'), policy);
writeFileSync(join(out, 'chinese-data.json'), JSON.stringify({ t2s: t2s.pairs, s2t: s2t.pairs }));
// What makes the page installable from the relay's web origin: the web app
// manifest, the service worker and the icons (drawn in icons/icon.svg).
mkdirSync(join(out, 'phone', 'icons'), { recursive: true });
const webOnly = [
  [join(web, 'src', 'manifest.json'), 'manifest.json'],
  [join(web, 'src', 'sw.js'), 'sw.js'],
  [join(web, 'icons', 'icon-180.png'), 'icons/icon-180.png'],
  [join(web, 'icons', 'icon-192.png'), 'icons/icon-192.png'],
  [join(web, 'icons', 'icon-512.png'), 'icons/icon-512.png'],
];
JSON.parse(readFileSync(webOnly[0][0], 'utf8'));
for (const [from, name] of webOnly) copyFileSync(from, join(out, 'phone', name));
const vendor = [
  [join(web, 'node_modules', 'libsodium', 'dist', 'modules', 'libsodium.js'), 'libsodium.js'],
  [join(web, 'node_modules', 'libsodium-wrappers', 'dist', 'modules', 'libsodium-wrappers.js'), 'libsodium-wrappers.js'],
];
for (const [from, name] of vendor) {
  try {
    const to = join(out, 'phone', 'js', 'vendor', name);
    copyFileSync(from, to);
    writeFileSync(`${to}.gz`, gzipSync(readFileSync(to), { level: constants.Z_BEST_COMPRESSION }));
  } catch (err) {
    throw new Error(`${from} is missing: run scripts/install-deps.sh (${err.code})`);
  }
}
console.log(`phone.html: ${Buffer.byteLength(html)} bytes, ${gz.length} gzipped; Chinese maps: ` +
  `${t2s.count} Traditional to Simplified, ${s2t.count} Simplified to Traditional`);
