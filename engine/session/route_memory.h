// Route memory: how fast the last session on each route went, in "paths.json" in the
// state folder, so that the next session on it starts with a fitting lane count and
// start rate. Advisory: a file that cannot be read counts as empty, a save that fails
// is silent (a trace line when tracing is on).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/session/endpoint.h"
#include "engine/util/transfer_settings.h"

namespace tarlume {

struct PathRecord {
  double rate = 0;        // bytes per second of the last recorded session
  double min_rtt_ms = 0;  // 0 when the receiving side made the record
  uint64_t lanes = 0;
  uint64_t updated = 0;  // Unix seconds of the last save
  uint32_t runs = 0;     // saves this record has seen
};

using PathMap = std::map<std::string, PathRecord>;

// A record at most this many seconds old is fresh.
inline constexpr uint64_t kRouteFreshSeconds = 604'800;

// "$XDG_STATE_HOME/tarlume" when that is set and not empty, else
// "$HOME/.local/state/tarlume" when HOME is set, else none. Read on every call.
// Fails: never. Thread: any.
std::optional<std::filesystem::path> state_dir();

// "udp:<address>" for direct and listener endpoints, "ssh:<login>[:<data host>]" for
// SSH ones. Fails: never. Thread: any.
std::string route_key(const Endpoint& endpoint);

// The whole map; empty whenever the file is missing, unreadable or not exactly the
// format (a later record under the same key wins).
// Fails: never. Thread: any.
PathMap paths_load();

struct RouteRate {
  bool fresh = false;
  double rate = 0;  // the record's rate; meaningful only when fresh
};

// The record under `key`, loaded anew. Fresh: a positive rate saved at most
// kRouteFreshSeconds ago (or in the future, or with the clock before 1970).
// `now_unix` is the current Unix time in seconds (none: WaitClock::system()'s).
// Fails: never. Thread: any.
RouteRate paths_lookup_rate(const std::string& key, std::optional<uint64_t> now_unix = std::nullopt);

// Records a session on the endpoint's route: replaces the figures, counts the run, and
// rewrites the file through a temporary file of its own in the same folder. A rate
// that is not above 0 records nothing.
// Fails: never (a trace line "history not saved: <error>" when tracing is on).
// Thread: any; concurrent savers never leave a broken file (the last rename wins).
// `now_unix` as for paths_lookup_rate.
void paths_save(const Endpoint& endpoint, uint64_t lanes, double rate, double min_rtt_ms,
                std::optional<uint64_t> now_unix = std::nullopt);

// The settings a session on this route starts with: a lane count from a fresh rate
// when none was chosen (one lane per 3 Gbit/s as a power of two within 4..16, else
// 4), and expect_rate and start_rate from a fresh rate.
// Fails: never. Thread: any.
TransferSettings apply_route_memory(const Endpoint& endpoint, const TransferSettings& settings,
                                    std::optional<uint64_t> now_unix = std::nullopt);

}  // namespace tarlume
