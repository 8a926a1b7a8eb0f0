import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openBrowser, openPage, screenshot } from './harness.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env?.close(); });

async function gallery(options) {
  const opened = await openPage(env, '/test/gallery.html', options);
  await opened.page.waitForSelector('body[data-ready="true"]');
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

test('the gallery in both schemes', async () => {
  const seen = {};
  for (const scheme of ['light', 'dark']) {
    const { page, log } = await gallery({ colorScheme: scheme, width: 1000, height: 800 });
    seen[scheme] = await page.evaluate(() => {
      const cs = getComputedStyle(document.body);
      return {
        background: cs.backgroundColor,
        color: cs.color,
        primary: getComputedStyle(document.querySelector('button.primary')).backgroundColor,
        icons: document.querySelectorAll('.gallery-icon svg.icon').length,
        figures: getComputedStyle(document.querySelector('.status')).fontVariantNumeric,
      };
    });
    const file = await screenshot(page, `kit-gallery-${scheme}`);
    assert.ok(fs.statSync(file).size > 10000, `${file} holds a picture`);
    assert.deepEqual(log.errors, []);
    await page.close();
  }
  assert.equal(seen.light.background, 'rgb(245, 247, 250)');
  assert.equal(seen.light.color, 'rgb(14, 22, 36)');
  assert.equal(seen.light.primary, 'rgb(31, 79, 209)');
  assert.equal(seen.dark.background, 'rgb(10, 15, 23)');
  assert.equal(seen.dark.color, 'rgb(230, 235, 242)');
  assert.equal(seen.dark.primary, 'rgb(53, 99, 233)');
  assert.equal(seen.light.icons, 29);
  assert.equal(seen.light.figures, 'tabular-nums');
});

// The durations of whatever moves in the gallery: spinners, the indeterminate bands and
// the switch knob.
const motion = () => {
  const of = (sel, pseudo) => {
    const cs = getComputedStyle(document.querySelector(sel), pseudo);
    return { name: cs.animationName, animation: cs.animationDuration, transition: cs.transitionDuration };
  };
  return {
    spinner: of('.spinner'),
    sweep: of('.bar-track.indeterminate', '::after'),
    band: of('.progress-track.indeterminate', '::after'),
    knob: of('.switch .knob'),
    fill: of('.bar-fill'),
    button: of('button.primary'),
  };
};

test('motion as the sheet gives it, and none at all when reduced motion is preferred', async () => {
  const moving = await gallery({});
  const on = await moving.page.evaluate(motion);
  await moving.page.close();
  assert.deepEqual(on.spinner, { name: 'spin', animation: '0.8s', transition: '0s' });
  assert.deepEqual([on.sweep.name, on.sweep.animation], ['sweep', '1.4s']);
  assert.deepEqual([on.band.name, on.band.animation], ['sync-band', '1.2s']);
  assert.equal(on.knob.transition, '0.16s');
  assert.equal(on.fill.transition, '0.4s');
  assert.match(on.button.transition, /^0\.12s/);

  const still = await gallery({ reducedMotion: 'reduce' });
  const off = await still.page.evaluate(motion);
  await screenshot(still.page, 'kit-gallery-reduced-motion');
  await still.page.close();
  for (const [what, m] of Object.entries(off)) {
    assert.equal(m.name, 'none', `${what} does not animate`);
    assert.ok(m.animation.split(', ').every((d) => d === '0s'), `${what} animation ${m.animation}`);
    assert.ok(m.transition.split(', ').every((d) => d === '0s'), `${what} transition ${m.transition}`);
  }
});

test('the switch knob moves 18 px when on', async () => {
  const { page } = await gallery({ reducedMotion: 'reduce' });
  const got = await page.evaluate(() => [...document.querySelectorAll('.switch')].map((s) => {
    const k = s.querySelector('.knob').getBoundingClientRect();
    const b = s.getBoundingClientRect();
    return { w: b.width, h: b.height, knob: k.width, left: Math.round(k.left - b.left) };
  }));
  await page.close();
  assert.deepEqual(got, [{ w: 44, h: 26, knob: 20, left: 3 }, { w: 44, h: 26, knob: 20, left: 21 }]);
});
