// Records what native code sends the page: snapshots, the quit question, drags and
// echoes; reports it through probe_done when asked ("probe-report"), and says once
// that it listens.
const bridge = window.__TARLUME__;
const seen = { stateCalls: 0, lastNotice: null, confirmQuit: [], drags: [], echoes: [], pageDrops: 0 };

await bridge.listen("state", (e) => {
  seen.stateCalls += 1;
  seen.lastNotice = e.payload && e.payload.notice;
});
await bridge.listen("confirm-quit", (e) => seen.confirmQuit.push(e.payload));
await bridge.listen("probe-echo", (e) => seen.echoes.push(e.payload));
await bridge.onDragDropEvent((e) => seen.drags.push(e.payload));
await bridge.listen("probe-report", () => bridge.invoke("probe_done", seen));
// The page's own drop must never happen: WebKit's handling is stopped.
document.addEventListener("drop", () => { seen.pageDrops += 1; });
await bridge.invoke("probe_done", { ready: true });
