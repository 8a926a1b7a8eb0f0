// The main window's page: draws every `state` snapshot, sends the user's changes to the
// application as named commands and shows their failures on the notice line. It holds no
// application state; besides what it draws it keeps only view state and one preference.

import { el, icon, btn, copyOf, tipped, retip, tipPinned, toggleTip, wireTips, put, putAttr } from './kit.js';
import { bytes, num, baseName, percent, amount, rate, timeLeft, took, limitParts, limitFromParts, MAX_LANES } from './format.js';
import {
  countText, joinPath, destination, jobName, sendTo, logoFor, accentOf, clashSides, splitJobs,
  removable, matches, quitKey, dropTarget, fileShares, plural, lanesView, lanesStepTip, lanesEffectText, same,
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
  put($('update-text'), 'textContent', update);
  put($('update'), 'hidden', update === '');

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
    // While one offer fills the view the lists are not displayed: they keep what they
    // showed, and the first redraw without it brings them up to date. Several offers
    // stack whole in the view's one scrolling list, above the transfers.
    const composing = offers.length === 1;
    idsDrawn.clear();
    if (composing) for (const j of active) followedStep(j, Date.now());
    else renderActive(active);
    const count = $('nav-transfers-count');
    put(count, 'textContent', active.length > 0 ? num(active.length) : '');
    put(count, 'hidden', active.length === 0);
    put($('active-section'), 'hidden', active.length === 0);
    put($('active-section').querySelector('.section-head'), 'hidden', history.length === 0);
    if (!composing) renderHistory(history);
    dropDetachedParts();
    put($('history-section'), 'hidden', history.length === 0);
    $('history-section').classList.toggle('selecting', selecting);
    put($('empty'), 'hidden', jobs.length > 0 || offers.length > 0);
    $('main').classList.toggle('composing', composing);
    rovingTabStop();
  });

  const toggleButton = $('select-toggle');
  putAttr(toggleButton, 'aria-pressed', selecting ? 'true' : 'false');
  put(toggleButton, 'textContent', selecting ? 'Done' : 'Select');
  put($('selection-bar'), 'hidden', !(selecting && $('settings').hidden));
  const n = selected.size;
  put($('selection-count'), 'textContent', n > 0 ? `${num(n)} selected` : 'Pick transfers to remove');
  const remove = $('selection-remove');
  put(remove, 'disabled', n === 0);
  put(remove.lastChild, 'textContent', n > 0 ? ` Remove ${num(n)}` : ' Remove');

  renderSettingsFrom(obj(s.settings));
  put($('welcome'), 'hidden', obj(s.settings).welcomed !== false);
}

// One row of the lists is in the tab order: the cursor's, else the first.
function rovingTabStop() {
  const rows = rowElements();
  const mine = cursor === null ? undefined : rows.find((row) => row.getAttribute('data-job') === String(cursor));
  const stop = mine || rows[0];
  for (const row of rows) put(row, 'tabIndex', row === stop ? 0 : -1);
}

function renderSettingsFrom(st) {
  const dir = $('download-dir');
  if (dir) {
    put(dir, 'textContent', str(st.downloadDir));
    put(dir, 'title', str(st.downloadDir));
  }
  renderLimit(st.speedLimitMbps);
  renderLanes(given(st.lanes) ? st.lanes : 0);
  renderTransport(given(st.transport) ? st.transport : 'auto');
  const pane = $('settings');
  for (const r of pane.querySelectorAll('input[name="if-exists"]')) r.checked = r.value === st.ifExists;
  const mode = given(st.startMode) ? st.startMode : 'queue';
  for (const r of pane.querySelectorAll('input[name="start-mode"]')) r.checked = r.value === mode;
  renderParallel(given(st.parallel) ? st.parallel : 1, st.startMode);
  renderTrusted(list(st.trusted));
  renderServers(st);
  const beta = $('beta-switch');
  if (beta) checked(beta, st.betaUpdates === true);
  const auto = $('autostart-switch');
  if (auto) checked(auto, st.startAtLogin === true);
}

// A redraw replaces the rows that changed and may move the others, so the focus is
// carried across by key.
export function keepingFocus(draw) {
  const before = document.activeElement;
  const key = before && before !== document.body ? before.getAttribute('data-key') : null;
  draw();
  const id = focusAfterRender;
  focusAfterRender = null;
  if (id !== null && focusRow(id)) return;
  if (key && (!before.isConnected || document.activeElement !== before)) {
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

// One query, asked once: its answer follows the scheme as it changes.
let darkQuery;

export function dark() {
  try {
    darkQuery = darkQuery || window.matchMedia('(prefers-color-scheme: dark)');
    return darkQuery.matches === true;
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
  const key = [offers, dark(), ifExists];
  if (same(key, offersDrawn)) return;
  offersDrawn = key;
  offersDrawing += 1;
  const focused = document.activeElement;
  pickedFocus = focused && focused.closest('#offers') ? focused.getAttribute('data-key') : null;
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
    pickedList(id, items),
    el('div', { class: 'row pickers' }, pickers, el('span', { class: 'muted drop-more', text: 'or drop more here' })));
}

// A long list of chosen items shows its first screenful with the card and the rest in
// later tasks, a batch each, so that a card with thousands of them draws at once. The row
// of a focused button is drawn with the card, for the focus to come back to it; a redraw
// of the offers ends the batches of the cards it replaced.
const PICKED_FIRST = 40;
const PICKED_BATCH = 200;
let offersDrawing = 0;
let pickedFocus = null;

function pickedList(id, items) {
  const ul = el('ul', { class: 'picked', 'aria-label': 'Chosen to send' });
  const prefix = `offer-${id}-rm-`;
  const held = pickedFocus !== null && pickedFocus.startsWith(prefix)
    ? items.findIndex((it) => prefix + str(obj(it).path) === pickedFocus)
    : -1;
  let next = 0;
  const fill = (upTo) => {
    const rows = document.createDocumentFragment();
    for (const end = Math.min(upTo, items.length); next < end; next += 1) rows.append(pickedItem(id, obj(items[next])));
    ul.append(rows);
  };
  fill(Math.max(PICKED_FIRST, held + 1));
  const drawing = offersDrawing;
  const more = () => {
    if (drawing !== offersDrawing) return;
    fill(next + PICKED_BATCH);
    if (next < items.length) setTimeout(more, 0);
  };
  if (next < items.length) setTimeout(more, 0);
  return ul;
}

// A chosen item's row, copied from one drawn once per kind and filled in: a folder upload
// can hold thousands of them.
function pickedItem(id, item) {
  const folder = item.folder === true;
  const row = copyOf(folder ? 'picked-folder' : 'picked-file', () => el('li', { class: 'picked-item' },
    icon(folder ? 'folder' : 'file', 16, folder ? 'folder-ico' : 'file-ico'),
    el('span', { class: 'name', title: '' }),
    el('span', { class: 'meta' }),
    btn('', 'ghost', null, { key: '', ico: 'x', only: true })));
  const name = row.children[1];
  const meta = row.children[2];
  const remove = row.children[3];
  name.title = str(item.path);
  name.textContent = str(item.name);
  meta.textContent = folder ? `${countText(item.files)} \u00b7 ${bytes(item.size)}` : bytes(item.size);
  remove.setAttribute('data-key', `offer-${id}-rm-${str(item.path)}`);
  remove.setAttribute('aria-label', `Remove ${str(item.name)}`);
  remove.title = `Remove ${str(item.name)}`;
  remove.addEventListener('click', () => act('remove_item', { offer: id, path: item.path }));
  return row;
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

import {
  finished, nextStep, queuedText, queuePosition, resumeQueues, laterQuestion, laterText, sameText,
  keptText, deliveryStatus, scanWord, routeText, stepPercent, stepText, followStep, stepClock,
  dayGroup, whenText, endedAt, rangeOf,
} from './view.js';

const DOT = ' \u00b7 ';
const LANES_SETTLE_MS = 1500;
const EFFECT_MEASURE_MS = 10000;
const EFFECT_SHOW_MS = 15000;
const RATE_WINDOW_MS = 60000;
// The first moments after a restart still speed up, so they say nothing of the new count.
const RESTART_ALLOWANCE_MS = 2000;
const STEP_TICK_MS = 1000;

const positive = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;
const isStep = (s) => s !== null && typeof s === 'object';
const runningStep = (j) => obj(j).state === 'running' && isStep(obj(j).step);

function rowAttrs(j, cls) {
  return {
    class: selected.has(j.id) ? `${cls} is-selected` : cls,
    'data-job': j.id,
    'data-key': `job-${j.id}`,
    tabindex: -1,
    'aria-label': jobName(j),
  };
}

function line(text, cls = 'hint', live = false) {
  return el('p', { class: cls, 'aria-live': live ? 'polite' : undefined, text });
}

// The fill's width goes through the CSSOM: the content policy refuses style attributes.
function bar(cls, pct, attrs = {}) {
  const fill = el('div', { class: 'bar-fill' });
  fill.style.width = `${pct}%`;
  return el('div', { class: cls, ...attrs }, fill);
}

function settingsOf() {
  const st = obj(snap && snap.settings);
  return {
    mode: given(st.startMode) ? st.startMode : 'queue',
    parallel: given(st.parallel) ? st.parallel : 1,
  };
}

// The size a finished transfer shows: what moved, or the ticket's size when nothing did.
function finalSize(j) {
  return positive(j.done) ? j.done : Math.max(0, Number(obj(j.ticket).size) || 0);
}

export function dirBadge(down) {
  return copyOf(down ? 'dir-down' : 'dir-up', () => el('span', { class: `dir ${down ? 'down' : 'up'}`, role: 'img', 'aria-label': down ? 'Download' : 'Upload' },
    icon(down ? 'down' : 'up', 13)));
}

export function toggle(set, id) {
  if (set.has(id)) set.delete(id);
  else set.add(id);
  render(snap);
}

export function fileRows(j) {
  const state = str(j.state);
  return fileShares(j).map((f) => el('li', { class: 'file-row' },
    el('span', { class: 'name mono', title: f.path, text: f.path }),
    el('span', { class: 'meta', text: f.pct >= 100 ? bytes(f.size) : `${f.pct}%` }),
    bar(`bar-track thin ${state}`, f.pct, { 'aria-hidden': 'true' })));
}

function clashButtons(j, down) {
  const clashes = list(j.clashes);
  const unknown = clashes.some((c) => Boolean(obj(c).checksumUnavailable));
  let replace = clashes.length === 1 ? 'Replace' : 'Replace all';
  if (unknown) replace = down ? 'Download and replace' : 'Send and replace';
  return [
    btn(replace, 'primary', () => act('resolve_clashes', { job: j.id, replace: true }), { key: `job-${j.id}-replace` }),
    btn(down ? 'Keep yours' : "Keep the server's", 'secondary',
      () => act('resolve_clashes', { job: j.id, replace: false }), { key: `job-${j.id}-keep` }),
  ];
}

function runningStatus(j, t) {
  const size = t.size;
  const done = Number(j.done) || 0;
  const reused = Number(j.reused) || 0;
  const parts = [amount(size, done)];
  if (reused > 0) parts.push(`${bytes(reused)} reused`);
  const effect = laneEffects.get(j.id);
  if (str(j.phase) !== '') parts.push(j.phase);
  else if (effect && str(effect.text) !== '') parts.push(effect.text);
  else {
    if (positive(j.rateBps)) parts.push(rate(j.rateBps));
    const left = timeLeft(size, done, j.rateBps);
    if (left !== '') parts.push(left);
    if (done <= reused && !positive(j.rateBps)) parts.push('Connecting');
  }
  return el('div', { class: 'status' },
    el('span', { class: 'pct', text: `${percent(size, done, false)}%` }), parts.map((p) => DOT + p));
}

function receiveStatus(j) {
  const r = obj(j.receive);
  const d = deliveryStatus(r, j.message);
  const busy = r.stage === 'finishing' || r.stage === 'scanning';
  const spent = took(j.movedSecs, j.movedBytes);
  return el('div', { class: d.tone !== '' ? `status ${d.tone}` : 'status', 'aria-live': 'polite' },
    busy ? el('span', { class: 'spinner' }) : null,
    d.tone === 'ok' ? icon('check', 14, 'tick') : null,
    d.text, DOT + bytes(finalSize(j)), spent !== '' ? DOT + spent : null);
}

function doneStatus(j, down) {
  const size = finalSize(j);
  const reused = Number(j.reused) || 0;
  const spent = took(j.movedSecs, j.movedBytes);
  const verified = j.verified === true;
  return el('div', { class: verified ? 'status ok' : 'status' },
    verified ? icon('check', 14) : null,
    verified ? 'Verified' : 'Done',
    DOT + bytes(size),
    reused > 0 ? `${DOT}${bytes(reused)} reused, ${bytes(Math.max(0, size - reused))} ${down ? 'downloaded' : 'sent'}` : null,
    spent !== '' ? DOT + spent : null);
}

function callout(kind, text) {
  return el('div', { class: `callout ${kind}`, role: 'alert' }, icon('alert', 16), el('p', { text }));
}

function receiptLines(j) {
  const r = obj(j.receive);
  const receipt = obj(r.receipt);
  const files = list(receipt.files);
  const open = openFiles.has(j.id);
  const out = [btn(open ? 'Hide receipt' : 'Show receipt', 'ghost link', () => toggle(openFiles, j.id),
    { key: `job-${j.id}-files`, ico: open ? 'chevronUp' : 'chevronDown' })];
  if (!open) return out;
  out.push(el('ul', { class: 'receipt', 'aria-label': 'Receipt' }, files.map((x) => {
    const f = obj(x);
    const word = scanWord(f.scanResult);
    const sum = str(f.checksum);
    return el('li', { class: 'receipt-row' },
      el('span', { class: 'name mono', text: str(f.path) }),
      el('span', { class: word === 'Not accepted' ? 'meta bad' : 'meta', text: [bytes(f.bytes), word].filter((s) => s !== '').join(DOT) }),
      sum !== '' ? el('span', { class: 'sum mono', title: `BLAKE3 ${sum}`, text: `BLAKE3 ${sum}` }) : null);
  })));
  if (str(receipt.emailedTo) !== '') out.push(line(`A copy of this receipt was emailed to ${receipt.emailedTo}.`));
  return out;
}

function fileLines(j) {
  const open = openFiles.has(j.id);
  const out = [keptPart(j.id, 'files', [open], () => btn(open ? 'Hide files' : 'Show files', 'ghost link',
    () => toggle(openFiles, j.id), { key: `job-${j.id}-files`, ico: open ? 'chevronUp' : 'chevronDown' }))];
  if (!open) return out;
  out.push(el('ul', { class: 'file-rows file-list' }, fileRows(j)));
  const rest = (Number(j.fileCount) || 0) - list(j.files).length;
  if (rest > 0) out.push(line(`And ${countText(rest)} more.`));
  return out;
}

// The step a running card shows and what it remembers of it, kept up to date on every
// redraw whether or not the card is built again.
function followedStep(j, now) {
  const step = j.state === 'running' && isStep(j.step) ? j.step : null;
  if (!step) {
    stepSeen.delete(j.id);
    return { step: null, seen: null };
  }
  const seen = followStep(stepSeen.get(j.id), step, now);
  stepSeen.set(j.id, seen);
  return { step, seen };
}

export function jobCard(j, now = Date.now()) {
  const id = j.id;
  const t = obj(j.ticket);
  const state = str(j.state);
  const down = t.direction === 'download';
  const name = jobName(j);
  const key = (role) => `job-${id}-${role}`;
  const jobs = list(snap && snap.jobs);
  const { mode, parallel } = settingsOf();

  // 1. The step and the bar.
  const { step, seen } = followedStep(j, now);
  const moved = percent(t.size, j.done, state === 'done');
  let barPct = moved;
  let indeterminate = false;
  if (step) {
    const stepPct = stepPercent(step);
    if (stepPct !== null) barPct = stepPct;
    else barPct = step.kind === 'verify' || step.kind === 'settle' ? moved : 0;
    indeterminate = stepPct === null && barPct === 0;
  }

  // 2, 3. The title row and the host line.
  let count = null;
  if (t.folder === true && positive(j.fileCount)) count = countText(j.fileCount);
  else if (t.set === true && positive(t.fileCount)) count = countText(t.fileCount);
  const title = keptPart(id, 'title', [selecting && removable(j), selected.has(id), name, down, str(t.remotePath), count],
    () => titleRow(j, down, name, str(t.remotePath), count));
  const route = state === 'running' ? routeText(j.route, j.checking, j.httpsBeside) : '';
  const to = j.receive ? sendTo(j.receive, t.host) : null;
  const host = keptPart(id, 'host', [to, down, str(t.host), route],
    () => hostLine(to !== null ? `to ${to}${DOT}` : down ? 'from ' : 'to ', str(t.host), route));

  // 4. The bar: not on a failed or cancelled card. It is kept across a progress tick,
  // which only moves its value and its fill.
  const trackCls = `bar-track ${state}${indeterminate ? ' indeterminate' : ''}`;
  const track = state === 'failed' || state === 'cancelled' ? null
    : keptPart(id, 'bar', [trackCls, name], () => bar(trackCls, barPct, {
      role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': barPct, 'aria-label': `${name} progress`,
    }));
  if (track) {
    putAttr(track, 'aria-valuenow', String(barPct));
    put(track.firstChild.style, 'width', `${barPct}%`);
  }

  // 5-7. The clash question, asking outright, back in line.
  const question = laterQuestion(j);
  const asking = state === 'paused' && list(j.clashes).length > 0 && question === '';
  const next = state === 'paused' || state === 'failed' ? nextStep(j) : null;
  const requeue = state === 'paused' && !asking && next.action === 'here' && resumeQueues(jobs, mode, parallel);

  const remove = () => btn('Remove', 'ghost', () => requestRemove([id]), { key: key('remove') });
  const pause = () => btn('Pause', 'secondary', () => act('pause', { job: id }), { key: key('pause'), ico: 'pause' });
  const cancel = () => btn('Cancel', 'ghost', () => act('cancel', { job: id }), { key: key('cancel') });
  const receive = j.receive ? obj(j.receive) : null;

  // 8. The status and the actions.
  let status = null;
  const actions = [];
  if (state === 'running') {
    status = step
      ? el('div', { class: 'status', role: 'status' }, el('span', { class: 'spinner' }), stepText(step, t.direction),
        el('span', { 'aria-hidden': 'true', text: DOT + stepClock(seen, step, now) }))
      : runningStatus(j, t);
  } else if (state === 'queued') {
    status = el('div', { class: 'status waiting', 'aria-live': 'polite' }, icon('clock', 14),
      queuedText(queuePosition(j, jobs), mode, parallel));
    actions.push(btn('Start now', 'primary', () => act('start_now', { job: id }), { key: key('start-now'), ico: 'play' }),
      pause(), cancel());
  } else if (state === 'done' && receive) {
    status = receiveStatus(j);
    if (receive.stage !== 'finishing' && receive.stage !== 'scanning') actions.push(remove());
  } else if (state === 'done') {
    status = doneStatus(j, down);
    actions.push(btn('Show in folder', 'secondary', () => act('show_in_folder', { job: id }), { key: key('show'), ico: 'open' }),
      remove());
  } else if (state === 'paused' && asking) {
    status = callout('warn', str(j.message) || 'The server already has a different file with this name.');
    actions.push(...clashButtons(j, down), cancel());
  } else if (state === 'paused') {
    status = el('div', { class: 'status', text: `Paused at ${amount(t.size, Number(j.done) || 0)}.` });
    if (next.action) {
      actions.push(btn(next.label, 'primary', () => act('resume', { job: id }),
        { key: key('resume'), ico: next.action === 'here' ? 'play' : 'open' }));
    }
    if (requeue) actions.push(btn('Start now', 'secondary', () => act('start_now', { job: id }), { key: key('start-now') }));
    actions.push(cancel(), remove());
  } else if (state === 'failed') {
    status = callout('error', str(j.message) || 'The transfer stopped.');
    const blocked = str(j.blockedBy) !== '';
    if (blocked) {
      actions.push(btn(j.blockedBy === 'server' ? 'Use Automatic for this server' : 'Use Automatic', 'primary',
        () => act('use_automatic', { job: id }), { key: key('automatic'), ico: 'retry' }));
    }
    if (next.action) {
      actions.push(btn(next.label, blocked ? 'secondary' : 'primary', () => act('resume', { job: id }),
        { key: key('retry'), ico: next.action === 'here' ? 'retry' : 'open' }));
    }
    if (str(j.details) !== '') {
      actions.push(btn(openDetails.has(id) ? 'Hide details' : 'Details', 'ghost', () => toggle(openDetails, id), { key: key('details') }));
    }
    actions.push(remove());
  } else if (state === 'cancelled') {
    status = el('div', { class: 'status muted', text: str(j.message) || 'Canceled' });
    actions.push(remove());
  }
  if (expanded.has(id) && finished(j)) {
    actions.push(btn('Collapse', 'ghost', () => toggle(expanded, id), { key: key('expand'), ico: 'chevronUp', only: true }));
  }

  // 9. The extra lines, in order.
  const extra = [];
  if (question !== '') {
    extra.push(el('div', { class: 'later', role: 'group', 'aria-label': 'Files already on the server' },
      line(question, 'later-text', true),
      clashList(j),
      el('div', { class: 'later-actions' }, clashButtons(j, down))));
  }
  if (asking) extra.push(down ? clashList(j, 'In this folder', 'New') : clashList(j, 'Yours', 'On the server'));
  const later = laterText(j);
  if (later !== '') extra.push(line(later, 'hint', true));
  if (state === 'done') {
    for (const text of [sameText(j), keptText(j)]) if (text !== '') extra.push(line(text));
    if (str(j.message) !== '' && !receive) extra.push(line(j.message, 'hint warn'));
  }
  if (state === 'paused' && !asking && str(j.message) !== '') extra.push(line(j.message));
  // A failure keeps what arrived, and the card keeps saying how much that is.
  if (state === 'failed' && (Number(j.done) || 0) > 0) extra.push(line(`${amount(t.size, Number(j.done))} arrived.`));
  if (requeue) {
    extra.push(line('Resume puts it back in line, in its place. Start now starts it beside the transfer that is running.', 'hint', true));
  } else if ((state === 'paused' && !asking) || state === 'failed') {
    extra.push(line(next.hint, 'hint', true));
  }
  if (receive && list(obj(receive.receipt).files).length > 0) extra.push(...receiptLines(j));
  else if (t.folder === true && list(j.files).length > 0 && state !== 'cancelled') extra.push(...fileLines(j));
  if (state === 'failed' && str(j.details) !== '' && openDetails.has(id)) {
    extra.push(el('pre', { class: 'details mono', text: j.details }));
  }

  // A running card's actions are drawn from its lanes alone, so a progress tick keeps them.
  const buttons = state === 'running'
    ? keptPart(id, 'running-actions', lanesInputs(j), () => el('div', { class: 'actions' }, lanesControl(j), pause(), cancel()))
    : el('div', { class: 'actions' }, actions);
  return cardItem(j, `card job ${state}`, [title, host, track, status, ...extra, buttons]);
}

// The title row and the host line of a card, copied from ones drawn once per look.
function titleRow(j, down, name, path, count) {
  const row = copyOf(`job-title-${down}-${count !== null}`, () => el('div', { class: 'job-title' },
    dirBadge(down), el('span', { class: 'name', title: '' }), count !== null ? el('span', { class: 'count' }) : null));
  const parts = row.children;
  parts[1].title = path;
  parts[1].textContent = name;
  if (count !== null) parts[2].textContent = count;
  const box = pickBox(j);
  if (box) row.prepend(box);
  return row;
}

function hostLine(lead, host, route) {
  const line = copyOf(`job-host-${route !== ''}`, () => el('div', { class: 'job-host' },
    'to ', el('span', { class: 'mono' }), route !== '' ? el('span', { class: 'job-route' }) : null));
  line.firstChild.data = lead;
  line.children[0].textContent = host;
  if (route !== '') line.children[1].textContent = DOT + route;
  return line;
}

// A card built again keeps its list item and swaps in it only the parts that changed.
function cardItem(j, cls, parts) {
  const attrs = rowAttrs(j, cls);
  const item = keptPart(j.id, 'item', [], () => el('li', attrs));
  for (const name of ['class', 'data-job', 'data-key', 'aria-label']) putAttr(item, name, String(attrs[name]));
  place(item, parts.filter(Boolean));
  return item;
}

// [class, text, with a check mark] of each badge a history row can show.
const HISTORY_BADGES = {
  cancelled: ['badge', 'Canceled', false],
  bad: ['badge bad', 'Needs a look', false],
  delivering: ['badge', 'Delivering', false],
  delivered: ['badge ok', 'Delivered', true],
  verified: ['badge ok', 'Verified', true],
  done: ['badge ok', 'Done', false],
};

function badgeKind(j) {
  if (j.state === 'cancelled') return 'cancelled';
  if (j.receive) {
    const r = obj(j.receive);
    if (deliveryStatus(r, j.message).tone === 'error') return 'bad';
    if (r.stage === 'finishing' || r.stage === 'scanning') return 'delivering';
    return 'delivered';
  }
  return j.verified === true ? 'verified' : 'done';
}

export function historyBadge(j) {
  const kind = badgeKind(j);
  return copyOf(`badge-${kind}`, () => {
    const [cls, text, tick] = HISTORY_BADGES[kind];
    return tick ? el('span', { class: cls }, icon('check', 12), text) : el('span', { class: cls, text });
  });
}

// A page of rows is drawn at once, so each is copied from one drawn once per look (its
// direction, its badge, whether it can show the folder) and filled in.
export function historyRow(j, now = Date.now()) {
  if (expanded.has(j.id)) return jobCard(j, now);
  const id = j.id;
  const t = obj(j.ticket);
  const down = t.direction === 'download';
  const done = j.state === 'done';
  const show = done && !j.receive;
  let where = down ? `from ${str(t.host)}` : `to ${str(t.host)}`;
  if (j.receive) where = `to ${sendTo(j.receive, t.host)}`;
  const meta = done ? where + DOT + bytes(finalSize(j)) : where;
  const kind = badgeKind(j);
  const row = copyOf(`hrow-${down}-${kind}-${show}`, () => el('li', {},
    dirBadge(down),
    el('div', { class: 'hrow-main' }, el('span', { class: 'name', title: '' }), el('span', { class: 'meta' })),
    historyBadge(j),
    el('span', { class: 'when' }),
    el('div', { class: 'hrow-actions actions' },
      show ? btn('Show in folder', 'ghost', null, { key: '', ico: 'open', only: true }) : null,
      btn('More', 'ghost', null, { key: '', ico: 'chevronDown', only: true }),
      btn('Remove', 'ghost', null, { key: '', ico: 'x', only: true }))));
  const attrs = rowAttrs(j, `hrow ${str(j.state)}`);
  for (const name in attrs) row.setAttribute(name, String(attrs[name]));
  const parts = row.children;
  const main = parts[1];
  const when = parts[3];
  const actions = parts[4].children;
  const name = main.firstChild;
  const metaLine = main.lastChild;
  name.title = str(t.remotePath);
  name.textContent = jobName(j);
  metaLine.textContent = meta;
  when.textContent = whenText(endedAt(j), now);
  const expand = actions[show ? 1 : 0];
  const remove = actions[show ? 2 : 1];
  if (show) {
    actions[0].setAttribute('data-key', `job-${id}-show`);
    actions[0].addEventListener('click', () => act('show_in_folder', { job: id }));
  }
  expand.setAttribute('data-key', `job-${id}-expand`);
  expand.addEventListener('click', () => toggle(expanded, id));
  remove.setAttribute('data-key', `job-${id}-remove`);
  remove.addEventListener('click', () => requestRemove([id]));
  const box = pickBox(j);
  if (box) row.prepend(box);
  return row;
}

// What a card or row was drawn from: the job (its listed files only while
// the list is open, since a closed card shows none of them), the view state it shows and
// what its state reads besides: the lanes, the step's clock and the lanes change's result
// of a running card, the place in line of a queued one, whether a paused one would queue.
// The same inputs draw the same card.
function cardInputs(j, now) {
  const id = j.id;
  const open = openFiles.has(id);
  const { step, seen } = followedStep(j, now);
  const { mode, parallel } = settingsOf();
  const jobs = list(snap && snap.jobs);
  let more = null;
  if (j.state === 'running') more = [lanesInputs(j), str(obj(laneEffects.get(id)).text), step ? stepClock(seen, step, now) : ''];
  else if (j.state === 'queued') more = [queuePosition(j, jobs), mode, parallel];
  else if (j.state === 'paused') more = resumeQueues(jobs, mode, parallel);
  return [
    { ...j, files: open ? j.files : list(j.files).length },
    open, openDetails.has(id), expanded.has(id), selecting, selected.has(id), more,
  ];
}

function rowInputs(j, now) {
  if (expanded.has(j.id)) return ['card', ...cardInputs(j, now)];
  return ['row', { ...j, files: null }, selecting, selected.has(j.id), whenText(endedAt(j), now)];
}

// The rows drawn last, by job id, each with what it was drawn from (held as it is: a
// snapshot is never changed once it came).
const cardsDrawn = new Map();
const rowsDrawn = new Map();
// The parts of cards drawn last, by job id and part, for a card that is built again: a
// progress tick writes a new status line and moves the bar, while the list item, the
// title row, the host line, the actions with the lanes control and the files button stay
// where they are.
const partsDrawn = new Map();
// Job ids drawn in this redraw. A part is handed out once a redraw, and a job id seen
// again (in either list) gets a row of its own, built from nothing.
const idsDrawn = new Set();
let building = true;

function keptPart(id, part, inputs, build) {
  if (!building) return build();
  let parts = partsDrawn.get(id);
  if (!parts) partsDrawn.set(id, (parts = new Map()));
  const had = parts.get(part);
  if (had && !had.used && same(had.inputs, inputs)) {
    had.used = true;
    return had.node;
  }
  const node = build();
  parts.set(part, { inputs, node, used: true });
  return node;
}

// After a redraw only the parts in the document are kept: one out of it would miss what
// changes in place (a tooltip that opens).
function dropDetachedParts() {
  for (const [id, parts] of partsDrawn) {
    for (const [part, entry] of parts) {
      if (entry.node.isConnected) entry.used = false;
      else parts.delete(part);
    }
    if (parts.size === 0) partsDrawn.delete(id);
  }
}

// The row of each job: the one drawn last when its inputs are the same, else a new one.
function rowsOf(jobsShown, drawn, inputs, build, now) {
  const mine = new Map();
  const rows = jobsShown.map((j) => {
    if (idsDrawn.has(j.id)) {
      building = false;
      try {
        return build(j, now);
      } finally {
        building = true;
      }
    }
    idsDrawn.add(j.id);
    const from = inputs(j, now);
    const had = drawn.get(j.id);
    if (had && same(had.from, from)) {
      mine.set(j.id, had);
      return had.row;
    }
    const row = build(j, now);
    mine.set(j.id, { from, row });
    return row;
  });
  drawn.clear();
  for (const [id, entry] of mine) drawn.set(id, entry);
  return rows;
}

// Puts `nodes` into the list in this order, leaving in place what is already there: a row
// that did not change is neither rebuilt nor moved, so it keeps its focus and scroll. A
// row that moved down is taken out where it was and put back where it goes, rather than
// moving every row it passed.
function place(listNode, nodes) {
  const keep = new Set(nodes);
  for (const child of [...listNode.childNodes]) if (!keep.has(child)) child.remove();
  let at = listNode.firstChild;
  for (const node of nodes) {
    if (at !== null && node !== at && at.nextSibling === node) {
      const later = at;
      at = node;
      later.remove();
    }
    if (node === at) at = at.nextSibling;
    else listNode.insertBefore(node, at);
  }
}

function renderActive(active) {
  place($('active'), rowsOf(active, cardsDrawn, cardInputs, jobCard, Date.now()));
}

// The day labels, kept like the rows: by word and by how many of it came before, since
// an entry that ended out of order can bring a word back.
const groupLabels = new Map();

function groupLabel(word, nth) {
  const key = `${word}|${nth}`;
  let label = groupLabels.get(key);
  if (!label) {
    label = el('li', { class: 'group-label', role: 'presentation', text: word });
    groupLabels.set(key, label);
  }
  return label;
}

export function renderHistory(history) {
  const shown = history.filter((j) => matches(j, historyQuery));
  const page = shown.slice(0, historyLimit);
  const now = Date.now();
  const rows = rowsOf(page, rowsDrawn, rowInputs, historyRow, now);
  const nodes = [];
  const labels = new Map();
  let group = null;
  page.forEach((j, i) => {
    const g = dayGroup(endedAt(j), now);
    if (g !== group) {
      const nth = labels.get(g) || 0;
      labels.set(g, nth + 1);
      nodes.push(groupLabel(g, nth));
    }
    group = g;
    nodes.push(rows[i]);
  });
  place($('history'), nodes);
  put($('history-count'), 'textContent', history.length > 0 ? num(history.length) : '');
  put($('history-search-wrap'), 'hidden', history.length < 6 && historyQuery === '');
  put($('history-none'), 'hidden', page.length > 0 || history.length === 0);
  put($('history-keys'), 'hidden', history.length < 4);
  const left = shown.length - page.length;
  const more = $('history-more');
  put(more, 'hidden', left <= 0);
  if (left > 0) put(more, 'textContent', `Show ${num(Math.min(left, HISTORY_PAGE))} more`);
}

// The step's clock moves every second even when no snapshot comes; the timer runs only
// while some running job reports a step.
let stepTimer = null;

function keepStepClock(jobs) {
  const want = jobs.some(runningStep);
  if (want && stepTimer === null) stepTimer = setInterval(() => render(snap), STEP_TICK_MS);
  else if (!want && stepTimer !== null) {
    clearInterval(stepTimer);
    stepTimer = null;
  }
}

// ---- Lanes of a running transfer ----

function settingsLanes() {
  const n = obj(snap && snap.settings).lanes;
  return positive(n) ? n : 0;
}

function pendingOf(id) {
  const p = pendingLanes.get(id);
  return p ? p.n : undefined;
}

// Everything the lanes control is drawn from. Its presses read the job again by id, so a
// control kept from an earlier snapshot acts on the current one.
function lanesInputs(j) {
  return [lanesView(j, settingsLanes(), pendingOf(j.id)), tipPinned(`job-${j.id}-tip-about`)];
}

// Every running card has one, so it is copied from one drawn once per look (the unit,
// which steppers are blocked, which of badge, note and reset it shows) and filled in.
export function lanesControl(j) {
  const id = j.id;
  const v = lanesView(j, settingsLanes(), pendingOf(id));
  const blocked = (dir) => !v.adjustable || (dir > 0 ? v.n >= MAX_LANES : v.n <= 1);
  const look = [v.unit, blocked(-1), blocked(1), v.badge !== '', v.note !== '', v.reset !== ''].join('|');
  const control = copyOf(`lanes|${look}`, () => lanesLook(v, blocked));
  const [down, count, up, about, reset] = control.children;
  const stepper = (wrap, dir) => {
    const way = dir > 0 ? 'up' : 'down';
    const tip = v.adjustable ? lanesStepTip(dir, v.n, v.unit) : 'You can change the count after Tarlume chooses the protocol.';
    const b = retip(wrap, `job-${id}-tip-${way}`, tip).firstChild;
    b.setAttribute('data-key', `job-${id}-lanes-${way}`);
    const stopped = blocked(dir);
    b.addEventListener('click', () => {
      if (!stopped) stepLanes(j, v.n + dir);
    });
  };
  stepper(down, -1);
  retip(count, `job-${id}-tip-count`, v.tip).firstChild.textContent = v.label;
  stepper(up, 1);
  const aboutKey = `job-${id}-tip-about`;
  const marks = retip(about, aboutKey, v.tip).firstChild.children;
  if (v.badge !== '') marks[0].textContent = v.badge;
  if (v.note !== '') marks[v.badge !== '' ? 1 : 0].textContent = v.note;
  const info = marks[marks.length - 1];
  info.setAttribute('data-key', `job-${id}-lanes-info`);
  info.setAttribute('aria-expanded', tipPinned(aboutKey) ? 'true' : 'false');
  info.addEventListener('click', (e) => {
    toggleTip(aboutKey);
    e.currentTarget.setAttribute('aria-expanded', tipPinned(aboutKey) ? 'true' : 'false');
  });
  if (reset) {
    const b = retip(reset, `job-${id}-tip-reset`, v.resetTip).firstChild;
    b.setAttribute('data-key', `job-${id}-lanes-reset`);
    b.textContent = v.reset;
    b.addEventListener('click', () => resetLanes(jobById(id) || j));
  }
  return control;
}

// The lanes control's elements with nothing of one job in them.
function lanesLook(v, blocked) {
  const units = `${v.unit[0].toUpperCase()}${v.unit.slice(1)}s`;
  const stepper = (dir) => tipped('', '', btn(dir > 0 ? '+' : '\u2212', 'ghost', null, {
    key: '',
    'aria-label': `${dir > 0 ? 'More' : 'Fewer'} ${v.unit}s`,
    'aria-disabled': blocked(dir) ? 'true' : undefined,
  }));
  // btn draws a small button's icon at 15 px already; the info mark is 15 px as well.
  return el('span', { class: 'lanes-control', role: 'group', 'aria-label': `${units} for this transfer` },
    stepper(-1),
    tipped('', '', el('span', { class: 'lanes-count' })),
    stepper(1),
    tipped('', '', el('span', { class: 'lanes-about' },
      v.badge !== '' ? el('span', { class: 'lanes-badge' }) : null,
      v.note !== '' ? el('span', { class: 'lanes-note' }) : null,
      btn(`About ${v.unit}s`, 'ghost lanes-info', null, { key: '', ico: 'info', only: true, 'aria-expanded': 'false' }))),
    v.reset !== '' ? tipped('', '', btn('', 'ghost', null, { key: '' })) : null);
}

// Presses gather: each one restarts the wait, so a burst restarts the transfer once.
export function stepLanes(j, n) {
  const old = pendingLanes.get(j.id);
  if (old) clearTimeout(old.timer);
  const timer = setTimeout(() => applyLanes(j.id), LANES_SETTLE_MS);
  pendingLanes.set(j.id, { n, timer });
  render(snap);
}

export function applyLanes(id) {
  // Taken out first, so a press from here on starts a new pending count.
  const p = pendingLanes.get(id);
  pendingLanes.delete(id);
  const j = jobById(id);
  if (!p || !j || j.state !== 'running' || p.n === lanesView(j, settingsLanes()).n) {
    render(snap);
    return;
  }
  measureFrom(j);
  act('change_lanes', { job: id, lanes: p.n });
  render(snap);
}

export function resetLanes(j) {
  const p = pendingLanes.get(j.id);
  if (p) clearTimeout(p.timer);
  pendingLanes.delete(j.id);
  measureFrom(j);
  act('change_lanes', { job: j.id, lanes: 0 });
  render(snap);
}

export function measureFrom(j) {
  const now = Date.now();
  laneEffects.set(j.id, {
    fromN: lanesView(j, settingsLanes()).n,
    before: averageRate(j.id, now - EFFECT_MEASURE_MS),
    route: str(j.route),
    asked: now,
    seen: false,
    since: null,
    text: '',
    until: 0,
  });
}

export function averageRate(id, from) {
  const seen = (recentRates.get(id) || []).filter((r) => r.at >= from);
  if (seen.length === 0) return 0;
  return seen.reduce((sum, r) => sum + r.bps, 0) / seen.length;
}

function noteEffect(j, e, now) {
  if (j.lanesPending === true) {
    e.seen = true;
  } else if (!e.seen && now - e.asked > EFFECT_MEASURE_MS) {
    laneEffects.delete(j.id); // the change never showed
  } else if (e.seen && e.since === null) {
    e.since = now;
  } else if (e.since !== null && e.until === 0 && now - e.since >= EFFECT_MEASURE_MS) {
    const v = lanesView(j, settingsLanes());
    const after = averageRate(j.id, e.since + RESTART_ALLOWANCE_MS);
    // A route that moved (HTTPS to the fast route) says nothing about the lanes.
    const text = str(j.route) === e.route ? lanesEffectText(v.n, v.unit, e.fromN, e.before, after) : '';
    if (text === '') laneEffects.delete(j.id);
    else {
      e.text = text;
      e.until = now + EFFECT_SHOW_MS;
    }
  } else if (e.until !== 0 && now > e.until) {
    laneEffects.delete(j.id);
  }
}

// Once per new snapshot: the rates of running transfers, the effect of a lanes change,
// and whether the step clock runs.
export function noteRates(jobs) {
  const now = Date.now();
  const ids = new Set();
  for (const x of jobs) {
    const j = obj(x);
    ids.add(j.id);
    if (!runningStep(j)) stepSeen.delete(j.id);
    if (j.state !== 'running') {
      recentRates.delete(j.id);
      if (j.state !== 'paused') laneEffects.delete(j.id);
      continue;
    }
    const rates = (recentRates.get(j.id) || []).filter((r) => now - r.at <= RATE_WINDOW_MS);
    // A restart's own dip is not counted.
    if (positive(j.rateBps) && j.lanesPending !== true) rates.push({ at: now, bps: j.rateBps });
    recentRates.set(j.id, rates);
    const e = laneEffects.get(j.id);
    if (e) noteEffect(j, e, now);
  }
  for (const map of [laneEffects, recentRates, stepSeen]) {
    for (const id of [...map.keys()]) if (!ids.has(id)) map.delete(id);
  }
  keepStepClock(jobs);
}

// ---- Picking and removing ----

export function pickBox(j) {
  if (!selecting || !removable(j)) return null;
  return el('input', {
    type: 'checkbox',
    class: 'pick',
    checked: selected.has(j.id),
    'aria-label': `Select ${jobName(j)}`,
    'data-key': `pick-${j.id}`,
    onchange: () => {
      anchor = j.id;
      cursor = j.id;
      flip(j.id);
      render(snap);
    },
  });
}

function flip(id) {
  if (selected.has(id)) selected.delete(id);
  else selected.add(id);
}

// Picks the removable jobs from `from` to `to` in list order, and nothing else.
function pickRange(from, to) {
  selecting = true;
  selected.clear();
  for (const id of rangeOf(rowIds(), from, to)) if (removable(jobById(id))) selected.add(id);
}

export function setSelecting(on) {
  selecting = on;
  if (!on) selected.clear();
  render(snap);
}

export function selectAll() {
  selecting = true;
  for (const j of visibleJobs()) if (removable(j)) selected.add(j.id);
  render(snap);
}

export function jobById(id) {
  return list(snap && snap.jobs).find((j) => j.id === id) || null;
}

// The rows, in list order: the cards of "In progress", then the history's rows and cards.
// Read from the two lists alone, not from all of the view: an offer's list of chosen files
// can be thousands of elements.
function rowElements() {
  return [...$('active').children, ...$('history').children].filter((n) => n.hasAttribute('data-job'));
}

export function rowIds() {
  return rowElements().map((r) => Number(r.getAttribute('data-job')));
}

export function focusRow(id, scroll = true) {
  const rows = rowElements();
  const row = rows.find((r) => r.getAttribute('data-job') === String(id));
  if (!row) return false;
  for (const r of rows) r.tabIndex = r === row ? 0 : -1;
  row.focus({ preventScroll: true });
  if (scroll) row.scrollIntoView({ block: 'nearest' });
  cursor = id;
  return true;
}

export function moveCursor(step, extend) {
  const ids = rowIds();
  if (ids.length === 0) return;
  const at = ids.indexOf(cursor);
  const target = at < 0
    ? ids[step > 0 ? 0 : ids.length - 1]
    : ids[Math.min(ids.length - 1, Math.max(0, at + step))];
  if (extend) {
    if (anchor === null || !ids.includes(anchor)) anchor = at < 0 ? ids[0] : ids[at];
    pickRange(anchor, target);
    cursor = target;
    focusAfterRender = target;
    render(snap);
    return;
  }
  focusRow(target);
  if (!selecting) anchor = target;
}

// The transfer list's keys, once the page's routing has let the key through.
function onListKey(e) {
  const t = e.target instanceof Element ? e.target : null;
  const found = t ? t.closest('[data-job]') : null;
  const row = found && $('main').contains(found) ? found : null;
  const id = row ? Number(row.getAttribute('data-job')) : null;
  const itself = row !== null && t === row;
  const onButton = t !== null && t.closest('button') !== null;
  switch (e.key) {
    case 'ArrowDown':
    case 'ArrowUp':
      if (onButton && !row) return;
      e.preventDefault();
      moveCursor(e.key === 'ArrowDown' ? 1 : -1, e.shiftKey);
      return;
    case 'Home':
    case 'End': {
      if (!row) return;
      e.preventDefault();
      const ids = rowIds();
      focusRow(e.key === 'Home' ? ids[0] : ids[ids.length - 1]);
      return;
    }
    case ' ': {
      if (!itself) return;
      e.preventDefault();
      if (!removable(jobById(id))) return;
      selecting = true;
      anchor = id;
      cursor = id;
      focusAfterRender = id;
      flip(id);
      render(snap);
      return;
    }
    case 'Enter':
      if (!itself || !finished(jobById(id))) return;
      e.preventDefault();
      focusAfterRender = id;
      toggle(expanded, id);
      return;
    case 'Delete':
    case 'Backspace':
      if (e.key === 'Backspace' && onButton) return;
      if (selected.size === 0 && !row) return;
      e.preventDefault();
      requestRemove(selected.size > 0 ? [...selected] : [id]);
      return;
    case 'a':
    case 'A':
      if (!(e.ctrlKey || e.metaKey) || (!row && !selecting)) return;
      e.preventDefault();
      selectAll();
      return;
    case 'Escape':
      if (!selecting && selected.size === 0) return;
      e.preventDefault();
      setSelecting(false);
      focusAfterRender = cursor;
      return;
    default:
  }
}

export function onRowClick(e) {
  const t = e.target instanceof Element ? e.target : null;
  const row = t ? t.closest('[data-job]') : null;
  if (!row || t.closest('button, input, a, pre, .receipt, .file-rows')) return;
  const id = Number(row.getAttribute('data-job'));
  const j = jobById(id);
  if (!j) return;
  if (e.shiftKey && removable(j)) {
    e.preventDefault();
    if (anchor === null) anchor = cursor !== null ? cursor : id;
    pickRange(anchor, id);
    cursor = id;
    focusAfterRender = id;
    render(snap);
  } else if ((e.ctrlKey || e.metaKey || selecting) && removable(j)) {
    selecting = true;
    anchor = id;
    cursor = id;
    focusAfterRender = id;
    flip(id);
    render(snap);
  } else {
    anchor = id;
    focusRow(id, false);
  }
}

export function showConfirm(title, text, onYes, { yes = 'Remove', skip = true } = {}) {
  const overlay = $('confirm');
  const yesButton = $('confirm-yes');
  const noButton = $('confirm-no');
  const skipBox = $('confirm-skip');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  yesButton.textContent = yes;
  skipBox.checked = false;
  const skipLine = skipBox.closest('label') || skipBox;
  skipLine.hidden = !skip;
  const close = () => {
    overlay.hidden = true;
    yesButton.onclick = null;
    noButton.onclick = null;
  };
  yesButton.onclick = () => {
    const stopAsking = skip && skipBox.checked;
    close();
    if (stopAsking) setAskBeforeRemove(false);
    onYes();
  };
  noButton.onclick = () => {
    close();
    if (cursor !== null) focusRow(cursor);
  };
  overlay.hidden = false;
  yesButton.focus();
}

export function requestRemove(ids, title) {
  const jobs = list(ids).map((id) => jobById(id)).filter((j) => j !== null && removable(j));
  if (jobs.length === 0) return;
  const go = () => removeJobs(jobs.map((j) => j.id));
  if (!askBeforeRemove()) {
    go();
    return;
  }
  const one = jobs.length === 1;
  const heading = title || (one ? `Remove \u201c${jobName(jobs[0])}\u201d?` : `Remove ${num(jobs.length)} transfers?`);
  let text = `This clears ${one ? 'it' : 'them'} from the list. Files that arrived stay where they are.`;
  if (jobs.some((j) => j.state === 'paused' || j.state === 'failed')) {
    text += ' What an unfinished download already wrote stays too, and a new link continues it.';
  }
  showConfirm(heading, text, go);
}

export function removeJobs(ids) {
  const gone = new Set(ids);
  const rows = rowIds();
  let last = -1;
  rows.forEach((id, i) => {
    if (gone.has(id)) last = i;
  });
  let next = rows.slice(last + 1).find((id) => !gone.has(id));
  if (next === undefined) next = [...rows].reverse().find((id) => !gone.has(id));
  for (const id of ids) {
    selected.delete(id);
    expanded.delete(id);
  }
  if (selected.size === 0) selecting = false;
  cursor = next === undefined ? null : next;
  focusAfterRender = cursor;
  act('remove_jobs', { jobs: [...ids] });
}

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
const checked = (node, on) => putAttr(node, 'aria-checked', on ? 'true' : 'false');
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
  const mine = buttons.map((b) => b.getAttribute(attr) === String(value));
  const none = !mine.includes(true);
  buttons.forEach((b, i) => {
    checked(b, mine[i]);
    put(b, 'tabIndex', mine[i] || (none && i === 0) ? 0 : -1);
  });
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
  put($('parallel-card'), 'hidden', mode === 'now');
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
  put(line, 'textContent', '');
  put(line, 'hidden', true);
  $('limit').removeAttribute('aria-invalid');
}

function markUnit(unit) {
  for (const b of [$('unit-mbit'), $('unit-gbit')]) {
    const mine = b.getAttribute('data-unit') === unit;
    checked(b, mine);
    put(b, 'tabIndex', mine ? 0 : -1);
  }
}

export function syncLimitSave() {
  const draft = limitDraft();
  const save = $('limit-save');
  put(save, 'disabled', !(typeof draft.mbps === 'number' && draft.mbps !== savedMbps));
  // A disabled Save loses the focus to the body at the browser's next frame, and then
  // a snapshot would repaint what was just typed: the field keeps it in the form.
  if (save.disabled && document.activeElement === save) $('limit').focus({ preventScroll: true });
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
  put($('limit-editor'), 'hidden', !on);
  put($('limit-hint'), 'hidden', !on);
  if (!on) clearLimitError();
}

export function paintLimit(mbps) {
  savedMbps = wholeMbps(mbps);
  limitDirty = false;
  limitTouched = false;
  const parts = limitParts(savedMbps);
  const field = $('limit');
  if (parts.on) {
    put(field, 'value', parts.amount);
    markUnit(parts.unit);
  } else if (!(limitFromParts(true, field.value, limitUnit()).mbps > 0)) {
    // A speed still in the field is offered again when the limit is switched on.
    put(field, 'value', '');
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
