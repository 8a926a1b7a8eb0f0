import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, screenshot } from './harness.mjs';
import { CONTENT_POLICY } from './server.mjs';

const FONT_FILES = ['geist-mono-latin-400-normal.woff2', 'geist-sans-latin-400-normal.woff2',
  'geist-sans-latin-500-normal.woff2', 'geist-sans-latin-600-normal.woff2'];

const faces = () => document.fonts.ready.then(() => [...document.fonts]
  .map((f) => `${f.family} ${f.weight} ${f.status}`).sort());

test('the policy line is the program\u2019s', () => {
  assert.match(CONTENT_POLICY, /^default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src ipc: http:\/\/\S+$/);
});

test('the fonts load from the page\u2019s own origin and nothing else is asked for', async () => {
  const env = await openBrowser();
  try {
    const { page, log } = await openPage(env, '/test/gallery.html');
    await page.waitForSelector('body[data-ready="true"]');
    assert.deepEqual(await page.evaluate(faces), ['Geist 400 loaded', 'Geist 500 loaded', 'Geist 600 loaded', 'Geist Mono 400 loaded']);
    const foreign = log.requests.filter((u) => !u.startsWith(`${env.origin}/`));
    assert.deepEqual(foreign, []);
    const fonts = log.requests.filter((u) => u.endsWith('.woff2')).map((u) => u.slice(`${env.origin}/fonts/`.length)).sort();
    assert.deepEqual(fonts, FONT_FILES);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontFamily),
      'Geist, ui-sans-serif, system-ui, -apple-system, "Segoe UI", sans-serif');
  } finally {
    await env.close();
  }
});

test('without the font files the page still renders in the fallback fonts', async () => {
  const env = await openBrowser({ noFonts: true });
  try {
    const { page, log } = await openPage(env, '/test/gallery.html');
    await page.waitForSelector('body[data-ready="true"]');
    assert.deepEqual(await page.evaluate(faces), ['Geist 400 error', 'Geist 500 error', 'Geist 600 error', 'Geist Mono 400 error']);
    const box = await page.evaluate(() => {
      const r = document.querySelector('.pane-title').getBoundingClientRect();
      return { w: r.width, h: r.height, buttons: document.querySelectorAll('button').length };
    });
    assert.ok(box.w > 50 && box.h > 10, JSON.stringify(box));
    assert.ok(box.buttons > 10);
    assert.deepEqual(log.errors, []);
    assert.deepEqual(log.requests.filter((u) => !u.startsWith(`${env.origin}/`)), []);
    await screenshot(page, 'kit-gallery-no-fonts');
  } finally {
    await env.close();
  }
});

test('inline styles and scripts are refused while the CSSOM applies', async () => {
  const env = await openBrowser();
  try {
    const { page } = await openPage(env, '/test/blank.html');
    const got = await page.evaluate(async () => {
      const violations = [];
      let allReported;
      const reported = new Promise((r) => { allReported = r; });
      document.addEventListener('securitypolicyviolation', (e) => {
        violations.push(e.violatedDirective);
        if (new Set(violations).size === 3) allReported();
      });
      const main = document.getElementById('main');
      const styled = document.createElement('p');
      styled.textContent = 'styled';
      main.append(styled);
      styled.setAttribute('style', 'color: rgb(1, 2, 3)');
      const block = document.createElement('style');
      block.textContent = '#main { color: rgb(4, 5, 6) }';
      document.head.append(block);
      window.ranInline = false;
      const script = document.createElement('script');
      script.textContent = 'window.ranInline = true';
      document.body.append(script);
      const card = document.createElement('div');
      card.className = 'offer receive';
      main.append(card);
      card.style.setProperty('--accent', '#123456');
      // The reports are queued as tasks of their own, which a loaded machine runs late:
      // wait for the three, or a few hundred frames at most.
      let frames = 0;
      const framesPassed = new Promise((r) => {
        const tick = () => (++frames >= 600 ? r() : requestAnimationFrame(tick));
        requestAnimationFrame(tick);
      });
      await Promise.race([reported, framesPassed]);
      return {
        attributeColor: getComputedStyle(styled).color,
        blockColor: getComputedStyle(main).color,
        ranInline: window.ranInline,
        accentEdge: getComputedStyle(card).borderTopColor,
        violations: [...new Set(violations)].sort(),
      };
    });
    assert.notEqual(got.attributeColor, 'rgb(1, 2, 3)');
    assert.notEqual(got.blockColor, 'rgb(4, 5, 6)');
    assert.equal(got.ranInline, false);
    assert.equal(got.accentEdge, 'rgb(18, 52, 86)');
    assert.deepEqual(got.violations, ['script-src-elem', 'style-src-attr', 'style-src-elem']);
  } finally {
    await env.close();
  }
});
