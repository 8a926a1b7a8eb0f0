// Picking transfers by checkbox, click and keys, and removing them after the confirm
// overlay, with the focus going where the user expects next.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, screenshot } from './harness.mjs';
import { openApp, job, snapshot, draw, sent } from './cards-page.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env?.close(); });

// Listed newest first: a lower id started later.
const done = (id, over = {}) => job({
  id, state: 'done', done: 10, startedAt: 1773220000 - id * 60, finishedAt: 1773220030 - id * 60, ...over, ticket: { fileName: `take-${id}.mov` },
});
const three = () => [done(1), done(2), done(3)];

const state = (page) => page.evaluate(() => ({
  picked: [...document.querySelectorAll('#main .is-selected')].map((r) => Number(r.getAttribute('data-job'))),
  boxes: [...document.querySelectorAll('#main input.pick')].map((b) => [b.getAttribute('aria-label'), b.checked, b.getAttribute('data-key')]),
  selecting: document.getElementById('history-section').classList.contains('selecting'),
  bar: !document.getElementById('selection-bar').hidden,
  count: document.getElementById('selection-count').textContent,
  focus: document.activeElement.getAttribute('data-key'),
  confirm: document.getElementById('confirm').hidden ? null : {
    title: document.getElementById('confirm-title').textContent,
    text: document.getElementById('confirm-text').textContent,
    yes: document.getElementById('confirm-yes').textContent,
    skip: !document.getElementById('confirm-skip').closest('label').hidden,
    focus: document.activeElement.id,
  },
}));

async function fresh(jobs, answers) {
  const { page, log } = await openApp(env, snapshot(jobs), answers);
  // The profile, and so the stored preference, is shared by the pages of this file.
  await page.evaluate(() => localStorage.setItem('tarlume.confirmRemove', 'on'));
  return { page, log };
}

const removed = async (page) => (await sent(page, 'remove_jobs')).map((c) => c.args.jobs);

test('Shift+\u2193 picks two and turns selection on; a Shift-click on the third picks three', async () => {
  const { page } = await fresh(three());
  await page.focus('[data-job="1"]');
  await page.keyboard.down('Shift');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.up('Shift');
  let got = await state(page);
  assert.deepEqual([got.picked, got.selecting, got.bar, got.count, got.focus], [[1, 2], true, true, '2 selected', 'job-2']);
  assert.deepEqual(got.boxes, [['Select take-1.mov', true, 'pick-1'], ['Select take-2.mov', true, 'pick-2'], ['Select take-3.mov', false, 'pick-3']]);
  await page.keyboard.down('Shift');
  await page.click('[data-job="3"] .name');
  await page.keyboard.up('Shift');
  got = await state(page);
  assert.deepEqual([got.picked, got.count, got.focus], [[1, 2, 3], '3 selected', 'job-3']);
  assert.equal(await page.$eval('#selection-remove', (b) => [b.disabled, b.textContent].join('|')), 'false| Remove 3');
  await screenshot(page, 'cards-picking');
  // A checkbox unpicks its row; Escape ends selection mode.
  await page.click('[data-key="pick-2"]');
  assert.deepEqual((await state(page)).picked, [1, 3]);
  await page.focus('[data-job="3"]');
  await page.keyboard.press('Escape');
  got = await state(page);
  assert.deepEqual([got.picked, got.selecting, got.bar, got.boxes], [[], false, false, []]);
  await page.close();
});

test('a range across a running transfer leaves it out; Space and clicks on it pick nothing', async () => {
  const { page } = await fresh([job({ id: 10, route: 'udp' }), job({ id: 11, state: 'paused' }), done(12)]);
  await page.click('[data-job="10"] .job-host');
  await page.keyboard.down('Shift');
  await page.click('[data-job="12"] .name');
  await page.keyboard.up('Shift');
  assert.deepEqual((await state(page)).picked, [11, 12]);
  await page.click('#selection-cancel');
  await page.focus('[data-job="10"]');
  await page.keyboard.press('Space');
  await page.keyboard.down('Control');
  await page.click('[data-job="10"] .job-host');
  await page.keyboard.up('Control');
  const got = await state(page);
  assert.deepEqual([got.picked, got.selecting], [[], false]);
  // Ctrl-click picks a removable one and turns selection on; a plain click then toggles.
  await page.keyboard.down('Control');
  await page.click('[data-job="11"] .job-host');
  await page.keyboard.up('Control');
  assert.deepEqual([(await state(page)).picked, (await state(page)).selecting], [[11], true]);
  await page.click('[data-job="12"] .name');
  assert.deepEqual((await state(page)).picked, [11, 12]);
  await page.close();
});

test('Delete removes the focused row after the overlay; Backspace on a button does nothing', async () => {
  const { page } = await fresh(three());
  await page.focus('[data-job="2"]');
  await page.focus('[data-key="job-2-remove"]');
  await page.keyboard.press('Backspace');
  assert.equal((await state(page)).confirm, null);
  await page.focus('[data-job="2"]');
  await page.keyboard.press('Delete');
  assert.deepEqual((await state(page)).confirm, {
    title: 'Remove \u201ctake-2.mov\u201d?',
    text: 'This clears it from the list. Files that arrived stay where they are.',
    yes: 'Remove', skip: true, focus: 'confirm-yes',
  });
  await page.keyboard.press('Escape');
  assert.deepEqual([(await state(page)).confirm, (await state(page)).focus], [null, 'job-2'], 'Cancel puts the focus back');
  assert.deepEqual(await removed(page), []);
  await page.keyboard.press('Delete');
  await page.click('#confirm-yes');
  assert.deepEqual(await removed(page), [[2]]);
  await page.close();
});

test('after a removal the focus goes to the next row, the one before at the end, none when all go', async () => {
  const { page } = await fresh(three());
  const pressDelete = async (id) => {
    await page.focus(`[data-job="${id}"]`);
    await page.keyboard.press('Delete');
    await page.click('#confirm-yes');
  };
  await pressDelete(1);
  await draw(page, snapshot([done(2), done(3)]));
  assert.equal((await state(page)).focus, 'job-2');
  await pressDelete(3);
  await draw(page, snapshot([done(2)]));
  assert.equal((await state(page)).focus, 'job-2');
  await draw(page, snapshot([done(2), done(4)]));
  await page.focus('[data-job="2"]');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  assert.deepEqual((await state(page)).picked, [2, 4]);
  await page.keyboard.press('Delete');
  assert.equal((await state(page)).confirm.title, 'Remove 2 transfers?');
  await page.click('#confirm-yes');
  await draw(page, snapshot([]));
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-job]')), null);
  assert.deepEqual(await removed(page), [[1], [3], [2, 4]]);
  await page.close();
});

test('"Don\u2019t ask again" then Remove: later removals skip the overlay and the switch reads off', async () => {
  const { page } = await fresh(three());
  await page.evaluate(() => {
    if (!document.getElementById('confirm-switch')) {
      document.getElementById('settings-general').append(Object.assign(document.createElement('button'), { id: 'confirm-switch' }));
    }
  });
  await page.focus('[data-job="1"]');
  await page.keyboard.press('Delete');
  await page.click('#confirm-skip');
  await page.click('#confirm-yes');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('tarlume.confirmRemove'),
    document.getElementById('confirm-switch').getAttribute('aria-checked')]), ['off', 'false']);
  await draw(page, snapshot([done(2), done(3)]));
  await page.keyboard.press('Delete');
  assert.equal((await state(page)).confirm, null);
  assert.deepEqual(await removed(page), [[1], [2]]);
  await page.close();
});

test('the overlay\u2019s texts: several, unfinished, a given title, and without "Don\u2019t ask again"', async () => {
  const { page } = await fresh([job({ id: 5, state: 'failed' }), done(6), done(7)]);
  await page.click('[data-key="job-5-remove"]');
  assert.equal((await state(page)).confirm.text, 'This clears it from the list. Files that arrived stay where they are. What an unfinished download already wrote stays too, and a new link continues it.');
  await page.click('#confirm-no');
  await page.click('#select-toggle');
  await page.click('#selection-all');
  assert.deepEqual((await state(page)).picked, [5, 6, 7]);
  await page.click('#selection-remove');
  assert.deepEqual((await state(page)).confirm, {
    title: 'Remove 3 transfers?',
    text: 'This clears them from the list. Files that arrived stay where they are. What an unfinished download already wrote stays too, and a new link continues it.',
    yes: 'Remove', skip: true, focus: 'confirm-yes',
  });
  await page.click('#confirm-no');
  await page.click('#history-clear');
  assert.equal((await state(page)).confirm.title, 'Clear all 2 transfers from the history?');
  await page.click('#confirm-no');
  const ran = await page.evaluate(async () => {
    const app = await import('/app.js');
    let yes = 0;
    app.showConfirm('Remove all servers?', 'They are forgotten.', () => { yes += 1; }, { yes: 'Remove all', skip: false });
    const shown = [document.getElementById('confirm-yes').textContent, document.getElementById('confirm-skip').closest('label').hidden];
    document.getElementById('confirm-skip').checked = true;
    document.getElementById('confirm-yes').click();
    document.getElementById('confirm-yes').click();
    return { shown, yes, stored: localStorage.getItem('tarlume.confirmRemove'), hidden: document.getElementById('confirm').hidden };
  });
  assert.deepEqual(ran, { shown: ['Remove all', true], yes: 1, stored: 'on', hidden: true });
  assert.deepEqual(await removed(page), []);
  await page.close();
});

test('list keys: arrows move, Home and End, Enter opens a row, Ctrl+A picks only what can go', async () => {
  const { page } = await fresh([job({ id: 10, route: 'udp' }), done(1), done(2), done(3)]);
  await page.focus('[data-job="1"]');
  await page.keyboard.press('ArrowDown');
  assert.equal((await state(page)).focus, 'job-2');
  await page.keyboard.press('End');
  assert.equal((await state(page)).focus, 'job-3');
  await page.keyboard.press('ArrowDown');
  assert.equal((await state(page)).focus, 'job-3', 'held at the last row');
  await page.keyboard.press('Home');
  assert.equal((await state(page)).focus, 'job-10');
  await page.keyboard.press('ArrowUp');
  assert.equal((await state(page)).focus, 'job-10');
  assert.deepEqual(await page.$$eval('#main [data-job]', (r) => r.map((x) => x.tabIndex)), [0, -1, -1, -1]);
  await page.focus('[data-job="2"]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.$eval('[data-job="2"]', (r) => [r.className, document.activeElement === r]), ['card job done', true]);
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('[data-job="2"]', (r) => r.className), 'hrow done');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  assert.deepEqual((await state(page)).picked, [1, 2, 3]);
  await page.keyboard.press('Escape');
  assert.deepEqual((await state(page)).picked, []);
  // Outside every row and outside selection mode, Ctrl+A is left to the page.
  await page.focus('#select-toggle');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  assert.deepEqual([(await state(page)).picked, (await state(page)).selecting], [[], false]);
  await page.close();
});

test('a failing remove_jobs shows its text and the rows stay', async () => {
  const { page } = await fresh(three(), { remove_jobs: { error: 'Could not save the list of transfers.' } });
  await page.focus('[data-job="3"]');
  await page.keyboard.press('Delete');
  await page.click('#confirm-yes');
  await page.waitForFunction(() => !document.getElementById('notice').hidden);
  assert.equal(await page.$eval('#notice-text', (p) => p.textContent), 'Could not save the list of transfers.');
  assert.equal(await page.$$eval('#history .hrow', (r) => r.length), 3);
  await page.close();
});
