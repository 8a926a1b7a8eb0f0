// Tells one state of a local file apart from another: its size and its modification
// time in nanoseconds, the key of the checksum and chunk-list caches.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

namespace tarlume {

struct FileStamp {
  uint64_t size = 0;
  uint64_t modified_ns = 0;  // since the Unix epoch: seconds × 10^9 + nanoseconds
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file (symbolic links followed) whose time is at or after the
// epoch and fits in 64 bits as nanoseconds; none for anything else and on every failure.
// Fails: never. Thread: any.
std::optional<FileStamp> read_modified_ns(const std::filesystem::path& path);

// The same rules on what a stat of the file gave, for a caller that needs more of it.
// Fails: never. Thread: any.
std::optional<FileStamp> stamp_of_stat(const struct stat& st);

// A file time as nanoseconds since the epoch; none before the epoch, with a nanosecond
// part out of range or beyond 64 bits. Fails: never. Thread: any.
std::optional<uint64_t> epoch_ns(const struct timespec& t);

}  // namespace tarlume
