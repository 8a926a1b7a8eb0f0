// The page half of the snapshot delivery benchmark: every "state" is acknowledged at
// once (bench_ack), whose answer says whether to time JSON.parse of the same text
// here, as often as fits in 50 ms (the page's clock ticks in whole milliseconds), for
// bench_parse; otherwise the page says it is done with it (bench_done).
const bridge = window.__TARLUME__;
await bridge.listen("state", async (e) => {
  const { parse } = await bridge.invoke("bench_ack", {});
  if (!parse) {
    await bridge.invoke("bench_done", {});
    return;
  }
  const text = JSON.stringify(e.payload);
  const t0 = performance.now();
  let n = 0;
  let ms = 0;
  do {
    JSON.parse(text);
    n += 1;
    ms = performance.now() - t0;
  } while (ms < 50 && n < 10000);
  await bridge.invoke("bench_parse", { parseMs: ms / n });
});
await bridge.invoke("probe_done", { ready: true });
