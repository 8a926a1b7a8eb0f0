// Receives a folder sent as one packed payload into a private part folder, from many
// lanes at once: resumes what an earlier attempt left, lays the tree out once its index
// is in, writes file bytes into the right files, hashes what arrives, keeps the tree
// resume record, and at the end syncs the files and renames or merges them into place.
//
// Beside or inside the destination (sink_open decides): the part folder (mode 0700)
// with the saved index ".tarlume-index" in it, and the resume record "<part>.resume"
// beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir_handle.h"
#include "base/result.h"
#include "engine/data/data_sink.h"
#include "engine/data/file_sink.h"
#include "engine/data/sink_core.h"
#include "engine/disk/held_ranges.h"
#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_index.h"

namespace tarlume {

namespace json {
class Fields;
}

struct TreeSinkShared;

// Hash threads of a verifying tree sink.
inline constexpr uint32_t TREE_HASH_THREADS = 4;
// The saved index inside the part folder.
inline constexpr std::string_view TREE_INDEX_FILE = ".tarlume-index";
// A tree's part folder: "." + name + this beside the target, or this alone inside a
// receiving folder.
inline constexpr std::string_view TREE_PART_SUFFIX = ".tarlume-part";
static_assert(TREE_INDEX_FILE == kReservedTreeNames[0] && TREE_PART_SUFFIX == kReservedTreeNames[1]);

// The resume record of a tree: which payload bytes the part folder holds, for which
// offer.
struct TreeResume {
  // Format version; only 1 is trusted.
  uint32_t v = 1;
  // Payload size: index length plus file bytes.
  uint64_t size = 0;
  // The offer's stamp, compared only for equality; a record without one is never used.
  std::optional<int64_t> mtime;
  uint64_t index_len = 0;
  // Payload bytes on disk, ascending and disjoint when the record is trusted.
  std::vector<ByteRange> ranges;
  bool operator==(const TreeResume&) const = default;
};

// Keys "v", "size", "mtime" (null or absent: none), "index_len", "ranges".
void json_fields(json::Fields& f, TreeResume& r);

// A record from its JSON text: an object (keys in any order, unknown keys skipped,
// "mtime" optional) or an array of the five values. Fails with the JSON error, among
// them a missing required or repeated key. Any thread.
Result<TreeResume> tree_resume_parse(std::string_view text);

// Compact JSON, keys in the order v, size, mtime (null when none), index_len, ranges:
// {"v":1,"size":70000,"mtime":77,"index_len":412,"ranges":[[0,65536]]}. Cannot fail;
// any thread.
std::string tree_resume_encode(const TreeResume& record);

// Checks an offered index length against the payload size: at least 1, at most the
// size and at most TREE_INDEX_MAX_BYTES. Fails with "bad tree index length <n>". Any
// thread.
Status tree_index_len_check(uint64_t size, uint64_t index_len);

// Whether the files below `tree`'s root agree with the payload ranges a record claims
// (`index_len` bytes of index first): every file that holds a claimed byte exists as a
// regular file of its listed size, and no file with bytes has another size or kind.
// Cannot fail; any thread.
bool tree_files_match(const PackedTree& tree, std::span<const ByteRange> ranges, uint64_t index_len);

// Timers, limits and seams of a tree sink; the defaults are the product's behaviour.
struct TreeSinkOptions {
  // Longest wait of a lane for a free write buffer.
  std::chrono::nanoseconds buffer_wait = BUFFER_WAIT;
  // Least time between two periodic resume saves.
  uint64_t resume_save_interval_ns = RESUME_SAVE_INTERVAL_NS;
  // File bytes held in memory while the index is incomplete.
  uint64_t pending_limit = PENDING_WRITES_MAX_BYTES;
};

// The DataSink of a folder received as a packed payload. Used by the receive loop's
// thread; its SinkWriters by the lane threads, one each. finish (CoreSink) takes the
// own writer (write_at fails from now on), flushes it, sends the end marker and starts
// the "tarlume-tfinish" thread, which waits for the writer, syncs the files when
// `fsync` and collects the payload hash when `verify` (and the sink was opened
// verifying); poll_finish answers the hash, none without a hash, or "<part>: <stored
// failure>", "fsync failed: ...", "hash channel closed", the final hash's failure,
// "finish thread failed". have_ranges answers the resumed record's ranges as stored.
class TreeSink final : public CoreSink {
 public:
  // Only through open.
  using CoreSink::CoreSink;

  // Opens the part folder `part` of the tree that becomes `target`, for a payload of
  // `size` bytes whose index is `index_len` bytes, and starts the writer (and, with
  // `verify`, four hash threads). With `resume`, takes over an earlier attempt when
  // its record matches the offer (version, size, index length, stamp, both stamps
  // present), its index file is intact and lays out, and its files agree with the
  // claimed ranges, and keeps its record until the first save replaces it; otherwise
  // the part folder and the record are cleared.
  // The part folder stays locked (flock) until the sink is gone.
  // Fails with "bad tree index length <n>", "bad file name <path>" for a target or part
  // path holding a NUL byte, PartInUse "<target> is being received by another transfer"
  // (nothing touched), "cannot create <part>: <cause>" (the
  // causes of make_private_folder), or the error of a thread that cannot be started.
  // The receive loop.
  static Result<std::unique_ptr<TreeSink>> open(const std::filesystem::path& target, const std::filesystem::path& part,
                                                uint64_t size, uint64_t index_len, bool verify,
                                                std::optional<int64_t> mtime, bool resume,
                                                TreeSinkOptions options = {});

  // The drop: a committed sink touches no file; otherwise the writer writes what is
  // queued, then the part folder and a fresh record are kept when saving is on and
  // something is held (with the last record saved instead when no fresh one can be
  // written), and both are removed otherwise. The receive loop.
  ~TreeSink() override;

  // Fails as SinkWriter::sink_queue_write, or with "tree written after the finish
  // began".
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  // Does nothing: a tree's ranges come from its own writes only.
  void mark_held(uint64_t, uint64_t) override {}
  // The value of held_bytes.
  uint64_t held_total() const override { return held_bytes(); }
  uint64_t held_prefix() const override { return 0; }
  void maybe_save_resume(uint64_t now_ns) override;
  // None: the tree keeps no count of hashed bytes.
  std::optional<uint64_t> check_progress() const override { return std::nullopt; }
  // tree_place of the part folder (through the handle kept since open) with the hold
  // folder, then removes the resume record; the index goes with the part folder only
  // once the tree is in place, so a failed commit can be resumed. The mode given is not
  // used (each entry has its own). A second call does nothing.
  // Fails with tree_place's failures; the sink then stays uncommitted.
  Status commit(std::optional<uint32_t> mode) override;

  // Set by sink_open for a folder destination: where received files whose name is
  // taken go. The receive loop.
  void set_hold_folder(std::optional<std::filesystem::path> hold) { hold_folder_ = std::move(hold); }

  // Writes the resume record of the payload bytes on disk, or removes it when that is
  // nothing. Fails with save_file's error. The receive loop.
  Status save_resume() override;

  // File bytes held in memory until the index is complete; not yet on disk, so not
  // held. Cannot fail; any thread.
  uint64_t pending_bytes() const;

  // The part folder and its index file. Cannot fail; any thread.
  const std::filesystem::path& part_path() const;
  const std::filesystem::path& index_path() const;

 private:
  // The core's, made by open: also the payload size, the index length and the paths of
  // the part folder.
  TreeSinkShared& shared() const;

  std::optional<std::filesystem::path> hold_folder_;
  // The part folder as made at open: commit moves only what is in this very folder.
  TreeRoot part_root_;
  // The part folder taken over, whose flock open took before anything in it changed;
  // empty when the lock is on part_root_ (a folder made afresh). Gone with the sink.
  UniqueFd part_lock_;
  // The part folder was made afresh at open: every file in it is the writer's own.
  bool made_here_ = false;
  bool committed_ = false;
};

}  // namespace tarlume
