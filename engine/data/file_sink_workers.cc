#include "engine/data/file_sink_workers.h"

#include <algorithm>
#include <string>

#include "base/file_io.h"
#include "engine/disk/part_file.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// Pieces one run or step yields: a handful per range edge and power-of-two split.
constexpr size_t kPiecesReserve = 64;
// Pieces a hash thread gathers at most before it merges them.
constexpr size_t kBatchPieces = 16 * kPiecesReserve;

void merge_pieces(FileSinkShared& s, const std::vector<TreeHashPiece>& pieces) {
  std::lock_guard lock(s.tree_mu);
  for (const TreeHashPiece& p : pieces) treehash_merge(s.tree, p);
}

TreeHashReader part_reader(int fd) {
  return [fd](uint64_t offset, std::span<uint8_t> out) { return pread_exact(fd, out, offset); };
}

// Copies [start, end) from the basis in steps aligned to multiples of COPY_STEP_BYTES of
// the part file. `stopped` tells a stop from success; the range not yet copied stays in
// pending_copies either way.
Status copy_job(FileSinkShared& s, const FileJob& job, std::vector<uint8_t>& buffer,
                std::vector<TreeHashPiece>& pieces, bool& stopped) {
  for (uint64_t x = job.start; x < job.end;) {
    if (s.stop.load(std::memory_order_acquire)) {
      stopped = true;
      return {};
    }
    const uint64_t y = std::min(job.end, (x & ~(COPY_STEP_BYTES - 1)) + COPY_STEP_BYTES);
    const std::span<uint8_t> bytes = std::span(buffer).first(y - x);
    Status moved = pread_exact(s.basis.get(), bytes, job.from + (x - job.start));
    if (moved.ok()) moved = pwrite_all(s.part_file.get(), bytes, x);
    if (!moved.ok()) return Error::msg("cannot take bytes from the old file: " + moved.error().text());
    // Held only now that the bytes are on disk: a resume record written from here on may
    // claim them, and one written before could not.
    s.held_count.fetch_add(y - x, std::memory_order_relaxed);
    s.held_map.insert(x, y);
    {
      std::lock_guard lock(s.pending_mu);
      ranges_remove(s.pending_copies, x, y);
    }
    if (s.verify) {
      treehash_add(x, bytes, s.size, pieces);
      merge_pieces(s, pieces);
    }
    x = y;
  }
  return {};
}

// Hashes the whole chunks of [start, end) from the part file (and the last partial one
// when the range ends the file).
Status rehash_job(FileSinkShared& s, const FileJob& job, std::vector<uint8_t>& buffer, bool& stopped) {
  const uint64_t lo = (job.start + kBlake3ChunkLen - 1) / kBlake3ChunkLen * kBlake3ChunkLen;
  const uint64_t hi = s.size && job.end == *s.size ? job.end : job.end / kBlake3ChunkLen * kBlake3ChunkLen;
  if (lo >= hi) return {};
  const TreeHashReader reader = part_reader(s.part_file.get());
  TreeHashSpans spans(lo, hi, s.size);
  for (TreeHashSpan span; spans.next(span);) {
    if (s.stop.load(std::memory_order_acquire)) {
      stopped = true;
      return {};
    }
    Result<ChainingValue> cv = treehash_read_back(reader, span.offset, span.length, buffer);
    if (!cv.ok()) return Error::msg("hash failed: " + cv.error().text());
    std::lock_guard lock(s.tree_mu);
    treehash_merge(s.tree, span.offset, *cv, span.length);
  }
  return {};
}

}  // namespace

void file_jobs_cut(FileJob::Kind kind, uint64_t start, uint64_t end, uint64_t from, std::vector<FileJob>& out) {
  for (uint64_t a = start; a < end;) {
    const uint64_t next = (a / JOB_PIECE_BYTES + 1) * JOB_PIECE_BYTES;
    const uint64_t b = std::min(end, next);
    out.push_back(FileJob{kind, kind == FileJob::Kind::Copy ? from + (a - start) : 0, a, b});
    a = b;
  }
}

void file_write_thread(const std::shared_ptr<FileSinkShared>& shared, WriterEnds ends) {
  FileSinkShared& s = *shared;
  const int fd = s.part_file.get();
  bool failed = false;
  for (;;) {
    std::optional<WriteItem> item = ends.queue_rx.recv();
    if (!item || item->end) break;
    const uint64_t len = item->buffer.size();
    if (Status w = pwrite_all(fd, item->buffer, item->offset); !w.ok()) {
      s.queue->set_error("write failed at byte " + std::to_string(item->offset) + ": " + w.error().text());
      s.stop.store(true, std::memory_order_release);
      failed = true;
      break;
    }
    // Counted before it enters the map, so held_bytes may run a moment ahead.
    s.held_count.fetch_add(len, std::memory_order_relaxed);
    s.held_map.insert(item->offset, item->offset + len);
    if (ends.hash_tx) {
      (void)ends.hash_tx->send(std::move(*item));
    } else {
      item->buffer.clear();
      (void)ends.free_tx.send(std::move(item->buffer));
    }
  }
  // Closing the hash queue lets the hash threads drain it and end; the rehash threads
  // end with their jobs, or at their next step once `stop` is set.
  ends.hash_tx.reset();
  (void)ends.rehash_threads.join_each();
  (void)ends.hash_threads.join_each();
  if (failed || !ends.hash_result_tx) return;

  if (std::optional<std::string> stored = s.queue->error_text()) {
    (void)ends.hash_result_tx->send(Error::msg(std::move(*stored)));
    return;
  }
  if (s.stop.load(std::memory_order_acquire)) return;
  const uint64_t n = s.held_map.prefix();
  TreeHash tree;
  {
    // Every other holder of the tree has been joined: this thread owns it now.
    std::lock_guard lock(s.tree_mu);
    tree = std::move(s.tree);
  }
  std::vector<uint8_t> buffer;
  buffer.reserve(COPY_STEP_BYTES);
  // Only the contiguous prefix is hashed, so an incomplete file never yields the
  // sender's hash.
  Result<Blake3Hash> root = treehash_root(tree, n, part_reader(fd), buffer);
  if (root.ok()) {
    (void)ends.hash_result_tx->send(hex_encode(*root));
  } else {
    (void)ends.hash_result_tx->send(std::move(root).error());
  }
}

void file_hash_thread(const std::shared_ptr<FileSinkShared>& shared, Receiver<WriteItem> hash_rx,
                      Sender<WriteBuffer> free_tx) {
  FileSinkShared& s = *shared;
  std::vector<TreeHashPiece> pieces;
  pieces.reserve(kPiecesReserve);
  std::vector<TreeHashPiece> batch;
  batch.reserve(kBatchPieces);
  const auto hash_one = [&](WriteItem& item) {
    treehash_add(item.offset, item.buffer, s.size, pieces);
    batch.insert(batch.end(), pieces.begin(), pieces.end());
    s.hashed.fetch_add(item.buffer.size(), std::memory_order_relaxed);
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
    std::lock_guard lock(s.tree_mu);
    for (const TreeHashPiece& p : batch) treehash_merge(s.tree, p);
    batch.clear();
  }
}

void file_rehash_thread(const std::shared_ptr<FileSinkShared>& shared) {
  FileSinkShared& s = *shared;
  std::vector<uint8_t> buffer(COPY_STEP_BYTES);
  std::vector<TreeHashPiece> pieces;
  pieces.reserve(kPiecesReserve);
  while (!s.stop.load(std::memory_order_acquire)) {
    FileJob job;
    {
      std::lock_guard lock(s.jobs_mu);
      if (s.jobs.empty()) return;
      job = s.jobs.back();
      s.jobs.pop_back();
    }
    if (s.job_gate) s.job_gate();
    bool stopped = false;
    Status done = job.kind == FileJob::Kind::Copy ? copy_job(s, job, buffer, pieces, stopped)
                                                  : rehash_job(s, job, buffer, stopped);
    if (stopped) return;
    if (!done.ok()) {
      s.queue->set_error(done.error().text());
      s.stop.store(true, std::memory_order_release);
      // The plan led to a failure once; the next attempt fetches those bytes instead.
      seed_file_remove(s.part_path);
      return;
    }
    if (s.verify) s.hashed.fetch_add(job.end - job.start, std::memory_order_relaxed);
  }
}

}  // namespace tarlume
