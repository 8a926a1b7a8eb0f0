// Keeps the window application's settings and the saved transfer settings of each
// server, as settings.json holds them: their defaults, the lenient whole-file reader,
// the save, and the step that turns a measured transfer into a saved server entry.
//
// The settings live in AppState behind its one lock; they are read once at start-up and
// afterwards changed only in memory, each change followed by save_settings under the
// same lock. Nothing clamps a value read from the file: `lanes` 40 or `parallel` 0 stay
// as stored, and their users read them within their own limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The protocol of a transfer: the worker's automatic choice, or Tarlume UDP, Tarlume
// TCP or HTTPS fixed. Words "auto", "udp", "tcp", "https".
enum class Transport : uint8_t { Auto, Udp, Tcp, Https };
// What a download does with a file of the same name at its destination: ask the user,
// write over it, or first check whether it is the same file. Words "ask", "replace",
// "compare".
enum class IfExists : uint8_t { Ask, Replace, Compare };
// Whether a new transfer waits for a free place under `parallel` or starts at once.
// Words "queue", "now".
enum class StartMode : uint8_t { Queue, Now };

// The words of each, in member order, for the JSON reader and writer; a word is read
// back with json::from_name<Transport>("udp") and the like, exactly (no other case, no
// blanks). Fails: never. Thread: any.
std::span<const std::string_view> json_enum_names(Transport);
std::span<const std::string_view> json_enum_names(IfExists);
std::span<const std::string_view> json_enum_names(StartMode);

// One saved server entry. `host` is ASCII-lowercased when this program writes it, may
// carry ":port" or be a bracketed IPv6 address, and is matched without regard to ASCII
// case over its whole length: an entry saved with a port never matches a bare host.
struct ServerSettings {
  std::string host;
  Transport transport = Transport::Auto;  // Auto: as the settings' transport
  uint8_t lanes = 0;                      // 0: as the settings' lanes
  // true: follows measured results, and `transport` only records what carried the
  // saving transfer; false: kept as the user set it, `transport` (unless Auto) fixed.
  bool auto_update = false;
  uint64_t best_bps = 0;    // bits per second of the saving transfer; 0: none measured
  uint8_t lanes_used = 0;   // lanes that transfer really used; 0: not known
  uint64_t saved_at = 0;    // Unix seconds of the entry's making or last measured change
  bool operator==(const ServerSettings&) const = default;
};

// Keys "host", "transport", "lanes", "autoUpdate" (required when read), "bestBps",
// "lanesUsed", "savedAt" (0 when absent); errors name "struct ServerSettings".
void json_fields(json::Fields& f, ServerSettings& s);

// The settings; the members' initial values are the defaults.
struct Settings {
  std::optional<std::filesystem::path> download_dir;  // none: the system's download folder
  uint32_t speed_limit_mbps = 0;                      // 0: no limit
  uint8_t lanes = 0;                                  // 0: the worker chooses
  Transport transport = Transport::Auto;
  std::vector<std::string> known_hosts;  // ASCII-lowercased, in the order they were added
  bool welcomed = false;
  bool start_at_login = true;
  bool close_notice_shown = false;
  IfExists if_exists = IfExists::Ask;
  StartMode start_mode = StartMode::Queue;
  uint8_t parallel = 3;           // as stored; its users read 0 as 1 and above 8 as 8
  bool beta_updates = false;
  uint64_t update_notice_day = 0;  // Unix seconds / 86,400 of the last update notice
  bool remember_servers = true;
  std::vector<ServerSettings> servers;  // in the order they were added; no upper bound
  bool operator==(const Settings&) const = default;
};

// Keys "downloadDir", "speedLimitMbps", "lanes", "transport", "knownHosts", "welcomed",
// "startAtLogin", "closeNoticeShown", "ifExists", "startMode", "parallel",
// "betaUpdates", "updateNoticeDay", "rememberServers", "servers", in this order, each
// taking its default when absent (also at the end of the array form); errors name
// "struct Settings".
void json_fields(json::Fields& f, Settings& s);

// The parallel limit its users read: `parallel` as stored, 0 read as 1 and anything
// above 8 as 8. Fails: never. Thread: any, holding the AppState lock for the state's.
uint8_t parallel_limit(const Settings& settings);

// The settings held by one whole text of settings.json (the rules of load_settings).
// Fails: "stream did not contain valid UTF-8", or the reader's texts ("unknown variant
// `Auto`, expected one of ...", "duplicate field `parallel`", "missing field
// `autoUpdate`", "trailing characters", naming "struct Settings" or "struct
// ServerSettings"), which are never shown. Thread: any.
Result<Settings> read_settings(std::string_view text);

// The settings in settings.json of `config_dir`, read whole: an object (keys in any
// order, unknown ones skipped with their values) or an array of the values in key
// order. Without a folder, or for a missing file, the defaults. A file that is there
// but does not read whole (not UTF-8, not JSON, a wrong type or width, an unknown word,
// a repeated key, a server entry lacking a required key, trailing text, a read error)
// gives the defaults too, silently, and is marked so that the first save sets it aside
// as "settings.json.unreadable" instead of writing over it.
// Fails: never. Thread: any; the start-up step calls it once.
Settings load_settings(const std::optional<std::filesystem::path>& config_dir);

// Saves `settings` whole as settings.json of `config_dir` (save_store_file: pretty, all
// fifteen keys, every server entry with its seven keys). Nothing without a folder.
// Fails: never; a failed save (among others a `download_dir` that is not UTF-8: "path
// contains invalid UTF-8 characters") is one line on standard error and leaves the old
// file as it was. Thread: the holder of the AppState lock.
void save_settings(const std::optional<std::filesystem::path>& config_dir, const Settings& settings);

// What a finished transfer hands to remember_server_result; never stored as such.
struct ServerResult {
  uint64_t best_bps = 0;    // measured bits per second
  uint64_t saved_at = 0;    // Unix seconds of the call (the state's clock)
  uint8_t lanes = 0;        // the lane setting to save (0: as the settings')
  uint8_t lanes_used = 0;   // lanes the transfer really used
  Transport transport = Transport::Auto;  // what carried the transfer
};

// Stores a measured result for `host` unless `remember_servers` is off. The first entry
// whose host equals `host` without regard to ASCII case is replaced whole (its host
// lowered, `auto_update` true) unless it is fixed by the user (`auto_update` false) or
// holds a faster rate for the same transport (an equal rate replaces); with no such
// entry a new one is appended. So an automatic entry keeps the fastest result per
// protocol and follows a change of protocol. Answers whether `servers` changed; the
// caller then saves the settings before it releases the lock.
// Fails: never. Thread: the holder of the AppState lock.
bool remember_server_result(Settings& settings, std::string_view host, const ServerResult& result);

}  // namespace tarlume
