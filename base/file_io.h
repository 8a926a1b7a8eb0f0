// Positioned reads and writes that finish the whole request or say why not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace tarlume {

// Reads exactly buf.size() bytes at offset, repeating interrupted and short reads. An
// end of file first fails with "failed to fill whole buffer"; other failures are the
// system's error. Any thread (positioned, so no shared file position).
Status pread_exact(int fd, std::span<uint8_t> buf, uint64_t offset);

// Writes all of buf at offset, repeating interrupted and short writes. A write of 0
// bytes fails with "failed to write whole buffer"; other failures are the system's
// error. Any thread.
Status pwrite_all(int fd, std::span<const uint8_t> buf, uint64_t offset);

// Writes all of buf at the file position. Same failures as pwrite_all.
Status write_all(int fd, std::span<const uint8_t> buf);

// The whole content of a small file read to its end (/proc and /sys files report a
// size of 0, so the size is not asked). nullopt when it cannot be opened or read. Any
// thread.
std::optional<std::string> read_small_file(const char* path);

// The whole content of a file read to its end, of any size. Fails with the system's
// error of opening or reading it (ENOENT for a missing file). Any thread.
Result<std::string> read_whole_file(const char* path);

// The same for a descriptor open for reading, from its file position to the end.
// Fails with the system's error of reading it. Any thread.
Result<std::string> read_to_end(int fd);

// The process's file-creation mask, read without changing it: umask() would change
// it, for a moment, under every other thread. Cannot fail; any thread.
mode_t file_creation_mask();

// fsync, repeated when interrupted. Fails with the system's error.
Status fsync_retry(int fd);

}  // namespace tarlume
