// The page half of the snapshot delivery benchmark: every "state" is acknowledged at
// once (bench_ack), then JSON.parse of the same text is timed here (bench_parse), as
// often as fits in 50 ms: the page's clock ticks in whole milliseconds.
const bridge = window.__TARLUME__;
await bridge.listen("state", (e) => {
  bridge.invoke("bench_ack", {});
  const text = JSON.stringify(e.payload);
  const t0 = performance.now();
  let n = 0;
  let ms = 0;
  do {
    JSON.parse(text);
    n += 1;
    ms = performance.now() - t0;
  } while (ms < 50 && n < 10000);
  bridge.invoke("bench_parse", { parseMs: ms / n });
});
await bridge.invoke("probe_done", { ready: true });
