// The page half of the snapshot delivery benchmark: every "state" is acknowledged at
// once (bench_ack), then JSON.parse of the same text is timed here (bench_parse).
const bridge = window.__TARLUME__;
await bridge.listen("state", (e) => {
  bridge.invoke("bench_ack", {});
  const text = JSON.stringify(e.payload);
  const t0 = performance.now();
  JSON.parse(text);
  bridge.invoke("bench_parse", { parseMs: performance.now() - t0 });
});
await bridge.invoke("probe_done", { ready: true });
