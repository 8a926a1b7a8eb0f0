// Icons are cloned from one drawing per name, size and class: each call must still give
// a node of its own that later changes to another copy never reach.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage } from './harness.mjs';

test('every icon is a copy of its own', async () => {
  const env = await openBrowser();
  try {
    const { page } = await openPage(env, '/test/blank.html');
    const got = await page.evaluate(async () => {
      const { icon } = await import('/kit.js');
      const a = icon('check', 14, 'tick');
      a.setAttribute('class', 'changed');
      a.firstChild.setAttribute('d', 'M0 0');
      document.body.append(a);
      const b = icon('check', 14, 'tick');
      const c = icon('check', 12);
      return {
        distinct: a !== b && b !== icon('check', 14, 'tick'),
        b: [b.getAttribute('class'), b.getAttribute('width'), b.firstChild.getAttribute('d'), b.isConnected],
        c: [c.getAttribute('class'), c.getAttribute('width')],
      };
    });
    assert.deepEqual(got, { distinct: true, b: ['icon tick', '14', 'M5 12.5l4.5 4.5L19 7.5', false], c: ['icon', '12'] });
  } finally {
    await env.close();
  }
});
