// The harness itself: what later page tests lean on must hold.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, fixture, BRIDGE_NAME, CLOCK_START } from './harness.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env?.close(); });

test('the driven clock: timers run only when the test moves time', async () => {
  const { page } = await openPage(env, '/test/blank.html');
  const got = await page.evaluate((start) => {
    const fired = [];
    const t0 = performance.now();
    setTimeout(() => fired.push(`t1000@${Date.now() - start}`), 1000);
    setTimeout(() => fired.push(`t500@${Date.now() - start}`), 500);
    const gone = setTimeout(() => fired.push('cleared'), 10);
    clearTimeout(gone);
    const tick = setInterval(() => fired.push(`tick@${performance.now() - t0}`), 400);
    const steps = [];
    window.__clock.advance(499);
    steps.push([...fired]);
    window.__clock.advance(1);
    steps.push([...fired]);
    window.__clock.advance(700);
    clearInterval(tick);
    window.__clock.advance(5000);
    return { steps, fired, now: Date.now() - start, date: new Date().getTime() - start, pending: window.__clock.pending() };
  }, CLOCK_START);
  assert.deepEqual(got.steps, [['tick@400'], ['tick@400', 't500@500']]);
  assert.deepEqual(got.fired, ['tick@400', 't500@500', 'tick@800', 't1000@1000', 'tick@1200']);
  assert.equal(got.now, 6200);
  assert.equal(got.date, 6200);
  assert.equal(got.pending, 0);
  await page.close();
});

test('the stub bridge: scripted answers, recorded calls, pushed events and drops', async () => {
  const answers = {
    snapshot: { result: fixture('state-empty') },
    open_link: [{ error: 'That is not a Tarlume link.' }, { result: null }],
  };
  const { page } = await openPage(env, '/test/blank.html', { answers });
  const got = await page.evaluate(async (name) => {
    const bridge = window[name];
    const out = {};
    out.snapshot = await bridge.invoke('snapshot');
    out.first = await bridge.invoke('open_link', { text: 'nope' }).then(() => 'resolved', (e) => e);
    out.second = await bridge.invoke('open_link', { text: 'tarlume://x' });
    out.third = await bridge.invoke('open_link', { text: 'again' });
    out.unknown = await bridge.invoke('quit').then(() => 'resolved', (e) => e);
    const events = [];
    const stop = await bridge.listen('state', (e) => events.push(e.payload.notice));
    window.__stub.emit('state', { notice: 'one' });
    stop();
    window.__stub.emit('state', { notice: 'two' });
    const drops = [];
    await bridge.onDragDropEvent((e) => drops.push(e.payload));
    window.__stub.drag({ type: 'drop', paths: ['/home/ana/reel.mov'] });
    return { ...out, events, drops, calls: window.__stub.calls };
  }, BRIDGE_NAME);
  assert.deepEqual(got.snapshot, fixture('state-empty'));
  assert.equal(got.first, 'That is not a Tarlume link.');
  assert.equal(got.second, null);
  assert.equal(got.third, null);
  assert.equal(got.unknown, 'no scripted answer for quit');
  assert.deepEqual(got.events, ['one']);
  assert.deepEqual(got.drops, [{ type: 'drop', paths: ['/home/ana/reel.mov'] }]);
  assert.deepEqual(got.calls.map((c) => [c.cmd, c.args]), [
    ['snapshot', {}], ['open_link', { text: 'nope' }], ['open_link', { text: 'tarlume://x' }],
    ['open_link', { text: 'again' }], ['quit', {}],
  ]);
  await page.close();
});

test('the stubs are in place before the page\u2019s own scripts run', async () => {
  const { page } = await openPage(env, '/test/probe.html');
  await page.waitForFunction(() => window.seenAtStart !== undefined);
  assert.equal(BRIDGE_NAME, '__TARLUME__', 'the probe page names the bridge too');
  assert.deepEqual(await page.evaluate(() => window.seenAtStart), { bridge: 'function', clock: 'object', now: CLOCK_START });
  await page.close();
});
