// The sync view rules in the browser's own engine give the answers node gives: the
// times, days and digit grouping come from the engine's Intl, and two rules that do not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openBrowser, openPage } from './harness.mjs';
import * as sv from '../../../../desktop/web/sync-view.js';
import { syncViewAnswers } from '../../window/probe/sync-view-cases.js';

const cases = new URL('../../window/probe/sync-view-cases.js', import.meta.url);

let env;
let page;
let log;
before(async () => {
  env = await openBrowser({ files: { '/test/sync-view-cases.js': fs.readFileSync(cases, 'utf8') } });
  ({ page, log } = await openPage(env, '/test/blank.html'));
});
after(async () => {
  assert.deepEqual(log.errors, []);
  await env?.close();
});

test('the module loads in the page and answers as in node', async () => {
  const got = await page.evaluate(async () => {
    const [module, { syncViewAnswers: answers }] = await Promise.all([import('/sync-view.js'), import('/test/sync-view-cases.js')]);
    return answers(module);
  });
  assert.deepEqual(got, syncViewAnswers(sv));
});
