// The window's page in Chromium with the stub bridge: its start, the quit question, the
// paste box, drops, the keys, the welcome, the removal preference and the offers area's
// redraws. Everything is driven through the bridge's events and the page's own controls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, fixture, screenshot } from './harness.mjs';

// The sync screens' entry, standing in to record how the page starts them.
const SYNC_STUB = `export function initSyncUI(options) {
  (window.__sync = window.__sync || []).push(Object.keys(options).sort());
  window.__syncOptions = options;
}`;

const VERSION = '2.17.0-dev.17 (abcdef1)';
const base = () => fixture('state-empty');
const withState = (over) => ({ ...base(), ...over, settings: { ...base().settings, ...(over.settings || {}) } });
const answersFor = (over = {}) => ({
  snapshot: { result: base() },
  build_version: { result: VERSION },
  support_status: { result: null },
  check_update: { result: null },
  ...over,
});

const folderOffer = (id, remotePath) => ({
  id, ticket: { host: 'files.example.com', direction: 'upload', remotePath, fileName: '', size: 0, folder: true, rootName: 'Projects', startBy: 0, set: false, fileCount: 0 },
  local: null, firstTime: false, continues: null, resuming: false, existing: null, clash: null, compare: null,
  progress: null, starting: false, items: [], total: 0, fileCount: 0, receive: null,
});
const downloadOffer = (id) => ({
  ...folderOffer(id, ''),
  ticket: { host: 'files.example.com', direction: 'download', remotePath: '/docs/report.pdf', fileName: 'report.pdf', size: 5000, folder: false, rootName: '', startBy: 0, set: false, fileCount: 0 },
  local: '/home/ana/Downloads',
});

let env;
before(async () => { env = await openBrowser({ files: { '/sync.js': SYNC_STUB } }); });
after(async () => { await env?.close(); });

// Lets the page's pending promise callbacks run (the driven clock leaves frames alone).
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

async function start(answers = answersFor(), options = {}) {
  const opened = await openPage(env, '/index.html', { answers, ...options });
  await settle(opened.page);
  return opened;
}

const emit = (page, s) => page.evaluate((x) => window.__stub.emit('state', x), s);
const calls = (page) => page.evaluate(() => window.__stub.calls.map((c) => [c.cmd, c.args]));
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('the start: listeners first, then the snapshot, the about lines, the update check and the sync screens', async () => {
  const servers = [{ host: 'files.example.com', transport: 'udp', lanes: 0, autoUpdate: true, bestBps: 0, lanesUsed: 0, savedAt: 0 }];
  const { page, log } = await start(answersFor({
    snapshot: { result: withState({ settings: { servers } }) },
    support_status: { result: 'Support: Current.' },
    check_update: { pending: true },
  }));
  const order = await page.evaluate(() => window.__stub.order);
  const at = (what) => order.indexOf(what);
  assert.ok(at('listen state') >= 0 && at('listen state') < at('listen confirm-quit'), order.join(', '));
  assert.ok(at('listen confirm-quit') < at('invoke snapshot'), order.join(', '));
  assert.deepEqual(order.filter((o) => o.startsWith('invoke')), [
    'invoke snapshot', 'invoke build_version', 'invoke support_status', 'invoke check_update']);
  assert.equal(await text(page, 'version'), `Tarlume Desktop ${VERSION}`);
  assert.equal(await text(page, 'support'), 'Support: Current.');
  assert.equal(await shown(page, 'support'), true);
  // The update check never answers here, and the sync screens started all the same.
  assert.deepEqual(await page.evaluate(() => window.__sync), [['leaveSettings', 'savedServers']]);
  assert.deepEqual(await page.evaluate(() => window.__syncOptions.savedServers()), servers);
  await emit(page, withState({ settings: { servers: [] } }));
  assert.deepEqual(await page.evaluate(() => window.__syncOptions.savedServers()), []);
  // leaveSettings closes the settings screen.
  await page.click('#settings-open');
  assert.equal(await shown(page, 'settings'), true);
  await page.evaluate(() => window.__syncOptions.leaveSettings());
  assert.equal(await shown(page, 'settings'), false);
  assert.equal(await page.evaluate(() => document.body.classList.contains('in-settings')), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-open');
  assert.deepEqual(log.errors, []);
  await page.close();
});

test('the about lines when the version or the support line fail or are empty', async () => {
  const cases = [
    { name: 'version fails, support null', bv: { error: 'no version' }, support: { result: null }, version: 'Tarlume Desktop' },
    { name: 'support empty', bv: { result: VERSION }, support: { result: '' }, version: `Tarlume Desktop ${VERSION}` },
    { name: 'support fails', bv: { result: VERSION }, support: { error: 'Could not tell.' }, version: `Tarlume Desktop ${VERSION}` },
  ];
  for (const c of cases) {
    const { page } = await start(answersFor({ build_version: c.bv, support_status: c.support }));
    assert.equal(await text(page, 'version'), c.version, c.name);
    assert.equal(await shown(page, 'support'), false, c.name);
    assert.equal(await shown(page, 'notice'), false, `${c.name}: the about lines say nothing on the notice line`);
    await page.close();
  }
});

test('a failing snapshot is told, and the start goes on', async () => {
  const { page, log } = await start(answersFor({ snapshot: { error: 'The application is still starting.' } }));
  assert.equal(await shown(page, 'notice'), true);
  assert.equal(await text(page, 'notice-text'), 'The application is still starting.');
  assert.equal(await text(page, 'version'), `Tarlume Desktop ${VERSION}`);
  assert.ok((await calls(page)).some(([c]) => c === 'check_update'));
  assert.deepEqual(await page.evaluate(() => window.__sync), [['leaveSettings', 'savedServers']]);
  assert.deepEqual(await page.evaluate(() => window.__syncOptions.savedServers()), []);
  // A later snapshot draws, and does not take the failure off the notice line.
  assert.equal(await shown(page, 'empty'), false);
  await emit(page, base());
  assert.equal(await shown(page, 'empty'), true);
  assert.equal(await shown(page, 'notice'), true);
  await screenshot(page, 'window-empty-with-notice');
  assert.deepEqual(log.errors, []);
  await page.close();
});

test('the quit question: one or more transfers, Keep running and Pause and quit', async () => {
  const { page } = await start(answersFor({ quit: { result: null } }));
  const one = 'One transfer is still running or waiting its turn. If you quit, it pauses and you can continue it later with a new link.';
  for (const [payload, want] of [[0, one], ['x', one], [null, one], [1, one],
    [2, '2 transfers are still running or waiting their turn. If you quit, they pause and you can continue them later with new links.']]) {
    await page.evaluate((p) => { document.getElementById('quit').hidden = true; window.__stub.emit('confirm-quit', p); }, payload);
    assert.equal(await shown(page, 'quit'), true, String(payload));
    assert.equal(await text(page, 'quit-text'), want, String(payload));
  }
  await screenshot(page, 'window-quit');
  await page.click('#quit-stay');
  assert.equal(await shown(page, 'quit'), false);
  assert.equal((await calls(page)).some(([c]) => c === 'quit'), false, 'Keep running only hides');
  await page.evaluate(() => window.__stub.emit('confirm-quit', 3));
  await page.click('#quit-go');
  await settle(page);
  assert.deepEqual((await calls(page)).filter(([c]) => c === 'quit'), [['quit', {}]]);
  await page.close();
});

test('pasting a link: blanks, a link that opens and one that is refused', async () => {
  const { page } = await start(answersFor({
    snapshot: { result: withState({ notice: 'The server is too old.' }) },
    open_link: [{ result: null }, { error: 'That is not a Tarlume link.' }],
  }));
  const submit = async (value) => {
    await page.evaluate((v) => { document.getElementById('paste').value = v; }, value);
    await page.click('#paste-form button[type="submit"]');
    await settle(page);
  };
  await submit('   \t  ');
  assert.equal((await calls(page)).some(([c]) => c === 'open_link'), false);
  assert.equal(await text(page, 'notice-text'), 'The server is too old.');
  assert.equal(await shown(page, 'notice'), true);

  await submit('  tarlume://ticket/abc  ');
  assert.deepEqual((await calls(page)).filter(([c]) => c === 'open_link'), [['open_link', { text: 'tarlume://ticket/abc' }]]);
  assert.equal(await page.$eval('#paste', (p) => p.value), '');
  assert.equal(await shown(page, 'notice'), false);

  await submit('not a link');
  assert.equal(await text(page, 'notice-text'), 'That is not a Tarlume link.');
  assert.equal(await shown(page, 'notice'), true);
  assert.equal(await page.$eval('#paste', (p) => p.value), 'not a link');
  assert.equal(page.url().endsWith('/index.html'), true, 'the form never submits itself');
  await page.close();
});

test('drops go to the newest folder upload; without one a drop with paths says how', async () => {
  const { page } = await start(answersFor({ add_items: { result: null } }));
  const drag = (p) => page.evaluate((x) => window.__stub.drag(x), p);
  const look = () => page.evaluate(() => ({
    overlay: !document.getElementById('drop-overlay').hidden,
    dragging: document.body.classList.contains('dragging'),
    dest: document.getElementById('drop-dest').textContent,
  }));

  // No snapshot target: no overlay; a drop with paths tells, one without says nothing.
  await drag({ type: 'enter', paths: ['/home/ana/a.mov'] });
  assert.deepEqual(await look(), { overlay: false, dragging: false, dest: '' });
  await drag({ type: 'drop', paths: [] });
  assert.equal(await shown(page, 'notice'), false);
  await drag({ type: 'drop', paths: ['/home/ana/a.mov'] });
  assert.equal(await text(page, 'notice-text'), 'To upload, open an upload link from your server first, then drop files here.');
  await page.click('#notice-close');

  await emit(page, withState({ offers: [folderOffer(7, 'Reel 1'), downloadOffer(8), folderOffer(9, 'Reel 2')] }));
  await drag({ type: 'enter', paths: ['/home/ana/a.mov'] });
  assert.deepEqual(await look(), { overlay: true, dragging: true, dest: 'Projects \u203a Reel 2' });
  await drag({ type: 'over' });
  assert.equal((await look()).overlay, true);
  await drag({ type: 'leave' });
  assert.deepEqual(await look(), { overlay: false, dragging: false, dest: 'Projects \u203a Reel 2' });
  await drag({ type: 'enter', paths: ['/home/ana/a.mov'] });
  await drag({ type: 'drop', paths: ['/home/ana/a.mov', '/home/ana/stills'] });
  await settle(page);
  assert.deepEqual((await look()).overlay, false);
  assert.equal((await look()).dragging, false);
  assert.deepEqual((await calls(page)).filter(([c]) => c === 'add_items'),
    [['add_items', { offer: 9, paths: ['/home/ana/a.mov', '/home/ana/stills'] }]]);

  const receive = { ...folderOffer(11, ''), receive: { stage: 'ready', problems: [], receipt: null, origin: 'https://drop.example.com', send: { name: 'Footage', ownerName: '', branding: { companyName: 'Lind Post' } } } };
  await emit(page, withState({ offers: [folderOffer(7, 'Reel 1'), receive] }));
  await drag({ type: 'enter', paths: ['/x'] });
  assert.equal((await look()).dest, 'Sending to Lind Post');
  await page.close();
});

test('keys: the quit key everywhere, Escape by what is open, nothing in a sync page', async () => {
  const { page } = await start(answersFor({
    snapshot: { result: withState({ jobs: fixture('jobs-two') }) },
    ask_quit: { result: null },
  }));
  const quits = async () => (await calls(page)).filter(([c]) => c === 'ask_quit').length;
  const ctrl = async (key, shift = false) => {
    await page.keyboard.down('Control');
    if (shift) await page.keyboard.down('Shift');
    await page.keyboard.press(key);
    if (shift) await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await settle(page);
  };
  await page.focus('#paste');
  await ctrl('q');
  assert.equal(await quits(), 1, 'in the paste box');
  await ctrl('q', true);
  assert.equal(await quits(), 1, 'Ctrl+Shift+Q is not the quit key');

  // The removal overlay: the quit key works, Escape is Cancel.
  await page.evaluate(() => {
    window.cancelled = 0;
    document.getElementById('confirm-no').addEventListener('click', () => { window.cancelled += 1; });
    document.getElementById('confirm').hidden = false;
    document.getElementById('confirm-yes').focus();
  });
  await ctrl('q');
  assert.equal(await quits(), 2, 'with the removal overlay open');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.cancelled), 1);
  await page.evaluate(() => { document.getElementById('confirm').hidden = true; });

  // The quit overlay: Escape does nothing.
  await page.evaluate(() => window.__stub.emit('confirm-quit', 2));
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'quit'), true);
  await page.click('#quit-stay');

  // Settings: Escape closes them, also from inside a box there.
  await page.click('#settings-open');
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'settings'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-open');

  // The history search: Escape empties a box that holds text.
  await page.evaluate(() => { document.getElementById('history-search-wrap').hidden = false; });
  await page.focus('#history-search');
  await page.keyboard.type('zzz');
  assert.equal(await page.$$eval('#history [data-job]', (r) => r.length), 0, 'the search hides what does not match');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#history-search', (i) => i.value), '');
  assert.equal(await page.$$eval('#history [data-job]', (r) => r.length), 1);

  // A sync page has its keys to itself: the page leaves Escape to the box there.
  const escapeTaken = async () => {
    await page.keyboard.type('zzz');
    await page.evaluate(() => {
      window.taken = null;
      window.addEventListener('keydown', (e) => { window.taken = e.defaultPrevented; }, { once: true });
    });
    await page.keyboard.press('Escape');
    return page.evaluate(() => window.taken);
  };
  assert.equal(await escapeTaken(), true);
  await page.evaluate(() => document.body.classList.add('in-sync'));
  assert.equal(await escapeTaken(), false);
  await page.close();

  // Not on Linux: no key quits.
  const { page: win } = await openPage(env, '/index.html', { answers: answersFor({ ask_quit: { result: null } }), userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' });
  await settle(win);
  await win.focus('#paste');
  await win.keyboard.down('Control');
  await win.keyboard.press('q');
  await win.keyboard.up('Control');
  await settle(win);
  assert.equal((await win.evaluate(() => window.__stub.calls)).some((c) => c.cmd === 'ask_quit'), false);
  await win.close();
});

test('the welcome: a changed choice goes first, a refusal shows by the switch, welcomed is sent either way', async () => {
  const cases = [
    { name: 'unchanged', answer: { result: null }, untick: false, want: ['welcomed'], error: null },
    { name: 'changed', answer: { result: null }, untick: true, want: ['set_start_at_login', 'welcomed'], error: null },
    { name: 'refused', answer: { error: 'Could not change whether Tarlume Desktop starts when you sign in: no service.' }, untick: true,
      want: ['set_start_at_login', 'welcomed'], error: 'Could not change whether Tarlume Desktop starts when you sign in: no service.' },
  ];
  for (const c of cases) {
    const { page } = await start(answersFor({
      snapshot: { result: withState({ settings: { welcomed: false, startAtLogin: true } }) },
      set_start_at_login: c.answer,
      welcomed: { result: null },
    }));
    assert.equal(await shown(page, 'welcome'), true, c.name);
    // The settings switch's error line, where the settings screen has not drawn it yet.
    await page.evaluate(() => {
      if (document.getElementById('autostart-error')) return;
      const p = document.createElement('p');
      p.id = 'autostart-error';
      p.hidden = true;
      document.getElementById('settings-general').append(p);
    });
    if (c.untick) await page.click('#welcome-autostart');
    await page.click('#welcome-ok');
    await settle(page);
    const got = (await calls(page)).filter(([cmd]) => cmd === 'set_start_at_login' || cmd === 'welcomed');
    assert.deepEqual(got.map(([cmd]) => cmd), c.want, c.name);
    if (c.untick) assert.deepEqual(got[0][1], { on: false }, c.name);
    assert.equal(await page.$eval('#autostart-error', (e) => (e.hidden ? null : e.textContent)), c.error, c.name);
    assert.equal(await shown(page, 'welcome'), true, `${c.name}: open until the snapshot says so`);
    await emit(page, withState({ settings: { welcomed: true } }));
    assert.equal(await shown(page, 'welcome'), false, c.name);
    await page.close();
  }
});

test('the removal preference: asks unless "off" is stored, and holds "on" from the first start', async () => {
  const { page } = await start();
  const look = () => page.evaluate(async () => ({
    stored: window.localStorage.getItem('tarlume.confirmRemove'),
    asks: (await import('/app.js')).askBeforeRemove(),
  }));
  for (const [stored, want] of [[null, { stored: 'on', asks: true }], ['off', { stored: 'off', asks: false }],
    ['on', { stored: 'on', asks: true }], ['maybe', { stored: 'on', asks: true }]]) {
    await page.evaluate((v) => {
      if (v === null) window.localStorage.removeItem('tarlume.confirmRemove');
      else window.localStorage.setItem('tarlume.confirmRemove', v);
    }, stored);
    await page.reload({ waitUntil: 'load' });
    await settle(page);
    assert.deepEqual(await look(), want, String(stored));
  }
  await page.close();
});

test('the offers area: equal snapshots draw it once, the scheme redraws it, a new card rises once', async () => {
  const { page } = await start();
  await page.evaluate(() => {
    window.offerDraws = 0;
    new MutationObserver(() => { window.offerDraws += 1; }).observe(document.getElementById('offers'), { childList: true });
  });
  const draws = async () => { await settle(page); return page.evaluate(() => window.offerDraws); };
  const arriving = () => page.$$eval('#offers > article', (a) => a.map((c) => c.classList.contains('arriving')));
  const jobs = fixture('jobs-two');
  await emit(page, withState({ offers: [downloadOffer(5)] }));
  assert.equal(await draws(), 1);
  assert.deepEqual(await arriving(), [true]);
  for (let i = 0; i < 3; i += 1) {
    jobs[0].done += 100000;
    await emit(page, withState({ jobs, offers: [downloadOffer(5)] }));
  }
  assert.equal(await draws(), 1, 'equal offers are not drawn again');
  assert.equal(await page.$eval('#main', (m) => m.classList.contains('composing')), true);

  // The scheme's change event redraws at once where the browser sends it; the next
  // snapshot with the same offers redraws in any case, and only once.
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await emit(page, withState({ jobs, offers: [downloadOffer(5)] }));
  await emit(page, withState({ jobs, offers: [downloadOffer(5)] }));
  assert.equal(await draws(), 2, 'a change of the scheme draws the offers again');
  assert.deepEqual(await arriving(), [false]);

  await emit(page, withState({ offers: [downloadOffer(5), folderOffer(6, 'Reel 2')] }));
  assert.deepEqual(await arriving(), [false, true]);
  const changed = { ...folderOffer(6, 'Reel 2'), items: [{ path: '/home/ana/a.mov', name: 'a.mov', folder: false, size: 10, files: 1 }], total: 10, fileCount: 1 };
  await emit(page, withState({ offers: [downloadOffer(5), changed] }));
  assert.deepEqual(await arriving(), [false, false]);
  await emit(page, base());
  assert.equal(await page.$eval('#main', (m) => m.classList.contains('composing')), false);
  assert.equal(await shown(page, 'empty'), true);
  await page.close();
});

test('the focus on an offer\u2019s start button survives ten snapshots', async () => {
  const { page } = await start();
  const jobs = fixture('jobs-two');
  await emit(page, withState({ jobs, offers: [downloadOffer(5)] }));
  await page.focus('[data-key="offer-5-start"]');
  const cards = new Set();
  for (let i = 0; i < 10; i += 1) {
    jobs[0].done += 100000;
    jobs[1].id = 30 + i;
    // Every other snapshot changes the offer too, so its card is built anew.
    const offer = { ...downloadOffer(5), progress: i % 2 === 0 ? `step ${i}` : null };
    await emit(page, withState({ jobs, offers: [offer] }));
    const got = await page.evaluate(() => {
      const a = document.activeElement;
      window.cardIds = window.cardIds || new WeakMap();
      window.cardCount = window.cardCount || 0;
      const card = a.closest('article');
      if (!window.cardIds.has(card)) { window.cardCount += 1; window.cardIds.set(card, window.cardCount); }
      return { key: a.getAttribute('data-key'), card: window.cardIds.get(card) };
    });
    assert.equal(got.key, 'offer-5-start', `snapshot ${i}`);
    cards.add(got.card);
  }
  assert.ok(cards.size > 1, 'the card was rebuilt under the focus');
  await page.close();
});

test('drawing a snapshot: the sections, the counts, the update line and the selection bar', async () => {
  const { page } = await start(answersFor({ dismiss_update: { result: null }, dismiss_notice: { result: null }, open_download: { result: null } }));
  const look = () => page.evaluate(() => {
    const hid = (id) => document.getElementById(id).hidden;
    return {
      count: hid('nav-transfers-count') ? null : document.getElementById('nav-transfers-count').textContent,
      active: !hid('active-section'),
      activeHead: !document.querySelector('#active-section .section-head').hidden,
      history: !hid('history-section'),
      empty: !hid('empty'),
      rows: [...document.querySelectorAll('#main [data-job]')].map((r) => `${r.getAttribute('data-job')}:${r.tabIndex}`),
    };
  });
  const [running, done] = fixture('jobs-two');
  await emit(page, withState({ jobs: [running] }));
  assert.deepEqual(await look(), { count: '1', active: true, activeHead: false, history: false, empty: false, rows: ['21:0'] });
  await emit(page, withState({ jobs: [running, done] }));
  assert.deepEqual(await look(), { count: '1', active: true, activeHead: true, history: true, empty: false, rows: ['21:0', '22:-1'] });
  // The row that had the focus keeps the tab stop across redraws.
  await page.focus('[data-job="22"]');
  await emit(page, withState({ jobs: [running, done] }));
  assert.deepEqual((await look()).rows, ['21:-1', '22:0']);
  await emit(page, withState({ jobs: [done] }));
  assert.deepEqual(await look(), { count: null, active: false, activeHead: true, history: true, empty: false, rows: ['22:0'] });

  // The update line follows the snapshot; its buttons.
  await emit(page, withState({ update: 'Tarlume Desktop 2.18.0 is available.' }));
  assert.equal(await shown(page, 'update'), true);
  assert.equal(await text(page, 'update-text'), 'Tarlume Desktop 2.18.0 is available.');
  await page.click('#update-open');
  await page.click('#update-close');
  assert.equal(await shown(page, 'update'), false);
  await emit(page, withState({ update: null }));
  assert.equal(await shown(page, 'update'), false);
  await emit(page, withState({ notice: 'Could not reach files.example.com.' }));
  await page.click('#notice-close');
  assert.equal(await shown(page, 'notice'), false);
  await settle(page);
  assert.deepEqual((await calls(page)).filter(([c]) => c.startsWith('dismiss') || c === 'open_download').map(([c]) => c),
    ['open_download', 'dismiss_update', 'dismiss_notice']);

  // Selection mode: the toggle's text and the bar.
  await emit(page, withState({ jobs: [done] }));
  await page.click('#select-toggle');
  assert.deepEqual(await page.evaluate(() => ({
    toggle: [document.getElementById('select-toggle').textContent, document.getElementById('select-toggle').getAttribute('aria-pressed')],
    bar: !document.getElementById('selection-bar').hidden,
    count: document.getElementById('selection-count').textContent,
    remove: [document.getElementById('selection-remove').textContent, document.getElementById('selection-remove').disabled],
    selecting: document.getElementById('history-section').classList.contains('selecting'),
  })), { toggle: ['Done', 'true'], bar: true, count: 'Pick transfers to remove', remove: [' Remove', true], selecting: true });
  // The settings screen hides the bar; leaving it brings it back.
  const displayed = (id) => page.$eval(`#${id}`, (n) => getComputedStyle(n).display !== 'none');
  await page.click('#settings-open');
  assert.deepEqual([await displayed('selection-bar'), await displayed('main'), await displayed('paste-bar')], [false, false, false]);
  await page.click('#back');
  assert.equal(await shown(page, 'selection-bar'), true);
  assert.deepEqual([await displayed('selection-bar'), await displayed('paste-bar')], [true, false], 'the bar stands in for the paste box');
  await page.click('#selection-cancel');
  assert.equal(await shown(page, 'selection-bar'), false);
  assert.equal(await text(page, 'select-toggle'), 'Select');

  // Every data-ico element got its icon once, in front.
  assert.deepEqual(await page.$$eval('[data-ico]', (n) => n.filter((x) => !(x.firstChild instanceof SVGElement) || x.querySelectorAll('svg').length !== 1).map((x) => x.outerHTML)), []);
  await page.close();
});

test('navigation: settings open on General, panes switch, Back returns to where it was', async () => {
  const { page } = await start();
  await page.click('#settings-open');
  const look = () => page.evaluate(() => ({
    inSettings: document.body.classList.contains('in-settings'),
    shown: ['settings', 'settings-nav', 'back', 'view-title', 'brand'].filter((id) => !document.getElementById(id).hidden),
    panes: [...document.querySelectorAll('.settings-pane')].filter((p) => !p.hidden).map((p) => p.getAttribute('data-pane')),
    active: [...document.querySelectorAll('#settings-nav [data-section]')].filter((b) => b.classList.contains('active'))
      .map((b) => `${b.getAttribute('data-section')}:${b.getAttribute('aria-current')}`),
    current: document.querySelectorAll('#settings-nav [aria-current]').length,
    focus: document.activeElement.id,
    entering: document.getElementById('settings').classList.contains('enter-right'),
  }));
  assert.deepEqual(await look(), { inSettings: true, shown: ['settings', 'settings-nav', 'back', 'view-title'], panes: ['general'],
    active: ['general:page'], current: 1, focus: 'back', entering: true });
  await page.evaluate(() => { document.getElementById('settings').scrollTop = 50; });
  await page.click('#settings-nav [data-section="updates"]');
  const updates = await look();
  assert.deepEqual([updates.panes, updates.active, updates.current], [['updates'], ['updates:page'], 1]);
  assert.equal(await page.$eval('#settings', (s) => s.scrollTop), 0);
  await page.click('#back');
  assert.deepEqual(await look(), { inSettings: false, shown: ['brand'], panes: ['updates'], active: ['updates:page'], current: 1,
    focus: 'settings-open', entering: true });
  // From a sync page the settings return to it.
  await page.evaluate(() => document.body.classList.add('in-sync'));
  await page.click('#settings-open');
  assert.deepEqual((await look()).panes, ['general']);
  await page.click('#back');
  assert.equal(await page.evaluate(() => document.body.classList.contains('in-sync')), true);
  // The empty state's Paste a link puts the focus in the box.
  await page.evaluate(() => document.body.classList.remove('in-sync'));
  await page.click('#empty-paste');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'paste');
  await page.close();
});

test('the history\u2019s paging and search: Show more adds a page, a new search starts from the first', async () => {
  const { page } = await start();
  const [, done] = fixture('jobs-two');
  const jobs = Array.from({ length: 65 }, (_, i) => ({ ...done, id: 100 + i, startedAt: done.startedAt + i,
    ticket: { ...done.ticket, fileName: i % 2 ? `odd-${i}.txt` : `even-${i}.txt` } }));
  await emit(page, withState({ jobs }));
  const rows = () => page.$$eval('#history [data-job]', (r) => r.length);
  const more = () => page.evaluate(() => document.getElementById('history-more').click());
  assert.equal(await rows(), 30);
  await more();
  assert.equal(await rows(), 60);
  await more();
  assert.equal(await rows(), 65);
  await page.evaluate(() => {
    const box = document.getElementById('history-search');
    box.value = 'odd';
    box.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.equal(await rows(), 30, 'a new search shows one page again');
  assert.ok((await page.$$eval('#history .name', (n) => n.map((x) => x.textContent))).every((t) => t.startsWith('odd')));
  await more();
  assert.equal(await rows(), 32);
  const visible = await page.evaluate(async () => (await import('/app.js')).visibleJobs().length);
  assert.equal(visible, 32, 'what the page lists: the matching history');
  await page.close();
});
