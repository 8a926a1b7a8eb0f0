// The lanes control of a running transfer and the one-second step clock, on the
// driven clock: presses settle before one change goes out, and its effect is measured.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, screenshot } from './harness.mjs';
import { openApp, job, snapshot, draw, advance, sent } from './cards-page.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env?.close(); });

const running = (over = {}) => job({ done: 1e9, rateBps: 1e9, route: 'udp', lanesRunning: 4, ...over });

const control = (page) => page.evaluate(() => {
  const c = document.querySelector('[data-job="1"] .lanes-control');
  if (!c) return null;
  const tipOf = (key) => document.getElementById(`tip-job-1-tip-${key}`)?.textContent ?? null;
  const b = (k) => document.querySelector(`[data-key="job-1-lanes-${k}"]`);
  return {
    label: c.getAttribute('aria-label'),
    count: c.querySelector('.lanes-count').textContent,
    badge: c.querySelector('.lanes-badge')?.textContent ?? null,
    note: c.querySelector('.lanes-note')?.textContent ?? null,
    down: [b('down').textContent, b('down').getAttribute('aria-label'), b('down').getAttribute('aria-disabled'), tipOf('down')],
    up: [b('up').textContent, b('up').getAttribute('aria-label'), b('up').getAttribute('aria-disabled'), tipOf('up')],
    reset: b('reset')?.textContent ?? null,
  };
});
const status = (page) => page.$eval('[data-job="1"] > .status', (s) => s.textContent);

async function fresh(first) {
  const { page } = await openApp(env, snapshot([first]));
  return page;
}

test('three presses of + within a second send one change_lanes of 7, 1500 ms after the last', async () => {
  const page = await fresh(running());
  assert.deepEqual(await control(page), {
    label: 'Lanes for this transfer', count: '4 lanes', badge: 'Auto', note: null,
    down: ['\u2212', 'Fewer lanes', null, 'Fewer lanes for this transfer only. It restarts in a few seconds with the new count and keeps everything already received.'],
    up: ['+', 'More lanes', null, 'More lanes for this transfer only. It restarts in a few seconds with the new count and keeps everything already received.'],
    reset: null,
  });
  for (let i = 0; i < 3; i += 1) {
    await page.click('[data-key="job-1-lanes-up"]');
    await advance(page, 400);
  }
  const pending = await control(page);
  assert.deepEqual([pending.count, pending.note, pending.badge], ['7 lanes', 'applies in a moment', null]);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), 'job-1-lanes-up');
  await advance(page, 1499 - 400);
  assert.deepEqual(await sent(page, 'change_lanes'), []);
  await advance(page, 1);
  assert.deepEqual((await sent(page, 'change_lanes')).map((c) => c.args), [{ job: 1, lanes: 7 }]);
  await advance(page, 5000);
  assert.equal((await sent(page, 'change_lanes')).length, 1);
  await draw(page, snapshot([running({ lanes: 7, lanesPending: true, lanesFrom: 'card' })]));
  assert.deepEqual([(await control(page)).note, (await control(page)).badge], ['Changing to 7 lanes\u2026', null]);
  await page.close();
});

test('+ then \u2212 comes back to the start and sends nothing', async () => {
  const page = await fresh(running());
  await page.click('[data-key="job-1-lanes-up"]');
  await page.click('[data-key="job-1-lanes-down"]');
  await advance(page, 3000);
  assert.deepEqual(await sent(page, 'change_lanes'), []);
  assert.deepEqual([(await control(page)).count, (await control(page)).note], ['4 lanes', null]);
  await page.close();
});

test('blocked presses say why and do nothing', async () => {
  const CHOOSE = 'You can change the count after Tarlume chooses the protocol.';
  // [case, job, down disabled and tip, up disabled and tip]
  const CASES = [
    ['16 lanes', running({ lanesRunning: 16 }), [null, /^Fewer lanes/], ['true', '16 lanes is the most a transfer can use.']],
    ['1 lane', running({ lanesRunning: 1 }), ['true', 'A transfer needs at least 1 lane.'], [null, /^More lanes/]],
    ['choosing the protocol', running({ route: '' }), ['true', CHOOSE], ['true', CHOOSE]],
    ['checking over HTTPS', running({ route: 'https', checking: true }), ['true', CHOOSE], ['true', CHOOSE]],
    ['during a step', running({ step: { kind: 'verify', done: 1, total: 4 } }), ['true', CHOOSE], ['true', CHOOSE]],
  ];
  const page = await fresh(running());
  for (const [name, j, down, up] of CASES) {
    await draw(page, snapshot([j]));
    const got = await control(page);
    for (const [side, want] of [['down', down], ['up', up]]) {
      assert.equal(got[side][2], want[0], `${name}: ${side} disabled`);
      if (want[1] instanceof RegExp) assert.match(got[side][3], want[1], `${name}: ${side} tip`);
      else assert.equal(got[side][3], want[1], `${name}: ${side} tip`);
    }
    for (const side of ['down', 'up']) {
      if (got[side][2] === 'true') await page.$eval(`[data-key="job-1-lanes-${side}"]`, (b) => b.click());
    }
    await advance(page, 2000);
    assert.equal((await control(page)).note === 'applies in a moment', false, name);
  }
  assert.deepEqual(await sent(page, 'change_lanes'), []);
  await draw(page, snapshot([running({ route: 'https', lanesWhy: 'https' })]));
  assert.deepEqual([(await control(page)).label, (await control(page)).count], ['Connections for this transfer', '4 connections']);
  await page.close();
});

test('a count set on the card offers the way back, which sends 0', async () => {
  const page = await fresh(running({ lanes: 6, lanesRunning: 6, lanesFrom: 'card' }));
  assert.deepEqual([(await control(page)).badge, (await control(page)).reset], ['This transfer', 'Auto']);
  await page.click('[data-key="job-1-lanes-up"]');
  assert.equal((await control(page)).reset, null, 'a pending count hides the way back');
  await advance(page, 1500);
  await draw(page, snapshot([running({ lanes: 7, lanesRunning: 7, lanesFrom: 'card' })], { lanes: 3 }));
  assert.equal((await control(page)).reset, 'Reset to 3');
  await page.click('[data-key="job-1-lanes-reset"]');
  assert.deepEqual((await sent(page, 'change_lanes')).map((c) => c.args.lanes), [7, 0]);
  await advance(page, 5000);
  assert.equal((await sent(page, 'change_lanes')).length, 2);
  await page.close();
});

// Drives one change: `before` snapshots a second apart, + pressed and applied, one
// snapshot with the change pending, then `after` snapshots a second apart. Returns the
// status line after each of the `after` snapshots.
async function measure(page, { before, pending = running({ lanesPending: true, rateBps: 1e8 }), after }) {
  for (const j of before) {
    await draw(page, snapshot([j]));
    await advance(page, 1000);
  }
  await page.click('[data-key="job-1-lanes-up"]');
  await advance(page, 1500);
  await draw(page, snapshot([pending]));
  await advance(page, 1000);
  const lines = [];
  for (const j of after) {
    await draw(page, snapshot([j]));
    lines.push(await status(page));
    await advance(page, 1000);
  }
  return lines;
}

test('a change within 5 % says "about the same speed" for 15 s, then the rate is back', async () => {
  const page = await fresh(running());
  const after = Array.from({ length: 27 }, () => running({ lanesRunning: 5, rateBps: 1.03e9 }));
  const lines = await measure(page, { before: Array.from({ length: 10 }, () => running()), after });
  const SAME = '5 lanes: about the same speed as with 4';
  assert.equal(lines.findIndex((l) => l.includes(SAME)), 10, 'the result comes 10 s after the new count ran');
  assert.equal(lines.filter((l) => l.includes(SAME)).length, 16, 'shown from then for 15 s');
  assert.match(lines[26], /1\.0 Gbit\/s/);
  assert.doesNotMatch(lines[26], /about the same/);
  await page.close();
});

test('rates seen while a change is pending are not counted', async () => {
  const page = await fresh(running());
  const before = [...Array.from({ length: 5 }, () => running()),
    ...Array.from({ length: 5 }, () => running({ lanesPending: true, rateBps: 2e8 }))];
  const after = Array.from({ length: 12 }, () => running({ lanesRunning: 5, rateBps: 2e9 }));
  const lines = await measure(page, { before, after });
  assert.match(lines[10], /5 lanes: 2\.0 Gbit\/s \(was 1\.0 Gbit\/s with 4\)/);
  await page.close();
});

test('a route that moves while measuring, or a change never seen, shows no result', async () => {
  const page = await fresh(running({ route: 'https', lanesWhy: 'https' }));
  const https = () => running({ route: 'https', lanesWhy: 'https' });
  const moved = await measure(page, {
    before: Array.from({ length: 10 }, https),
    pending: running({ route: 'https', lanesWhy: 'https', lanesPending: true }),
    after: Array.from({ length: 14 }, () => running({ route: 'udp', lanesRunning: 5, rateBps: 3e9 })),
  });
  assert.ok(moved.every((l) => !/lanes:|connections:/.test(l)), moved.join('\n'));
  assert.match(moved[13], /3\.0 Gbit\/s/);

  // Asked, but the application never reports it pending within 10 s: forgotten, so a
  // later restart that happens for another reason is not measured as this change.
  const page2 = await fresh(running());
  await page2.click('[data-key="job-1-lanes-up"]');
  await advance(page2, 1500);
  await advance(page2, 10001);
  await draw(page2, snapshot([running()]));
  await draw(page2, snapshot([running({ lanesPending: true })]));
  const lines = [];
  for (let i = 0; i < 14; i += 1) {
    await advance(page2, 1000);
    await draw(page2, snapshot([running({ lanesRunning: 5, rateBps: 3e9 })]));
    lines.push(await status(page2));
  }
  assert.ok(lines.every((l) => !l.includes('lanes:')), lines.join('\n'));
  await page.close();
  await page2.close();
});

test('the pinned (i) tooltip stays open across redraws until a click elsewhere', async () => {
  const page = await fresh(running());
  const about = () => page.evaluate(() => [
    document.querySelector('[data-tip="job-1-tip-about"]').classList.contains('open'),
    document.querySelector('[data-key="job-1-lanes-info"]').getAttribute('aria-expanded'),
    document.querySelector('[data-key="job-1-lanes-info"]').getAttribute('aria-label'),
  ]);
  assert.deepEqual(await about(), [false, 'false', 'About lanes']);
  await page.click('[data-key="job-1-lanes-info"]');
  assert.deepEqual(await about(), [true, 'true', 'About lanes']);
  await draw(page, snapshot([running({ done: 2e9 })]));
  await draw(page, snapshot([running({ done: 3e9 })]));
  assert.deepEqual(await about(), [true, 'true', 'About lanes']);
  assert.match(await page.$eval('#tip-job-1-tip-about', (t) => t.textContent), /^Lanes are parallel streams that carry this transfer\./);
  await screenshot(page, 'cards-lanes-tip');
  await page.mouse.click(5, 650);
  assert.deepEqual((await about()).slice(0, 1), [false]);
  await page.close();
});

test('the step clock moves each second without a snapshot, and its timer stops with the step', async () => {
  const page = await fresh(job({ route: 'udp', step: { kind: 'check', done: 10, total: 100 } }));
  const clock = () => page.$eval('[data-job="1"] > .status > [aria-hidden="true"]', (s) => s.textContent);
  const timers = () => page.evaluate(() => window.__clock.pending());
  assert.equal(await clock(), ' \u00b7 0 s');
  const ticking = await timers();
  await advance(page, 1000);
  assert.equal(await clock(), ' \u00b7 1 s');
  await advance(page, 2000);
  assert.equal(await clock(), ' \u00b7 3 s');
  // The first percent was 10 at 0 s: 20 % at 10 s leaves 80 % at 1 s a percent.
  await advance(page, 7000);
  await draw(page, snapshot([job({ route: 'udp', step: { kind: 'check', done: 20, total: 100 } })]));
  assert.equal(await clock(), ' \u00b7 about 1 min left');
  assert.equal(await timers(), ticking, 'one timer, however many snapshots');
  await draw(page, snapshot([job({ route: 'udp', done: 2e9, rateBps: 1e9 })]));
  assert.equal(await timers(), ticking - 1);
  const still = await status(page);
  await advance(page, 3000);
  assert.equal(await status(page), still);
  // A new step starts its own clock.
  await draw(page, snapshot([job({ route: 'udp', step: { kind: 'settle', done: 0, total: 0 } })]));
  assert.equal(await clock(), ' \u00b7 0 s');
  await page.close();
});

