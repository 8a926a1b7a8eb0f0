// The history: paging by 30, day groups by the page's clock, search and its hidden
// rules, badges, and rows opened into cards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, screenshot, CLOCK_START } from './harness.mjs';
import { openApp, job, snapshot, draw, advance, sent } from './cards-page.mjs';

let env;
let page;
let log;
before(async () => {
  env = await openBrowser();
  ({ page, log } = await openApp(env, snapshot([])));
});
after(async () => { await env?.close(); });

const NOW = CLOCK_START / 1000; // Wednesday 11 March 2026, 8:00 in New York
const HOUR = 3600;
const finishedJob = (id, ago, over = {}) => job({
  id, state: 'done', done: 1000, finishedAt: NOW - ago, startedAt: NOW - ago - 60,
  ...over, ticket: { fileName: `take-${id}.mov`, ...(over.ticket || {}) },
});
const many = (n) => Array.from({ length: n }, (_, i) => finishedJob(i + 1, i * 60));

const view = () => page.evaluate(() => {
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    rows: document.querySelectorAll('#history .hrow').length,
    more: shown('history-more') ? document.getElementById('history-more').textContent : null,
    count: document.getElementById('history-count').textContent,
    search: shown('history-search-wrap'),
    none: shown('history-none'),
    keys: shown('history-keys'),
    section: shown('history-section'),
  };
});

async function search(text) {
  await page.$eval('#history-search', (box) => {
    box.value = '';
    box.dispatchEvent(new Event('input'));
  });
  if (text !== '') await page.type('#history-search', text);
}

test('75 entries page by 30: Show 30 more, then 15, then none; typing starts again at 30', async () => {
  await draw(page, snapshot(many(75)));
  assert.deepEqual(await view(), { rows: 30, more: 'Show 30 more', count: '75', search: true, none: false, keys: true, section: true });
  await page.click('#history-more');
  assert.equal((await view()).rows, 60);
  assert.equal((await view()).more, 'Show 15 more');
  await page.click('#history-more');
  assert.equal((await view()).rows, 75);
  assert.equal((await view()).more, null);
  await search('take');
  assert.equal((await view()).rows, 30, 'every match, but a new first page');
  await search('take-7');
  assert.deepEqual([(await view()).rows, (await view()).more], [7, null], 'take-7 and take-70 … take-75');
  await page.focus('#history-search');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#history-search', (b) => b.value), '');
  assert.equal((await view()).rows, 30);
});

test('day groups and times follow the page clock', async () => {
  const jobs = [
    finishedJob(1, HOUR), finishedJob(2, 26 * HOUR), finishedJob(3, 3 * 24 * HOUR), finishedJob(4, 10 * 24 * HOUR),
    finishedJob(5, 0, { finishedAt: null, startedAt: NOW - 400 * 24 * HOUR }),
  ];
  const read = () => page.$$eval('#history > li', (li) => li.map((x) => (x.classList.contains('group-label')
    ? `[${x.textContent}|${x.getAttribute('role')}]` : x.querySelector('.when').textContent)));
  await draw(page, snapshot(jobs));
  assert.deepEqual(log.errors, []);
  assert.deepEqual(await read(), ['[Today|presentation]', '7:00 AM', '[Yesterday|presentation]', 'Yesterday',
    '[This week|presentation]', 'Sun', '[Earlier|presentation]', 'Mar 1', 'Feb 4, 2025']);
  await advance(page, 24 * HOUR * 1000);
  await draw(page, snapshot(jobs));
  assert.deepEqual((await read()).filter((x) => x.startsWith('[')),
    ['[Yesterday|presentation]', '[This week|presentation]', '[Earlier|presentation]']);
});

test('search box, keys hint and the no-match line appear by the history\u2019s size', async () => {
  // [entries, query typed, search box shown, keys hint shown]
  for (const [n, query, box, keys] of [[3, '', false, false], [4, '', false, true], [5, '', false, true], [6, '', true, true]]) {
    await search(query);
    await draw(page, snapshot(many(n)));
    const got = await view();
    assert.deepEqual([got.search, got.keys, got.count], [box, keys, String(n)], `${n} entries`);
  }
  await search('take-6');
  await draw(page, snapshot(many(5)));
  assert.equal((await view()).search, true, 'a query left in the box keeps it');
  assert.deepEqual([(await view()).none, (await view()).section, (await view()).rows], [true, true, 0]);
  assert.equal(await page.$eval('#history-none', (p) => p.textContent), 'Nothing in the history matches.');
  await search('');
  assert.deepEqual([(await view()).search, (await view()).none], [false, false]);
  await draw(page, snapshot([]));
  assert.deepEqual([(await view()).section, (await view()).none, (await view()).count], [false, false, '']);
});

test('the search looks at names, hosts, paths and the receiver', async () => {
  const jobs = [
    finishedJob(1, 10, { ticket: { host: 'media.example.org' } }),
    finishedJob(2, 20, { local: '/home/ana/Archive/take-2.mov' }),
    finishedJob(3, 30, { receive: { stage: 'done', send: { name: 'Scans', ownerName: 'Bea Brown' }, receipt: null } }),
    finishedJob(4, 40, { ticket: { remotePath: '/Projects/Reel/take-4.mov' } }),
  ];
  const others = [5, 6].map((id) => finishedJob(id, id * 10, { ticket: { fileName: 'notes.txt', host: 'q.test' } }));
  await draw(page, snapshot([...jobs, ...others]));
  for (const [query, ids] of [['EXAMPLE.ORG', ['1']], ['archive', ['2']], ['bea', ['3']], ['reel/', ['4']], ['  Scans ', ['3']], ['', ['1', '2', '3', '4', '5', '6']]]) {
    await search(query);
    assert.deepEqual(await page.$$eval('#history .hrow', (r) => r.map((x) => x.getAttribute('data-job'))), ids, query);
  }
});

test('rows: where, size, badge and icon buttons; More opens the card, Collapse closes it', async () => {
  const jobs = [
    finishedJob(1, 10, { verified: true, done: 0, ticket: { size: 2500 } }),
    finishedJob(2, 20, { ticket: { direction: 'upload', host: 'up.example.net' } }),
    finishedJob(3, 30, { state: 'cancelled' }),
    finishedJob(4, 40, { message: 'Rejected by the page.', receive: { stage: 'done', send: { name: 'Scans', ownerName: 'Bea Brown' }, receipt: null } }),
    finishedJob(5, 50, { receive: { stage: 'scanning', send: { name: 'Scans', ownerName: 'Bea Brown' }, receipt: null } }),
    finishedJob(6, 60, { receive: { stage: 'done', send: { name: 'Scans', ownerName: '' }, receipt: null } }),
  ];
  await draw(page, snapshot(jobs));
  const rows = await page.$$eval('#history .hrow', (r) => r.map((x) => [
    x.className, x.querySelector('.dir').getAttribute('aria-label'), x.querySelector('.meta').textContent,
    x.querySelector('.badge').className, x.querySelector('.badge').textContent,
    [...x.querySelectorAll('.hrow-actions button')].map((b) => `${b.getAttribute('aria-label')}=${b.getAttribute('data-key')}`).join(' '),
  ]));
  const actions = (id, show) => [show ? `Show in folder=job-${id}-show` : null, `More=job-${id}-expand`, `Remove=job-${id}-remove`].filter(Boolean).join(' ');
  assert.deepEqual(rows, [
    ['hrow done', 'Download', 'from files.example.net · 2.5 kB', 'badge ok', 'Verified', actions(1, true)],
    ['hrow done', 'Upload', 'to up.example.net · 1.0 kB', 'badge ok', 'Done', actions(2, true)],
    ['hrow cancelled', 'Download', 'from files.example.net', 'badge', 'Canceled', actions(3, false)],
    ['hrow done', 'Download', 'to Bea Brown · 1.0 kB', 'badge bad', 'Needs a look', actions(4, false)],
    ['hrow done', 'Download', 'to Bea Brown · 1.0 kB', 'badge', 'Delivering', actions(5, false)],
    ['hrow done', 'Download', 'to files.example.net · 1.0 kB', 'badge ok', 'Delivered', actions(6, false)],
  ]);
  await page.$eval('[data-key="job-1-show"]', (b) => b.click());
  assert.deepEqual((await sent(page, 'show_in_folder')).map((c) => c.args), [{ job: 1 }]);
  await page.focus('[data-job="2"]');
  await page.click('[data-key="job-2-expand"]');
  assert.equal(await page.$eval('[data-job="2"]', (r) => r.className), 'card job done');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), 'job-2-expand', 'the focus moves to Collapse');
  await screenshot(page, 'cards-history-open');
  await page.click('[data-key="job-2-expand"]');
  assert.equal(await page.$eval('[data-job="2"]', (r) => r.className), 'hrow done');
});
