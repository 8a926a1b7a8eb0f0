// The main window's page: draws every `state` snapshot, sends the user's changes to the
// application as named commands and shows their failures on the notice line. It holds no
// application state; besides what it draws it keeps only view state and one preference.

import { el, icon, btn, tipped, tipPinned, toggleTip, wireTips } from './kit.js';
import { bytes, num, baseName, percent, amount, rate, timeLeft, took, limitParts, limitFromParts, MAX_LANES } from './format.js';
import {
  countText, joinPath, destination, jobName, sendTo, logoFor, accentOf, clashSides, splitJobs,
  removable, matches, quitKey, dropTarget, fileShares, plural, lanesView, lanesStepTip, lanesEffectText,
} from './view.js';
import { initSyncUI } from './sync.js';

// ---- The bridge ----

const bridge = window.__TARLUME__ || null;

// A command's failure is a plain sentence; anything else thrown is put into words.
function failText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function invoke(cmd, args = {}) {
  if (!bridge) return Promise.reject('Tarlume Desktop is not connected to this window.');
  return bridge.invoke(cmd, args);
}

// Runs a command; a refusal goes to the notice line and resolves to nothing.
export async function act(cmd, args = {}) {
  try {
    return await invoke(cmd, args);
  } catch (e) {
    showNotice(failText(e));
    return undefined;
  }
}

// ---- Page state ----

export const HISTORY_PAGE = 30;
const CONFIRM_KEY = 'tarlume.confirmRemove';
const SETTINGS_PANES = ['general', 'downloads', 'transfers', 'speed', 'certificates', 'updates'];

let snap = null;
let focusAfterRender = null;
const openDetails = new Set();
const openFiles = new Set();
const expanded = new Set();
let selecting = false;
const selected = new Set();
let anchor = null;
let cursor = null;
let historyLimit = HISTORY_PAGE;
let historyQuery = '';
let offersDrawn = null;
let offersShown = new Set();
const pendingLanes = new Map();
const recentRates = new Map();
const laneEffects = new Map();
const stepSeen = new Map();

const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (typeof v === 'string' ? v : '');
const obj = (v) => (v !== null && typeof v === 'object' ? v : {});
const given = (v) => v !== null && v !== undefined;

// Wires a listener to an element that may not be in the document (the settings panes
// are filled by their own part of this file).
function on(id, type, fn) {
  const node = $(id);
  if (node) node.addEventListener(type, fn);
}

export function showNotice(text) {
  $('notice-text').textContent = text;
  $('notice').hidden = false;
}

// ---- The local preference ----

export function askBeforeRemove() {
  try {
    return window.localStorage.getItem(CONFIRM_KEY) !== 'off';
  } catch {
    return true;
  }
}

export function setAskBeforeRemove(on) {
  try {
    window.localStorage.setItem(CONFIRM_KEY, on ? 'on' : 'off');
  } catch {
    // Storage refused (a private profile): the answer still holds for this run's switch.
  }
  const sw = $('confirm-switch');
  if (sw) sw.setAttribute('aria-checked', on ? 'true' : 'false');
}

// ---- Drawing a snapshot ----

export function visibleJobs() {
  if (!snap) return [];
  const { active, history } = splitJobs(list(snap.jobs));
  return [...active, ...history.filter((j) => matches(j, historyQuery))];
}

export function render(s) {
  if (!s || typeof s !== 'object') return;
  if (s !== snap) noteRates(list(s.jobs));
  snap = s;
  if (typeof s.notice === 'string' && s.notice !== '') showNotice(s.notice);
  const update = str(s.update);
  $('update-text').textContent = update;
  $('update').hidden = update === '';

  const jobs = list(s.jobs);
  const byId = new Map(jobs.map((j) => [j.id, j]));
  for (const set of [selected, expanded, openFiles, openDetails]) {
    for (const id of [...set]) if (!byId.has(id)) set.delete(id);
  }
  for (const id of [...selected]) if (!removable(byId.get(id))) selected.delete(id);

  const offers = list(s.offers);
  keepingFocus(() => {
    renderOffers(offers);
    const { active, history } = splitJobs(jobs);
    $('active').replaceChildren(...active.map((j) => jobCard(j)));
    const count = $('nav-transfers-count');
    count.textContent = active.length > 0 ? num(active.length) : '';
    count.hidden = active.length === 0;
    $('active-section').hidden = active.length === 0;
    $('active-section').querySelector('.section-head').hidden = history.length === 0;
    renderHistory(history);
    $('history-section').hidden = history.length === 0;
    $('history-section').classList.toggle('selecting', selecting);
    $('empty').hidden = jobs.length > 0 || offers.length > 0;
    $('main').classList.toggle('composing', offers.length > 0);
    rovingTabStop();
  });

  const toggleButton = $('select-toggle');
  toggleButton.setAttribute('aria-pressed', selecting ? 'true' : 'false');
  toggleButton.textContent = selecting ? 'Done' : 'Select';
  $('selection-bar').hidden = !(selecting && $('settings').hidden);
  const n = selected.size;
  $('selection-count').textContent = n > 0 ? `${num(n)} selected` : 'Pick transfers to remove';
  const remove = $('selection-remove');
  remove.disabled = n === 0;
  remove.lastChild.textContent = n > 0 ? ` Remove ${num(n)}` : ' Remove';

  renderSettingsFrom(obj(s.settings));
  $('welcome').hidden = obj(s.settings).welcomed !== false;
}

// One row of the lists is in the tab order: the cursor's, else the first.
function rovingTabStop() {
  const rows = [...$('main').querySelectorAll('[data-job]')];
  let matched = false;
  for (const row of rows) {
    const mine = cursor !== null && row.getAttribute('data-job') === String(cursor);
    row.tabIndex = mine ? 0 : -1;
    matched = matched || mine;
  }
  if (!matched && rows.length > 0) rows[0].tabIndex = 0;
}

function renderSettingsFrom(st) {
  const dir = $('download-dir');
  if (dir) {
    dir.textContent = str(st.downloadDir);
    dir.title = str(st.downloadDir);
  }
  renderLimit(st.speedLimitMbps);
  renderLanes(given(st.lanes) ? st.lanes : 0);
  renderTransport(given(st.transport) ? st.transport : 'auto');
  for (const r of document.querySelectorAll('input[name="if-exists"]')) r.checked = r.value === st.ifExists;
  const mode = given(st.startMode) ? st.startMode : 'queue';
  for (const r of document.querySelectorAll('input[name="start-mode"]')) r.checked = r.value === mode;
  renderParallel(given(st.parallel) ? st.parallel : 1, st.startMode);
  renderTrusted(list(st.trusted));
  renderServers(st);
  const beta = $('beta-switch');
  if (beta) beta.setAttribute('aria-checked', st.betaUpdates === true ? 'true' : 'false');
  const auto = $('autostart-switch');
  if (auto) auto.setAttribute('aria-checked', st.startAtLogin === true ? 'true' : 'false');
}

// A redraw replaces the rows on every tick, so the focus is carried across by key.
export function keepingFocus(draw) {
  const before = document.activeElement;
  const key = before && before !== document.body ? before.getAttribute('data-key') : null;
  draw();
  const id = focusAfterRender;
  focusAfterRender = null;
  if (id !== null && focusRow(id)) return;
  if (key && !before.isConnected) {
    const again = document.querySelector(`[data-key="${CSS.escape(key)}"]`);
    if (again) again.focus({ preventScroll: true });
  }
}

// ---- Quitting, pasting, dropping, the welcome ----

function askToQuit(payload) {
  const n = Number(payload);
  const count = Number.isFinite(n) && n !== 0 ? n : 1;
  $('quit-text').textContent = count === 1
    ? 'One transfer is still running or waiting its turn. If you quit, it pauses and you can continue it later with a new link.'
    : `${num(count)} transfers are still running or waiting their turn. If you quit, they pause and you can continue them later with new links.`;
  $('quit').hidden = false;
}

async function paste(e) {
  e.preventDefault();
  const box = $('paste');
  const text = box.value.trim();
  if (text === '') return;
  try {
    await invoke('open_link', { text });
    box.value = '';
    $('notice').hidden = true;
  } catch (err) {
    showNotice(failText(err));
  }
}

function onDrag(payload) {
  const p = obj(payload);
  const target = snap ? dropTarget(list(snap.offers)) : null;
  const over = target !== null && (p.type === 'enter' || p.type === 'over');
  document.body.classList.toggle('dragging', over);
  $('drop-overlay').hidden = !over;
  if (over) {
    const t = obj(target.ticket);
    $('drop-dest').textContent = target.receive ? `Sending to ${sendTo(target.receive, t.host)}` : destination(t);
  }
  if (p.type !== 'drop') return;
  const paths = list(p.paths).filter((x) => typeof x === 'string' && x !== '');
  if (paths.length === 0) return;
  if (target === null) {
    showNotice('To upload, open an upload link from your server first, then drop files here.');
    return;
  }
  act('add_items', { offer: target.id, paths });
}

export function wireDrop() {
  if (!bridge || typeof bridge.onDragDropEvent !== 'function') return;
  bridge.onDragDropEvent((e) => onDrag(e && e.payload));
}

async function welcomeOk() {
  const want = $('welcome-autostart').checked;
  const have = obj(snap && snap.settings).startAtLogin === true;
  if (want !== have) await setStartAtLogin(want);
  await act('welcomed');
}

// ---- Navigation ----

export function enter(view, from) {
  view.classList.remove('enter-left', 'enter-right');
  void view.offsetWidth; // a layout in between starts the animation again
  view.classList.add(from === 'right' ? 'enter-right' : 'enter-left');
}

export function openSettings() {
  document.body.classList.add('in-settings');
  for (const id of ['settings', 'settings-nav', 'back', 'view-title']) $(id).hidden = false;
  $('brand').hidden = true;
  showSettingsPane('general');
  enter($('settings'), 'right');
  $('back').focus();
}

export function closeSettings() {
  if ($('settings').hidden) return;
  closeServerForm();
  document.body.classList.remove('in-settings');
  for (const id of ['settings', 'settings-nav', 'back', 'view-title']) $(id).hidden = true;
  $('brand').hidden = false;
  if (pendingMbps === null) paintLimit(savedMbps);
  render(snap);
  $('settings-open').focus();
}

export function showSettingsPane(pane) {
  if (!SETTINGS_PANES.includes(pane)) return;
  closeServerForm();
  for (const p of document.querySelectorAll('#settings .settings-pane')) p.hidden = p.getAttribute('data-pane') !== pane;
  for (const b of document.querySelectorAll('#settings-nav [data-section]')) {
    const mine = b.getAttribute('data-section') === pane;
    b.classList.toggle('active', mine);
    if (mine) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  $('settings').scrollTop = 0;
}

// ---- The keyboard ----

function typing(t) {
  if (!(t instanceof Element)) return false;
  if (t.tagName === 'TEXTAREA') return true;
  return t.tagName === 'INPUT' && t.type !== 'checkbox';
}

function onKey(e) {
  if (quitKey(e, navigator.userAgent)) {
    e.preventDefault();
    act('ask_quit');
    return;
  }
  if (!$('confirm').hidden) {
    if (e.key === 'Escape') {
      e.preventDefault();
      $('confirm-no').click();
    }
    return;
  }
  if (!$('welcome').hidden || !$('quit').hidden) return;
  if (!$('settings').hidden) {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeSettings();
    }
    return;
  }
  if (document.body.classList.contains('in-sync')) return;
  if (typing(e.target)) {
    if (e.key === 'Escape' && e.target.id === 'history-search' && e.target.value !== '') {
      e.preventDefault();
      e.target.value = '';
      historyQuery = '';
      render(snap);
    }
    return;
  }
  onListKey(e);
}

// ---- The wiring ----

function wire() {
  on('notice-close', 'click', () => {
    $('notice').hidden = true;
    act('dismiss_notice');
  });
  on('update-open', 'click', () => act('open_download'));
  on('update-close', 'click', () => {
    $('update').hidden = true;
    act('dismiss_update');
  });
  for (const node of document.querySelectorAll('[data-ico]')) node.prepend(icon(node.getAttribute('data-ico')));
  on('settings-open', 'click', () => openSettings());
  on('back', 'click', () => closeSettings());
  on('settings-nav', 'click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('[data-section]') : null;
    if (b) showSettingsPane(b.getAttribute('data-section'));
  });
  on('empty-paste', 'click', () => $('paste').focus());
  on('download-dir-change', 'click', () => act('choose_download_dir'));
  on('if-exists', 'change', (e) => act('set_if_exists', { mode: e.target.value }));
  on('start-mode', 'change', (e) => act('set_start_mode', { mode: e.target.value }));
  on('trusted-add', 'click', async () => {
    if (await act('add_trusted_certificate') === 0) showNotice('That certificate is already trusted, or no file was chosen.');
  });
  on('confirm-switch', 'click', () => setAskBeforeRemove(!askBeforeRemove()));
  on('remember-switch', 'click', (e) => act('set_remember_servers', { on: e.currentTarget.getAttribute('aria-checked') !== 'true' }));
  on('server-add', 'click', () => addServer());
  on('servers-clear', 'click', () => clearServers());
  on('beta-switch', 'click', (e) => setBetaUpdates(e.currentTarget.getAttribute('aria-checked') !== 'true'));
  on('autostart-switch', 'click', (e) => setStartAtLogin(e.currentTarget.getAttribute('aria-checked') !== 'true'));
  on('quit-app', 'click', () => act('ask_quit'));
  const about = $('quit-about');
  if (about && /Linux/.test(navigator.userAgent)) about.textContent += ' Ctrl+Q also quits.';
  on('update-found-open', 'click', () => {
    if (updateUrl) act('open_update', { url: updateUrl });
  });
  wireSettingsControls();
  on('paste-form', 'submit', paste);
  on('select-toggle', 'click', () => setSelecting(!selecting));
  on('selection-cancel', 'click', () => setSelecting(false));
  on('selection-all', 'click', () => selectAll());
  on('selection-remove', 'click', () => requestRemove([...selected]));
  on('history-clear', 'click', () => {
    const history = snap ? splitJobs(list(snap.jobs)).history : [];
    const title = history.length === 1 ? 'Clear the history?' : `Clear all ${num(history.length)} transfers from the history?`;
    requestRemove(history.map((j) => j.id), title);
  });
  on('history-more', 'click', () => {
    historyLimit += HISTORY_PAGE;
    render(snap);
  });
  on('history-search', 'input', (e) => {
    historyQuery = e.target.value;
    historyLimit = HISTORY_PAGE;
    render(snap);
  });
  on('main', 'click', (e) => onRowClick(e));
  on('main', 'focusin', (e) => {
    const row = e.target instanceof Element ? e.target.closest('[data-job]') : null;
    if (row) cursor = Number(row.getAttribute('data-job'));
  });
  document.addEventListener('keydown', onKey);
  wireTips();
  on('welcome-ok', 'click', () => welcomeOk());
  wireDrop();
  on('quit-stay', 'click', () => {
    $('quit').hidden = true;
  });
  on('quit-go', 'click', () => act('quit'));
  // The offers area keys on the colour scheme too: a change of it draws the logo anew.
  try {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => render(snap));
  } catch {
    // No media queries: the scheme never changes.
  }
  setAskBeforeRemove(askBeforeRemove());
}

// ---- The start ----

async function boot() {
  wire();
  if (!bridge) {
    showNotice('Tarlume Desktop is not connected to this window.');
    return;
  }
  await bridge.listen('state', (e) => render(e && e.payload));
  await bridge.listen('confirm-quit', (e) => askToQuit(e && e.payload));
  // A snapshot that fails to come is told and the start goes on: later `state` events
  // draw, and the about lines, the update check and the sync screens still start.
  try {
    render(await invoke('snapshot'));
  } catch (e) {
    showNotice(failText(e));
  }
  let version = '';
  try {
    version = str(await invoke('build_version'));
  } catch {
    version = '';
  }
  $('version').textContent = version !== '' ? `Tarlume Desktop ${version}` : 'Tarlume Desktop';
  let support = '';
  try {
    support = str(await invoke('support_status'));
  } catch {
    support = '';
  }
  $('support').textContent = support;
  $('support').hidden = support === '';
  checkUpdate();
  initSyncUI({
    leaveSettings: closeSettings,
    savedServers: () => list(obj(snap && snap.settings).servers),
  });
}

// ---- Offer cards ----

export function clock(unix) {
  return new Date(unix * 1000).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

export function dark() {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches === true;
  } catch {
    return false;
  }
}

function hint(content, warn = false) {
  return el('p', { class: warn ? 'hint warn' : 'hint' }, content);
}

// Redrawn only when the offers (or the scheme) changed, so a card, its scroll position
// and its pickers hold still while transfers tick beside it.
export function renderOffers(offers) {
  const ifExists = str(obj(snap && snap.settings).ifExists);
  const key = JSON.stringify([offers, dark(), ifExists]);
  if (key === offersDrawn) return;
  offersDrawn = key;
  const cards = offers.map((o) => {
    const card = offerCard(o);
    if (!offersShown.has(o.id)) card.classList.add('arriving');
    return card;
  });
  offersShown = new Set(offers.map((o) => o.id));
  $('offers').replaceChildren(...cards);
}

export function offerTop(kind, eyebrow, main, host) {
  return el('div', { class: 'offer-top' },
    el('span', { class: `offer-badge ${kind}`, 'aria-hidden': 'true' }, icon(kind, 18)),
    el('div', { class: 'offer-head' },
      el('span', { class: 'eyebrow', text: eyebrow }),
      main,
      host ? el('span', { class: 'host mono', text: host }) : null));
}

export function crumbs(t) {
  const parts = destination(t).split(' \u203a ');
  const last = parts.length - 1;
  return el('div', { class: 'crumbs', title: parts.join(' \u203a ') },
    icon('folder', 15, 'folder-ico'),
    parts.flatMap((p, i) => [
      i > 0 ? icon('chevronRight', 12, 'sep') : null,
      el('span', { class: i === last ? 'here' : 'part', text: p }),
    ]));
}

export function startByChip(t) {
  return el('div', { class: 'chip-line' }, icon('clock', 14),
    `Start by ${clock(obj(t).startBy)}. Once started, it runs to the end however long it takes.`);
}

export function firstTimeCallout(t, down) {
  return el('div', { class: 'callout warn', role: 'note' }, icon('alert', 16),
    el('p', {},
      el('strong', { text: 'First time with this server. ' }),
      `Only continue if you expected ${down ? 'files from' : 'to send files to'} `,
      el('span', { class: 'mono', text: str(obj(t).host) }),
      '.'));
}

function clashSide(label, text, newer) {
  return el('div', { class: 'clash-side' },
    el('span', { class: 'who', text: label }),
    el('span', { class: 'meta', text }),
    newer ? el('span', { class: 'badge', text: 'Newer' }) : null);
}

export function clashList(record, mine = 'Yours', theirs = 'On the server') {
  return el('ul', { class: 'clashes', 'aria-label': 'Files already there' },
    list(obj(record).clashes).map((c) => {
      const sides = clashSides(c, bytes);
      const path = str(obj(c).path);
      return el('li', { class: 'clash-row' },
        el('span', { class: 'name mono', title: path, text: path }),
        clashSide(mine, sides.mine, sides.newer === 'mine'),
        clashSide(theirs, sides.theirs, sides.newer === 'theirs'));
    }));
}

export function dropzone(o) {
  const id = o.id;
  const items = list(o.items);
  const filled = items.length > 0;
  const pickers = [
    btn(filled ? 'Files' : 'Choose files', 'secondary', () => act('choose_files', { offer: id }),
      { key: `offer-${id}-files`, ico: filled ? 'plus' : 'file' }),
    btn(filled ? 'Folder' : 'Choose folder', 'secondary', () => act('choose_folders', { offer: id }),
      { key: `offer-${id}-folders`, ico: filled ? 'plus' : 'folder' }),
  ];
  if (!filled) {
    return el('div', { class: 'dropzone empty', 'data-offer': id },
      el('span', { class: 'drop-ico' }, icon('upload', 26)),
      el('strong', { text: 'Drop files and folders here' }),
      el('span', { class: 'muted', text: 'or' }),
      el('div', { class: 'row pickers' }, pickers));
  }
  const n = items.length;
  return el('div', { class: 'dropzone has-items', 'data-offer': id },
    el('div', { class: 'picked-head' },
      el('span', {},
        el('strong', { text: n === 1 ? '1 item' : `${num(n)} items` }),
        ` \u00b7 ${countText(o.fileCount)} \u00b7 ${bytes(o.total)}`),
      btn('Clear', 'ghost', () => act('clear_items', { offer: id }), { key: `offer-${id}-clear` })),
    el('ul', { class: 'picked', 'aria-label': 'Chosen to send' }, items.map((it) => {
      const item = obj(it);
      const folder = item.folder === true;
      return el('li', { class: 'picked-item' },
        icon(folder ? 'folder' : 'file', 16, folder ? 'folder-ico' : 'file-ico'),
        el('span', { class: 'name', title: str(item.path), text: str(item.name) }),
        el('span', { class: 'meta', text: folder ? `${countText(item.files)} \u00b7 ${bytes(item.size)}` : bytes(item.size) }),
        btn(`Remove ${str(item.name)}`, 'ghost', () => act('remove_item', { offer: id, path: item.path }),
          { key: `offer-${id}-rm-${str(item.path)}`, ico: 'x', only: true }));
    })),
    el('div', { class: 'row pickers' }, pickers, el('span', { class: 'muted drop-more', text: 'or drop more here' })));
}

function cancelButton(id, label = 'Cancel') {
  return btn(label, 'secondary', () => act('dismiss', { offer: id }), { key: `offer-${id}-cancel`, small: false });
}

export function folderOfferCard(o) {
  const t = obj(o.ticket);
  const id = o.id;
  const chosen = list(o.items).length > 0;
  return el('article', { class: 'card offer', 'aria-label': `Upload to ${destination(t)}` },
    offerTop('upload', 'Upload to', crumbs(t), str(t.host)),
    dropzone(o),
    given(o.continues) ? hint('This sends what was chosen for the upload that stopped.') : null,
    t.startBy > 0 ? startByChip(t) : null,
    o.firstTime === true ? firstTimeCallout(t, false) : null,
    el('div', { class: 'actions' },
      cancelButton(id),
      btn(chosen ? `Upload ${countText(o.fileCount)}` : 'Upload', 'primary', () => act('start', { offer: id }),
        { key: `offer-${id}-start`, ico: 'upload', small: false, disabled: !chosen })));
}

export function receiveOfferCard(o) {
  const id = o.id;
  const r = obj(o.receive);
  const host = str(obj(o.ticket).host);
  if (r.stage === 'opening') {
    return el('article', { class: 'card offer receive', 'aria-busy': 'true', 'aria-label': `Opening a link from ${host}` },
      offerTop('upload', 'Send files to', el('strong', { class: 'to', text: host }), null),
      el('div', { class: 'muted opening' }, el('span', { class: 'spinner' }), 'Opening the link\u2026'),
      el('div', { class: 'actions' }, cancelButton(id)));
  }
  const send = obj(r.send);
  const branding = obj(send.branding);
  const receiver = sendTo(r, host);
  const logo = logoFor(branding, dark());
  const problems = list(r.problems).filter((p) => typeof p === 'string');
  const email = str(send.senderEmail);
  const sender = str(send.senderName);
  const starting = r.stage === 'starting';
  const ready = list(o.items).length > 0 && problems.length === 0 && !starting;
  const card = el('article', { class: 'card offer receive', 'aria-label': `Send files to ${receiver}` },
    el('div', { class: 'welcome' },
      logo !== ''
        ? el('img', { class: 'logo', src: logo, alt: str(branding.companyName) })
        : el('span', { class: 'offer-badge upload', 'aria-hidden': 'true' }, icon('upload', 18)),
      el('div', { class: 'offer-head' },
        el('span', { class: 'eyebrow', text: 'Send files to' }),
        el('strong', { class: 'to', text: receiver }),
        el('span', { class: 'host mono', text: host }))),
    str(send.name) !== '' ? el('h2', { class: 'send-name', text: send.name }) : null,
    str(send.message) !== '' ? el('p', { class: 'send-message', text: send.message }) : null,
    el('ul', { class: 'facts' },
      el('li', { text: str(send.limits) || 'No limits on size or type.' }),
      email !== '' ? el('li', {}, 'Sending as ', el('strong', { text: sender !== '' ? `${sender} (${email})` : email })) : null,
      send.scanning === true ? el('li', { text: 'Files are checked for viruses before they are delivered.' }) : null),
    dropzone(o),
    problems.map((p) => el('p', { class: 'hint error', role: 'alert', text: p })),
    o.firstTime === true ? firstTimeCallout(obj(o.ticket), false) : null,
    el('div', { class: 'actions' },
      cancelButton(id),
      el('button', {
        type: 'button',
        class: 'primary with-icon',
        'data-key': `offer-${id}-start`,
        disabled: !ready,
        'aria-busy': starting ? 'true' : undefined,
        onclick: () => act('start', { offer: id }),
      }, starting ? el('span', { class: 'spinner light' }) : icon('upload', 16), starting ? 'Checking\u2026' : `Send to ${receiver}`)));
  const accent = accentOf(branding);
  if (accent !== '') card.style.setProperty('--accent', accent);
  return card;
}

const CANNOT_COMPARE = new Set(['not-stored', 'disabled', 'unavailable', 'unknown']);
const CLASH_LEADS = new Map([
  ['not-stored', 'The server does not have a checksum for its copy and is not set to create one, so Tarlume cannot tell whether the files are identical.'],
  ['disabled', 'This server has file comparison turned off, so Tarlume cannot tell whether the files are identical.'],
  ['unavailable', 'The server could not create a checksum for its copy, so Tarlume cannot tell whether the files are identical.'],
  ['unknown', 'Tarlume cannot tell whether the files are identical.'],
]);

// What is already at the destination, and what a start does about it: the first case
// that applies.
function situationNotes(o, t, down, ifExists) {
  const name = str(t.fileName);
  if (given(o.continues)) return [hint('This continues the transfer that stopped. What already arrived is kept.')];
  if (o.resuming === true && down && o.existing !== 'partial') {
    return [hint('This computer does not have the unfinished download. It starts again from the beginning.', true)];
  }
  if (o.resuming === true && !down) {
    return [hint('Choose the original file. Tarlume continues from what reached the server if the file still matches; otherwise it starts again.')];
  }
  if (o.existing === 'folder') {
    return ifExists === 'replace'
      ? [hint(`A folder named ${name} is already there. Files in it with the same names are replaced; anything else in it is left alone.`, true)]
      : [hint(`A folder named ${name} is already there. Everything new downloads now; for files in it with the same names, you choose at the end. Nothing in it is changed until then.`)];
  }
  if (o.existing === 'partial') return [hint('An unfinished copy of this file is in that folder. Tarlume will continue it.')];
  if (o.existing !== 'file') return [];
  if (!o.clash) {
    const what = ifExists === 'replace'
      ? 'Update downloads only the parts that differ and checks the whole file before it replaces yours.'
      : ifExists === 'ask'
        ? 'Download shows both so you can choose.'
        : 'Download first checks whether it is the same file; if it is, nothing is copied again.';
    return [hint(`A file named ${name} is already in that folder. ${what} To keep it, choose another folder.`, ifExists === 'replace')];
  }
  if (o.compare === 'checking') {
    const text = o.starting === true
      ? `${name} is already in that folder. Checking whether it is the same file; the update starts once that is known, and only the parts that differ are downloaded\u2026`
      : `${name} is already in that folder. Checking whether it is the same file, so the download can be skipped. Keep this file, or update it: only the parts that differ are downloaded.`;
    const progress = str(o.progress);
    return [hint(text), progress !== '' ? el('p', { class: 'hint', 'aria-live': 'polite', text: progress }) : null];
  }
  const lead = o.compare === 'different'
    ? `A different file named ${name} is already in that folder.`
    : CLASH_LEADS.get(o.compare) || `A file named ${name} is already in that folder.`;
  return [
    hint(`${lead} Keep the file already here, or update it: Tarlume downloads only the parts that differ and checks the whole file before it replaces yours.`, true),
    clashList({ clashes: [o.clash] }, 'In this folder', 'On the server'),
  ];
}

export function offerCard(o) {
  if (o.receive) return receiveOfferCard(o);
  const t = obj(o.ticket);
  if (t.folder === true) return folderOfferCard(o);
  const id = o.id;
  const down = t.direction === 'download';
  const name = str(t.fileName) || str(t.remotePath);
  const local = str(o.local);
  const ifExists = str(obj(snap && snap.settings).ifExists);

  const meta = [
    t.set === true && t.fileCount > 0 ? countText(t.fileCount) : null,
    t.size > 0 ? bytes(t.size) : null,
  ].filter(Boolean).join(' \u00b7 ');
  const tile = el('div', { class: 'tile' },
    icon(t.set === true ? 'folder' : 'file', 20, t.set === true ? 'folder-ico' : 'file-ico'),
    el('div', {},
      el('strong', { class: 'name', title: str(t.remotePath), text: name }),
      el('div', { class: 'meta', text: meta !== '' || down ? meta : `Saved on the server as ${str(t.remotePath)}` })));

  let where;
  if (down) {
    const path = t.set === true && local !== '' ? joinPath(local, str(t.fileName)) : local;
    where = el('div', { class: 'where' },
      el('span', { class: 'label-sm', text: 'Save to' }),
      el('div', { class: 'tile' },
        icon('folder', 18, 'folder-ico'),
        el('span', { class: 'path mono', title: path, text: path }),
        given(o.continues) ? null : btn('Change', 'secondary', () => act('choose_folder', { offer: id }), { key: `offer-${id}-folder` })));
  } else if (local !== '') {
    where = el('div', { class: 'where' },
      el('span', { class: 'label-sm', text: 'Sending' }),
      el('div', { class: 'tile' },
        icon('file', 18, 'file-ico'),
        el('span', { class: 'path mono', title: local, text: local }),
        given(o.continues) ? null : btn('Change', 'secondary', () => act('choose_file', { offer: id }), { key: `offer-${id}-file` })));
  } else {
    where = el('div', { class: 'where' },
      el('button', { type: 'button', class: 'dropzone empty as-button', 'data-key': `offer-${id}-file`, onclick: () => act('choose_file', { offer: id }) },
        icon('file', 24), el('strong', { text: 'Choose the file to send' })));
  }

  const notes = [];
  if (!down) {
    notes.push(hint(['Saved on the server as ', el('span', { class: 'mono', text: str(t.remotePath) })]));
    if (local !== '' && baseName(local) !== str(t.fileName)) {
      notes.push(hint(`Your file is named ${baseName(local)}; the server keeps the name above.`));
    }
  }
  if (t.set === true) notes.push(hint('All of them come in one transfer, with the folders they are in.'));
  if (t.startBy > 0) notes.push(startByChip(t));
  notes.push(...situationNotes(o, t, down, ifExists));
  if (o.firstTime === true) notes.push(firstTimeCallout(t, down));

  const decides = down && o.existing === 'file' && Boolean(o.clash);
  const replaces = down && o.existing === 'file' && (Boolean(o.clash) || ifExists === 'replace');
  const starting = o.starting === true;
  let label = down ? 'Download' : 'Upload';
  if (starting) label = 'Starting\u2026';
  else if (CANNOT_COMPARE.has(o.compare) || replaces) label = 'Update';
  return el('article', { class: 'card offer', 'aria-label': `${down ? 'Download' : 'Upload'} ${str(t.fileName)}` },
    offerTop(down ? 'download' : 'upload', down ? 'Download from' : 'Upload to', el('span', { class: 'host-main mono', text: str(t.host) }), null),
    tile,
    where,
    notes,
    el('div', { class: 'actions' },
      cancelButton(id, decides ? 'Keep this file' : 'Cancel'),
      btn(label, 'primary', () => act('start', { offer: id }),
        { key: `offer-${id}-start`, ico: down ? 'download' : 'upload', small: false, disabled: local === '' || starting })));
}

// ---- Transfer cards, history, lanes, picking ----
// Stand-ins until the transfer cards, the history, the lanes control and the picking
// are drawn; each does the least its callers need.

function rowAttrs(j, cls) {
  return {
    class: selected.has(j.id) ? `${cls} is-selected` : cls,
    'data-job': j.id,
    'data-key': `job-${j.id}`,
    tabindex: -1,
    'aria-label': jobName(j),
  };
}

export function jobCard(j) {
  return el('li', rowAttrs(j, `card job ${str(j.state)}`), el('span', { class: 'name', text: jobName(j) }));
}

export function historyRow(j) {
  return el('li', rowAttrs(j, `hrow ${str(j.state)}`), el('span', { class: 'name', text: jobName(j) }));
}

export function historyBadge() {
  return null;
}

export function renderHistory(history) {
  const shown = history.filter((j) => matches(j, historyQuery)).slice(0, historyLimit);
  $('history').replaceChildren(...shown.map((j) => historyRow(j)));
}

export function fileRows() {
  return [];
}

export function dirBadge() {
  return null;
}

export function toggle(set, id) {
  if (set.has(id)) set.delete(id);
  else set.add(id);
  render(snap);
}

export function lanesControl() {
  return null;
}

function settingsLanes() {
  return 0;
}

export function stepLanes() {}

export function applyLanes() {}

export function resetLanes() {}

export function measureFrom() {}

export function averageRate() {
  return 0;
}

export function noteRates() {}

export function pickBox() {
  return null;
}

export function setSelecting(on) {
  selecting = on;
  if (!on) selected.clear();
  render(snap);
}

export function selectAll() {}

export function jobById(id) {
  return list(snap && snap.jobs).find((j) => j.id === id) || null;
}

export function rowIds() {
  return [...$('main').querySelectorAll('[data-job]')].map((r) => Number(r.getAttribute('data-job')));
}

export function focusRow() {
  return false;
}

export function moveCursor() {}

export function onRowClick() {}

function onListKey() {}

export function showConfirm() {}

export function requestRemove() {}

export function removeJobs() {}

// ---- Settings ----
// The settings screen draws from each snapshot; of its own it keeps only what is being
// edited (the speed limit, a saved server's entry), the release an update check found
// and which lists it drew last.

import { serverSummary, serverUpdates } from './view.js';

let savedMbps = 0;
let limitDirty = false;
let limitTouched = false;
let pendingMbps = null;
let serverDraft = null;
let serversDrawn = null;
let trustedDrawn = null;
let updateUrl = null;
let updateChecks = 0;

const SERVER_EXAMPLE = 'files.example.com';
const SERVER_TRANSPORTS = [['auto', 'As in Settings'], ['udp', 'Tarlume UDP'], ['tcp', 'Tarlume TCP'], ['https', 'HTTPS']];
const SEGMENTS = [
  { id: 'lanes', attr: 'data-lanes', cmd: 'set_lanes', arg: 'lanes', number: true },
  { id: 'parallel', attr: 'data-parallel', cmd: 'set_parallel', arg: 'n', number: true },
  { id: 'transport', attr: 'data-transport', cmd: 'set_transport', arg: 'transport', number: false },
];

const settingsNow = () => obj(snap && snap.settings);
const wholeMbps = (v) => (Number.isInteger(v) && v > 0 ? v : 0);
const checked = (node, on) => node.setAttribute('aria-checked', on ? 'true' : 'false');
const isChecked = (node) => node.getAttribute('aria-checked') === 'true';

// Arrow keys as a step through a row of choices: +1, -1, or 0 for any other key.
function arrowStep(e) {
  if (e.key === 'ArrowRight' || e.key === 'ArrowDown') return 1;
  if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') return -1;
  return 0;
}

// Refills a list and gives the focus back to the control that had it, by its key.
function refill(listNode, items) {
  const had = document.activeElement;
  const key = had && listNode.contains(had) ? had.getAttribute('data-key') : null;
  listNode.replaceChildren(...items);
  if (!key) return;
  const again = listNode.querySelector(`[data-key="${CSS.escape(key)}"]`);
  if (again) again.focus({ preventScroll: true });
}

// ---- Segmented choices ----

// Marks the button carrying `value`; the group stays one tab stop, the first button's
// when no button carries the value.
function markSegment(group, attr, value) {
  const buttons = [...group.querySelectorAll(`[${attr}]`)];
  let marked = false;
  for (const b of buttons) {
    const mine = b.getAttribute(attr) === String(value);
    checked(b, mine);
    b.tabIndex = mine ? 0 : -1;
    marked = marked || mine;
  }
  if (!marked && buttons.length > 0) buttons[0].tabIndex = 0;
}

function chooseSegment(seg, button) {
  const value = button.getAttribute(seg.attr);
  markSegment($(seg.id), seg.attr, value);
  button.focus();
  act(seg.cmd, { [seg.arg]: seg.number ? Number(value) : value });
}

function segmentKey(seg, e) {
  const step = arrowStep(e);
  if (step === 0) return;
  e.preventDefault();
  const buttons = [...$(seg.id).querySelectorAll(`[${seg.attr}]`)];
  if (buttons.length === 0) return;
  const at = buttons.findIndex((b) => isChecked(b));
  const next = at < 0 ? 0 : Math.min(buttons.length - 1, Math.max(0, at + step));
  chooseSegment(seg, buttons[next]);
}

export function renderLanes(lanes) {
  markSegment($('lanes'), 'data-lanes', lanes);
}

export function renderTransport(transport) {
  markSegment($('transport'), 'data-transport', transport);
}

export function renderParallel(n, mode) {
  markSegment($('parallel'), 'data-parallel', n);
  $('parallel-card').hidden = mode === 'now';
}

// ---- The speed limit ----

const limitOn = () => isChecked($('limit-switch'));
const limitUnit = () => (isChecked($('unit-gbit')) ? 'gbit' : 'mbit');
const limitDraft = () => (limitOn() ? limitFromParts(true, $('limit').value, limitUnit()) : { mbps: 0 });

function showLimitError(text) {
  const line = $('limit-error');
  line.textContent = text;
  line.hidden = false;
  $('limit').setAttribute('aria-invalid', 'true');
}

function clearLimitError() {
  const line = $('limit-error');
  line.textContent = '';
  line.hidden = true;
  $('limit').removeAttribute('aria-invalid');
}

function markUnit(unit) {
  for (const b of [$('unit-mbit'), $('unit-gbit')]) {
    const mine = b.getAttribute('data-unit') === unit;
    checked(b, mine);
    b.tabIndex = mine ? 0 : -1;
  }
}

export function syncLimitSave() {
  const draft = limitDraft();
  $('limit-save').disabled = !(typeof draft.mbps === 'number' && draft.mbps !== savedMbps);
  if (!limitOn()) return;
  // "2." is someone on the way to 2.5: no error yet.
  if (/^[0-9]+\.$/.test($('limit').value.trim())) {
    clearLimitError();
    return;
  }
  if (!limitTouched) return;
  if (draft.error) showLimitError(draft.error);
  else clearLimitError();
}

export function setLimitShown(on) {
  checked($('limit-switch'), on);
  $('limit-editor').hidden = !on;
  $('limit-hint').hidden = !on;
  if (!on) clearLimitError();
}

export function paintLimit(mbps) {
  savedMbps = wholeMbps(mbps);
  limitDirty = false;
  limitTouched = false;
  const parts = limitParts(savedMbps);
  const field = $('limit');
  if (parts.on) {
    field.value = parts.amount;
    markUnit(parts.unit);
  } else if (!(limitFromParts(true, field.value, limitUnit()).mbps > 0)) {
    // A speed still in the field is offered again when the limit is switched on.
    field.value = '';
    markUnit('mbit');
  }
  setLimitShown(parts.on);
  clearLimitError();
  syncLimitSave();
}

export function renderLimit(mbps) {
  const value = wholeMbps(mbps);
  if (pendingMbps !== null) {
    if (value !== pendingMbps) return;
    pendingMbps = null;
  }
  savedMbps = value;
  if (limitDirty || $('limit-form').contains(document.activeElement)) {
    syncLimitSave();
    return;
  }
  paintLimit(value);
}

export function turnLimitOn() {
  limitDirty = true;
  const field = $('limit');
  if (/^(0+(\.0+)?)?$/.test(field.value.trim())) limitTouched = true;
  setLimitShown(true);
  syncLimitSave();
  field.focus();
  field.select();
}

export function turnLimitOff() {
  setLimitShown(false);
  limitDirty = false;
  limitTouched = false;
  clearLimitError();
  if (savedMbps !== 0) commitLimit(0);
  else syncLimitSave();
}

function chooseUnit(unit) {
  if (unit !== 'mbit' && unit !== 'gbit') return;
  markUnit(unit);
  limitDirty = true;
  limitTouched = true;
  syncLimitSave();
  $(unit === 'gbit' ? 'unit-gbit' : 'unit-mbit').focus();
}

function submitLimit(e) {
  e.preventDefault();
  if (!limitOn()) return;
  limitTouched = true;
  const draft = limitDraft();
  if (typeof draft.mbps !== 'number') {
    showLimitError(draft.error || 'Enter a speed.');
    $('limit').focus();
    return;
  }
  if (draft.mbps === savedMbps) return;
  commitLimit(draft.mbps);
}

export async function commitLimit(mbps) {
  pendingMbps = mbps;
  savedMbps = mbps;
  limitDirty = false;
  limitTouched = false;
  clearLimitError();
  syncLimitSave();
  try {
    await invoke('set_speed_limit', { mbps });
  } catch (e) {
    // A later commit has its own wait; this refusal ends only its own.
    if (pendingMbps === mbps) pendingMbps = null;
    showNotice(failText(e));
    if (snap) paintLimit(settingsNow().speedLimitMbps);
  }
}

// ---- Start at sign-in and updates ----

// The switch follows the snapshot only, so after a refusal it shows what still holds.
export async function setStartAtLogin(on) {
  const error = $('autostart-error');
  error.hidden = true;
  try {
    await invoke('set_start_at_login', { on });
  } catch (e) {
    error.textContent = failText(e);
    error.hidden = false;
  }
}

export async function setBetaUpdates(on) {
  await act('set_beta_updates', { on });
  await checkUpdate();
}

// A failed check counts as nothing found; of two checks under way the later one speaks.
export async function checkUpdate() {
  updateChecks += 1;
  const mine = updateChecks;
  let found = null;
  try {
    found = await invoke('check_update');
  } catch {
    found = null;
  }
  if (mine !== updateChecks) return;
  const offer = obj(found);
  const version = str(offer.version);
  updateUrl = version !== '' && str(offer.url) !== '' ? offer.url : null;
  $('update-found-text').textContent = version !== '' ? `Tarlume Desktop ${version} is available.` : '';
  $('update-found').hidden = version === '';
}

// ---- Trusted certificates ----

function localDate(unix) {
  const d = new Date(Number(unix) * 1000);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function trustedItem(c) {
  const subject = str(c.subject);
  const fingerprint = str(c.fingerprint);
  const kind = c.isCa === true ? 'Certificate authority' : 'Server certificate';
  return el('li', { class: 'trusted-item' },
    el('div', { class: 'setting-text' },
      el('span', { class: 'label', text: subject }),
      el('p', { class: 'hint', text: `${kind}, issued by ${str(c.issuer)}, valid until ${localDate(c.notAfter)}` }),
      el('p', { class: 'hint mono', text: `SHA-256 ${fingerprint}` })),
    btn('Remove', 'ghost', () => act('remove_trusted_certificate', { fingerprint }),
      { key: `trusted-${fingerprint}-remove`, 'aria-label': `Remove ${subject}` }));
}

export function renderTrusted(certs) {
  const all = list(certs).map(obj);
  const text = JSON.stringify(all);
  if (text === trustedDrawn) return;
  trustedDrawn = text;
  refill($('trusted'), all.length > 0
    ? all.map(trustedItem)
    : [el('li', { class: 'hint', text: 'No certificate is added.' })]);
}

// ---- Saved servers ----

function serverNote(d) {
  if (d.tweaked) return 'Automatic updates are now off for this server, so your choice stays. Turn them back on to let Tarlume replace it.';
  if (d.autoUpdate) return 'Tarlume still checks every route each time, and saves a transfer that is as fast or finds another route.';
  return 'Used exactly as set. A protocol other than As in Settings is the only one tried, with no check for another.';
}

function serverRow(srv) {
  const host = str(srv.host);
  return el('li', { class: 'trusted-item' },
    el('div', { class: 'setting-text' },
      el('span', { class: 'label mono', text: host }),
      el('p', { class: 'hint', text: serverSummary(srv) }),
      el('p', { class: 'hint', text: serverUpdates(srv) })),
    el('div', { class: 'item-actions' },
      btn('Change', 'ghost', () => openServerForm(srv), { key: `server-${host}-change`, 'aria-label': `Change the settings for ${host}` }),
      btn('Remove', 'ghost', () => act('remove_server', { host }), { key: `server-${host}-remove`, 'aria-label': `Remove ${host}` })));
}

function serverForm(d) {
  const note = el('p', { class: 'hint', 'aria-live': 'polite', text: serverNote(d) });
  const auto = el('input', {
    type: 'checkbox',
    id: 'server-auto',
    'data-key': 'server-auto',
    checked: d.autoUpdate,
    onchange: (e) => {
      d.autoUpdate = e.target.checked;
      d.tweaked = false;
      note.textContent = serverNote(d);
    },
  });
  // A choice made by hand must not be replaced by the next automatic save.
  const tweak = (field, value) => {
    d[field] = value;
    if (d.autoUpdate) {
      d.autoUpdate = false;
      d.tweaked = true;
      auto.checked = false;
    }
    note.textContent = serverNote(d);
  };
  const lanes = [];
  for (let n = 0; n <= MAX_LANES; n += 1) lanes.push([n, n === 0 ? 'As in Settings' : String(n)]);
  return el('li', { class: 'server-form', role: 'group', 'aria-label': d.isNew ? 'Add a server address' : `Settings for ${d.host}` },
    d.isNew
      ? el('input', {
        type: 'text',
        id: 'server-host',
        'data-key': 'server-host',
        'aria-label': 'Server',
        placeholder: SERVER_EXAMPLE,
        autocomplete: 'off',
        spellcheck: 'false',
        value: d.host,
        oninput: (e) => { d.host = e.target.value; },
      })
      : el('span', { class: 'label mono', text: d.host }),
    el('div', { class: 'field-grid' },
      el('div', { class: 'field' },
        el('label', { for: 'server-transport', text: 'Protocol' }),
        el('select', { id: 'server-transport', 'data-key': 'server-transport', onchange: (e) => tweak('transport', e.target.value) },
          SERVER_TRANSPORTS.map(([value, label]) => el('option', { value, selected: value === d.transport, text: label })))),
      el('div', { class: 'field' },
        el('label', { for: 'server-lanes', text: 'Lanes' }),
        el('select', { id: 'server-lanes', 'data-key': 'server-lanes', onchange: (e) => tweak('lanes', Number(e.target.value)) },
          lanes.map(([value, label]) => el('option', { value: String(value), selected: value === d.lanes, text: label }))))),
    el('label', { class: 'check-line' }, auto, ' Update automatically'),
    note,
    d.error ? el('p', { class: 'hint error', role: 'alert', text: d.error }) : null,
    el('div', { class: 'item-actions' },
      el('button', { type: 'button', id: 'server-save', class: 'primary small', 'data-key': 'server-save', onclick: () => saveServer() }, 'Save'),
      btn('Cancel', 'ghost', () => closeServerForm(true), { key: 'server-cancel' })));
}

export function renderServers(st, force = false) {
  const s = obj(st);
  checked($('remember-switch'), s.rememberServers === true);
  const servers = list(s.servers).map(obj).sort((a, b) => str(a.host).localeCompare(str(b.host)));
  const text = JSON.stringify(servers);
  if (!force && text === serversDrawn) return;
  serversDrawn = text;
  // The entry being changed has gone (removed elsewhere): so has its form.
  if (serverDraft && !serverDraft.isNew && !servers.some((x) => x.host === serverDraft.host)) serverDraft = null;
  const draft = serverDraft;
  const items = servers.map((srv) => (draft && !draft.isNew && draft.host === srv.host ? serverForm(draft) : serverRow(srv)));
  if (draft && draft.isNew) items.push(serverForm(draft));
  if (items.length === 0) items.push(el('li', { class: 'hint', text: 'No settings are saved for a server yet.' }));
  refill($('servers'), items);
  $('server-add').hidden = Boolean(draft && draft.isNew);
  $('servers-clear').hidden = servers.length === 0;
}

function openServerForm(srv) {
  serverDraft = {
    host: str(srv.host),
    transport: SERVER_TRANSPORTS.some(([t]) => t === srv.transport) ? srv.transport : 'auto',
    lanes: Number.isInteger(srv.lanes) ? Math.min(Math.max(srv.lanes, 0), MAX_LANES) : 0,
    autoUpdate: srv.autoUpdate === true,
    isNew: false,
    tweaked: false,
    error: '',
  };
  renderServers(settingsNow(), true);
  $('server-save').focus();
}

export function addServer() {
  serverDraft = { host: '', transport: 'auto', lanes: 0, autoUpdate: false, isNew: true, tweaked: false, error: '' };
  renderServers(settingsNow(), true);
  $('server-host').focus();
}

// Drops the draft. `refocus`: the focus was in the form and goes back to what opened it.
function closeServerForm(refocus = false) {
  if (serverDraft === null) return;
  const was = serverDraft;
  serverDraft = null;
  renderServers(settingsNow(), true);
  if (!refocus) return;
  const back = was.isNew ? null : $('servers').querySelector(`[data-key="${CSS.escape(`server-${was.host}-change`)}"]`);
  (back || $('server-add')).focus();
}

async function saveServer() {
  const d = serverDraft;
  if (!d) return;
  try {
    await invoke('save_server', { host: d.host, transport: d.transport, lanes: d.lanes, autoUpdate: d.autoUpdate });
  } catch (e) {
    if (serverDraft !== d) return;
    d.error = failText(e);
    renderServers(settingsNow(), true);
    return;
  }
  if (serverDraft === d) closeServerForm(true);
}

export function clearServers() {
  const n = list(settingsNow().servers).length;
  if (n === 0) return;
  showConfirm(
    n === 1 ? 'Remove the saved server?' : `Remove all ${num(n)} saved servers?`,
    'Tarlume forgets their protocol and lanes. Transfers use Lanes and Protocol above until new ones are saved.',
    () => {
      closeServerForm();
      act('clear_servers');
    },
    { yes: 'Remove all', skip: false },
  );
}

// ---- The wiring of the editors and choices ----

function wireSettingsControls() {
  on('limit-switch', 'click', () => (limitOn() ? turnLimitOff() : turnLimitOn()));
  on('limit', 'input', () => {
    limitDirty = true;
    limitTouched = true;
    syncLimitSave();
  });
  on('limit', 'blur', () => {
    if (!limitOn()) return;
    limitTouched = true;
    syncLimitSave();
  });
  on('limit-unit', 'click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('[data-unit]') : null;
    if (b) chooseUnit(b.getAttribute('data-unit'));
  });
  on('limit-unit', 'keydown', (e) => {
    const step = arrowStep(e);
    if (step === 0) return;
    e.preventDefault();
    chooseUnit(step > 0 ? 'gbit' : 'mbit');
  });
  on('limit-form', 'submit', submitLimit);
  // The browser submits nothing on Enter while Save is disabled, yet Enter is what tells
  // why the speed cannot be saved.
  on('limit', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) submitLimit(e);
  });
  for (const seg of SEGMENTS) {
    on(seg.id, 'click', (e) => {
      const b = e.target instanceof Element ? e.target.closest(`[${seg.attr}]`) : null;
      if (b) chooseSegment(seg, b);
    });
    on(seg.id, 'keydown', (e) => segmentKey(seg, e));
  }
}

// Last: every declaration above has run before the page starts.
boot();
