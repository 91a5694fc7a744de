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
  const used = new Set([...markup, ...literals]);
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
