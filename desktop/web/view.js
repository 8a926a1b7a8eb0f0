// What a state snapshot means for the window, in words: names, paths, transfer and
// delivery texts, order and grouping, steps and lanes. Pure: no DOM, no state; a clock
// is read only where a caller may leave "now" out.

import { bytes, num, rate, MAX_LANES } from './format.js';

const obj = (v) => (v !== null && typeof v === 'object' ? v : {});
const list = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (typeof v === 'string' ? v : '');
const pos = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;
const count = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

const isDownload = (t) => obj(t).direction === 'download';
const isFolderUpload = (t) => obj(t).folder === true && !isDownload(t);

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// Whether two values made of what JSON holds are the same, key order aside: the page's
// change check before a redraw, which stops at the first difference where comparing the
// two texts would first write out both.
export function same(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!same(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  let keys = 0;
  for (const k in a) {
    if (!own(a, k)) continue;
    if (!own(b, k) || !same(a[k], b[k])) return false;
    keys += 1;
  }
  for (const k in b) if (own(b, k)) keys -= 1;
  return keys === 0;
}

export function plural(n, word) {
  return `${num(count(n))} ${word}${n === 1 ? '' : 's'}`;
}

export function countText(files) {
  const n = Array.isArray(files) ? files.length : count(files);
  return n === 1 ? '1 file' : `${num(n)} files`;
}

export function joinPath(dir, name) {
  const d = str(dir);
  const n = str(name);
  if (d === '') return n;
  const sep = d.includes('\\') && !d.includes('/') ? '\\' : '/';
  return d.endsWith(sep) ? d + n : d + sep + n;
}

export function destination(t) {
  const tk = obj(t);
  const parts = [str(tk.rootName), ...str(tk.remotePath).split('/')].filter((p) => p !== '');
  return parts.length === 0 ? 'the top folder' : parts.join(' \u203a ');
}

export function jobName(j) {
  const job = obj(j);
  if (job.receive) return str(obj(obj(job.receive).send).name) || 'Files';
  const t = obj(job.ticket);
  if (isFolderUpload(t)) return destination(t);
  return str(t.fileName) || str(t.remotePath);
}

export function sendTo(r, host) {
  const send = obj(obj(r).send);
  return str(send.ownerName) || str(obj(send.branding).companyName) || str(host);
}

const LOGO = /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,/i;

export function logoFor(branding, dark) {
  const b = obj(branding);
  const pick = dark === true && str(b.logoDark) !== '' ? b.logoDark : str(b.logo);
  return LOGO.test(pick) ? pick : '';
}

export function accentOf(branding) {
  const a = str(obj(branding).accent);
  return /^#[0-9a-f]{6}$/i.test(a) ? a : '';
}

// A folder moves as one packed stream: `leadBytes` first, then the files in list order.
export function fileShares(j) {
  const job = obj(j);
  const done = job.state === 'done';
  const moved = count(job.done);
  let before = count(job.leadBytes);
  return list(job.files).map((f) => {
    const file = obj(f);
    const size = count(file.size) > 0 ? file.size : 0;
    let pct;
    if (size === 0) {
      pct = done || moved >= before ? 100 : 0;
    } else {
      const got = done ? size : Math.min(size, Math.max(0, moved - before));
      pct = Math.floor((got * 100) / size);
    }
    before += size;
    return { path: str(file.path), size, pct };
  });
}

// Made once: a formatter costs far more to build than to use, and the history formats a
// time for every row of every redraw.
const DATE_TIME = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit',
});
const CLOCK_TIME = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const WEEKDAY = new Intl.DateTimeFormat(undefined, { weekday: 'short' });
const MONTH_DAY = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
const MONTH_DAY_YEAR = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });

function dateTime(ms) {
  return DATE_TIME.format(new Date(ms));
}

function side(size, sizeOf, ms) {
  const parts = [];
  if (typeof size === 'number' && Number.isFinite(size)) parts.push(sizeOf(size));
  if (Number.isFinite(ms)) parts.push(`changed ${dateTime(ms)}`);
  return parts.length === 0 ? 'Not shown' : parts.join(' \u00b7 ');
}

export function clashSides(c, size = bytes) {
  const clash = obj(c);
  const sizeOf = typeof size === 'function' ? size : bytes;
  const mineMs = typeof clash.localModified === 'number' ? clash.localModified * 1000 : NaN;
  const theirsMs = typeof clash.remoteModified === 'string' ? Date.parse(clash.remoteModified) : NaN;
  let newer = null;
  if (Number.isFinite(mineMs) && Number.isFinite(theirsMs) && mineMs !== theirsMs) {
    newer = mineMs > theirsMs ? 'mine' : 'theirs';
  }
  return {
    mine: side(clash.localBytes, sizeOf, mineMs),
    theirs: side(clash.remoteBytes, sizeOf, theirsMs),
    newer,
  };
}

export function sameText(j) {
  const job = obj(j);
  const n = list(job.same).length;
  if (n === 0) return '';
  const t = obj(job.ticket);
  if (t.set === true) {
    return n === 1
      ? '1 file was already in that folder and identical, so it was not replaced.'
      : `${num(n)} files were already in that folder and identical, so they were not replaced.`;
  }
  if (isDownload(t)) return 'Already in that folder and identical, so it was not downloaded again.';
  if (!isFolderUpload(t)) return 'Already on the server and identical, so it was not sent again.';
  return n === 1
    ? '1 file was already on the server and identical, so it was not sent again.'
    : `${num(n)} files were already on the server and identical, so they were not sent again.`;
}

export function laterQuestion(j) {
  const job = obj(j);
  const clashes = list(job.clashes).length;
  if (clashes === 0 || list(job.later).length === 0 || job.firstDone === true) return '';
  if (job.state !== 'running' && job.state !== 'paused') return '';
  const what = clashes === 1
    ? 'a different file with this name'
    : `different files with ${num(clashes)} of these names`;
  const rest = job.state === 'running' ? 'Everything else is being sent now' : 'The rest is paused';
  return `The server already has ${what}. ${rest}; choose whenever you like.`;
}

export function laterText(j) {
  const job = obj(j);
  const later = list(job.later);
  if (later.length === 0 || list(job.clashes).length > 0 || job.state !== 'running') return '';
  if (job.comparing === true) {
    return `Comparing ${countText(later.length)} already on the server with yours while the rest is sent.`;
  }
  const replace = list(job.replace);
  const n = later.filter((p) => replace.includes(p)).length;
  if (n === 0) return '';
  return n === 1
    ? '1 file already on the server is replaced once the rest is across.'
    : `${num(n)} files already on the server are replaced once the rest is across.`;
}

export function keptText(j) {
  const job = obj(j);
  const refused = list(job.notAllowed);
  if (refused.length === 1) {
    return `You may not replace ${str(refused[0])} on the server, so it was kept as it is.`;
  }
  if (refused.length > 1) {
    return `You may not replace ${num(refused.length)} of these files on the server, so they were kept as they are.`;
  }
  const t = obj(job.ticket);
  if (!isFolderUpload(t) && t.set !== true) return '';
  const n = list(job.keep).length;
  if (n === 0) return '';
  const where = isDownload(t) ? 'in that folder' : 'on the server';
  return n === 1
    ? `1 file already ${where} was kept as it is.`
    : `${num(n)} files already ${where} were kept as they are.`;
}

export function resumeText(word, hours) {
  const h = pos(hours) ? hours : 24;
  let span;
  if (h === 1) span = 'an hour';
  else if (h === 24) span = 'a day';
  else if (h % 24 === 0) span = `${num(h / 24)} days`;
  else span = `${num(h)} hours`;
  return `${str(word)} continues with the same link, for up to ${span} after the transfer first started.`;
}

export function nextStep(j) {
  const job = obj(j);
  const t = obj(job.ticket);
  const word = job.state === 'paused' ? 'Resume' : 'Retry';
  const choose = isFolderUpload(t) ? 'Tarlume Desktop' : 'Open in Tarlume Desktop';
  const retryAt = str(job.retryAt);
  if (job.resumableHere === true) {
    return { action: 'here', label: word, hint: resumeText(word, t.resumeHours) };
  }
  if (job.receive) {
    return {
      action: null,
      label: word,
      hint: 'To send the rest, open the link again from the email or page you got it from, and choose Send with Tarlume Desktop.',
    };
  }
  if (retryAt !== '' && job.waitingForLink === true) {
    return {
      action: 'page',
      label: 'Open the page again',
      hint: `Waiting for the new link. On ${retryAt} in your browser, choose ${choose}, and this continues here by itself.`,
    };
  }
  if (retryAt !== '') {
    const where = isFolderUpload(t)
      ? 'the folder, with Upload ready'
      : 'the page this link came from, with the same files chosen';
    return {
      action: 'page',
      label: 'Get a new link',
      hint: `This link cannot be used again. Get a new link opens ${where}, on ${retryAt}. Choose ${choose} there, and this continues here by itself.`,
    };
  }
  return {
    action: null,
    label: word,
    hint: `This link cannot be used again. Paste a new link for ${jobName(job)} below, and it continues here from what already arrived.`,
  };
}

const RANK = { running: 0, queued: 1, paused: 2, failed: 2, done: 3, cancelled: 3 };
const rankOf = (j) => (obj(j).state in RANK ? RANK[obj(j).state] : 3);

function lineOrder(a, b) {
  return count(a.startedAt) - count(b.startedAt) || count(a.id) - count(b.id);
}

export function sortJobs(jobs) {
  return list(jobs).filter((j) => j !== null && typeof j === 'object').sort((a, b) => {
    const r = rankOf(a) - rankOf(b);
    if (r !== 0) return r;
    if (a.state === 'queued' && b.state === 'queued') return lineOrder(a, b);
    return lineOrder(b, a);
  });
}

export function finished(j) {
  const s = obj(j).state;
  return s === 'done' || s === 'cancelled';
}

export function removable(j) {
  const s = obj(j).state;
  return s !== 'running' && s !== 'queued';
}

export function splitJobs(jobs) {
  const sorted = sortJobs(jobs);
  return { active: sorted.filter((j) => !finished(j)), history: sorted.filter(finished) };
}

export function queuePosition(j, jobs) {
  const job = obj(j);
  if (job.state !== 'queued') return 0;
  const line = list(jobs).filter((x) => obj(x).state === 'queued').sort(lineOrder);
  const at = line.findIndex((x) => x === j || x.id === job.id);
  return at < 0 ? 0 : at + 1;
}

export function queuedText(position, mode, parallel = 1) {
  if (mode === 'now') return 'Starting\u2026';
  if (!(count(position) > 1)) {
    const running = count(parallel) > 1 ? 'one of the transfers running now' : 'the transfer running now';
    return `Next in line. Starts by itself when ${running} finishes.`;
  }
  return `Number ${num(position)} in line. Starts by itself when the ones before it finish.`;
}

export function resumeQueues(jobs, mode, parallel = 1) {
  const running = list(jobs).filter((j) => obj(j).state === 'running').length;
  return mode !== 'now' && running >= count(parallel);
}

export function endedAt(j) {
  const job = obj(j);
  return pos(job.finishedAt) ? job.finishedAt : pos(job.startedAt) ? job.startedAt : 0;
}

const DAY_MS = 86400000;
const midnight = (ms) => {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};

export function dayGroup(unix, nowMs = Date.now()) {
  const t = count(unix) * 1000;
  const now = typeof nowMs === 'number' && Number.isFinite(nowMs) ? nowMs : Date.now();
  // Rounded, so a day with a clock change (23 or 25 hours) still counts as one.
  const days = Math.round((midnight(now) - midnight(t)) / DAY_MS);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 7) return 'This week';
  return 'Earlier';
}

export function whenText(unix, nowMs = Date.now()) {
  if (!pos(unix)) return '';
  const now = typeof nowMs === 'number' && Number.isFinite(nowMs) ? nowMs : Date.now();
  const at = new Date(unix * 1000);
  switch (dayGroup(unix, now)) {
    case 'Today':
      return CLOCK_TIME.format(at);
    case 'Yesterday':
      return 'Yesterday';
    case 'This week':
      return WEEKDAY.format(at);
    default:
      return (at.getFullYear() === new Date(now).getFullYear() ? MONTH_DAY : MONTH_DAY_YEAR).format(at);
  }
}

export function matches(j, query) {
  const q = str(query).trim().toLowerCase();
  if (q === '') return true;
  const job = obj(j);
  const t = obj(job.ticket);
  const fields = [jobName(job), t.host, t.remotePath, t.fileName, job.local,
    obj(obj(job.receive).send).ownerName];
  return fields.some((f) => str(f).toLowerCase().includes(q));
}

export function rangeOf(ids, anchor, target) {
  const all = list(ids);
  const to = all.indexOf(target);
  if (to < 0) return [];
  const from = all.indexOf(anchor);
  if (from < 0) return [target];
  return all.slice(Math.min(from, to), Math.max(from, to) + 1);
}

export function quitKey(e, userAgent) {
  const k = obj(e);
  return /Linux/.test(str(userAgent)) && k.ctrlKey === true && !k.shiftKey && !k.altKey && !k.metaKey
    && (k.key === 'q' || k.key === 'Q');
}

export function dropTarget(offers) {
  const all = list(offers);
  for (let i = all.length - 1; i >= 0; i -= 1) {
    if (isFolderUpload(obj(all[i]).ticket)) return all[i];
  }
  return null;
}

export function deliveryStatus(r, message) {
  const rec = obj(r);
  if (rec.stage === 'finishing') return { text: 'Delivering: the server is taking the files in\u2026', tone: '' };
  if (rec.stage === 'scanning') return { text: 'Delivered. Checking for viruses\u2026', tone: '' };
  const receipt = rec.receipt !== null && typeof rec.receipt === 'object' ? rec.receipt : null;
  if (!receipt && str(message) !== '') return { text: message, tone: 'error' };
  if (!receipt) return { text: 'Delivered', tone: 'ok' };
  const files = countText(list(receipt.files).length);
  switch (receipt.scanState) {
    case 'blocked':
      return { text: 'The virus scan stopped a file, so it was not delivered. The others were.', tone: 'error' };
    case 'clean':
      return { text: `Delivered and checked \u00b7 ${files}`, tone: 'ok' };
    case 'pending':
    case 'scanning':
      return { text: `Delivered \u00b7 ${files}. The virus check is still running.`, tone: 'ok' };
    default:
      return { text: `Delivered \u00b7 ${files}`, tone: 'ok' };
  }
}

export function scanWord(result) {
  switch (result) {
    case 'clean': return 'Checked';
    case 'blocked': case 'infected': return 'Not accepted';
    case 'pending': case 'scanning': return 'Checking';
    default: return '';
  }
}

export function routeText(route, checking, httpsBeside) {
  if (route === 'udp') return pos(httpsBeside) ? 'Tarlume (UDP) \u00b7 HTTPS assist' : 'Tarlume (UDP)';
  if (route === 'tcp') return 'Tarlume (TCP)';
  if (route === 'https') return checking === true ? 'HTTPS \u00b7 choosing the fastest protocol' : 'HTTPS';
  return '';
}

export function stepPercent(step) {
  const s = obj(step);
  if (!pos(s.total)) return null;
  return Math.min(100, Math.floor((Math.max(0, count(s.done)) * 100) / s.total));
}

function stepName(s, download) {
  const there = download ? 'in the folder' : 'on the server';
  switch (s.kind) {
    case 'server': return "Checking the server's copy";
    case 'compare': return 'Comparing with your copy';
    case 'reuse': return pos(s.total) ? `Reusing ${bytes(s.total)} already ${there}` : `Reusing what is already ${there}`;
    case 'check': return 'Checking the file';
    case 'settle': return download ? 'Saving the file' : 'All sent. The server is saving the file';
    case 'verify': return download ? 'Verifying the file' : 'All sent. The server is verifying the file';
    // A step this page does not know yet still says that something is going on.
    default: return 'Working on the transfer';
  }
}

export function stepText(step, direction) {
  const s = obj(step);
  const pct = stepPercent(s);
  const name = stepName(s, direction === 'download');
  return pct === null ? `${name}\u2026` : `${name} \u00b7 ${pct}%`;
}

export function followStep(seen, step, now) {
  if (step === null || typeof step !== 'object') return seen === undefined ? null : seen;
  let rec = seen !== null && typeof seen === 'object' && seen.kind === step.kind
    ? seen
    : { kind: step.kind, since: now, first: null };
  const pct = stepPercent(step);
  if (!rec.first && pct !== null) rec = { ...rec, first: { at: now, pct } };
  return rec;
}

export function stepClock(seen, step, now) {
  const rec = obj(seen);
  const pct = stepPercent(step);
  const first = rec.first !== null && typeof rec.first === 'object' ? rec.first : null;
  if (pct !== null && first && pct > first.pct && pct < 100) {
    const secs = ((count(now) - first.at) / (pct - first.pct)) * (100 - pct) / 1000;
    if (secs < 60) return 'less than a minute left';
    const m = Math.round(secs / 60);
    if (m < 60) return `about ${m} min left`;
    return `about ${Math.floor(m / 60)} h ${m % 60} min left`;
  }
  const s = Math.max(0, Math.floor((count(now) - count(rec.since)) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

export function lanesStepTip(dir, n, unit) {
  if (dir === 1 && count(n) >= MAX_LANES) return `${MAX_LANES} ${unit}s is the most a transfer can use.`;
  if (dir === -1 && count(n) <= 1) return `A transfer needs at least 1 ${unit}.`;
  const which = dir === 1 ? 'More' : 'Fewer';
  return `${which} ${unit}s for this transfer only. It restarts in a few seconds with the new count and keeps everything already received.`;
}

export function lanesEffectText(n, unit, fromN, before, after) {
  if (!pos(before) || !pos(after)) return '';
  if (Math.abs(after - before) < before * 0.05) {
    return `${plural(n, unit)}: about the same speed as with ${num(count(fromN))}`;
  }
  return `${plural(n, unit)}: ${rate(after)} (was ${rate(before)} with ${num(count(fromN))})`;
}

const BADGES = { auto: 'Auto', settings: 'Settings', server: 'This server', card: 'This transfer' };
const WHAT = 'Lanes are parallel streams that carry this transfer.';

export function lanesView(j, settingsLanes, pending) {
  const job = obj(j);
  const setLanes = pos(settingsLanes) ? settingsLanes : 0;
  const cardLanes = pos(job.lanes) ? job.lanes : 0;
  const hasPending = pos(pending);
  const https = job.route === 'https' || job.lanesWhy === 'https';
  const unit = https ? 'connection' : 'lane';
  const hasStep = job.step !== null && typeof job.step === 'object';
  const choosing = !hasStep && (str(job.route) === '' || job.checking === true);
  const from = str(job.lanesFrom) || (cardLanes > 0 ? 'card' : setLanes > 0 ? 'settings' : 'auto');
  const n = hasPending ? pending
    : [job.lanesRunning, cardLanes, setLanes].find(pos) || 4;
  const target = cardLanes > 0 ? cardLanes : setLanes;

  let note = '';
  if (hasPending) note = 'applies in a moment';
  else if (job.lanesPending === true) note = target > 0 ? `Changing to ${plural(target, unit)}\u2026` : 'Changing to automatic\u2026';
  else if (choosing) note = 'Choosing protocol\u2026';

  const badge = note !== '' && !choosing ? '' : BADGES[from] || '';
  const reset = cardLanes > 0 && note === '' && !choosing
    ? (setLanes > 0 ? `Reset to ${num(setLanes)}` : 'Auto')
    : '';
  const back = setLanes > 0 ? `the ${plural(setLanes, 'lane')} Settings uses` : 'automatic lanes';

  let tip;
  const why = str(job.lanesWhy);
  if (choosing) {
    tip = `Tarlume is choosing the fastest protocol. It is using ${plural(n, unit)} now; you can change the count after the protocol is chosen.`;
  } else if (https) {
    tip = `HTTPS carries this transfer over ${plural(n, 'parallel connection')}. Small transfers, and networks that block Tarlume\u2019s faster route, stay on HTTPS.`;
    if (cardLanes > 0) tip += ` You set ${num(n)} for this transfer, and the count is kept if it moves.`;
  } else if (from === 'card') {
    tip = `${WHAT} You set ${num(n)} for this transfer.`;
    if (reset !== '') tip += ` ${reset} goes back to ${back}.`;
  } else if (from === 'settings') {
    tip = `${WHAT} Settings uses ${num(setLanes)} for every transfer. \u2212 and + change this transfer only.`;
  } else if (from === 'server') {
    tip = `${WHAT} The settings saved for this server use ${num(n)}. \u2212 and + change this transfer only.`;
  } else if (why === 'tcp') {
    tip = `${WHAT} Tarlume (TCP) uses ${num(n)}, because TCP needs several streams to fill a long-distance link.`;
  } else if (why === 'new') {
    tip = `${WHAT} Tarlume chose ${num(n)} because it hasn\u2019t carried a transfer over this connection yet. It uses more only on a connection that has carried more than about 3 Gbit/s; below that, more lanes don\u2019t make it faster.`;
  } else if (why.startsWith('history:')) {
    const r = rate(Number(why.slice('history:'.length)));
    tip = `${WHAT} Tarlume chose ${num(n)} from this connection\u2019s last speed${r === '' ? '' : ` (${r})`}. More lanes help only above about 3 Gbit/s per lane.`;
  } else {
    tip = `${WHAT} Tarlume chose ${num(n)} for this connection. More lanes help only above about 3 Gbit/s per lane.`;
  }
  if (!https && pos(job.httpsBeside)) {
    tip += ' HTTPS is also fetching the end of the file while these lanes send the start.';
  }

  return {
    n,
    unit,
    label: plural(n, unit),
    badge,
    note,
    reset,
    tip,
    adjustable: !choosing && !hasStep,
    resetTip: `Go back to ${back} for this transfer. It restarts in a few seconds and keeps everything already received.`,
  };
}

const PROTOCOLS = { udp: 'Tarlume UDP', tcp: 'Tarlume TCP', https: 'HTTPS' };

export function protocolName(transport) {
  return PROTOCOLS[transport] || '';
}

export function serverSummary(s) {
  const srv = obj(s);
  const parts = [protocolName(srv.transport) || 'Protocol as in Settings'];
  if (pos(srv.lanes)) parts.push(plural(srv.lanes, 'lane'));
  else parts.push(pos(srv.lanesUsed) ? `Lanes as in Settings (${num(srv.lanesUsed)} last time)` : 'Lanes as in Settings');
  if (pos(srv.bestBps)) parts.push(rate(srv.bestBps));
  return parts.join(' \u00b7 ');
}

export function serverUpdates(s) {
  const srv = obj(s);
  if (srv.autoUpdate === true) {
    return 'Updates after a large transfer that is as fast or finds another route. Every route is still checked each time.';
  }
  const name = protocolName(srv.transport);
  return name === '' ? 'Kept as set.' : `Kept as set. Only ${name} is tried.`;
}
