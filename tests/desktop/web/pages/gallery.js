// Every building block of the kit once, for the screenshots and the look's checks.
import { el, icon, btn, tipped, toggleTip, ICON_NAMES } from '/kit.js';

const section = (title, ...rows) => el('section', { class: 'card' },
  el('h2', { class: 'section-head', text: title }), ...rows);
const row = (...items) => el('div', { class: 'gallery-row' }, ...items);

const icons = ICON_NAMES.map((name) => el('span', { class: 'gallery-icon' }, icon(name, 24), name));

const kinds = ['primary', 'secondary', 'ghost', 'danger', 'ghost link', 'inline-link'];
const buttons = kinds.map((k) => btn(k, k, null, { small: false, key: `b-${k}` }));
const small = kinds.map((k) => btn(k, k, null, { key: `s-${k}`, ico: 'plus' }));
const only = [btn('Remove', 'ghost', null, { only: true, ico: 'x', key: 'only' }),
  btn('More', 'secondary', null, { only: true, ico: 'more', small: false }),
  btn('Disabled', 'primary', null, { disabled: true })];

const sw = (on) => el('button', { class: 'switch', role: 'switch', 'aria-checked': on ? 'true' : 'false', 'aria-label': on ? 'On' : 'Off' },
  el('span', { class: 'knob' }));
const segment = el('div', { class: 'segment', role: 'radiogroup' },
  ['Queue', 'Start now'].map((t, i) => el('button', { type: 'button', role: 'radio', 'aria-checked': i === 0 ? 'true' : 'false', text: t })));

const bar = (cls, pct) => {
  const fill = el('div', { class: 'bar-fill' });
  fill.style.setProperty('width', `${pct}%`);
  return [el('span', { class: 'meta', text: cls || 'running' }), el('div', { class: `bar-track ${cls}`.trim() }, fill)];
};

document.getElementById('main').append(
  el('h1', { class: 'pane-title', text: 'Kit gallery' }),
  section('Icons', row(...icons)),
  section('Buttons', row(...buttons), row(...small), row(...only)),
  section('Switch and segment', row(sw(false), sw(true), segment)),
  section('Callouts and hints',
    el('div', { class: 'callout warn' }, icon('alert', 16), 'The server asks for a newer Tarlume Desktop.'),
    el('div', { class: 'callout error' }, icon('alert', 16), 'The link has expired.'),
    el('p', { class: 'hint', text: 'A hint under a control.' }),
    el('div', { class: 'notice' }, 'A notice line'),
    el('div', { class: 'notice update' }, 'An update line')),
  section('Badges and chips',
    row(...['', 'ok', 'bad', 'syncing', 'attention', 'stopped'].map((t) => el('span', { class: `badge ${t}`.trim(), text: t || 'plain' }))),
    row(...['', 'ok', 'bad', 'syncing', 'attention', 'stopped'].map((t) => el('span', { class: `chip ${t}`.trim(), text: t || 'plain' })))),
  section('Bars and spinners',
    el('div', { class: 'gallery-bars' }, ...bar('', 62), ...bar('done', 100), ...bar('paused', 40),
      ...bar('queued', 10), ...bar('failed', 75), ...bar('indeterminate', 0), ...bar('thin', 50)),
    row(el('span', { class: 'spinner' }), el('span', { class: 'status' }, el('span', { class: 'pct', text: '42%' }), ' 12.3 GB of 48.2 GB')),
    row(el('div', { class: 'progress-track' }, el('div', { class: 'progress-fill' })), el('div', { class: 'progress-track indeterminate' }))),
  section('Type',
    el('p', {}, 'Body text in the sans family, ', el('span', { class: 'mono', text: 'files.example.com:/reel/2.mov' })),
    el('p', { class: 'title', text: 'A title in 600' }),
    el('p', {}, tipped('gallery', 'A tooltip explains the control.', btn('Lanes', 'secondary', null, { key: 'tip' })))),
);
// One tooltip pinned open, to show how it looks.
toggleTip('gallery');
document.body.dataset.ready = 'true';
