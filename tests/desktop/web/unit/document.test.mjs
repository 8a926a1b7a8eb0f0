// The window's document as written: nothing runs or styles from inside it (the content
// policy allows only the page's own files), and every element the scripts look up by id
// is there exactly once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const html = fs.readFileSync(path.resolve(here, '../../../../desktop/web/index.html'), 'utf8');
const tags = html.match(/<[a-zA-Z][^>]*>/g) || [];
const attrsOf = (tag) => [...tag.matchAll(/\s([^\s=/>]+)(?:\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))?/g)]
  .map((m) => ({ name: m[1].toLowerCase(), value: (m[2] || '').replace(/^["']|["']$/g, '') }));

const IDS = [
  'back', 'brand', 'view-title', 'sync-status-chip', 'app-shell', 'sidebar', 'nav-transfers',
  'nav-transfers-count', 'nav-all-servers', 'sync-sidebar-servers', 'nav-add-server', 'settings-open',
  'settings-nav', 'app-content', 'sync-view', 'main', 'settings', 'settings-general', 'settings-downloads',
  'settings-transfers', 'settings-speed', 'settings-certificates', 'settings-updates', 'version', 'support',
  'notice', 'notice-text', 'notice-close', 'update', 'update-text', 'update-open', 'update-close', 'offers',
  'active-section', 'active-title', 'active', 'history-section', 'history-title', 'history-count',
  'select-toggle', 'history-clear', 'history-search-wrap', 'history-search', 'history', 'history-none',
  'history-more', 'history-keys', 'empty', 'empty-paste', 'empty-connect', 'selection-bar',
  'selection-count', 'selection-all', 'selection-cancel', 'selection-remove', 'paste-bar', 'paste-form',
  'paste', 'drop-overlay', 'drop-dest', 'welcome', 'welcome-title', 'welcome-autostart', 'welcome-ok',
  'confirm', 'confirm-title', 'confirm-text', 'confirm-skip', 'confirm-no', 'confirm-yes', 'quit',
  'quit-title', 'quit-text', 'quit-stay', 'quit-go',
];

test('no inline script, no style block or attribute, no event attribute', () => {
  const scripts = tags.filter((t) => /^<script\b/i.test(t));
  assert.deepEqual(scripts, ['<script type="module" src="app.js">']);
  assert.match(html, /<script type="module" src="app.js"><\/script>/, 'the one script is empty');
  assert.doesNotMatch(html, /<style\b/i);
  const bad = tags.flatMap((t) => attrsOf(t).filter((a) => a.name === 'style' || /^on/.test(a.name)).map((a) => `${a.name} in ${t}`));
  assert.deepEqual(bad, []);
  assert.doesNotMatch(html, /javascript:/i);
});

test('every id of the frame once, and no id twice', () => {
  const ids = tags.flatMap((t) => attrsOf(t).filter((a) => a.name === 'id').map((a) => a.value));
  const twice = ids.filter((id, i) => ids.indexOf(id) !== i);
  assert.deepEqual(twice, []);
  assert.deepEqual(IDS.filter((id) => !ids.includes(id)), []);
});

test('the style sheets come first, fonts before the look', () => {
  const links = tags.filter((t) => /^<link\b/i.test(t)).map((t) => attrsOf(t).find((a) => a.name === 'href').value);
  assert.deepEqual(links, ['fonts/fonts.css', 'styles.css']);
  assert.ok(html.indexOf('styles.css') < html.indexOf('app.js'));
});
