// Names and opens the hidden part file of a file being received and the small state
// files beside it, without being fooled by links or files of another user.
//
// Beside a target "dir/name": the part file "dir/.name.tarlume-part", its resume record
// (part path + ".resume") and its delta plan (part path + ".seed"). State files are
// replaced through "<path>.tmp" so that a crash never leaves half a record.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

// The last component and the parent of a path, read the way the engine reads paths
// everywhere: repeated and trailing slashes are ignored and "." components are skipped,
// except a leading one, so "out/" names "out" and "a/./b" has the parent "a".
struct PathTail {
  // The last component as bytes when it is a plain name; none for an empty path, the
  // root and a last component of "." or "..".
  std::optional<std::string_view> name;
  // The path without its last component (trailing slashes and "." dropped), or none when
  // the last component is the root or the path is empty. May be empty: "a" has parent "".
  std::optional<std::string_view> parent;
};

// Splits `path` (which the result views into). Cannot fail; any thread.
PathTail path_tail(std::string_view path);

// The part file of `target`: its folder (or "." without one) joined with "." + name +
// ".tarlume-part", the name shown as text (bytes that are not UTF-8 become U+FFFD).
// Fails with "bad file name " + the path when the last component is not a plain name.
// Any thread.
Result<std::filesystem::path> part_path_for(const std::filesystem::path& target);

// The part path with ".resume" (resume record) or ".seed" (delta plan) appended as
// bytes. Cannot fail; any thread.
std::filesystem::path resume_path_for(const std::filesystem::path& part);
std::filesystem::path seed_path_for(const std::filesystem::path& part);

// Removes the delta plan beside the part file; a missing file and every other failure
// are ignored. Any thread.
void seed_file_remove(const std::filesystem::path& part);

// Removes whatever is at `path` (failures ignored), then creates a new file there for
// reading and writing with mode 0600, close-on-exec, failing rather than following a
// link or opening something that appeared meanwhile. Fails with the creation's OS
// error. Any thread.
Result<UniqueFd> create_fresh_file(const std::filesystem::path& path);

// The whole content of a state file beside a part file. The file is opened for reading
// and writing without following a final link and must be a regular file with one hard
// link owned by the effective user. Fails with the OS error of the open, the metadata
// or the read, or "refusing to read a linked or foreign part file". Any thread.
Result<std::string> part_side_file_open(const std::filesystem::path& path);

struct OpenPartFile {
  UniqueFd file;
  // The existing part file is being resumed; otherwise it was created empty.
  bool resumed = false;
};

// With `try_resume`, the existing part file when it is a regular file with one hard link
// owned by the effective user; otherwise (or when it cannot be opened) a fresh one from
// create_fresh_file. Fails with the OS error of that creation. Any thread.
Result<OpenPartFile> part_file_open_existing(const std::filesystem::path& part, bool try_resume);

// Replaces the state file at `path` with `bytes` in one rename: writes "<path>.tmp",
// flushes it to stable storage and renames it over `path`. Fails with the OS error of
// the step that failed; the old file is then untouched, and a ".tmp" left behind is
// replaced by the next attempt. Any thread, one writer per path.
Status write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Nanoseconds from the Unix epoch to a modification time: none when the time could not
// be read, lies before the epoch or needs more than 64 bits. Cannot fail; any thread.
std::optional<uint64_t> mtime_to_stamp(const Result<struct timespec>& mtime);
std::optional<uint64_t> mtime_to_stamp(const struct statx_timestamp& mtime);

}  // namespace tarlume
