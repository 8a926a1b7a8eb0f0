// Drawing one large snapshot in the main window's page, beside parsing its JSON: 20
// running folder jobs of 500 listed files, 1,000 finished jobs and 5 offers (one a
// folder upload of 1,000 chosen items). Run by hand, not by CTest:
//   node bench/page_render_bench.mjs [rounds]
// It needs what the page tests need (tests/desktop/web: npm ci; /usr/bin/chromium) and
// prints the median and best time of each, in milliseconds, over the rounds. Each round
// parses the text afresh four times, as the page gets it, and draws it in four ways:
//   first    onto a page that had drawn the empty snapshot, so everything is built;
//   same     over the same snapshot drawn last (a redraw with nothing new);
//   one      with one running job's progress moved on;
//   tick     with every running job's progress and rate moved on, as a snapshot does
//            once a second while they all transfer.
// Rendering is the script's time; "+ layout" adds the style and layout that the browser
// does before the next frame, forced at once by reading a size. While an offer waits it
// fills the view and the transfer lists wait for it to go, and a long list of chosen
// items draws its first rows with the card and the rest in later tasks, which these times
// leave out; so the same four run again on the snapshot without its offers, where the
// lists are drawn.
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
const listsOnly = JSON.stringify({ ...base, jobs, offers: [] });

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
  await page.evaluate((texts, empty) => {
    window.__bench.texts = texts;
    window.__bench.empty = empty;
    window.__bench.times = texts.map(() => ({ parse: [], first: [], same: [], one: [], tick: [], layout: [] }));
  }, [payload, listsOnly], JSON.stringify(base));
  // One round per call, so that a slow machine never meets the protocol's time-out.
  for (let i = 1; i <= rounds; i += 1) {
    await page.evaluate((round) => window.__bench.texts.forEach((text, k) => {
      const { state: draw, empty } = window.__bench;
      const times = window.__bench.times[k];
      const running = (s) => s.jobs.filter((j) => j.state === 'running');
      const timed = (name, change) => {
        const t0 = performance.now();
        const s = JSON.parse(text);
        const t1 = performance.now();
        change(s);
        const t2 = performance.now();
        draw({ payload: s });
        const t3 = performance.now();
        void document.documentElement.offsetHeight;
        const t4 = performance.now();
        times.parse.push(t1 - t0);
        times[name].push(t3 - t2);
        if (name === 'tick') times.layout.push(t4 - t2);
      };
      // The four run in turn within each round, so that a busy machine slows them alike.
      draw({ payload: JSON.parse(empty) });
      timed('first', () => {});
      timed('same', () => {});
      timed('one', (s) => { running(s)[0].done += round * 1e6; });
      timed('tick', (s) => {
        for (const j of running(s)) {
          j.done += round * 1e8;
          j.rateBps += round * 1e6;
        }
      });
      if (k === 0) {
        window.__bench.cards = document.querySelectorAll('#active > li').length;
        window.__bench.rows = document.querySelectorAll('#history .hrow').length;
      }
    }), i);
  }
  const got = await page.evaluate(() => {
    const stat = (xs) => {
      const sorted = [...xs].sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)], best: sorted[0] };
    };
    const { cards, rows, times } = window.__bench;
    return {
      counts: [[cards, rows], [document.querySelectorAll('#active > li').length, document.querySelectorAll('#history .hrow').length]],
      times: times.map((t) => Object.fromEntries(Object.entries(t).map(([k, v]) => [k, stat(v)]))),
    };
  });
  const ms = (v) => v.toFixed(2).padStart(7);
  const texts = [['with its offers', payload], ['without offers', listsOnly]];
  got.times.forEach((t, k) => {
    const [label, text] = texts[k];
    const [cards, rows] = got.counts[k];
    console.log(`${label}: payload ${(text.length / 1e6).toFixed(2)} MB, ${rounds} rounds of each, ${cards} cards, ${rows} history rows in the lists`);
    console.log(`JSON.parse        median ${ms(t.parse.median)} ms  best ${ms(t.parse.best)} ms`);
    const lines = [['render first', 'first'], ['render same', 'same'], ['render one', 'one'], ['render tick', 'tick'], ['tick + layout', 'layout']];
    for (const [name, key] of lines) {
      const ratio = (t[key].median / t.parse.median).toFixed(2);
      console.log(`${name.padEnd(17)} median ${ms(t[key].median)} ms  best ${ms(t[key].best)} ms  ${ratio}x parse`);
    }
  });
} finally {
  await env.close();
}
