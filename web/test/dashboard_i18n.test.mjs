// The translation table of the dashboard and pairing pages against the
// sources: every text the pages show has both Chinese forms, every row is
// used, and the placeholder survives translation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const dir = new URL('../dashboard/', import.meta.url);
const read = (name) => readFileSync(new URL(name, dir), 'utf8');

const sandbox = { self: {} };
vm.runInNewContext(read('i18n.js'), sandbox);
const I18n = sandbox.self.QbDashI18n;
const keys = new Set(I18n.keys);

// Texts of the markup: data-t and data-t-<attribute> values.
const markup = ['index.html', 'pair.html', 'header.html'].flatMap((name) =>
  [...read(name).matchAll(/data-t(?:-[a-z-]+)?="([^"]*)"/g)].map((m) => m[1]));

// String literals of the scripts; those that read as prose must be texts of
// the table, except the few that are not shown translated.
const NOT_TRANSLATED = new Set([' ', 'use strict', 'unparseable status frame']);
const literals = ['common.js', 'index.js', 'pair.js'].flatMap((name) =>
  [...read(name).matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)));
const prose = literals.filter((s) => !NOT_TRANSLATED.has(s) && (/ /.test(s) || /[….]$/.test(s)));

test('every text the pages show has a row, and every row is shown', () => {
  const missing = [...new Set([...markup, ...prose])].filter((k) => !keys.has(k));
  assert.deepEqual(missing, []);
  const used = new Set([...markup, ...literals, ...I18n.reasonKeys]);
  assert.deepEqual([...I18n.keys].filter((k) => !used.has(k)), []);
});

test('both Chinese forms exist and keep the placeholder', () => {
  for (const key of I18n.keys) {
    for (const lang of ['zh-Hant', 'zh-Hans']) {
      const text = I18n.t(lang, key);
      assert.notEqual(text, '', `${lang}: ${key}`);
      assert.equal(text.includes('{0}'), key.includes('{0}'), `${lang}: ${key}`);
      assert.equal(I18n.t(lang, key, '$&<b>'), text.replace('{0}', () => '$&<b>'), 'the argument goes in as it is');
    }
  }
  assert.equal(I18n.t('zh-Hant', 'Offline'), '離線');
  assert.equal(I18n.t('fr', 'Offline'), 'Offline');
  assert.equal(I18n.pick('zh-Hans'), 'zh-Hans');
  assert.equal(I18n.pick('ja'), 'en');
  assert.equal(I18n.pick('constructor'), 'en');
});

// The program's reasons as the program words them (relay client, AI):
// each known one reads as a sentence of the table, others stay as they are.
test('the program\'s reasons map to sentences of the table', () => {
  const cases = [
    ['cannot reach relay.example:443: connection refused', 'The relay server could not be reached.'],
    ['TLS handshake failed: certificate verify failed', 'A secure connection to the relay server could not be set up.'],
    ['timed out', 'A secure connection to the relay server could not be set up.'],
    ['nothing came from the relay for 90 s', 'The relay server stopped answering.'],
    ['relay socket failed: End of file', 'The connection to the relay server broke.'],
    ['the relay declined the WebSocket upgrade (HTTP 403)', 'The relay server refused this PC.'],
    ['relay.example returned something that is not a channel: no id', 'The relay server refused this PC.'],
    ['AI is not set up on this PC', 'AI is not set up on the PC.'],
    ['the AI backend answered 500 Internal Server Error: <b>x</b>', 'The AI service refused the request.'],
    ['the AI backend did not answer in time', 'The AI service did not answer in time.'],
    ['something new', null],
    ['', null],
  ];
  for (const [why, sentence] of cases) {
    assert.equal(I18n.reason(why), sentence, why);
    if (sentence) assert.ok(keys.has(sentence), sentence);
  }
});
