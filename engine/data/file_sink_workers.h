// Runs the disk and hashing work of one file sink on threads of its own: the writer
// that writes queued runs and finally puts the whole-file hash together, the hash
// threads that hash written runs as subtrees, and the rehash threads that copy delta
// runs from the basis and hash what the part file held before any data arrived.
//
// Every thread holds the sink's shared state through a shared_ptr, never the sink
// itself, so a sink may let a thread run on after it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/data/data_sink.h"
#include "engine/disk/held_ranges.h"
#include "engine/treehash/treehash.h"

namespace tarlume {

// FileJob boundaries: no job crosses a multiple of 16 MiB.
inline constexpr uint64_t JOB_PIECE_BYTES = 16 * 1'048'576;
// Copy and read-back step, and the buffer of each rehash thread: 4 MiB.
inline constexpr uint64_t COPY_STEP_BYTES = 4 * 1'048'576;
// Hash threads of a verifying sink.
inline constexpr uint32_t FILE_HASH_THREADS = 4;
// Rehash threads at most.
inline constexpr uint32_t MAX_REHASH_THREADS = 8;

// A unit of rehash-thread work.
struct FileJob {
  enum class Kind {
    Rehash,  // hash bytes already in the part file
    Copy,    // copy bytes from the basis, then hash them
  };
  Kind kind = Kind::Rehash;
  uint64_t from = 0;  // Copy: basis offset of `start`
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const FileJob&) const = default;
};

// The jobs for [start, end) cut at multiples of JOB_PIECE_BYTES, in ascending order;
// a Copy job's `from` follows its start. Cannot fail; any thread.
void file_jobs_cut(FileJob::Kind kind, uint64_t start, uint64_t end, uint64_t from, std::vector<FileJob>& out);

// What the threads of one file sink share with the sink.
struct FileSinkShared {
  std::filesystem::path part_path;
  // The offered size: the TreeHash's total.
  std::optional<uint64_t> size;
  bool verify = false;
  UniqueFd part_file;
  // With a plan: the basis, open for reading.
  UniqueFd basis;
  std::shared_ptr<WriteQueue> queue;
  // Bytes in the part file: held at open, then added as runs and copies land. Only grows.
  std::atomic<uint64_t> held_count{0};
  // What the part file holds on disk. Basis copies enter it only once written.
  HeldMap held_map;
  // Basis copies not yet written; shrinks as copy steps land.
  std::mutex pending_mu;
  std::vector<ByteRange> pending_copies;
  // Tells the rehash threads to stop; set by a failure and by the sink's drop.
  std::atomic<bool> stop{false};
  // Bytes hashed so far (verifying sinks).
  std::atomic<uint64_t> hashed{0};
  std::mutex tree_mu;
  TreeHash tree;
  // Jobs sorted by descending start; threads take the last.
  std::mutex jobs_mu;
  std::vector<FileJob> jobs;
  // Called by a rehash thread before each job it takes (tests hold jobs back here).
  std::function<void()> job_gate;
};

// What the writer thread is given besides the shared state.
// The thread groups come first: members go in reverse order, so the hash queue is
// closed before the hash threads are joined.
struct WriterEnds {
  ThreadGroup<void> rehash_threads;
  ThreadGroup<void> hash_threads;
  Receiver<WriteItem> queue_rx;
  std::optional<Sender<WriteItem>> hash_tx;
  Sender<WriteBuffer> free_tx;
  // The one-slot hash channel (verifying sinks).
  std::optional<Sender<Result<std::string>>> hash_result_tx;
};

// Writes queued runs until the end marker, then waits for the rehash and hash threads
// and, when verifying, sends the whole-file hash (or the stored failure) on the hash
// channel. A write failure is stored as "write failed at byte N: <error>" and sets
// `stop`. The "tarlume-write" thread.
void file_write_thread(const std::shared_ptr<FileSinkShared>& shared, WriterEnds ends);

// Hashes written runs as subtrees outside the TreeHash lock, recycles their buffers,
// then merges the pieces. One of the "tarlume-hash" threads.
void file_hash_thread(const std::shared_ptr<FileSinkShared>& shared, Receiver<WriteItem> hash_rx,
                      Sender<WriteBuffer> free_tx);

// Takes jobs until none is left or `stop` is set: copies from the basis in 4 MiB steps
// (each step counted as held once written) and hashes what the part file holds. A
// failure is stored ("cannot take bytes from the old file: ..." or "hash failed:
// ..."), sets `stop` and removes the seed file. One of the "tarlume-rehash" threads.
void file_rehash_thread(const std::shared_ptr<FileSinkShared>& shared);

}  // namespace tarlume
