// Transfer cards: one case per state and per edge case that matters, read back as the
// user (and a screen reader) gets them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, screenshot } from './harness.mjs';
import { openApp, job, snapshot, draw, readRow, sent } from './cards-page.mjs';

let env;
let page;
let log;
before(async () => {
  env = await openBrowser();
  ({ page, log } = await openApp(env, snapshot([])));
});
after(async () => { await env?.close(); });

const GB = 1e9;
const clash = (path, extra = {}) => ({
  path, localBytes: 10, localModified: 1773000000, remoteBytes: 12, remoteModified: '2026-03-01T10:00:00Z',
  checksumUnavailable: null, ...extra,
});
const receipt = (scanState) => ({
  stage: 'done',
  send: { name: 'Quarterly scans', ownerName: 'Ana Example', branding: null },
  receipt: {
    files: [
      { path: 'a.pdf', bytes: 1000, scanResult: 'clean', checksum: 'ab12' },
      { path: 'b.pdf', bytes: 2000, scanResult: scanState === 'blocked' ? 'blocked' : 'pending', checksum: 'cd34' },
    ],
    scanState,
    emailedTo: null,
  },
});
const COLLAPSE = ['Collapse', 'job-1-expand', 'ghost small with-icon icon-only'];
const upload = { direction: 'upload', folder: true, rootName: 'Projects', remotePath: 'Reel 2', fileName: '' };

// [name, job, settings or other jobs, what shows]
const CASES = [
  ['running with a rate', { done: GB, size: 4 * GB, rateBps: 940e6 }, {}, {
    status: '25% · 1.0 GB of 4.0 GB · 940 Mbit/s · less than a minute left',
    host: 'from files.example.net · Tarlume (UDP)',
    bar: ['bar-track running', '25'], lanes: true,
    buttons: [['Pause', 'job-1-pause', 'secondary small with-icon'], ['Cancel', 'job-1-cancel', 'ghost small']],
  }],
  ['running, no rate, only reused bytes: Connecting', { done: GB, reused: GB, rateBps: 0 }, {}, {
    status: '25% · 1.0 GB of 4.0 GB · 1.0 GB reused · Connecting',
  }],
  ['running with a phase instead of the rate', { done: GB, rateBps: 5e8, phase: 'Waiting for the server' }, {}, {
    status: '25% · 1.0 GB of 4.0 GB · Waiting for the server',
  }],
  ['verify without a percent keeps the moved percent', { done: 3 * GB, step: { kind: 'verify', done: 0, total: 0 } }, {}, {
    status: 'Verifying the file… · 0 s', statusRole: 'status', bar: ['bar-track running', '75'], lanes: true,
  }],
  ['server step: 0 and indeterminate', { done: 3 * GB, step: { kind: 'server', done: 0, total: 0 } }, {}, {
    status: 'Checking the server\'s copy… · 0 s', bar: ['bar-track running indeterminate', '0'],
  }],
  ['a step with a percent fills the bar with it', { done: GB, step: { kind: 'check', done: 40, total: 100 } }, {}, {
    status: 'Checking the file · 40% · 0 s', bar: ['bar-track running', '40'],
  }],
  ['queued, next in line', { state: 'queued', route: '' }, { parallel: 3 }, {
    status: 'Next in line. Starts by itself when one of the transfers running now finishes.',
    statusCls: 'status waiting', bar: ['bar-track queued', '0'],
    buttons: [['Start now', 'job-1-start-now', 'primary small with-icon'], ['Pause', 'job-1-pause', 'secondary small with-icon'],
      ['Cancel', 'job-1-cancel', 'ghost small']],
  }],
  ['done and verified, nothing moved, more reused than the size', { state: 'done', done: 0, size: 2 * GB, reused: 3 * GB, verified: true, ticket: { size: 2 * GB } }, {}, {
    status: 'Verified · 2.0 GB · 3.0 GB reused, 0 B downloaded', statusCls: 'status ok', bar: ['bar-track done', '100'],
    buttons: [['Show in folder', 'job-1-show', 'secondary small with-icon'], ['Remove', 'job-1-remove', 'ghost small'], COLLAPSE],
  }],
  ['done upload with the time it took', { state: 'done', done: GB, movedSecs: 185, movedBytes: GB, ticket: { direction: 'upload' } }, {}, {
    status: 'Done · 1.0 GB · Took 3 min 5 s · 43 Mbit/s average', statusCls: 'status', host: 'to files.example.net',
  }],
  ['paused, resumable here', { state: 'paused', done: GB, resumableHere: true, ticket: { resumeHours: 48 } }, {}, {
    status: 'Paused at 1.0 GB of 4.0 GB.', bar: ['bar-track paused', '25'],
    buttons: [['Resume', 'job-1-resume', 'primary small with-icon'], ['Cancel', 'job-1-cancel', 'ghost small'], ['Remove', 'job-1-remove', 'ghost small']],
    hints: ['Resume continues with the same link, for up to 2 days after the transfer first started.'],
  }],
  ['paused behind a full line: back in line', { state: 'paused', done: GB, resumableHere: true },
    { parallel: 1, others: [job({ id: 2, ticket: { fileName: 'other.iso' } })] }, {
      buttons: [['Resume', 'job-1-resume', 'primary small with-icon'], ['Start now', 'job-1-start-now', 'secondary small'],
        ['Cancel', 'job-1-cancel', 'ghost small'], ['Remove', 'job-1-remove', 'ghost small']],
      hints: ['Resume puts it back in line, in its place. Start now starts it beside the transfer that is running.'],
    }],
  ['paused download asking about two clashes', { state: 'paused', clashes: [clash('a.mov'), clash('b.mov')] }, {}, {
    status: null, box: { cls: 'callout warn', role: 'alert', text: 'The server already has a different file with this name.' },
    buttons: [['Replace all', 'job-1-replace', 'primary small'], ['Keep yours', 'job-1-keep', 'secondary small'], ['Cancel', 'job-1-cancel', 'ghost small']],
    sides: ['In this folder', 'New'],
  }],
  ['paused folder upload with a question: the group, no alert', {
    state: 'paused', resumableHere: true, ticket: upload, clashes: [clash('x.psd', { checksumUnavailable: 'not stored' })], later: ['x.psd'],
  }, {}, {
    box: null, status: 'Paused at 0 B of 4.0 GB.',
    later: { text: 'The server already has a different file with this name. The rest is paused; choose whenever you like.',
      buttons: ['Send and replace', "Keep the server's"], sides: ['Yours', 'On the server'] },
  }],
  ['failed, held back by the server\u2019s protocol, resumable', {
    state: 'failed', resumableHere: true, blockedBy: 'server', message: 'Could not reach the server over UDP.', details: 'udp: timeout after 10 s',
  }, {}, {
    bar: null, status: null, box: { cls: 'callout error', role: 'alert', text: 'Could not reach the server over UDP.' },
    buttons: [['Use Automatic for this server', 'job-1-automatic', 'primary small with-icon'], ['Retry', 'job-1-retry', 'secondary small with-icon'],
      ['Details', 'job-1-details', 'ghost small'], ['Remove', 'job-1-remove', 'ghost small']],
  }],
  ['failed after some arrived says how much', { state: 'failed', done: GB, resumableHere: true }, {}, {
    box: { cls: 'callout error', role: 'alert', text: 'The transfer stopped.' },
    hints: ['1.0 GB of 4.0 GB arrived.', 'Retry continues with the same link, for up to a day after the transfer first started.'],
  }],
  ['failed with nothing arrived says no amount', { state: 'failed', done: 0, resumableHere: true }, {}, {
    box: { cls: 'callout error', role: 'alert', text: 'The transfer stopped.' },
    hints: ['Retry continues with the same link, for up to a day after the transfer first started.'],
  }],
  ['failed with a page for a new link', { state: 'failed', retryAt: 'files.example.net' }, {}, {
    box: { cls: 'callout error', role: 'alert', text: 'The transfer stopped.' },
    buttons: [['Get a new link', 'job-1-retry', 'primary small with-icon'], ['Remove', 'job-1-remove', 'ghost small']],
    hints: ['This link cannot be used again. Get a new link opens the page this link came from, with the same files chosen, on files.example.net. Choose Open in Tarlume Desktop there, and this continues here by itself.'],
  }],
  ['cancelled folder: no bar, no file list', {
    state: 'cancelled', ticket: upload, files: [{ path: 'a.txt', size: 5 }], fileCount: 1,
  }, {}, {
    bar: null, status: 'Canceled', statusCls: 'status muted', buttons: [['Remove', 'job-1-remove', 'ghost small'], COLLAPSE], files: false,
  }],
];

const RECEIVE_CASES = [
  ['finishing', { stage: 'finishing', send: { name: 'Scans', ownerName: 'Ana Example' }, receipt: null },
    'Delivering: the server is taking the files in… · 1.0 GB', 'status', true, []],
  ['scanning', { stage: 'scanning', send: { name: 'Scans', ownerName: 'Ana Example' }, receipt: null },
    'Delivered. Checking for viruses… · 1.0 GB', 'status', true, []],
  ['blocked', receipt('blocked'), 'The virus scan stopped a file, so it was not delivered. The others were. · 1.0 GB', 'status error', false, ['Remove']],
  ['clean', receipt('clean'), 'Delivered and checked · 2 files · 1.0 GB', 'status ok', false, ['Remove']],
  ['pending', receipt('pending'), 'Delivered · 2 files. The virus check is still running. · 1.0 GB', 'status ok', false, ['Remove']],
];

// A finished job is a history row; More opens it into its card.
async function drawCard(snap) {
  await draw(page, snap);
  await page.evaluate(() => {
    const more = document.querySelector('.hrow[data-job="1"] [data-key="job-1-expand"]');
    if (more) more.click();
  });
}

async function extra(id) {
  return page.evaluate((jobId) => {
    const row = document.querySelector(`[data-job="${jobId}"]`);
    const text = (n) => n.textContent.replace(/\s+/g, ' ').trim();
    const group = row.querySelector(':scope > .later');
    const clashes = row.querySelector(':scope > .clashes');
    return {
      later: group ? {
        role: group.getAttribute('role'), label: group.getAttribute('aria-label'),
        text: text(group.querySelector('.later-text')),
        buttons: [...group.querySelectorAll('.later-actions button')].map(text),
        sides: [...group.querySelectorAll('.clash-row:first-child .who')].map(text),
      } : null,
      sides: clashes ? [...clashes.querySelectorAll('.clash-row:first-child .who')].map(text) : null,
      files: [...row.querySelectorAll('button')].some((b) => /files/.test(b.textContent)),
    };
  }, id);
}

test('a card per state: status, bar, box and buttons', async () => {
  for (const [name, over, opts, want] of CASES) {
    const { others = [], ...settings } = opts;
    await drawCard(snapshot([job(over), ...others], settings));
    const got = await readRow(page, 1);
    assert.ok(got, name);
    assert.equal(got.cls, `card job ${over.state || 'running'}`, name);
    assert.equal(got.key, 'job-1', name);
    for (const k of ['status', 'statusCls', 'statusRole', 'host', 'box', 'buttons', 'hints', 'lanes']) {
      if (k in want) assert.deepEqual(got[k], want[k], `${name}: ${k}`);
    }
    if ('bar' in want) {
      assert.deepEqual(got.bar && [got.bar.cls, got.bar.now], want.bar, `${name}: bar`);
      if (got.bar) assert.equal(got.bar.width, `${got.bar.now}%`, `${name}: fill`);
    }
    const more = await extra(1);
    if ('later' in want) {
      assert.equal(more.later.role, 'group');
      assert.equal(more.later.label, 'Files already on the server');
      assert.deepEqual({ text: more.later.text, buttons: more.later.buttons, sides: more.later.sides }, want.later, name);
    } else {
      assert.equal(more.later, null, name);
    }
    if ('sides' in want) assert.deepEqual(more.sides, want.sides, name);
    if ('files' in want) assert.equal(more.files, want.files, name);
  }
  assert.deepEqual(log.errors, []);
});

test('a send to a receive page: delivery status by stage and scan, and its receipt', async () => {
  for (const [name, receive, status, cls, spinner, buttons] of RECEIVE_CASES) {
    await drawCard(snapshot([job({ state: 'done', done: GB, receive, ticket: { direction: 'upload' } })]));
    const got = await readRow(page, 1);
    assert.equal(got.status, status, name);
    assert.equal(got.statusCls, cls, name);
    assert.equal(got.host, 'to Ana Example · files.example.net', name);
    assert.equal(got.label, receive.send.name, name);
    assert.deepEqual(got.buttons.map((b) => b[0]), [...buttons, 'Collapse'], name);
    const marks = await page.$eval('[data-job="1"] > .status', (s) => [!!s.querySelector('.spinner'), !!s.querySelector('.tick')]);
    assert.deepEqual(marks, [spinner, cls === 'status ok'], name);
  }
  await page.click('[data-key="job-1-files"]');
  const rows = await page.$$eval('[data-job="1"] .receipt .receipt-row', (r) => r.map((x) => [...x.children].map((c) => [c.className, c.textContent])));
  assert.deepEqual(rows, [
    [['name mono', 'a.pdf'], ['meta', '1.0 kB · Checked'], ['sum mono', 'BLAKE3 ab12']],
    [['name mono', 'b.pdf'], ['meta', '2.0 kB · Checking'], ['sum mono', 'BLAKE3 cd34']],
  ]);
  assert.equal(await page.$eval('[data-key="job-1-files"]', (b) => b.textContent), 'Hide receipt');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), 'job-1-files', 'the focus survives the redraw');
  await page.click('[data-key="job-1-files"]');
  assert.equal(await page.$('[data-job="1"] .receipt'), null);
});

test('buttons send their commands; details and the file list open and close', async () => {
  const failed = job({ state: 'failed', resumableHere: true, blockedBy: 'settings', details: 'udp: timeout\n  at lane 3' });
  await draw(page, snapshot([failed]));
  const before = (await sent(page)).length;
  await page.click('[data-key="job-1-automatic"]');
  await page.click('[data-key="job-1-retry"]');
  assert.equal(await page.$eval('[data-key="job-1-automatic"]', (b) => b.textContent), 'Use Automatic');
  await page.click('[data-key="job-1-details"]');
  assert.equal(await page.$eval('[data-job="1"] pre.details.mono', (p) => p.textContent), 'udp: timeout\n  at lane 3');
  assert.equal(await page.$eval('[data-key="job-1-details"]', (b) => b.textContent), 'Hide details');
  await page.click('[data-key="job-1-details"]');
  assert.equal(await page.$('[data-job="1"] pre'), null);

  const folder = job({
    ticket: upload, done: 150, leadBytes: 0, fileCount: 5, route: 'tcp',
    files: [{ path: 'Reel 2/a.mov', size: 100 }, { path: 'Reel 2/b.mov', size: 100 }, { path: 'Reel 2/empty', size: 0 }],
  });
  await draw(page, snapshot([folder]));
  assert.equal(await page.$eval('[data-job="1"] .count', (c) => c.textContent), '5 files');
  await page.click('[data-key="job-1-files"]');
  const files = await page.$$eval('[data-job="1"] .file-rows .file-row', (r) => r.map((x) => [
    x.querySelector('.name').textContent, x.querySelector('.meta').textContent, x.querySelector('.bar-fill').style.width,
  ]));
  assert.deepEqual(files, [['Reel 2/a.mov', '100 B', '100%'], ['Reel 2/b.mov', '50%', '50%'], ['Reel 2/empty', '0%', '0%']]);
  assert.deepEqual(await page.$$eval('[data-job="1"] > .hint', (h) => h.map((x) => x.textContent)), ['And 2 files more.']);
  await page.click('[data-key="job-1-pause"]');
  await page.click('[data-key="job-1-cancel"]');
  assert.deepEqual((await sent(page)).slice(before).map((c) => [c.cmd, c.args]), [
    ['use_automatic', { job: 1 }], ['resume', { job: 1 }], ['pause', { job: 1 }], ['cancel', { job: 1 }],
  ]);
  await screenshot(page, 'cards-folder-files');
});

test('clash decisions and start now go out with their arguments', async () => {
  await draw(page, snapshot([job({ state: 'paused', clashes: [clash('a.mov')] })]));
  const before = (await sent(page)).length;
  assert.equal(await page.$eval('[data-key="job-1-replace"]', (b) => b.textContent), 'Replace');
  await page.click('[data-key="job-1-replace"]');
  await page.click('[data-key="job-1-keep"]');
  await draw(page, snapshot([job({ state: 'queued' })]));
  await page.click('[data-key="job-1-start-now"]');
  assert.deepEqual((await sent(page)).slice(before).map((c) => [c.cmd, c.args]), [
    ['resolve_clashes', { job: 1, replace: true }], ['resolve_clashes', { job: 1, replace: false }], ['start_now', { job: 1 }],
  ]);
});

test('names and failure texts holding markup show literally', async () => {
  const name = '<img src=x onerror="window.hit=1">reel.mov';
  const message = '<b>bold</b> & <script>window.hit=2</script>';
  await draw(page, snapshot([
    job({ state: 'failed', message, ticket: { fileName: name, host: '<i>host</i>' } }),
    job({ id: 2, state: 'done', ticket: { fileName: name } }),
  ]));
  const got = await readRow(page, 1);
  assert.equal(got.name, name);
  assert.equal(got.label, name);
  assert.equal(got.box.text, message);
  assert.equal(got.host, 'from <i>host</i>');
  assert.equal((await readRow(page, 2)).name, name);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#main img, #main b, #main i, #main script').length), 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
});

// A long name without a space is cut with an ellipsis on the card and in the history, the
// whole name in its tooltip; nothing scrolls sideways.
test('a long name is cut with an ellipsis and given whole in its tooltip', async () => {
  const long = 'x'.repeat(98) + '.bin';
  const ticket = { fileName: long, remotePath: `/docs/${long}` };
  await draw(page, snapshot([job({ id: 1, ticket }), job({ id: 2, state: 'done', finishedAt: 1773000000, ticket })]));
  const seen = await page.$$eval('#main [data-job]', (rows) => rows.map((row) => {
    const name = row.querySelector('.name');
    return {
      row: row.scrollWidth - row.clientWidth,
      cut: name.scrollWidth > name.clientWidth,
      ellipsis: getComputedStyle(name).textOverflow,
      title: name.title,
    };
  }));
  const whole = { row: 0, cut: true, ellipsis: 'ellipsis', title: `/docs/${'x'.repeat(98)}.bin` };
  assert.deepEqual(seen, [whole, whole]);
});
