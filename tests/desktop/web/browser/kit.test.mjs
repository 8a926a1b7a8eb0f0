import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage } from './harness.mjs';

let env;
let page;
let log;
before(async () => {
  env = await openBrowser();
  ({ page, log } = await openPage(env, '/test/blank.html'));
  await page.evaluate(async () => { window.kit = await import('/kit.js'); });
});
after(async () => {
  assert.deepEqual(log.errors, []);
  await env?.close();
});

test('attributes: false, null and undefined left off, true as empty', async () => {
  const got = await page.evaluate(() => {
    const b = window.kit.el('input', { type: 'checkbox', checked: true, disabled: false, title: null, name: undefined, 'data-n': 0, value: '' });
    return { html: b.outerHTML, names: b.getAttributeNames().sort() };
  });
  assert.deepEqual(got.names, ['checked', 'data-n', 'type', 'value']);
  assert.match(got.html, /checked=""/);
  assert.match(got.html, /data-n="0"/);
});

test('class, text and listeners', async () => {
  const got = await page.evaluate(() => {
    let clicks = 0;
    const b = window.kit.el('button', { class: 'primary small', text: 'Go', onclick: () => { clicks += 1; }, oninput: 'alert(1)' });
    b.click();
    return { cls: b.className, text: b.textContent, clicks, attrs: b.getAttributeNames() };
  });
  assert.deepEqual(got, { cls: 'primary small', text: 'Go', clicks: 1, attrs: ['class'] });
});

test('children: numbers and strings as text, arrays flattened once, holes skipped', async () => {
  const got = await page.evaluate(() => {
    const { el } = window.kit;
    const inner = el('b', { text: 'x' });
    const p = el('p', {}, 'a', 1204, null, undefined, false, 0, [inner, ['deep']], true);
    return { text: p.textContent, nodes: [...p.childNodes].map((n) => n.nodeName) };
  });
  assert.equal(got.text, 'a12040xdeeptrue');
  assert.deepEqual(got.nodes, ['#text', '#text', '#text', 'B', '#text', '#text']);
});

test('markup in a name shows literally and makes no element', async () => {
  const name = '<img src=x onerror=alert(1)>';
  const got = await page.evaluate((n) => {
    const { el } = window.kit;
    window.alerted = false;
    window.alert = () => { window.alerted = true; };
    const host = document.getElementById('main');
    host.replaceChildren(el('span', { class: 'name' }, n), el('span', { text: n, title: n }), el('div', {}, [n]));
    const tricks = el('div', { innerHTML: n, outerHTML: n, srcdoc: n });
    return {
      texts: [...host.children].map((c) => c.textContent),
      imgs: document.querySelectorAll('img').length,
      elements: host.querySelectorAll('*').length,
      markupKeys: tricks.childNodes.length,
    };
  }, name);
  assert.deepEqual(got.texts, [name, name, name]);
  assert.equal(got.markupKeys, 0, 'innerHTML and outerHTML are only attributes');
  assert.equal(got.imgs, 0);
  assert.equal(got.elements, 3);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.evaluate(() => window.alerted), false);
});

test('icon', async () => {
  const got = await page.evaluate(() => {
    const { icon, ICON_NAMES } = window.kit;
    const s = icon('check', 20, ' folder-ico ');
    const sizes = ICON_NAMES.map((n) => icon(n).querySelectorAll('path').length);
    return {
      ns: s.namespaceURI, box: s.getAttribute('viewBox'), w: s.getAttribute('width'), h: s.getAttribute('height'),
      hidden: s.getAttribute('aria-hidden'), cls: s.getAttribute('class'), paths: s.querySelectorAll('path').length,
      names: ICON_NAMES, sizes, plain: icon('x').getAttribute('class'), fill: getComputedStyle(document.body.appendChild(icon('x'))).fill,
    };
  });
  assert.equal(got.ns, 'http://www.w3.org/2000/svg');
  assert.deepEqual([got.box, got.w, got.h, got.hidden, got.cls, got.plain], ['0 0 24 24', '20', '20', 'true', 'icon folder-ico', 'icon']);
  assert.equal(got.paths, 1);
  assert.deepEqual([...got.names].sort(), ['alert', 'check', 'chevronDown', 'chevronLeft', 'chevronRight', 'chevronUp', 'clock',
    'down', 'download', 'file', 'folder', 'gauge', 'info', 'more', 'open', 'overview', 'pause', 'play', 'plus', 'retry',
    'server', 'settings', 'shield', 'sync', 'transfers', 'trash', 'up', 'upload', 'x']);
  assert.ok(got.sizes.every((n) => n >= 1), 'every icon has an outline');
  assert.equal(got.fill, 'none');
});

test('btn', async () => {
  const got = await page.evaluate(() => {
    const { btn } = window.kit;
    let pressed = 0;
    const desc = (b) => ({
      cls: b.className, type: b.type, key: b.getAttribute('data-key'), label: b.getAttribute('aria-label'),
      title: b.getAttribute('title'), text: b.textContent, icon: b.querySelector('svg')?.getAttribute('width') ?? null,
    });
    const plain = btn('Pause', 'secondary', () => { pressed += 1; }, { key: 'pause-3' });
    plain.click();
    return {
      plain: desc(plain),
      pressed,
      big: desc(btn('Start', 'primary', null, { small: false, ico: 'play' })),
      only: desc(btn('Remove <b>x</b>', 'ghost', null, { only: true, ico: 'x' })),
      named: desc(btn('Remove', 'ghost', null, { only: true, ico: 'x', 'aria-label': 'Remove reel.mov', title: 'Remove it' })),
      extra: desc(btn('Go', 'ghost link', null, { type: 'submit', 'data-key': 'other', disabled: true })),
    };
  });
  assert.deepEqual(got.plain, { cls: 'secondary small', type: 'button', key: 'pause-3', label: null, title: null, text: 'Pause', icon: null });
  assert.equal(got.pressed, 1);
  assert.deepEqual(got.big, { cls: 'primary with-icon', type: 'button', key: null, label: null, title: null, text: 'Start', icon: '16' });
  assert.deepEqual(got.only, { cls: 'ghost small with-icon icon-only', type: 'button', key: null, label: 'Remove <b>x</b>', title: 'Remove <b>x</b>', text: '', icon: '15' });
  assert.equal(got.named.label, 'Remove reel.mov');
  assert.equal(got.named.title, 'Remove it');
  assert.deepEqual([got.extra.cls, got.extra.type, got.extra.key], ['ghost link small', 'submit', 'other']);
});

test('tooltips stay open across a redraw; Escape and outside clicks close them', async () => {
  await page.evaluate(() => {
    const { el, btn, tipped, toggleTip, tipPinned, wireTips } = window.kit;
    wireTips();
    // A card as a transfer card builds it: rebuilt whole on every redraw.
    window.drawCard = () => {
      const card = el('div', { class: 'card', id: 'card' },
        tipped('hover-1', 'Lanes are parallel streams.', btn('6 lanes', 'ghost', null, { key: 'count' })),
        el('span', { id: 'gap', text: 'gap' }),
        tipped('pin-1', 'Pinned words.', btn('About', 'ghost', () => { toggleTip('pin-1'); window.drawCard(); }, { key: 'about', only: true, ico: 'info', 'aria-expanded': String(tipPinned('pin-1')) })));
      const main = document.getElementById('main');
      main.replaceChildren(card, el('p', { id: 'outside', text: 'elsewhere' }));
    };
    window.drawCard();
  });
  const state = () => page.evaluate(() => ({
    hover: document.querySelector('[data-tip="hover-1"]').classList.contains('open'),
    pin: document.querySelector('[data-tip="pin-1"]').classList.contains('open'),
    expanded: document.querySelector('[data-key="about"]').getAttribute('aria-expanded'),
    described: document.querySelector('[data-key="count"]').getAttribute('aria-describedby'),
    tipId: document.querySelector('[data-tip="hover-1"] .tip').id,
    shown: getComputedStyle(document.querySelector('[data-tip="hover-1"] .tip')).display,
    pinned: window.kit.tipPinned('pin-1'),
  }));
  const redraw = () => page.evaluate(() => window.drawCard());

  assert.deepEqual(await state(), { hover: false, pin: false, expanded: 'false', described: 'tip-hover-1', tipId: 'tip-hover-1', shown: 'none', pinned: false });
  await page.hover('[data-key="count"]');
  assert.equal((await state()).hover, true);
  assert.equal((await state()).shown, 'block');
  await redraw();
  assert.equal((await state()).hover, true, 'hovered tooltip open again in the new card');

  await page.click('[data-key="about"]');
  // The pointer leaves every trigger: only the pin holds it open now.
  await page.hover('#gap');
  let s = await state();
  assert.deepEqual([s.hover, s.pin, s.pinned, s.expanded], [false, true, true, 'true']);
  await redraw();
  assert.equal((await state()).pin, true, 'pinned tooltip open again in the new card');
  // A click inside the pinned wrapper keeps it.
  await page.evaluate(() => document.querySelector('[data-tip="pin-1"] .tip').click());
  assert.equal((await state()).pin, true);
  // Pointer back over the first trigger, then Escape closes both.
  await page.hover('[data-key="count"]');
  s = await state();
  assert.deepEqual([s.hover, s.pin], [true, true]);
  await page.keyboard.press('Escape');
  s = await state();
  assert.deepEqual([s.hover, s.pin], [false, false]);
  assert.equal(await page.evaluate(() => window.kit.tipPinned('pin-1')), false);

  // Pinned again, then a click elsewhere closes it.
  await page.click('[data-key="about"]');
  assert.equal((await state()).pin, true);
  await page.click('#outside');
  assert.equal((await state()).pin, false);
  // The button toggles: a second press unpins.
  await page.click('[data-key="about"]');
  assert.equal((await state()).pinned, true);
  await page.click('[data-key="about"]');
  assert.equal((await state()).pinned, false);
});

test('keyboard focus opens a tooltip through the sheet alone', async () => {
  await page.evaluate(() => window.drawCard());
  await page.mouse.move(0, 0);
  await page.keyboard.press('Escape');
  await page.focus('#outside').catch(() => {});
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Tab');
  const got = await page.evaluate(() => ({
    key: document.activeElement.getAttribute('data-key'),
    open: document.querySelector('[data-tip="hover-1"]').classList.contains('open'),
    shown: getComputedStyle(document.querySelector('[data-tip="hover-1"] .tip')).display,
  }));
  assert.deepEqual(got, { key: 'count', open: false, shown: 'block' });
});
