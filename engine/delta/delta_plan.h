// Keeps the delta plan beside a part file (which runs of the new file an older local copy,
// the basis, already holds) and takes those runs from the basis: cloned by the file
// system where the blocks line up, copied otherwise.
//
// The plan lives in the part file's seed file (seed_path_for) as one compact JSON object.
// A plan that cannot be read, no longer matches the offer or the basis, or breaks the run
// rules is treated as absent and its seed file removed; it is never an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/delta/delta_types.h"
#include "engine/disk/held_ranges.h"

namespace tarlume {

namespace json {
class Fields;
}

// Least block-aligned middle of a run worth cloning: 1 MiB.
inline constexpr uint64_t CLONE_MIN_BYTES = 1'048'576;
// Largest CopyPiece, and the size of each copy worker's buffer: 4 MiB.
inline constexpr uint64_t COPY_PIECE_MAX = 4'194'304;

// A delta plan as stored in the seed file; the fields in their JSON order.
struct Plan {
  // Format version; only 1 is used.
  uint32_t v = 1;
  // Size of the file being received.
  uint64_t size = 0;
  // The sender's modification stamp of the file being received, compared only for
  // equality (a file without a stamp gets no plan).
  int64_t mtime = 0;
  // Path of the basis as the planner resolved it; UTF-8.
  std::string basis;
  // Size of the basis when planned.
  uint64_t basis_size = 0;
  // Modification stamp of the basis when planned (mtime_to_stamp: ns since the epoch).
  uint64_t basis_changed = 0;
  // Runs in ascending order of `at`, not overlapping in the new file.
  std::vector<Reuse> runs;
  bool operator==(const Plan&) const = default;
};

// Keys "at", "from", "len"; an object or an array of the three values. Cannot fail;
// any thread.
void json_fields(json::Fields& f, Reuse& r);
// Keys "v", "size", "mtime", "basis", "basis_size", "basis_changed", "runs"; an object
// or an array of the seven values. Cannot fail; any thread.
void json_fields(json::Fields& f, Plan& p);

// A plan checked against its basis: the basis open for reading (closed with the
// result) and the plan's runs.
struct LoadedPlan {
  UniqueFd basis;
  std::vector<Reuse> runs;
};

// Part-file ranges that now share the basis's blocks, and the runs still to copy.
struct CloneOutcome {
  // [start, end) ranges, in run order.
  std::vector<ByteRange> cloned;
  // Runs to copy byte by byte, ascending by `at`.
  std::vector<Reuse> rest;
};

// One entry of the shared list that basis copy workers take from.
struct CopyPiece {
  uint64_t from = 0;  // offset in the basis
  uint64_t at = 0;    // offset in the part file
  uint64_t len = 0;   // 1..COPY_PIECE_MAX
  bool operator==(const CopyPiece&) const = default;
};

// What several basis_copy_worker threads share. The two descriptors belong to the
// starting code, which keeps them open until every worker has been joined.
struct BasisCopyState {
  int basis = -1;
  int part = -1;
  // Set by the first worker that fails; the others stop before their next piece.
  std::atomic<bool> failed{false};
  std::mutex mu;
  // Taken from the back, so it is kept in descending order of `at` (copy_pieces_for).
  std::vector<CopyPiece> pieces;
};

// Clones `len` bytes of `basis` at `from` into `part` at `at` (FICLONERANGE), or says
// why not. The seam through which tests stand in for the file system.
using CloneRangeFn = std::function<Status(int part, int basis, uint64_t from, uint64_t len, uint64_t at)>;

// The FICLONERANGE ioctl on `part` with `basis` as source. Fails with the system's
// error (EOPNOTSUPP, EXDEV, EINVAL ...). Any thread.
Status clone_range_ioctl(int part, int basis, uint64_t from, uint64_t len, uint64_t at);

// The longest seed file a plan for a file of `size` bytes can have: its fixed fields
// and basis path at their widest and at most one run per byte, at most
// STATE_FILE_MAX_BYTES. Cannot fail; any thread.
uint64_t plan_max_bytes(uint64_t size);

// The plan in the seed file of `part`, when it is version 1 for a file of `size` bytes
// with the stamp `mtime`. A missing or refused file (a link, a second hard link, another
// user's, one longer than plan_max_bytes), bad JSON, a missing or repeated field, trailing text, a value out of range or
// a mismatch all give none. Removes nothing. Any thread.
std::optional<Plan> plan_read(const std::filesystem::path& part, uint64_t size, int64_t mtime);

// The plan as compact JSON, keys in field order. Fails with "path contains invalid UTF-8
// characters" when the basis path is not UTF-8. Any thread.
Result<std::string> plan_encode(const Plan& plan);

// The plan of `part` (plan_read), checked against its basis: still a regular file of
// basis_size bytes with the stamp basis_changed, and runs that are non-empty, ascending,
// not overlapping, within `size` and within the basis. Whenever it gives none it has
// removed the seed file; a plan it gives leaves the seed file in place. Any thread.
std::optional<LoadedPlan> plan_load_checked(const std::filesystem::path& part, uint64_t size, int64_t mtime);

// The parts of `runs` that no range of `held` (sorted, disjoint) covers, each keeping
// its run's pairing of offsets; in run order, ascending within a run. Cannot fail; any
// thread.
std::vector<Reuse> runs_minus_ranges(std::span<const Reuse> runs, std::span<const ByteRange> held);

// Clones the block-aligned middle of every run whose offsets agree modulo the part
// file's block size and whose middle is at least CLONE_MIN_BYTES; the unaligned heads
// and tails and every other run are left in `rest`. After the first failed clone no
// further clone is tried and the remaining runs go whole into `rest`. Cannot fail (a
// failed clone only means copying); any thread.
CloneOutcome runs_clone_aligned(int basis, int part, std::vector<Reuse> runs);
CloneOutcome runs_clone_aligned(int basis, int part, std::vector<Reuse> runs, const CloneRangeFn& clone);

// The `rest` runs cut into pieces of at most COPY_PIECE_MAX bytes from each run's start,
// listed in reverse so that taking from the back yields ascending offsets. Cannot fail;
// any thread.
std::vector<CopyPiece> copy_pieces_for(std::span<const Reuse> rest);

// Body of one copying thread: takes pieces from the back of the shared list and copies
// each from the basis into the part file through one COPY_PIECE_MAX buffer. Returns
// success when the list is empty or another worker has failed. Fails with the read or
// write error that stopped it ("failed to fill whole buffer" for a basis that ends
// early), after setting `failed`. A thread of the starting code's own.
Status basis_copy_worker(BasisCopyState& state);

// The stamp, or the failure "the old file has no modification time". Any thread.
Result<uint64_t> basis_mtime_required(std::optional<uint64_t> stamp);

// Success for a success; otherwise the error under "cannot write beside " + the part path
// as text. Any thread.
Status error_cannot_write_beside(Status written, const std::filesystem::path& part);

}  // namespace tarlume
