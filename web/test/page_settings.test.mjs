// The page's settings module under node: how the PC's settings object is
// taken field by field, within the page's limits, whatever its types.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_AI_LANGS, aiLangs, readSettings, settings } from '../src/page/settings.js';

test('each setting is taken only with its own type, the history limit within 0..500', () => {
  const start = { ...settings };
  assert.deepEqual(readSettings({}), { pcName: '', lang: null, lanUrl: null });
  // AiEnabled is the one field an absent value changes: off unless true.
  assert.deepEqual(settings, { ...start, ai: false });
  const cases = [
    [{ HistoryLimit: 7 }, { historyLimit: 7 }],
    [{ HistoryLimit: 3.9 }, { historyLimit: 3 }],
    [{ HistoryLimit: -4 }, { historyLimit: 0 }],
    [{ HistoryLimit: 1e12 }, { historyLimit: 500 }],
    [{ HistoryLimit: Infinity }, { historyLimit: 500 }],
    [{ HistoryLimit: NaN }, {}],
    [{ HistoryLimit: '9' }, {}],
    [{ IsTrimKeyStroke: false, ShowChineseConvert: false }, { trim: false, chinese: false }],
    [{ IsTrimKeyStroke: 0, ShowChineseConvert: 'yes' }, {}],
    [{ AiEnabled: true }, { ai: true }],
    [{ AiEnabled: 'true' }, { ai: false }],
    [{ SendEnable: false, sendEnable: false }, {}],
  ];
  for (const [input, change] of cases) {
    const before = { ...settings, ai: false };
    readSettings(input);
    assert.deepEqual(settings, { ...before, ...change }, JSON.stringify(input));
  }
});

test('the AI targets: well-formed rows only, at most 8, labels cut to 24 characters', () => {
  assert.deepEqual(aiLangs(), DEFAULT_AI_LANGS);
  readSettings({ AiLangs: [] });
  assert.deepEqual(aiLangs(), DEFAULT_AI_LANGS, 'an empty list keeps the last one');
  readSettings({ AiLangs: [null, 7, { code: 'de' }, { code: '', label: 'X' }, { code: 'fr', label: 7 }] });
  assert.deepEqual(aiLangs(), DEFAULT_AI_LANGS, 'a list of no usable row keeps the last one');
  const many = Array.from({ length: 12 }, (_, i) => ({ code: `c${i}`.padEnd(40, 'x'), label: 'L'.repeat(30) }));
  readSettings({ AiLangs: [{ code: 'de', label: 'DE' }, { code: 9, label: 'no' }, ...many] });
  const got = aiLangs();
  assert.equal(got.length, 8);
  assert.deepEqual(got[0], { code: 'de', label: 'DE' });
  assert.equal(got[1].code.length, 32);
  assert.equal(got[1].label.length, 24);
});

test('the PC name, language and LAN address come back for the page to act on', () => {
  assert.deepEqual(readSettings({ PcName: 'n'.repeat(100), Lang: 'zh-TW', LanUrl: 'http://192.168.1.5:28899/' }),
    { pcName: 'n'.repeat(64), lang: 'zh-TW', lanUrl: 'http://192.168.1.5:28899/' });
  // An empty Lang is still a language (English); one of another type is none.
  assert.deepEqual(readSettings({ PcName: '', Lang: '', LanUrl: '' }), { pcName: '', lang: '', lanUrl: '' });
  assert.deepEqual(readSettings({ PcName: 5, Lang: ['en'], LanUrl: {} }), { pcName: '', lang: null, lanUrl: null });
});
