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

#include "base/atomic_file.h"
#include "base/path_text.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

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

// Nanoseconds from the Unix epoch to a modification time: none when the time could not
// be read, lies before the epoch or needs more than 64 bits. Cannot fail; any thread.
std::optional<uint64_t> mtime_to_stamp(const Result<struct timespec>& mtime);
std::optional<uint64_t> mtime_to_stamp(const struct statx_timestamp& mtime);

}  // namespace tarlume
