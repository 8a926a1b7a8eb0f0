/*
 * Moves settings between memory and their JSON text, and merges measured transfer results into the
 * server list. The two json_fields functions describe the keys, and read_settings uses them to
 * turn text into a whole Settings or an error. load_settings turns a failure into defaults, plus a
 * mark that the save path in store_file.cc acts on. remember_server_result changes memory only, so
 * its answer tells the caller whether a save is due.
 */
#include "desktop/store/settings.h"

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"
#include "base/unicode_case.h"
#include "desktop/store/store_file.h"

namespace tarlume {
namespace {

// The position in each table is the value of the enum member, so a table and its enum must change
// together: Transport::Tcp is 2 and so is "tcp".
constexpr std::string_view kTransportNames[] = {"auto", "udp", "tcp", "https"};
constexpr std::string_view kIfExistsNames[] = {"ask", "replace", "compare"};
constexpr std::string_view kStartModeNames[] = {"queue", "now"};

ServerSettings measured_entry(std::string host, const ServerResult& result) {
  ServerSettings e;
  e.host = std::move(host);
  e.transport = result.transport;
  e.lanes = result.lanes;
  e.auto_update = true;
  e.best_bps = result.best_bps;
  e.lanes_used = result.lanes_used;
  e.saved_at = result.saved_at;
  return e;
}

}  // namespace

std::span<const std::string_view> json_enum_names(Transport) { return kTransportNames; }
std::span<const std::string_view> json_enum_names(IfExists) { return kIfExistsNames; }
std::span<const std::string_view> json_enum_names(StartMode) { return kStartModeNames; }

void json_fields(json::Fields& f, ServerSettings& s) {
  f.name("ServerSettings");
  f.required("host", s.host);
  f.required("transport", s.transport);
  f.required("lanes", s.lanes);
  f.required("autoUpdate", s.auto_update);
  f.defaulted("bestBps", s.best_bps);
  f.defaulted("lanesUsed", s.lanes_used);
  f.defaulted("savedAt", s.saved_at);
}

void json_fields(json::Fields& f, Settings& s) {
  // The defaults come from the member initialisers of Settings, so they are written down in one
  // place: a file without "parallel" reads as 3.
  static const Settings d;
  f.name("Settings");
  f.defaulted("downloadDir", s.download_dir, d.download_dir);
  f.defaulted("speedLimitMbps", s.speed_limit_mbps, d.speed_limit_mbps);
  f.defaulted("lanes", s.lanes, d.lanes);
  f.defaulted("transport", s.transport, d.transport);
  f.defaulted("knownHosts", s.known_hosts, d.known_hosts);
  f.defaulted("welcomed", s.welcomed, d.welcomed);
  f.defaulted("startAtLogin", s.start_at_login, d.start_at_login);
  f.defaulted("closeNoticeShown", s.close_notice_shown, d.close_notice_shown);
  f.defaulted("ifExists", s.if_exists, d.if_exists);
  f.defaulted("startMode", s.start_mode, d.start_mode);
  f.defaulted("parallel", s.parallel, d.parallel);
  f.defaulted("betaUpdates", s.beta_updates, d.beta_updates);
  f.defaulted("updateNoticeDay", s.update_notice_day, d.update_notice_day);
  f.defaulted("rememberServers", s.remember_servers, d.remember_servers);
  f.defaulted("servers", s.servers, d.servers);
}

Result<Settings> read_settings(std::string_view text) {
  // The reader checks only the strings it keeps; the skipped ones must be text too.
  if (!json::valid_utf8(text)) return Error::msg("stream did not contain valid UTF-8");
  Settings settings;
  // A failed read returns here and drops the partly filled object, so a caller gets all of the
  // file's values or none.
  TL_TRY(json::read(text, settings));
  return settings;
}

Settings load_settings(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return {};
  const std::filesystem::path file = *config_dir / kSettingsFileName;
  Result<std::string> text = read_whole_file(file.c_str());
  if (!text.ok()) {
    // Missing (or no folder at all) is a first run; any other failure leaves a file
    // whose contents the first save must not destroy.
    const int code = text.error().os_code();
    // For instance EACCES marks the file, while ENOENT does not, as there is nothing to keep.
    if (code != ENOENT && code != ENOTDIR) mark_store_file_unreadable(*config_dir, kSettingsFileName);
    return {};
  }
  Result<Settings> settings = read_settings(*text);
  if (!settings.ok()) {
    mark_store_file_unreadable(*config_dir, kSettingsFileName);
    return {};
  }
  return std::move(*settings);
}

void save_settings(const std::optional<std::filesystem::path>& config_dir, const Settings& settings) {
  save_store_file(config_dir, kSettingsFileName, settings);
}

bool remember_server_result(Settings& settings, std::string_view host, const ServerResult& result) {
  if (!settings.remember_servers) return false;
  std::string lowered = ascii_lower(host);
  for (ServerSettings& entry : settings.servers) {
    // The first match decides, because each path past this line returns; a later duplicate of the
    // host is left alone.
    if (!equals_ascii_nocase(entry.host, lowered)) continue;
    if (!entry.auto_update) return false;
    // With udp at 900 stored, a udp result of 800 changes nothing, but a tcp result of 100
    // replaces the entry, since rates are compared only within one transport.
    if (entry.transport == result.transport && result.best_bps < entry.best_bps) return false;
    // Moving `lowered` out inside the loop is sound only because the function returns at once; the
    // append below runs when no entry matched and still holds the full name.
    entry = measured_entry(std::move(lowered), result);
    return true;
  }
  settings.servers.push_back(measured_entry(std::move(lowered), result));
  return true;
}

uint8_t parallel_limit(const Settings& settings) {
  constexpr uint8_t kMostParallel = 8;
  return std::clamp<uint8_t>(settings.parallel, 1, kMostParallel);
}

}  // namespace tarlume
