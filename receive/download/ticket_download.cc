#include "receive/download/ticket_download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/dir_handle.h"
#include "base/file_io.h"
#include "base/first_failure.h"
#include "base/path_text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/sys/cpu_budget.h"
#include "engine/util/progress_line.h"
#include "receive/api/bounds.h"
#include "receive/api/request_error.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint64_t kSecondNs = 1'000'000'000;
constexpr uint64_t kSliceNs = 50'000'000;
constexpr uint32_t kContentLimitSeconds = 1800;
constexpr uint32_t kDoneLimitSeconds = 30;
constexpr uint64_t kRetryAfterCap = 120;
constexpr unsigned kMaxBasisCopiers = 4;

// Where a file lies: below the folder handle of its root (the folder the caller named,
// a path of the user's), through `folders` that are never reached through a link.
struct FilePlace {
  size_t root = 0;
  std::vector<std::string> folders;
  std::string name;       // the target's name in its folder
  std::string part_name;  // ".<name>.tarlume-part"
  std::string resume_name;
};

// The state of one non-empty file while it downloads.
struct DownloadFile {
  std::optional<int64_t> modified;
  std::string path;
  std::filesystem::path target;
  std::filesystem::path part;
  std::filesystem::path resume;
  uint64_t size = 0;
  FilePlace place;
  // The part file made at preparation: every later open must find this file again.
  dev_t dev = 0;
  ino_t ino = 0;
  std::mutex mu;
  // Guarded by mu, with the writing of the record: sorted, merged.
  std::vector<ByteRange> held;
  bool placed = false;  // guarded by mu: moved into place
};

// A file opened for one job: its folder and its part file, closed when the job ends, so
// that a download of any number of files holds two descriptors per thread.
struct OpenPart {
  UniqueFd dir;
  UniqueFd fd;
};

struct Shared {
  Shared(const ServerClient& c, std::string_view ticket_secret, const DownloadOptions& o)
      : client(c), secret(ticket_secret), options(o) {}

  const ServerClient& client;
  std::string secret;
  const DownloadOptions& options;
  std::vector<std::filesystem::path> root_paths;
  std::vector<UniqueFd> roots;
  std::vector<std::unique_ptr<DownloadFile>> files;
  mode_t mode = 0644;  // of a finished file
  uint64_t piece = kDownloadPieceMin;

  std::atomic<uint64_t> done{0};
  std::atomic<bool> incomplete{false};

  // Jobs are cut from the files as the threads ask for them, a window at a time, so
  // that what is queued stays small whatever the listing says.
  std::mutex queue_mu;
  size_t cursor_file = 0;
  uint64_t cursor_at = 0;
  std::vector<RangeJob> window;
  size_t window_next = 0;

  FirstFailure failure;  // of the copying threads

  bool stopped() const { return options.stop != nullptr && options.stop->load(std::memory_order_relaxed); }
  std::optional<RangeJob> take();
  // Every job was handed out. Thread: after the copying threads ended.
  bool exhausted() {
    std::lock_guard g(queue_mu);
    return cursor_file == files.size() && window_next == window.size();
  }
  void report(uint64_t total) const {
    if (options.progress) options.progress(total);
  }
};

uint64_t held_bytes(std::span<const ByteRange> held) {
  uint64_t n = 0;
  for (const auto& [s, e] : held) n += e - s;
  return n;
}

void merge_into(std::vector<ByteRange>& held, uint64_t start, uint64_t end) {
  held.emplace_back(start, end);
  std::sort(held.begin(), held.end());
  std::vector<ByteRange> out;
  out.reserve(held.size());
  for (const ByteRange& r : held) {
    if (!out.empty() && r.first <= out.back().second) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  held = std::move(out);
}

// The jobs of the window [w, w_end): its gaps that no held range (sorted, merged)
// covers.
void window_jobs(size_t file, uint64_t w, uint64_t w_end, std::span<const ByteRange> held,
                 std::vector<RangeJob>& out) {
  uint64_t at = w;
  for (const ByteRange& r : held) {
    if (r.second <= w) continue;
    if (r.first >= w_end) break;
    if (r.first > at) out.push_back(RangeJob{file, at, r.first});
    at = std::max(at, r.second);
  }
  if (at < w_end) out.push_back(RangeJob{file, at, w_end});
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  const PathTail tail = path_tail(target.native());
  if (!tail.parent || tail.parent->empty()) return ".";
  return std::filesystem::path(std::string(*tail.parent));
}

// The folders below `root` on the way to `target` and its name, when `target` lies
// lexically inside `root` through plain names only.
std::optional<std::vector<std::string>> inside(const std::filesystem::path& root, const std::filesystem::path& target) {
  if (root.empty()) return std::nullopt;
  const std::filesystem::path rel = target.lexically_relative(root);
  std::vector<std::string> parts;
  for (const std::filesystem::path& piece : rel) {
    const std::string& p = piece.native();
    if (p.empty() || p == "." || p == ".." || has_nul(p)) return std::nullopt;
    parts.push_back(p);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The root of `target` (the caller's folder when the target lies in it, else the
// target's own folder) opened once, made with its parents when missing; links on the
// way to it are the user's.
Result<size_t> root_for(Shared& s, const std::filesystem::path& root) {
  for (size_t i = 0; i < s.root_paths.size(); ++i) {
    if (s.root_paths[i] == root) return i;
  }
  const std::string phrase = "cannot create " + path_text(root);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Error::os(ec.value()).context(phrase);
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::last_os().context(phrase);
  s.root_paths.push_back(root);
  s.roots.push_back(std::move(fd));
  return s.roots.size() - 1;
}

Result<FilePlace> place_of(Shared& s, const std::filesystem::path& target) {
  const PathTail tail = path_tail(target.native());
  if (!tail.name || has_nul(target.native())) return Error::msg("bad file name " + path_text(target));
  FilePlace place;
  std::filesystem::path root = folder_of(target);
  if (std::optional<std::vector<std::string>> parts = inside(s.options.root, target)) {
    root = s.options.root;
    place.folders.assign(parts->begin(), parts->end() - 1);
  }
  TL_ASSIGN(place.root, root_for(s, root));
  place.name = std::string(*tail.name);
  place.part_name = "." + lossy_utf8(place.name) + ".tarlume-part";
  place.resume_name = place.part_name + ".resume";
  return place;
}

// The file's folder, walked from its root through handles that never follow a link,
// made when `create` says so. A link planted on the way fails the walk.
Result<UniqueFd> open_folder(const Shared& s, const FilePlace& place, bool create) {
  UniqueFd dir(::dup(s.roots[place.root].get()));
  if (!dir) return Error::last_os();
  std::filesystem::path shown = s.root_paths[place.root];
  for (const std::string& name : place.folders) {
    shown /= name;
    Result<UniqueFd> next = create ? make_dir_at(dir.get(), name) : open_dir_at(dir.get(), name);
    if (!next.ok()) return std::move(next).error().context("cannot create " + path_text(shown));
    dir = std::move(next).value();
  }
  return dir;
}

// The part file made at preparation, found again through its folder; another file put
// in its place is refused.
Result<OpenPart> open_part(const Shared& s, const DownloadFile& f) {
  const std::string phrase = "cannot write " + path_text(f.part);
  OpenPart open;
  TL_ASSIGN(open.dir, open_folder(s, f.place, false));
  open.fd.reset(::openat(open.dir.get(), f.place.part_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!open.fd) return Error::last_os().context(phrase);
  struct stat st {};
  if (::fstat(open.fd.get(), &st) != 0) return Error::last_os().context(phrase);
  if (st.st_dev != f.dev || st.st_ino != f.ino) return Error::msg("the part file was replaced").context(phrase);
  return open;
}

Status set_length(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return {};
}

Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return {};
}

// The resume record as step 4 of the preparation trusts it: a plain file of ours that
// parses as version 1 for this size and stamp (both absent, or equal), with ranges that
// fit. The part file's length is checked on its descriptor afterwards.
std::optional<ResumeState> read_record(const DownloadFile& f, int dir) {
  const Result<std::string> text = part_side_file_open(f.place.resume_name, resume_record_max_bytes(f.size), dir);
  if (!text.ok()) return std::nullopt;
  Result<ResumeState> state = resume_state_parse(*text);
  if (!state.ok()) return std::nullopt;
  if (state->v != 1 || state->size != f.size || state->mtime != f.modified) return std::nullopt;
  if (!ranges_fit(state->ranges, f.size)) return std::nullopt;
  return std::move(state).value();
}

// The ranges a record claims for a part file of the full length: what the room check
// may count as there. settle_part decides what is trusted; nothing is created or
// changed here.
std::vector<ByteRange> claimed_ranges(const DownloadFile& f, int dir) {
  std::optional<ResumeState> record = read_record(f, dir);
  if (!record || record->ranges.empty()) return {};
  const UniqueFd fd(::openat(dir, f.place.part_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) {
    return {};
  }
  return std::move(record->ranges);
}

// Opens the part file unless reuse already did, trusts the record only for a part of
// ours of the full length, and sizes the part. A part that is created afresh has no
// length until it is sized, and its stale record is removed before that, so no record
// ever vouches for zeros.
Status settle_part(DownloadFile& f, int dir, UniqueFd reused, UniqueFd& part) {
  const std::string create_phrase = "cannot create " + path_text(f.part);
  std::optional<ResumeState> record = read_record(f, dir);
  const bool want = record && !record->ranges.empty();
  bool resumed = true;
  if (reused) {
    part = std::move(reused);
  } else {
    Result<OpenPartFile> opened = part_file_open_existing(f.place.part_name, want, PartLock::kNone, dir);
    if (!opened.ok()) return std::move(opened).error().context(create_phrase);
    part = std::move(opened->file);
    resumed = opened->resumed;
  }
  struct stat st {};
  if (::fstat(part.get(), &st) != 0) return Error::last_os().context(create_phrase);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (want && resumed && length == f.size) {
    f.held = std::move(record->ranges);
    return {};
  }
  f.held.clear();
  (void)::unlinkat(dir, f.place.resume_name.c_str(), 0);
  const std::string size_phrase = "cannot size " + path_text(f.part);
  if (length != 0) TL_TRY(set_length(part.get(), 0).context(size_phrase));
  return set_length(part.get(), f.size).context(size_phrase);
}

// Takes what a delta plan says the older copy holds into the part file, cloned where
// the blocks line up and copied otherwise, and records it; `reused` gets the bytes
// taken. Any failure only ends the reuse; the part's descriptor, when one was opened,
// goes back to the preparation.
UniqueFd reuse_basis(DownloadFile& f, LoadedPlan plan, uint64_t& reused) {
  seed_file_remove(f.part);
  std::optional<ResumeState> loaded = resume_state_load(f.part, f.resume, f.size, f.modified);
  const bool want = loaded && !loaded->ranges.empty();
  Result<OpenPartFile> opened = part_file_open_existing(f.part, want);
  if (!opened.ok()) return UniqueFd();
  UniqueFd fd = std::move(opened->file);
  std::vector<ByteRange> held;
  if (opened->resumed && want) {
    held = std::move(loaded->ranges);
  } else {
    (void)::unlink(f.resume.c_str());
  }
  if (!set_length(fd.get(), f.size).ok()) return fd;

  const std::vector<Reuse> runs = runs_minus_ranges(plan.runs, held);
  CloneOutcome cloned = runs_clone_aligned(plan.basis.get(), fd.get(), runs);
  BasisCopyState copy;
  copy.basis = plan.basis.get();
  copy.part = fd.get();
  copy.pieces = copy_pieces_for(cloned.rest);
  const unsigned copiers =
      static_cast<unsigned>(std::min<size_t>({std::max<uint32_t>(available_cpus(), 1), copy.pieces.size(), kMaxBasisCopiers}));
  ThreadGroup<void> group;
  for (unsigned i = 0; i < copiers; ++i) {
    if (!group.spawn("tl-basis-copy", [&copy] { return basis_copy_worker(copy); }).ok()) {
      copy.failed.store(true);
      break;
    }
  }
  if (!group.join_all().ok() || copy.failed.load()) return fd;

  for (const Reuse& r : runs) merge_into(held, r.at, r.at + r.len);
  if (!sync_data(fd.get()).ok()) return fd;
  const ResumeState state{1, f.size, f.modified, held};
  // Rewritten at every step without the folder flush: an older record after a power
  // loss only costs bytes sent again.
  if (save_file(f.resume, resume_state_encode(state), {.flush_folder = false}).ok()) {
    for (const Reuse& r : runs) reused += r.len;
  }
  return fd;
}

Status make_empty(Shared& s, const DownloadItem& item) {
  TL_ASSIGN(const FilePlace place, place_of(s, item.target));
  TL_ASSIGN(const UniqueFd dir, open_folder(s, place, true));
  const std::string phrase = "cannot write " + path_text(item.target);
  // Made as a part and renamed over the target: truncating the target by name would
  // follow a link planted there.
  (void)::unlinkat(dir.get(), place.resume_name.c_str(), 0);
  Result<UniqueFd> fd = create_fresh_file(place.part_name, dir.get());
  if (!fd.ok()) return std::move(fd).error().context(phrase);
  if (::fchmod(fd->get(), s.mode) != 0) return Error::last_os().context(phrase);
  fd->reset();
  TL_TRY(place_file_at(dir.get(), place.part_name.c_str(), dir.get(), place.name.c_str()).context(phrase));
  return {};
}

// Moves the complete part into place, once. Thread: the one that completed it, under
// f.mu.
Status finish_file(const Shared& s, DownloadFile& f, const OpenPart& open) {
  const std::string phrase = "cannot move " + path_text(f.part) + " into place";
  if (f.placed) return {};
  if (::fchmod(open.fd.get(), s.mode) != 0) return Error::last_os().context(phrase);
  TL_TRY(place_file_at(open.dir.get(), f.place.part_name.c_str(), open.dir.get(), f.place.name.c_str())
             .context(phrase));
  (void)::unlinkat(open.dir.get(), f.place.resume_name.c_str(), 0);
  f.placed = true;
  return {};
}

// Records [start, end) as held, and moves the file into place when that completes it.
// A record that grows is renamed in only after the part's data is on the disk.
Status resume_save(const Shared& s, DownloadFile& f, const OpenPart& open, uint64_t start, uint64_t end) {
  std::lock_guard g(f.mu);
  merge_into(f.held, start, end);
  if (held_bytes(f.held) == f.size) return finish_file(s, f, open);
  TL_TRY(sync_data(open.fd.get()));
  const ResumeState state{1, f.size, f.modified, f.held};
  return save_file(f.place.resume_name, resume_state_encode(state), {.dir = open.dir.get(), .flush_folder = false});
}

// Takes one range reply as libcurl hands it over in small pieces, gathering them in the
// thread's buffer so that each write and progress call moves up to a mebibyte.
class RangeReceiver final : public BodyReceiver {
 public:
  RangeReceiver(Shared& s, std::span<uint8_t> buffer) : s_(s), buffer_(buffer) {}

  void begin(const RangeJob& job, int part) {
    job_ = job;
    part_ = part;
    file_ = s_.files[job.file].get();
    pos_ = job.start;
    fill_ = 0;
    mode_ = Mode::Waiting;
    own_.reset();
    stopped_ = false;
    error_body_.clear();
    error_body_whole_ = true;
  }

  Status head(const HttpReply& reply) override {
    if (reply.status < 200 || reply.status > 299) {
      mode_ = Mode::ErrorBody;
      return {};
    }
    if (reply.status == 206) {
      const std::string expected = "bytes " + std::to_string(job_.start) + "-" + std::to_string(job_.end - 1) + "/" +
                                   std::to_string(file_->size);
      const std::string* range = reply.header("content-range");
      if (range == nullptr || *range != expected) {
        return own(Error::msg(s_.client.address + " did not send the range asked for"));
      }
    } else if (job_.start != 0 || job_.end != file_->size) {
      return own(Error::msg(s_.client.address + " sent the whole file when part of it was asked for"));
    }
    mode_ = Mode::Data;
    return {};
  }

  Status data(std::span<const uint8_t> bytes) override {
    if (mode_ == Mode::ErrorBody) {
      if (error_body_.size() + bytes.size() > kMaxErrorBodyBytes) {
        error_body_whole_ = false;
        return Error::msg("the error reply is too long");
      }
      error_body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }
    if (s_.stopped()) {
      stopped_ = true;
      return Error::msg("stopped");
    }
    if (bytes.size() > job_.end - pos_ - fill_) {
      return own(Error::msg(s_.client.address + " sent more than was asked for"));
    }
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), buffer_.size() - fill_);
      std::copy_n(bytes.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(fill_));
      fill_ += n;
      bytes = bytes.subspan(n);
      if (fill_ == buffer_.size()) TL_TRY(flush());
    }
    return {};
  }

  // Writes what the buffer holds at the job's position.
  Status flush() {
    if (fill_ == 0) return {};
    Status written = pwrite_all(part_, buffer_.first(fill_), pos_);
    if (!written.ok()) return own(std::move(written).error().context("cannot write " + path_text(file_->part)));
    pos_ += fill_;
    const uint64_t total = s_.done.fetch_add(fill_, std::memory_order_relaxed) + fill_;
    fill_ = 0;
    s_.report(total);
    return {};
  }

  std::optional<Error>& own_failure() { return own_; }
  bool stopped() const { return stopped_; }
  uint64_t pos() const { return pos_; }
  std::string error_body() { return std::move(error_body_); }
  bool error_body_whole() const { return error_body_whole_; }

 private:
  enum class Mode : uint8_t { Waiting, Data, ErrorBody };

  Error own(Error e) {
    if (!own_) own_ = e;
    return e;
  }

  Shared& s_;
  const std::span<uint8_t> buffer_;
  RangeJob job_;
  int part_ = -1;
  DownloadFile* file_ = nullptr;
  uint64_t pos_ = 0;
  size_t fill_ = 0;
  Mode mode_ = Mode::Waiting;
  // A failure of the job itself (bad range, too many bytes, a failed write): nothing of
  // the job is recorded.
  std::optional<Error> own_;
  bool stopped_ = false;
  std::string error_body_;
  bool error_body_whole_ = true;
};

// Records what a job wrote before it ended early; that recording's own failure is
// dropped, the job's failure is what counts.
void record_cut(const Shared& s, DownloadFile& f, const OpenPart& open, const RangeJob& job, uint64_t pos) {
  if (pos > job.start) (void)resume_save(s, f, open, job.start, pos);
}

Status copy_range(Shared& s, RangeReceiver& receiver, const RangeJob& job) {
  DownloadFile& f = *s.files[job.file];
  TL_ASSIGN(const OpenPart open, open_part(s, f));
  const WaitClock& clock = s.options.clock;
  const uint64_t first_try = clock.now_ns();
  HttpRequest request;
  request.target = std::string(kTicketApi) + "content";
  if (!f.path.empty()) request.target += "?path=" + query_escape(f.path);
  add_ticket_header(request, s.secret);
  request.headers.push_back({"Range", "bytes=" + std::to_string(job.start) + "-" + std::to_string(job.end - 1)});
  request.time_limit_s = kContentLimitSeconds;

  for (;;) {
    receiver.begin(job, open.fd.get());
    Result<HttpReply> sent = s.client.send(request, receiver);
    if (!sent.ok()) return describe_request_error(s.client, sent.error());
    HttpReply& reply = *sent;
    if (receiver.own_failure()) return std::move(*receiver.own_failure());
    if (reply.status < 200 || reply.status > 299) {
      const uint64_t waited_s = (clock.now_ns() - first_try) / kSecondNs;
      const bool retry = (reply.status == 409 && waited_s < kConflictWindowSeconds) ||
                         (reply.status == 503 && waited_s < kBusyWindowSeconds);
      if (retry) {
        const uint64_t wait = retry_wait_seconds(reply.status, reply.header("retry-after"));
        if (!ticket_pause_unless_stopped(s.client.on_wait, wait, s.options.stop, clock)) {
          if (job.end > job.start) s.incomplete.store(true);
          return {};
        }
        continue;
      }
      reply.body = receiver.error_body();
      if (!receiver.error_body_whole()) reply.body_status = Error::msg("the error reply is too long");
      return ticket_reply_error(s.client, reply);
    }
    // The bytes gathered before the end, a break or a stop arrived in order: they count.
    TL_TRY(receiver.flush());
    const uint64_t pos = receiver.pos();
    const std::string broke = "the download from " + s.client.address + " broke off";
    if (!receiver.stopped() && !reply.body_status.ok()) {
      record_cut(s, f, open, job, pos);
      return std::move(reply.body_status).error().context(broke);
    }
    if (!receiver.stopped() && pos != job.end) {
      record_cut(s, f, open, job, pos);
      return Error::msg(broke);
    }
    if (pos < job.end) s.incomplete.store(true);
    if (pos == job.start) return {};
    return resume_save(s, f, open, job.start, pos);
  }
}

void copying_thread(Shared& s) {
  std::vector<uint8_t> buffer(kDownloadBufferBytes);
  RangeReceiver receiver(s, buffer);
  for (;;) {
    if (s.failure.failed() || s.stopped()) return;
    const std::optional<RangeJob> job = s.take();
    if (!job) return;
    Status copied = copy_range(s, receiver, *job);
    if (!copied.ok()) {
      s.failure.record(std::move(copied).error());
      return;
    }
  }
}

std::optional<RangeJob> Shared::take() {
  std::lock_guard g(queue_mu);
  while (window_next == window.size()) {
    if (cursor_file == files.size()) return std::nullopt;
    DownloadFile& f = *files[cursor_file];
    if (cursor_at >= f.size) {
      ++cursor_file;
      cursor_at = 0;
      continue;
    }
    window.clear();
    window_next = 0;
    const uint64_t end = std::min(cursor_at + piece, f.size);
    {
      std::lock_guard file_lock(f.mu);
      window_jobs(cursor_file, cursor_at, end, f.held, window);
    }
    cursor_at = end;
  }
  return window[window_next++];
}

// The bytes still to come must fit where they go: each root's file system is asked
// once for what all its files still need.
Status check_room(const Shared& s) {
  std::vector<uint64_t> need(s.roots.size(), 0);
  for (const auto& f : s.files) need[f->place.root] += f->size - std::min(f->size, held_bytes(f->held));
  for (size_t i = 0; i < s.roots.size(); ++i) {
    struct statvfs vfs {};
    if (need[i] == 0 || ::fstatvfs(s.roots[i].get(), &vfs) != 0) continue;
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (need[i] > free) {
      return Error::os(ENOSPC, "there is not enough space on this computer: " + format_size(need[i]) + " needed, " +
                                   format_size(free) + " free in " + path_text(s.root_paths[i]));
    }
  }
  return {};
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '-' || b == '.' ||
        b == '_' || b == '~' || b == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Result<PartPaths> part_and_resume_paths(const std::filesystem::path& target) {
  TL_ASSIGN(std::filesystem::path part, part_path_for(target));
  std::filesystem::path resume = resume_path_for(part);
  return PartPaths{std::move(part), std::move(resume)};
}

uint64_t download_piece_bytes(uint64_t total, unsigned threads) {
  const uint64_t t = std::max(threads, 1u);
  return std::clamp(total / (t * 8), kDownloadPieceMin, kDownloadPieceMax);
}

void download_jobs_for(size_t file, uint64_t size, std::span<const ByteRange> held, uint64_t piece,
                       std::vector<RangeJob>& out) {
  for (uint64_t w = 0; w < size; w += piece) window_jobs(file, w, std::min(w + piece, size), held, out);
}

uint64_t retry_wait_seconds(uint16_t status, const std::string* retry_after) {
  const uint64_t fallback = status == 503 ? 10 : 5;
  if (retry_after == nullptr) return fallback;
  std::string_view v = trim(*retry_after);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), kRetryAfterCap + 1);
  }
  if (n == 0) return 1;
  return std::min(n, kRetryAfterCap);
}

bool ticket_pause_unless_stopped(const std::shared_ptr<const std::function<void(bool)>>& on_wait,
                                 uint64_t seconds, const std::atomic<bool>* stop, const WaitClock& clock) {
  const auto tell = [&](bool waiting) {
    if (on_wait && *on_wait) (*on_wait)(waiting);
  };
  tell(true);
  const auto is_stopped = [stop] { return stop != nullptr && stop->load(); };
  bool passed = !is_stopped();
  const uint64_t deadline = clock.now_ns() + seconds * kSecondNs;
  while (passed) {
    const uint64_t now = clock.now_ns();
    if (now >= deadline) break;
    clock.sleep_ns(std::min(kSliceNs, deadline - now));
    passed = !is_stopped();
  }
  tell(false);
  return passed;
}

Status ticket_report_done(const ServerClient& client, std::string_view secret) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + "done";
  // An empty body still says its length, so the server never waits for one.
  request.body = "";
  add_ticket_header(request, secret);
  request.time_limit_s = kDoneLimitSeconds;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  TL_TRY(ticket_read_reply(client, reply));
  return {};
}

Result<DownloadResult> ticket_https_download(const ServerClient& client, std::string_view secret,
                                             std::span<const DownloadItem> items, const DownloadOptions& options) {
  Shared s(client, secret, options);
  DownloadResult result;
  s.mode = static_cast<mode_t>(0666 & ~file_creation_mask());

  // First what is there: folders made, records read, nothing sized, so that a listing
  // larger than the disk fails before any part file takes room.
  for (const DownloadItem& item : items) {
    if (item.bytes == 0) {
      TL_TRY(make_empty(s, item));
      continue;
    }
    auto f = std::make_unique<DownloadFile>();
    f->modified = item.modified;
    f->path = item.path;
    f->target = item.target;
    f->size = item.bytes;
    TL_ASSIGN(PartPaths paths, part_and_resume_paths(item.target));
    f->part = std::move(paths.part);
    f->resume = std::move(paths.resume);
    TL_ASSIGN(f->place, place_of(s, item.target));
    TL_ASSIGN(const UniqueFd dir, open_folder(s, f->place, true));
    f->held = claimed_ranges(*f, dir.get());
    s.files.push_back(std::move(f));
  }
  TL_TRY(check_room(s));

  for (const auto& f : s.files) {
    TL_ASSIGN(const UniqueFd dir, open_folder(s, f->place, true));
    UniqueFd reused;
    // A plan names its part file by path, so only a file right in its root (the
    // user's own folder) takes one.
    if (f->modified && f->place.folders.empty()) {
      if (std::optional<LoadedPlan> plan = plan_load_checked(f->part, f->size, *f->modified)) {
        reused = reuse_basis(*f, std::move(*plan), result.reused);
      }
    } else {
      // Without the listed stamp no plan can be checked against the file: none is used.
      (void)::unlinkat(dir.get(), (f->place.part_name + ".seed").c_str(), 0);
    }
    OpenPart open;
    TL_TRY(settle_part(*f, dir.get(), std::move(reused), open.fd));
    // Everything was already there: in place before any request.
    if (held_bytes(f->held) == f->size) {
      open.dir.reset(::dup(dir.get()));
      if (!open.dir) return Error::last_os();
      std::lock_guard g(f->mu);
      TL_TRY(finish_file(s, *f, open));
    }
  }

  const unsigned threads = std::max(options.threads, 1u);
  uint64_t total = 0;
  for (const auto& f : s.files) total += f->size;
  s.piece = download_piece_bytes(total, threads);
  uint64_t present = 0;
  for (const auto& f : s.files) {
    std::lock_guard g(f->mu);
    present += held_bytes(f->held);
  }
  s.done.store(present);
  s.report(present);

  ThreadGroup<void> group;
  for (unsigned i = 0; i < threads; ++i) {
    Status started = group.spawn("tl-https-get", [&s] { copying_thread(s); });
    if (!started.ok()) {
      s.failure.record(std::move(started).error().context("cannot start a download thread"));
      break;
    }
  }
  if (Status joined = group.join_all(); !joined.ok()) s.failure.record(std::move(joined).error());
  if (std::optional<Error> failed = s.failure.take()) return std::move(*failed);

  result.fetched = s.done.load() - present;
  if (s.exhausted() && !s.incomplete.load()) {
    TL_TRY(ticket_report_done(client, secret));
    result.complete = true;
  }
  return result;
}

}  // namespace tarlume
