// Builds every element of the page: outside text (names, hosts, messages) only ever goes
// in as text, since nothing here can set markup. Its one state is which tooltip is open.

const SVG = 'http://www.w3.org/2000/svg';

// The lists build thousands of elements a draw, so this walks its arguments in plain
// loops: no entry arrays, no flattened copy.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  if (attrs) setAll(node, attrs);
  for (const child of children) {
    if (Array.isArray(child)) for (const c of child) add(node, c);
    else add(node, child);
  }
  return node;
}

function setAll(node, attrs) {
  for (const key in attrs) {
    const value = attrs[key];
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = String(value);
    else if (key === 'text') node.textContent = String(value);
    else if (key.length > 2 && key.startsWith('on')) {
      if (typeof value === 'function') node.addEventListener(key.slice(2), value);
    } else node.setAttribute(key, value === true ? '' : String(value));
  }
}

function add(node, child) {
  if (child === undefined || child === null || child === false) return;
  node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
}

// Writes a property or an attribute only when it differs: a redraw of what is already
// shown then leaves the document as it was, with no mutation and no style work.
export function put(node, prop, value) {
  if (node[prop] !== value) node[prop] = value;
}

export function putAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

// A circle of radius r about (cx, cy) as one path, so every outline is a `d` string.
const ring = (cx, cy, r) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
const dot = (cx, cy) => `M${cx} ${cy}h.01`;

// Outlines on a 24 x 24 grid, stroked by `.icon` (no fill, round caps and joins).
const ICONS = {
  x: ['M6 6l12 12', 'M18 6L6 18'],
  plus: ['M12 5v14', 'M5 12h14'],
  folder: ['M3 7.5A1.5 1.5 0 0 1 4.5 6h4.2l2 2.2h8.8A1.5 1.5 0 0 1 21 9.7v8.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z'],
  file: ['M6.5 3h7.5l4.5 4.5v12a1.5 1.5 0 0 1-1.5 1.5h-10.5a1.5 1.5 0 0 1-1.5-1.5v-15A1.5 1.5 0 0 1 6.5 3z', 'M14 3v4.5h4.5'],
  upload: ['M4 15v3.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V15', 'M12 15V4', 'M7.5 8.5L12 4l4.5 4.5'],
  download: ['M4 15v3.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V15', 'M12 4v11', 'M7.5 10.5L12 15l4.5-4.5'],
  up: ['M12 19V5', 'M6 11l6-6 6 6'],
  down: ['M12 5v14', 'M6 13l6 6 6-6'],
  clock: [ring(12, 12, 9), 'M12 7v5l3.5 2'],
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  alert: [ring(12, 12, 9), 'M12 7.5v5.5', dot(12, 16.5)],
  chevronRight: ['M9.5 6l6 6-6 6'],
  chevronLeft: ['M14.5 6l-6 6 6 6'],
  chevronDown: ['M6 9.5l6 6 6-6'],
  chevronUp: ['M6 14.5l6-6 6 6'],
  open: ['M3 18V7.5A1.5 1.5 0 0 1 4.5 6h4.2l2 2.2h7.3A1.5 1.5 0 0 1 19.5 9.7V11', 'M3 18l2.4-6A1.5 1.5 0 0 1 6.8 11h13.4a1 1 0 0 1 .9 1.4L18.6 18.9a1.5 1.5 0 0 1-1.4 1.1H4.5A1.5 1.5 0 0 1 3 18z'],
  retry: ['M4.5 12a7.5 7.5 0 1 0 2.2-5.3L4 9.5', 'M4 4.5v5h5'],
  sync: ['M19.5 9.5A8 8 0 0 0 5.3 7.6L4 9', 'M4 4.5V9h4.5', 'M4.5 14.5a8 8 0 0 0 14.2 1.9L20 15', 'M20 19.5V15h-4.5'],
  pause: ['M9 5.5v13', 'M15 5.5v13'],
  play: ['M8 5.5v13a.5.5 0 0 0 .8.4l9.4-6.5a.5.5 0 0 0 0-.8L8.8 5.1a.5.5 0 0 0-.8.4z'],
  trash: ['M4 7h16', 'M9.5 7V4.5h5V7', 'M6 7l1 12.5A1.5 1.5 0 0 0 8.5 21h7a1.5 1.5 0 0 0 1.5-1.5L18 7', 'M10 11v6', 'M14 11v6'],
  info: [ring(12, 12, 9), 'M12 11v5.5', dot(12, 7.75)],
  more: [dot(5.5, 12), dot(12, 12), dot(18.5, 12)],
  transfers: ['M8 20V4', 'M4 8l4-4 4 4', 'M16 4v16', 'M12 16l4 4 4-4'],
  gauge: ['M3.5 17a9 9 0 1 1 17 0', 'M12 15l4.5-5.5', dot(12, 15)],
  overview: ['M4 4h6.5v6.5H4z', 'M13.5 4H20v6.5h-6.5z', 'M4 13.5h6.5V20H4z', 'M13.5 13.5H20V20h-6.5z'],
  server: ['M5.5 4h13A1.5 1.5 0 0 1 20 5.5v3A1.5 1.5 0 0 1 18.5 10h-13A1.5 1.5 0 0 1 4 8.5v-3A1.5 1.5 0 0 1 5.5 4z',
    'M5.5 14h13a1.5 1.5 0 0 1 1.5 1.5v3a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 18.5v-3A1.5 1.5 0 0 1 5.5 14z',
    dot(7.5, 7), dot(7.5, 17)],
  shield: ['M12 3l7.5 3v5.5c0 4.6-3.2 8.3-7.5 9.5-4.3-1.2-7.5-4.9-7.5-9.5V6z', 'M8.5 12l2.5 2.5 4.5-5'],
  settings: [ring(12, 12, 3),
    'M12 2.5l1.6 2.3 2.7-.7.7 2.7 2.6 1-.9 2.6 1.8 2.1-1.8 2.1.9 2.6-2.6 1-.7 2.7-2.7-.7L12 21.5l-1.6-2.3-2.7.7-.7-2.7-2.6-1 .9-2.6L3.5 11.5l1.8-2.1-.9-2.6 2.6-1 .7-2.7 2.7.7z'],
};

export const ICON_NAMES = Object.freeze(Object.keys(ICONS));

// An element built once per key and handed out as deep copies (without listeners): the
// lists draw hundreds of icons on every snapshot, and a folder upload thousands of chosen
// rows, and a copy costs a fraction of building one.
const templates = new Map();

export function copyOf(key, build) {
  let node = templates.get(key);
  if (!node) {
    node = build();
    templates.set(key, node);
  }
  return node.cloneNode(true);
}

// Each icon is drawn once per name, size and class and then copied.
export function icon(name, size = 16, cls = '') {
  return copyOf(`icon|${name}|${size}|${cls}`, () => {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', String(size));
    svg.setAttribute('height', String(size));
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', `icon ${String(cls).trim()}`.trim());
    for (const d of ICONS[name] || []) {
      const path = document.createElementNS(SVG, 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  });
}

export function btn(label, kind, onClick, options = {}) {
  const { key, ico, only, small = true, ...more } = options || {};
  const cls = [kind, small && 'small', ico && 'with-icon', only && 'icon-only'].filter(Boolean).join(' ');
  // Copied from one drawn once per look, its icon in it; then keyed, labelled and wired.
  const node = copyOf(`btn|${cls}|${ico || ''}`, () => el('button', { type: 'button', class: cls }, ico ? icon(ico, small ? 15 : 16) : null));
  setAll(node, {
    onclick: onClick,
    'data-key': key,
    'aria-label': only ? label : undefined,
    title: only ? label : undefined,
    ...more,
  });
  if (!only) add(node, label);
  return node;
}

// A redraw every second would close a tooltip that hover styling opened, so the open
// ones are these two keys and every new wrapper is born open when it carries one.
let hoverKey = null;
let pinnedKey = null;

const isOpen = (key) => key !== null && (key === hoverKey || key === pinnedKey);

function refreshTips() {
  for (const wrap of document.querySelectorAll('[data-tip]')) {
    wrap.classList.toggle('open', isOpen(wrap.getAttribute('data-tip')));
  }
}

export function tipped(key, text, trigger) {
  const k = String(key);
  const id = `tip-${k}`;
  trigger.setAttribute('aria-describedby', id);
  return el('span', { class: isOpen(k) ? 'tip-wrap open' : 'tip-wrap', 'data-tip': k },
    trigger, el('span', { class: 'tip', role: 'tooltip', id, text }));
}

// Fills in a copy of a wrapper that `tipped` made: the same as `tipped(key, text, t)`
// for the copy's own trigger t.
export function retip(wrap, key, text) {
  const k = String(key);
  const id = `tip-${k}`;
  const [trigger, tip] = wrap.children;
  trigger.setAttribute('aria-describedby', id);
  wrap.className = isOpen(k) ? 'tip-wrap open' : 'tip-wrap';
  wrap.setAttribute('data-tip', k);
  tip.id = id;
  tip.textContent = text;
  return wrap;
}

export function tipPinned(key) {
  return pinnedKey !== null && pinnedKey === String(key);
}

export function toggleTip(key) {
  const k = String(key);
  pinnedKey = pinnedKey === k ? null : k;
  refreshTips();
}

function tipKeyOf(target) {
  const wrap = target instanceof Element ? target.closest('[data-tip]') : null;
  return wrap ? wrap.getAttribute('data-tip') : null;
}

// Whether the event landed inside the wrapper of `key` (wrappers may nest).
function inside(target, key) {
  for (let n = target instanceof Element ? target : null; n; n = n.parentElement) {
    if (n.getAttribute('data-tip') === key) return true;
  }
  return false;
}

export function wireTips() {
  document.addEventListener('pointermove', (e) => {
    const key = tipKeyOf(e.target);
    if (key === hoverKey) return;
    hoverKey = key;
    refreshTips();
  });
  document.addEventListener('click', (e) => {
    if (pinnedKey === null || inside(e.target, pinnedKey)) return;
    pinnedKey = null;
    refreshTips();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || (hoverKey === null && pinnedKey === null)) return;
    hoverKey = null;
    pinnedKey = null;
    refreshTips();
  });
}
