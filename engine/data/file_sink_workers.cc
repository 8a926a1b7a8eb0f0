#include "engine/data/file_sink_workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/file_io.h"
#include "blake3.h"
#include "engine/disk/part_file.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// Pieces one copy step yields: a handful per range edge and power-of-two split.
constexpr size_t kPiecesReserve = 64;
// Read size of the whole-file read-back.
constexpr size_t kReadBackStep = 65'536;

TreeHashReader part_reader(int fd) {
  return [fd](uint64_t offset, std::span<uint8_t> out) { return pread_exact(fd, out, offset); };
}

// Copies [start, end) from the basis in steps aligned to multiples of COPY_STEP_BYTES of
// the part file. `stopped` tells a stop from success; the range not yet copied stays in
// pending_copies either way.
Status copy_job(FileSinkShared& s, const FileJob& job, std::vector<uint8_t>& buffer,
                std::vector<TreeHashPiece>& pieces, bool& stopped) {
  for (uint64_t x = job.start; x < job.end;) {
    if (s.stop_requested()) {
      stopped = true;
      return {};
    }
    const uint64_t y = std::min(job.end, (x & ~(COPY_STEP_BYTES - 1)) + COPY_STEP_BYTES);
    const std::span<uint8_t> bytes = std::span(buffer).first(y - x);
    Status moved = pread_exact(s.basis.get(), bytes, job.from + (x - job.start));
    if (moved.ok()) moved = pwrite_all(s.part_file.get(), bytes, x);
    if (!moved.ok()) return std::move(moved).context("cannot take bytes from the old file");
    // No longer promised, then in the held map, now that the bytes are on disk: a
    // resume record written before could not claim them, and once they are in the map
    // every record does. held_count counted them at open already.
    {
      std::lock_guard lock(s.pending_mu);
      ranges_remove(s.pending_copies, x, y);
    }
    s.held_map.insert(x, y);
    if (s.verify) {
      treehash_add(x, bytes, s.size, pieces);
      s.merge(pieces);
    }
    x = y;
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

FileSinkShared::FileSinkShared(std::filesystem::path part, std::optional<uint64_t> payload_size, bool verify_runs,
                               UniqueFd file)
    : SinkShared(payload_size, verify_runs), part_path(std::move(part)), part_file(std::move(file)) {}

Status FileSinkShared::write_run(std::span<const uint8_t> bytes, uint64_t offset) {
  if (write_gate) write_gate(stop_flag());
  if (Status w = pwrite_all(part_file.get(), bytes, offset); !w.ok()) {
    return std::move(w).context("write failed at byte " + std::to_string(offset));
  }
  land(offset, bytes.size());
  return {};
}

TreeHashReader FileSinkShared::disk_reader() { return part_reader(part_file.get()); }

Status FileSinkShared::sync() { return fsync_retry(part_file.get()).context("fsync failed"); }

Result<std::optional<std::string>> FileSinkShared::unverified_hash() {
  const UniqueFd fd(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::last_os();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<uint8_t> buffer(kReadBackStep);
  for (;;) {
    // A drop waits for this thread, and nobody wants its answer then.
    if (stop_requested()) return Error::msg("stopped");
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os().context("cannot read the file back to check it");
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<size_t>(n));
  }
  Blake3Hash out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return std::optional<std::string>(hex_encode(out));
}

void file_rehash_thread(const std::shared_ptr<FileSinkShared>& shared) {
  FileSinkShared& s = *shared;
  std::vector<uint8_t> buffer(COPY_STEP_BYTES);
  std::vector<TreeHashPiece> pieces;
  pieces.reserve(kPiecesReserve);
  const TreeHashReader reader = s.disk_reader();
  while (!s.stop_requested()) {
    FileJob job;
    {
      std::lock_guard lock(s.jobs_mu);
      if (s.jobs.empty()) return;
      job = s.jobs.back();
      s.jobs.pop_back();
    }
    if (s.job_gate) s.job_gate(s.stop_flag());
    bool stopped = false;
    Status done = job.kind == FileJob::Kind::Copy
                      ? copy_job(s, job, buffer, pieces, stopped)
                      : sink_hash_back(s, reader, job.start, job.end, buffer, stopped).context("hash failed");
    if (stopped) return;
    if (!done.ok()) {
      s.fail(std::move(done).error());
      // The plan led to a failure once; the next attempt fetches those bytes instead.
      seed_file_remove(s.part_path);
      return;
    }
    if (s.verify) s.hashed.fetch_add(job.end - job.start, std::memory_order_relaxed);
  }
}

}  // namespace tarlume
