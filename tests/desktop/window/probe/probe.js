// Checks what the page may and may not do, then reports it through the probe_done
// test command. No timer is used: the hidden window's page has its timers throttled.
import { helperLoaded } from "./helper.js";

const bridge = window.__TARLUME__;

const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e, type: typeof e }));

const imageLoaded = (img) =>
  new Promise((resolve) => {
    if (img.complete) return resolve(img.naturalWidth > 0);
    img.addEventListener("load", () => resolve(true));
    img.addEventListener("error", () => resolve(false));
  });

// The raw handler, as page code could reach it: what arrives is read strictly.
const raw = (message) =>
  window.webkit.messageHandlers.tarlume.postMessage(message).then((reply) => JSON.parse(reply));

async function run() {
  const out = {};
  out.helperLoaded = helperLoaded === true;
  out.inlineRan = window.inlineRan === true;
  out.dataScriptRan = window.dataScriptRan === true;
  out.dataImage = await imageLoaded(document.getElementById("data-image"));
  out.remoteImage = await imageLoaded(document.getElementById("remote-image"));
  out.missingModule = (await settle(import("/probe/missing.js"))).ok;
  out.bridgeNames = Object.getOwnPropertyNames(bridge).sort();
  out.bridgeFrozen = Object.isFrozen(bridge);

  const many = [];
  for (let i = 0; i < 8; i++) many.push(bridge.invoke(i % 2 ? "echo_later" : "echo", { n: i, text: "é" + i }));
  out.echoes = await Promise.all(many);
  out.rejection = await settle(bridge.invoke("echo_reject", { text: "That did not work." }));
  out.unknown = await settle(bridge.invoke("no_such_command", {}));
  out.noArgs = await settle(bridge.invoke("echo"));
  out.rawBad = await Promise.all([
    raw("{not json"),
    raw('{"cmd":"echo","args":[1]}'),
    raw('{"cmd":"echo","args":{},"more":1}'),
    raw('{"cmd":"echo","cmd":"echo"}'),
    raw(42),
    raw('{"cmd":"echo","args":{"a":1}}'),
  ]);

  // The command table behind the bridge: a snapshot, a setting seen in the next one,
  // and an argument of the wrong type.
  out.snapshot = await settle(bridge.invoke("snapshot", {}));
  out.setParallel = await settle(bridge.invoke("set_parallel", { n: 3 }));
  out.parallelAfter = (await bridge.invoke("snapshot", {})).settings.parallel;
  out.wrongType = await settle(bridge.invoke("set_parallel", { n: "4" }));
  // Table commands on the main thread and as tasks, with the test's own, all at once.
  out.together = await Promise.all([
    settle(bridge.invoke("set_parallel", { n: 5 })),
    settle(bridge.invoke("pick_sync_folder", {})),
    settle(bridge.invoke("echo_later", { k: 1 })),
    settle(bridge.invoke("set_parallel", { n: true })),
    settle(bridge.invoke("no_such_command", {})),
    settle(bridge.invoke("snapshot", {}).then((v) => typeof v.settings)),
  ]);

  out.violations = window.probeViolations;
  out.windowOpen = window.open("https://example.invalid/popup") === null;
  // A file, as a dropped one would be opened (the engine itself refuses it from a page
  // script), then another origin (the view's policy refuses it).
  location.href = "file:///etc/hostname";
  const away = "https://example.invalid/elsewhere";
  location.href = away;
  let refused = [];
  for (let i = 0; i < 200 && !refused.includes(away); i++) {
    refused = await bridge.invoke("test_refusals", {});
  }
  out.refused = refused;
  out.stillHere = location.pathname;
  await bridge.invoke("probe_done", out);
}

run().catch((e) => bridge.invoke("probe_done", { failed: String(e && e.stack ? e.stack : e) }));
