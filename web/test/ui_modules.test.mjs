// The two UI modules under node: the language rules and tables of i18n.js,
// and chinese.js on the maps the build generated from OpenCC's tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import * as I from '../src/i18n.js';
import { create as createChinese } from '../src/chinese.js';

const OUT = process.env.QB_WEB_OUT;
if (!OUT) throw new Error('QB_WEB_OUT must name the build folder of the page (run through ctest)');

test('setLang picks English, Traditional or Simplified from the code', () => {
  const cases = [
    ['zh', 'zh-Hans'], ['ZH-CN', 'zh-Hans'], ['zh_SG', 'zh-Hans'], ['zh-Hans-HK', 'zh-Hant'],
    ['zh-Hant', 'zh-Hant'], ['zh-TW', 'zh-Hant'], ['zh_hk', 'zh-Hant'], ['zh-MO', 'zh-Hant'],
    ['zh-Hant-CN', 'zh-Hant'], ['zhx', 'en'], ['en-US', 'en'], ['fr', 'en'], ['', 'en'],
  ];
  for (const [code, want] of cases) assert.equal(I.resolve(code), want, code);
});

test('the tables have their sizes and t fills the first {0} and {1}', () => {
  // Every text the page shows has both translations; Simplified lacks only
  // the Apple tip.
  const src = (name) => readFileSync(new URL(`../src/${name}`, import.meta.url), 'utf8');
  const shown = new Set();
  for (const m of src('phone.html').matchAll(/data-t(?:-[a-z-]+)?="([^"]+)"/g)) shown.add(m[1]);
  const scripts = ['app.js', ...readdirSync(new URL('../src/page/', import.meta.url)).map((n) => `page/${n}`)];
  for (const name of scripts) {
    for (const m of src(name).matchAll(/\b(?:t\(|notice\(|passingNotice\(|stop\("[a-z]+", |setStatus\("[a-z]+", )"([^"\n]+)"/g)) shown.add(m[1]);
  }
  assert.ok(shown.size > 40, `found ${shown.size} texts`);
  for (const text of shown) assert.ok(I.tables['zh-Hant'][text], `no Traditional text for "${text}"`);
  assert.equal(Object.keys(I.tables['zh-Hans']).length, Object.keys(I.tables['zh-Hant']).length - 1);
  assert.ok(I.tables['zh-Hant'][I.APPLE_TIP]);
  assert.equal(I.tables['zh-Hans'][I.APPLE_TIP], undefined);
  // Every Simplified entry also exists in Traditional.
  for (const k of Object.keys(I.tables['zh-Hans'])) assert.ok(I.tables['zh-Hant'][k], k);

  I.setLang('en');
  assert.equal(I.t('Attempt {0} of {1}', 3, 8), 'Attempt 3 of 8');
  assert.equal(I.t('not a key {0} {0}', '$&'), 'not a key $& {0}');
  I.setLang('zh-TW');
  assert.equal(I.t('Attempt {0} of {1}', 3, 8), '第 3 次嘗試，共 8 次');
  I.setLang('zh-CN');
  assert.equal(I.t(I.APPLE_TIP), I.APPLE_TIP);
  assert.equal(I.t('Send'), '发送');
});

test('the Chinese maps convert the usual characters and keep the rest', () => {
  const data = JSON.parse(readFileSync(join(OUT, 'chinese-data.json'), 'utf8'));
  const Z = createChinese(data);
  const sizes = Z.sizes();
  // The one-to-one tables of OpenCC as packaged; roughly 3,000 each way.
  assert.ok(sizes.t2s > 2500 && sizes.t2s < 3500, `t2s ${sizes.t2s}`);
  assert.ok(sizes.s2t > 2300 && sizes.s2t < 3200, `s2t ${sizes.s2t}`);
  assert.equal(Z.tradToSimp('丟並亂'), '丢并乱');
  assert.equal(Z.simpToTrad('万与业'), '萬與業');
  assert.equal(Z.tradToSimp('這是測試 abc 😀'), '这是测试 abc 😀');
  assert.equal(Z.simpToTrad('简体中文 ok'), '簡體中文 ok');
  assert.equal(Z.tradToSimp(''), '');
});
