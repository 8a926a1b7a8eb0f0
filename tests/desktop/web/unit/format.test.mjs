import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { assertPinned, inLocale } from './pinned.mjs';
import {
  bytes, rate, timeLeft, took, percent, amount, baseName, limitParts, limitFromParts,
  LIMIT_MAX_MBPS, MAX_LANES,
} from '../../../../desktop/web/format.js';

const formatUrl = new URL('../../../../desktop/web/format.js', import.meta.url).href;

test('the environment is pinned', assertPinned);

test('constants', () => {
  assert.equal(LIMIT_MAX_MBPS, 1000000);
  assert.equal(MAX_LANES, 16);
});

test('bytes', () => {
  const rows = [
    [0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [12345, '12.3 kB'], [99949, '99.9 kB'],
    [99950, '100 kB'], [123456, '123 kB'], [999499, '999 kB'], [999950, '1.0 MB'],
    [48200000000, '48.2 GB'], [1e15, '1.0 PB'], [5e18, '5000 PB'], [0.4, '0 B'],
    [-1, ''], [NaN, ''], [Infinity, ''], [null, ''], [undefined, ''], ['12', ''],
    // No file holds more than 2^63 - 1 bytes: a larger size is not shown as one.
    [9223372036854775807, '9223 PB'], [18446744073709551615, ''],
  ];
  for (const [n, want] of rows) assert.equal(bytes(n), want, `bytes(${n})`);
});

test('rate', () => {
  const rows = [
    [400, '1 kbit/s'], [1, '1 kbit/s'], [999499, '999 kbit/s'], [999500, '1 Mbit/s'],
    [940e6, '940 Mbit/s'], [999499999, '999 Mbit/s'], [999500000, '1.0 Gbit/s'],
    [9.2e9, '9.2 Gbit/s'], [9.94e9, '9.9 Gbit/s'], [9.96e9, '10 Gbit/s'], [25e9, '25 Gbit/s'],
    [0, ''], [-5, ''], [NaN, ''], [null, ''], ['1000', ''],
  ];
  for (const [n, want] of rows) assert.equal(rate(n), want, `rate(${n})`);
});

test('timeLeft', () => {
  const rows = [
    // size, done, bps (8 bit/s moves one byte a second)
    [[59, 0, 8], 'less than a minute left'],
    [[60, 0, 8], '1 min left'],
    [[3540, 0, 8], '59 min left'],
    [[3570, 0, 8], '1 h left'],
    [[3600 + 150 * 60, 0, 8], '3 h 30 min left'],
    [[1000, 400, 8], '10 min left'],
    [[1000, 1000, 8], ''],
    [[1000, 2000, 8], ''],
    [[0, 0, 8], ''],
    [[undefined, 0, 8], ''],
    [[1000, 0, 0], ''],
    [[1000, 0, undefined], ''],
    [['1000', 0, 8], ''],
  ];
  for (const [args, want] of rows) assert.equal(timeLeft(...args), want, `timeLeft(${args})`);
});

test('took', () => {
  const rows = [
    [[185, 185 * 117.5e6], 'Took 3 min 5 s \u00b7 940 Mbit/s average'],
    [[42.4, 42.4e6 / 8], 'Took 42 s \u00b7 1 Mbit/s average'],
    [[120, 15e6], 'Took 2 min \u00b7 1 Mbit/s average'],
    [[3600 * 2 + 600 + 30, 1e12], 'Took 2 h 10 min \u00b7 1.0 Gbit/s average'],
    [[7200, 1e6], 'Took 2 h \u00b7 1 kbit/s average'],
    [[59.6, 1e6], 'Took 1 min \u00b7 134 kbit/s average'],
    [[0.9, 1e6], ''],
    [[10, 0], ''],
    [[null, 5], ''],
    [['10', 5], ''],
  ];
  for (const [args, want] of rows) assert.equal(took(...args), want, `took(${args})`);
});

test('percent never reads 100 before the copy is done', () => {
  const rows = [
    [[100, 50, false], 50], [[100, 100, false], 99], [[100, 150, false], 99],
    [[3, 1, false], 33], [[100, 100, true], 100], [[0, 0, true], 100], [[0, 10, false], 0],
    [[undefined, 10, false], 0], [[100, -5, false], 0], [[100, null, false], 0], [['100', 5], 0],
  ];
  for (const [args, want] of rows) assert.equal(percent(...args), want, `percent(${args})`);
});

test('amount', () => {
  assert.equal(amount(48.2e9, 12.3e9), '12.3 GB of 48.2 GB');
  assert.equal(amount(0, 12345), '12.3 kB');
  assert.equal(amount(undefined, 999), '999 B');
  assert.equal(amount(1000, undefined), '0 B of 1.0 kB');
});

test('baseName', () => {
  const rows = [
    ['/home/ana/Reel 2/take.mov', 'take.mov'], ['C:\\Users\\ana\\clip.mp4', 'clip.mp4'],
    ['a/b\\c', 'c'], ['/home/ana/', 'ana'], ['name', 'name'], ['', ''], ['///', '///'],
    [null, ''], [5, ''],
  ];
  for (const [p, want] of rows) assert.equal(baseName(p), want, `baseName(${p})`);
});

test('limitParts', () => {
  const rows = [
    [0, { on: false, amount: '', unit: 'mbit' }],
    [undefined, { on: false, amount: '', unit: 'mbit' }],
    ['500', { on: false, amount: '', unit: 'mbit' }],
    [1000, { on: true, amount: '1', unit: 'gbit' }],
    [3000, { on: true, amount: '3', unit: 'gbit' }],
    [1500, { on: true, amount: '1500', unit: 'mbit' }],
    [2500, { on: true, amount: '2500', unit: 'mbit' }],
    [500, { on: true, amount: '500', unit: 'mbit' }],
    [1000000, { on: true, amount: '1000', unit: 'gbit' }],
  ];
  for (const [m, want] of rows) assert.deepEqual(limitParts(m), want, `limitParts(${m})`);
});

test('limitFromParts', () => {
  const speed = 'Enter a speed.';
  const number = 'Enter a number, like 500.';
  const above0 = 'Enter a speed above 0.';
  const atLeast = 'Enter at least 1 Mbit/s.';
  const whole = 'Enter a whole number of Mbit/s.';
  const atMost = 'Enter at most 1000 Gbit/s.';
  const rows = [
    [[false, 'junk', 'mbit'], { mbps: 0 }],
    [[undefined, '500', 'mbit'], { mbps: 0 }],
    [[true, '', 'mbit'], { error: speed }],
    [[true, '   ', 'gbit'], { error: speed }],
    [[true, null, 'mbit'], { error: speed }],
    [[true, ' 500 ', 'mbit'], { mbps: 500 }],
    [[true, '007', 'mbit'], { mbps: 7 }],
    [[true, '5.', 'mbit'], { error: number }],
    [[true, '1,5', 'gbit'], { error: number }],
    [[true, '.5', 'gbit'], { error: number }],
    [[true, '+5', 'mbit'], { error: number }],
    [[true, '-5', 'mbit'], { error: number }],
    [[true, '1e3', 'mbit'], { error: number }],
    [[true, '1,000', 'mbit'], { error: number }],
    [[true, '500 Mbit', 'mbit'], { error: number }],
    [[true, '\u0665', 'mbit'], { error: number }],
    [[true, '00', 'mbit'], { error: above0 }],
    [[true, '0.000', 'gbit'], { error: above0 }],
    [[true, '0.0', 'mbit'], { error: above0 }],
    [[true, '2.5', 'gbit'], { mbps: 2500 }],
    [[true, '0.001', 'gbit'], { mbps: 1 }],
    [[true, '1.234', 'gbit'], { mbps: 1234 }],
    [[true, '2.5', 'mbit'], { error: whole }],
    [[true, '2.0', 'mbit'], { error: whole }],
    [[true, '0.5', 'mbit'], { error: atLeast }],
    [[true, '0.0001', 'gbit'], { error: atLeast }],
    [[true, '1.2345', 'gbit'], { error: whole }],
    [[true, '1000', 'gbit'], { mbps: 1000000 }],
    [[true, '1000000', 'mbit'], { mbps: 1000000 }],
    [[true, '1000000.000', 'gbit'], { error: atMost }],
    [[true, '1000.001', 'gbit'], { error: atMost }],
    [[true, '1000001', 'mbit'], { error: atMost }],
    // 2^53 + 1 would round to 2^53 as a float; the digits are refused whole.
    [[true, '9007199254740993', 'mbit'], { error: atMost }],
    [[true, '99999999999999999999999999', 'gbit'], { error: atMost }],
    [[true, '0000000000000000000000000001', 'mbit'], { mbps: 1 }],
  ];
  for (const [args, want] of rows) {
    assert.deepEqual(limitFromParts(...args), want, `limitFromParts(${JSON.stringify(args)})`);
  }
});

test('bad input never throws', () => {
  for (const v of [null, undefined, {}, [], 'x', NaN, Symbol.iterator]) {
    for (const f of [bytes, rate, timeLeft, took, percent, amount, baseName, limitParts]) {
      assert.doesNotThrow(() => f(v, v, v), `${f.name}(${String(v)})`);
    }
    assert.doesNotThrow(() => limitFromParts(true, v, v));
  }
});

test('sizes keep their point in another locale', () => {
  assert.ok(fileURLToPath(formatUrl));
  const out = inLocale('de_DE.UTF-8', 'Europe/Berlin',
    `import { bytes, rate, num } from ${JSON.stringify(formatUrl)}; console.log([bytes(12345), rate(9.2e9), num(1204)].join('|'))`);
  assert.equal(out, '12.3 kB|9.2 Gbit/s|1.204');
});
