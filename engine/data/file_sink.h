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

#include "base/channel.h"
#include "base/result.h"
#include "base/thread.h"
#include "engine/data/data_sink.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/held_ranges.h"

namespace tarlume {

struct FileSinkShared;

// Least time between two saves by maybe_save_resume: 2 s.
inline constexpr uint64_t RESUME_SAVE_INTERVAL_NS = 2'000'000'000;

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
  // Called by a rehash thread before each job; none in the product.
  std::function<void()> job_gate;
};

// The DataSink of one regular file. Used by the receive loop's thread; its SinkWriters
// by the lane threads, one each.
class FileSink final : public DataSink {
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // Only through open.
  explicit FileSink(OpenKey) {}

  // Opens the part file of `target` for an offer of `size` bytes with the modification
  // stamp `stamp`, resuming from a trusted resume record and applying the delta plan
  // beside it when `resume` allows, and starts the sink's threads. The part file is
  // created with mode 0600 and never keeps set-user, set-group or sticky bits.
  // Fails with part_path_for's "bad file name ...", "cannot create <part>: <error>",
  // "cannot size <part>: <error>", or the error of a thread that cannot be started.
  // The receive loop.
  static Result<std::unique_ptr<FileSink>> open(const std::filesystem::path& target, std::optional<uint64_t> size,
                                                bool verify, std::optional<int64_t> stamp, bool resume,
                                                FileSinkOptions options = {});

  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // The drop: see file_sink.cc (file_sink_drop). The receive loop.
  ~FileSink() override;

  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  std::unique_ptr<SinkWriter> writer() override;
  uint64_t held_bytes() const override;
  std::shared_ptr<const std::atomic<uint64_t>> held_counter() const override;
  std::vector<ByteRange> have_ranges() const override;
  void mark_held(uint64_t start, uint64_t end) override;
  uint64_t held_total() const override;
  uint64_t held_prefix() const override;
  void maybe_save_resume(uint64_t now_ns) override;
  void stop_saving() override;
  std::optional<uint64_t> check_progress() const override;
  // Takes the own writer (write_at fails from now on) and flushes it, sends the end
  // marker and starts the "tarlume-finish" thread. Fails with the flush's failure (no
  // end marker is sent then) or the error of the thread start.
  Status finish(bool verify, bool fsync) override;
  // The finish thread's result once it has ended: the hash, none without `verify`,
  // or the failure: "<part>: <stored failure>", "fsync failed: ...", "hash channel
  // closed", "cannot read the file back to check it: ...", "finish thread failed".
  std::optional<FinishResult> poll_finish() override;
  // Sets the part file's permissions to mode & 0777 when a mode is given, renames it
  // onto the target and removes the resume record and seed file. Does not look at the
  // finish result. Fails with "cannot set permissions on <part>: ..." or "cannot rename
  // <part> to <target>: ..."; the files stay as they were.
  Status commit(std::optional<uint32_t> mode) override;
  std::string path_text() const override;

  // Writes the resume record of what the part file holds on disk (basis copies not yet
  // written left out), or removes it when that is nothing; does nothing for an unknown
  // size. Fails with write_file_atomic's error. The receive loop.
  Status save_resume();

  // The part file and its resume record. Cannot fail; any thread.
  const std::filesystem::path& part_path() const { return part_path_; }
  const std::filesystem::path& resume_path() const { return resume_path_; }

 private:
  std::optional<uint64_t> offered_size_;
  std::optional<int64_t> offered_mtime_;
  bool verify_ = false;
  uint64_t save_interval_ns_ = RESUME_SAVE_INTERVAL_NS;
  std::filesystem::path target_path_;
  std::filesystem::path part_path_;
  std::filesystem::path resume_path_;
  std::vector<ByteRange> held_at_open_;
  std::unique_ptr<SinkWriter> own_writer_;
  std::shared_ptr<FileSinkShared> shared_;
  std::optional<Receiver<Result<std::string>>> hash_rx_;
  std::optional<Thread<void>> writer_thread_;
  std::optional<Thread<std::optional<std::string>>> finish_thread_;
  // Time of the last periodic save; 0 at open.
  uint64_t last_save_ns_ = 0;
  // Resume records are written; true at open exactly when size and stamp are known,
  // and once false never true again.
  bool saving_ = false;
  bool committed_ = false;
};

}  // namespace tarlume
