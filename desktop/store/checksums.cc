/*
 * Answers the BLAKE3 of a local file from a remembered list when the file's stamp still matches,
 * and otherwise hashes it and records the result. checksum_local_file drives this: it takes a
 * stamp, asks ChecksumCache::find, hashes on a miss, and passes the stamp to save_checksum_entry,
 * which compares it with a fresh one before storing. The cache keeps two parallel vectors,
 * entries_ and keys_, under one lock. The *_locked methods expect the caller to hold that lock,
 * which is not recursive.
 */
#include "desktop/store/checksums.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/file_io.h"
#include "base/path_text.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "desktop/store/store_file.h"
#include "desktop/worker/chunk_cache.h"
#include "engine/delta/basis_hash.h"
#include "engine/delta/chunk_list.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// An empty optional compares unequal to a number, so an entry without a change time or inode fails
// here without a separate test.
bool matches(const Known& k, const ChecksumStamp& now) {
  return k.stamp == now.stamp && k.changed_ns == now.changed_ns && k.inode == now.inode;
}

// Folds size and time into one word; the product wraps modulo 2^64. Size 0 gives the time itself,
// and size 2 at time 0 gives 0x3c6ef372fe94f82a. Different stamps can share a key, so a match must
// still be confirmed on the full fields.
uint64_t key_of(const FileStamp& s) { return s.modified_ns ^ (s.size * 0x9e3779b97f4a7c15u); }

// The one read of a file of kChunkListMinBytes and more: its BLAKE3 and its chunk
// list, the list then kept in the cache while the file still has `stamp`.
// Fails: "cannot read <path>" over the system's error, or file_chunks_hash's failures
// ("stopped" among them).
Result<std::string> hash_with_chunk_list(const fs::path& config_dir, const fs::path& path, const FileStamp& stamp,
                                         const HashProgress& progress) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Measures the descriptor just opened, so size and content belong to the same file even if the
  // path is replaced meanwhile.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Error::last_os().context("cannot read " + path_text(path));
  // The length of the file as opened, not the stamp's: the two differ only when the
  // file changed since, and then the list is not kept anyway.
  const auto size = static_cast<uint64_t>(st.st_size);
  ChunkProgress told{size, {}};
  // The lambda holds `progress` by reference, which is valid because the hashing ends before this
  // function returns. The first argument is not passed on.
  if (progress) told.report = [&](uint32_t, uint64_t done, uint64_t total) { return progress(done, total); };
  ChunkHashOptions options;
  // The return below dereferences chunks.file_hash, so this option must stay on.
  options.with_file_hash = true;
  TL_ASSIGN(FileChunks chunks, file_chunks_hash(fd.get(), chunk_size_for_file(size), told, options));
  // Takes the stamp from before the open, not a new one, so a list made from changed content is
  // not filed under the new state.
  save_chunk_list(config_dir / kChunkListsFolder, path, stamp, chunks.list);
  return hex_encode(*chunks.file_hash);
}

}  // namespace

std::optional<ChecksumStamp> read_checksum_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::optional<FileStamp> stamp = stamp_of_stat(st);
  const std::optional<uint64_t> changed = epoch_ns(st.st_ctim);
  if (!stamp || !changed) return std::nullopt;
  return ChecksumStamp{*stamp, *changed, static_cast<uint64_t>(st.st_ino)};
}

// These names are the file format. Renaming a required one makes existing files fail to parse, and
// load_checksums then gives up the whole list.
void json_fields(json::Fields& f, FileStamp& s) {
  f.name("Stamp");
  f.required("size", s.size);
  f.required("modifiedNs", s.modified_ns);
}

void json_fields(json::Fields& f, Known& k) {
  f.name("Known");
  f.required("path", k.path);
  f.required("stamp", k.stamp);
  f.required("blake3", k.blake3);
  f.defaulted("changedNs", k.changed_ns, std::nullopt);
  f.defaulted("inode", k.inode, std::nullopt);
}

std::optional<std::vector<Known>> load_checksums(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  const fs::path file = *config_dir / kChecksumsFile;
  Result<std::string> text = read_whole_file(file.c_str());
  if (!text.ok()) {
    // A missing file is the normal first run and leaves nothing to set aside, so only other errors
    // mark it.
    if (text.error().os_code() != ENOENT) mark_store_file_unreadable(*config_dir, kChecksumsFile);
    return std::nullopt;
  }
  std::vector<Known> list;
  if (!json::read(*text, list).ok()) {
    mark_store_file_unreadable(*config_dir, kChecksumsFile);
    return std::nullopt;
  }
  return list;
}

// Keeps keys_[i] the key of entries_[i]. find relies on equal length and order, so each change to
// entries_ must be followed by this call.
void ChecksumCache::index_locked() {
  keys_.clear();
  keys_.reserve(entries_.size());
  for (const Known& k : entries_) keys_.push_back(key_of(k.stamp));
}

void ChecksumCache::load_locked() {
  if (loaded_) return;
  // A failed load counts as an empty list and is not retried, since loaded_ is set either way.
  entries_ = load_checksums(config_dir_).value_or(std::vector<Known>{});
  index_locked();
  loaded_ = true;
}

std::optional<std::string> ChecksumCache::find(const fs::path& path, const ChecksumStamp& now) {
  const std::lock_guard hold(lock_);
  load_locked();
  // The stamp first: it is cheap, and rarely equal for another file.
  const uint64_t key = key_of(now.stamp);
  for (size_t i = 0; i < keys_.size(); ++i) {
    // Cheapest test first: the key filters, matches confirms the real fields, and the paths are
    // compared last.
    if (keys_[i] == key && matches(entries_[i], now) && same_path(entries_[i].path.native(), path.native())) {
      return entries_[i].blake3;
    }
  }
  return std::nullopt;
}

void ChecksumCache::remember(Known entry) {
  const std::lock_guard hold(lock_);
  // Needed even when nothing was looked up before: without the loaded entries, the save below
  // would overwrite the file with this one alone.
  load_locked();
  std::erase_if(entries_, [&](const Known& k) { return same_path(k.path.native(), entry.path.native()); });
  entries_.push_back(std::move(entry));
  if (entries_.size() > kChecksumsKept) {
    // Drops from the front, where the oldest are. With 1001 entries one goes; a loaded file of
    // 1500 plus a new entry loses 501.
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kChecksumsKept));
  }
  index_locked();
  // Written under the lock, so two saves never interleave and the file follows the list.
  save_store_file(config_dir_, kChecksumsFile, entries_);
}

void save_checksum_entry(ChecksumCache& cache, const fs::path& path, const ChecksumStamp& before,
                         const std::string& blake3) {
  // A file that has vanished gives no stamp, which also compares unequal, so it is not recorded
  // either.
  if (read_checksum_stamp(path) != before) return;
  cache.remember(Known{path, before.stamp, blake3, before.changed_ns, before.inode});
}

std::optional<std::string> checksum_local_file(ChecksumCache& cache, const fs::path& path,
                                               const ChecksumHooks& hooks) {
  // Taken before any read, so that a change during the hashing shows up as a difference in
  // save_checksum_entry.
  const std::optional<ChecksumStamp> before = read_checksum_stamp(path);
  if (!before) return std::nullopt;
  if (std::optional<std::string> known = cache.find(path, *before)) return known;

  std::optional<std::string> hex;
  // A file of exactly 8,388,608 bytes gets a chunk list; one byte less takes the plain hash.
  if (cache.config_dir() && before->stamp.size >= kChunkListMinBytes) {
    Result<std::string> hashed = hash_with_chunk_list(*cache.config_dir(), path, before->stamp, hooks.progress);
    // The error is dropped here: an unreadable file and a stopped hash both leave `hex` empty and
    // end as none.
    if (hashed.ok()) hex = std::move(hashed).value();
  } else {
    hex = file_blake3_hex(path, hooks.progress);
  }
  if (!hex) return std::nullopt;
  // No lock is held while hashing, so two threads may hash the same file; remember then keeps a
  // single entry for it.
  save_checksum_entry(cache, path, *before, *hex);
  return hex;
}

}  // namespace tarlume
