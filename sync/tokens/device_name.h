// The name this computer gives itself when it pairs: the first of COMPUTERNAME,
// HOSTNAME, /proc/sys/kernel/hostname, /etc/hostname and the output of `hostname` that
// clean_device_name makes a name of, else "My computer".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarlume {

inline constexpr std::string_view kDefaultDeviceName = "My computer";

// Where the candidates come from; a test puts its own in place. Each answers none for
// a candidate that is not there (unset, unreadable, not UTF-8, not started).
struct DeviceNameSources {
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<std::optional<std::string>(const char* path)> file;
  std::function<std::optional<std::string>()> hostname_command;

  // The process's environment, the files as they are, and `hostname` run from the
  // search path without a shell (its exit status ignored, invalid UTF-8 replaced).
  static DeviceNameSources system();
};

// Fails: never. Thread: any, blocking (it may run a program).
std::string find_device_name(const DeviceNameSources& sources = DeviceNameSources::system());

}  // namespace tarlume
