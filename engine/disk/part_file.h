// Names and opens the hidden part file of a file being received and the small state
// files beside it, without being fooled by links or files of another user.
//
// Beside a target "dir/name": the part file "dir/.name.tarlume-part", its resume record
// (part path + ".resume") and its delta plan (part path + ".seed"). State files are
// replaced through "<path>.tmp" so that a crash never leaves half a record.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/path_text.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

// The part file of `target`: its folder (or "." without one) joined with "." + name +
// ".tarlume-part", the name shown as text (bytes that are not UTF-8 become U+FFFD).
// Fails with "bad file name " + the path when the last component is not a plain name or
// the path holds a NUL byte. Any thread.
Result<std::filesystem::path> part_path_for(const std::filesystem::path& target);

// The part path with ".resume" (resume record) or ".seed" (delta plan) appended as
// bytes. Cannot fail; any thread.
std::filesystem::path resume_path_for(const std::filesystem::path& part);
std::filesystem::path seed_path_for(const std::filesystem::path& part);

// Removes the delta plan beside the part file; a missing file and every other failure
// are ignored. Any thread.
void seed_file_remove(const std::filesystem::path& part);

// The most a reader of a state file takes, whatever it describes: 64 MiB, about 1.5
// million ranges or 800,000 copy runs at their widest.
inline constexpr uint64_t STATE_FILE_MAX_BYTES = 67'108'864;

// The longest compact text of a state file that holds `head_bytes` of fixed fields and
// at most `items` list items of at most `item_bytes` each, at most STATE_FILE_MAX_BYTES.
// Cannot fail; any thread.
uint64_t state_file_bound(uint64_t head_bytes, uint64_t items, uint64_t item_bytes);

// The whole content of a state file beside a part file. The file is opened for reading
// and writing without following a final link and must be a regular file with one hard
// link owned by the effective user, of at most `max_bytes` bytes (the largest valid
// form of what it holds; checked before anything is read, and again while reading, in
// case it grows). A relative `path` is looked up from the folder handle `dir`. Fails
// with the OS error of the open, the metadata or the read, "refusing to read a linked
// or foreign part file", or "refusing to read a state file of more than <max_bytes>
// bytes". Any thread.
Result<std::string> part_side_file_open(const std::filesystem::path& path, uint64_t max_bytes, int dir = AT_FDCWD);
// The same as bytes. Any thread.
Result<std::vector<uint8_t>> part_side_file_bytes(const std::filesystem::path& path, uint64_t max_bytes);

struct OpenPartFile {
  UniqueFd file;
  // The existing part file is being resumed; otherwise it was created empty.
  bool resumed = false;
};

// The failure of a transfer that finds its part file or part folder held by another
// transfer: "<what> is being received by another transfer".
class PartInUse final : public Fault {
 public:
  explicit PartInUse(std::string what) : what_(std::move(what)) {}
  std::string text() const override { return what_ + " is being received by another transfer"; }

 private:
  std::string what_;
};

// Whether the part file is taken for this transfer alone.
enum class PartLock {
  kNone,
  // An exclusive flock on the open part file, held as long as the descriptor is open
  // (locks of other open files of the same inode conflict with it, in this process too).
  kExclusive,
};

// With `try_resume`, the existing part file when it is a regular file with one hard link
// owned by the effective user; otherwise (or when it cannot be opened) a fresh one from
// create_fresh_file. A relative `part` is looked up from the folder handle `dir`. With PartLock::kExclusive the part file is locked before anything
// in it changes: an existing file of ours that is not resumed is emptied in place (mode
// 0600), so that no other transfer can lock a new file at the path in between. Fails with
// the OS error of that creation, of emptying or locking it, or with PartInUse (the part
// path as `what`) when another open file holds the lock; the part is then untouched.
// Any thread.
Result<OpenPartFile> part_file_open_existing(const std::filesystem::path& part, bool try_resume,
                                             PartLock lock = PartLock::kNone, int dir = AT_FDCWD);

// Takes an exclusive flock on `fd` without waiting. Fails with PartInUse (`what`) when
// another open file holds a lock on it, or with the OS error. Any thread.
Status part_lock(int fd, const std::string& what);

// Nanoseconds from the Unix epoch to a modification time: none when the time could not
// be read, lies before the epoch or needs more than 64 bits. Cannot fail; any thread.
std::optional<uint64_t> mtime_to_stamp(const Result<struct timespec>& mtime);
std::optional<uint64_t> mtime_to_stamp(const struct statx_timestamp& mtime);

}  // namespace tarlume
