// What the sync screens and dialogs say and decide, in words: counts and paths, failure
// texts, times and days, states, work rows and their clock, problem groups and their
// actions, check lines, space bars, and a server's limits against its Settings form.
// Pure: no DOM, no command, no clock: "now" is always an argument, in milliseconds as
// Date.now() gives it, and every text is plain text for a text node, never markup.
// Where the transfer screens' rule is the same, the one function of view.js is shared.

import { num, rate, timeLeft, amount, percent } from './format.js';
import {
  plural, countText, dayGroup, whenText, stepPercent, followStep, stepClock, protocolName,
} from './view.js';

export {
  plural, countText, joinPath, dayGroup, whenText, stepPercent, followStep, stepClock,
} from './view.js';

const obj = (v) => (v !== null && typeof v === 'object' ? v : {});
const list = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (typeof v === 'string' ? v : '');
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const pos = (v) => finite(v) && v > 0;
const count = (v) => (finite(v) ? v : 0);
const set = (v) => v !== null && v !== undefined;
const DOT = ' \u00b7 ';

// Counting and paths.

export function splitRelPath(rel) {
  const p = str(rel);
  const at = p.lastIndexOf('/');
  return at < 0 ? { name: p, folder: '' } : { name: p.slice(at + 1), folder: p.slice(0, at) };
}

const UNSAFE = /[\\/:*?"<>|]/g;
const CONTROL = /[\u0000-\u001f]/g;

// The add dialog joins these under a chosen folder: "." and ".." would name that folder
// or its parent, and control characters make names no file manager shows.
export function localNames(labels) {
  const taken = new Set();
  return list(labels).map((label) => {
    let base = str(label).replace(UNSAFE, '_').trim().replace(CONTROL, '_');
    if (base === '' || base === '.' || base === '..') base = 'Folder';
    let name = base;
    for (let n = 2; taken.has(name.toLowerCase()); n += 1) name = `${base} (${n})`;
    taken.add(name.toLowerCase());
    return name;
  });
}

const PREVIEW_SUMS = ['toDownload', 'downloadBytes', 'toUpload', 'uploadBytes', 'alreadyInSync', 'conflicts'];

export function sumPreviews(previews) {
  const sum = {};
  for (const k of PREVIEW_SUMS) sum[k] = 0;
  for (const p of list(previews)) for (const k of PREVIEW_SUMS) sum[k] += count(obj(p)[k]);
  return sum;
}

export function warningTexts(warnings) {
  return list(warnings).map((w) => (Array.isArray(w) ? str(w[1]) : str(w))).filter((t) => t !== '');
}

export function errorText(failure) {
  let t;
  if (failure !== null && typeof failure === 'object') t = str(failure.message);
  else t = set(failure) ? String(failure) : '';
  t = t.replace(/^Error: */, '').replace(/ \(os error \d+\)/g, '').trim();
  if (t === '') return 'Something went wrong. Try again.';
  return /[.!?]$/.test(t) ? t : `${t}.`;
}

// Times, from Unix seconds by the computer's local day.

// Made once: a formatter costs far more to build than to use.
const LONG_DAY = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
const LONG_DATE = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'long', day: 'numeric' });

export function activityDay(unix, now) {
  if (!pos(unix)) return '';
  const group = dayGroup(unix, now);
  if (group === 'Today' || group === 'Yesterday') return group;
  const at = new Date(unix * 1000);
  return (at.getFullYear() === new Date(now).getFullYear() ? LONG_DAY : LONG_DATE).format(at);
}

export function sinceUnix(choice, now) {
  if (choice === 'today') {
    const d = new Date(now);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 1000;
  }
  if (choice === '7' || choice === '30') return Math.floor(count(now) / 1000) - Number(choice) * 86400;
  return null;
}

// States and their words.

export function shownState(state, working) {
  return working === true && (state === 'up_to_date' || state === 'idle') ? 'syncing' : state;
}

export function syncStatus(state, severity) {
  switch (state) {
    case 'syncing': case 'checking': return { tone: 'syncing', label: 'Syncing' };
    case 'paused': return { tone: 'paused', label: 'Paused' };
    case 'problem':
      return severity === 'stopped'
        ? { tone: 'stopped', label: 'Sync stopped' }
        : { tone: 'attention', label: 'Needs attention' };
    case 'offline': return { tone: 'attention', label: 'Waiting for network' };
    default: return { tone: 'ok', label: 'Up to date' };
  }
}

export function syncDirection(progresses) {
  let send = false;
  let receive = false;
  for (const p of list(progresses)) {
    const d = obj(p).direction;
    send ||= d === 'send';
    receive ||= d === 'receive';
  }
  if (send && receive) return 'both';
  return send ? 'send' : receive ? 'receive' : '';
}

export function syncingLabel(direction) {
  switch (direction) {
    case 'send': return 'Syncing: sending to the server';
    case 'receive': return 'Syncing: receiving from the server';
    case 'both': return 'Syncing: sending and receiving';
    default: return 'Syncing';
  }
}

// Where the status chip leads: a route ("all" is the overview page) and, on a server's
// page, its tab.
export function chipTarget(servers, trayState) {
  const problem = trayState === 'problem';
  const concerned = list(servers).filter((s) => !problem || pos(obj(s).problemCount));
  if (concerned.length !== 1) return { route: 'all' };
  return { route: 'server', serverId: str(obj(concerned[0]).serverId), tab: problem ? 'problems' : 'folders' };
}

export function priorityChoice(priority) {
  if (priority === 'high' || priority === 'send_first') return 'high';
  return priority === 'low' ? 'low' : 'normal';
}

export function directionLabel(direction) {
  if (direction === 'send') return 'Send only';
  return direction === 'receive' ? 'Receive only' : 'Two-way';
}

const RECEIVE_CHOICE = { value: 'receive', label: 'Receive only: the server to this computer' };

export function directionChoices(canWrite) {
  if (canWrite === false) return [RECEIVE_CHOICE];
  return [
    { value: 'both', label: 'Two-way' },
    { value: 'send', label: 'Send only: this computer to the server' },
    RECEIVE_CHOICE,
  ];
}

export function directionChangeText(from, to) {
  if (from === to) return '';
  if (to === 'send') {
    return 'Files that are only on this computer will be sent. Nothing will be received: files that are only on the server stay there.';
  }
  if (to === 'receive') {
    return 'Files that are only on the server will be received. Nothing will be sent: files that are only on this computer stay here.';
  }
  return 'Files that are on the server but not on this computer will be received, and files that are only here will be sent.';
}

export function canWriteFolder(shared, folder) {
  const f = obj(folder);
  const remote = str(f.remotePath);
  let best = null;
  for (const s of list(shared)) {
    const share = obj(s);
    if (share.rootId !== f.rootId) continue;
    const p = str(share.path);
    if (p !== '' && p !== remote && !remote.startsWith(`${p}/`)) continue;
    if (best === null || p.length > str(best.path).length) best = share;
  }
  return best === null ? true : best.canWrite === true;
}

export function folderLine(folder, shown, now) {
  const f = obj(folder);
  if (shown === 'paused') return 'Paused';
  if (str(f.doing) !== '') return f.doing;
  if (shown === 'syncing') return pos(f.waitingFiles) ? `Syncing ${countText(f.waitingFiles)}` : 'Syncing now';
  if (shown === 'problem') {
    return f.severity === 'stopped' ? 'Sync is stopped until this is sorted out.' : 'Needs attention.';
  }
  const parts = ['Up to date'];
  if (pos(f.leftOut)) parts.push(`${countText(f.leftOut)} left out`);
  const checked = whenText(f.lastCheckedUnix, now);
  if (checked !== '') parts.push(`last checked ${checked}`);
  return parts.join(DOT);
}

const ACTIVITY_WORDS = {
  received: 'Received', sent: 'Sent', deleted: 'Deleted', conflict: 'Kept both', failed: 'Could not sync',
};

export function activityWord(action) {
  return Object.prototype.hasOwnProperty.call(ACTIVITY_WORDS, action) ? ACTIVITY_WORDS[action] : 'Changed';
}

// Work rows: one per operation key, {serverId, folderId, progress, stopping, startedMs},
// startedMs only for work this window started.

export function cancellable(key) {
  const k = str(key);
  return k.startsWith('check:') || k.startsWith('move:') || k.startsWith('preview:');
}

// The overview names work a moment after this window starts it; until then its row stays.
const START_GRACE_MS = 2000;

export function endedRows(rows, running, now) {
  const named = new Set(list(running));
  const entries = rows instanceof Map ? [...rows] : Object.entries(obj(rows));
  return entries
    .filter(([key, row]) => !named.has(key) && !(finite(obj(row).startedMs) && now - row.startedMs < START_GRACE_MS))
    .map(([key]) => key);
}

export function progressLine(progress) {
  const p = obj(progress);
  const parts = [];
  const total = count(p.bytesTotal);
  const done = count(p.bytesDone);
  if (total > 0) parts.push(amount(total, done));
  if (pos(p.filesTotal)) {
    const filesDone = count(p.filesDone);
    parts.push(str(p.activeFile) !== '' && filesDone < p.filesTotal
      ? `file ${num(filesDone + 1)} of ${num(p.filesTotal)}`
      : `${num(filesDone)} of ${countText(p.filesTotal)}`);
  }
  if (pos(p.speedBps) && total > 0 && done < total) {
    parts.push(rate(p.speedBps * 8));
    const left = timeLeft(total, done, p.speedBps * 8);
    if (left !== '') parts.push(left);
  }
  return parts.join(DOT);
}

export function rowStep(progress) {
  const p = obj(progress);
  if (p.step !== null && typeof p.step === 'object') return p.step;
  if (pos(p.bytesTotal) && count(p.bytesDone) < p.bytesTotal) return null;
  return { kind: `phase:${str(p.phase)}`, done: 0, total: 0 };
}

// The bar's percent (null: a bar that moves by itself) and the line under it; `seen` is
// the step memory that followStep keeps for rowStep of the same progress.
export function rowShown(progress, seen, now) {
  const p = obj(progress);
  const step = rowStep(p);
  if (step === null) return { pct: percent(p.bytesTotal, p.bytesDone, false), line: progressLine(p) };
  const clock = stepClock(seen, step, now);
  if (str(step.kind).startsWith('phase:')) {
    return { pct: null, line: [progressLine(p), clock].filter((t) => t !== '').join(DOT) };
  }
  const pct = stepPercent(step);
  return { pct, line: pct === null ? clock : `${pct}%${DOT}${clock}` };
}

// Problems, as sync_list_problems answers them.

const FAILED_TRIES = new Set(['transfer_failed', 'permission_denied', 'disk_full', 'quota_full', 'in_use']);
const FINDINGS = new Set(['damaged_here', 'damaged_on_server', 'different']);
const NOTICES = new Set(['conflict', 'symlink_skipped']);
const PER_FILE_DETAIL = new Set(['invalid_filename', 'case_clash', 'conflict']);

export function isFinding(kind) {
  return FINDINGS.has(kind);
}

function headline(first, n, counted) {
  const title = str(first.title);
  if (!set(first.relPath)) return title;
  const one = n === 1;
  switch (first.kind) {
    case 'conflict': return one ? 'Both copies of a file were kept' : `Both copies of ${counted(n)} files were kept`;
    case 'symlink_skipped': return one ? '1 link is not synced' : `${counted(n)} links are not synced`;
    case 'invalid_filename': return one ? '1 name cannot be synced' : `${counted(n)} names cannot be synced`;
    case 'case_clash':
      return one
        ? '1 name differs from another only by capital letters'
        : `${counted(n)} names differ from another only by capital letters`;
    default:
      if (FINDINGS.has(first.kind)) return `${title}: ${one ? '1 file' : `${counted(n)} files`}`;
      if (one) return title;
      return title.replace('this file', () => `${counted(n)} files`).replace('this folder', () => `${counted(n)} folders`);
  }
}

function groupDetail(first, n) {
  if (n === 1 || !set(first.relPath)) return str(first.detail);
  if (first.kind === 'conflict') {
    return 'Each of these files changed on this computer and on the server at the same time. Your copy was saved beside the server\u2019s.';
  }
  if (first.kind === 'invalid_filename' || first.kind === 'case_clash') {
    return 'Rename them and they sync. Show files says what is wrong with each name.';
  }
  return str(first.detail);
}

function groupActions(first, leftOut) {
  const kind = first.kind;
  if (leftOut) return FINDINGS.has(kind) ? ['repair'] : ['retry'];
  if (kind === 'safety_stop') return ['allow', 'gotit'];
  if (NOTICES.has(kind)) return ['gotit'];
  if (!set(first.relPath)) return set(first.folderId) ? ['retry'] : ['sync'];
  if (FINDINGS.has(kind)) return ['repair', 'leave'];
  if (FAILED_TRIES.has(kind)) return ['retry', 'leave'];
  return ['leave'];
}

// stopped 0, other problems 1, notices 2.
const rankOf = (g) => (g.severity === 'stopped' ? 0 : NOTICES.has(g.kind) ? 2 : 1);

// One map level per part of a group's key, so that finding a problem's group builds no
// text (the key's text is made once per group).
function level(map, part) {
  let next = map.get(part);
  if (next === undefined) {
    next = new Map();
    map.set(part, next);
  }
  return next;
}

// The groups of one folder and kind, found by their reason: the few of a folder by a
// look at each (their texts differ early, where hashing would read every character of
// every problem's title and detail), and many through maps.
const FEW = 8;

function findReason(bucket, reason, detail) {
  if (bucket.byReason !== null) return level(bucket.byReason, reason).get(detail);
  for (const e of bucket.few) if (e.reason === reason && e.reasonDetail === detail) return e;
  return undefined;
}

function addReason(bucket, entry) {
  if (bucket.byReason === null && bucket.few.length < FEW) {
    bucket.few.push(entry);
    return;
  }
  if (bucket.byReason === null) {
    bucket.byReason = new Map();
    for (const e of bucket.few) level(bucket.byReason, e.reason).set(e.reasonDetail, e);
  }
  level(bucket.byReason, entry.reason).set(entry.reasonDetail, entry);
}

export function problemGroups(problems, folders) {
  const labels = new Map();
  for (const f of list(folders)) labels.set(obj(f).folderId, str(obj(f).label));
  const roots = { now: new Map(), left: new Map() };
  const groups = [];
  for (const item of list(problems)) {
    const p = obj(item);
    const kind = str(p.kind);
    const leftOut = set(p.dismissedUnix);
    if (leftOut && NOTICES.has(kind)) continue;
    const hasPath = set(p.relPath);
    // The reason: the id without a path; title and detail for a failed try or a finding.
    const tried = hasPath && (FAILED_TRIES.has(kind) || FINDINGS.has(kind));
    let reason = '';
    let reasonDetail = '';
    if (!hasPath) {
      reason = String(p.id);
      // Never the reason of a title "7" with an empty detail.
      reasonDetail = null;
    } else if (tried) {
      reason = str(p.title);
      reasonDetail = str(p.detail);
    }
    const folderId = str(p.folderId);
    const byKind = level(roots[leftOut ? 'left' : 'now'], folderId);
    let bucket = byKind.get(kind);
    if (bucket === undefined) {
      bucket = { few: [], byReason: null };
      byKind.set(kind, bucket);
    }
    let entry = findReason(bucket, reason, reasonDetail);
    if (entry === undefined) {
      const key = `${leftOut ? 'left' : 'now'}|${folderId}|${kind}|${tried ? `${reason}|${reasonDetail}` : reason}`;
      entry = {
        first: p,
        reason,
        reasonDetail,
        group: {
          key, kind, severity: str(p.severity), folderId: set(p.folderId) ? p.folderId : null,
          leftOut, ids: [], files: [], trying: false, attempts: 0, latestUnix: count(p.createdUnix),
        },
      };
      addReason(bucket, entry);
      groups.push(entry);
    }
    const g = entry.group;
    g.ids.push(p.id);
    if (hasPath) g.files.push({ id: p.id, relPath: str(p.relPath), detail: str(p.detail) });
    if (!g.trying && set(p.retryUnix)) g.trying = true;
    if (count(p.attempts) > g.attempts) g.attempts = p.attempts;
    if (count(p.createdUnix) > g.latestUnix) g.latestUnix = p.createdUnix;
  }
  // Many cards share a count, and the locale's number formatter is slow.
  const texts = new Map();
  const counted = (n) => {
    let t = texts.get(n);
    if (t === undefined) {
      t = num(n);
      texts.set(n, t);
    }
    return t;
  };
  const active = [];
  const leftOut = [];
  for (const { first, group: g } of groups) {
    const n = g.ids.length;
    g.folderLabel = labels.get(g.folderId) ?? '';
    g.headline = headline(first, n, counted);
    g.detail = groupDetail(first, n);
    g.perFileDetail = PER_FILE_DETAIL.has(g.kind);
    g.actions = groupActions(first, g.leftOut);
    (g.leftOut ? leftOut : active).push(g);
  }
  active.sort((a, b) => rankOf(a) - rankOf(b) || b.latestUnix - a.latestUnix);
  return active.concat(leftOut);
}

export function triedText(group, nextTryUnix, now) {
  const g = obj(group);
  if (g.trying === true) return 'Trying again now\u2026';
  if (g.leftOut === true || !list(g.actions).includes('retry')) return '';
  const parts = [];
  if (count(g.attempts) > 1) parts.push(`Tried ${num(g.attempts)} times`);
  const last = whenText(g.latestUnix, now);
  if (last !== '') parts.push(`last at ${last}`);
  if (finite(nextTryUnix)) {
    const minutes = Math.ceil((nextTryUnix * 1000 - now) / 60000);
    parts.push(minutes <= 1
      ? 'Tarlume tries again within a minute'
      : `Tarlume tries again in about ${num(minutes)} minutes`);
  }
  const text = parts.join(DOT);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const CHECK_LINES = [
  ['matching', 'ok', '1 file matches', (n) => `${n} files match`],
  ['waiting', 'syncing', '1 file changed since the last sync and is syncing now',
    (n) => `${n} files changed since the last sync and are syncing now`],
  ['damagedHere', 'attention', '1 file is damaged on this computer', (n) => `${n} files are damaged on this computer`],
  ['damagedOnServer', 'attention', '1 file is damaged on the server', (n) => `${n} files are damaged on the server`],
  ['different', 'attention', '1 file differs, and nothing says which copy is right',
    (n) => `${n} files differ, and nothing says which copy is right`],
  ['notCompared', 'paused', '1 file could not be compared: the server has no checksum for it yet',
    (n) => `${n} files could not be compared: the server has no checksum for them yet`],
];

// The lines of a checksum check's result, {key, tone, text}, for the counts above 0.
export function checkLines(result) {
  const r = obj(result);
  return CHECK_LINES.filter(([key]) => pos(r[key])).map(([key, tone, one, many]) => (
    { key, tone, text: r[key] === 1 ? one : many(num(r[key])) }));
}

const clampPct = (v) => Math.min(100, Math.max(0, v));

// A space gauge: whether the bytes to add fit, its tone, and the bar's used and added
// parts in percent of the total.
export function spaceBar(total, free, adds) {
  if (!pos(total)) return { unlimited: true, fits: true, tone: 'ok', usedPct: 0, addedPct: 0 };
  const used = Math.max(0, total - count(free));
  const fits = count(adds) <= count(free);
  const after = Math.min(total, used + count(adds));
  const tone = !fits ? 'stopped' : after / total > 0.9 ? 'attention' : 'ok';
  const usedPct = clampPct((used * 100) / total);
  return { unlimited: false, fits, tone, usedPct, addedPct: clampPct((after * 100) / total) - usedPct };
}

// Server settings.

const TRANSPORTS = new Set(['udp', 'tcp', 'https']);

export function syncProtocol(saved) {
  const s = obj(saved);
  return set(saved) && s.autoUpdate !== true && TRANSPORTS.has(s.transport) ? s.transport : 'auto';
}

export function syncProtocolSave(saved, choice) {
  if (choice === syncProtocol(saved)) return null;
  const lanes = set(saved) ? count(obj(saved).lanes) : 0;
  return choice === 'auto'
    ? { transport: 'auto', lanes, autoUpdate: true }
    : { transport: choice, lanes, autoUpdate: false };
}

export function fastestSoFar(saved) {
  const s = obj(saved);
  if (!set(saved) || !pos(s.bestBps)) return '';
  const parts = [];
  const name = s.autoUpdate === true ? protocolName(s.transport) : '';
  if (name !== '') parts.push(name);
  parts.push(rate(s.bestBps));
  if (pos(s.lanesUsed)) parts.push(plural(s.lanesUsed, 'lane'));
  return `Fastest so far: ${parts.join(', ')}`;
}

// 1 Mbit/s in bytes per second.
const MBIT_BPS = 125000;
const SLOW_MAX_FILE_BYTES = 100000000;

const mbitText = (bps) => (pos(bps) ? String(Math.max(1, Math.round(bps / MBIT_BPS))) : '');

// The Settings tab's form of a server's limits: {upload, download, onlyBetween,
// startHour, endHour, slow, budgetGb}, speeds and budget as the texts of their fields.
export function limitsForm(limits) {
  const l = obj(limits);
  const s = obj(l.schedule);
  const b = obj(l.monthlyBudget);
  const onlyBetween = s.enabled === true && !set(l.maxUploadBps) && !set(l.maxDownloadBps);
  return {
    upload: mbitText(onlyBetween ? s.uploadBps : l.maxUploadBps),
    download: mbitText(onlyBetween ? s.downloadBps : l.maxDownloadBps),
    onlyBetween,
    startHour: finite(s.startHour) ? s.startHour : 9,
    endHour: finite(s.endHour) ? s.endHour : 17,
    slow: mbitText(l.slowLinkThresholdBps),
    budgetGb: b.enabled === true ? String(Math.round(count(b.limitBytes) / 1e9)) : '',
  };
}

function formNumber(v) {
  const n = typeof v === 'string' ? (v.trim() === '' ? NaN : Number(v)) : v;
  return pos(n) ? n : null;
}

function formHour(v, otherwise) {
  const n = typeof v === 'string' ? (v.trim() === '' ? NaN : Number(v)) : v;
  return Number.isInteger(n) && n >= 0 && n <= 23 ? n : otherwise;
}

const kept = (v, max, otherwise) => (Number.isInteger(v) && v >= 0 && v <= max ? v : otherwise);

// The record the Settings tab saves, all seven keys in their stored order.
export function limitsFromForm(form, old) {
  const f = obj(form);
  const o = obj(old);
  const speed = (v) => {
    const n = formNumber(v);
    return n === null ? null : Math.round(n * MBIT_BPS);
  };
  const up = speed(f.upload);
  const down = speed(f.download);
  const slow = speed(f.slow);
  const gb = formNumber(f.budgetGb);
  const onlyBetween = f.onlyBetween === true && (up !== null || down !== null);
  return {
    maxUploadBps: onlyBetween ? null : up,
    maxDownloadBps: onlyBetween ? null : down,
    schedule: {
      enabled: onlyBetween,
      startHour: formHour(f.startHour, 9),
      endHour: formHour(f.endHour, 17),
      daysMask: 127,
      uploadBps: onlyBetween ? up : null,
      downloadBps: onlyBetween ? down : null,
    },
    slowLinkThresholdBps: slow,
    slowLinkMaxFileBytes: slow === null ? null : SLOW_MAX_FILE_BYTES,
    monthlyBudget: {
      enabled: gb !== null,
      limitBytes: gb === null ? 0 : Math.round(gb * 1e9),
      resetDay: kept(obj(o.monthlyBudget).resetDay, 255, 1),
    },
    growingFileSettleMs: kept(o.growingFileSettleMs, Number.MAX_SAFE_INTEGER, 2000),
  };
}
