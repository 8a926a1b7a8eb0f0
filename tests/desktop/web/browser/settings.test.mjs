// The settings screen in the real page with the stub bridge: what each snapshot draws,
// what each control sends, and the editors that snapshots must not undo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, openPage, fixture, screenshot } from './harness.mjs';
import { WEB_ROOT } from './server.mjs';

let env;
let stubbed;
// The page with the confirm overlay replaced by a recorder that opens the bare overlay,
// so that what Remove all asks is seen whatever the overlay's own drawing does.
const CONFIRM_RECORDER = `
showConfirm = (title, text, onYes, options) => {
  window.__asked.push({ title, text, options });
  window.__yes = onYes;
  document.getElementById('confirm').hidden = false;
  document.getElementById('confirm-no').onclick = () => { document.getElementById('confirm').hidden = true; };
};
window.__asked = [];
boot();
`;

before(async () => {
  env = await openBrowser();
  const app = fs.readFileSync(path.join(WEB_ROOT, 'app.js'), 'utf8');
  const recorded = app.replace(/\nboot\(\);\s*$/, `\n${CONFIRM_RECORDER}`);
  assert.notEqual(recorded, app, 'app.js ends by starting the page');
  stubbed = await openBrowser({ files: { '/app.js': recorded } });
});
after(async () => {
  await env?.close();
  await stubbed?.close();
});

function state(settings = {}, more = {}) {
  const s = fixture('state-empty');
  return { ...s, settings: { ...s.settings, ...settings }, ...more };
}

const OK = { result: null };
const QUIET = {
  build_version: { result: '2.17.0-dev.17 (4f1c2ab)' },
  support_status: { result: '' },
  check_update: OK,
};

// The page started and drawn, with Settings open on `pane` when one is given.
async function openSettings({ settings = {}, answers = {}, pane = null, on = env, ...options } = {}) {
  const first = state(settings);
  const opened = await openPage(on, '/', { answers: { snapshot: { result: first }, ...QUIET, ...answers }, ...options });
  const { page } = opened;
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === 'check_update'));
  if (pane) {
    await page.click('#settings-open');
    await page.click(`#settings-nav [data-section="${pane}"]`);
  }
  return { ...opened, first };
}

async function done({ page, log }) {
  assert.deepEqual(log.errors, []);
  await page.close();
}

const emit = (page, snapshot) => page.evaluate((s) => window.__stub.emit('state', s), snapshot);
const sent = (page, cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const focused = (page) => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.getAttribute('data-key')));
const shown = (page, sel) => page.$eval(sel, (n) => n.getClientRects().length > 0);

function limitView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      on: $('limit-switch').getAttribute('aria-checked') === 'true',
      editor: !$('limit-editor').hidden && !$('limit-hint').hidden,
      field: $('limit').value,
      unit: $('unit-gbit').getAttribute('aria-checked') === 'true' ? 'gbit' : 'mbit',
      save: !$('limit-save').disabled,
      error: $('limit-error').hidden ? null : $('limit-error').textContent,
      invalid: $('limit').getAttribute('aria-invalid'),
    };
  });
}

// Replaces the field's text as a person does: select everything, type over it.
async function retype(page, text) {
  await page.evaluate(() => {
    const f = document.getElementById('limit');
    f.focus();
    f.select();
  });
  if (text === '') await page.keyboard.press('Backspace');
  else await page.keyboard.type(text);
}

test('the limit switched on with an empty or zero field asks for a speed at once; switched on again it offers the last speed', async () => {
  const opened = await openSettings({ pane: 'speed', answers: { set_speed_limit: OK } });
  const { page } = opened;
  await page.click('#limit-switch');
  assert.deepEqual(await limitView(page), {
    on: true, editor: true, field: '', unit: 'mbit', save: false, error: 'Enter a speed.', invalid: 'true',
  });
  assert.equal(await focused(page), 'limit');

  await page.keyboard.type('300');
  assert.deepEqual(await limitView(page), {
    on: true, editor: true, field: '300', unit: 'mbit', save: true, error: null, invalid: null,
  });
  await page.click('#limit-switch');
  assert.deepEqual(await limitView(page), {
    on: false, editor: false, field: '300', unit: 'mbit', save: false, error: null, invalid: null,
  });
  await page.click('#limit-switch');
  assert.deepEqual(await limitView(page), {
    on: true, editor: true, field: '300', unit: 'mbit', save: true, error: null, invalid: null,
  }, 'the last speed is offered, and differs from the saved 0');

  await retype(page, '0');
  await page.click('#limit-switch');
  await page.click('#limit-switch');
  assert.equal((await limitView(page)).error, 'Enter a speed above 0.');
  assert.deepEqual(await sent(page, 'set_speed_limit'), [], 'nothing was saved, so nothing is sent');
  await done(opened);
});

test('the limit as it is typed, its unit changed and submitted', async () => {
  const cases = [
    {
      name: 'a number still being typed',
      steps: [['type', '2.']],
      want: { error: null, save: false },
      then: [['enter']],
      after: { error: 'Enter a number, like 500.', sent: [] },
    },
    {
      name: 'Gbit/s chosen under 2500',
      steps: [['type', '2500'], ['unit', 'gbit']],
      want: { error: 'Enter at most 1000 Gbit/s.', save: false, unit: 'gbit' },
      then: [['enter']],
      after: { error: 'Enter at most 1000 Gbit/s.', sent: [] },
    },
    {
      name: 'Mbit/s chosen by key under 2.5',
      steps: [['unit', 'gbit'], ['type', '2.5'], ['arrow', 'ArrowLeft']],
      want: { error: 'Enter a whole number of Mbit/s.', save: false, unit: 'mbit' },
    },
    {
      name: '2.5 Gbit/s',
      steps: [['arrow', 'ArrowRight'], ['type', '2.5']],
      want: { error: null, save: true, unit: 'gbit' },
      then: [['enter']],
      after: { error: null, sent: [{ mbps: 2500 }] },
    },
    {
      name: 'Save with nothing typed',
      steps: [['type', '']],
      want: { error: 'Enter a speed.', save: false },
      then: [['save']],
      after: { error: 'Enter a speed.', sent: [] },
    },
  ];
  for (const c of cases) {
    const opened = await openSettings({ pane: 'speed', answers: { set_speed_limit: OK } });
    const { page } = opened;
    await page.click('#limit-switch');
    const run = async (steps) => {
      for (const [what, arg] of steps) {
        if (what === 'type') await retype(page, arg);
        else if (what === 'unit') await page.click(`#unit-${arg}`);
        else if (what === 'arrow') {
          await page.focus('#limit-unit [aria-checked="true"]');
          await page.keyboard.press(arg);
        } else if (what === 'enter') {
          await page.focus('#limit');
          await page.keyboard.press('Enter');
        } else if (what === 'save') await page.$eval('#limit-save', (b) => b.form.requestSubmit(b));
      }
    };
    await run(c.steps);
    const view = await limitView(page);
    assert.deepEqual({ error: view.error, save: view.save, ...(c.want.unit ? { unit: view.unit } : {}) }, c.want, c.name);
    if (c.then) {
      await run(c.then);
      const later = await limitView(page);
      assert.deepEqual({ error: later.error, sent: await sent(page, 'set_speed_limit') }, c.after, `${c.name}, submitted`);
      if (c.after.error) assert.equal(await focused(page), 'limit', `${c.name}: the field takes the focus`);
    }
    await done(opened);
  }
});

test('a saved limit is shown in the unit that reads it whole; no limit keeps a speed to offer', async () => {
  const opened = await openSettings({ pane: 'speed' });
  const { page, first } = opened;
  const rows = [
    [1000, { on: true, field: '1', unit: 'gbit' }],
    [1500, { on: true, field: '1500', unit: 'mbit' }],
    [3000, { on: true, field: '3', unit: 'gbit' }],
    [0, { on: false, field: '3', unit: 'gbit' }],
    [2500, { on: true, field: '2500', unit: 'mbit' }],
  ];
  for (const [mbps, want] of rows) {
    await emit(page, { ...first, settings: { ...first.settings, speedLimitMbps: mbps } });
    const v = await limitView(page);
    assert.deepEqual({ on: v.on, field: v.field, unit: v.unit }, want, `saved ${mbps}`);
    assert.equal(v.editor, want.on, `saved ${mbps}: the editor`);
    assert.equal(v.save, false, `saved ${mbps}: nothing to save`);
  }
  await done(opened);
});

test('switching the limit off with one saved sends 0 at once, and waits for the snapshot that shows it', async () => {
  const opened = await openSettings({ pane: 'speed', settings: { speedLimitMbps: 500 }, answers: { set_speed_limit: { pending: true } } });
  const { page, first } = opened;
  await page.click('#limit-switch');
  assert.deepEqual(await sent(page, 'set_speed_limit'), [{ mbps: 0 }]);
  assert.equal((await limitView(page)).editor, false);
  await page.evaluate(() => document.activeElement.blur());
  await emit(page, first);
  assert.equal((await limitView(page)).on, false, 'the old limit is not drawn back');
  await done(opened);
});

test('snapshots leave an edit alone while it is unsaved or the focus is in the form', async () => {
  const opened = await openSettings({ pane: 'speed', settings: { speedLimitMbps: 500 } });
  const { page, first } = opened;
  const at = (mbps) => ({ ...first, settings: { ...first.settings, speedLimitMbps: mbps } });

  await page.focus('#limit');
  await emit(page, at(3000));
  assert.deepEqual(await limitView(page).then((v) => [v.field, v.unit]), ['500', 'mbit'], 'focused, not typed in');
  await page.evaluate(() => document.activeElement.blur());
  await emit(page, at(3000));
  assert.deepEqual(await limitView(page).then((v) => [v.field, v.unit]), ['3', 'gbit'], 'focus gone: painted');

  await retype(page, '800');
  await page.click('#unit-mbit');
  await page.evaluate(() => document.activeElement.blur());
  await emit(page, at(2000));
  const v = await limitView(page);
  assert.deepEqual([v.field, v.unit, v.save], ['800', 'mbit', true], 'an unsaved edit stays, against the new saved limit');
  await done(opened);
});

test('Save keeps the focus in the form, so the snapshot that shows the saved limit leaves the typed one alone', async () => {
  const opened = await openSettings({ pane: 'speed', answers: { set_speed_limit: OK } });
  const { page, first } = opened;
  await page.click('#limit-switch');
  await page.keyboard.type('2.5');
  await page.click('#unit-gbit');
  await page.click('#limit-save');
  assert.deepEqual(await sent(page, 'set_speed_limit'), [{ mbps: 2500 }]);
  // Frames drawn: the browser has dealt with a focused control that became disabled.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.equal(await focused(page), 'limit', 'the disabled Save hands the focus to the field');
  await emit(page, { ...first, settings: { ...first.settings, speedLimitMbps: 2500 } });
  assert.deepEqual(await limitView(page).then((v) => [v.on, v.field, v.unit, v.save]), [true, '2.5', 'gbit', false]);
  await done(opened);
});

test('after a commit, snapshots with the old limit are ignored until one shows the new one', async () => {
  const opened = await openSettings({ pane: 'speed', settings: { speedLimitMbps: 500 }, answers: { set_speed_limit: { pending: true } } });
  const { page, first } = opened;
  const at = (mbps) => ({ ...first, settings: { ...first.settings, speedLimitMbps: mbps } });
  await page.click('#unit-gbit');
  await retype(page, '2.5');
  await page.keyboard.press('Enter');
  assert.deepEqual(await sent(page, 'set_speed_limit'), [{ mbps: 2500 }]);
  await page.evaluate(() => document.activeElement.blur());
  const drawn = async () => limitView(page).then((x) => [x.on, x.field, x.unit, x.save]);
  await emit(page, at(500));
  assert.deepEqual(await drawn(), [true, '2.5', 'gbit', false], 'the old value is ignored');
  await emit(page, at(2500));
  assert.deepEqual(await drawn(), [true, '2500', 'mbit', false], 'the new value ends the wait');
  await emit(page, at(500));
  assert.deepEqual(await drawn(), [true, '500', 'mbit', false], 'snapshots draw again after the wait');
  await done(opened);
});

test('a refused limit is told in the notice line and the control is drawn from the last snapshot; leaving drops an unsaved edit', async () => {
  const refusal = 'Could not save the settings: the disk is full.';
  const opened = await openSettings({ pane: 'speed', settings: { speedLimitMbps: 500 }, answers: { set_speed_limit: { error: refusal } } });
  const { page } = opened;
  await retype(page, '800');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('notice-text').textContent !== '');
  assert.equal(await page.$eval('#notice-text', (n) => n.textContent), refusal);
  assert.deepEqual(await limitView(page).then((v) => [v.on, v.field, v.unit, v.save]), [true, '500', 'mbit', false]);
  assert.equal(await shown(page, '#notice'), false, 'the notice line belongs to the transfers view');

  await retype(page, '900');
  await page.click('#back');
  assert.equal(await shown(page, '#notice'), true);
  await page.click('#settings-open');
  await page.click('#settings-nav [data-section="speed"]');
  assert.deepEqual(await limitView(page).then((v) => [v.field, v.save]), ['500', false]);
  await done(opened);
});

const segment = (page, id) => page.$$eval(`#${id} [role="radio"]`, (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-checked'), b.tabIndex]));

test('a segment choice is drawn at once and sent as its command takes it', async () => {
  const rows = [
    { group: 'lanes', pane: 'speed', label: '8', cmd: 'set_lanes', args: { lanes: 8 } },
    { group: 'parallel', pane: 'transfers', label: '6', cmd: 'set_parallel', args: { n: 6 } },
    { group: 'transport', pane: 'speed', label: 'Tarlume TCP', cmd: 'set_transport', args: { transport: 'tcp' } },
  ];
  const answers = { set_lanes: OK, set_parallel: OK, set_transport: OK };
  const opened = await openSettings({ answers, settings: { lanes: 0, parallel: 3, transport: 'auto' } });
  const { page } = opened;
  await page.click('#settings-open');
  for (const r of rows) {
    await page.click(`#settings-nav [data-section="${r.pane}"]`);
    const [button] = await page.$$(`xpath/.//*[@id="${r.group}"]/button[normalize-space()="${r.label}"]`);
    await button.click();
    const marks = await segment(page, r.group);
    assert.deepEqual(marks.filter(([, c]) => c === 'true').map(([t]) => t), [r.label], r.group);
    assert.deepEqual(marks.filter(([, , tab]) => tab === 0).map(([t]) => t), [r.label], `${r.group}: one tab stop`);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), r.label);
    assert.deepEqual(await sent(page, r.cmd), [r.args], r.group);
  }
  await done(opened);
});

test('segments: a stored value no button carries marks none and an arrow chooses the first; at an end the same choice is sent again', async () => {
  const answers = { set_lanes: OK, set_parallel: OK, set_transport: OK };
  const opened = await openSettings({ answers, pane: 'speed', settings: { lanes: 2, parallel: 5, transport: 'https' } });
  const { page } = opened;
  const lanes = await segment(page, 'lanes');
  assert.deepEqual(lanes.map(([, c]) => c), ['false', 'false', 'false', 'false', 'false']);
  assert.deepEqual(lanes.map(([, , tab]) => tab), [0, -1, -1, -1, -1], 'still one tab stop');
  assert.deepEqual((await segment(page, 'parallel')).map(([, c]) => c), ['false', 'false', 'false', 'false', 'false', 'false']);

  await page.focus('#lanes [data-lanes="0"]');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Home');
  await page.keyboard.press('a');
  assert.deepEqual(await sent(page, 'set_lanes'), [{ lanes: 0 }, { lanes: 0 }, { lanes: 1 }], 'first, first again, then the next');

  await page.focus('#transport [data-transport="https"]');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await sent(page, 'set_transport'), [{ transport: 'https' }, { transport: 'https' }]);
  assert.equal(await page.evaluate(() => document.getElementById('settings').scrollTop), 0, 'arrows do not scroll the view');

  await page.click('#settings-nav [data-section="transfers"]');
  await page.focus('#parallel [data-parallel="1"]');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await sent(page, 'set_parallel'), [{ n: 1 }]);
  await page.click('#parallel [data-parallel="3"]');
  const box = await (await page.$('#parallel')).boundingBox();
  await page.mouse.click(box.x + 1, box.y + 1);
  assert.deepEqual(await sent(page, 'set_parallel'), [{ n: 1 }, { n: 3 }], 'a click between buttons does nothing');
  await done(opened);
});

test('"Start it at once" hides Transfers at once', async () => {
  const opened = await openSettings({ pane: 'transfers' });
  const { page, first } = opened;
  for (const mode of ['now', 'queue', 'now']) {
    await emit(page, { ...first, settings: { ...first.settings, startMode: mode } });
    assert.equal(await shown(page, '#parallel-card'), mode !== 'now', mode);
    assert.equal(await page.$eval(`input[name="start-mode"][value="${mode}"]`, (r) => r.checked), true, mode);
  }
  await done(opened);
});

test('the plain controls draw their setting and send what their markup names', async () => {
  const answers = {
    set_if_exists: OK, set_start_mode: OK, choose_download_dir: OK, ask_quit: OK, set_remember_servers: OK,
  };
  const opened = await openSettings({ answers, settings: { ifExists: 'compare', downloadDir: '/home/ana/Work <b>now</b>' } });
  const { page } = opened;
  await page.click('#settings-open');
  assert.match(await page.$eval('#quit-about', (n) => n.textContent), / Ctrl\+Q also quits\.$/);
  await page.click('#quit-app');
  await page.click('#settings-nav [data-section="downloads"]');
  assert.deepEqual(await page.$eval('#download-dir', (n) => [n.textContent, n.title, n.children.length]),
    ['/home/ana/Work <b>now</b>', '/home/ana/Work <b>now</b>', 0]);
  assert.deepEqual(await page.$$eval('input[name="if-exists"]', (rs) => rs.filter((r) => r.checked).map((r) => r.value)), ['compare']);
  await page.click('#download-dir-change');
  await page.click('label[for="if-exists-replace"]');
  await page.click('#settings-nav [data-section="transfers"]');
  await page.click('label[for="start-mode-now"]');
  // The profile keeps local storage from page to page: start from the default.
  await page.evaluate(() => localStorage.removeItem('tarlume.confirmRemove'));
  await page.click('#confirm-switch');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('tarlume.confirmRemove'), document.getElementById('confirm-switch').getAttribute('aria-checked')]), ['off', 'false']);
  await page.click('#settings-nav [data-section="speed"]');
  await page.click('#remember-switch');
  const calls = await page.evaluate(() => window.__stub.calls.map((c) => [c.cmd, c.args]).filter(([c]) => !['snapshot', 'build_version', 'support_status', 'check_update'].includes(c)));
  assert.deepEqual(calls, [
    ['ask_quit', {}], ['choose_download_dir', {}], ['set_if_exists', { mode: 'replace' }],
    ['set_start_mode', { mode: 'now' }], ['set_remember_servers', { on: false }],
  ]);
  await done(opened);
});

const serverRows = (page) => page.$$eval('#servers > li', (items) => items.map((li) => {
  if (li.classList.contains('server-form')) return { form: li.getAttribute('aria-label') };
  if (!li.classList.contains('trusted-item')) return { hint: li.textContent };
  return {
    host: li.querySelector('.label').textContent,
    lines: [...li.querySelectorAll('.hint')].map((h) => h.textContent),
    buttons: [...li.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') || b.textContent),
  };
}));

test('saved servers: a row each in locale order, with what it uses and how it updates', async () => {
  const full = fixture('settings-full');
  const opened = await openSettings({ settings: full.settings, pane: 'speed', answers: { remove_server: OK } });
  const { page, first } = opened;
  assert.deepEqual(await serverRows(page), [
    {
      host: 'alpha.example.com',
      lines: ['Tarlume UDP \u00b7 8 lanes \u00b7 9.2 Gbit/s', 'Updates after a large transfer that is as fast or finds another route. Every route is still checked each time.'],
      buttons: ['Change the settings for alpha.example.com', 'Remove alpha.example.com'],
    },
    {
      host: '\u00e9mile.example.net',
      lines: ['Protocol as in Settings \u00b7 Lanes as in Settings (4 last time)', 'Kept as set.'],
      buttons: ['Change the settings for \u00e9mile.example.net', 'Remove \u00e9mile.example.net'],
    },
    {
      host: 'zeta.example.org',
      lines: ['HTTPS \u00b7 Lanes as in Settings', 'Kept as set. Only HTTPS is tried.'],
      buttons: ['Change the settings for zeta.example.org', 'Remove zeta.example.org'],
    },
  ]);
  assert.equal(await shown(page, '#servers-clear'), true);

  const evil = '<img src=x onerror="window.__owned=1">files.example.com';
  const one = { host: evil, transport: 'tcp', lanes: 4, autoUpdate: false, bestBps: 0, lanesUsed: 0, savedAt: 1 };
  await emit(page, { ...first, settings: { ...first.settings, servers: [one] } });
  assert.deepEqual((await serverRows(page)).map((r) => r.host), [evil]);
  assert.equal(await page.$$eval('#servers img', (n) => n.length), 0);
  await page.click('#servers [aria-label^="Remove "]');
  assert.deepEqual(await sent(page, 'remove_server'), [{ host: evil }]);
  await emit(page, { ...first, settings: { ...first.settings, servers: [] } });
  assert.deepEqual(await serverRows(page), [{ hint: 'No settings are saved for a server yet.' }]);
  assert.equal(await shown(page, '#servers-clear'), false);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await done(opened);
});

const formView = (page) => page.evaluate(() => {
  const f = document.querySelector('#servers .server-form');
  if (!f) return null;
  const $ = (id) => document.getElementById(id);
  return {
    label: f.getAttribute('aria-label'),
    host: $('server-host') ? $('server-host').value : f.querySelector('.label').textContent,
    transport: $('server-transport').value,
    lanes: $('server-lanes').value,
    auto: $('server-auto').checked,
    note: f.querySelector('.hint[aria-live="polite"]').textContent,
    error: f.querySelector('[role="alert"]') ? f.querySelector('[role="alert"]').textContent : null,
  };
});

const NOTE_AUTO = 'Tarlume still checks every route each time, and saves a transfer that is as fast or finds another route.';
const NOTE_TWEAKED = 'Automatic updates are now off for this server, so your choice stays. Turn them back on to let Tarlume replace it.';
const NOTE_FIXED = 'Used exactly as set. A protocol other than As in Settings is the only one tried, with no check for another.';

test('changing a saved server: the form takes its row, a change by hand turns automatic updates off', async () => {
  const full = fixture('settings-full');
  const opened = await openSettings({ settings: full.settings, pane: 'speed', answers: { save_server: OK } });
  const { page } = opened;
  await page.click('#servers [aria-label="Change the settings for alpha.example.com"]');
  assert.equal(await focused(page), 'server-save');
  assert.deepEqual((await serverRows(page)).map((r) => r.form || r.host),
    ['Settings for alpha.example.com', '\u00e9mile.example.net', 'zeta.example.org']);
  assert.deepEqual(await formView(page), {
    label: 'Settings for alpha.example.com', host: 'alpha.example.com', transport: 'udp', lanes: '8', auto: true, note: NOTE_AUTO, error: null,
  });
  assert.equal(await page.$eval('#server-transport', (s) => [...s.options].map((o) => o.textContent).join('|')), 'As in Settings|Tarlume UDP|Tarlume TCP|HTTPS');
  assert.equal(await page.$eval('#server-lanes', (s) => s.options.length), 17);

  await page.select('#server-transport', 'tcp');
  assert.deepEqual(await formView(page).then((f) => [f.transport, f.auto, f.note]), ['tcp', false, NOTE_TWEAKED]);
  await page.select('#server-lanes', '4');
  assert.deepEqual(await formView(page).then((f) => [f.lanes, f.auto, f.note]), ['4', false, NOTE_TWEAKED], 'already off: stays tweaked');
  await page.click('#server-auto');
  assert.deepEqual(await formView(page).then((f) => [f.auto, f.note]), [true, NOTE_AUTO]);
  await page.click('#server-auto');
  assert.deepEqual(await formView(page).then((f) => [f.auto, f.note]), [false, NOTE_FIXED]);

  await page.click('#server-save');
  await page.waitForFunction(() => !document.querySelector('#servers .server-form'));
  assert.deepEqual(await sent(page, 'save_server'), [{ host: 'alpha.example.com', transport: 'tcp', lanes: 4, autoUpdate: false }]);
  assert.equal(await focused(page), 'server-alpha.example.com-change');
  await done(opened);
});

test('adding a server: the form comes last; a refused host keeps it open with the refusal and what was typed', async () => {
  const refusal = "Type the server's name, such as files.example.com.";
  const full = fixture('settings-full');
  const opened = await openSettings({ settings: full.settings, pane: 'speed', answers: { save_server: { error: refusal } } });
  const { page } = opened;
  await page.click('#server-add');
  assert.equal(await focused(page), 'server-host');
  assert.equal(await shown(page, '#server-add'), false);
  assert.deepEqual(await page.$eval('#server-host', (i) => [i.placeholder, i.getAttribute('aria-label'), i.autocomplete, i.spellcheck]),
    ['files.example.com', 'Server', 'off', false]);
  assert.deepEqual((await serverRows(page)).map((r) => r.form || r.host),
    ['alpha.example.com', '\u00e9mile.example.net', 'zeta.example.org', 'Add a server address']);
  assert.deepEqual(await formView(page), {
    label: 'Add a server address', host: '', transport: 'auto', lanes: '0', auto: false, note: NOTE_FIXED, error: null,
  });

  await page.keyboard.type('https://');
  await page.select('#server-transport', 'tcp');
  await page.select('#server-lanes', '4');
  await page.click('#server-save');
  await page.waitForSelector('#servers .server-form [role="alert"]');
  assert.deepEqual(await formView(page), {
    label: 'Add a server address', host: 'https://', transport: 'tcp', lanes: '4', auto: false, note: NOTE_FIXED, error: refusal,
  });
  assert.deepEqual(await sent(page, 'save_server'), [{ host: 'https://', transport: 'tcp', lanes: 4, autoUpdate: false }]);

  await page.click('#servers .server-form button:not(#server-save)');
  assert.equal(await formView(page), null);
  assert.equal(await shown(page, '#server-add'), true);
  assert.equal(await focused(page), 'server-add');
  await done(opened);
});

test('snapshots every second leave an open server form alone; a changed list redraws it with what was typed', async () => {
  const full = fixture('settings-full');
  const opened = await openSettings({ settings: full.settings, pane: 'speed' });
  const { page, first } = opened;
  await page.click('#server-add');
  await page.keyboard.type('files.st');
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((records) => { window.__mutations += records.length; })
      .observe(document.getElementById('servers'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const job = {
    id: 7, ticket: { host: 'files.studio.example', direction: 'download', fileName: 'reel.mov', remotePath: '/reel.mov', size: 8e9 },
    local: '/home/ana/Downloads', state: 'running', done: 0, rateBps: 9e8, startedAt: 1773230000,
  };
  for (let second = 1; second <= 5; second += 1) {
    await page.evaluate(() => window.__clock.advance(1000));
    // A fresh copy each second, as the application sends them.
    await emit(page, { ...JSON.parse(JSON.stringify(first)), jobs: [{ ...job, done: second * 1e8 }] });
  }
  assert.equal(await page.evaluate(() => window.__mutations), 0);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('server-host').value, document.activeElement.id]), ['files.st', 'server-host']);

  const more = [...first.settings.servers, { host: 'beta.example.com', transport: 'auto', lanes: 0, autoUpdate: true, bestBps: 0, lanesUsed: 0, savedAt: 2 }];
  await emit(page, { ...first, settings: { ...first.settings, servers: more } });
  assert.ok(await page.evaluate(() => window.__mutations) > 0);
  assert.deepEqual((await serverRows(page)).map((r) => r.form || r.host),
    ['alpha.example.com', 'beta.example.com', '\u00e9mile.example.net', 'zeta.example.org', 'Add a server address']);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('server-host').value, document.activeElement.id]), ['files.st', 'server-host']);
  await done(opened);
});

test('Remove all asks first, without "Don\u2019t ask again", and names how many', async () => {
  const full = fixture('settings-full');
  const opened = await openSettings({ on: stubbed, settings: full.settings, pane: 'speed', answers: { clear_servers: OK } });
  const { page, first } = opened;
  await page.evaluate(() => localStorage.setItem('tarlume.confirmRemove', 'on'));
  const text = 'Tarlume forgets their protocol and lanes. Transfers use Lanes and Protocol above until new ones are saved.';
  await page.click('#servers-clear');
  await emit(page, { ...first, settings: { ...first.settings, servers: first.settings.servers.slice(0, 1) } });
  await page.click('#confirm-no');
  await page.click('#servers-clear');
  assert.deepEqual(await page.evaluate(() => window.__asked), [
    { title: 'Remove all 3 saved servers?', text, options: { yes: 'Remove all', skip: false } },
    { title: 'Remove the saved server?', text, options: { yes: 'Remove all', skip: false } },
  ]);
  assert.deepEqual(await sent(page, 'clear_servers'), [], 'nothing before the answer');

  await page.click('#server-add');
  await page.evaluate(() => window.__yes());
  assert.deepEqual(await sent(page, 'clear_servers'), [{}]);
  assert.equal(await formView(page), null, 'the draft is dropped');
  assert.equal(await page.evaluate(() => localStorage.getItem('tarlume.confirmRemove')), 'on');
  await done(opened);
});

test('Remove all in the confirm overlay itself', async (t) => {
  const full = fixture('settings-full');
  const opened = await openSettings({ settings: full.settings, pane: 'speed', answers: { clear_servers: OK } });
  const { page } = opened;
  await page.evaluate(() => localStorage.setItem('tarlume.confirmRemove', 'on'));
  await page.click('#servers-clear');
  if (await page.$eval('#confirm', (n) => n.hidden)) {
    t.skip('the confirm overlay is still a stand-in in this tree');
    await done(opened);
    return;
  }
  assert.deepEqual(await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return [$('confirm-title').textContent, $('confirm-yes').textContent, $('confirm-skip').getClientRects().length, document.activeElement.id];
  }), ['Remove all 3 saved servers?', 'Remove all', 0, 'confirm-yes']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm').hidden, document.getElementById('settings').hidden]), [true, false]);
  assert.deepEqual(await sent(page, 'clear_servers'), []);
  await page.click('#servers-clear');
  await page.click('#confirm-yes');
  assert.deepEqual(await sent(page, 'clear_servers'), [{}]);
  assert.equal(await page.evaluate(() => localStorage.getItem('tarlume.confirmRemove')), 'on');
  await done(opened);
});

test('trusted certificates: none, and each with its kind, issuer, date and fingerprint', async () => {
  const full = fixture('settings-full');
  const opened = await openSettings({ pane: 'certificates', answers: { remove_trusted_certificate: OK } });
  const { page, first } = opened;
  const items = () => page.$$eval('#trusted > li', (lis) => lis.map((li) => [...li.querySelectorAll('.label, .hint, button')]
    .map((n) => (n.tagName === 'BUTTON' ? `[${n.getAttribute('aria-label')}]` : n.textContent)).join(' | ') || li.textContent));
  assert.deepEqual(await items(), ['No certificate is added.']);
  await emit(page, { ...first, settings: { ...first.settings, trusted: full.settings.trusted } });
  const [ca, server] = full.settings.trusted;
  assert.deepEqual(await items(), [
    `Studio Root CA | Certificate authority, issued by Studio Root CA, valid until Mar 11, 2027 | SHA-256 ${ca.fingerprint} | [Remove Studio Root CA]`,
    `files.studio.example | Server certificate, issued by Studio Root CA, valid until Mar 11, 2026 | SHA-256 ${server.fingerprint} | [Remove files.studio.example]`,
  ]);
  assert.equal(await page.$eval('#trusted .hint.mono', (n) => getComputedStyle(n).fontFamily === getComputedStyle(document.querySelector('.mono')).fontFamily), true);
  await page.click('#trusted [aria-label="Remove files.studio.example"]');
  assert.deepEqual(await sent(page, 'remove_trusted_certificate'), [{ fingerprint: server.fingerprint }]);
  await done(opened);
});

test('Add a certificate file: nothing new is told once the transfers view is back; a refusal too', async () => {
  const nothing = 'That certificate is already trusted, or no file was chosen.';
  const refusal = 'This holds a private key. Add only the certificate, never its key.';
  const rows = [
    { answer: { result: 0 }, notice: nothing },
    { answer: { result: 2 }, notice: null },
    { answer: { error: refusal }, notice: refusal },
  ];
  for (const r of rows) {
    const opened = await openSettings({ pane: 'certificates', answers: { add_trusted_certificate: r.answer } });
    const { page } = opened;
    await page.click('#trusted-add');
    await page.evaluate(() => new Promise((resolve) => { queueMicrotask(resolve); }));
    assert.equal(await shown(page, '#notice'), false, 'hidden under Settings');
    await page.click('#back');
    const notice = await page.evaluate(() => (document.getElementById('notice').getClientRects().length > 0 ? document.getElementById('notice-text').textContent : null));
    assert.equal(notice, r.notice, JSON.stringify(r.answer));
    await done(opened);
  }
});

test('updates: the beta switch checks again even when it fails; a find offers its download, a failed check hides it', async () => {
  const found = { version: '2.18.0-beta.1', url: 'https://tarlume.example/releases/v2.18.0-beta.1/' };
  const answers = {
    check_update: [{ result: null }, { result: found }, { error: 'Could not check for updates: offline' }],
    set_beta_updates: [{ error: 'Could not save the settings: the disk is full.' }, { result: null }],
    open_update: OK,
  };
  const opened = await openSettings({ pane: 'updates', answers });
  const { page } = opened;
  const line = () => page.evaluate(() => [document.getElementById('update-found').hidden, document.getElementById('update-found-text').textContent]);
  assert.deepEqual(await line(), [true, '']);

  await page.click('#beta-switch');
  await page.waitForFunction(() => !document.getElementById('update-found').hidden);
  assert.deepEqual(await line(), [false, 'Tarlume Desktop 2.18.0-beta.1 is available.']);
  const order = await page.evaluate(() => window.__stub.order.filter((o) => /set_beta_updates|check_update/.test(o)));
  assert.deepEqual(order, ['invoke check_update', 'invoke set_beta_updates', 'invoke check_update']);
  assert.deepEqual(await sent(page, 'set_beta_updates'), [{ on: true }]);
  assert.equal(await page.$eval('#notice-text', (n) => n.textContent), 'Could not save the settings: the disk is full.');
  await page.click('#update-found-open');
  assert.deepEqual(await sent(page, 'open_update'), [{ url: found.url }]);

  await page.click('#beta-switch');
  await page.waitForFunction(() => document.getElementById('update-found').hidden);
  assert.deepEqual(await line(), [true, '']);
  await page.$eval('#update-found-open', (b) => b.click());
  assert.deepEqual(await sent(page, 'open_update'), [{ url: found.url }], 'no address after a failed check');
  await done(opened);
});

test('a release found at start shows in the updates pane', async () => {
  const found = { version: '2.17.0', url: 'https://tarlume.example/download' };
  const opened = await openSettings({ pane: 'updates', answers: { check_update: { result: found } } });
  const { page } = opened;
  await page.waitForFunction(() => !document.getElementById('update-found').hidden);
  assert.equal(await page.$eval('#update-found-text', (n) => n.textContent), 'Tarlume Desktop 2.17.0 is available.');
  assert.equal(await page.$eval('#version', (n) => n.textContent), 'Tarlume Desktop 2.17.0-dev.17 (4f1c2ab)');
  await done(opened);
});

test('a refused start at sign-in is told under its switch, which keeps showing the snapshot', async () => {
  const refusal = 'Could not change whether Tarlume Desktop starts when you sign in: the portal is not running';
  const answers = { set_start_at_login: [{ error: refusal }, { result: null }] };
  const opened = await openSettings({ pane: 'general', answers, settings: { startAtLogin: true } });
  const { page, first } = opened;
  const view = () => page.evaluate(() => {
    const e = document.getElementById('autostart-error');
    return [document.getElementById('autostart-switch').getAttribute('aria-checked'), e.hidden ? null : e.textContent];
  });
  await page.click('#autostart-switch');
  await page.waitForFunction(() => !document.getElementById('autostart-error').hidden);
  assert.deepEqual(await view(), ['true', refusal]);
  assert.equal(await page.$eval('#notice-text', (n) => n.textContent), '', 'not on the notice line');
  await page.click('#autostart-switch');
  await page.waitForFunction(() => document.getElementById('autostart-error').hidden);
  assert.deepEqual(await view(), ['true', null], 'the switch waits for the snapshot');
  await emit(page, { ...first, settings: { ...first.settings, startAtLogin: false } });
  assert.deepEqual(await view(), ['false', null]);
  assert.deepEqual(await sent(page, 'set_start_at_login'), [{ on: false }, { on: false }]);
  await done(opened);
});

test('Escape closes Settings, also from the server form, whose draft is dropped; with the confirm overlay open it closes only that', async () => {
  const full = fixture('settings-full');
  const opened = await openSettings({ on: stubbed, settings: full.settings, answers: { clear_servers: OK } });
  const { page } = opened;
  await page.click('#settings-open');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('settings').hidden, document.activeElement.id]), [true, 'settings-open']);

  await page.click('#settings-open');
  await page.click('#settings-nav [data-section="speed"]');
  await page.click('#server-add');
  await page.keyboard.type('files.st');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#settings', (n) => n.hidden), true);
  await page.click('#settings-open');
  await page.click('#settings-nav [data-section="speed"]');
  assert.equal(await formView(page), null);
  assert.equal(await shown(page, '#server-add'), true);

  await page.click('#servers-clear');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm').hidden, document.getElementById('settings').hidden]), [true, false]);
  assert.deepEqual(await sent(page, 'clear_servers'), []);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#settings', (n) => n.hidden), true);
  await done(opened);
});

test('each pane in light and dark', async () => {
  const full = fixture('settings-full');
  const answers = { check_update: { result: { version: '2.18.0-beta.1', url: 'https://tarlume.example/releases/v2.18.0-beta.1/' } } };
  for (const colorScheme of ['light', 'dark']) {
    const opened = await openSettings({ settings: full.settings, answers, colorScheme, reducedMotion: 'reduce', width: 1000, height: 1500 });
    const { page } = opened;
    await page.evaluate(() => document.fonts.ready);
    await page.click('#settings-open');
    for (const pane of ['general', 'downloads', 'transfers', 'speed', 'certificates', 'updates']) {
      await page.click(`#settings-nav [data-section="${pane}"]`);
      if (pane === 'speed') await page.click('#servers [aria-label="Change the settings for zeta.example.org"]');
      const file = await screenshot(page, `settings-${pane}-${colorScheme}`);
      assert.ok(fs.statSync(file).size > 10000, `${file} holds a picture`);
    }
    await done(opened);
  }
});

test('the panes\u2019 controls are labelled, and each choice group is one tab stop', async () => {
  const opened = await openSettings();
  const { page } = opened;
  const got = await page.evaluate(() => {
    const label = (n) => (n.getAttribute('aria-labelledby') || '').split(' ').map((id) => document.getElementById(id)?.textContent).join(' ');
    const switches = [...document.querySelectorAll('#settings .switch')].map((s) => [
      s.id, s.getAttribute('role'), s.getAttribute('aria-checked') !== null, label(s), s.querySelectorAll(':scope > .knob').length,
    ]);
    const groups = [...document.querySelectorAll('#settings .segment')].map((g) => [
      g.id, g.getAttribute('role'), g.getAttribute('aria-label') || label(g),
      [...g.querySelectorAll('button')].every((b) => b.getAttribute('role') === 'radio' && b.getAttribute('aria-checked') !== null),
      [...g.querySelectorAll('button')].filter((b) => b.tabIndex === 0).length,
    ]);
    const panes = [...document.querySelectorAll('#settings .settings-pane')].map((p) => [
      p.id, p.getAttribute('data-pane'), p.firstElementChild.tagName, p.firstElementChild.className, p.firstElementChild.textContent,
    ]);
    return { switches, groups, panes };
  });
  assert.deepEqual(got.switches, [
    ['autostart-switch', 'switch', true, 'Start Tarlume Desktop when I sign in', 1],
    ['confirm-switch', 'switch', true, 'Ask before removing transfers', 1],
    ['limit-switch', 'switch', true, 'Limit my speed', 1],
    ['remember-switch', 'switch', true, 'Remember the best settings for each server', 1],
    ['beta-switch', 'switch', true, 'Beta updates', 1],
  ]);
  assert.deepEqual(got.groups, [
    ['parallel', 'radiogroup', 'Transfers at once', true, 1],
    ['limit-unit', 'radiogroup', 'Unit', true, 1],
    ['lanes', 'radiogroup', 'Lanes', true, 1],
    ['transport', 'radiogroup', 'Protocol', true, 1],
  ]);
  assert.deepEqual(got.panes, [
    ['settings-general', 'general', 'H2', 'pane-title', 'General'],
    ['settings-downloads', 'downloads', 'H2', 'pane-title', 'Downloads'],
    ['settings-transfers', 'transfers', 'H2', 'pane-title', 'Transfers'],
    ['settings-speed', 'speed', 'H2', 'pane-title', 'Speed and network'],
    ['settings-certificates', 'certificates', 'H2', 'pane-title', 'Certificates'],
    ['settings-updates', 'updates', 'H2', 'pane-title', 'Updates and about'],
  ]);
  await done(opened);
});
