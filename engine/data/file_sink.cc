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
#include "blake3.h"
#include "engine/data/file_sink_workers.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/sys/cpu_budget.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// Read size of the whole-file read-back.
constexpr size_t kReadBackStep = 65'536;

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

Result<std::string> read_back_hash(const std::filesystem::path& part) {
  const UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::last_os();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<uint8_t> buffer(kReadBackStep);
  for (;;) {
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
  return hex_encode(out);
}

// The finish thread's work: the writer's end, the stored failure, fsync, the hash.
Result<std::optional<std::string>> file_finish_thread(const std::shared_ptr<FileSinkShared>& shared,
                                                      std::optional<Thread<void>> writer,
                                                      std::optional<Receiver<Result<std::string>>> hash_rx,
                                                      bool verify, bool fsync) {
  if (writer) (void)writer->join();
  if (std::optional<std::string> stored = shared->queue->error_text()) return shared->queue->failure(*stored);
  if (fsync) {
    if (Status synced = fsync_retry(shared->part_file.get()); !synced.ok()) {
      return std::move(synced).error().context("fsync failed");
    }
  }
  if (!verify) return std::optional<std::string>();
  if (!hash_rx) {
    TL_ASSIGN(std::string hash, read_back_hash(shared->part_path));
    return std::optional<std::string>(std::move(hash));
  }
  std::optional<Result<std::string>> got = hash_rx->recv();
  if (!got) return Error::msg("hash channel closed");
  if (!got->ok()) return std::move(*got).error();
  return std::optional<std::string>(std::move(*got).value());
}


}  // namespace

Result<std::unique_ptr<FileSink>> FileSink::open(const std::filesystem::path& target, std::optional<uint64_t> size,
                                                 bool verify, std::optional<int64_t> stamp, bool resume,
                                                 FileSinkOptions options) {
  TL_ASSIGN(std::filesystem::path part, part_path_for(target));
  std::filesystem::path resume_path = resume_path_for(part);

  std::optional<ResumeState> state;
  if (resume && size) state = resume_state_load(part, resume_path, *size, stamp);
  // From here until the first save a crash leaves no record, so none can outlive
  // what it described.
  (void)::unlink(resume_path.c_str());

  const std::string create_phrase = "cannot create " + tarlume::path_text(part);
  Result<OpenPartFile> opened = part_file_open_existing(part, state && !state->ranges.empty());
  if (!opened.ok()) return std::move(opened).error().context(create_phrase);
  if (Status plain = drop_special_bits(opened->file.get()); !plain.ok()) {
    return std::move(plain).error().context(create_phrase);
  }
  const std::vector<ByteRange> held = opened->resumed ? std::move(state->ranges) : std::vector<ByteRange>();

  auto shared = std::make_shared<FileSinkShared>();
  shared->part_path = part;
  shared->size = size;
  shared->verify = verify;
  shared->part_file = std::move(opened->file);
  shared->job_gate = std::move(options.job_gate);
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
  shared->held_count.store(shared->held_map.total(), std::memory_order_relaxed);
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

  std::vector<FileJob> jobs;
  if (verify) {
    shared->tree = treehash_new(size);
    for (const auto& [start, end] : present) file_jobs_cut(FileJob::Kind::Rehash, start, end, 0, jobs);
  }
  for (const Reuse& r : to_copy) file_jobs_cut(FileJob::Kind::Copy, r.at, r.at + r.len, r.from, jobs);
  std::sort(jobs.begin(), jobs.end(), [](const FileJob& a, const FileJob& b) { return a.start > b.start; });
  const size_t job_count = jobs.size();
  shared->jobs = std::move(jobs);

  // A thread that cannot be started leaves the ones already running to stop and be
  // joined here, before the failure goes back.
  const auto abandon = [&shared](Error e) -> Error {
    shared->stop.store(true, std::memory_order_release);
    return e;
  };
  WriterEnds writer_ends{.rehash_threads = {},
                         .hash_threads = {},
                         .queue_rx = std::move(ends.queue_rx),
                         .hash_tx = std::nullopt,
                         .free_tx = std::move(ends.free_tx),
                         .hash_result_tx = std::nullopt};
  if (job_count > 0) {
    const uint32_t cpus = options.parallelism > 0 ? options.parallelism : available_cpus();
    const size_t threads = std::min<size_t>({cpus, job_count, MAX_REHASH_THREADS});
    for (size_t i = 0; i < threads; ++i) {
      Status started = writer_ends.rehash_threads.spawn("tarlume-rehash", [shared] { file_rehash_thread(shared); });
      if (!started.ok()) return abandon(std::move(started).error());
    }
  }
  std::optional<Receiver<Result<std::string>>> hash_rx;
  if (verify) {
    auto [hash_tx, hash_queue_rx] = unbounded_channel<WriteItem>();
    for (uint32_t i = 0; i < FILE_HASH_THREADS; ++i) {
      Status started = writer_ends.hash_threads.spawn(
          "tarlume-hash", [shared, rx = hash_queue_rx, tx = writer_ends.free_tx] { file_hash_thread(shared, rx, tx); });
      if (!started.ok()) return abandon(std::move(started).error());
    }
    auto [result_tx, result_rx] = bounded_channel<Result<std::string>>(1);
    writer_ends.hash_tx = std::move(hash_tx);
    writer_ends.hash_result_tx = std::move(result_tx);
    hash_rx = std::move(result_rx);
  }
  Result<Thread<void>> writer = spawn_thread(
      "tarlume-write", [shared, e = std::move(writer_ends)]() mutable { file_write_thread(shared, std::move(e)); });
  if (!writer.ok()) return abandon(std::move(writer).error());

  auto sink = std::make_unique<FileSink>(OpenKey{});
  sink->offered_size_ = size;
  sink->offered_mtime_ = stamp;
  sink->verify_ = verify;
  sink->save_interval_ns_ = options.resume_save_interval_ns;
  sink->target_path_ = target;
  sink->part_path_ = std::move(part);
  sink->resume_path_ = std::move(resume_path);
  sink->held_at_open_ = std::move(have);
  sink->own_writer_ = std::make_unique<SinkWriter>(shared->queue);
  sink->shared_ = std::move(shared);
  sink->hash_rx_ = std::move(hash_rx);
  sink->writer_thread_ = std::move(writer).value();
  sink->saving_ = size.has_value() && stamp.has_value();
  return sink;
}

FileSink::~FileSink() {
  // Whatever happens below, the writer must hear the end: it holds the queue itself, so
  // the channel would never close on its own.
  const auto end_writer = [this] { (void)shared_->queue->queue_tx.send(WriteItem{{}, 0, true}); };
  shared_->stop.store(true, std::memory_order_release);
  if (committed_) {
    // The file is in place: nothing at the part path is ours any more, so nothing is
    // removed, whatever stop_saving said.
    own_writer_.reset();
    if (writer_thread_) {
      end_writer();
      release_thread(std::move(*writer_thread_));
    }
    if (finish_thread_) release_thread(std::move(*finish_thread_));
    return;
  }
  own_writer_.reset();
  if (writer_thread_) {
    // Writes everything queued, so the record below covers it.
    end_writer();
    (void)writer_thread_->join();
    writer_thread_.reset();
  }
  bool keep = false;
  if (saving_) keep = save_resume().ok() && shared_->held_count.load(std::memory_order_relaxed) != 0;
  if (!keep) {
    (void)::unlink(part_path_.c_str());
    (void)::unlink(resume_path_.c_str());
    seed_file_remove(part_path_);
  }
  if (finish_thread_) release_thread(std::move(*finish_thread_));
}

Status FileSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (!own_writer_) return shared_->queue->failure("written after the finish began");
  return own_writer_->sink_queue_write(offset, bytes);
}

std::unique_ptr<SinkWriter> FileSink::writer() { return std::make_unique<SinkWriter>(shared_->queue); }

uint64_t FileSink::held_bytes() const { return shared_->held_count.load(std::memory_order_relaxed); }

std::shared_ptr<const std::atomic<uint64_t>> FileSink::held_counter() const {
  return std::shared_ptr<const std::atomic<uint64_t>>(shared_, &shared_->held_count);
}

std::vector<ByteRange> FileSink::have_ranges() const { return held_at_open_; }

void FileSink::mark_held(uint64_t start, uint64_t end) { shared_->held_map.insert(start, end); }

uint64_t FileSink::held_total() const { return shared_->held_map.total(); }

uint64_t FileSink::held_prefix() const { return shared_->held_map.prefix(); }

void FileSink::maybe_save_resume(uint64_t now_ns) {
  if (!saving_) return;
  const uint64_t elapsed = now_ns > last_save_ns_ ? now_ns - last_save_ns_ : 0;
  if (elapsed < save_interval_ns_) return;
  last_save_ns_ = now_ns;
  (void)save_resume();
}

void FileSink::stop_saving() { saving_ = false; }

std::optional<uint64_t> FileSink::check_progress() const {
  if (!verify_) return std::nullopt;
  return shared_->hashed.load(std::memory_order_relaxed);
}

Status FileSink::save_resume() {
  if (!offered_size_) return {};
  std::vector<ByteRange> list = shared_->held_map.list();
  {
    // Never held together with the HeldMap's lock.
    std::lock_guard lock(shared_->pending_mu);
    for (const auto& [start, end] : shared_->pending_copies) ranges_remove(list, start, end);
  }
  if (list.empty()) {
    (void)::unlink(resume_path_.c_str());
    return {};
  }
  const ResumeState record{1, *offered_size_, offered_mtime_, std::move(list)};
  return write_file_atomic(resume_path_, resume_state_encode(record));
}

Status FileSink::finish(bool verify, bool fsync) {
  if (std::unique_ptr<SinkWriter> own = std::move(own_writer_)) TL_TRY(own->flush());
  (void)shared_->queue->queue_tx.send(WriteItem{{}, 0, true});
  std::optional<Thread<void>> writer = std::move(writer_thread_);
  writer_thread_.reset();
  std::optional<Receiver<Result<std::string>>> hash_rx = std::move(hash_rx_);
  hash_rx_.reset();
  TL_ASSIGN(Thread<std::optional<std::string>> thread,
            spawn_thread("tarlume-finish", [shared = shared_, w = std::move(writer), rx = std::move(hash_rx), verify,
                                            fsync]() mutable {
              return file_finish_thread(shared, std::move(w), std::move(rx), verify, fsync);
            }));
  // An earlier finish thread is let go, not waited for.
  if (finish_thread_) release_thread(std::move(*finish_thread_));
  finish_thread_ = std::move(thread);
  return {};
}

std::optional<FinishResult> FileSink::poll_finish() {
  if (!finish_thread_ || !finish_thread_->finished()) return std::nullopt;
  FinishResult result = finish_thread_->join();
  finish_thread_.reset();
  if (!result.ok() && result.error().holds<ThreadPanic>()) return FinishResult(Error::msg("finish thread failed"));
  return result;
}

Status FileSink::commit(std::optional<uint32_t> mode) {
  if (committed_) return {};
  if (mode) {
    // Through the descriptor: the file we wrote, not whatever the path names now.
    if (::fchmod(shared_->part_file.get(), static_cast<mode_t>(*mode & 0777)) != 0) {
      return Error::last_os().context("cannot set permissions on " + tarlume::path_text(part_path_));
    }
  }
  if (Status moved = rename_into_place(part_path_, target_path_); !moved.ok()) {
    return std::move(moved).error().context("cannot rename " + tarlume::path_text(part_path_) + " to " +
                                            tarlume::path_text(target_path_));
  }
  committed_ = true;
  (void)::unlink(resume_path_.c_str());
  seed_file_remove(part_path_);
  return {};
}

std::string FileSink::path_text() const { return tarlume::path_text(target_path_); }

}  // namespace tarlume
