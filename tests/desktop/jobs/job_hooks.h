// The job hooks the tests of the window's jobs share: runners that run on the thread
// that starts them, outcome notices kept as lines, and offers read under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/link_offer.h"

namespace tarlume::test {

// Each runner's body runs on the thread that starts it, so that what the runners
// record keeps the order of the starts; the thread handed back does nothing.
inline void run_runners_inline(AppState& state) {
  state.hooks.spawn_runner = [](std::function<void()> body) {
    body();
    return spawn_thread("tarlume-job", [] {});
  };
}

// Keeps each outcome notice in `out` as "<ticket> <word> <bytes>", under `mu`.
inline void keep_outcomes(AppState& state, std::mutex& mu, std::vector<std::string>& out) {
  state.hooks.post_outcome = [&mu, &out](const std::string& ticket, std::string_view word, uint64_t bytes) {
    const std::lock_guard lock(mu);
    out.push_back(ticket + " " + std::string(word) + " " + std::to_string(bytes));
  };
}

// A copy of the first offer with the id, taken under the lock; none when there is none.
inline std::optional<LinkOffer> offer_copy(AppState& state, uint64_t id) {
  const std::lock_guard lock(state.lock);
  for (const LinkOffer& o : state.offers) {
    if (o.id == id) return o;
  }
  return std::nullopt;
}

// Every server origin is reached through `client` (a loopback peer's), which outlives
// the hook.
inline void reach_servers_through(AppState& state, const ServerClient& client) {
  state.hooks.make_server_client = [&client](AppState&, const std::string&) -> Result<ServerClient> {
    return client;
  };
}

}  // namespace tarlume::test
