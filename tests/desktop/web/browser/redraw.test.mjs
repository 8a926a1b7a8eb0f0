// Redraws keep what did not change: a snapshot like the last leaves the document as it
// was, whatever is open or picked, and a change redraws the card or row it belongs to and
// nothing beside it, the same as a page drawing that snapshot from nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, fixture, CLOCK_START } from './harness.mjs';
import { openApp, job, snapshot, draw, advance, readRow } from './cards-page.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env?.close(); });

const NOW = CLOCK_START / 1000;
const GB = 1e9;
const folder = { direction: 'upload', folder: true, rootName: 'Projects', remotePath: 'Reel', fileName: '' };

// A card of every kind in progress, and 40 finished entries (a page and a part of one).
function jobs() {
  return [
    job({ id: 1, done: GB, rateBps: 9e8 }),
    job({
      id: 2, done: 2 * GB, rateBps: 5e8, route: 'tcp', lanesRunning: 8, lanes: 8, lanesFrom: 'card', fileCount: 3,
      files: [0, 1, 2].map((k) => ({ path: `Reel/shot-${k}.mov`, size: 1e9 })), ticket: folder,
    }),
    job({ id: 3, done: 4 * GB, step: { kind: 'verify', done: 10, total: 100 } }),
    job({ id: 4, state: 'queued', route: '' }),
    job({ id: 5, state: 'paused', done: GB, resumableHere: true }),
    job({ id: 6, state: 'failed', message: 'The server stopped answering.', details: 'timed out after 30 s', resumableHere: true }),
    ...Array.from({ length: 40 }, (_, i) => job({
      id: 100 + i, state: i % 5 === 4 ? 'cancelled' : 'done', done: GB, verified: i % 2 === 0,
      startedAt: NOW - i * 7200 - 60, finishedAt: NOW - i * 7200, ticket: { fileName: `take-${i}.mov` },
    })),
  ];
}
const full = (list = jobs(), settings = {}) => snapshot(list, settings);

// Draws `s` and tells what that changed in the document: how many mutation records, and
// where: the job id of the card or row each touched (also of a row put in or taken out),
// "label" for a day label, "page" for anything outside the two lists.
function changes(page, s) {
  return page.evaluate((snap) => {
    const records = [];
    const watch = new MutationObserver((rs) => records.push(...rs));
    watch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    window.__stub.emit('state', snap);
    records.push(...watch.takeRecords());
    watch.disconnect();
    const where = new Set();
    const place = (n) => {
      const node = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
      const row = node && node.closest('[data-job]');
      if (row) return row.getAttribute('data-job');
      if (node && node.classList.contains('group-label')) return 'label';
      return node && node.closest('#active, #history') ? 'list' : 'page';
    };
    for (const r of records) {
      const moved = r.type === 'childList' && (r.target.id === 'active' || r.target.id === 'history');
      if (!moved) where.add(place(r.target));
      else for (const n of [...r.addedNodes, ...r.removedNodes]) where.add(place(n));
    }
    return { records: records.length, where: [...where].sort() };
  }, s);
}

const lists = (page) => page.evaluate(() => ({
  active: document.getElementById('active').innerHTML,
  history: document.getElementById('history').innerHTML,
}));

test('a snapshot like the last changes nothing in the document, whatever is open, picked or pending', async () => {
  const { page } = await openApp(env, full());
  // Clicked in the page: the long list scrolls, and where a button sits is not the point.
  const press = (...selectors) => page.evaluate((all) => {
    for (const s of all) document.querySelector(s).click();
  }, selectors);
  const steps = [
    ['as drawn', async () => {}],
    ['in selection mode with a pick', () => press('#select-toggle', '[data-key="pick-101"]')],
    ['with a file list, failure details and a history row open',
      () => press('#select-toggle', '[data-key="job-2-files"]', '[data-key="job-6-details"]', '[data-key="job-102-expand"]')],
    ['with a lanes count waiting to apply', () => press('[data-key="job-1-lanes-up"]')],
    ['with a search and the next page shown', async () => {
      await page.type('#history-search', 'take');
      await press('#history-more');
    }],
  ];
  for (const [name, setup] of steps) {
    await setup();
    await draw(page, full());
    assert.deepEqual(await changes(page, full()), { records: 0, where: [] }, name);
  }
  await page.close();
});

// [name, the change, where it may show]
const CHANGES = [
  ['a running transfer moves on', (s) => { s.jobs[0].done += GB; s.jobs[0].rateBps = 7e8; }, ['1']],
  ['its route changes', (s) => { s.jobs[0].route = 'tcp'; }, ['1']],
  ['its lanes change', (s) => { s.jobs[0].lanesRunning = 6; }, ['1']],
  ['a count set on a folder goes back to automatic', (s) => { Object.assign(s.jobs[1], { lanes: 0, lanesFrom: 'auto' }); }, ['2']],
  ['its name changes', (s) => { s.jobs[0].ticket.fileName = 'other.mov'; }, ['1']],
  ['a step of another kind begins', (s) => { s.jobs[2].step = { kind: 'settle', done: 5, total: 100 }; }, ['3']],
  // With one running transfer fewer, the paused one no longer waits behind a full line.
  ['it pauses, and moves down the list', (s) => { s.jobs[0].state = 'paused'; }, ['1', '5']],
  ['a finished entry turns out verified', (s) => { s.jobs[7].verified = true; }, ['101']],
  ['an entry past the page changes', (s) => { s.jobs[45].message = 'Moved elsewhere.'; }, []],
  ['one transfer at once instead of three', (s) => { s.settings.parallel = 1; }, ['4', 'page']],
  ['a second transfer waits in line', (s) => { s.jobs.push(job({ id: 7, state: 'queued', route: '', startedAt: NOW })); }, ['7', 'page']],
  ['an entry leaves the history', (s) => { s.jobs.splice(8, 1); }, ['102', '130', 'page']],
];

test('a change redraws its own card or row and nothing else, as a fresh page draws it', async () => {
  const { page } = await openApp(env, full());
  const { page: fresh } = await openApp(env, snapshot([]));
  for (const [name, change, where] of CHANGES) {
    await draw(page, full());
    const s = full();
    change(s);
    assert.deepEqual((await changes(page, s)).where, where, name);
    await draw(fresh, snapshot([]));
    await draw(fresh, s);
    assert.deepEqual(await lists(page), await lists(fresh), name);
  }
  await page.close();
  await fresh.close();
});

test('the focus stays on a redrawn card\u2019s button, and on a card that moves down the list', async () => {
  const { page } = await openApp(env, full());
  const focused = () => page.evaluate(() => document.activeElement.getAttribute('data-key'));
  await page.focus('[data-key="job-1-pause"]');
  const moved = full();
  moved.jobs[0].done += GB;
  await draw(page, moved);
  assert.equal(await focused(), 'job-1-pause');
  await page.focus('[data-job="1"]');
  const paused = full();
  paused.jobs[0].state = 'paused';
  await draw(page, paused);
  assert.equal(await focused(), 'job-1');
  await page.close();
});

// While an offer fills the view the lists are not displayed; once it goes they show the
// last snapshot as a fresh page draws it, and a step that changed meanwhile is timed from
// when it changed.
test('the lists catch up with what changed while an offer filled the view', async () => {
  const offer = fixture('offers').bases.folder;
  const changed = full();
  for (const [, change] of CHANGES) change(changed);
  const { page } = await openApp(env, full());
  const { page: fresh } = await openApp(env, snapshot([]));
  await draw(page, { ...full(), offers: [offer] });
  await draw(page, { ...changed, offers: [offer] });
  await draw(page, changed);
  await draw(fresh, changed);
  assert.deepEqual(await lists(page), await lists(fresh));

  await draw(page, { ...changed, offers: [offer] });
  await advance(page, 10000);
  const settling = { ...changed, jobs: changed.jobs.map((j) => (j.id === 3 ? { ...j, step: { kind: 'verify', done: 5, total: 100 } } : j)) };
  await draw(page, { ...settling, offers: [offer] });
  await advance(page, 55000);
  await draw(page, settling);
  assert.match((await readRow(page, 3)).status, / · 55 s$/);
  await page.close();
  await fresh.close();
});
