/*
 * Looks up both folders afresh on each call, asking the environment first. The user database is
 * the second source, reached through home_folder, which config_base_folder calls only when
 * XDG_CONFIG_HOME gives no absolute path.
 */
#include "desktop/store/config_base.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tarlume {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it names no size, hence the fixed start.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (int tries = 0; tries < 4; ++tries) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      // ERANGE means the record did not fit: from 16384 the tries use 16384, 65536, 262144 and
      // 1048576 bytes.
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_base_folder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::optional<std::filesystem::path> home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace tarlume
