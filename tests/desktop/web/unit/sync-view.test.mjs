import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { assertPinned, inLocale } from './pinned.mjs';
import * as sv from '../../../../desktop/web/sync-view.js';
import * as view from '../../../../desktop/web/view.js';
import { syncViewAnswers } from '../../window/probe/sync-view-cases.js';

const svUrl = new URL('../../../../desktop/web/sync-view.js', import.meta.url).href;
const at = (y, m, d, h = 12, min = 0, s = 0) => new Date(y, m, d, h, min, s).getTime() / 1000;
const ms = (y, m, d, h = 12, min = 0, s = 0) => new Date(y, m, d, h, min, s).getTime();

test('the environment is pinned', assertPinned);

test('the rules the transfer screens share are their very functions', () => {
  for (const name of ['plural', 'countText', 'joinPath', 'dayGroup', 'whenText', 'stepPercent', 'followStep', 'stepClock']) {
    assert.equal(sv[name], view[name], name);
  }
});

test('the answers the browser and the window must give', () => {
  const golden = JSON.parse(fs.readFileSync(new URL('../fixtures/sync-view-answers.json', import.meta.url), 'utf8'));
  assert.deepEqual(syncViewAnswers(sv), golden);
});

test('localNames', () => {
  const rows = [
    [['Photos', 'photos', 'a/b'], ['Photos', 'photos (2)', 'a_b']],
    [['Photos', 'photos', 'PHOTOS'], ['Photos', 'photos (2)', 'PHOTOS (3)']],
    [['   '], ['Folder']],
    [['..'], ['Folder']],
    [['.'], ['Folder']],
    [['.', '..', 'folder'], ['Folder', 'Folder (2)', 'folder (3)']],
    [['a\u0001b'], ['a_b']],
    [['\u0000', 'x\u001fy', 'tab\there', '\u007f'], ['_', 'x_y', 'tab_here', '\u007f']],
    [['a\\b:c*d?e"f<g>h|i'], ['a_b_c_d_e_f_g_h_i']],
    [['  Reel 2  ', 'Photos (2)', 'Photos', 'Photos'], ['Reel 2', 'Photos (2)', 'Photos', 'Photos (3)']],
    [['...'], ['...']],
    [[null, 7], ['Folder', 'Folder (2)']],
    [null, []],
  ];
  for (const [labels, want] of rows) assert.deepEqual(sv.localNames(labels), want, JSON.stringify(labels));
});

test('joinPath and splitRelPath', () => {
  const joins = [
    [['C:\\Users\\ana', 'Photos'], 'C:\\Users\\ana\\Photos'],
    [['\\\\server\\share\\', 'Photos'], '\\\\server\\share\\Photos'],
    [['/home/ana/', 'Photos'], '/home/ana/Photos'],
    [['/home/ana', 'Photos'], '/home/ana/Photos'],
  ];
  for (const [args, want] of joins) assert.equal(sv.joinPath(...args), want, JSON.stringify(args));
  const splits = [
    ['a/b/c.txt', { name: 'c.txt', folder: 'a/b' }],
    ['c.txt', { name: 'c.txt', folder: '' }],
    ['a/', { name: '', folder: 'a' }],
    ['', { name: '', folder: '' }],
    [null, { name: '', folder: '' }],
  ];
  for (const [rel, want] of splits) assert.deepEqual(sv.splitRelPath(rel), want, String(rel));
});

test('sumPreviews and warningTexts', () => {
  assert.deepEqual(sv.sumPreviews([
    { toDownload: 2, downloadBytes: 100, toUpload: 1, uploadBytes: 5, alreadyInSync: 7, conflicts: 1 },
    { toDownload: 3, uploadBytes: 10 }, null,
  ]), { toDownload: 5, downloadBytes: 100, toUpload: 1, uploadBytes: 15, alreadyInSync: 7, conflicts: 1 });
  assert.deepEqual(sv.sumPreviews([]), { toDownload: 0, downloadBytes: 0, toUpload: 0, uploadBytes: 0, alreadyInSync: 0, conflicts: 0 });
  assert.deepEqual(sv.warningTexts([['not_empty', 'The folder has files.'], 'Little space left.', ['x', ''], '', null, ['only']]),
    ['The folder has files.', 'Little space left.']);
});

test('errorText', () => {
  const rows = [
    ['Error: no such file (os error 2)', 'no such file.'],
    [new Error('Error: no such file (os error 2)'), 'no such file.'],
    [{ message: 'Server not found' }, 'Server not found.'],
    ['', 'Something went wrong. Try again.'],
    [null, 'Something went wrong. Try again.'],
    [undefined, 'Something went wrong. Try again.'],
    ['Error:   ', 'Something went wrong. Try again.'],
    ['Done!', 'Done!'],
    ['Why?', 'Why?'],
    ['open sync state /x: busy (os error 16): locked (os error 11)', 'open sync state /x: busy: locked.'],
    ['  spaced  ', 'spaced.'],
    ['<b>bold</b>', '<b>bold</b>.'],
    [404, '404.'],
  ];
  for (const [failure, want] of rows) assert.equal(sv.errorText(failure), want, String(failure));
});

test('dayGroup, whenText and activityDay around midnight, the clock changes and a year\u2019s end', () => {
  const rows = [
    // just after midnight, a time just before it is yesterday
    [at(2026, 2, 10, 23, 59, 50), ms(2026, 2, 11, 0, 0, 30), 'Yesterday', /^Yesterday$/, 'Yesterday'],
    [at(2026, 2, 11, 0, 0, 10), ms(2026, 2, 11, 0, 0, 30), 'Today', /^12:00\s?AM$/u, 'Today'],
    [at(2026, 2, 11, 23, 59), ms(2026, 2, 11, 23, 59, 59), 'Today', /^11:59\s?PM$/u, 'Today'],
    // New York's spring change: Sunday had 23 hours
    [at(2026, 2, 8, 0, 30), ms(2026, 2, 9, 0, 30), 'Yesterday', /^Yesterday$/, 'Yesterday'],
    [at(2026, 2, 8, 3, 30), ms(2026, 2, 8, 23, 0), 'Today', /^3:30\s?AM$/u, 'Today'],
    [at(2026, 2, 3, 0, 0), ms(2026, 2, 9, 0, 30), 'This week', /^Tue$/, 'Tuesday, March 3'],
    [at(2026, 2, 2, 23, 0), ms(2026, 2, 9, 0, 30), 'Earlier', /^Mar 2$/, 'Monday, March 2'],
    // and the autumn one: Sunday had 25 hours
    [at(2026, 10, 1, 23, 50), ms(2026, 10, 2, 0, 10), 'Yesterday', /^Yesterday$/, 'Yesterday'],
    [at(2026, 10, 1, 1, 30), ms(2026, 10, 1, 23, 0), 'Today', /^1:30\s?AM$/u, 'Today'],
    [at(2026, 9, 27, 0, 5), ms(2026, 10, 2, 0, 10), 'This week', /^Tue$/, 'Tuesday, October 27'],
    [at(2026, 9, 26, 23, 55), ms(2026, 10, 2, 0, 10), 'Earlier', /^Oct 26$/, 'Monday, October 26'],
    // a year's end
    [at(2026, 11, 31, 23, 50), ms(2027, 0, 1, 0, 10), 'Yesterday', /^Yesterday$/, 'Yesterday'],
    [at(2026, 11, 28, 9, 0), ms(2027, 0, 1, 0, 10), 'This week', /^Mon$/, 'December 28, 2026'],
    [at(2026, 11, 24, 9, 0), ms(2027, 0, 1, 0, 10), 'Earlier', /^Dec 24, 2026$/, 'December 24, 2026'],
    [at(2027, 0, 1, 0, 0), ms(2027, 0, 1, 0, 10), 'Today', /^12:00\s?AM$/u, 'Today'],
  ];
  for (const [unix, now, group, when, day] of rows) {
    const what = `${new Date(unix * 1000).toString()} at ${new Date(now).toString()}`;
    assert.equal(sv.dayGroup(unix, now), group, what);
    assert.match(sv.whenText(unix, now), when, what);
    assert.equal(sv.activityDay(unix, now), day, what);
  }
  assert.equal(sv.whenText(null, ms(2026, 2, 11)), '');
  assert.equal(sv.activityDay(0, ms(2026, 2, 11)), '');
});

test('times and counts in another locale and zone', () => {
  const out = inLocale('de_DE.UTF-8', 'Europe/Berlin', `
    import * as sv from ${JSON.stringify(svUrl)};
    const at = (y, m, d, h, min = 0) => new Date(y, m, d, h, min).getTime() / 1000;
    const now = new Date(2026, 2, 11, 15, 0).getTime();
    console.log(JSON.stringify([
      sv.whenText(at(2026, 2, 11, 14, 14), now), sv.activityDay(at(2026, 2, 8, 1), now),
      sv.activityDay(at(2025, 9, 3, 12), now), sv.countText(1204), sv.dayGroup(Date.UTC(2026, 2, 11, 3, 30) / 1000, Date.UTC(2026, 2, 11, 5, 30)),
    ]));`);
  // 03:30 UTC on the 11th is still the 10th in New York: today in Berlin, yesterday here.
  assert.deepEqual(JSON.parse(out), ['14:14', 'Sonntag, 8. M\u00e4rz', '3. Oktober 2025', '1.204 files', 'Today']);
  assert.equal(sv.dayGroup(Date.UTC(2026, 2, 11, 3, 30) / 1000, Date.UTC(2026, 2, 11, 5, 30)), 'Yesterday');
});

test('sinceUnix', () => {
  const now = ms(2026, 2, 11, 15, 0, 0) + 500;
  const rows = [
    ['today', ms(2026, 2, 11, 0, 0) / 1000],
    ['7', Math.floor(now / 1000) - 7 * 86400],
    ['30', Math.floor(now / 1000) - 30 * 86400],
    ['x', null], ['', null], [7, null], [null, null],
  ];
  for (const [choice, want] of rows) assert.equal(sv.sinceUnix(choice, now), want, String(choice));
  // The day after the spring change began at midnight, 23 hours after the one before.
  assert.equal(sv.sinceUnix('today', ms(2026, 2, 9, 1, 0)) - sv.sinceUnix('today', ms(2026, 2, 8, 1, 0)), 23 * 3600);
});

test('shownState, syncStatus and syncDirection', () => {
  const shown = [
    ['up_to_date', true, 'syncing'], ['idle', true, 'syncing'], ['problem', true, 'problem'],
    ['paused', true, 'paused'], ['up_to_date', false, 'up_to_date'], ['syncing', false, 'syncing'],
  ];
  for (const [state, working, want] of shown) assert.equal(sv.shownState(state, working), want, `${state} ${working}`);
  const status = [
    ['syncing', 'ok', 'syncing', 'Syncing'], ['checking', 'ok', 'syncing', 'Syncing'],
    ['paused', 'stopped', 'paused', 'Paused'], ['problem', 'stopped', 'stopped', 'Sync stopped'],
    ['problem', 'attention', 'attention', 'Needs attention'], ['offline', 'ok', 'attention', 'Waiting for network'],
    ['up_to_date', 'stopped', 'ok', 'Up to date'], [undefined, undefined, 'ok', 'Up to date'],
  ];
  for (const [state, severity, tone, label] of status) {
    assert.deepEqual(sv.syncStatus(state, severity), { tone, label }, `${state} ${severity}`);
  }
  const dirs = [
    [[{ direction: 'send' }, { direction: 'receive' }], 'both'],
    [[{ direction: 'send' }, {}, null], 'send'],
    [[{ direction: 'receive' }, { direction: 'receive' }], 'receive'],
    [[{}, null], ''], [[], ''],
  ];
  for (const [rows, want] of dirs) assert.equal(sv.syncDirection(rows), want, JSON.stringify(rows));
  const labels = [['send', 'Syncing: sending to the server'], ['receive', 'Syncing: receiving from the server'],
    ['both', 'Syncing: sending and receiving'], ['', 'Syncing']];
  for (const [d, want] of labels) assert.equal(sv.syncingLabel(d), want);
});

test('chipTarget', () => {
  const a = { serverId: 'srv-a', problemCount: 0 };
  const b = { serverId: 'srv-b', problemCount: 2 };
  const rows = [
    [[a, b], 'problem', { route: 'server', serverId: 'srv-b', tab: 'problems' }],
    [[a, b], 'syncing', { route: 'all' }],
    [[a, { ...b, problemCount: 0 }], 'problem', { route: 'all' }],
    [[a, { ...a, serverId: 'srv-c', problemCount: 1 }, b], 'problem', { route: 'all' }],
    [[a], 'up_to_date', { route: 'server', serverId: 'srv-a', tab: 'folders' }],
    [[b], 'problem', { route: 'server', serverId: 'srv-b', tab: 'problems' }],
    [[], 'idle', { route: 'all' }],
  ];
  for (const [servers, tray, want] of rows) assert.deepEqual(sv.chipTarget(servers, tray), want);
});

test('priority and direction words', () => {
  for (const [p, want] of [['high', 'high'], ['send_first', 'high'], ['low', 'low'], ['normal', 'normal'], ['x', 'normal']]) {
    assert.equal(sv.priorityChoice(p), want);
  }
  for (const [d, want] of [['send', 'Send only'], ['receive', 'Receive only'], ['both', 'Two-way'], [null, 'Two-way']]) {
    assert.equal(sv.directionLabel(d), want);
  }
  assert.deepEqual(sv.directionChoices(true).map((c) => [c.value, c.label]), [
    ['both', 'Two-way'], ['send', 'Send only: this computer to the server'], ['receive', 'Receive only: the server to this computer']]);
  assert.deepEqual(sv.directionChoices(false).map((c) => c.value), ['receive']);
  assert.equal(sv.directionChangeText('both', 'both'), '');
  assert.equal(sv.directionChangeText('both', 'send'),
    'Files that are only on this computer will be sent. Nothing will be received: files that are only on the server stay there.');
  assert.equal(sv.directionChangeText('both', 'receive'),
    'Files that are only on the server will be received. Nothing will be sent: files that are only on this computer stay here.');
  assert.equal(sv.directionChangeText('send', 'both'),
    'Files that are on the server but not on this computer will be received, and files that are only here will be sent.');
});

test('canWriteFolder: the longest shared path that holds the folder decides', () => {
  const folder = { rootId: 'r1', remotePath: 'Team/Design/Logos' };
  const shares = [
    { rootId: 'r1', path: 'Team', canWrite: true },
    { rootId: 'r1', path: 'Team/Design', canWrite: false },
    { rootId: 'r1', path: 'Team/Des', canWrite: true },
    { rootId: 'r2', path: 'Team/Design/Logos', canWrite: true },
  ];
  const rows = [
    [shares, folder, false],
    [[...shares, { rootId: 'r1', path: 'Team/Design/Logos', canWrite: true }], folder, true],
    [[{ rootId: 'r1', path: '', canWrite: false }], folder, false],
    [[{ rootId: 'r1', path: '', canWrite: false }, { rootId: 'r1', path: 'Team', canWrite: true }], folder, true],
    [[{ rootId: 'r1', path: 'Other', canWrite: false }, { rootId: 'r2', path: '', canWrite: false }], folder, true],
    [[], folder, true],
  ];
  for (const [shared, f, want] of rows) assert.equal(sv.canWriteFolder(shared, f), want, JSON.stringify(shared));
});

test('folderLine and activityWord', () => {
  const now = ms(2026, 2, 11, 15, 0);
  const rows = [
    [{ doing: 'Trying again' }, 'paused', 'Paused'],
    [{ doing: 'Waiting for room on the server' }, 'syncing', 'Waiting for room on the server'],
    [{ waitingFiles: 1204 }, 'syncing', 'Syncing 1,204 files'],
    [{ waitingFiles: 1 }, 'syncing', 'Syncing 1 file'],
    [{ waitingFiles: 0, doing: null }, 'syncing', 'Syncing now'],
    [{ severity: 'stopped' }, 'problem', 'Sync is stopped until this is sorted out.'],
    [{ severity: 'attention' }, 'problem', 'Needs attention.'],
    [{}, 'up_to_date', 'Up to date'],
    [{ leftOut: 2, lastCheckedUnix: at(2026, 2, 10, 9) }, 'up_to_date', 'Up to date \u00b7 2 files left out \u00b7 last checked Yesterday'],
    [{ leftOut: 1, lastCheckedUnix: null }, 'up_to_date', 'Up to date \u00b7 1 file left out'],
  ];
  for (const [folder, shown, want] of rows) assert.equal(sv.folderLine(folder, shown, now), want, JSON.stringify(folder));
  assert.match(sv.folderLine({ lastCheckedUnix: at(2026, 2, 11, 14, 14) }, 'up_to_date', now), /^Up to date · last checked 2:14\sPM$/u);
  const words = [['received', 'Received'], ['sent', 'Sent'], ['deleted', 'Deleted'], ['conflict', 'Kept both'],
    ['failed', 'Could not sync'], ['moved', 'Changed'], ['toString', 'Changed']];
  for (const [a, want] of words) assert.equal(sv.activityWord(a), want);
});

test('cancellable and endedRows', () => {
  for (const [key, want] of [['check:fld-1', true], ['move:fld-1', true], ['preview:p1', true], ['sync:fld-1', false], [null, false]]) {
    assert.equal(sv.cancellable(key), want, String(key));
  }
  const now = 1_000_000;
  const rows = {
    'check:fld-1': { startedMs: now - 1500 },
    'check:fld-2': { startedMs: now - 2500 },
    'sync:fld-3': {},
    'sync:fld-4': {},
  };
  assert.deepEqual(sv.endedRows(rows, ['sync:fld-4'], now), ['check:fld-2', 'sync:fld-3']);
  assert.deepEqual(sv.endedRows(new Map(Object.entries(rows)), ['check:fld-2', 'sync:fld-3', 'sync:fld-4'], now), []);
  assert.deepEqual(sv.endedRows({ 'move:x': { startedMs: now - 2000 } }, [], now), ['move:x']);
});

test('progressLine, rowStep, rowShown and the step clock', () => {
  const moving = { phase: 'Uploading', activeFile: 'a.mov', filesTotal: 3, filesDone: 1, bytesTotal: 48200000000, bytesDone: 12300000000, speedBps: 1750000 };
  assert.equal(sv.progressLine(moving), '12.3 GB of 48.2 GB \u00b7 file 2 of 3 \u00b7 14 Mbit/s \u00b7 5 h 42 min left');
  assert.equal(sv.progressLine({ filesTotal: 1204, filesDone: 1204, activeFile: 'x' }), '1,204 of 1,204 files');
  assert.equal(sv.progressLine({ filesTotal: 3, filesDone: 1, activeFile: null }), '1 of 3 files');
  assert.equal(sv.progressLine({ bytesTotal: 1000, bytesDone: 1000, speedBps: 50 }), '1.0 kB of 1.0 kB');
  assert.equal(sv.progressLine({ phase: 'Listing server files' }), '');
  assert.equal(sv.rowStep(moving), null);
  assert.deepEqual(sv.rowShown(moving, null, 0), { pct: 25, line: sv.progressLine(moving) });

  // A phase step: no percent, the line and the time the phase has run.
  const listing = { phase: 'Listing server files', filesTotal: 0, bytesTotal: 0 };
  assert.deepEqual(sv.rowStep(listing), { kind: 'phase:Listing server files', done: 0, total: 0 });
  let seen = sv.followStep(null, sv.rowStep(listing), 10_000);
  assert.deepEqual(sv.rowShown(listing, seen, 55_000), { pct: null, line: '45 s' });
  const hashing = { ...listing, phase: 'Checking', filesTotal: 4, filesDone: 1 };
  seen = sv.followStep(seen, sv.rowStep(hashing), 60_000);
  assert.deepEqual(sv.rowShown(hashing, seen, 60_000 + 125_000), { pct: null, line: '1 of 4 files \u00b7 2 min 5 s' });

  // A real step of total 0: no percent, the elapsed time.
  const settle = { ...moving, bytesDone: moving.bytesTotal, step: { kind: 'settle', done: 0, total: 0 } };
  seen = sv.followStep(null, settle.step, 0);
  assert.equal(sv.stepPercent(settle.step), null);
  for (const [t, want] of [[45_000, '45 s'], [125_000, '2 min 5 s'], [4_800_000, '1 h 20 min']]) {
    assert.deepEqual(sv.rowShown(settle, seen, t), { pct: null, line: want });
  }
  // A first percent of 10, and 20 reached 30 s later: 240 s left.
  const verify = (done) => ({ ...moving, step: { kind: 'verify', done, total: 100 } });
  seen = sv.followStep(null, verify(10).step, 1_000);
  seen = sv.followStep(seen, verify(20).step, 31_000);
  assert.deepEqual(seen.first, { at: 1_000, pct: 10 });
  assert.deepEqual(sv.rowShown(verify(20), seen, 31_000), { pct: 20, line: '20% \u00b7 about 4 min left' });
  assert.deepEqual(sv.rowShown(verify(10), seen, 31_000), { pct: 10, line: '10% \u00b7 30 s' });
  assert.equal(sv.stepPercent({ done: 150, total: 100 }), 100);
});

const problem = (over) => ({
  id: 1, serverId: 'srv-a', folderId: 'fld-1', relPath: 'a.txt', kind: 'transfer_failed', severity: 'attention',
  title: 'Could not send this file', detail: 'The server did not answer.', metaJson: '{}', createdUnix: 100,
  attempts: 1, dismissedUnix: null, retryUnix: null, ...over,
});
const folders = [{ folderId: 'fld-1', label: 'Photos' }, { folderId: 'fld-2', label: 'Docs' }];

test('problemGroups: alike problems of one folder are one card', () => {
  const three = [1, 2, 3].map((id) => problem({ id, relPath: `f${id}.txt`, createdUnix: 100 + id, attempts: id }));
  const [g, ...rest] = sv.problemGroups(three, folders);
  assert.equal(rest.length, 0);
  assert.deepEqual(g.ids, [1, 2, 3]);
  assert.deepEqual(g.files.map((f) => f.relPath), ['f1.txt', 'f2.txt', 'f3.txt']);
  assert.deepEqual(g.actions, ['retry', 'leave']);
  assert.equal(g.headline, 'Could not send 3 files');
  assert.equal(g.detail, 'The server did not answer.');
  assert.equal(g.folderLabel, 'Photos');
  assert.equal(g.attempts, 3);
  assert.equal(g.latestUnix, 103);
  assert.equal(g.trying, false);
  assert.equal(g.perFileDetail, false);
  assert.equal(sv.problemGroups(three.map((p) => ({ ...p, detail: `Detail ${p.id}` })), folders).length, 3);
  assert.equal(sv.problemGroups(three.map((p) => ({ ...p, folderId: `fld-${p.id}` })), folders).length, 3);
  assert.equal(sv.problemGroups([...three, problem({ id: 4, retryUnix: 5 })], folders)[0].trying, true);
  // Many reasons in one folder, met again after the first twenty, still find their card.
  const many = [];
  for (let id = 0; id < 60; id += 1) many.push(problem({ id, detail: `Detail ${id % 20}`, title: id % 40 < 20 ? 'A this file' : 'B this file' }));
  const cards = sv.problemGroups(many, folders);
  assert.equal(cards.length, 40);
  assert.deepEqual(cards.find((c) => c.ids.includes(25)).ids, [25]);
  assert.deepEqual(cards.find((c) => c.ids.includes(5)).ids, [5, 45]);
  assert.equal(cards.find((c) => c.ids.includes(45)).headline, 'A 2 files');
  // A title holding the joining bar makes no two reasons one.
  const bars = sv.problemGroups([problem({ id: 1, title: 'a|b', detail: 'c' }), problem({ id: 2, title: 'a', detail: 'b|c' })], folders);
  assert.equal(bars.length, 2);
  assert.deepEqual(bars.map((g) => g.key).sort(), ['now|fld-1|transfer_failed|a|b|c', 'now|fld-1|transfer_failed|a|b|c']);
  assert.equal(sv.problemGroups([problem({ relPath: null, id: 7 })], folders)[0].key, 'now|fld-1|transfer_failed|7');
  assert.equal(sv.problemGroups([problem({ relPath: null, id: 7 }), problem({ id: 8, title: '7', detail: '' })], folders).length, 2);
  assert.equal(sv.problemGroups([problem({ kind: 'conflict', dismissedUnix: null, folderId: null })], folders)[0].key, 'now||conflict|');
});

test('problemGroups: left out, headlines and details', () => {
  const left = sv.problemGroups([
    problem({ id: 1, kind: 'conflict', dismissedUnix: 50 }),
    problem({ id: 2, dismissedUnix: 50 }),
    problem({ id: 3, kind: 'damaged_here', title: 'Damaged here', dismissedUnix: 50 }),
  ], folders);
  assert.deepEqual(left.map((g) => [g.leftOut, g.kind, g.actions]), [[true, 'transfer_failed', ['retry']], [true, 'damaged_here', ['repair']]]);

  const folder = problem({ id: 9, relPath: null, title: 'This folder could not be read', detail: 'd' });
  const headlines = [
    [[problem({ title: 'Could not send this file' })], 'Could not send this file'],
    [[problem({ id: 1, title: 'Could not send this file or this folder' }), problem({ id: 2, title: 'Could not send this file or this folder' })],
      'Could not send 2 files or 2 folders'],
    [[folder], 'This folder could not be read'],
    [[1, 2].map((id) => problem({ id, kind: 'conflict', severity: 'attention', title: 't' })), 'Both copies of 2 files were kept'],
    [[problem({ kind: 'conflict', title: 't' })], 'Both copies of a file were kept'],
    [[problem({ kind: 'symlink_skipped' })], '1 link is not synced'],
    [[1, 2].map((id) => problem({ id, kind: 'symlink_skipped' })), '2 links are not synced'],
    [[problem({ kind: 'invalid_filename' })], '1 name cannot be synced'],
    [Array.from({ length: 1204 }, (_, id) => problem({ id, kind: 'invalid_filename' })), '1,204 names cannot be synced'],
    [[problem({ kind: 'case_clash' })], '1 name differs from another only by capital letters'],
    [[1, 2].map((id) => problem({ id, kind: 'case_clash' })), '2 names differ from another only by capital letters'],
    [[1, 2].map((id) => problem({ id, kind: 'different', title: 'The copies differ' })), 'The copies differ: 2 files'],
    [[problem({ kind: 'damaged_on_server', title: 'Damaged on the server' })], 'Damaged on the server: 1 file'],
  ];
  for (const [rows, want] of headlines) assert.equal(sv.problemGroups(rows, folders)[0].headline, want, want);

  const details = [
    [[1, 2].map((id) => problem({ id, kind: 'conflict' })),
      'Each of these files changed on this computer and on the server at the same time. Your copy was saved beside the server\u2019s.', true],
    [[1, 2].map((id) => problem({ id, kind: 'invalid_filename' })), 'Rename them and they sync. Show files says what is wrong with each name.', true],
    [[1, 2].map((id) => problem({ id, kind: 'case_clash' })), 'Rename them and they sync. Show files says what is wrong with each name.', true],
    [[problem({ kind: 'case_clash', detail: 'Only one' })], 'Only one', true],
    [[1, 2].map((id) => problem({ id, kind: 'in_use', detail: 'Close it.' })), 'Close it.', false],
  ];
  for (const [rows, want, perFile] of details) {
    const [g] = sv.problemGroups(rows, folders);
    assert.equal(g.detail, want);
    assert.equal(g.perFileDetail, perFile);
  }
});

test('problemGroups: every action rule, in its order', () => {
  const rows = [
    [problem({ kind: 'transfer_failed', dismissedUnix: 1 }), ['retry']],
    [problem({ kind: 'different', dismissedUnix: 1 }), ['repair']],
    [problem({ kind: 'safety_stop', relPath: null, severity: 'stopped' }), ['allow', 'gotit']],
    [problem({ kind: 'conflict' }), ['gotit']],
    [problem({ kind: 'symlink_skipped' }), ['gotit']],
    [problem({ kind: 'folder_missing', relPath: null, severity: 'stopped' }), ['retry']],
    [problem({ kind: 'revoked', relPath: null, folderId: null, severity: 'stopped' }), ['sync']],
    [problem({ kind: 'damaged_here' }), ['repair', 'leave']],
    [problem({ kind: 'damaged_on_server' }), ['repair', 'leave']],
    ...['transfer_failed', 'permission_denied', 'disk_full', 'quota_full', 'in_use'].map((kind) => [problem({ kind }), ['retry', 'leave']]),
    [problem({ kind: 'invalid_filename' }), ['leave']],
    [problem({ kind: 'case_clash' }), ['leave']],
  ];
  for (const [p, want] of rows) assert.deepEqual(sv.problemGroups([p], folders)[0].actions, want, p.kind);
  assert.equal(sv.isFinding('different'), true);
  assert.equal(sv.isFinding('conflict'), false);
});

test('problemGroups: stopped first, notices last, newest first within a rank, left out after', () => {
  const rows = [
    problem({ id: 1, kind: 'conflict', createdUnix: 900 }),
    problem({ id: 2, kind: 'in_use', createdUnix: 100 }),
    problem({ id: 3, kind: 'disk_full', severity: 'stopped', createdUnix: 50, relPath: null, folderId: 'fld-2' }),
    problem({ id: 4, kind: 'in_use', createdUnix: 500, folderId: 'fld-2' }),
    problem({ id: 5, kind: 'in_use', createdUnix: 999, dismissedUnix: 1 }),
    problem({ id: 6, kind: 'symlink_skipped', createdUnix: 950 }),
    problem({ id: 7, kind: 'permission_denied', createdUnix: 999, dismissedUnix: 1 }),
  ];
  const groups = sv.problemGroups(rows, folders);
  assert.deepEqual(groups.map((g) => g.ids), [[3], [4], [2], [6], [1], [5], [7]]);
  assert.deepEqual(groups.map((g) => g.folderLabel), ['Docs', 'Docs', 'Photos', 'Photos', 'Photos', 'Photos', 'Photos']);
  assert.equal(sv.problemGroups([problem({ folderId: 'fld-gone' })], folders)[0].folderLabel, '');
  assert.deepEqual(sv.problemGroups([], folders), []);
});

test('triedText', () => {
  const now = ms(2026, 2, 11, 15, 0);
  const group = { trying: false, leftOut: false, actions: ['retry', 'leave'], attempts: 3, latestUnix: at(2026, 2, 10, 9) };
  const nowUnix = now / 1000;
  const rows = [
    [{ ...group, trying: true }, null, 'Trying again now\u2026'],
    [{ ...group, leftOut: true }, null, ''],
    [{ ...group, actions: ['leave'] }, null, ''],
    [group, null, 'Tried 3 times \u00b7 last at Yesterday'],
    [{ ...group, attempts: 1 }, null, 'Last at Yesterday'],
    [group, nowUnix + 60, 'Tried 3 times \u00b7 last at Yesterday \u00b7 Tarlume tries again within a minute'],
    [group, nowUnix + 150, 'Tried 3 times \u00b7 last at Yesterday \u00b7 Tarlume tries again in about 3 minutes'],
    [{ ...group, attempts: 1, latestUnix: 0 }, nowUnix - 30, 'Tarlume tries again within a minute'],
    [{ ...group, attempts: 1, latestUnix: 0 }, nowUnix + 1204 * 60, 'Tarlume tries again in about 1,204 minutes'],
  ];
  for (const [g, next, want] of rows) assert.equal(sv.triedText(g, next, now), want, `${JSON.stringify(g)} ${next}`);
});

test('checkLines', () => {
  const one = { matching: 1, waiting: 1, damagedHere: 1, damagedOnServer: 1, different: 1, notCompared: 1, filesChecked: 6, mismatches: 3 };
  assert.deepEqual(sv.checkLines(one), [
    { key: 'matching', tone: 'ok', text: '1 file matches' },
    { key: 'waiting', tone: 'syncing', text: '1 file changed since the last sync and is syncing now' },
    { key: 'damagedHere', tone: 'attention', text: '1 file is damaged on this computer' },
    { key: 'damagedOnServer', tone: 'attention', text: '1 file is damaged on the server' },
    { key: 'different', tone: 'attention', text: '1 file differs, and nothing says which copy is right' },
    { key: 'notCompared', tone: 'paused', text: '1 file could not be compared: the server has no checksum for it yet' },
  ]);
  const many = { matching: 1204, waiting: 2, damagedHere: 3, damagedOnServer: 4, different: 5, notCompared: 6 };
  assert.deepEqual(sv.checkLines(many).map((l) => l.text), [
    '1,204 files match',
    '2 files changed since the last sync and are syncing now',
    '3 files are damaged on this computer',
    '4 files are damaged on the server',
    '5 files differ, and nothing says which copy is right',
    '6 files could not be compared: the server has no checksum for them yet',
  ]);
  assert.deepEqual(sv.checkLines({ matching: 0, waiting: 0, different: 2 }).map((l) => l.key), ['different']);
  assert.deepEqual(sv.checkLines({}), []);
});

test('spaceBar', () => {
  const rows = [
    [[1000, 100, 50], { unlimited: false, fits: true, tone: 'attention', usedPct: 90, addedPct: 5 }],
    [[1000, 100, 150], { unlimited: false, fits: false, tone: 'stopped', usedPct: 90, addedPct: 10 }],
    [[1000, 100, 100], { unlimited: false, fits: true, tone: 'attention', usedPct: 90, addedPct: 10 }],
    [[1000, 600, 400], { unlimited: false, fits: true, tone: 'ok', usedPct: 40, addedPct: 40 }],
    [[1000, 1500, 0], { unlimited: false, fits: true, tone: 'ok', usedPct: 0, addedPct: 0 }],
    [[0, 100, 50], { unlimited: true, fits: true, tone: 'ok', usedPct: 0, addedPct: 0 }],
    [[-1, 0, 50], { unlimited: true, fits: true, tone: 'ok', usedPct: 0, addedPct: 0 }],
  ];
  for (const [args, want] of rows) assert.deepEqual(sv.spaceBar(...args), want, JSON.stringify(args));
});

test('syncProtocol, syncProtocolSave and fastestSoFar', () => {
  const fixed = { transport: 'tcp', lanes: 4, autoUpdate: false, bestBps: 940e6, lanesUsed: 4 };
  const auto = { transport: 'udp', lanes: 0, autoUpdate: true, bestBps: 9.2e9, lanesUsed: 8 };
  assert.equal(sv.syncProtocol(fixed), 'tcp');
  assert.equal(sv.syncProtocol(auto), 'auto');
  assert.equal(sv.syncProtocol(null), 'auto');
  assert.equal(sv.syncProtocolSave(fixed, 'tcp'), null);
  assert.equal(sv.syncProtocolSave(auto, 'auto'), null);
  assert.equal(sv.syncProtocolSave(null, 'auto'), null);
  assert.deepEqual(sv.syncProtocolSave(fixed, 'auto'), { transport: 'auto', lanes: 4, autoUpdate: true });
  assert.deepEqual(sv.syncProtocolSave(auto, 'https'), { transport: 'https', lanes: 0, autoUpdate: false });
  assert.deepEqual(sv.syncProtocolSave(null, 'udp'), { transport: 'udp', lanes: 0, autoUpdate: false });
  assert.equal(sv.fastestSoFar(auto), 'Fastest so far: Tarlume UDP, 9.2 Gbit/s, 8 lanes');
  assert.equal(sv.fastestSoFar(fixed), 'Fastest so far: 940 Mbit/s, 4 lanes');
  assert.equal(sv.fastestSoFar({ ...auto, transport: 'auto', lanesUsed: 0 }), 'Fastest so far: 9.2 Gbit/s');
  assert.equal(sv.fastestSoFar({ ...auto, bestBps: 0 }), '');
  assert.equal(sv.fastestSoFar(null), '');
});

const DEFAULT_LIMITS = {
  maxUploadBps: null, maxDownloadBps: null,
  schedule: { enabled: false, startHour: 9, endHour: 17, daysMask: 31, uploadBps: null, downloadBps: null },
  slowLinkThresholdBps: null, slowLinkMaxFileBytes: null,
  monthlyBudget: { enabled: false, limitBytes: 536870912000, resetDay: 1 },
  growingFileSettleMs: 0,
};
const form = (over) => ({ upload: '', download: '', onlyBetween: false, startHour: 9, endHour: 17, slow: '', budgetGb: '', ...over });

test('limitsFromForm', () => {
  const between = sv.limitsFromForm(form({ upload: '50', download: '', onlyBetween: true, startHour: '22', endHour: 6 }), DEFAULT_LIMITS);
  assert.equal(JSON.stringify(between),
    '{"maxUploadBps":null,"maxDownloadBps":null,"schedule":{"enabled":true,"startHour":22,"endHour":6,"daysMask":127,'
    + '"uploadBps":6250000,"downloadBps":null},"slowLinkThresholdBps":null,"slowLinkMaxFileBytes":null,'
    + '"monthlyBudget":{"enabled":false,"limitBytes":0,"resetDay":1},"growingFileSettleMs":0}');
  const off = sv.limitsFromForm(form({ onlyBetween: true }), null);
  assert.equal(off.schedule.enabled, false);
  assert.equal(off.growingFileSettleMs, 2000);
  assert.equal(off.monthlyBudget.resetDay, 1);
  const plain = sv.limitsFromForm(form({ upload: ' 2.5 ', download: '1000', slow: '4', budgetGb: '537', startHour: 24, endHour: '7.5' }),
    { monthlyBudget: { resetDay: 0 }, growingFileSettleMs: 5000 });
  assert.deepEqual(plain, {
    maxUploadBps: 312500, maxDownloadBps: 125000000,
    schedule: { enabled: false, startHour: 9, endHour: 17, daysMask: 127, uploadBps: null, downloadBps: null },
    slowLinkThresholdBps: 500000, slowLinkMaxFileBytes: 100000000,
    monthlyBudget: { enabled: true, limitBytes: 537000000000, resetDay: 0 },
    growingFileSettleMs: 5000,
  });
  for (const bad of ['0', '-5', 'x', 'Infinity', '', '   ', null]) {
    assert.equal(sv.limitsFromForm(form({ upload: bad }), null).maxUploadBps, null, String(bad));
  }
  assert.equal(sv.limitsFromForm(form({ startHour: '', endHour: -1 }), null).schedule.startHour, 9);
  assert.equal(sv.limitsFromForm(form({ startHour: '0', endHour: 23 }), null).schedule.startHour, 0);
});

test('limitsForm', () => {
  assert.deepEqual(sv.limitsForm(DEFAULT_LIMITS), form({}));
  assert.equal(sv.limitsForm({ monthlyBudget: { enabled: true, limitBytes: 500 * 2 ** 30, resetDay: 1 } }).budgetGb, '537');
  assert.deepEqual(sv.limitsForm({
    maxUploadBps: null, maxDownloadBps: null,
    schedule: { enabled: true, startHour: 22, endHour: 6, daysMask: 31, uploadBps: 6250000, downloadBps: 1000 },
    slowLinkThresholdBps: 0,
  }), form({ upload: '50', download: '1', onlyBetween: true, startHour: 22, endHour: 6 }));
  assert.deepEqual(sv.limitsForm({
    maxUploadBps: 312500, maxDownloadBps: 0,
    schedule: { enabled: true, startHour: 8, endHour: 18, daysMask: 31, uploadBps: 6250000, downloadBps: null },
    slowLinkThresholdBps: 500000,
  }), form({ upload: '3', download: '', startHour: 8, endHour: 18, slow: '4' }));
  assert.deepEqual(sv.limitsForm(null), form({}));
});

// Records the Settings tab reads and saves again; each round trip is written for the
// strict reader's test (tests/desktop/web/limits_round_trip_test.cc) when CTest names a file.
const ROUND_TRIPS = [
  DEFAULT_LIMITS,
  {},
  { ...DEFAULT_LIMITS, maxUploadBps: 1000000, maxDownloadBps: 6250000, slowLinkThresholdBps: 250000, slowLinkMaxFileBytes: 100000000, growingFileSettleMs: 5000 },
  { ...DEFAULT_LIMITS, schedule: { enabled: true, startHour: 22, endHour: 6, daysMask: 31, uploadBps: 6250000, downloadBps: null } },
  { ...DEFAULT_LIMITS, schedule: { enabled: true, startHour: 30, endHour: 255, daysMask: 255, uploadBps: null, downloadBps: 125000000000 } },
  { ...DEFAULT_LIMITS, monthlyBudget: { enabled: true, limitBytes: 500 * 2 ** 30, resetDay: 31 } },
  { ...DEFAULT_LIMITS, monthlyBudget: { enabled: true, limitBytes: 1, resetDay: 0 }, growingFileSettleMs: 2000 },
];

test('limitsForm then limitsFromForm: all seven keys, in order, for the strict reader', () => {
  const lines = ROUND_TRIPS.map((old) => JSON.stringify(sv.limitsFromForm(sv.limitsForm(old), old)));
  const keys = ['maxUploadBps', 'maxDownloadBps', 'schedule', 'slowLinkThresholdBps', 'slowLinkMaxFileBytes', 'monthlyBudget', 'growingFileSettleMs'];
  for (const line of lines) assert.deepEqual(Object.keys(JSON.parse(line)), keys);
  const again = lines.map((line) => JSON.parse(line)).map((l) => JSON.stringify(sv.limitsFromForm(sv.limitsForm(l), l)));
  // The second trip changes nothing beyond the first's daysMask (every day) and rounding.
  assert.deepEqual(again, lines);
  assert.equal(JSON.parse(lines[1]).growingFileSettleMs, 2000);
  assert.equal(JSON.parse(lines[5]).monthlyBudget.limitBytes, 537000000000);
  const out = process.env.TARLUME_PAGE_LIMITS_OUT;
  if (out) fs.writeFileSync(out, `${lines.join('\n')}\n`);
});
