// The offer cards, one snapshot per case: what each kind of card says, in which order,
// which buttons it has (their texts, keys and whether they can be pressed), and what of
// a receive page's look it admits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, fixture, screenshot } from './harness.mjs';

const F = fixture('offers');

function merge(into, over) {
  const out = { ...into };
  for (const [k, v] of Object.entries(over)) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object' ? merge(into[k], v) : v;
  }
  return out;
}

function offerOf(name) {
  const { base, ...over } = F.cases[name];
  const o = merge(F.bases[base], over);
  if (o.clash === true) o.clash = F.clash;
  return o;
}

let env;
let page;
let log;
before(async () => {
  env = await openBrowser();
  ({ page, log } = await openPage(env, '/index.html', {
    answers: { snapshot: { result: fixture('state-empty') }, build_version: { result: '2.17.0' }, support_status: { result: null }, check_update: { result: null } },
  }));
});
after(async () => {
  assert.deepEqual(log.errors, []);
  await env?.close();
});

// Draws the one offer and reads its card back.
async function card(offer, ifExists = 'ask') {
  const snap = fixture('state-empty');
  snap.settings.ifExists = ifExists;
  snap.offers = [offer];
  return page.evaluate((s) => {
    window.__stub.emit('state', s);
    const c = document.querySelector('#offers > article');
    const norm = (t) => t.replace(/[\u202f\u00a0]/g, ' ').replace(/\s+/g, ' ').trim();
    const one = (sel) => { const n = c.querySelector(sel); return n ? norm(n.textContent) : null; };
    const head = c.querySelector('.picked-head');
    return {
      label: c.getAttribute('aria-label'),
      busy: c.getAttribute('aria-busy'),
      eyebrow: one('.eyebrow'),
      meta: one('.tile .meta'),
      where: [...c.querySelectorAll('.where .label-sm, .where .path')].map((n) => n.textContent),
      notes: [...c.children].filter((n) => n.matches('.hint, .chip-line, .callout, .clashes')).map((n) => {
        if (n.matches('.clashes')) return 'clashes';
        const tone = n.matches('.warn.hint') ? 'warn: ' : n.matches('.error') ? 'error: ' : '';
        return tone + norm(n.textContent);
      }),
      buttons: [...c.querySelectorAll('button')].map((b) => `${norm(b.textContent)}|${b.getAttribute('data-key') || ''}|${b.disabled ? 'off' : 'on'}`),
      picked: head ? norm([...head.childNodes].filter((n) => n.nodeName !== 'BUTTON').map((n) => n.textContent).join('')) : null,
      zone: c.querySelector('.dropzone[data-offer]') ? c.querySelector('.dropzone[data-offer]').className : null,
      to: one('.to'),
      host: one('.host'),
      facts: [...c.querySelectorAll('.facts li')].map((n) => norm(n.textContent)),
      logo: c.querySelector('img.logo') ? { src: c.querySelector('img.logo').getAttribute('src'), alt: c.querySelector('img.logo').alt } : null,
      badge: Boolean(c.querySelector('.welcome .offer-badge')),
      accent: c.style.getPropertyValue('--accent'),
      elements: [...c.querySelectorAll('*')].map((n) => n.tagName.toLowerCase()),
    };
  }, snap);
}

const KEEP = ' Keep the file already here, or update it: Tarlume downloads only the parts that differ and checks the whole file before it replaces yours.';
const FIRST_UP = (host) => `First time with this server. Only continue if you expected to send files to ${host}.`;

test('folder uploads: the empty zone, chosen items, and the notes in order', async () => {
  const empty = await card(offerOf('folder-empty'));
  assert.equal(empty.label, 'Upload to Projects \u203a Reel 2');
  assert.equal(empty.eyebrow, 'Upload to');
  assert.equal(empty.zone, 'dropzone empty');
  assert.deepEqual(empty.notes, []);
  assert.deepEqual(empty.buttons, ['Choose files|offer-7-files|on', 'Choose folder|offer-7-folders|on', 'Cancel|offer-7-cancel|on', 'Upload|offer-7-start|off']);
  assert.deepEqual(await page.$$eval('#offers .crumbs span', (s) => s.map((x) => `${x.className}:${x.textContent}`)), ['part:Projects', 'here:Reel 2']);

  const one = await card(offerOf('folder-one'));
  assert.equal(one.zone, 'dropzone has-items');
  assert.equal(one.picked, '1 item \u00b7 1 file \u00b7 1.2 MB');
  assert.deepEqual(one.notes, [
    'This sends what was chosen for the upload that stopped.',
    'Start by 11:00 AM. Once started, it runs to the end however long it takes.',
    FIRST_UP('files.example.com'),
  ]);
  assert.deepEqual(one.buttons, ['Clear|offer-7-clear|on', '|offer-7-rm-/home/ana/cut.mov|on', 'Files|offer-7-files|on',
    'Folder|offer-7-folders|on', 'Cancel|offer-7-cancel|on', 'Upload 1 file|offer-7-start|on']);
  assert.equal(await page.$eval('[data-key="offer-7-rm-/home/ana/cut.mov"]', (b) => b.getAttribute('aria-label')), 'Remove cut.mov');

  const two = await card(offerOf('folder-two'));
  assert.equal(two.picked, '2 items \u00b7 1,205 files \u00b7 48.2 GB');
  assert.deepEqual(await page.$$eval('#offers .picked-item .meta', (m) => m.map((x) => x.textContent)), ['1,204 files \u00b7 48.2 GB', '1.2 MB']);
  assert.equal(two.buttons.at(-1), 'Upload 1,205 files|offer-7-start|on');
});

test('downloads and one-file uploads: the tile, the place and the notes', async () => {
  const cases = [
    { name: 'download-bare', label: 'Download report.pdf', eyebrow: 'Download from', meta: '', where: ['Save to', '/home/ana/Downloads'], notes: [],
      buttons: ['Change|offer-5-folder|on', 'Cancel|offer-5-cancel|on', 'Download|offer-5-start|on'] },
    { name: 'download-set', meta: '1,204 files \u00b7 48.2 GB', where: ['Save to', '/home/ana/Downloads/Reels'],
      notes: ['All of them come in one transfer, with the folders they are in.', 'First time with this server. Only continue if you expected files from files.example.com.'] },
    { name: 'download-continues', meta: '5.0 kB', notes: ['This continues the transfer that stopped. What already arrived is kept.'],
      buttons: ['Cancel|offer-5-cancel|on', 'Download|offer-5-start|on'] },
    { name: 'upload-bare', label: 'Upload report.pdf', eyebrow: 'Upload to', meta: 'Saved on the server as docs/report.pdf', where: [],
      notes: ['Saved on the server as docs/report.pdf'],
      buttons: ['Choose the file to send|offer-6-file|on', 'Cancel|offer-6-cancel|on', 'Upload|offer-6-start|off'] },
    { name: 'upload-renamed', meta: '52.0 kB', where: ['Sending', '/home/ana/draft-3.pdf'],
      notes: ['Saved on the server as docs/report.pdf', 'Your file is named draft-3.pdf; the server keeps the name above.'],
      buttons: ['Change|offer-6-file|on', 'Cancel|offer-6-cancel|on', 'Upload|offer-6-start|on'] },
    { name: 'upload-resuming', notes: ['Saved on the server as docs/report.pdf',
      'Choose the original file. Tarlume continues from what reached the server if the file still matches; otherwise it starts again.'] },
    { name: 'download-resuming', notes: ['warn: This computer does not have the unfinished download. It starts again from the beginning.'] },
    { name: 'download-resuming-partial', notes: ['An unfinished copy of this file is in that folder. Tarlume will continue it.'] },
    { name: 'partial', notes: ['An unfinished copy of this file is in that folder. Tarlume will continue it.'] },
  ];
  for (const c of cases) {
    const got = await card(offerOf(c.name));
    for (const k of ['label', 'eyebrow', 'meta', 'where', 'notes', 'buttons']) {
      if (k in c) assert.deepEqual(got[k], c[k], `${c.name}: ${k}`);
    }
  }
  await card(offerOf('download-set'));
  assert.match(await page.$eval('#offers .tile svg', (s) => s.getAttribute('class')), /folder-ico/);
});

test('what is already there, under each choice of the settings and each comparison', async () => {
  const name = 'report.pdf';
  const cases = [
    ['folder-there', 'ask', [`A folder named ${name} is already there. Everything new downloads now; for files in it with the same names, you choose at the end. Nothing in it is changed until then.`], 'Cancel', 'Download'],
    ['folder-there', 'replace', [`warn: A folder named ${name} is already there. Files in it with the same names are replaced; anything else in it is left alone.`], 'Cancel', 'Download'],
    ['file-there', 'ask', [`A file named ${name} is already in that folder. Download shows both so you can choose. To keep it, choose another folder.`], 'Cancel', 'Download'],
    ['file-there', 'compare', [`A file named ${name} is already in that folder. Download first checks whether it is the same file; if it is, nothing is copied again. To keep it, choose another folder.`], 'Cancel', 'Download'],
    ['file-there', 'replace', [`warn: A file named ${name} is already in that folder. Update downloads only the parts that differ and checks the whole file before it replaces yours. To keep it, choose another folder.`], 'Cancel', 'Update'],
    ['clash-checking', 'compare', [`${name} is already in that folder. Checking whether it is the same file, so the download can be skipped. Keep this file, or update it: only the parts that differ are downloaded.`, 'Reading 2.1 GB of 4.0 GB'], 'Keep this file', 'Update'],
    ['clash-checking-starting', 'compare', [`${name} is already in that folder. Checking whether it is the same file; the update starts once that is known, and only the parts that differ are downloaded\u2026`], 'Keep this file', 'Starting\u2026'],
    ['clash-different', 'compare', [`warn: A different file named ${name} is already in that folder.${KEEP}`, 'clashes'], 'Keep this file', 'Update'],
    ['clash-not-stored', 'compare', [`warn: The server does not have a checksum for its copy and is not set to create one, so Tarlume cannot tell whether the files are identical.${KEEP}`, 'clashes'], 'Keep this file', 'Update'],
    ['clash-disabled', 'compare', [`warn: This server has file comparison turned off, so Tarlume cannot tell whether the files are identical.${KEEP}`, 'clashes'], 'Keep this file', 'Update'],
    ['clash-unavailable', 'compare', [`warn: The server could not create a checksum for its copy, so Tarlume cannot tell whether the files are identical.${KEEP}`, 'clashes'], 'Keep this file', 'Update'],
    ['clash-unknown', 'compare', [`warn: Tarlume cannot tell whether the files are identical.${KEEP}`, 'clashes'], 'Keep this file', 'Update'],
    ['clash-plain', 'ask', [`warn: A file named ${name} is already in that folder.${KEEP}`, 'clashes'], 'Keep this file', 'Update'],
  ];
  for (const [c, ifExists, notes, secondary, primary] of cases) {
    const got = await card(offerOf(c), ifExists);
    const why = `${c} under ${ifExists}`;
    assert.deepEqual(got.notes, notes, why);
    assert.equal(got.buttons.at(-2), `${secondary}|offer-5-cancel|on`, why);
    assert.equal(got.buttons.at(-1), `${primary}|offer-5-start|${primary === 'Starting\u2026' ? 'off' : 'on'}`, why);
  }
  await card(offerOf('clash-checking'));
  assert.equal(await page.$eval('#offers article > p:last-of-type', (p) => p.getAttribute('aria-live')), 'polite');
  await card(offerOf('clash-different'));
  const sides = await page.$$eval('#offers .clash-row', (rows) => rows.map((r) => ({
    path: r.querySelector('.name').textContent,
    title: r.querySelector('.name').title,
    sides: [...r.querySelectorAll('.clash-side')].map((s) => [s.querySelector('.who').textContent, s.querySelector('.meta').textContent, Boolean(s.querySelector('.badge'))]),
  })));
  assert.equal(sides.length, 1);
  assert.equal(sides[0].path, 'report.pdf');
  assert.equal(sides[0].title, 'report.pdf');
  assert.deepEqual(sides[0].sides.map(([who, , newer]) => [who, newer]), [['In this folder', false], ['On the server', true]]);
  assert.match(sides[0].sides[0][1], /^1\.0 kB \u00b7 changed Mar 8, 2026/);
  assert.match(sides[0].sides[1][1], /^2\.0 kB \u00b7 changed Mar 10, 2026/);
});

test('sends to a receive page: opening, ready, starting, problems, an address alone', async () => {
  const opening = await card(offerOf('receive-opening'));
  assert.equal(opening.label, 'Opening a link from drop.example.com');
  assert.equal(opening.busy, 'true');
  assert.equal(opening.to, 'drop.example.com');
  assert.equal(opening.host, null);
  assert.equal(await page.$eval('#offers .opening', (n) => n.textContent), 'Opening the link\u2026');
  assert.deepEqual(opening.buttons, ['Cancel|offer-8-cancel|on']);

  const ready = await card(offerOf('receive-ready'));
  assert.equal(ready.label, 'Send files to Mara Lind');
  assert.equal(ready.busy, null);
  assert.deepEqual([ready.eyebrow, ready.to, ready.host], ['Send files to', 'Mara Lind', 'drop.example.com']);
  assert.equal(ready.logo.alt, 'Lind Post');
  assert.match(ready.logo.src, /^data:image\/png;base64,/);
  assert.equal(ready.badge, false);
  assert.deepEqual(await page.$eval('#offers article', (c) => [c.querySelector('.send-name').textContent, c.querySelector('.send-message').textContent]),
    ['Footage for the edit', 'Everything from Tuesday, please.']);
  assert.deepEqual(ready.facts, ['Up to 5 GB per send.', 'Sending as Ana Ruiz (ana@example.com)', 'Files are checked for viruses before they are delivered.']);
  assert.deepEqual(ready.notes, []);
  assert.equal(ready.accent, '#12ab34');
  assert.deepEqual(ready.buttons.slice(-2), ['Cancel|offer-8-cancel|on', 'Send to Mara Lind|offer-8-start|on']);

  const none = await card(offerOf('receive-empty'));
  assert.equal(none.zone, 'dropzone empty');
  assert.equal(none.buttons.at(-1), 'Send to Mara Lind|offer-8-start|off');

  const starting = await card(offerOf('receive-starting'));
  assert.equal(starting.buttons.at(-1), 'Checking\u2026|offer-8-start|off');
  assert.deepEqual(await page.$eval('[data-key="offer-8-start"]', (b) => [b.getAttribute('aria-busy'), Boolean(b.querySelector('.spinner.light'))]), ['true', true]);

  const problems = await card(offerOf('receive-problems'));
  assert.deepEqual(problems.notes, ['error: cut.mov is larger than this page takes.', 'error: This page takes at most 3 files.', FIRST_UP('drop.example.com')]);
  assert.deepEqual(await page.$$eval('#offers .hint.error', (h) => h.map((x) => x.getAttribute('role'))), ['alert', 'alert']);
  assert.equal(problems.buttons.at(-1), 'Send to Mara Lind|offer-8-start|off');

  const alone = await card(offerOf('receive-email-only'));
  assert.equal(alone.to, 'Lind Post', 'the company stands in for an owner without a name');
  assert.deepEqual(alone.facts, ['No limits on size or type.', 'Sending as ana@example.com']);
  assert.equal(alone.elements.includes('p') && (await page.$('#offers .send-message')) !== null, false, 'no empty message');
  assert.equal(alone.logo, null);
  assert.equal(alone.badge, true);
  assert.equal(alone.accent, '', 'a colour name is not an accent');
});

test('a receive page\u2019s logo and accent are admitted only in their checked forms', async () => {
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
  const cases = [
    ['data:image/png;base64,' + png, true], ['data:image/jpeg;base64,/9j/4AAQ', true], ['data:image/gif;base64,R0lGODlh', true],
    ['data:image/webp;base64,UklGRg==', true], ['data:image/svg+xml;base64,PHN2Zy8+', true], ['DATA:IMAGE/PNG;BASE64,' + png, true],
    ['https://drop.example.com/logo.png', false], ['data:text/html;base64,PGI+', false], ['data:image/png,raw', false],
    ['javascript:alert(1)', false], ['', false],
  ];
  for (const [logo, shown] of cases) {
    const got = await card(merge(offerOf('receive-ready'), { receive: { send: { branding: { logo } } } }));
    assert.equal(got.logo ? got.logo.src : null, shown ? logo : null, logo);
    assert.equal(got.badge, !shown, logo);
  }
  for (const [accent, want] of [['#ABCDEF', '#ABCDEF'], ['#12ab3', ''], ['red', ''], ['#12ab34; color: red', ''], ['12ab34', '']]) {
    const got = await card(merge(offerOf('receive-ready'), { receive: { send: { branding: { accent } } } }));
    assert.equal(got.accent, want, accent);
  }
  // The dark logo in a dark scheme, the plain one without a dark one.
  const both = merge(offerOf('receive-ready'), { receive: { send: { branding: { logoDark: 'data:image/gif;base64,R0lGODlh' } } } });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  assert.equal((await card(both)).logo.src, 'data:image/gif;base64,R0lGODlh');
  assert.match((await card(offerOf('receive-ready'))).logo.src, /^data:image\/png/);
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  assert.match((await card(both)).logo.src, /^data:image\/png/);
});

test('names and hosts holding markup show as written', async () => {
  await page.evaluate(() => { window.alerted = false; window.alert = () => { window.alerted = true; }; });
  const got = await card(offerOf('markup'));
  assert.equal(got.label, 'Download <img src=x onerror=alert(1)>');
  assert.equal(await page.$eval('#offers .tile .name', (n) => n.textContent), '<img src=x onerror=alert(1)>');
  assert.equal(await page.$eval('#offers .host-main', (n) => n.textContent), '<b>evil</b>.example.com');
  assert.deepEqual(got.elements.filter((t) => t === 'img' || t === 'b'), []);

  const sent = await card(offerOf('receive-markup'));
  assert.equal(sent.to, '<i>Mara</i>');
  assert.equal(sent.facts[1], 'Sending as <script>x() </script> (ana@example.com)'.replace('x() ', 'x()'));
  assert.equal(await page.$eval('#offers .send-name', (n) => n.textContent), '<h1>Big</h1>');
  assert.deepEqual(sent.elements.filter((t) => ['i', 'script', 'h1'].includes(t)), []);
  assert.equal(await page.evaluate(() => window.alerted), false);
});

test('every button of a card invokes its command for that offer', async () => {
  const cases = [
    [offerOf('folder-one'), [['offer-7-files', 'choose_files', { offer: 7 }], ['offer-7-folders', 'choose_folders', { offer: 7 }],
      ['offer-7-clear', 'clear_items', { offer: 7 }], ['offer-7-rm-/home/ana/cut.mov', 'remove_item', { offer: 7, path: '/home/ana/cut.mov' }],
      ['offer-7-cancel', 'dismiss', { offer: 7 }], ['offer-7-start', 'start', { offer: 7 }]]],
    [offerOf('download-bare'), [['offer-5-folder', 'choose_folder', { offer: 5 }]]],
    [offerOf('upload-bare'), [['offer-6-file', 'choose_file', { offer: 6 }]]],
  ];
  for (const [offer, presses] of cases) {
    for (const [key, cmd, args] of presses) {
      await card(offer);
      await page.evaluate(() => { window.__stub.calls.length = 0; });
      await page.click(`[data-key="${key}"]`);
      assert.deepEqual(await page.evaluate(() => window.__stub.calls.map((c) => [c.cmd, c.args])), [[cmd, args]], key);
    }
  }
  // A refusal lands on the notice line; the card stays.
  await card(offerOf('folder-one'));
  await page.evaluate(() => window.__stub.answer('start', { error: 'Choose files or folders to send first.' }));
  await page.click('[data-key="offer-7-start"]');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.$eval('#notice-text', (n) => n.textContent), 'Choose files or folders to send first.');
  assert.equal(await page.$$eval('#offers > article', (a) => a.length), 1);
});

// A folder upload of thousands of items: the card shows its first rows at once and the
// rest once the page has had its turns; a redraw of the offers keeps a focused row's
// button, and the rows of a card it replaced stop coming.
test('a long list of chosen items comes whole, in order, and keeps the focus across redraws', async () => {
  const items = (n) => Array.from({ length: n }, (_, i) => ({ path: `/home/ana/pick/${i}.jpg`, name: `${i}.jpg`, folder: false, size: 3e6, files: 1 }));
  const many = (n) => ({ ...offerOf('folder-empty'), items: items(n), total: n * 3e6, fileCount: n });
  const other = offerOf('download-bare');
  const draw = (offers) => page.evaluate((s) => window.__stub.emit('state', s), { ...fixture('state-empty'), offers });
  const rows = () => page.$$eval('#offers .picked-item', (r) => r.map((row) => [row.querySelector('.name').textContent, row.querySelector('button').getAttribute('data-key')]));
  const want = (n) => items(n).map((it) => [it.name, `offer-7-rm-${it.path}`]);
  const turns = () => page.evaluate(() => window.__clock.advance(0));

  await draw([many(1200)]);
  const first = await rows();
  assert.ok(first.length > 0, 'the first rows come with the card');
  assert.deepEqual(first, want(1200).slice(0, first.length));
  await turns();
  assert.deepEqual(await rows(), want(1200));

  await page.focus('[data-key="offer-7-rm-/home/ana/pick/1100.jpg"]');
  await draw([many(1200), other]);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), 'offer-7-rm-/home/ana/pick/1100.jpg');
  await page.evaluate(() => { window.__stub.calls.length = 0; });
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__stub.calls.map((c) => [c.cmd, c.args])), [['remove_item', { offer: 7, path: '/home/ana/pick/1100.jpg' }]]);
  await turns();
  assert.deepEqual(await rows(), want(1200));

  await draw([many(900)]);
  await draw([many(700)]);
  await turns();
  assert.deepEqual(await rows(), want(700));
  await draw([]);
});

test('each kind of card in both schemes fits the window (pictures kept as artifacts)', async () => {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    for (const name of ['folder-empty', 'folder-two', 'download-set', 'clash-different', 'upload-bare', 'receive-opening', 'receive-ready', 'receive-problems']) {
      await card(offerOf(name));
      const fit = await page.$eval('#offers > article', (c) => ({ over: c.scrollWidth - c.clientWidth, width: c.getBoundingClientRect().width }));
      assert.ok(fit.over <= 0, `${name} in ${scheme} is ${fit.over} px too wide`);
      assert.ok(fit.width > 300, `${name} in ${scheme} takes the view's width`);
      await screenshot(page, `offer-${name}-${scheme}`);
    }
  }
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
});

// A long name without a space is cut with an ellipsis in the tile, the whole name in
// its tooltip; neither the tile nor the card scrolls sideways.
test('a long name is cut with an ellipsis and given whole in its tooltip', async () => {
  const long = 'x'.repeat(98) + '.bin';
  const offer = merge(offerOf('download-bare'), { ticket: { fileName: long, remotePath: `/docs/${long}` } });
  await card(offer);
  const seen = await page.$eval('#offers > article', (c) => {
    const name = c.querySelector('.tile .name');
    const tile = name.closest('.tile');
    return {
      card: c.scrollWidth - c.clientWidth,
      tile: tile.scrollWidth - tile.clientWidth,
      cut: name.scrollWidth > name.clientWidth,
      ellipsis: getComputedStyle(name).textOverflow,
      title: name.title,
    };
  });
  assert.deepEqual(seen, { card: 0, tile: 0, cut: true, ellipsis: 'ellipsis', title: `/docs/${'x'.repeat(98)}.bin` });
});

// Several offers stack whole in the view's one scrolling list: no card scrolls inside
// itself or hides its buttons, and the running transfers stay below them, in reach.
test('several offers stack whole above the running transfers', async () => {
  await page.setViewport({ width: 860, height: 640 });
  const snap = fixture('state-empty');
  const ids = [5, 6, 7];
  snap.offers = ['download-bare', 'folder-two', 'clash-different'].map((name, i) => ({ ...offerOf(name), id: ids[i] }));
  snap.jobs = [{ ...fixture('cards-job'), id: 9, state: 'running' }];
  const seen = await page.evaluate((s) => {
    window.__stub.emit('state', s);
    const main = document.querySelector('#main');
    const cards = [...document.querySelectorAll('#offers > article')];
    const active = document.querySelector('#active-section');
    return {
      cards: cards.map((c) => ({ inner: c.scrollHeight - c.clientHeight, buttons: [...c.querySelectorAll('.actions button')].length > 0 })),
      mainScrolls: getComputedStyle(main).overflowY,
      active: !active.hidden && getComputedStyle(active).display !== 'none' && Boolean(active.querySelector('[data-job="9"]')),
    };
  }, snap);
  assert.deepEqual(seen.cards, [{ inner: 0, buttons: true }, { inner: 0, buttons: true }, { inner: 0, buttons: true }]);
  assert.equal(seen.mainScrolls, 'auto');
  assert.equal(seen.active, true);
  // Each card's buttons are the ones a click meets once scrolled to.
  const covered = await page.$$eval('#offers > article .actions button', (buttons) => buttons.filter((b) => {
    b.scrollIntoView({ block: 'center' });
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return !(hit && b.contains(hit));
  }).map((b) => b.getAttribute('data-key')));
  assert.deepEqual(covered, []);
  await page.setViewport({ width: 900, height: 700 });
});

// The main window opens at 860 x 640, where a receive page's card with all its parts
// leaves its drop zone little room: each button must still be the one a click meets.
test('in the window\u2019s first size nothing of a card lies over its buttons', async () => {
  await page.setViewport({ width: 860, height: 640 });
  const cases = {
    'receive-empty, first time': { ...offerOf('receive-empty'), firstTime: true },
    'receive-problems': offerOf('receive-problems'),
    'folder-empty': offerOf('folder-empty'),
    'folder-two': offerOf('folder-two'),
    'clash-different': offerOf('clash-different'),
  };
  for (const [name, offer] of Object.entries(cases)) {
    await card(offer);
    const covered = await page.$$eval('#offers > article button', (buttons) => buttons.filter((b) => {
      b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return !(hit && b.contains(hit));
    }).map((b) => b.getAttribute('data-key')));
    assert.deepEqual(covered, [], name);
    const clipped = await page.$$eval('#offers > article > *', (parts) => parts
      .filter((p) => p.scrollHeight > p.clientHeight + 1).map((p) => p.className || p.tagName));
    assert.deepEqual(clipped, [], `${name}: parts cut short`);
  }
  // A long list of chosen items scrolls in the zone; the card itself holds still.
  const many = Array.from({ length: 40 }, (_, i) => ({ path: `/home/ana/take-${i}.mov`, name: `take-${i}.mov`, folder: false, size: 1000, files: 1 }));
  await card({ ...offerOf('folder-two'), items: many, fileCount: 40, total: 40000 });
  assert.deepEqual(await page.$eval('#offers > article', (c) => {
    const list = c.querySelector('.picked');
    return [c.scrollHeight > c.clientHeight, list.scrollHeight > list.clientHeight];
  }), [false, true]);
  await page.setViewport({ width: 900, height: 700 });
});
