// What only a file sink has beside its SinkCore: the part file and basis its threads
// write and read, the basis copies still pending, and the rehash threads that copy delta
// runs from the basis and hash what the part file held before any data arrived.
//
// Every thread holds the sink's shared state through a shared_ptr, never the sink
// itself, so a sink may let a thread run on after it is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/data/sink_core.h"
#include "engine/disk/held_ranges.h"

namespace tarlume {

// FileJob boundaries: no job crosses a multiple of 16 MiB.
inline constexpr uint64_t JOB_PIECE_BYTES = 16 * 1'048'576;
// Copy step, and the buffer of each rehash thread: 4 MiB.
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

// What the threads of one file sink share with the sink. Runs go into the part file
// with positioned writes and are read back from it.
struct FileSinkShared final : SinkShared {
  FileSinkShared(std::filesystem::path part, std::optional<uint64_t> payload_size, bool verify_runs, UniqueFd file);

  // Fails with "write failed at byte <offset>: <error>".
  Status write_run(std::span<const uint8_t> bytes, uint64_t offset) override;
  TreeHashReader disk_reader() override;
  // Fails with "fsync failed: <error>".
  Status sync() override;
  // The BLAKE3 of the whole part file. Fails with "cannot read the file back to check
  // it: <error>", the open's error, or "stopped" once `stop` is set (a drop).
  Result<std::optional<std::string>> unverified_hash() override;

  const std::filesystem::path part_path;
  const UniqueFd part_file;
  // With a plan: the basis, open for reading.
  UniqueFd basis;
  // Basis copies not yet written; shrinks as copy steps land. They enter held_map only
  // once written.
  std::mutex pending_mu;
  std::vector<ByteRange> pending_copies;
  // Jobs sorted by descending start; threads take the last.
  std::mutex jobs_mu;
  std::vector<FileJob> jobs;
  // Called by a rehash thread before each job it takes, with `stop` (tests hold jobs
  // back here).
  std::function<void(const std::atomic<bool>& stop)> job_gate;
  // Called by the writer thread before each run, with `stop` (tests hold the writer
  // back here).
  std::function<void(const std::atomic<bool>& stop)> write_gate;
};

// Takes jobs until none is left or `stop` is set: copies from the basis in 4 MiB steps
// (each step counted as held once written) and hashes what the part file holds. A
// failure is stored ("cannot take bytes from the old file: ..." or "hash failed:
// ..."), sets `stop` and removes the seed file. One of the "tarlume-rehash" threads.
void file_rehash_thread(const std::shared_ptr<FileSinkShared>& shared);

}  // namespace tarlume
