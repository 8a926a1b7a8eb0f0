#include "engine/data/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/atomic_file.h"
#include "base/dir_handle.h"
#include "base/file_io.h"
#include "base/path_text.h"
#include "engine/data/file_sink_workers.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/sys/cpu_budget.h"

namespace tarlume {
namespace {

// Names of the file sink's threads.
constexpr SinkCoreOptions kFileSinkThreads{.write_thread = "tarlume-write",
                                           .hash_thread = "tarlume-hash",
                                           .finish_thread = "tarlume-finish",
                                           .hash_threads = FILE_HASH_THREADS};

Status preallocate(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Error::os(EFBIG);
  if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return {};
  // No fallocate here (or a length of 0, which it refuses): set the length instead.
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return {};
}

// A part file must never carry set-user, set-group or sticky bits: it is ours, and an
// earlier version of it may have been given them.
Status drop_special_bits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os();
  if ((st.st_mode & 07000) == 0) return {};
  if (::fchmod(fd, st.st_mode & 0777) != 0) return Error::last_os();
  return {};
}

}  // namespace

Result<std::unique_ptr<FileSink>> FileSink::open(const std::filesystem::path& target, std::optional<uint64_t> size,
                                                 bool verify, std::optional<int64_t> stamp, bool resume,
                                                 FileSinkOptions options) {
  TL_ASSIGN(std::filesystem::path part, part_path_for(target));
  std::filesystem::path resume_path = resume_path_for(part);

  std::optional<ResumeState> state;
  if (resume && size) state = resume_state_load(part, resume_path, *size, stamp);

  const std::string create_phrase = "cannot create " + tarlume::path_text(part);
  // Locked before anything beside it changes: a second transfer on this target fails
  // here and leaves the first one's files as they are.
  Result<OpenPartFile> opened =
      part_file_open_existing(part, state && !state->ranges.empty(), PartLock::kExclusive);
  if (!opened.ok()) {
    if (opened.error().holds<PartInUse>()) return Error::make<PartInUse>(tarlume::path_text(target));
    return std::move(opened).error().context(create_phrase);
  }
  // A reused part still holds every byte its record claims, so the record stays until
  // the first save replaces it: a crash before then keeps the earlier progress. Any
  // other record describes a part that is gone.
  if (!opened->resumed) (void)::unlink(resume_path.c_str());
  if (Status plain = drop_special_bits(opened->file.get()); !plain.ok()) {
    return std::move(plain).error().context(create_phrase);
  }
  const std::vector<ByteRange> held = opened->resumed ? std::move(state->ranges) : std::vector<ByteRange>();

  auto shared = std::make_shared<FileSinkShared>(part, size, verify, std::move(opened->file));
  shared->job_gate = std::move(options.job_gate);
  shared->write_gate = std::move(options.write_gate);
  const int fd = shared->part_file.get();

  std::optional<LoadedPlan> plan;
  if (resume && size && stamp) {
    plan = plan_load_checked(part, *size, *stamp);
  } else {
    seed_file_remove(part);
  }
  std::vector<ByteRange> present = held;
  std::vector<Reuse> to_copy;
  if (plan) {
    CloneOutcome outcome = runs_clone_aligned(plan->basis.get(), fd, runs_minus_ranges(plan->runs, held),
                                              options.clone_range);
    present.insert(present.end(), outcome.cloned.begin(), outcome.cloned.end());
    to_copy = std::move(outcome.rest);
    shared->basis = std::move(plan->basis);
  }

  if (size) {
    if (Status sized = preallocate(fd, *size); !sized.ok()) {
      return std::move(sized).error().context("cannot size " + tarlume::path_text(part));
    }
  }

  WriteQueueEnds ends = write_queue_new(part, {.buffer_wait = options.buffer_wait});
  shared->queue = ends.queue;
  for (const auto& [start, end] : present) shared->held_map.insert(start, end);
  for (const Reuse& r : to_copy) shared->pending_copies.emplace_back(r.at, r.at + r.len);
  std::sort(shared->pending_copies.begin(), shared->pending_copies.end());

  std::vector<ByteRange> have = held;
  if (plan) {
    // The sender skips what the basis copy will supply, although the part file does
    // not hold it yet.
    RangeMap promised;
    for (const auto& [start, end] : present) range_map_insert(promised, start, end);
    for (const auto& [start, end] : shared->pending_copies) range_map_insert(promised, start, end);
    have = range_map_to_list(promised);
  }
  // Promised copies count as held from the start: progress shows them, and a drop
  // before they ran keeps the part file and the plan for the next attempt.
  uint64_t held_or_promised = 0;
  for (const auto& [start, end] : have) held_or_promised += end - start;
  shared->held_count.store(held_or_promised, std::memory_order_relaxed);

  std::vector<FileJob> jobs;
  if (verify) {
    shared->tree = treehash_new(size);
    for (const auto& [start, end] : present) file_jobs_cut(FileJob::Kind::Rehash, start, end, 0, jobs);
  }
  for (const Reuse& r : to_copy) file_jobs_cut(FileJob::Kind::Copy, r.at, r.at + r.len, r.from, jobs);
  std::sort(jobs.begin(), jobs.end(), [](const FileJob& a, const FileJob& b) { return a.start > b.start; });
  const size_t job_count = jobs.size();
  shared->jobs = std::move(jobs);

  ThreadGroup<void> rehash_threads;
  if (job_count > 0) {
    const uint32_t cpus = options.parallelism > 0 ? options.parallelism : available_cpus();
    const size_t threads = std::min<size_t>({cpus, job_count, MAX_REHASH_THREADS});
    for (size_t i = 0; i < threads; ++i) {
      Status started =
          sink_spawn_worker(shared, rehash_threads, "tarlume-rehash", [shared] { file_rehash_thread(shared); });
      if (!started.ok()) {
        // The ones already running stop at their next step and are joined on the way out.
        shared->request_stop();
        return std::move(started).error();
      }
    }
  }
  SinkCoreOptions threads = kFileSinkThreads;
  threads.saving = size.has_value() && stamp.has_value();
  threads.save_interval_ns = options.resume_save_interval_ns;
  TL_ASSIGN(SinkCore core, SinkCore::start(std::move(shared), std::move(ends), threads, std::move(rehash_threads)));
  auto sink = std::make_unique<FileSink>(OpenKey{}, std::move(core), target, std::move(resume_path), std::move(have), stamp);
  // The record of a reused part is still there, claiming what was held at open.
  for (const auto& [start, end] : held) sink->recorded_bytes_ += end - start;
  return sink;
}

FileSink::~FileSink() {
  // A committed file is in place: nothing at the part path is ours any more, so nothing
  // is removed, whatever stop_saving said. The core lets its threads go.
  if (committed_) return;
  // The record of a kept part covers everything that was queued.
  if (drain_and_save()) return;
  (void)::unlink(part_path().c_str());
  (void)::unlink(resume_path().c_str());
  seed_file_remove(part_path());
}

const std::filesystem::path& FileSink::part_path() const { return shared().part_path; }

FileSinkShared& FileSink::shared() const { return static_cast<FileSinkShared&>(core_.shared()); }

Status FileSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (core_.finishing()) return core_.queue().failure(Error::msg("written after the finish began"));
  return core_.write(offset, bytes);
}

void FileSink::mark_held(uint64_t start, uint64_t end) { shared().held_map.insert(start, end); }

void FileSink::add_hashed(std::span<const TreeHashPiece> pieces) {
  FileSinkShared& s = shared();
  if (!s.verify || pieces.empty()) return;
  s.add_beside(pieces);
  uint64_t bytes = 0;
  for (const TreeHashPiece& p : pieces) bytes += p.length;
  s.hashed.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t FileSink::held_total() const { return shared().held_map.total(); }

uint64_t FileSink::held_prefix() const { return shared().held_map.prefix(); }

void FileSink::maybe_save_resume(uint64_t now_ns) {
  if (core_.save_due(now_ns)) (void)save_resume();
}

std::optional<uint64_t> FileSink::check_progress() const {
  if (!shared().verify) return std::nullopt;
  return shared().hashed.load(std::memory_order_relaxed);
}

std::vector<ByteRange> FileSink::on_disk() const {
  std::vector<ByteRange> list = shared().held_map.list();
  // Never held together with the HeldMap's lock.
  std::lock_guard lock(shared().pending_mu);
  for (const auto& [start, end] : shared().pending_copies) ranges_remove(list, start, end);
  return list;
}

Status FileSink::write_record(std::vector<ByteRange> list) {
  if (list.empty()) {
    (void)::unlink(resume_path().c_str());
    recorded_bytes_ = 0;
    return {};
  }
  uint64_t claimed = 0;
  for (const auto& [start, end] : list) claimed += end - start;
  const ResumeState record{1, *shared().size, offered_stamp_, std::move(list)};
  // Rewritten at every step without the folder flush: an older record after a power
  // loss only costs bytes sent again.
  TL_TRY(save_file(resume_path(), resume_state_encode(record), {.flush_folder = false}));
  recorded_bytes_ = claimed;
  return {};
}

Status FileSink::save_resume() {
  if (!shared().size) return {};
  return write_record(on_disk());
}

Status FileSink::save_resume_making_room(Error full) {
  if (!shared().size) return full;
  std::vector<ByteRange> list = on_disk();
  uint64_t claimable = 0;
  for (const auto& [start, end] : list) claimable += end - start;
  // The last record saved stays when it claims as much as what is left after giving
  // back; otherwise a record that cannot be written would leave the part file with
  // less to resume from, or none, and the disk full.
  if (claimable <= recorded_bytes_ + FULL_DISK_GIVE_BACK_BYTES) return full;
  // From the end, where the next attempt goes on anyway.
  uint64_t given = 0;
  while (!list.empty() && given < FULL_DISK_GIVE_BACK_BYTES) {
    auto& [start, end] = list.back();
    const uint64_t from = end - std::min(end - start, FULL_DISK_GIVE_BACK_BYTES - given);
    if (::fallocate(shared().part_file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(end - from)) != 0) {
      return Error::last_os().context("cannot make room for the resume record");
    }
    given += end - from;
    if (from == start) {
      list.pop_back();
    } else {
      end = from;
    }
  }
  // The drop has ended every thread: what is held is what the record will say.
  const uint64_t held = shared().held_count.load(std::memory_order_relaxed);
  shared().held_count.store(held > given ? held - given : 0, std::memory_order_relaxed);
  return write_record(std::move(list));
}

Status FileSink::commit(std::optional<uint32_t> mode) {
  if (committed_) return {};
  if (mode) {
    // Through the descriptor: the file we wrote, not whatever the path names now.
    if (::fchmod(shared().part_file.get(), static_cast<mode_t>(*mode & 0777)) != 0) {
      return Error::last_os().context("cannot set permissions on " + tarlume::path_text(part_path()));
    }
  }
  if (Status moved = rename_into_place(part_path(), target_path_); !moved.ok()) {
    return std::move(moved).error().context("cannot rename " + tarlume::path_text(part_path()) + " to " +
                                            tarlume::path_text(target_path_));
  }
  committed_ = true;
  (void)::unlink(resume_path().c_str());
  seed_file_remove(part_path());
  return {};
}

}  // namespace tarlume
