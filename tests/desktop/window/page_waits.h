// Waits on what the real window's page shows, for the tests that drive it: an
// expression evaluated in the page (a snapshot asked through the bridge, say) until it
// gives a truthy value, each round in the
// page bounded (well under the driver's script limit) and the rounds bounded too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "tests/desktop/window/driven_window.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume::test {

// The compact JSON text of `v`.
inline std::string page_json_text(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::json_write(w, v);
  (void)w.finish();
  return out;
}

// The whole number under `key` of an object, 0 when there is none.
inline uint64_t u64_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? m->as_u64().value_or(0) : 0;
}

// The text under `key` of an object, "" when there is none.
inline std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
}

// The value of `expr` (a JavaScript expression over the page, or a promise of one) once
// it is truthy.
// Fails: as execute_async; "the page never showed <expr>" within kWindowWaitMs.
// Thread: the test's.
inline Result<json::Value> wait_in_page(DrivenWindow& w, const std::string& expr) {
  const std::string script =
      "const done = arguments[arguments.length - 1]; let n = 0;"
      "const tick = () => Promise.resolve().then(() => (" + expr + ")).catch(() => null).then((v) => {"
      "  if (v || ++n >= 100) done(v || null); else setTimeout(tick, 50); });"
      "tick();";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWindowWaitMs);
  for (int i = 0; i < 1'000 && std::chrono::steady_clock::now() < deadline; ++i) {
    TL_ASSIGN(json::Value v, w.session().execute_async(script));
    if (!v.is_null()) return v;
  }
  return Error::msg("the page never showed " + expr);
}

// The program's snapshot through the page's bridge (the "snapshot" command).
// Fails: as invoke; the command's refusal. Thread: the test's.
inline Result<json::Value> snapshot_of(DrivenWindow& w) {
  TL_ASSIGN(json::Value answer, w.invoke("snapshot"));
  const json::Value* ok = answer.find("ok");
  if (ok == nullptr || ok->as_bool() != std::optional<bool>(true)) return Error::msg("snapshot refused: " + page_json_text(answer));
  return *answer.find("value");
}

}  // namespace tarlume::test

namespace tarlume::test {

// A page expression: the promise of the program's snapshot's job `id` where `cond` (an
// expression over `j`) holds, else null.
inline std::string job_where(uint64_t id, const std::string& cond) {
  return "window.__TARLUME__.invoke('snapshot').then((s) => { const j = (s.jobs || []).find((x) => x.id === " +
         std::to_string(id) + "); return j && (" + cond + ") ? j : null; })";
}

}  // namespace tarlume::test
