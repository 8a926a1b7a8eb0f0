#include "receive/download/ticket_download.h"

#include <fcntl.h>
#include <sys/resource.h>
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
#include "base/file_io.h"
#include "base/first_failure.h"
#include "base/path_text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/sys/cpu_budget.h"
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
// Descriptors kept free beside the part files: connections, basis files, records.
constexpr rlim_t kSpareDescriptors = 256;

// The state of one non-empty file while it downloads.
struct DownloadFile {
  std::optional<int64_t> modified;
  std::string path;
  std::filesystem::path target;
  std::filesystem::path part;
  std::filesystem::path resume;
  uint64_t size = 0;
  // The part file, opened once at preparation; every copying thread writes through it.
  UniqueFd fd;
  std::mutex mu;
  // Guarded by mu, with the writing of the record: sorted, merged.
  std::vector<ByteRange> held;
};

struct Shared {
  Shared(const ServerClient& c, std::string_view ticket_secret, const DownloadOptions& o)
      : client(c), secret(ticket_secret), options(o) {}

  const ServerClient& client;
  std::string secret;
  const DownloadOptions& options;
  std::vector<std::unique_ptr<DownloadFile>> files;
  mode_t mode = 0644;  // of a finished file

  std::atomic<uint64_t> done{0};
  std::atomic<bool> incomplete{false};

  std::mutex queue_mu;
  std::vector<RangeJob> queue;
  size_t next = 0;

  FirstFailure failure;  // of the copying threads

  bool stopped() const { return options.stop != nullptr && options.stop->load(std::memory_order_relaxed); }
  std::optional<RangeJob> take() {
    std::lock_guard g(queue_mu);
    if (next == queue.size()) return std::nullopt;
    return queue[next++];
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

std::filesystem::path folder_of(const std::filesystem::path& target) {
  const PathTail tail = path_tail(target.native());
  if (!tail.parent || tail.parent->empty()) return {};
  return std::filesystem::path(std::string(*tail.parent));
}

Status make_folder(const std::filesystem::path& target) {
  const std::filesystem::path folder = folder_of(target);
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::os(ec.value()).context("cannot create " + path_text(folder));
  return {};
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
std::optional<ResumeState> read_record(const DownloadFile& f) {
  const Result<std::string> text = part_side_file_open(f.resume, resume_record_max_bytes(f.size));
  if (!text.ok()) return std::nullopt;
  Result<ResumeState> state = resume_state_parse(*text);
  if (!state.ok()) return std::nullopt;
  if (state->v != 1 || state->size != f.size || state->mtime != f.modified) return std::nullopt;
  if (!ranges_fit(state->ranges, f.size)) return std::nullopt;
  return std::move(state).value();
}

// Opens the part file unless reuse already did, trusts the record only for a part of
// ours of the full length, and sizes the part. A part that is created afresh has no
// length until it is sized, and its stale record is removed before that, so no record
// ever vouches for zeros.
Status settle_part(DownloadFile& f, UniqueFd reused) {
  const std::string create_phrase = "cannot create " + path_text(f.part);
  std::optional<ResumeState> record = read_record(f);
  const bool want = record && !record->ranges.empty();
  bool resumed = true;
  if (reused) {
    f.fd = std::move(reused);
  } else {
    Result<OpenPartFile> opened = part_file_open_existing(f.part, want);
    if (!opened.ok()) return std::move(opened).error().context(create_phrase);
    f.fd = std::move(opened->file);
    resumed = opened->resumed;
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return Error::last_os().context(create_phrase);
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (want && resumed && length == f.size) {
    f.held = std::move(record->ranges);
    return {};
  }
  f.held.clear();
  (void)::unlink(f.resume.c_str());
  const std::string size_phrase = "cannot size " + path_text(f.part);
  if (length != 0) TL_TRY(set_length(f.fd.get(), 0).context(size_phrase));
  return set_length(f.fd.get(), f.size).context(size_phrase);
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
  if (write_file_atomic(f.resume, resume_state_encode(state)).ok()) {
    for (const Reuse& r : runs) reused += r.len;
  }
  return fd;
}

Status make_empty(const DownloadItem& item, mode_t mode) {
  TL_ASSIGN(const PartPaths paths, part_and_resume_paths(item.target));
  TL_TRY(make_folder(item.target));
  const std::string phrase = "cannot write " + path_text(item.target);
  // Made as a part and renamed over the target: truncating the target by name would
  // follow a link planted there.
  (void)::unlink(paths.resume.c_str());
  Result<UniqueFd> fd = create_fresh_file(paths.part);
  if (!fd.ok()) return std::move(fd).error().context(phrase);
  if (::fchmod(fd->get(), mode) != 0) return Error::last_os().context(phrase);
  fd->reset();
  if (::rename(paths.part.c_str(), item.target.c_str()) != 0) return Error::last_os().context(phrase);
  return {};
}

Status finish_file(Shared& s, DownloadFile& f) {
  const std::string phrase = "cannot move " + path_text(f.part) + " into place";
  if (::fchmod(f.fd.get(), s.mode) != 0) return Error::last_os().context(phrase);
  if (::rename(f.part.c_str(), f.target.c_str()) != 0) return Error::last_os().context(phrase);
  (void)::unlink(f.resume.c_str());
  f.fd.reset();
  return {};
}

// Records [start, end) as held; answers whether the file is now complete. A record that
// grows is renamed in only after the part's data is on the disk.
Result<bool> resume_save(DownloadFile& f, uint64_t start, uint64_t end) {
  std::lock_guard g(f.mu);
  merge_into(f.held, start, end);
  if (held_bytes(f.held) == f.size) return true;
  TL_TRY(sync_data(f.fd.get()));
  const ResumeState state{1, f.size, f.modified, f.held};
  TL_TRY(write_file_atomic(f.resume, resume_state_encode(state)));
  return false;
}

// Takes one range reply as libcurl hands it over in small pieces, gathering them in the
// thread's buffer so that each write and progress call moves up to a mebibyte.
class RangeReceiver final : public BodyReceiver {
 public:
  RangeReceiver(Shared& s, std::span<uint8_t> buffer) : s_(s), buffer_(buffer) {}

  void begin(const RangeJob& job) {
    job_ = job;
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
    Status written = pwrite_all(file_->fd.get(), buffer_.first(fill_), pos_);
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
void record_cut(DownloadFile& f, const RangeJob& job, uint64_t pos) {
  if (pos > job.start) (void)resume_save(f, job.start, pos);
}

Status copy_range(Shared& s, RangeReceiver& receiver, const RangeJob& job) {
  DownloadFile& f = *s.files[job.file];
  const WaitClock& clock = s.options.clock;
  const uint64_t first_try = clock.now_ns();
  HttpRequest request;
  request.target = std::string(kTicketApi) + "content";
  if (!f.path.empty()) request.target += "?path=" + query_escape(f.path);
  add_ticket_header(request, s.secret);
  request.headers.push_back({"Range", "bytes=" + std::to_string(job.start) + "-" + std::to_string(job.end - 1)});
  request.time_limit_s = kContentLimitSeconds;

  for (;;) {
    receiver.begin(job);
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
      record_cut(f, job, pos);
      return std::move(reply.body_status).error().context(broke);
    }
    if (!receiver.stopped() && pos != job.end) {
      record_cut(f, job, pos);
      return Error::msg(broke);
    }
    if (pos < job.end) s.incomplete.store(true);
    if (pos == job.start) return {};
    TL_ASSIGN(const bool complete, resume_save(f, job.start, pos));
    if (complete) return finish_file(s, f);
    return {};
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

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Every part file stays open from its preparation until it is in place, so a folder of
// many files needs more descriptors than the usual soft limit of 1024: it is raised
// toward the hard limit when the download needs it. Failures are left to the opens.
void allow_descriptors(size_t files) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t need = static_cast<rlim_t>(files) + kSpareDescriptors;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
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
  size_t h = 0;
  for (uint64_t w = 0; w < size; w += piece) {
    const uint64_t w_end = std::min(w + piece, size);
    while (h < held.size() && held[h].second <= w) ++h;
    uint64_t at = w;
    for (size_t i = h; i < held.size() && held[i].first < w_end; ++i) {
      if (held[i].first > at) out.push_back(RangeJob{file, at, held[i].first});
      at = std::max(at, held[i].second);
    }
    if (at < w_end) out.push_back(RangeJob{file, at, w_end});
  }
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
  allow_descriptors(items.size());

  for (const DownloadItem& item : items) {
    if (item.bytes == 0) {
      TL_TRY(make_empty(item, s.mode));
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
    TL_TRY(make_folder(item.target));
    UniqueFd reused;
    if (item.modified) {
      if (std::optional<LoadedPlan> plan = plan_load_checked(f->part, f->size, *item.modified)) {
        reused = reuse_basis(*f, std::move(*plan), result.reused);
      }
    } else {
      // Without the listed stamp no plan can be checked against the file: none is used.
      seed_file_remove(f->part);
    }
    TL_TRY(settle_part(*f, std::move(reused)));
    s.files.push_back(std::move(f));
  }

  const unsigned threads = std::max(options.threads, 1u);
  uint64_t total = 0;
  for (const auto& f : s.files) total += f->size;
  const uint64_t piece = download_piece_bytes(total, threads);
  uint64_t present = 0;
  for (size_t i = 0; i < s.files.size(); ++i) {
    DownloadFile& f = *s.files[i];
    std::lock_guard g(f.mu);
    present += held_bytes(f.held);
    const size_t before = s.queue.size();
    download_jobs_for(i, f.size, f.held, piece, s.queue);
    if (s.queue.size() == before) TL_TRY(finish_file(s, f));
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
  if (s.next == s.queue.size() && !s.incomplete.load()) {
    TL_TRY(ticket_report_done(client, secret));
    result.complete = true;
  }
  return result;
}

}  // namespace tarlume
