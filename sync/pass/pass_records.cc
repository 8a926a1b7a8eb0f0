/*
 * Reads a file's size and time in one lstat and decides by its age whether it was written too
 * recently to act on.
 */
#include "sync/pass/pass_records.h"

#include <sys/stat.h>

namespace tarlume {

std::optional<LocalStat> local_file_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return LocalStat{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec)};
}

bool mtime_is_settling(int64_t mtime, std::chrono::seconds settle, int64_t now_unix) {
  // A file stamped ahead of the clock counts as settled, so it is not held back until that time
  // comes.
  if (now_unix < mtime) return false;
  // A difference past the signed range is far beyond any settle time.
  const uint64_t age = static_cast<uint64_t>(now_unix) - static_cast<uint64_t>(mtime);
  // With a settle time of 5 s, age 4 is settling and age 5 is not; the sign test keeps a negative
  // setting from casting to a huge one.
  return settle.count() > 0 && age < static_cast<uint64_t>(settle.count());
}

bool is_settling(const SyncContext& context, const std::filesystem::path& path) {
  std::optional<LocalStat> st = local_file_stat(path);
  if (!st) return false;
  return mtime_is_settling(st->mtime, context.settle_time, static_cast<int64_t>(context.clock.unix_secs()));
}

}  // namespace tarlume
