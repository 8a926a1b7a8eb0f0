// Runs what every sink shares: the write queue and its writer thread, the record of what
// the part holds, the hash threads and the final hash, and the finish thread whose
// result poll_finish hands over. Each sink owns one SinkCore (through CoreSink, which
// answers the DataSink calls every sink answers alike) and supplies, through its
// SinkShared, only where runs go and where they are read back from.
//
//   lanes' SinkWriters --runs--> [write queue, unbounded] --> "write" thread
//         ^                                                    | write_run, then (verifying)
//         | free buffers                                       v
//         +----------------- "hash" threads x N <-- [hash queue, unbounded]
//
//   At the end marker the writer waits for the helper (rehash) and hash threads to end,
//   hashes the held prefix through disk_reader and sends it on [hash result, 1]; the
//   "finish" thread joins the writer, answers a stored failure, syncs, and takes that
//   hash for poll_finish. A writer whose write failed ends at once, so the finish
//   answers the failure without waiting for the others.
//
// The sink owns every thread and joins the helper and hash threads itself (the writer
// only waits for them). Every thread holds the SinkShared through a shared_ptr, never
// the sink itself, so a sink may let a thread run on after it is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/thread.h"
#include "engine/data/data_sink.h"
#include "engine/disk/held_ranges.h"
#include "engine/treehash/treehash.h"

namespace tarlume {

// Read-back step of the final hash and of rehashing: 4 MiB.
inline constexpr uint64_t READ_BACK_STEP_BYTES = 4 * 1'048'576;

// What the threads of one sink share with it, and the hooks where sinks differ. Each
// sink derives its own (FileSinkShared, TreeSinkShared).
struct SinkShared {
  // `size` is the TreeHash's total; hashing happens only with `verify`.
  SinkShared(std::optional<uint64_t> payload_size, bool verify_runs)
      : size(payload_size), verify(verify_runs) {}
  SinkShared(const SinkShared&) = delete;
  SinkShared& operator=(const SinkShared&) = delete;
  virtual ~SinkShared() = default;

  // Writes one run where it belongs and counts what reached the disk as held (land).
  // Its failure is stored as the sink's ("write failed at ..."). The writer thread.
  virtual Status write_run(std::span<const uint8_t> bytes, uint64_t offset) = 0;
  // After the last run, before the final hash. The writer thread.
  virtual void writes_ended() {}
  // A new reader of the payload bytes as on disk, for the one thread that makes it (the
  // writer's final hash after writes_ended, a rehash); a read fails with the system's
  // error. Any thread.
  virtual TreeHashReader disk_reader() = 0;
  // Hashes what the part held at open (see sink_hash_back) before the first hash
  // thread takes runs. Fails with the read's error, stored under "hash failed". The
  // first hash thread.
  virtual Status hash_held() { return {}; }
  // Makes what was written durable. Fails with "fsync failed: ..." or the like. The
  // finish thread.
  virtual Status sync() = 0;
  // The finish's hash when it verifies and the sink was opened without: read back, or
  // none. Fails with the read's error. The finish thread.
  virtual Result<std::optional<std::string>> unverified_hash() = 0;

  // Counts [offset, offset + length) as held: the counter first, so held_bytes may run
  // a moment ahead of the map. Any thread.
  void land(uint64_t offset, uint64_t length);

  // A helper or hash thread starts, or its work has ended (see sink_spawn_worker). Any
  // thread.
  void worker_began();
  void worker_ended();
  // Waits until every helper and hash thread has ended its work. The writer thread.
  void wait_for_workers();
  // Merges hashed pieces into the tree under its lock. Any thread.
  void merge(std::span<const TreeHashPiece> pieces);
  // Keeps subtrees of bytes written beside the sink for the final hash, which joins
  // them after every run was merged. Any thread.
  void add_beside(std::span<const TreeHashPiece> pieces);

  const std::optional<uint64_t> size;
  const bool verify;
  std::shared_ptr<WriteQueue> queue;
  // Bytes on disk or promised: held at open (with a file sink's basis copies still to
  // run), then added as runs land. Only grows.
  std::atomic<uint64_t> held_count{0};
  // What the part holds on disk.
  HeldMap held_map;
  // Tells the helper threads to stop and the writer that nobody will ask for the final
  // hash: the queue's stop flag, raised by its first failure and by the sink's drop.
  // Any thread, once `queue` is set.
  bool stop_requested() const { return queue->first_failure.stop_requested(); }
  const std::atomic<bool>& stop_flag() const { return queue->first_failure.stop_flag(); }
  void request_stop() { queue->first_failure.request_stop(); }
  // Keeps a background thread's failure as the sink's (the first one wins) and stops
  // the others. Any thread, once `queue` is set.
  void fail(Error e) { queue->first_failure.record(std::move(e)); }
  // Bytes hashed so far (verifying sinks).
  std::atomic<uint64_t> hashed{0};
  std::mutex tree_mu;
  TreeHash tree;  // guarded by tree_mu until the writer takes it for the final hash
  std::vector<TreeHashPiece> beside;  // likewise; see add_beside

 private:
  std::mutex workers_mu_;
  std::condition_variable workers_ended_;
  size_t workers_running_ = 0;  // guarded by workers_mu_
};

// Starts `body` (returning void) on a thread named `name` in `group`, counted as one of
// the sink's running workers until `body` returns or throws, so that the writer can
// wait for the helper and hash threads that the sink owns. Fails with the operating
// system's error; nothing is counted then. The thread that opens the sink.
template <class F>
Status sink_spawn_worker(const std::shared_ptr<SinkShared>& shared, ThreadGroup<void>& group, std::string_view name,
                         F body) {
  shared->worker_began();
  Status started = group.spawn(name, [shared, body = std::move(body)]() mutable {
    struct Ended {
      SinkShared& s;
      ~Ended() { s.worker_ended(); }
    } ended{*shared};
    body();
  });
  if (!started.ok()) shared->worker_ended();
  return started;
}

// Hashes the whole chunks of [start, end) back through `reader`, and the last partial
// one when the range ends the payload, merging each span into the tree. Sets `stopped`
// and returns when `stop` is set first. Fails with the reader's error. Any thread.
Status sink_hash_back(SinkShared& s, const TreeHashReader& reader, uint64_t start, uint64_t end,
                      std::vector<uint8_t>& buffer, bool& stopped);

// How a sink starts its core.
struct SinkCoreOptions {
  // Thread names, at most kThreadNameMax bytes each.
  std::string_view write_thread;
  std::string_view hash_thread;
  std::string_view finish_thread;
  // Hash threads of a verifying sink.
  uint32_t hash_threads = 4;
  // Resume records are saved from open (maybe_save_resume), at most once an interval.
  bool saving = false;
  uint64_t save_interval_ns = 0;
};

// The queue, threads and finish of one sink, owned by it. Used by the receive loop's
// thread.
class SinkCore {
 public:
  // Starts the hash threads (when `shared->verify`) and the writer over the queue of
  // `ends`, which must be shared->queue's. `helpers` are threads already running on
  // `shared`, started with sink_spawn_worker (the file sink's rehash threads): the
  // writer waits for them before the final hash, and the core owns them with the hash
  // threads; if a thread cannot be started they are told to stop and joined before the
  // failure goes back. Fails with the error of a thread start.
  static Result<SinkCore> start(std::shared_ptr<SinkShared> shared, WriteQueueEnds ends,
                                const SinkCoreOptions& options, ThreadGroup<void> helpers = {});

  SinkCore(SinkCore&&) noexcept = default;
  SinkCore& operator=(SinkCore&&) = delete;
  SinkCore(const SinkCore&) = delete;
  SinkCore& operator=(const SinkCore&) = delete;
  // Sets `stop`, flushes the own writer and ends the writer; a writer, finish, helper or
  // hash thread still running (only when nothing drained the core, as for a committed
  // sink) is let go (see sink_core.cc).
  ~SinkCore();

  SinkShared& shared() const { return *shared_; }
  WriteQueue& queue() const { return *shared_->queue; }

  // True once finish has taken the own writer.
  bool finishing() const { return own_writer_ == nullptr; }
  // Writes through the own writer, which must still be there (see finishing). Fails as
  // SinkWriter::sink_queue_write.
  Status write(uint64_t offset, std::span<const uint8_t> bytes) { return own_writer_->sink_queue_write(offset, bytes); }
  // A new writer for one lane. Cannot fail.
  std::unique_ptr<SinkWriter> writer() const { return std::make_unique<SinkWriter>(shared_->queue); }
  uint64_t held_bytes() const { return shared_->held_count.load(std::memory_order_relaxed); }
  std::shared_ptr<const std::atomic<uint64_t>> held_counter() const {
    return std::shared_ptr<const std::atomic<uint64_t>>(shared_, &shared_->held_count);
  }

  // Whether maybe_save_resume should save at `now_ns`: saving is on and the interval has
  // passed since the last save, which is then `now_ns`. A clock below the last save
  // never saves.
  bool save_due(uint64_t now_ns);
  // Whether resume records are saved: as opened, until stop_saving.
  bool saving() const { return saving_; }
  void stop_saving() { saving_ = false; }

  // Takes the own writer and flushes it, sends the end marker and starts the finish
  // thread, which waits for the writer, answers a stored failure as "<part>: <failure>",
  // syncs with `fsync`, and with `verify` answers the writer's hash (or, without a hash
  // channel, unverified_hash). Fails with the flush's failure (no end marker is sent
  // then) or the error of the thread start.
  Status finish(bool verify, bool fsync);
  // The finish thread's result once it has ended, handed over once: the hash, none, or
  // the failure ("finish thread failed" for one that panicked).
  std::optional<FinishResult> poll_finish();

  // For a drop that decides about the part: sets `stop`, flushes the own writer, waits
  // for the writer to write everything queued and for every finish thread to end (their
  // answers are dropped; `stop` cuts their hashing short), then joins the helper and
  // hash threads. No thread of the sink runs afterwards.
  void drain();

 private:
  SinkCore() = default;
  void end_writer() const;

  std::shared_ptr<SinkShared> shared_;
  SinkCoreOptions options_;
  std::unique_ptr<SinkWriter> own_writer_;
  std::optional<Receiver<Result<std::string>>> hash_rx_;
  // The helper and hash threads.
  ThreadGroup<void> workers_;
  std::optional<Thread<void>> writer_thread_;
  std::optional<Thread<std::optional<std::string>>> finish_thread_;
  // Finish threads that a later finish replaced; their answers are not wanted.
  std::vector<Thread<std::optional<std::string>>> earlier_finishes_;
  // Time of the last periodic save; 0 at open.
  uint64_t last_save_ns_ = 0;
  // Once false never true again.
  bool saving_ = false;
};

// A DataSink over a SinkCore: the calls every sink answers alike, so that FileSink and
// TreeSink answer only what differs. Used by the receive loop's thread.
class CoreSink : public DataSink {
 protected:
  // Lets only the sinks' own open construct them.
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // Only through a sink's open: `have` is what have_ranges answers, `resume` the path
  // of the sink's resume record, `stamp` the offer's, kept in the record.
  CoreSink(OpenKey, SinkCore core, std::filesystem::path target, std::filesystem::path resume,
           std::vector<ByteRange> have, std::optional<int64_t> stamp)
      : core_(std::move(core)),
        target_path_(std::move(target)),
        offered_stamp_(stamp),
        resume_path_(std::move(resume)),
        have_(std::move(have)) {}
  CoreSink(const CoreSink&) = delete;
  CoreSink& operator=(const CoreSink&) = delete;

  std::unique_ptr<SinkWriter> writer() final { return core_.writer(); }
  uint64_t held_bytes() const final { return core_.held_bytes(); }
  std::shared_ptr<const std::atomic<uint64_t>> held_counter() const final { return core_.held_counter(); }
  std::vector<ByteRange> have_ranges() const final { return have_; }
  void stop_saving() final { core_.stop_saving(); }
  // SinkCore::finish; the sink names its thread and failures.
  Status finish(bool verify, bool fsync) final { return core_.finish(verify, fsync); }
  // SinkCore::poll_finish.
  std::optional<FinishResult> poll_finish() final { return core_.poll_finish(); }
  std::string path_text() const final;

  // Writes the resume record of what the part holds on disk, or removes it when that
  // is nothing. Fails with save_file's error. The receive loop.
  virtual Status save_resume() = 0;
  // For a drop whose save failed with `full`, a failure for want of room (ENOSPC,
  // EDQUOT): a sink that can gives back the tail of what its part holds on disk and
  // saves the record of the rest. The default answers `full`. Fails with the failure of
  // giving back or of the save. The receive loop, once nothing writes into the part.
  virtual Status save_resume_making_room(Error full) { return full; }

  // The resume record beside the part. Cannot fail; any thread.
  const std::filesystem::path& resume_path() const { return resume_path_; }

 protected:
  ~CoreSink() override = default;

  // For the drop of a sink that is not committed: writes everything queued (see
  // SinkCore::drain), then, when saving is on, a fresh record (on a full disk through
  // save_resume_making_room). Answers whether the part is kept: saving is on, and
  // either the record was saved and something is held (or promised), or the save
  // failed, which leaves the last record saved in place and removes its temporary.
  bool drain_and_save();

  SinkCore core_;
  const std::filesystem::path target_path_;
  const std::optional<int64_t> offered_stamp_;

 private:
  const std::filesystem::path resume_path_;
  const std::vector<ByteRange> have_;
};

}  // namespace tarlume
