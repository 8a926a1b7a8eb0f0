#include "engine/data/sink_core.h"

#include <unistd.h>

#include <cerrno>

#include <utility>

#include "base/path_text.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// Pieces one run yields: a handful per range edge and power-of-two split.
constexpr size_t kPiecesReserve = 64;
// Pieces a hash thread gathers at most before it merges them.
constexpr size_t kBatchPieces = 16 * kPiecesReserve;

// Joins the subtrees written beside the runs, last: a run's small piece merged after a
// large node of them at the same offset would replace it and leave the rest of the
// node to the read-back. For the same reason a piece is left out where a longer node
// starts already; both hash the same bytes of the file.
void join_beside(TreeHash& tree, std::span<const TreeHashPiece> beside) {
  for (const TreeHashPiece& p : beside) {
    const auto it = tree.pieces.find(p.offset);
    if (it != tree.pieces.end() && it->second.length >= p.length) continue;
    treehash_merge(tree, p);
  }
}

// What the writer thread is given besides the shared state.
struct WriterEnds {
  Receiver<WriteItem> queue_rx;
  std::optional<Sender<WriteItem>> hash_tx;
  Sender<WriteBuffer> free_tx;
  // The one-slot hash channel (verifying sinks).
  std::optional<Sender<Result<std::string>>> hash_result_tx;
};

// Writes queued runs until the end marker, then waits for the helper and hash threads
// and, when verifying, sends the hash of the held prefix (or the stored failure) on
// the hash channel. A write failure is stored, sets `stop` and ends the thread at once.
void sink_write_thread(const std::shared_ptr<SinkShared>& shared, WriterEnds ends) {
  SinkShared& s = *shared;
  for (;;) {
    std::optional<WriteItem> item = ends.queue_rx.recv();
    if (!item || item->end) break;
    if (Status w = s.write_run(item->buffer, item->offset); !w.ok()) {
      s.fail(std::move(w).error());
      // No hash will be asked for: the finish answers the failure now, not once the
      // hash queue has drained. The others end on their own (`stop`, and the hash
      // queue closing with this thread) and the sink joins them.
      s.writes_ended();
      return;
    }
    if (ends.hash_tx) {
      (void)ends.hash_tx->send(std::move(*item));
    } else {
      item->buffer.clear();
      (void)ends.free_tx.send(std::move(item->buffer));
    }
  }
  s.writes_ended();
  // Closing the hash queue lets the hash threads drain it and end; the helpers end
  // with their work, or at their next step once `stop` is set.
  ends.hash_tx.reset();
  s.wait_for_workers();
  if (!ends.hash_result_tx) return;

  if (std::optional<Error> stored = s.queue->first_failure.peek()) {
    (void)ends.hash_result_tx->send(std::move(*stored));
    return;
  }
  if (s.stop_requested()) return;
  const uint64_t n = s.held_map.prefix();
  TreeHash tree;
  std::vector<TreeHashPiece> beside;
  {
    // Every other holder of the tree has ended its work: this thread owns it now.
    std::lock_guard lock(s.tree_mu);
    tree = std::move(s.tree);
    beside = std::move(s.beside);
  }
  join_beside(tree, beside);
  std::vector<uint8_t> buffer;
  buffer.reserve(READ_BACK_STEP_BYTES);
  // Only the contiguous prefix is hashed, so an incomplete payload never yields the
  // sender's hash.
  Result<Blake3Hash> root = treehash_root(tree, n, s.disk_reader(), buffer);
  if (root.ok()) {
    (void)ends.hash_result_tx->send(hex_encode(*root));
  } else {
    (void)ends.hash_result_tx->send(std::move(root).error());
  }
}

// Hashes written runs as subtrees outside the TreeHash lock, recycles their buffers,
// then merges the pieces. The first thread hashes what was held at open before.
void sink_hash_thread(const std::shared_ptr<SinkShared>& shared, bool first, Receiver<WriteItem> hash_rx,
                      Sender<WriteBuffer> free_tx) {
  SinkShared& s = *shared;
  if (first) {
    if (Status held = s.hash_held(); !held.ok()) {
      s.fail(std::move(held).error().context("hash failed"));
      return;
    }
  }
  std::vector<TreeHashPiece> pieces;
  pieces.reserve(kPiecesReserve);
  std::vector<TreeHashPiece> batch;
  batch.reserve(kBatchPieces);
  const auto hash_one = [&](WriteItem& item) {
    // Once stopped nobody asks for the hash: the queue is only emptied, so that the
    // threads of a failed or dropped sink end soon.
    if (!s.stop_requested()) {
      treehash_add(item.offset, item.buffer, s.size, pieces);
      batch.insert(batch.end(), pieces.begin(), pieces.end());
      s.hashed.fetch_add(item.buffer.size(), std::memory_order_relaxed);
    }
    item.buffer.clear();
    (void)free_tx.send(std::move(item.buffer));
  };
  while (std::optional<WriteItem> item = hash_rx.recv()) {
    hash_one(*item);
    // While runs queue up (small scattered runs), merge several under one lock: four
    // threads taking the tree's lock for every 1424-byte run spend their time handing
    // the lock over instead of hashing.
    while (batch.size() + kPiecesReserve <= batch.capacity()) {
      RecvResult<WriteItem> more = hash_rx.try_recv();
      if (!more.ok()) break;
      hash_one(*more.value);
    }
    s.merge(batch);
    batch.clear();
  }
}

// The finish thread's work: the writer's end, the stored failure, sync, the hash.
Result<std::optional<std::string>> sink_finish_thread(SinkShared& s, std::optional<Thread<void>> writer,
                                                      std::optional<Receiver<Result<std::string>>> hash_rx,
                                                      bool verify, bool fsync) {
  if (writer) (void)writer->join();
  if (std::optional<Error> stored = s.queue->first_failure.peek()) return s.queue->failure(std::move(*stored));
  if (fsync) TL_TRY(s.sync());
  if (!verify) return std::optional<std::string>();
  if (!hash_rx) return s.unverified_hash();
  std::optional<Result<std::string>> got = hash_rx->recv();
  if (!got) return Error::msg("hash channel closed");
  if (!got->ok()) return std::move(*got).error();
  return std::optional<std::string>(std::move(*got).value());
}

}  // namespace

void SinkShared::land(uint64_t offset, uint64_t length) {
  held_count.fetch_add(length, std::memory_order_relaxed);
  held_map.insert(offset, offset + length);
}

void SinkShared::worker_began() {
  std::lock_guard lock(workers_mu_);
  ++workers_running_;
}

void SinkShared::worker_ended() {
  std::lock_guard lock(workers_mu_);
  if (--workers_running_ == 0) workers_ended_.notify_all();
}

void SinkShared::wait_for_workers() {
  std::unique_lock lock(workers_mu_);
  workers_ended_.wait(lock, [this] { return workers_running_ == 0; });
}

void SinkShared::merge(std::span<const TreeHashPiece> pieces) {
  std::lock_guard lock(tree_mu);
  for (const TreeHashPiece& p : pieces) treehash_merge(tree, p);
}

void SinkShared::add_beside(std::span<const TreeHashPiece> pieces) {
  std::lock_guard lock(tree_mu);
  beside.insert(beside.end(), pieces.begin(), pieces.end());
}

Status sink_hash_back(SinkShared& s, const TreeHashReader& reader, uint64_t start, uint64_t end,
                      std::vector<uint8_t>& buffer, bool& stopped) {
  const uint64_t lo = (start + kBlake3ChunkLen - 1) / kBlake3ChunkLen * kBlake3ChunkLen;
  const uint64_t hi = s.size && end == *s.size ? end : end / kBlake3ChunkLen * kBlake3ChunkLen;
  if (lo >= hi) return {};
  TreeHashSpans spans(lo, hi, s.size);
  for (TreeHashSpan span; spans.next(span);) {
    if (s.stop_requested()) {
      stopped = true;
      return {};
    }
    TL_ASSIGN(const ChainingValue cv, treehash_read_back(reader, span.offset, span.length, buffer));
    std::lock_guard lock(s.tree_mu);
    treehash_merge(s.tree, span.offset, cv, span.length);
  }
  return {};
}

Result<SinkCore> SinkCore::start(std::shared_ptr<SinkShared> shared, WriteQueueEnds ends,
                                 const SinkCoreOptions& options, ThreadGroup<void> helpers) {
  ThreadGroup<void> workers = std::move(helpers);
  WriterEnds writer_ends{.queue_rx = std::move(ends.queue_rx),
                         .hash_tx = std::nullopt,
                         .free_tx = std::move(ends.free_tx),
                         .hash_result_tx = std::nullopt};
  // A thread that cannot be started leaves the ones already running to stop, and to end
  // with the hash queue, and joins them before the failure goes back.
  const auto abandon = [&](Error e) -> Error {
    shared->request_stop();
    writer_ends.hash_tx.reset();
    (void)workers.join_each();
    return e;
  };
  std::optional<Receiver<Result<std::string>>> hash_rx;
  if (shared->verify) {
    auto [hash_tx, hash_queue_rx] = unbounded_channel<WriteItem>();
    writer_ends.hash_tx = std::move(hash_tx);
    for (uint32_t i = 0; i < options.hash_threads; ++i) {
      Status started = sink_spawn_worker(
          shared, workers, options.hash_thread,
          [shared, first = i == 0, rx = hash_queue_rx, tx = writer_ends.free_tx] {
            sink_hash_thread(shared, first, rx, tx);
          });
      if (!started.ok()) return abandon(std::move(started).error());
    }
    auto [result_tx, result_rx] = bounded_channel<Result<std::string>>(1);
    writer_ends.hash_result_tx = std::move(result_tx);
    hash_rx = std::move(result_rx);
  }
  Result<Thread<void>> writer = spawn_thread(options.write_thread, [shared, e = std::move(writer_ends)]() mutable {
    sink_write_thread(shared, std::move(e));
  });
  if (!writer.ok()) return abandon(std::move(writer).error());

  SinkCore core;
  core.own_writer_ = std::make_unique<SinkWriter>(shared->queue);
  core.shared_ = std::move(shared);
  core.options_ = options;
  core.hash_rx_ = std::move(hash_rx);
  core.workers_ = std::move(workers);
  core.writer_thread_ = std::move(writer).value();
  core.saving_ = options.saving;
  return core;
}

SinkCore::~SinkCore() {
  if (!shared_) return;
  shared_->request_stop();
  own_writer_.reset();
  const bool writer_running = writer_thread_ || finish_thread_;
  if (writer_thread_) {
    end_writer();
    // Only a committed sink still has it here: its runs go to a file already in place.
    release_thread(std::move(*writer_thread_));
  }
  if (writer_running) {
    // They may wait for a writer that is still writing: let go with it.
    workers_.release();
  } else {
    // The writer has ended, so these have, or they do at their next step now that
    // `stop` is set.
    (void)workers_.join_each();
  }
  // Only a committed sink, or one that was never drained, still has them here: nobody
  // polled them, so their answers are not wanted.
  for (Thread<std::optional<std::string>>& t : earlier_finishes_) release_thread(std::move(t));
  if (finish_thread_) release_thread(std::move(*finish_thread_));
}

void SinkCore::end_writer() const { (void)shared_->queue->queue_tx.send(WriteItem{{}, 0, true}); }

bool SinkCore::save_due(uint64_t now_ns) {
  if (!saving_) return false;
  const uint64_t elapsed = now_ns > last_save_ns_ ? now_ns - last_save_ns_ : 0;
  if (elapsed < options_.save_interval_ns) return false;
  last_save_ns_ = now_ns;
  return true;
}

Status SinkCore::finish(bool verify, bool fsync) {
  if (std::unique_ptr<SinkWriter> own = std::move(own_writer_)) TL_TRY(own->flush());
  end_writer();
  std::optional<Thread<void>> writer = std::exchange(writer_thread_, std::nullopt);
  std::optional<Receiver<Result<std::string>>> hash_rx = std::exchange(hash_rx_, std::nullopt);
  TL_ASSIGN(Thread<std::optional<std::string>> thread,
            spawn_thread(options_.finish_thread, [shared = shared_, w = std::move(writer), rx = std::move(hash_rx),
                                                  verify, fsync]() mutable {
              return sink_finish_thread(*shared, std::move(w), std::move(rx), verify, fsync);
            }));
  // Only the latest answer counts, but an earlier finish thread may still hold the
  // writer or read the part, so a drain still waits for it.
  if (finish_thread_) earlier_finishes_.push_back(std::move(*finish_thread_));
  finish_thread_ = std::move(thread);
  return {};
}

std::optional<FinishResult> SinkCore::poll_finish() {
  if (!finish_thread_ || !finish_thread_->finished()) return std::nullopt;
  FinishResult result = finish_thread_->join();
  finish_thread_.reset();
  // The panic stays beneath, with the thread's name and what it threw.
  if (!result.ok() && result.error().holds<ThreadPanic>()) {
    return FinishResult(std::move(result).error().context("finish thread failed"));
  }
  return result;
}

std::string CoreSink::path_text() const { return tarlume::path_text(target_path_); }

bool CoreSink::drain_and_save() {
  core_.drain();
  if (!core_.saving()) return false;
  Status saved = save_resume();
  if (!saved.ok()) {
    const OsFault* fault = saved.error().find<OsFault>();
    if (fault != nullptr && (fault->code() == ENOSPC || fault->code() == EDQUOT)) {
      saved = save_resume_making_room(std::move(saved).error());
    }
  }
  if (!saved.ok()) {
    // Mostly a full disk. The last record saved claims only bytes that were on disk
    // then, so the part stays with it for the next attempt; only a temporary that a
    // killed earlier save left goes.
    std::string tmp = resume_path_.native();
    tmp += ".tmp";
    (void)::unlink(tmp.c_str());
    return true;
  }
  return core_.held_bytes() != 0;
}

void SinkCore::drain() {
  shared_->request_stop();
  own_writer_.reset();
  if (writer_thread_) {
    end_writer();
    (void)writer_thread_->join();
    writer_thread_.reset();
  }
  // Once finish has begun the writer is a finish thread's: the part is judged by what
  // is on disk, so the drain waits for that thread, and with it for the writer to write
  // everything queued. `stop` spares them the hash nobody will ask for.
  for (Thread<std::optional<std::string>>& t : earlier_finishes_) (void)t.join();
  earlier_finishes_.clear();
  if (finish_thread_) {
    (void)finish_thread_->join();
    finish_thread_.reset();
  }
  // The writer has ended, having waited for these unless its write failed; then they
  // stop at their next step, or end with the hash queue.
  (void)workers_.join_each();
}

}  // namespace tarlume
