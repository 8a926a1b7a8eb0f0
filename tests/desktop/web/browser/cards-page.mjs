// The main window's page with the stub bridge, for the transfer list's tests: snapshots
// built from one job record, every job command answered, and a reading of a card.
import { openPage, fixture } from './harness.mjs';

const BASE = fixture('state-empty');
const JOB = fixture('cards-job');

// A job from the base record: `over` replaces keys, and `ticket` keys within the ticket.
export function job(over = {}) {
  return { ...JOB, ...over, ticket: { ...JOB.ticket, ...(over.ticket || {}) } };
}

export function snapshot(jobs, settings = {}) {
  return { ...BASE, jobs, settings: { ...BASE.settings, ...settings } };
}

const COMMANDS = ['pause', 'cancel', 'start_now', 'resume', 'show_in_folder', 'resolve_clashes', 'use_automatic',
  'change_lanes', 'remove_jobs', 'dismiss_notice'];

// Opens index.html drawing `first` and waits until the start has run to its end.
export async function openApp(env, first, answers = {}) {
  const all = {
    snapshot: { result: first },
    build_version: { result: '2.17.0-dev.17' },
    support_status: { result: null },
    check_update: { pending: true },
    ...Object.fromEntries(COMMANDS.map((c) => [c, { result: null }])),
    ...answers,
  };
  const opened = await openPage(env, '/index.html', { answers: all });
  await opened.page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === 'support_status'));
  return opened;
}

export function draw(page, snap) {
  return page.evaluate((s) => window.__stub.emit('state', s), snap);
}

export function advance(page, ms) {
  return page.evaluate((n) => window.__clock.advance(n), ms);
}

// The commands the page sent, leaving out those of its start.
export async function sent(page, cmd) {
  const calls = await page.evaluate(() => window.__stub.calls);
  return calls.filter((c) => (cmd ? c.cmd === cmd : !['snapshot', 'build_version', 'support_status', 'check_update'].includes(c.cmd)));
}

// What a card or row shows: its classes, the status line's text, the bar, the buttons
// (text or label, key, classes) and the alert box.
export function readRow(page, id) {
  return page.evaluate((jobId) => {
    const row = document.querySelector(`#main [data-job="${jobId}"]`);
    if (!row) return null;
    const text = (n) => (n ? n.textContent.replace(/\s+/g, ' ').trim() : null);
    const track = row.querySelector(':scope > .bar-track');
    const status = row.querySelector(':scope > .status');
    const box = row.querySelector(':scope > .callout');
    return {
      cls: row.className,
      key: row.getAttribute('data-key'),
      label: row.getAttribute('aria-label'),
      name: text(row.querySelector('.name')),
      host: text(row.querySelector('.job-host')),
      status: text(status),
      statusCls: status ? status.className : null,
      statusRole: status ? status.getAttribute('role') : null,
      bar: track ? { cls: track.className, now: track.getAttribute('aria-valuenow'), role: track.getAttribute('role'),
        width: track.firstChild.style.width } : null,
      box: box ? { cls: box.className, role: box.getAttribute('role'), text: text(box) } : null,
      buttons: [...row.querySelectorAll(':scope > .actions button, :scope > .actions > button')]
        .filter((b) => !b.closest('.lanes-control'))
        .map((b) => [text(b) || b.getAttribute('aria-label'), b.getAttribute('data-key'), b.className]),
      hints: [...row.querySelectorAll(':scope > .hint')].map(text),
      lanes: row.querySelector('.lanes-control') !== null,
    };
  }, id);
}
