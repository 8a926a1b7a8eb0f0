// Installed in every test page before its own scripts: the stub of the shell's script
// bridge and the driven clock. Runs inside the page, so it must stand on its own.
export function preload(config) {
  const start = config.clockStart;
  let now = start;
  let seq = 0;
  const timers = new Map();
  const RealDate = Date;

  const schedule = (fn, ms, args, repeat) => {
    seq += 1;
    const wait = Math.max(0, Number(ms) || 0);
    timers.set(seq, { at: now + wait, fn, args, every: repeat ? Math.max(1, wait) : 0 });
    return seq;
  };
  window.setTimeout = (fn, ms, ...args) => schedule(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => schedule(fn, ms, args, true);
  window.clearTimeout = (id) => { timers.delete(id); };
  window.clearInterval = (id) => { timers.delete(id); };
  class DrivenDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(now);
      else super(...args);
    }
    static now() { return now; }
  }
  window.Date = DrivenDate;
  performance.now = () => now - start;

  window.__clock = {
    now: () => now,
    pending: () => timers.size,
    // Runs every timer due within `ms`, in time order, and leaves the clock there.
    advance(ms) {
      const target = now + Math.max(0, ms);
      for (let steps = 0; steps < 100000; steps += 1) {
        let nextId = null;
        let next = null;
        for (const [id, t] of timers) {
          if (t.at <= target && (next === null || t.at < next.at || (t.at === next.at && id < nextId))) {
            next = t;
            nextId = id;
          }
        }
        if (next === null) break;
        now = next.at;
        if (next.every > 0) next.at += next.every;
        else timers.delete(nextId);
        if (typeof next.fn === 'function') next.fn(...next.args);
      }
      now = target;
    },
  };

  // The shell's bridge: scripted answers per command, every call recorded, events and
  // drag-and-drop pushed by the test.
  const answers = { ...(config.answers || {}) };
  const listeners = new Map();
  const dragHandlers = new Set();
  const calls = [];
  // Every registration and command in the order the page made them: "listen state",
  // "invoke snapshot", "drop".
  const order = [];
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const nextAnswer = (cmd) => {
    const a = answers[cmd];
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    return a;
  };
  window[config.bridgeName] = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: clone(args) });
      order.push(`invoke ${cmd}`);
      const a = nextAnswer(cmd);
      // An answer that never comes: { pending: true }.
      if (a && a.pending === true) return new Promise(() => {});
      if (a && Object.prototype.hasOwnProperty.call(a, 'error')) return Promise.reject(a.error);
      if (a && Object.prototype.hasOwnProperty.call(a, 'result')) return Promise.resolve(clone(a.result));
      return Promise.reject(`no scripted answer for ${cmd}`);
    },
    listen(name, handler) {
      order.push(`listen ${name}`);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
    onDragDropEvent(handler) {
      order.push('drop');
      dragHandlers.add(handler);
      return Promise.resolve(() => dragHandlers.delete(handler));
    },
  };
  window.__stub = {
    calls,
    order,
    answer(cmd, a) { answers[cmd] = a; },
    listening: (name) => (listeners.get(name) ? listeners.get(name).size : 0),
    emit(name, payload) {
      for (const h of listeners.get(name) || []) h({ event: name, payload: clone(payload) });
    },
    drag(payload) {
      for (const h of dragHandlers) h({ payload: clone(payload) });
    },
  };
}
