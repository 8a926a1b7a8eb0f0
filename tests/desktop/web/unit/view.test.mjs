import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertPinned, inLocale, ZONE } from './pinned.mjs';
import * as v from '../../../../desktop/web/view.js';

const viewUrl = new URL('../../../../desktop/web/view.js', import.meta.url).href;
const dl = (more = {}) => ({ direction: 'download', fileName: 'reel.mov', remotePath: 'in/reel.mov', host: 'files.example.com', ...more });
const up = (more = {}) => ({ direction: 'upload', fileName: 'cut.mov', remotePath: 'cut.mov', host: 'files.example.com', ...more });
const folderUp = (more = {}) => up({ folder: true, rootName: 'Projects', remotePath: 'Reel 2', fileName: '', ...more });
const set = (more = {}) => dl({ set: true, ...more });

test('the environment is pinned', assertPinned);

test('plural and countText', () => {
  assert.equal(v.plural(1, 'lane'), '1 lane');
  assert.equal(v.plural(3, 'lane'), '3 lanes');
  assert.equal(v.plural(0, 'lane'), '0 lanes');
  assert.equal(v.plural(1204, 'file'), '1,204 files');
  assert.equal(v.countText(1), '1 file');
  assert.equal(v.countText(0), '0 files');
  assert.equal(v.countText(1204), '1,204 files');
  assert.equal(v.countText([{}, {}]), '2 files');
  assert.equal(v.countText(null), '0 files');
});

test('counts take the user\u2019s grouping', () => {
  const out = inLocale('de_DE.UTF-8', 'Europe/Berlin',
    `import { countText, plural } from ${JSON.stringify(viewUrl)}; console.log(countText(1204) + '|' + plural(12000, 'lane'))`);
  assert.equal(out, '1.204 files|12.000 lanes');
});

test('joinPath', () => {
  const rows = [
    [['/home/ana', 'a.txt'], '/home/ana/a.txt'], [['/home/ana/', 'a.txt'], '/home/ana/a.txt'],
    [['C:\\Users\\ana', 'a.txt'], 'C:\\Users\\ana\\a.txt'], [['C:\\Users\\ana\\', 'a.txt'], 'C:\\Users\\ana\\a.txt'],
    [['C:\\mixed/dir', 'a.txt'], 'C:\\mixed/dir/a.txt'], [['/', 'a.txt'], '/a.txt'],
    [['', 'a.txt'], 'a.txt'], [[null, 'a.txt'], 'a.txt'],
  ];
  for (const [args, want] of rows) assert.equal(v.joinPath(...args), want, JSON.stringify(args));
});

test('destination and jobName', () => {
  assert.equal(v.destination(folderUp()), 'Projects \u203a Reel 2');
  assert.equal(v.destination(folderUp({ remotePath: '/a//b/' })), 'Projects \u203a a \u203a b');
  assert.equal(v.destination(folderUp({ rootName: '', remotePath: 'a' })), 'a');
  assert.equal(v.destination(folderUp({ rootName: '', remotePath: '' })), 'the top folder');
  assert.equal(v.destination(null), 'the top folder');
  const rows = [
    [{ ticket: dl(), receive: { send: { name: 'Quarterly' } } }, 'Quarterly'],
    [{ ticket: dl(), receive: { send: {} } }, 'Files'],
    [{ ticket: folderUp() }, 'Projects \u203a Reel 2'],
    [{ ticket: dl() }, 'reel.mov'],
    [{ ticket: dl({ fileName: '' }) }, 'in/reel.mov'],
    [{}, ''], [null, ''],
  ];
  for (const [j, want] of rows) assert.equal(v.jobName(j), want);
});

test('sendTo', () => {
  assert.equal(v.sendTo({ send: { ownerName: 'Ana', branding: { companyName: 'Acme' } } }, 'h'), 'Ana');
  assert.equal(v.sendTo({ send: { ownerName: '', branding: { companyName: 'Acme' } } }, 'h'), 'Acme');
  assert.equal(v.sendTo({ send: {} }, 'files.example.com'), 'files.example.com');
  assert.equal(v.sendTo(null, undefined), '');
});

test('logoFor admits only base64 images of the five types', () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const rows = [
    [[{ logo: png }, false], png],
    [[{ logo: 'data:image/jpeg;base64,AAAA' }, false], 'data:image/jpeg;base64,AAAA'],
    [[{ logo: 'data:image/gif;base64,AAAA' }, false], 'data:image/gif;base64,AAAA'],
    [[{ logo: 'data:image/webp;base64,AAAA' }, false], 'data:image/webp;base64,AAAA'],
    [[{ logo: 'data:image/svg+xml;base64,AAAA' }, false], 'data:image/svg+xml;base64,AAAA'],
    [[{ logo: 'DATA:IMAGE/PNG;BASE64,AAAA' }, false], 'DATA:IMAGE/PNG;BASE64,AAAA'],
    [[{ logo: png, logoDark: 'data:image/webp;base64,BBBB' }, true], 'data:image/webp;base64,BBBB'],
    [[{ logo: png, logoDark: '' }, true], png],
    [[{ logo: png, logoDark: 'data:image/webp;base64,BBBB' }, false], png],
    [[{ logo: 'data:text/plain;base64,AAAA' }, false], ''],
    [[{ logo: 'data:image/svg+xml,<svg onload=alert(1)>' }, false], ''],
    [[{ logo: 'data:image/bmp;base64,AAAA' }, false], ''],
    [[{ logo: 'http://evil.example/logo.png' }, false], ''],
    [[{ logo: 'https://evil.example/logo.png' }, false], ''],
    [[{ logo: ' data:image/png;base64,AAAA' }, false], ''],
    [[null, true], ''], [[{ logo: 5 }, false], ''],
  ];
  for (const [args, want] of rows) assert.equal(v.logoFor(...args), want, JSON.stringify(args));
});

test('accentOf', () => {
  const rows = [['#1f4fD1', '#1f4fD1'], ['#fff', ''], ['1f4fd1', ''], ['#1f4fd1 ', ''], ['#1f4fdz', ''],
    ['red', ''], [null, '']];
  for (const [a, want] of rows) assert.equal(v.accentOf({ accent: a }), want, String(a));
  assert.equal(v.accentOf(undefined), '');
});

test('fileShares', () => {
  const files = [{ path: 'a', size: 100 }, { path: 'empty', size: 0 }, { path: 'b', size: 200 }];
  const share = (state, done, leadBytes = 10) =>
    v.fileShares({ state, done, leadBytes, files }).map((f) => f.pct);
  assert.deepEqual(share('running', 0), [0, 0, 0]);
  assert.deepEqual(share('running', 60), [50, 0, 0]);
  assert.deepEqual(share('running', 110), [100, 100, 0]);
  assert.deepEqual(share('running', 210), [100, 100, 50]);
  assert.deepEqual(share('running', 9999), [100, 100, 100]);
  assert.deepEqual(share('paused', 5), [0, 0, 0]);
  assert.deepEqual(share('done', 0), [100, 100, 100]);
  assert.deepEqual(v.fileShares({ state: 'done', files: [{ path: 'e', size: 0 }] }),
    [{ path: 'e', size: 0, pct: 100 }]);
  assert.deepEqual(v.fileShares({ state: 'running', done: 60, files }).map((f) => f.pct), [60, 0, 0]);
  assert.deepEqual(v.fileShares({ state: 'running', done: 100, files }).map((f) => f.pct), [100, 100, 0]);
  assert.deepEqual(v.fileShares(null), []);
  assert.deepEqual(v.fileShares({ files: [null, { size: 'x' }] }), [{ path: '', size: 0, pct: 100 }, { path: '', size: 0, pct: 100 }]);
});

test('clashSides', () => {
  const at = Date.UTC(2026, 2, 4, 15, 5) / 1000; // 10:05 in New York
  const c = { path: 'a', localBytes: 12345, localModified: at, remoteBytes: 999, remoteModified: '2026-03-05T15:05:00Z' };
  assert.deepEqual(v.clashSides(c), {
    mine: '12.3 kB \u00b7 changed Mar 4, 2026, 10:05\u202fAM'.replace('\u202f', sepOf()),
    theirs: '999 B \u00b7 changed Mar 5, 2026, 10:05\u202fAM'.replace('\u202f', sepOf()),
    newer: 'theirs',
  });
  const sides = v.clashSides({ localBytes: 1, localModified: at, remoteBytes: null, remoteModified: null }, (n) => `${n} bytes`);
  assert.equal(sides.theirs, 'Not shown');
  assert.equal(sides.newer, null);
  assert.match(sides.mine, /^1 bytes \u00b7 changed /);
  assert.equal(v.clashSides({ localBytes: 5, localModified: null, remoteModified: 'not a date' }).theirs, 'Not shown');
  assert.equal(v.clashSides({ localBytes: 5, localModified: null }).mine, '5 B');
  assert.equal(v.clashSides({ localModified: at, remoteModified: new Date(at * 1000).toISOString() }).newer, null);
  assert.equal(v.clashSides({ localModified: at + 60, remoteModified: new Date(at * 1000).toISOString() }).newer, 'mine');
  assert.deepEqual(v.clashSides(null), { mine: 'Not shown', theirs: 'Not shown', newer: null });
});

// The blank that the locale's data puts before AM or PM (a narrow one in newer data).
function sepOf() {
  const t = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(new Date(2026, 0, 1, 10, 5));
  return t.slice(5, 6);
}

test('sameText', () => {
  const rows = [
    [{ ticket: set(), same: ['a'] }, '1 file was already in that folder and identical, so it was not replaced.'],
    [{ ticket: set(), same: ['a', 'b'] }, '2 files were already in that folder and identical, so they were not replaced.'],
    [{ ticket: dl(), same: ['a'] }, 'Already in that folder and identical, so it was not downloaded again.'],
    [{ ticket: up(), same: ['a'] }, 'Already on the server and identical, so it was not sent again.'],
    [{ ticket: folderUp(), same: ['a'] }, '1 file was already on the server and identical, so it was not sent again.'],
    [{ ticket: folderUp(), same: Array(1204).fill('x') }, '1,204 files were already on the server and identical, so they were not sent again.'],
    [{ ticket: dl(), same: [] }, ''], [{ ticket: dl() }, ''], [null, ''],
  ];
  for (const [j, want] of rows) assert.equal(v.sameText(j), want);
});

test('laterQuestion and laterText', () => {
  const clash = { path: 'a' };
  const q = [
    [{ state: 'running', clashes: [clash], later: ['a'] }, 'The server already has a different file with this name. Everything else is being sent now; choose whenever you like.'],
    [{ state: 'paused', clashes: [clash, clash], later: ['a'] }, 'The server already has different files with 2 of these names. The rest is paused; choose whenever you like.'],
    [{ state: 'running', clashes: [clash], later: ['a'], firstDone: true }, ''],
    [{ state: 'running', clashes: [], later: ['a'] }, ''],
    [{ state: 'running', clashes: [clash], later: [] }, ''],
    [{ state: 'failed', clashes: [clash], later: ['a'] }, ''],
    [null, ''],
  ];
  for (const [j, want] of q) assert.equal(v.laterQuestion(j), want);
  const t = [
    [{ state: 'running', later: ['a'], comparing: true }, 'Comparing 1 file already on the server with yours while the rest is sent.'],
    [{ state: 'running', later: ['a', 'b'], comparing: true }, 'Comparing 2 files already on the server with yours while the rest is sent.'],
    [{ state: 'running', later: ['a', 'b'], replace: ['b'] }, '1 file already on the server is replaced once the rest is across.'],
    [{ state: 'running', later: ['a', 'b'], replace: ['a', 'b', 'c'] }, '2 files already on the server are replaced once the rest is across.'],
    [{ state: 'running', later: ['a'], replace: ['c'] }, ''],
    [{ state: 'running', later: ['a'], replace: ['a'], clashes: [clash] }, ''],
    [{ state: 'paused', later: ['a'], replace: ['a'] }, ''],
    [{ state: 'running', later: [] }, ''], [undefined, ''],
  ];
  for (const [j, want] of t) assert.equal(v.laterText(j), want);
});

test('keptText', () => {
  const rows = [
    [{ ticket: up(), notAllowed: ['docs/plan.pdf'] }, 'You may not replace docs/plan.pdf on the server, so it was kept as it is.'],
    [{ ticket: folderUp(), notAllowed: ['a', 'b'], keep: ['c'] }, 'You may not replace 2 of these files on the server, so they were kept as they are.'],
    [{ ticket: up(), keep: ['a'] }, ''],
    [{ ticket: dl(), keep: ['a'] }, ''],
    [{ ticket: folderUp(), keep: [] }, ''],
    [{ ticket: folderUp(), keep: ['a'] }, '1 file already on the server was kept as it is.'],
    [{ ticket: folderUp(), keep: ['a', 'b'] }, '2 files already on the server were kept as they are.'],
    [{ ticket: set(), keep: ['a'] }, '1 file already in that folder was kept as it is.'],
    [{ ticket: set(), keep: ['a', 'b', 'c'] }, '3 files already in that folder were kept as they are.'],
    [null, ''],
  ];
  for (const [j, want] of rows) assert.equal(v.keptText(j), want);
});

test('resumeText', () => {
  const tail = 'after the transfer first started.';
  const rows = [[0, 'a day'], [undefined, 'a day'], [-3, 'a day'], [1, 'an hour'], [24, 'a day'],
    [36, '36 hours'], [48, '2 days'], [72, '3 days'], [2, '2 hours']];
  for (const [h, span] of rows) {
    assert.equal(v.resumeText('Resume', h), `Resume continues with the same link, for up to ${span} ${tail}`);
  }
});

test('nextStep', () => {
  const pasted = (name) => `This link cannot be used again. Paste a new link for ${name} below, and it continues here from what already arrived.`;
  const rows = [
    [{ state: 'paused', resumableHere: true, ticket: dl({ resumeHours: 48 }) },
      { action: 'here', label: 'Resume', hint: 'Resume continues with the same link, for up to 2 days after the transfer first started.' }],
    [{ state: 'failed', resumableHere: true, ticket: dl() },
      { action: 'here', label: 'Retry', hint: 'Retry continues with the same link, for up to a day after the transfer first started.' }],
    [{ state: 'paused', receive: { send: {} }, retryAt: 'files.example.com', ticket: up() },
      { action: null, label: 'Resume', hint: 'To send the rest, open the link again from the email or page you got it from, and choose Send with Tarlume Desktop.' }],
    [{ state: 'failed', retryAt: 'files.example.com', waitingForLink: true, ticket: folderUp() },
      { action: 'page', label: 'Open the page again', hint: 'Waiting for the new link. On files.example.com in your browser, choose Tarlume Desktop, and this continues here by itself.' }],
    [{ state: 'paused', retryAt: 'files.example.com', waitingForLink: true, ticket: dl() },
      { action: 'page', label: 'Open the page again', hint: 'Waiting for the new link. On files.example.com in your browser, choose Open in Tarlume Desktop, and this continues here by itself.' }],
    [{ state: 'failed', retryAt: 'files.example.com', ticket: folderUp() },
      { action: 'page', label: 'Get a new link', hint: 'This link cannot be used again. Get a new link opens the folder, with Upload ready, on files.example.com. Choose Tarlume Desktop there, and this continues here by itself.' }],
    [{ state: 'failed', retryAt: 'files.example.com', ticket: up() },
      { action: 'page', label: 'Get a new link', hint: 'This link cannot be used again. Get a new link opens the page this link came from, with the same files chosen, on files.example.com. Choose Open in Tarlume Desktop there, and this continues here by itself.' }],
    [{ state: 'paused', ticket: dl() }, { action: null, label: 'Resume', hint: pasted('reel.mov') }],
    [{ state: 'failed', ticket: folderUp() }, { action: null, label: 'Retry', hint: pasted('Projects \u203a Reel 2') }],
    [null, { action: null, label: 'Retry', hint: pasted('') }],
  ];
  for (const [j, want] of rows) assert.deepEqual(v.nextStep(j), want);
});

const job = (id, state, startedAt, more = {}) => ({ id, state, startedAt, ...more });

test('sortJobs, splitJobs, finished and removable', () => {
  const jobs = [
    job(1, 'done', 100), job(2, 'queued', 300), job(3, 'running', 50), job(4, 'queued', 200),
    job(5, 'failed', 400), job(6, 'paused', 500), job(7, 'cancelled', 600), job(8, 'queued', 200),
    job(9, 'running', 60), job(10, 'done', 100),
  ];
  const copy = jobs.slice();
  assert.deepEqual(v.sortJobs(jobs).map((j) => j.id), [9, 3, 4, 8, 2, 6, 5, 7, 10, 1]);
  assert.deepEqual(jobs, copy, 'the list itself stays as it was');
  const { active, history } = v.splitJobs(jobs);
  assert.deepEqual(active.map((j) => j.id), [9, 3, 4, 8, 2, 6, 5]);
  assert.deepEqual(history.map((j) => j.id), [7, 10, 1]);
  assert.deepEqual(v.sortJobs(null), []);
  assert.deepEqual(v.sortJobs([null, job(1, 'done', 1)]).map((j) => j.id), [1]);
  const states = ['running', 'queued', 'paused', 'failed', 'done', 'cancelled'];
  assert.deepEqual(states.map((s) => v.finished({ state: s })), [false, false, false, false, true, true]);
  assert.deepEqual(states.map((s) => v.removable({ state: s })), [false, false, true, true, true, true]);
});

test('queuePosition, queuedText and resumeQueues', () => {
  const jobs = [job(1, 'queued', 300), job(2, 'queued', 100), job(3, 'running', 50), job(4, 'queued', 100)];
  assert.deepEqual(jobs.map((j) => v.queuePosition(j, jobs)), [3, 1, 0, 2]);
  assert.equal(v.queuePosition({ id: 9, state: 'queued' }, jobs), 0);
  assert.equal(v.queuePosition(null, jobs), 0);
  const rows = [
    [[0, 'queue'], 'Next in line. Starts by itself when the transfer running now finishes.'],
    [[1, 'queue', 1], 'Next in line. Starts by itself when the transfer running now finishes.'],
    [[1, 'queue', 3], 'Next in line. Starts by itself when one of the transfers running now finishes.'],
    [[2, 'queue', 3], 'Number 2 in line. Starts by itself when the ones before it finish.'],
    [[1204, 'queue'], 'Number 1,204 in line. Starts by itself when the ones before it finish.'],
    [[3, 'now'], 'Starting\u2026'],
  ];
  for (const [args, want] of rows) assert.equal(v.queuedText(...args), want);
  assert.equal(v.resumeQueues(jobs, 'queue'), true);
  assert.equal(v.resumeQueues(jobs, 'queue', 2), false);
  assert.equal(v.resumeQueues(jobs, 'now'), false);
  assert.equal(v.resumeQueues([], 'queue'), false);
});

test('endedAt', () => {
  assert.equal(v.endedAt({ finishedAt: 20, startedAt: 10 }), 20);
  assert.equal(v.endedAt({ finishedAt: null, startedAt: 10 }), 10);
  assert.equal(v.endedAt({}), 0);
});

test('dayGroup and whenText', () => {
  // Wednesday 2026-03-11 15:00 in New York, three days after the clocks went forward.
  const now = new Date(2026, 2, 11, 15, 0).getTime();
  const at = (y, m, d, h = 12, min = 0) => new Date(y, m, d, h, min).getTime() / 1000;
  const rows = [
    [at(2026, 2, 11, 14, 14), 'Today', /^2:14\s?PM$/u],
    [at(2026, 2, 11, 0, 0), 'Today', /^12:00\s?AM$/u],
    [at(2026, 2, 11, 23, 30), 'Today', /^11:30\s?PM$/u],
    [at(2026, 2, 12, 9, 0), 'Today', /^9:00\s?AM$/u],
    [at(2026, 2, 10, 23, 59), 'Yesterday', /^Yesterday$/],
    [at(2026, 2, 8, 1, 0), 'This week', /^Sun$/],
    [at(2026, 2, 5, 12, 0), 'This week', /^Thu$/],
    [at(2026, 2, 4, 12, 0), 'Earlier', /^Mar 4$/],
    [at(2025, 9, 3, 12, 0), 'Earlier', /^Oct 3, 2025$/],
  ];
  for (const [unix, group, text] of rows) {
    assert.equal(v.dayGroup(unix, now), group, new Date(unix * 1000).toString());
    assert.match(v.whenText(unix, now), text);
  }
  assert.equal(v.whenText(0, now), '');
  assert.equal(v.whenText(null, now), '');
  // Across the change itself: Sunday had 23 hours, still one day before Monday.
  const monday = new Date(2026, 2, 9, 0, 30).getTime();
  assert.equal(v.dayGroup(at(2026, 2, 8, 0, 30), monday), 'Yesterday');
  assert.equal(v.dayGroup(at(2026, 2, 2, 23, 0), monday), 'Earlier');
  assert.equal(v.dayGroup(at(2026, 2, 3, 0, 0), monday), 'This week');
  // And in the autumn, when a day has 25 hours.
  const nov = new Date(2026, 10, 2, 0, 10).getTime();
  assert.equal(v.dayGroup(at(2026, 10, 1, 23, 50), nov), 'Yesterday');
});

test('dayGroup follows the zone it runs in', () => {
  const before = process.env.TZ;
  try {
    process.env.TZ = 'Asia/Tokyo';
    // 2026-03-11 16:00 UTC is already the 12th in Tokyo.
    const now = Date.UTC(2026, 2, 11, 16, 0);
    assert.equal(v.dayGroup(Date.UTC(2026, 2, 11, 14, 0) / 1000, now), 'Yesterday');
  } finally {
    process.env.TZ = before;
  }
  assert.equal(Intl.DateTimeFormat().resolvedOptions().timeZone, ZONE);
});

test('matches', () => {
  const j = { ticket: dl({ host: 'Files.Example.com', remotePath: 'In/Reel.mov' }), local: '/home/Ana/Downloads', receive: { send: { name: 'Q3', ownerName: 'Bea Ortiz' } } };
  const rows = [['', true], ['   ', true], ['q3', true], ['EXAMPLE', true], ['in/reel', true], ['ana/down', true],
    ['bea', true], [' reel.mov ', true], ['zzz', false]];
  for (const [q, want] of rows) assert.equal(v.matches(j, q), want, q);
  assert.equal(v.matches(null, 'x'), false);
  assert.equal(v.matches({}, null), true);
});

test('same: equal content whatever the order of keys, and any difference at any depth', () => {
  const rows = [
    [1, 1, true], [1, '1', false], ['', 0, false], [false, 0, false], [null, null, true],
    [null, {}, false], [{}, null, false], [[], {}, false], [{}, [], false], [undefined, null, false],
    [{ a: 1, b: [1, { c: 2 }] }, { b: [1, { c: 2 }], a: 1 }, true],
    [{ a: 1 }, { a: 1, b: 2 }, false], [{ a: 1, b: 2 }, { a: 1 }, false], [{ a: 1, b: 2 }, { a: 1, c: 2 }, false],
    [{ a: null }, {}, false], [[1, 2], [1, 2, 3], false], [[1, [2]], [1, [3]], false], [[1, 2], [2, 1], false],
    [{ x: { y: { z: 'a' } } }, { x: { y: { z: 'b' } } }, false],
  ];
  for (const [a, b, want] of rows) assert.equal(v.same(a, b), want, `${JSON.stringify(a)} ${JSON.stringify(b)}`);
  const job = { id: 1, ticket: { host: 'h', size: 4e9 }, files: [{ path: 'a', size: 1 }], step: null };
  const copy = JSON.parse(JSON.stringify(job));
  assert.equal(v.same(job, copy), true);
  copy.files[0].size = 2;
  assert.equal(v.same(job, copy), false);
});

test('rangeOf', () => {
  const ids = [5, 3, 9, 1, 7];
  assert.deepEqual(v.rangeOf(ids, 3, 1), [3, 9, 1]);
  assert.deepEqual(v.rangeOf(ids, 1, 3), [3, 9, 1]);
  assert.deepEqual(v.rangeOf(ids, 9, 9), [9]);
  assert.deepEqual(v.rangeOf(ids, 42, 7), [7]);
  assert.deepEqual(v.rangeOf(ids, 5, 42), []);
  assert.deepEqual(v.rangeOf(null, 5, 3), []);
});

test('quitKey', () => {
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';
  const key = (k, more = {}) => ({ key: k, ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, ...more });
  const rows = [
    [key('q'), linux, true], [key('Q'), linux, true], [key('q', { ctrlKey: false }), linux, false],
    [key('q', { shiftKey: true }), linux, false], [key('q', { altKey: true }), linux, false],
    [key('q', { metaKey: true }), linux, false], [key('w'), linux, false],
    [key('q'), 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', false], [null, linux, false], [key('q'), null, false],
  ];
  for (const [e, ua, want] of rows) assert.equal(v.quitKey(e, ua), want, JSON.stringify(e));
});

test('dropTarget', () => {
  const a = { id: 1, ticket: folderUp() };
  const b = { id: 2, ticket: dl() };
  const c = { id: 3, ticket: folderUp() };
  const d = { id: 4, ticket: up() };
  assert.equal(v.dropTarget([a, b, c, d]), c);
  assert.equal(v.dropTarget([b, d]), null);
  assert.equal(v.dropTarget([{ ticket: { folder: true, direction: 'download' } }]), null);
  assert.equal(v.dropTarget(undefined), null);
});

test('deliveryStatus and scanWord', () => {
  const receipt = (scanState, n = 2) => ({ files: Array.from({ length: n }, () => ({ scanResult: null })), scanState });
  const rows = [
    [[{ stage: 'finishing', receipt: receipt('clean') }, 'x'], { text: 'Delivering: the server is taking the files in\u2026', tone: '' }],
    [[{ stage: 'scanning', receipt: receipt('pending') }], { text: 'Delivered. Checking for viruses\u2026', tone: '' }],
    [[{ stage: 'done', receipt: null }, 'The server did not answer.'], { text: 'The server did not answer.', tone: 'error' }],
    [[{ stage: 'done', receipt: null }], { text: 'Delivered', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('blocked') }, 'ignored'], { text: 'The virus scan stopped a file, so it was not delivered. The others were.', tone: 'error' }],
    [[{ stage: 'done', receipt: receipt('clean', 1) }], { text: 'Delivered and checked \u00b7 1 file', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('pending', 3) }], { text: 'Delivered \u00b7 3 files. The virus check is still running.', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('scanning') }], { text: 'Delivered \u00b7 2 files. The virus check is still running.', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('') }], { text: 'Delivered \u00b7 2 files', tone: 'ok' }],
    [[{ stage: 'done', receipt: {} }], { text: 'Delivered \u00b7 0 files', tone: 'ok' }],
    [[null], { text: 'Delivered', tone: 'ok' }],
  ];
  for (const [args, want] of rows) assert.deepEqual(v.deliveryStatus(...args), want, JSON.stringify(args));
  const words = [['clean', 'Checked'], ['blocked', 'Not accepted'], ['infected', 'Not accepted'],
    ['pending', 'Checking'], ['scanning', 'Checking'], ['', ''], [null, ''], ['CLEAN', '']];
  for (const [r, want] of words) assert.equal(v.scanWord(r), want);
});

test('routeText', () => {
  const rows = [
    [['udp', false, 0], 'Tarlume (UDP)'], [['udp', false, 2], 'Tarlume (UDP) \u00b7 HTTPS assist'],
    [['tcp', true, 3], 'Tarlume (TCP)'], [['https', false, 0], 'HTTPS'],
    [['https', true, 0], 'HTTPS \u00b7 choosing the fastest protocol'],
    [['udp+https', false, 0], ''], [['', false, 0], ''], [[null], ''],
  ];
  for (const [args, want] of rows) assert.equal(v.routeText(...args), want);
});

test('stepPercent and stepText', () => {
  assert.equal(v.stepPercent({ kind: 'check', done: 50, total: 200 }), 25);
  assert.equal(v.stepPercent({ kind: 'check', done: 300, total: 200 }), 100);
  assert.equal(v.stepPercent({ kind: 'check', done: 5, total: 0 }), null);
  assert.equal(v.stepPercent(null), null);
  const rows = [
    [[{ kind: 'server' }, 'download'], 'Checking the server\'s copy\u2026'],
    [[{ kind: 'compare', done: 1, total: 4 }, 'download'], 'Comparing with your copy \u00b7 25%'],
    [[{ kind: 'reuse', done: 0, total: 12345 }, 'download'], 'Reusing 12.3 kB already in the folder \u00b7 0%'],
    [[{ kind: 'reuse', done: 0, total: 0 }, 'upload'], 'Reusing what is already on the server\u2026'],
    [[{ kind: 'check', done: 1, total: 3 }, 'upload'], 'Checking the file \u00b7 33%'],
    [[{ kind: 'settle' }, 'download'], 'Saving the file\u2026'],
    [[{ kind: 'settle' }, 'upload'], 'All sent. The server is saving the file\u2026'],
    [[{ kind: 'verify', done: 10, total: 10 }, 'download'], 'Verifying the file \u00b7 100%'],
    [[{ kind: 'verify' }, 'upload'], 'All sent. The server is verifying the file\u2026'],
    [[{ kind: 'mystery' }, 'upload'], 'Working on the transfer\u2026'],
    [[null, null], 'Working on the transfer\u2026'],
  ];
  for (const [args, want] of rows) assert.equal(v.stepText(...args), want);
});

test('followStep and stepClock, as a card sees one step after another', () => {
  let seen = v.followStep(null, { kind: 'check', done: 0, total: 0 }, 1000);
  assert.deepEqual(seen, { kind: 'check', since: 1000, first: null });
  assert.equal(v.stepClock(seen, { kind: 'check', total: 0 }, 1000), '0 s');
  assert.equal(v.stepClock(seen, { kind: 'check', total: 0 }, 500), '0 s');
  assert.equal(v.stepClock(seen, { kind: 'check', total: 0 }, 60999), '59 s');
  assert.equal(v.stepClock(seen, { kind: 'check', total: 0 }, 1000 + 125000), '2 min 5 s');
  assert.equal(v.stepClock(seen, { kind: 'check', total: 0 }, 1000 + 3723000), '1 h 2 min');
  // The first percent is kept once and not moved again.
  const at10 = { kind: 'check', done: 10, total: 100 };
  seen = v.followStep(seen, at10, 5000);
  assert.deepEqual(seen, { kind: 'check', since: 1000, first: { at: 5000, pct: 10 } });
  assert.equal(v.followStep(seen, { kind: 'check', done: 20, total: 100 }, 9000), seen);
  // No pace yet at the first percent: the running time shows.
  assert.equal(v.stepClock(seen, at10, 7000), '6 s');
  // 10 % in 10 s: 60 % left is 60 s.
  assert.equal(v.stepClock(seen, { kind: 'check', done: 20, total: 100 }, 15000), 'about 1 min left');
  assert.equal(v.stepClock(seen, { kind: 'check', done: 11, total: 100 }, 5100), 'less than a minute left');
  assert.equal(v.stepClock(seen, { kind: 'check', done: 11, total: 100 }, 5000 + 3600000), 'about 89 h 0 min left');
  assert.equal(v.stepClock(seen, { kind: 'check', done: 12, total: 100 }, 5000 + 90000), 'about 1 h 6 min left');
  assert.equal(v.stepClock(seen, { kind: 'check', done: 100, total: 100 }, 21000), '20 s');
  // A new kind starts afresh.
  const next = v.followStep(seen, { kind: 'verify', done: 0, total: 100 }, 30000);
  assert.deepEqual(next, { kind: 'verify', since: 30000, first: { at: 30000, pct: 0 } });
  assert.equal(v.followStep(null, null, 1), null);
  assert.equal(v.stepClock(null, null, 5000), '5 s');
});

test('lanesStepTip and lanesEffectText', () => {
  assert.equal(v.lanesStepTip(1, 16, 'lane'), '16 lanes is the most a transfer can use.');
  assert.equal(v.lanesStepTip(1, 20, 'connection'), '16 connections is the most a transfer can use.');
  assert.equal(v.lanesStepTip(-1, 1, 'lane'), 'A transfer needs at least 1 lane.');
  const rest = 's for this transfer only. It restarts in a few seconds with the new count and keeps everything already received.';
  assert.equal(v.lanesStepTip(1, 4, 'lane'), `More lane${rest}`);
  assert.equal(v.lanesStepTip(-1, 4, 'connection'), `Fewer connection${rest}`);
  assert.equal(v.lanesStepTip(-1, 16, 'lane'), `Fewer lane${rest}`);
  const rows = [
    [[8, 'lane', 4, 1e9, 1.049e9], '8 lanes: about the same speed as with 4'],
    [[8, 'lane', 4, 1e9, 0.951e9], '8 lanes: about the same speed as with 4'],
    [[8, 'lane', 4, 1e9, 1.05e9], '8 lanes: 1.1 Gbit/s (was 1.0 Gbit/s with 4)'],
    [[1, 'connection', 2, 940e6, 400e6], '1 connection: 400 Mbit/s (was 940 Mbit/s with 2)'],
    [[8, 'lane', 4, 0, 1e9], ''], [[8, 'lane', 4, 1e9, 0], ''], [[8, 'lane', 4, null, '5'], ''],
  ];
  for (const [args, want] of rows) assert.equal(v.lanesEffectText(...args), want);
});

test('lanesView', () => {
  const what = 'Lanes are parallel streams that carry this transfer.';
  const resetTipOf = (back) => `Go back to ${back} for this transfer. It restarts in a few seconds and keeps everything already received.`;
  const running = (more = {}) => ({ state: 'running', route: 'udp', step: null, checking: false, lanes: 0,
    lanesRunning: 6, lanesFrom: '', lanesWhy: '', lanesPending: false, httpsBeside: 0, ...more });
  const rows = [
    ['auto, new connection', [running({ lanesFrom: 'auto', lanesWhy: 'new' }), 0],
      { n: 6, unit: 'lane', label: '6 lanes', badge: 'Auto', note: '', reset: '', adjustable: true,
        tip: `${what} Tarlume chose 6 because it hasn\u2019t carried a transfer over this connection yet. It uses more only on a connection that has carried more than about 3 Gbit/s; below that, more lanes don\u2019t make it faster.`,
        resetTip: resetTipOf('automatic lanes') }],
    ['history with a rate', [running({ lanesFrom: 'auto', lanesWhy: 'history:9200000000' }), 0],
      { badge: 'Auto', tip: `${what} Tarlume chose 6 from this connection\u2019s last speed (9.2 Gbit/s). More lanes help only above about 3 Gbit/s per lane.` }],
    ['history without a rate', [running({ lanesFrom: 'auto', lanesWhy: 'history:x' }), 0],
      { tip: `${what} Tarlume chose 6 from this connection\u2019s last speed. More lanes help only above about 3 Gbit/s per lane.` }],
    ['tcp', [running({ route: 'tcp', lanesFrom: 'auto', lanesWhy: 'tcp' }), 0],
      { tip: `${what} Tarlume (TCP) uses 6, because TCP needs several streams to fill a long-distance link.` }],
    ['other reason, with HTTPS beside', [running({ lanesFrom: 'auto', lanesWhy: 'other', httpsBeside: 1 }), 0],
      { tip: `${what} Tarlume chose 6 for this connection. More lanes help only above about 3 Gbit/s per lane. HTTPS is also fetching the end of the file while these lanes send the start.` }],
    ['from settings', [running({ lanesRunning: 0 }), 8],
      { n: 8, badge: 'Settings', reset: '', tip: `${what} Settings uses 8 for every transfer. \u2212 and + change this transfer only.`,
        resetTip: resetTipOf('the 8 lanes Settings uses') }],
    ['from the server', [running({ lanesFrom: 'server', lanesRunning: 5 }), 8],
      { n: 5, badge: 'This server', tip: `${what} The settings saved for this server use 5. \u2212 and + change this transfer only.` }],
    ['set on the card, back to settings', [running({ lanes: 10, lanesRunning: 10 }), 8],
      { n: 10, badge: 'This transfer', reset: 'Reset to 8', tip: `${what} You set 10 for this transfer. Reset to 8 goes back to the 8 lanes Settings uses.` }],
    ['set on the card, back to auto', [running({ lanes: 1, lanesRunning: 1, lanesFrom: 'card' }), 0],
      { n: 1, label: '1 lane', reset: 'Auto', tip: `${what} You set 1 for this transfer. Auto goes back to automatic lanes.` }],
    ['a card change being applied', [running({ lanes: 10, lanesRunning: 6, lanesPending: true }), 8],
      { n: 6, note: 'Changing to 10 lanes\u2026', badge: '', reset: '', tip: `${what} You set 6 for this transfer.` }],
    ['back to automatic being applied', [running({ lanesPending: true, lanesFrom: 'auto' }), 0],
      { note: 'Changing to automatic\u2026', badge: '' }],
    ['pending with the protocol chosen', [running({ lanesFrom: 'auto' }), 0, 9],
      { n: 9, label: '9 lanes', note: 'applies in a moment', badge: '', reset: '' }],
    ['choosing', [running({ route: '', lanesRunning: 0, lanesFrom: '' }), 0],
      { n: 4, note: 'Choosing protocol\u2026', badge: 'Auto', adjustable: false,
        tip: 'Tarlume is choosing the fastest protocol. It is using 4 lanes now; you can change the count after the protocol is chosen.' }],
    ['choosing while HTTPS checks', [running({ route: 'https', checking: true, lanesRunning: 2, lanes: 3 }), 0],
      { n: 2, unit: 'connection', label: '2 connections', note: 'Choosing protocol\u2026', badge: 'This transfer', reset: '', adjustable: false,
        tip: 'Tarlume is choosing the fastest protocol. It is using 2 connections now; you can change the count after the protocol is chosen.' }],
    ['https', [running({ route: 'https', lanesRunning: 1, lanesFrom: 'auto', httpsBeside: 2 }), 0],
      { n: 1, unit: 'connection', label: '1 connection', badge: 'Auto',
        tip: 'HTTPS carries this transfer over 1 parallel connection. Small transfers, and networks that block Tarlume\u2019s faster route, stay on HTTPS.' }],
    ['https set on the card', [running({ lanesWhy: 'https', route: 'udp', lanes: 3, lanesRunning: 3 }), 0],
      { unit: 'connection', reset: 'Auto',
        tip: 'HTTPS carries this transfer over 3 parallel connections. Small transfers, and networks that block Tarlume\u2019s faster route, stay on HTTPS. You set 3 for this transfer, and the count is kept if it moves.' }],
    ['a step runs', [running({ step: { kind: 'verify', done: 1, total: 2 }, lanesFrom: 'auto' }), 0],
      { adjustable: false, note: '', badge: 'Auto' }],
    ['nothing known', [null, undefined],
      { n: 4, unit: 'lane', note: 'Choosing protocol\u2026', badge: 'Auto', adjustable: false }],
  ];
  for (const [name, args, want] of rows) {
    const got = v.lanesView(...args);
    for (const [k, val] of Object.entries(want)) assert.deepEqual(got[k], val, `${name}: ${k}`);
    for (const s of [got.tip, got.resetTip]) {
      assert.match(s, /^[A-Z].*[.)]$/, `${name}: whole sentences`);
      assert.doesNotMatch(s, /\{|undefined|NaN| {2}/, `${name}: no holes`);
    }
  }
});

test('serverSummary and serverUpdates', () => {
  const rows = [
    [{ transport: 'udp', lanes: 4, bestBps: 9.2e9 }, 'Tarlume UDP \u00b7 4 lanes \u00b7 9.2 Gbit/s'],
    [{ transport: 'tcp', lanes: 1 }, 'Tarlume TCP \u00b7 1 lane'],
    [{ transport: 'https', lanes: 0, lanesUsed: 6, bestBps: 0 }, 'HTTPS \u00b7 Lanes as in Settings (6 last time)'],
    [{ transport: 'auto', lanes: 0, lanesUsed: 0, bestBps: 940e6 }, 'Protocol as in Settings \u00b7 Lanes as in Settings \u00b7 940 Mbit/s'],
    [null, 'Protocol as in Settings \u00b7 Lanes as in Settings'],
  ];
  for (const [s, want] of rows) assert.equal(v.serverSummary(s), want);
  const on = 'Updates after a large transfer that is as fast or finds another route. Every route is still checked each time.';
  assert.equal(v.serverUpdates({ autoUpdate: true, transport: 'udp' }), on);
  assert.equal(v.serverUpdates({ autoUpdate: false, transport: 'auto' }), 'Kept as set.');
  assert.equal(v.serverUpdates({ autoUpdate: false, transport: 'tcp' }), 'Kept as set. Only Tarlume TCP is tried.');
  assert.equal(v.serverUpdates({ autoUpdate: false, transport: 'https' }), 'Kept as set. Only HTTPS is tried.');
  assert.equal(v.serverUpdates(undefined), 'Kept as set.');
});

test('bad input never throws', () => {
  const junk = [null, undefined, 5, 'x', [], {}, { ticket: 'x', files: 'y', clashes: 3, same: {}, receive: 'z', step: 7 }];
  for (const [name, f] of Object.entries(v)) {
    if (typeof f !== 'function') continue;
    for (const a of junk) assert.doesNotThrow(() => f(a, a, a, a, a), `${name}(${JSON.stringify(a)})`);
  }
});
