/*
 * Checks a stored plan against the file it names and moves the planned runs from that basis into
 * the part file. plan_load_checked yields an open basis and validated runs; runs_minus_ranges can
 * take away what is already held, runs_clone_aligned shares whole blocks and returns the
 * remainder, and copy_pieces_for cuts that into the pieces that basis_copy_worker threads drain.
 * The run arithmetic after loading has no overflow checks of its own and relies on runs_fit.
 */
#include "engine/delta/delta_plan.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fatal.h"
#include "base/file_io.h"
#include "base/json_fields.h"
#include "base/path_text.h"
#include "engine/disk/part_file.h"

namespace tarlume {
namespace {

// Used when the part file's block size cannot be read.
constexpr uint64_t kDefaultBlock = 4096;
// A reported block size below this counts as this.
constexpr uint64_t kLeastBlock = 512;

// The stamp is optional so that a file can be described even when its time gives none;
// plan_load_checked then refuses it.
struct BasisStat {
  bool regular = false;
  uint64_t size = 0;
  std::optional<uint64_t> stamp;
};

// statx on the descriptor itself, plain fstat where the kernel has no statx.
std::optional<BasisStat> stat_fd(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME, &sx) == 0) {
    return BasisStat{S_ISREG(sx.stx_mode), sx.stx_size, mtime_to_stamp(sx.stx_mtime)};
  }
  if (errno != ENOSYS) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return BasisStat{S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size),
                   mtime_to_stamp(Result<struct timespec>(st.st_mtim))};
}

uint64_t block_size_of(int fd) {
  uint64_t b = 0;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0) {
    b = sx.stx_blksize;
  } else {
    struct stat st {};
    if (errno != ENOSYS || ::fstat(fd, &st) != 0) return kDefaultBlock;
    b = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 0;
  }
  // The floor also covers a reported size of 0, which would otherwise be a division by zero in
  // runs_clone_aligned.
  return std::max(b, kLeastBlock);
}

// `floor` is the end of the previous run, so runs may touch but not overlap or go backwards in the
// new file. `from` has no such order: two runs may take the same basis bytes.
bool runs_fit(const Plan& plan) {
  uint64_t floor = 0;
  for (const Reuse& r : plan.runs) {
    uint64_t end = 0;
    uint64_t basis_end = 0;
    if (r.len == 0 || r.at < floor) return false;
    // Checked addition comes first, because a huge `at` plus `len` could wrap to a small end that
    // passes the size test.
    if (__builtin_add_overflow(r.at, r.len, &end) || end > plan.size) return false;
    if (__builtin_add_overflow(r.from, r.len, &basis_end) || basis_end > plan.basis_size) return false;
    floor = end;
  }
  return true;
}

}  // namespace

void json_fields(json::Fields& f, Reuse& r) {
  f.name("Reuse");
  f.required("at", r.at);
  f.required("from", r.from);
  f.required("len", r.len);
}

// The same field list serves json::read in plan_read and json::to_text in plan_encode, so a key
// changed here changes both directions, and plans already on disk stop loading.
void json_fields(json::Fields& f, Plan& p) {
  f.name("Plan");
  f.required("v", p.v);
  f.required("size", p.size);
  f.required("mtime", p.mtime);
  f.required("basis", p.basis);
  f.required("basis_size", p.basis_size);
  f.required("basis_changed", p.basis_changed);
  f.required("runs", p.runs);
}

Status clone_range_ioctl(int part, int basis, uint64_t from, uint64_t len, uint64_t at) {
  struct file_clone_range range {};
  // To the kernel a source length of 0 means up to the end of the source; runs_clone_aligned never
  // asks for less than CLONE_MIN_BYTES.
  range.src_fd = basis;
  range.src_offset = from;
  range.src_length = len;
  range.dest_offset = at;
  if (::ioctl(part, FICLONERANGE, &range) != 0) return Error::last_os();
  return {};
}

uint64_t plan_max_bytes(uint64_t size) {
  // The fixed keys with every number at its widest, and a basis path of PATH_MAX
  // bytes each written as a six-byte escape.
  constexpr uint64_t kHead = 512 + 6 * 4096;
  // {"at":..,"from":..,"len":..}, with a comma.
  constexpr uint64_t kRun = 84;
  return state_file_bound(kHead, size, kRun);
}

std::optional<Plan> plan_read(const std::filesystem::path& part, uint64_t size, int64_t mtime) {
  const Result<std::string> text = part_side_file_open(seed_path_for(part), plan_max_bytes(size));
  if (!text.ok()) return std::nullopt;
  Plan plan;
  if (!json::read(*text, plan).ok()) return std::nullopt;
  // Ties the plan to this very offer. The runs and the basis are not looked at here; that is left
  // to plan_load_checked.
  if (plan.v != 1 || plan.size != size || plan.mtime != mtime) return std::nullopt;
  return plan;
}

Result<std::string> plan_encode(const Plan& plan) {
  if (lossy_utf8(plan.basis) != plan.basis) return Error::msg("path contains invalid UTF-8 characters");
  return json::to_text(plan);
}

std::optional<LoadedPlan> plan_load_checked(const std::filesystem::path& part, uint64_t size, int64_t mtime) {
  // The checks sit in a lambda so that every refusal comes out at one place, where the seed file
  // is removed.
  std::optional<LoadedPlan> out = [&]() -> std::optional<LoadedPlan> {
    std::optional<Plan> plan = plan_read(part, size, mtime);
    if (!plan) return std::nullopt;
    // open() would stop at a NUL and read some other file.
    if (plan->basis.find('\0') != std::string::npos) return std::nullopt;
    // Links are followed: the planner resolved the path, and the basis is only read.
    UniqueFd basis(::open(plan->basis.c_str(), O_RDONLY | O_CLOEXEC));
    if (!basis) return std::nullopt;
    // Examines the open descriptor rather than the path, so the file checked is the one later
    // read, even if the path is replaced meanwhile.
    const std::optional<BasisStat> st = stat_fd(basis.get());
    if (!st || !st->regular || st->size != plan->basis_size) return std::nullopt;
    if (!st->stamp || *st->stamp != plan->basis_changed) return std::nullopt;
    // Comes after the size comparison, so basis_size is known to be the real size when the runs
    // are held against it.
    if (!runs_fit(*plan)) return std::nullopt;
    return LoadedPlan{std::move(basis), std::move(plan->runs)};
  }();
  if (!out) seed_file_remove(part);
  return out;
}

std::vector<Reuse> runs_minus_ranges(std::span<const Reuse> runs, std::span<const ByteRange> held) {
  std::vector<Reuse> out;
  out.reserve(runs.size());
  for (const Reuse& r : runs) {
    const uint64_t end = r.at + r.len;
    // Finds the first held range ending after the run's start; one that ends exactly there covers
    // nothing of it. Searching by end works because sorted, disjoint ranges have ascending ends
    // too.
    auto it = std::upper_bound(held.begin(), held.end(), r.at,
                               [](uint64_t at, const ByteRange& h) { return at < h.second; });
    uint64_t c = r.at;
    const auto emit = [&](uint64_t stop) { out.push_back(Reuse{c, r.from + (c - r.at), stop - c}); };
    // `c` is the first byte not yet dealt with. A run at 100 from 500 of length 100, with [120,
    // 150) and [180, 220) held, leaves 100 from 500 of length 20 and 150 from 550 of length 30;
    // `c` is then 220, past the end, so nothing follows.
    for (; it != held.end() && it->first < end; ++it) {
      if (c < it->first) emit(it->first);
      c = std::max(c, it->second);
    }
    if (c < end) emit(end);
  }
  return out;
}

CloneOutcome runs_clone_aligned(int basis, int part, std::vector<Reuse> runs) {
  return runs_clone_aligned(basis, part, std::move(runs), clone_range_ioctl);
}

CloneOutcome runs_clone_aligned(int basis, int part, std::vector<Reuse> runs, const CloneRangeFn& clone) {
  const uint64_t b = block_size_of(part);
  CloneOutcome out;
  out.rest.reserve(runs.size());
  // One failure says enough: no cloning here, or basis and part on different file
  // systems; further calls would only fail the same way.
  bool enabled = true;
  for (const Reuse& r : runs) {
    // With 4096-byte blocks, a run at 5000 from 13192 of 2,000,000 bytes has a head of 3192 and a
    // tail of 2056. The middle is 8192 to 2,002,944, and its source starts at 16384, also on a
    // block boundary.
    const uint64_t head = r.at % b == 0 ? 0 : b - r.at % b;
    const uint64_t tail = (r.at + r.len) % b;
    const uint64_t s = r.at + head;
    const uint64_t t = r.at + r.len - tail;
    // A run inside a single block has `s` beyond `t`, so `t >= s` must be tested before the
    // unsigned subtraction, which would wrap to a huge length.
    const bool suitable = r.at % b == r.from % b && t >= s && t - s >= CLONE_MIN_BYTES;
    if (suitable && enabled && !clone(part, basis, r.from + head, t - s, s).ok()) enabled = false;
    // Reads `enabled` again because the clone just above may have cleared it; that run then goes
    // whole into `rest`.
    if (suitable && enabled) {
      out.cloned.emplace_back(s, t);
      if (head > 0) out.rest.push_back(Reuse{r.at, r.from, head});
      if (tail > 0) out.rest.push_back(Reuse{t, r.from + (t - r.at), tail});
    } else {
      out.rest.push_back(r);
    }
  }
  return out;
}

std::vector<CopyPiece> copy_pieces_for(std::span<const Reuse> rest) {
  std::vector<CopyPiece> out;
  for (const Reuse& r : rest) {
    // A run of 10 MiB becomes pieces of 4, 4 and 2 MiB; `from` and `at` advance together, so each
    // piece keeps the run's pairing.
    for (uint64_t done = 0; done < r.len; done += COPY_PIECE_MAX) {
      out.push_back(CopyPiece{r.from + done, r.at + done, std::min(COPY_PIECE_MAX, r.len - done)});
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status basis_copy_worker(BasisCopyState& state) {
  std::vector<uint8_t> buffer(COPY_PIECE_MAX);
  for (;;) {
    if (state.failed.load(std::memory_order_acquire)) return {};
    CopyPiece piece;
    {
      // The lock covers only the taking of a piece, so reads and writes of different workers run
      // side by side.
      std::lock_guard lock(state.mu);
      if (state.pieces.empty()) return {};
      piece = state.pieces.back();
      state.pieces.pop_back();
    }
    if (piece.len > COPY_PIECE_MAX) fatal("basis_copy_worker: piece longer than COPY_PIECE_MAX");
    const std::span<uint8_t> bytes = std::span(buffer).first(piece.len);
    // Each call is given its offset, so the workers can share both descriptors without a common
    // file position.
    Status moved = pread_exact(state.basis, bytes, piece.from);
    if (moved.ok()) moved = pwrite_all(state.part, bytes, piece.at);
    if (!moved.ok()) {
      // The failed piece is not put back in the list, so its range of the part file must not be
      // counted as copied.
      state.failed.store(true, std::memory_order_release);
      return moved;
    }
  }
}

Result<uint64_t> basis_mtime_required(std::optional<uint64_t> stamp) {
  // plan_load_checked refuses a basis without a stamp, so a plan for such a file would not load
  // while that lasts.
  if (!stamp) return Error::msg("the old file has no modification time");
  return *stamp;
}

Status error_cannot_write_beside(Status written, const std::filesystem::path& part) {
  if (written.ok()) return {};
  return std::move(written).error().context("cannot write beside " + path_text(part));
}

}  // namespace tarlume
