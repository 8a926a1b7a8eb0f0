/*
 * Uploads one file over HTTPS in numbered parts, sending just those the server does not have yet.
 * ticket_https_upload opens the upload, and the View it gets back tells which parts are there, how
 * large a part is and how many may travel at once. Sender threads share one MissingParts and one
 * PartContext and push parts with ticket_put_part, while another thread hashes the whole file.
 * Once the parts are through and the hash is known, finish_upload sends that hash to close the
 * upload, repeating the call when the server could not be reached.
 */
#include "receive/upload/ticket_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"
#include "base/first_failure.h"
#include "base/json_write.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/url_segment.h"
#include "engine/disk/part_file.h"
#include "engine/treehash/blake3_subtree.h"
#include "proto/hex.h"
#include "receive/api/bounds.h"
#include "receive/api/request_error.h"
#include "receive/download/ticket_download.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint32_t kCreateLimitS = 60;
constexpr uint32_t kPartLimitS = 1800;
constexpr uint32_t kStatusLimitS = 15;
constexpr uint32_t kConflictWaitS = 5;
constexpr uint64_t kConflictWindowNs = 120'000'000'000;
constexpr uint32_t kBusyWaitS = 10;
constexpr uint64_t kBusyWindowNs = 900'000'000'000;
constexpr uint64_t kLookNs = 20'000'000;
constexpr uint64_t kFirstLookNs = 100'000;
constexpr uint64_t kHashReportNs = 250'000'000;
constexpr uint64_t kStatusEveryNs = 1'000'000'000;
constexpr uint32_t kMaxFinishRetries = 5;
// Reads of a streamed part's hash: bounded, whatever the part size.
constexpr uint64_t kStreamHashPiece = uint64_t{4} << 20;

std::string uploads_target() { return std::string(kTicketApi) + "uploads"; }

// The id is the server's: escaped as one segment, so an id such as "../x" cannot move
// the request (which carries the secret) to another endpoint.
std::string upload_target(std::string_view id) { return uploads_target() + "/" + url_path_segment(id); }

Error cannot_read(const ChosenFile& file, Error cause) {
  return std::move(cause).context("cannot read " + file.local.string());
}

// A null flag means that nobody can stop the upload. The relaxed load is enough because the flag
// only tells threads to quit and hands over no other data.
bool is_set(const std::shared_ptr<std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

// True when the server did answer, with a refusal or with something unexpected, as opposed to not
// being reached at all.
bool is_ticket_http_error(const Error& e) { return e.holds<Refused>() || e.holds<Mismatch>(); }

void report(const ServerClient& client, StepReport r) {
  if (client.on_check) (*client.on_check)(r);
}

// Waits `seconds` before a retry in slices of 50 ms, telling on_wait when the pause
// starts and ends: true when the whole wait passed, false when the stop cut it short.
// "<size>-<mtime ns>", the time 0 when it cannot be told or lies before the epoch.
std::string fingerprint(uint64_t size, const struct stat& st) {
  const Result<struct timespec> mtime(st.st_mtim);
  return std::to_string(size) + "-" + std::to_string(mtime_to_stamp(mtime).value_or(0));
}

Result<View> create_once(const ServerClient& client, std::string_view secret, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.target = uploads_target();
  request.headers.push_back({"Content-Type", "application/json"});
  add_ticket_header(request, secret);
  request.body = body;
  request.time_limit_s = kCreateLimitS;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  View view;
  TL_TRY(ticket_read_record(client, reply, view));
  return view;
}

// Repeats the opening while the server answers 409, every 5 s within 120 s, or 503, every 10 s
// within 900 s. Both windows run from the first request. Elapsed time is taken before the pause,
// so a 409 at 119 s still earns one more try at about 124 s. A stop during the pause returns the
// last refusal, not an error of its own.
Result<View> open_upload(const ServerClient& client, std::string_view secret, const std::string& body,
                         const std::shared_ptr<std::atomic<bool>>& stop, const WaitClock& clock) {
  const uint64_t start = clock.now_ns();
  for (;;) {
    Result<View> view = create_once(client, secret, body);
    if (view.ok()) return view;
    const Refused* refused = view.error().find<Refused>();
    const uint64_t elapsed = clock.now_ns() - start;
    uint32_t wait = 0;
    if (refused != nullptr && refused->status() == 409 && elapsed < kConflictWindowNs) wait = kConflictWaitS;
    if (refused != nullptr && refused->status() == 503 && elapsed < kBusyWindowNs) wait = kBusyWaitS;
    if (wait == 0 || !ticket_pause_unless_stopped(client.on_wait, wait, stop.get(), clock)) return view;
  }
}

// Runs one finish on a thread of its own and asks the status every second meanwhile,
// reporting the assembly.
Status finish_watched(const ServerClient& client, std::string_view secret, const std::string& id,
                      const std::string& hex, uint64_t size, const UploadOptions& options) {
  const uint32_t limit = options.finish_limit_s;
  // The thread uses client, id and hex by reference, so this function must join it before
  // returning.
  TL_ASSIGN(Thread<void> finish, spawn_thread("tl-up-finish", [&client, secret, &id, &hex, limit] {
              return ticket_finish_upload(client, id, secret, hex, limit);
            }));
  const WaitClock& clock = options.clock;
  uint64_t last = clock.now_ns();
  // The first looks come sooner: a small file's finish takes a millisecond or two, and
  // a whole kLookNs per file would be most of a small upload's time.
  uint64_t look = kFirstLookNs;
  while (!finish.finished()) {
    clock.sleep_ns(look);
    // The pause doubles from 0.1 ms: 0.2, 0.4 and so on to 12.8 ms, then stays at the 20 ms cap
    // instead of reaching 25.6.
    look = std::min(look * 2, kLookNs);
    if (clock.now_ns() - last < kStatusEveryNs) continue;
    const Result<Saving> saving = ticket_upload_status(client, secret, id);
    if (saving.ok() && saving->assembled) {
      report(client, {*saving->assembled, size, StepKind::Settle});
    } else {
      // A failed status request is no reason to fail: the finish thread alone decides the outcome,
      // and this merely reports an unknown position.
      report(client, {0, 0, StepKind::Settle});
    }
    // Taken after the status request, so a slow answer is followed by a full second without
    // another.
    last = clock.now_ns();
  }
  Result<void> outcome = finish.join();
  // The panic (the thread's name and what it threw) stays under the sentence.
  if (!outcome.ok() && outcome.error().holds<ThreadPanic>()) {
    return std::move(outcome).error().context("the upload could not be finished");
  }
  return outcome;
}

// Repeats the finish up to five times when the server was not reached. After such a retry, one
// refusal or mismatch is forgiven as well, because an earlier finish may have got through although
// its answer was lost. That makes seven finishes at most. A refusal of the very first finish is
// returned at once.
Result<UploadResult> finish_upload(const ServerClient& client, std::string_view secret, const std::string& id,
                                   const std::string& hex, uint64_t size, uint64_t sent, const UploadOptions& options) {
  uint32_t retries = 0;
  bool second_chance_used = false;
  for (;;) {
    report(client, {0, 0, StepKind::Settle});
    Status finished = finish_watched(client, secret, id, hex, size, options);
    if (finished.ok()) return UploadResult{id, hex, sent, true};
    const Error& failure = finished.error();
    if (failure.holds<Unreached>() && retries < kMaxFinishRetries) {
      ++retries;
      // The server may have the finish in hand: wait while it assembles, then ask again.
      for (;;) {
        const Result<Saving> saving = ticket_upload_status(client, secret, id);
        if (saving.ok() && saving->assembled) {
          report(client, {*saving->assembled, size, StepKind::Settle});
          options.clock.sleep_ns(kStatusEveryNs);
          continue;
        }
        // An answer without "assembled", or a refusal of the status itself, shows that the server
        // is reachable and that waiting brings nothing more, so the finish is asked again. If the
        // status cannot be had either, the finish's own failure is returned.
        if (saving.ok() || is_ticket_http_error(saving.error())) break;
        return std::move(finished).error();
      }
      continue;
    }
    // The chance is spent on the first failure that gets here, whatever its kind, but only an
    // answered one leads to another finish.
    if (retries > 0 && !second_chance_used) {
      second_chance_used = true;
      if (is_ticket_http_error(failure)) continue;
    }
    return std::move(finished).error();
  }
}

}  // namespace

void json_fields(json::Fields& f, PartView& p) {
  f.name("PartView");
  f.required("index", p.index);
  f.required("received", p.received);
}

void json_fields(json::Fields& f, View& v) {
  f.name("View");
  // All five keys are required, since the part arithmetic, the resume and the thread count rest on
  // them.
  f.required("id", v.id);
  f.required("parts", v.parts);
  f.required("partBytes", v.part_bytes);
  f.required("received", v.received);
  f.required("maxInFlight", v.max_in_flight);
}

void json_fields(json::Fields& f, Saving& s) {
  f.name("Saving");
  // Absence is meaningful: callers take it to mean that no assembly is in progress, which an
  // assembled count of 0 would not say.
  f.optional("assembled", s.assembled);
}

// Rounds up: 10 bytes in parts of 4 make 3 parts, and an empty file makes none. A part size of 0
// is taken as 1 to avoid dividing by zero.
uint64_t upload_part_count(uint64_t size, uint64_t part_bytes) {
  const uint64_t b = std::max<uint64_t>(part_bytes, 1);
  return size / b + (size % b != 0 ? 1 : 0);
}

// For 10 bytes in parts of 4, part 2 starts at 8 and is 2 long. n must be below upload_part_count,
// or size - offset wraps around.
PartSpan upload_part_span(uint64_t size, uint64_t part_bytes, uint64_t n) {
  const uint64_t b = std::max<uint64_t>(part_bytes, 1);
  const uint64_t offset = n * b;
  return {offset, std::min(b, size - offset)};
}

// The smaller of the server's allowance and the caller's cap, but at least 1: 8 allowed with a cap
// of 4 gives 4, and a 0 on either side gives 1.
unsigned upload_thread_count(uint64_t max_in_flight, unsigned cap) {
  const uint64_t allowed = std::max<uint64_t>(max_in_flight, 1);
  return static_cast<unsigned>(std::max<uint64_t>(std::min<uint64_t>(allowed, cap), 1));
}

// Keeps the received indices sorted and unique, as peek_locked walks them in step with next_.
// Indices beyond the file are dropped: of 5 parts with 2, 1, 2 and 9 received, 1 and 2 stay, and
// take hands out 0, 3 and 4.
MissingParts::MissingParts(uint64_t count, std::span<const PartView> parts) : count_(count) {
  for (const PartView& p : parts) {
    if (p.received && p.index < count) received_.push_back(p.index);
  }
  std::sort(received_.begin(), received_.end());
  received_.erase(std::unique(received_.begin(), received_.end()), received_.end());
}

// Needs mu_ held. Both next_ and skip_ only move forward, so the received list is walked once over
// all calls together. It steps over received parts but does not claim the one it returns; take
// does that.
std::optional<uint64_t> MissingParts::peek_locked() {
  while (next_ < count_) {
    while (skip_ < received_.size() && received_[skip_] < next_) ++skip_;
    if (skip_ == received_.size() || received_[skip_] != next_) return next_;
    ++next_;
  }
  return std::nullopt;
}

// A part is handed out once and not offered again, even if sending it fails. An empty MissingParts
// therefore means that all parts were taken, not that all arrived.
std::optional<uint64_t> MissingParts::take() {
  std::lock_guard<std::mutex> g(mu_);
  const std::optional<uint64_t> n = peek_locked();
  if (n) next_ = *n + 1;
  return n;
}

bool MissingParts::empty() {
  std::lock_guard<std::mutex> g(mu_);
  return !peek_locked().has_value();
}

// Gives the next piece of the part, from memory when there is no descriptor, else from the file; 0
// marks the end of the part. With a hook, the stop flag is looked at before each piece and pieces
// are kept to kHookedReadMax, so that a stop takes effect in the middle of a part.
Result<size_t> PartReader::read(std::span<uint8_t> out) {
  if (hook_ != nullptr && is_set(hook_->stop)) return Error::msg("the upload was stopped");
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), length_ - at_));
  if (hook_ != nullptr) want = std::min(want, kHookedReadMax);
  if (want == 0) return size_t{0};
  size_t got = want;
  if (fd_ < 0) {
    std::copy_n(bytes_.data() + at_, want, out.data());
  } else {
    ssize_t n = 0;
    do {
      // pread leaves the descriptor's position alone, so several senders can read through one
      // descriptor at once.
      n = ::pread(fd_, out.data(), want, static_cast<off_t>(offset_ + at_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::last_os().context("cannot read " + path_);
    // The end of the file before the end of the part means that it shrank after its size was
    // taken; the announced length can no longer be met.
    if (n == 0) return Error::msg("the file ended early").context("cannot read " + path_);
    got = static_cast<size_t>(n);
  }
  at_ += got;
  if (hook_ != nullptr && hook_->counter) {
    // Counts bytes as they are handed to the request, whereas PartContext's done grows only when a
    // whole part is accepted.
    const uint64_t now = hook_->counter->fetch_add(got) + got;
    if (hook_->progress && *hook_->progress) (*hook_->progress)(now);
  }
  return got;
}

HttpUpload PartReader::upload() {
  // The callback keeps a pointer to this reader, which must stay in place until the request is
  // over.
  return HttpUpload{length_, [this](std::span<uint8_t> buffer) { return read(buffer); }};
}

// Sends one part with its BLAKE3 in the address, so the hash must be known before the first byte
// goes out. A part up to kMaxHeldPartBytes is read into memory once, then hashed and sent from
// there; a longer one is read from the file twice, to hash and to send.
Status ticket_put_part(uint64_t n, PartContext& ctx, PartBuffer& buffer) {
  const PartSpan span = upload_part_span(ctx.size, ctx.part_bytes, n);
  UniqueFd own;
  if (ctx.fd < 0) {
    own.reset(::open(ctx.file.local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!own) return cannot_read(ctx.file, Error::last_os());
  }
  const int fd = ctx.fd < 0 ? own.get() : ctx.fd;
  const UploadHook* hook = ctx.hook ? &*ctx.hook : nullptr;
  std::optional<PartReader> reader;
  Blake3Hash checksum{};
  if (span.length <= kMaxHeldPartBytes) {
    if (buffer.held_size < span.length) {
      // The old block is released first so that both are not held together. The buffer only grows,
      // and a shorter last part uses the front of it.
      buffer.held.reset();
      buffer.held.reset(new uint8_t[span.length]);
      buffer.held_size = span.length;
    }
    const std::span<uint8_t> bytes(buffer.held.get(), span.length);
    if (Status read = pread_exact(fd, bytes, span.offset); !read.ok()) {
      return cannot_read(ctx.file, std::move(read).error());
    }
    checksum = blake3_hash(bytes);
    reader.emplace(bytes, hook);
  } else {
    Result<Blake3Hash> hashed = range_blake3(fd, span.offset, span.length, buffer.hashing, kStreamHashPiece);
    if (!hashed.ok()) return cannot_read(ctx.file, std::move(hashed).error());
    checksum = *hashed;
    reader.emplace(fd, span.offset, span.length, ctx.file.local.string(), hook);
  }

  HttpRequest request;
  request.method = "PUT";
  request.target = upload_target(ctx.id) + "/part/" + std::to_string(n) + "?checksum=" + hex_encode(checksum);
  add_ticket_header(request, ctx.secret);
  request.upload = reader->upload();
  request.time_limit_s = kPartLimitS;
  Status sent = [&]() -> Status {
    TL_ASSIGN(const HttpReply reply, ticket_send(ctx.client, request));
    TL_TRY(ticket_read_reply(ctx.client, reply));
    return {};
  }();
  if (!sent.ok()) {
    // After a stop the failed request is the expected result, so it is noted in stopped and not
    // reported as an error. Without a hook the failure stands.
    if (hook != nullptr && is_set(ctx.stop)) {
      ctx.stopped.store(true, std::memory_order_relaxed);
      return {};
    }
    return sent;
  }
  // sent covers this attempt alone, while done started with what the server already had.
  ctx.sent.fetch_add(span.length);
  const uint64_t now = ctx.done.fetch_add(span.length) + span.length;
  if (ctx.progress) ctx.progress(now);
  return {};
}

Status ticket_finish_upload(const ServerClient& client, std::string_view id, std::string_view secret,
                            std::string_view hex, uint32_t limit_s) {
  HttpRequest request;
  request.method = "POST";
  request.target = upload_target(id) + "/finish";
  request.headers.push_back({"Content-Type", "application/json"});
  add_ticket_header(request, secret);
  std::string body;
  json::Writer(body).begin_object().field("checksum", hex).end_object();
  request.body = std::move(body);
  request.time_limit_s = limit_s;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  TL_TRY(ticket_read_reply(client, reply));
  return {};
}

Result<Saving> ticket_upload_status(const ServerClient& client, std::string_view secret, std::string_view id) {
  HttpRequest request;
  request.target = upload_target(id);
  add_ticket_header(request, secret);
  request.time_limit_s = kStatusLimitS;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  Saving saving;
  TL_TRY(ticket_read_record(client, reply, saving));
  return saving;
}

Result<UploadResult> ticket_https_upload(const ServerClient& client, std::string_view secret, const ChosenFile& file,
                                         unsigned thread_cap, std::shared_ptr<std::atomic<bool>> stop,
                                         std::atomic<uint64_t>& done, const std::function<void(uint64_t)>& progress,
                                         const std::optional<UploadHook>& hook, const UploadOptions& options) {
  // When a descriptor is given, the size, the parts and the hash are all read through it and the
  // path serves only for messages; otherwise the path is used.
  struct stat st {};
  const int looked = options.fd < 0 ? ::stat(file.local.c_str(), &st) : ::fstat(options.fd, &st);
  if (looked != 0) return cannot_read(file, Error::last_os());
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::string body;
  {
    json::Writer w(body);
    // Size and modification time both enter the fingerprint, so a change to either gives a
    // different one.
    w.begin_object().field("fingerprint", fingerprint(size, st));
    if (!file.path.empty()) w.field("path", file.path);
    w.field("size", size).end_object();
  }
  TL_ASSIGN(const View view, open_upload(client, secret, body, stop, options.clock));

  // Bytes the server already holds count as done from the start, so a resumed upload does not
  // begin at zero; the hook's counter gets the same credit.
  const uint64_t now = done.fetch_add(view.received) + view.received;
  if (progress) progress(now);
  if (hook && hook->counter) {
    const uint64_t counted = hook->counter->fetch_add(view.received) + view.received;
    if (hook->progress && *hook->progress) (*hook->progress)(counted);
  }

  MissingParts missing(upload_part_count(size, view.part_bytes), view.parts);
  const unsigned threads = upload_thread_count(view.max_in_flight, thread_cap);

  std::atomic<bool> abort{false};
  std::atomic<uint64_t> hashed{0};
  // Without a hook the stop flag does not end the hash: once all parts are sent, such an upload
  // still goes on to its finish.
  const bool hook_stops = hook.has_value() && stop != nullptr;
  std::optional<Error> hash_failure;  // the descriptor's read failure, set by the hasher
  TL_ASSIGN(Thread<std::optional<std::string>> hasher,
            spawn_thread("tl-up-hash", [&file, &abort, &hashed, hook_stops, &stop, &options, &hash_failure] {
              const HashProgress keep_going = [&](uint64_t so_far, uint64_t) {
                hashed.store(so_far, std::memory_order_relaxed);
                return !abort.load(std::memory_order_relaxed) && !(hook_stops && is_set(stop));
              };
              if (options.fd < 0) return file_blake3_hex(file.local, keep_going, options.hash);
              Result<std::optional<std::string>> hex = file_blake3_hex(options.fd, keep_going, options.hash);
              if (hex.ok()) return *std::move(hex);
              hash_failure = std::move(hex).error();
              return std::optional<std::string>();
            }));
  // The hasher works on references to locals of this function, so an early return first makes
  // keep_going answer false and waits for the thread.
  const auto give_up = [&] {
    abort.store(true, std::memory_order_relaxed);
    (void)hasher.join();
  };

  PartContext ctx{client, secret, view.id, view.part_bytes, size, file, hook, stop, {}, {}, done, progress, options.fd};
  FirstFailure failure;  // the part threads' first
  ThreadGroup<void> senders;
  for (unsigned i = 0; i < threads; ++i) {
    Status started = senders.spawn("tl-up-part", [&ctx, &failure, &missing, &stop] {
      PartBuffer buffer;
      // Checked between parts: a failure or a stop keeps further parts from being taken, while
      // parts already under way run to their own end.
      while (!failure.stop_requested() && !is_set(stop)) {
        const std::optional<uint64_t> n = missing.take();
        if (!n) return;
        if (Status s = ticket_put_part(*n, ctx, buffer); !s.ok()) failure.record(std::move(s).error());
      }
    });
    if (!started.ok()) {
      // Fewer threads than allowed still send every part; none at all cannot.
      if (senders.size() == 0) failure.record(std::move(started).error());
      break;
    }
  }
  (void)senders.join_all();

  if (std::optional<Error> first = failure.take()) {
    give_up();
    return std::move(*first);
  }
  const uint64_t sent = ctx.sent.load();
  // Both tests are needed: missing shows parts never taken, stopped shows a part that was taken
  // but cut off. The result is then marked unfinished, with no hash.
  if (!missing.empty() || ctx.stopped.load()) {
    give_up();
    return UploadResult{view.id, "", sent, false};
  }

  // The hash has been running beside the senders, so this report starts from wherever it has got
  // to, not from zero.
  report(client, {hashed.load(std::memory_order_relaxed), size, StepKind::Check});
  uint64_t last_report = options.clock.now_ns();
  uint64_t look = kFirstLookNs;  // as in finish_watched: a small file's hash is done at once
  while (!hasher.finished()) {
    options.clock.sleep_ns(look);
    look = std::min(look * 2, kLookNs);
    const uint64_t t = options.clock.now_ns();
    if (t - last_report >= kHashReportNs) {
      report(client, {hashed.load(std::memory_order_relaxed), size, StepKind::Check});
      last_report = t;
    }
  }
  Result<std::optional<std::string>> hex = hasher.join();
  // No hash has three causes, told apart in order: a stop, which gives an unfinished result; a
  // read failure through the descriptor, kept in hash_failure; and otherwise a plain error naming
  // the path. hash_failure is read after the join, so it needs no lock.
  if (!hex.ok() || !hex->has_value()) {
    if (hook && is_set(stop)) return UploadResult{view.id, "", sent, false};
    if (hash_failure) return cannot_read(file, std::move(*hash_failure));
    return Error::msg("cannot read " + file.local.string());
  }
  return finish_upload(client, secret, view.id, **hex, size, sent, options);
}

}  // namespace tarlume
