/*
 * Picks a device name by trying sources in a fixed order, cheapest first, and stopping at the
 * first usable one. system() supplies functions that fetch raw text, and find_device_name passes
 * their answers through clean_device_name. The `hostname` program is started only when the
 * environment and both files gave no name.
 */
#include "sync/tokens/device_name.h"

#include <cstdlib>

#include "base/file_io.h"
#include "base/json.h"
#include "base/path_text.h"
#include "engine/sys/child_process.h"
#include "sync/remote/sync_client.h"

namespace tarlume {
DeviceNameSources DeviceNameSources::system() {
  DeviceNameSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Text that is not UTF-8 counts as absent, so the search moves on to the next candidate.
    if (v == nullptr || !json::valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  s.file = [](const char* path) -> std::optional<std::string> {
    std::optional<std::string> text = read_small_file(path);
    if (!text || !json::valid_utf8(*text)) return std::nullopt;
    return text;
  };
  s.hostname_command = []() -> std::optional<std::string> {
    Result<CapturedRun> run = run_captured({"hostname"}, {}, 4096);
    if (!run.ok()) return std::nullopt;
    return lossy_utf8(run->out);
  };
  return s;
}

std::string find_device_name(const DeviceNameSources& sources) {
  const auto first_name = [](const std::optional<std::string>& raw) -> std::optional<std::string> {
    if (!raw) return std::nullopt;
    return clean_device_name(*raw);
  };
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    // Calling an empty std::function throws, so a source that was left unset is skipped.
    if (sources.env) {
      if (auto name = first_name(sources.env(var))) return *name;
    }
  }
  for (const char* path : {"/proc/sys/kernel/hostname", "/etc/hostname"}) {
    if (sources.file) {
      if (auto name = first_name(sources.file(path))) return *name;
    }
  }
  if (sources.hostname_command) {
    if (auto name = first_name(sources.hostname_command())) return *name;
  }
  return std::string(kDefaultDeviceName);
}

}  // namespace tarlume
