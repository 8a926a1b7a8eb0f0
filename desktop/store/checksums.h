// Remembers the BLAKE3 of local files while they stay unchanged: checksums.json in the
// configuration folder (at most 1000 entries, oldest first) and, for files of 8 MiB and
// more, the chunk list made by the same single read, in the cache folder "lists" that
// the transfer workers read, so that a delta upload need not read the file again.
//
//   checksum_local_file: stat ── ChecksumCache lookup (its lock) ── hit: the text, no read
//                                  │ miss (lock released)
//        below 8 MiB, or no folder: file_blake3_hex
//        8 MiB and more:            file_chunks_hash with the whole-file hash
//                                   ── save_chunk_list
//                                  └── save_checksum_entry: stat again, then the list and
//                                      checksums.json under the lock
//
// The stamp the worker and the chunk-list cache compare is size and modification time;
// a remembered checksum also needs the same change time and inode number, which tools
// that keep the modification time (cp -p, rsync -t, touch -r) cannot keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "desktop/worker/file_stamp.h"
#include "engine/treehash/file_hash.h"

namespace tarlume {

inline constexpr std::string_view kChecksumsFile = "checksums.json";
inline constexpr std::string_view kChunkListsFolder = "lists";
inline constexpr size_t kChecksumsKept = 1000;
// Files from this size on get a chunk list beside their checksum.
inline constexpr uint64_t kChunkListMinBytes = 8'388'608;

// One state of a local file as a remembered checksum needs it.
struct ChecksumStamp {
  FileStamp stamp;
  uint64_t changed_ns = 0;  // the change time (ctime), as FileStamp's time
  uint64_t inode = 0;
  bool operator==(const ChecksumStamp&) const = default;
};

// One stat of `path` (links followed) read by read_modified_ns's rules, the change time
// by the same rules as the modification time; none for anything else.
// Fails: never. Thread: any.
std::optional<ChecksumStamp> read_checksum_stamp(const std::filesystem::path& path);

// One remembered checksum, as checksums.json keeps it.
struct Known {
  std::filesystem::path path;  // as the caller gave it, not resolved
  FileStamp stamp;
  std::string blake3;  // 64 lower-case hexadecimal digits
  // None in an entry of a file written before they were kept: such an entry matches no
  // file, so its file is hashed again once.
  std::optional<uint64_t> changed_ns;
  std::optional<uint64_t> inode;
};

// FileStamp as checksums.json writes it: {"size", "modifiedNs"}, errors naming
// "struct Stamp".
void json_fields(json::Fields& f, FileStamp& s);
// {"path", "stamp", "blake3", "changedNs", "inode"}, errors naming "struct Known"; the
// last two may be left out.
void json_fields(json::Fields& f, Known& k);

// The checksums of checksums.json in `config_dir`, in file order: a JSON array whose
// records may also be arrays of their values, unknown keys skipped. None without a
// folder, for a missing file, and for one that cannot be read whole, which is also
// marked so that the next save sets it aside once (mark_store_file_unreadable); the
// reader's failure text is dropped. Fails: never. Thread: any.
std::optional<std::vector<Known>> load_checksums(const std::optional<std::filesystem::path>& config_dir);

// The configuration folder (none: the list lives for the process only) and the list of
// remembered checksums in memory, loaded from checksums.json on first use, oldest
// first, one entry per path after each save, at most kChecksumsKept. Its lock guards
// the list and each rewrite of the file, never a hashing.
class ChecksumCache {
 public:
  explicit ChecksumCache(std::optional<std::filesystem::path> config_dir) : config_dir_(std::move(config_dir)) {}
  ChecksumCache(const ChecksumCache&) = delete;
  ChecksumCache& operator=(const ChecksumCache&) = delete;

  const std::optional<std::filesystem::path>& config_dir() const { return config_dir_; }

  // The checksum of the first entry whose path equals `path` (same_path) and whose
  // stamp, change time and inode equal `now`. Fails: never. Thread: any.
  std::optional<std::string> find(const std::filesystem::path& path, const ChecksumStamp& now);

  // Puts `entry` last in place of every entry of the same path, drops the oldest beyond
  // kChecksumsKept and rewrites checksums.json (save_store_file: a failure is a line on
  // standard error, and the list keeps the entry). Fails: never. Thread: any.
  void remember(Known entry);

 private:
  void load_locked();
  void index_locked();

  const std::optional<std::filesystem::path> config_dir_;
  std::mutex lock_;
  bool loaded_ = false;
  std::vector<Known> entries_;
  // Beside each entry its stamp folded into one word, so that a lookup among 1000
  // entries costs a fraction of the stat before it; rebuilt by each change.
  std::vector<uint64_t> keys_;
};

// Records `blake3` for `path` when the file still has `before`, taken before it was
// hashed; a file that changed meanwhile is not remembered. Fails: never. Thread: any.
void save_checksum_entry(ChecksumCache& cache, const std::filesystem::path& path, const ChecksumStamp& before,
                         const std::string& blake3);

struct ChecksumHooks {
  // Told the bytes hashed so far and the file's size; answers whether to go on. Empty:
  // always on. Called on the thread of checksum_local_file, never on a hit.
  HashProgress progress;
};

// The whole-file BLAKE3 of `path` as 64 lower-case hex digits: the remembered one while
// the file is unchanged (nothing read); else the file read once, with file_blake3_hex
// below kChunkListMinBytes or without a configuration folder, else with
// file_chunks_hash, whose chunk list then goes to the folder "lists" of the
// configuration folder (save_chunk_list); then remembered (save_checksum_entry). A
// checksum comes back even when the file changed while it was read, then neither it nor
// its list is kept.
// Fails: never; none for a path without a stamp (missing, not a regular file, dated
// before 1970), a file that cannot be opened or read, or when `hooks` stopped it.
// Thread: any, several at once; it blocks the caller while it reads.
std::optional<std::string> checksum_local_file(ChecksumCache& cache, const std::filesystem::path& path,
                                               const ChecksumHooks& hooks);

}  // namespace tarlume
