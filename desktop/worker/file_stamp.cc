#include "desktop/worker/file_stamp.h"

#include <sys/stat.h>

#include <limits>

namespace tarlume {

std::optional<FileStamp> read_modified_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  const auto seconds = static_cast<uint64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<uint64_t>(st.st_mtim.tv_nsec);
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  if (seconds > (kMost - nanos) / 1'000'000'000) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_size), seconds * 1'000'000'000 + nanos};
}

}  // namespace tarlume
