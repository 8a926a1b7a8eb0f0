// What the page's first script finds when it starts: the harness's stubs must be there.
window.seenAtStart = {
  bridge: typeof window.__TARLUME__?.invoke,
  clock: typeof window.__clock,
  now: Date.now(),
};
