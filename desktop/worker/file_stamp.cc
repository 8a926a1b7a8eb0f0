/*
 * Turns what stat reports into a size and time stamp; a step without a usable value yields no
 * stamp.
 */
#include "desktop/worker/file_stamp.h"

#include <limits>

namespace tarlume {

std::optional<uint64_t> epoch_ns(const struct timespec& t) {
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return std::nullopt;
  const auto seconds = static_cast<uint64_t>(t.tv_sec);
  const auto nanos = static_cast<uint64_t>(t.tv_nsec);
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  // Dividing the limit keeps the test itself from wrapping: what passes still fits in 64 bits as
  // seconds × 10^9 + nanos.
  if (seconds > (kMost - nanos) / 1'000'000'000) return std::nullopt;
  return seconds * 1'000'000'000 + nanos;
}

std::optional<FileStamp> stamp_of_stat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const std::optional<uint64_t> modified = epoch_ns(st.st_mtim);
  if (!modified) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_size), *modified};
}

std::optional<FileStamp> read_modified_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of_stat(st);
}

}  // namespace tarlume
