// Receives one regular file into its hidden part file, from many lanes at once: resumes
// what an earlier attempt left, takes reusable runs from an older local copy, hashes
// what arrives, keeps the resume record, and at the end checks the file and renames it
// into place, or keeps or removes the part file for the next attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/data/data_sink.h"
#include "engine/data/sink_core.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/held_ranges.h"

namespace tarlume {

struct FileSinkShared;

// Least time between two saves by maybe_save_resume: 2 s.
inline constexpr uint64_t RESUME_SAVE_INTERVAL_NS = 2'000'000'000;
// What a drop on a full disk gives back of the part file so that its record fits: one
// write buffer's worth, 1 MiB.
inline constexpr uint64_t FULL_DISK_GIVE_BACK_BYTES = RUN_MAX_BYTES;

// Timers and seams of a file sink; the defaults are the product's behaviour.
struct FileSinkOptions {
  // Longest wait of a lane for a free write buffer.
  std::chrono::nanoseconds buffer_wait = BUFFER_WAIT;
  // Least time between two periodic resume saves.
  uint64_t resume_save_interval_ns = RESUME_SAVE_INTERVAL_NS;
  // Rehash threads at most (further capped by MAX_REHASH_THREADS and the job count);
  // 0 follows available_cpus().
  uint32_t parallelism = 0;
  // Clones basis blocks into the part file.
  CloneRangeFn clone_range = clone_range_ioctl;
  // Called by a rehash thread before each job with the sink's stop flag; none in the
  // product.
  std::function<void(const std::atomic<bool>& stop)> job_gate;
  // Called by the writer thread before each run it writes, with the sink's stop flag;
  // none in the product.
  std::function<void(const std::atomic<bool>& stop)> write_gate;
};

// The DataSink of one regular file. Used by the receive loop's thread; its SinkWriters
// by the lane threads, one each. finish (CoreSink) takes the own writer (write_at fails
// from now on), flushes it, sends the end marker and starts the "tarlume-finish"
// thread; poll_finish answers the hash, none without `verify`, or the failure:
// "<part>: <stored failure>", "fsync failed: ...", "hash channel closed", "cannot read
// the file back to check it: ...", "finish thread failed".
class FileSink final : public CoreSink {
 public:
  // Only through open.
  using CoreSink::CoreSink;

  // Opens the part file of `target` for an offer of `size` bytes with the modification
  // stamp `stamp`, resuming from a trusted resume record and applying the delta plan
  // beside it when `resume` allows, and starts the sink's threads. The part file is
  // created with mode 0600 and never keeps set-user, set-group or sticky bits. The
  // record of a reused part stays until the first save replaces it; any other is removed.
  // The part file stays locked (flock) while the sink's threads hold it.
  // Fails with part_path_for's "bad file name ...", PartInUse "<target> is being
  // received by another transfer" (nothing touched), "cannot create <part>: <error>",
  // "cannot size <part>: <error>", or the error of a thread that cannot be started.
  // The receive loop.
  static Result<std::unique_ptr<FileSink>> open(const std::filesystem::path& target, std::optional<uint64_t> size,
                                                bool verify, std::optional<int64_t> stamp, bool resume,
                                                FileSinkOptions options = {});

  // The drop: a committed sink touches no file; otherwise the writer writes what is
  // queued, then the part file, a fresh record and the seed file are kept when saving
  // is on and something is held or promised by a basis copy (with the last record saved
  // instead when no fresh one can be written), and the part file, record and seed file
  // are removed otherwise. The receive loop.
  ~FileSink() override;

  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  void mark_held(uint64_t start, uint64_t end) override;
  void add_hashed(std::span<const TreeHashPiece> pieces) override;
  uint64_t held_total() const override;
  uint64_t held_prefix() const override;
  void maybe_save_resume(uint64_t now_ns) override;
  std::optional<uint64_t> check_progress() const override;
  // Sets the part file's permissions to mode & 0777 when a mode is given, renames it
  // onto the target and removes the resume record and seed file. Does not look at the
  // finish result. Fails with "cannot set permissions on <part>: ..." or "cannot rename
  // <part> to <target>: ..."; the files stay as they were.
  Status commit(std::optional<uint32_t> mode) override;

  // Writes the resume record of what the part file holds on disk (basis copies not yet
  // written left out), or removes it when that is nothing; does nothing for an unknown
  // size. Fails with save_file's error. The receive loop.
  Status save_resume() override;
  // Unless the last record saved claims as much as would be left, gives back up to
  // FULL_DISK_GIVE_BACK_BYTES from the end of what the part file holds (a hole punched
  // where they were, no longer counted as held) and saves the record of the rest.
  // Fails with `full` (the last record stays), "cannot make room for the resume record:
  // <error>" or save_file's error. The drop, once the writer has ended.
  Status save_resume_making_room(Error full) override;

  // The part file. Cannot fail; any thread.
  const std::filesystem::path& part_path() const;

 private:
  // The core's, made by open: also the offered size, the part path and whether the
  // sink verifies.
  FileSinkShared& shared() const;
  // What the part file holds on disk: the held ranges less the basis copies not yet
  // written. Cannot fail.
  std::vector<ByteRange> on_disk() const;
  // The record of `list`, or none when it is empty. Fails with save_file's error.
  Status write_record(std::vector<ByteRange> list);

  bool committed_ = false;
  // Bytes the record on disk claims, as this sink last wrote it or found it at open.
  uint64_t recorded_bytes_ = 0;
};

}  // namespace tarlume
