// Drawing one large snapshot in the main window's page, beside parsing its JSON: 20
// running folder jobs of 500 listed files, 1,000 finished jobs and 5 offers (one a
// folder upload of 1,000 chosen items). Run by hand, not by CTest:
//   node bench/page_render_bench.mjs [rounds]
// It needs what the page tests need (tests/desktop/web: npm ci; /usr/bin/chromium) and
// prints the median and best time of each, in milliseconds, over the rounds.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.join(here, '..', 'tests', 'desktop', 'web');
const { openBrowser, fixture } = await import(path.join(web, 'browser', 'harness.mjs'));

const rounds = Math.max(5, Number(process.argv[2]) || 40);
const base = fixture('state-empty');
const record = fixture('cards-job');
const now = Math.floor(Date.now() / 1000);

const jobs = [];
for (let i = 0; i < 20; i += 1) {
  jobs.push({
    ...record, id: i + 1, state: 'running', done: 2e9 + i, rateBps: 9.4e8, route: 'udp', fileCount: 2000,
    ticket: { ...record.ticket, direction: 'upload', folder: true, rootName: 'Projects', remotePath: `Reel ${i}`, fileName: '' },
    files: Array.from({ length: 500 }, (_, k) => ({ path: `Reel ${i}/shot-${k}.mov`, size: 8e6 + k })),
  });
}
for (let i = 0; i < 1000; i += 1) {
  jobs.push({
    ...record, id: 100 + i, state: i % 10 === 0 ? 'cancelled' : 'done', done: 1e9, verified: i % 2 === 0,
    startedAt: now - i * 3600, finishedAt: now - i * 3600 + 60, movedSecs: 60, movedBytes: 1e9,
    ticket: { ...record.ticket, fileName: `take-${i}.mov`, remotePath: `/media/take-${i}.mov` },
  });
}
const offer = (id, over) => ({
  id, ticket: { ...record.ticket }, local: '/home/ana/Downloads', firstTime: false, continues: null, resuming: false,
  existing: null, clash: null, compare: null, progress: null, starting: false, items: [], total: 0, fileCount: 0, receive: null, ...over,
});
const offers = [
  offer(9001, {
    ticket: { ...record.ticket, direction: 'upload', folder: true, rootName: 'Uploads', remotePath: 'In' },
    items: Array.from({ length: 1000 }, (_, k) => ({ path: `/home/ana/pick/${k}.jpg`, name: `${k}.jpg`, folder: false, size: 3e6, files: 1 })),
    total: 3e9, fileCount: 1000,
  }),
  offer(9002, {}), offer(9003, {}), offer(9004, { existing: 'partial' }), offer(9005, { existing: 'file' }),
];
const payload = JSON.stringify({ ...base, jobs, offers });

// A bridge that answers the start and hands the `state` listener to the bench, on the
// real clock: the point is the time drawing takes.
function stub(empty) {
  window.__bench = {};
  window.__TARLUME__ = {
    invoke: (cmd) => (cmd === 'snapshot' ? Promise.resolve(JSON.parse(empty)) : Promise.reject('not in the bench')),
    listen(name, handler) {
      window.__bench[name] = handler;
      return Promise.resolve(() => {});
    },
    onDragDropEvent: () => Promise.resolve(() => {}),
  };
}

const env = await openBrowser();
try {
  const page = await env.browser.newPage();
  await page.setViewport({ width: 900, height: 700 });
  await page.evaluateOnNewDocument(stub, JSON.stringify(base));
  await page.goto(`${env.origin}/index.html`, { waitUntil: 'load' });
  await page.waitForFunction(() => typeof window.__bench.state === 'function');
  const got = await page.evaluate((text, n) => {
    const parse = [];
    const draw = [];
    for (let i = 0; i < n; i += 1) {
      const t0 = performance.now();
      const s = JSON.parse(text);
      const t1 = performance.now();
      // Every round is a new snapshot, so the whole path runs: rates, lists, history.
      window.__bench.state({ payload: s });
      const t2 = performance.now();
      parse.push(t1 - t0);
      draw.push(t2 - t1);
    }
    const stat = (xs) => {
      const sorted = [...xs].sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)], best: sorted[0] };
    };
    return {
      parse: stat(parse), render: stat(draw),
      cards: document.querySelectorAll('#active > li').length, rows: document.querySelectorAll('#history .hrow').length,
    };
  }, payload, rounds);
  const ms = (v) => v.toFixed(2);
  console.log(`payload ${(payload.length / 1e6).toFixed(2)} MB, ${rounds} rounds, ${got.cards} cards, ${got.rows} history rows drawn`);
  console.log(`JSON.parse  median ${ms(got.parse.median)} ms  best ${ms(got.parse.best)} ms`);
  console.log(`render      median ${ms(got.render.median)} ms  best ${ms(got.render.best)} ms`);
  console.log(`render / parse (medians) ${(got.render.median / got.parse.median).toFixed(2)}`);
} finally {
  await env.close();
}
