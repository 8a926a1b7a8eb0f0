#include "engine/session/route_memory.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/json_fields.h"
#include "base/path_text.h"
#include "base/trace.h"

namespace tarlume {

// Found by the JSON reader and writer through the record's namespace.
void json_fields(json::Fields& f, PathRecord& r) {
  f.name("PathRecord");
  f.required("rate", r.rate);
  f.required("min_rtt_ms", r.min_rtt_ms);
  f.required("lanes", r.lanes);
  f.required("updated", r.updated);
  f.required("runs", r.runs);
}

namespace {

constexpr const char* kFileName = "paths.json";
// One lane per 3 Gbit/s of the remembered rate.
constexpr double kBitsPerLane = 3e9;
constexpr uint64_t kMaxLanesFromRate = 1024;

// The lane count a fresh rate asks for: 4, 8 or 16.
uint64_t lanes_for_rate(double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return 4;
  const double wanted = std::ceil(rate * 8 / kBitsPerLane);
  const uint64_t n = wanted >= static_cast<double>(kMaxLanesFromRate) ? kMaxLanesFromRate
                                                                      : static_cast<uint64_t>(wanted);
  if (n < 2) return 4;
  const uint64_t p = std::bit_ceil(n);
  if (p <= 3) return 4;
  if (p >= 16) return 16;
  return p;
}

std::string paths_text(const PathMap& map) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  for (const auto& [key, record] : map) w.field(key, record);
  w.end_object();
  return out;
}

Status save_map(const std::filesystem::path& dir, const PathMap& map) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::os(ec.value()).context("cannot create " + path_text(dir));
  // 0666 before the umask: the file is the user's, as any file a program saves.
  return save_file(dir / kFileName, paths_text(map), {.mode = 0666, .concurrent = true});
}

}  // namespace

std::optional<std::filesystem::path> state_dir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / "tarlume";
  // An empty HOME is taken as given: the folder is then relative to the working folder.
  const char* home = std::getenv("HOME");
  if (home != nullptr) return std::filesystem::path(home) / ".local" / "state" / "tarlume";
  return std::nullopt;
}

std::string route_key(const Endpoint& endpoint) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SshEndpoint>) {
          std::string key = "ssh:" + lossy_utf8(e.login);
          if (e.data_host) key += ":" + lossy_utf8(*e.data_host);
          return key;
        } else {
          return "udp:" + e.udp.text();
        }
      },
      endpoint);
}

PathMap paths_load() {
  const std::optional<std::filesystem::path> dir = state_dir();
  if (!dir) return {};
  const std::optional<std::string> text = read_small_file((*dir / kFileName).c_str());
  // The reader checks only the strings it keeps; the skipped ones must be text too.
  if (!text || !json::valid_utf8(*text)) return {};
  PathMap map;
  if (!json::read(*text, map).ok()) return {};
  return map;
}

RouteRate paths_lookup_rate(const std::string& key, std::optional<uint64_t> now_unix) {
  const PathMap map = paths_load();
  const auto it = map.find(key);
  if (it == map.end()) return {};
  const PathRecord& record = it->second;
  if (!(record.rate > 0)) return {false, record.rate};
  if (!now_unix) now_unix = WaitClock::system().unix_secs();
  // A clock before 1970 (read as 0) cannot tell the age, and a record from the future is
  // taken as new.
  const uint64_t age = *now_unix > record.updated ? *now_unix - record.updated : 0;
  return {age <= kRouteFreshSeconds, record.rate};
}

void paths_save(const Endpoint& endpoint, uint64_t lanes, double rate, double min_rtt_ms,
                std::optional<uint64_t> now_unix) {
  const std::string key = route_key(endpoint);
  if (!(rate > 0)) return;
  const std::optional<std::filesystem::path> dir = state_dir();
  if (!dir) return;
  PathMap map = paths_load();
  PathRecord& record = map[key];
  record.rate = rate;
  record.min_rtt_ms = min_rtt_ms;
  record.lanes = lanes;
  record.updated = now_unix ? *now_unix : WaitClock::system().unix_secs();
  record.runs += 1;
  const Status saved = save_map(*dir, map);
  if (!saved.ok() && debug_enabled()) debug_line("history not saved: " + saved.error().text());
}

TransferSettings apply_route_memory(const Endpoint& endpoint, const TransferSettings& settings,
                                    std::optional<uint64_t> now_unix) {
  TransferSettings out = settings;
  const RouteRate remembered = paths_lookup_rate(route_key(endpoint), now_unix ? *now_unix : settings.clock.unix_secs());
  if (out.lanes == 0) out.lanes = remembered.fresh ? lanes_for_rate(remembered.rate) : 4;
  if (remembered.fresh) {
    // fmin and fmax let the other operand win over a NaN.
    out.expect_rate = std::fmin(out.max_rate, remembered.rate);
    if (!out.keep_start_rate) {
      out.start_rate = std::fmin(out.max_rate, std::fmax(out.start_rate, 0.75 * remembered.rate));
    }
  }
  return out;
}

}  // namespace tarlume
