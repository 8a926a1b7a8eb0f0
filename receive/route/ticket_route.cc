/*
 * Carries a ticket's transfer over HTTPS, over a faster Tarlume route (UDP or TCP), or over one
 * after the other. run_ticket_route fills a TicketRouteDriver, has prepare_items list the files
 * and their total, lets RouteRun pick and change routes, and turns what is left in the driver into
 * an Outcome. HTTPS legs and fast tries share that driver: `done` is what the progress line shows,
 * `moved` what the HTTPS legs transferred, and `result_slot` and `digest_slot` what a route left
 * behind. A leg's thread is joined before the next route starts, so two routes overlap only in the
 * race of HTTPS lanes beside a single-file UDP transfer.
 */
#include "receive/route/ticket_route.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string_view>
#include <unordered_set>

#include "base/path_text.h"
#include "base/stderr_write.h"
#include "base/thread.h"
#include "engine/report/worker_words.h"
#include "engine/session/retry.h"
#include "engine/tree/tree_list.h"
#include "receive/route/https_beside.h"
#include "receive/files/safe_name.h"
#include "receive/api/request_error.h"
#include "receive/api/server_version.h"
#include "receive/download/ticket_download.h"
#include "receive/files/ticket_listing.h"
#include "receive/files/ticket_stop.h"
#include "receive/upload/ticket_upload.h"
#include "receive/api/worker_lines.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kNs = 1'000'000'000;
// How often the watcher looks at a running HTTPS leg, so also about how late it notices that the
// leg has ended.
constexpr uint64_t kWatchStepNs = 100'000'000;
// Counted from the end of a probe that led to no switch, not from its start.
constexpr uint64_t kProbeAgainNs = 30 * kNs;
// Must never be passed on as a route: kind_word would turn it into "https".
constexpr auto kNoFastRoute = static_cast<RouteKind>(3);

const char* kind_word(RouteKind kind) {
  switch (kind) {
    case RouteKind::Udp:
      return "udp";
    case RouteKind::Tcp:
      return "tcp";
    case RouteKind::Https:
      break;
  }
  return "https";
}

std::string server_host(const Ticket& ticket) { return split_server_address(ticket.h, ticket.w).host; }

// Follows links, as stat does. A file that cannot be read counts as 0, so it adds nothing to a
// total instead of failing the route.
uint64_t file_size_or_zero(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The route's items and their total, by direction and version.
Status prepare_items(TicketRouteDriver& d) {
  const Ticket& t = d.ticket;
  d.download = t.d == "download";
  if (d.download) {
    TL_ASSIGN(Listing listing, ticket_list_files(d.client, t.s));
    // Below version 2 the ticket stands for one file: only the first listed entry is used, and it
    // goes to `job.to` when that is set, else under the label in `job.local`.
    if (t.v < 2) {
      if (listing.files.empty()) return Error::msg("the server listed no file for this link");
      const Listed& first = listing.files.front();
      DownloadItem item;
      item.modified = first.modified;
      item.bytes = first.bytes;
      item.target = d.job.to ? *d.job.to : d.job.local / d.label;
      d.downloads.push_back(std::move(item));
    } else {
      const fs::path base = d.job.local / sanitize_file_name(t.n);
      TL_ASSIGN(d.downloads, ticket_check_listed_path(listing.files, base, base / ".tarlume-held", d.job.hold));
    }
    for (const DownloadItem& item : d.downloads) d.total += item.bytes;
    return {};
  }
  if (t.v >= 2 && t.d == "upload") {
    // Skipped paths are left out before the total is added up, so they count neither as work nor
    // as progress.
    const TreeSkipSet skip(d.job.skip.begin(), d.job.skip.end());
    TL_ASSIGN(const TreeListing listing, tree_list_paths(d.job.items, skip));
    TL_ASSIGN(d.uploads, ticket_pick_listed(listing.files, d.job.items));
  } else {
    // The empty path marks the single-file upload; run_https_transfer tests for it to decide how a
    // stop and the digest are handled.
    d.uploads.push_back(ChosenFile{"", d.job.local});
  }
  for (const ChosenFile& f : d.uploads) d.total += file_size_or_zero(f.local);
  return {};
}

}  // namespace

const char* route_kind_name(RouteKind kind) {
  switch (kind) {
    case RouteKind::Udp:
      return "Tarlume (UDP)";
    case RouteKind::Tcp:
      return "Tarlume (TCP)";
    case RouteKind::Https:
      break;
  }
  return "HTTPS";
}

// Also keeps `checking` in step with the note: Checking sets it, the other notes clear it.
// run_https_transfer reads the flag for its "+check" suffix, so the note has to be written before
// the leg starts.
void write_route_note(TicketRouteDriver& driver, RouteNote note, RouteKind kind) {
  std::string text;
  switch (note) {
    case RouteNote::Checking:
      text = "Connected over HTTPS. Checking for a faster route";
      break;
    case RouteNote::Switched:
      text = std::string("Switched to ") + route_kind_name(kind);
      break;
    case RouteNote::Fallback:
      text = std::string(route_kind_name(kind)) + " stopped working. Continuing over HTTPS";
      break;
  }
  driver.checking.store(note == RouteNote::Checking);
  (void)stderr_write(std::string(kNoteLinePrefix) + text + "\n");
}

// Takes the absolute number of bytes so far, not an increment. The lock keeps a render from mixing
// with the start or finish of the same line.
void TicketRouteDriver::report_https_progress(uint64_t bytes) {
  done.store(bytes);
  const std::lock_guard lock(line_mutex);
  render_progress_line(line, clock.now_ns(), bytes, 0, 0, 0, 0, "");
}

// Runs one HTTPS leg over all items. A stop is not a failure: it gives a LegResult with `complete`
// false, and for uploads `finished` names the files that were done. Each way out adds to `moved`
// exactly once, which route_outcome relies on.
Result<LegResult> TicketRouteDriver::run_https_transfer(const std::shared_ptr<std::atomic<bool>>& stop) {
  (void)stderr_write(std::string(kLanesLinePrefix) + std::to_string(threads) + " " + (job.lanes == 0 ? "https" : "") + "\n");
  (void)stderr_write(std::string(kRouteLinePrefix) + "https" + (checking.load() ? "+check" : "") + "\n");
  (void)stderr_write(std::string(kNoteLinePrefix) + "connecting to " + line_safe_text(server_host(ticket)) + " over HTTPS\n");
  {
    const std::lock_guard lock(line_mutex);
    line = start_progress_line(true, label, true, total, clock.now_ns());
  }
  const uint64_t done_at_start = done.load();
  LegResult leg;
  // A leg that fails still moved what the progress shows it moved, so that the
  // outcome's resumed bytes are not overstated.
  const auto count_failed = [&] {
    // The progress may now stand lower than at the start of the leg, because an upload leg counts
    // again from its first file; the difference is then 0 instead of wrapping. From 40 to 100
    // counts 60, from 40 to 30 counts 0.
    const uint64_t now_done = done.load();
    moved.fetch_add(now_done > done_at_start ? now_done - done_at_start : 0);
  };
  const auto threads_u = static_cast<unsigned>(threads);
  if (download) {
    DownloadOptions options;
    options.threads = threads_u;
    // A set lands in a folder named by the server below the user's: nothing below
    // `local` is entered through a link.
    if (ticket.v >= 2) options.root = job.local;
    options.stop = stop.get();
    options.progress = [this](uint64_t bytes) { report_https_progress(bytes); };
    options.clock = clock;
    options.budget = budget;
    Result<DownloadResult> got = ticket_https_download(client, ticket.s, downloads, options);
    if (!got.ok()) {
      count_failed();
      return std::move(got).error();
    }
    leg.moved = got->fetched;
    leg.complete = got->complete;
    reused_here.fetch_add(got->reused);
  } else {
    // A set that happens to hold one file has a path and is still treated as a set.
    const bool one = uploads.size() == 1 && uploads.front().path.empty();
    uint64_t base = 0;
    for (const ChosenFile& file : uploads) {
      if (stop->load()) {
        // Stopped between files: what the files before moved still counts.
        moved.fetch_add(leg.moved);
        return leg;
      }
      // One file stops within itself; of several, a stop takes effect between files.
      const std::shared_ptr<std::atomic<bool>> file_stop = one ? stop : std::make_shared<std::atomic<bool>>(false);
      std::atomic<uint64_t> file_done{0};
      UploadOptions upload_options;
      upload_options.clock = clock;
      upload_options.budget = budget;
      Result<UploadResult> sent = ticket_https_upload(
          client, ticket.s, file, threads_u, file_stop, file_done,
          [this, base](uint64_t bytes) { report_https_progress(base + bytes); }, std::nullopt, upload_options);
      if (!sent.ok()) {
        // `leg.moved` is not added here as well: the progress difference already covers the files
        // before this one, and adding both would count them twice.
        count_failed();
        return std::move(sent).error();
      }
      leg.moved += sent->sent;
      if (!sent->complete) {
        moved.fetch_add(leg.moved);
        return leg;
      }
      leg.finished.push_back(file.path);
      if (one) leg.digest = sent->blake3;
      // Adds the file's whole size, not what was sent, so bytes the server already had stay in the
      // progress. After a 10 MB file the next one reports from 10 MB on, even if only 2 MB of the
      // first were sent.
      base += file_size_or_zero(file.local);
    }
    // Sent once every file has been taken. If it fails the leg fails, although the bytes have
    // moved and are counted.
    Status told = ticket_report_done(client, ticket.s);
    if (!told.ok()) {
      moved.fetch_add(leg.moved);
      return std::move(told).error();
    }
    leg.complete = true;
  }
  moved.fetch_add(leg.moved);
  if (leg.complete) {
    {
      const std::lock_guard lock(line_mutex);
      // The rate is of what this leg moved, not of what was already there.
      finish_progress_line(line, clock.now_ns(), total, leg.moved);
    }
    const std::lock_guard lock(digest_mutex);
    // Written by a completed leg only; for a set it holds no digest, as only a single file fills
    // `leg.digest`.
    digest_slot = leg.digest;
  }
  return leg;
}

// Runs the fast session on a copy of the job, so the added skips and the transport word do not
// carry over to a later try. The full Outcome is kept in `result_slot` whether it succeeded or
// not; the caller gets just success or the error text.
Status TicketRouteDriver::run_udp_route(RouteKind kind, const std::vector<std::string>& extra_skips,
                                        std::shared_ptr<BesideRanges> progress) {
  WorkerJob copy = job;
  copy.transport = kind_word(kind);
  copy.skip.insert(copy.skip.end(), extra_skips.begin(), extra_skips.end());
  Outcome o = fast(copy, std::move(progress));
  // Read before the Outcome is moved into the slot below.
  const bool ok = o.ok;
  const std::string error = o.error.value_or("");
  {
    const std::lock_guard lock(result_mutex);
    result_slot = std::move(o);
  }
  if (ok) return {};
  return Error::msg(error);
}

// Returns once the lanes' race is over. The status is success in every case, so a failure of the
// lanes does not show here; the fast route's own result decides. The free function needs its full
// name because this method hides it.
Status TicketRouteDriver::race_https_beside_udp(const std::shared_ptr<BesideRanges>& beside,
                                                const std::shared_ptr<std::atomic<bool>>& stop) {
  BesideJob race;
  race.direction = download ? "download" : "upload";
  race.downloads = downloads;
  race.uploads = uploads;
  race.threads = static_cast<unsigned>(threads);
  race.client = client;
  race.lane_ids = ticket.i;
  race.secret = ticket.s;
  race.reused = reused;
  ::tarlume::race_https_beside_udp(race, beside, *stop);
  return {};
}

// Builds the final Outcome in three cases: a failure keeps just its text and the time; a fast
// route that ran last supplies its own Outcome, corrected; otherwise the numbers come from the
// HTTPS legs.
Outcome route_outcome(const std::optional<Error>& failure, std::optional<RouteKind> last_route,
                      const std::optional<Outcome>& fast, uint64_t total, uint64_t moved, uint64_t reused,
                      const std::optional<std::string>& digest, double seconds) {
  if (failure) {
    Outcome o = failure_outcome(failure->text());
    o.seconds = seconds;
    return o;
  }
  if (last_route && *last_route != RouteKind::Https && fast) {
    Outcome o = *fast;
    // The fast session sees bytes from earlier HTTPS legs as already present, though this run
    // moved them. With 500 resumed and 300 moved, 200 were there before the run.
    o.resumed_bytes = o.resumed_bytes > moved ? o.resumed_bytes - moved : 0;
    o.reused_bytes = reused;
    o.seconds = seconds;
    return o;
  }
  Outcome o;
  o.ok = true;
  o.blake3 = digest;
  o.bytes = total;
  // Splits the total into moved, reused and resumed without exceeding it. For total 1000, moved
  // 300 and reused 200, `here` is 500, so 500 are resumed and 200 reused. With reused 900 it is
  // cut to 700 and nothing is resumed.
  const uint64_t here = moved + std::min(reused, total > moved ? total - moved : 0);
  o.resumed_bytes = total > here ? total - here : 0;
  o.reused_bytes = total > moved ? std::min(reused, total - moved) : 0;
  o.seconds = seconds;
  return o;
}

namespace {

// The HTTPS legs and fast-route tries of one automatic or HTTPS-only route.
class RouteRun {
 public:
  RouteRun(TicketRouteDriver& d, RouteMode mode) : d_(d), mode_(mode) {}

  // Ends in success (none) or the failure that ends the route.
  std::optional<Error> run() {
    if (mode_ == RouteMode::OnlyHttps) return one_leg();
    const Ticket& t = d_.ticket;
    // A downloaded set is probed once, before any byte moves, and stays on the route chosen. Any
    // failure of the fast route, retryable or not, leads to one HTTPS leg that runs to its end.
    if (t.v >= 2 && t.d == "download") {
      write_route_note(d_, RouteNote::Checking, RouteKind::Https);
      const std::optional<RouteKind> kind = d_.probe();
      if (!kind) return one_leg();
      write_route_note(d_, RouteNote::Switched, *kind);
      used_.push_back(*kind);
      const Status st = d_.run_udp_route(*kind, {});
      if (st.ok()) return std::nullopt;
      write_route_note(d_, RouteNote::Fallback, *kind);
      return one_leg();
    }
    // With this little left no probe is made at all; HTTPS simply finishes.
    if (remaining() < kSwitchFloorBytes) return one_leg();
    return loop(d_.probe());
  }

  // None when no route was ever entered, for example when the HTTPS thread could not be started.
  std::optional<RouteKind> last() const { return used_.empty() ? std::nullopt : std::optional(used_.back()); }

 private:
  uint64_t remaining() const {
    const auto [done, total] = d_.progress();
    return total > done ? total - done : 0;
  }

  // Runs on the caller's thread with a flag nobody sets, so an incomplete leg can only be
  // unexpected and becomes a failure.
  std::optional<Error> one_leg() {
    const auto never = std::make_shared<std::atomic<bool>>(false);
    Result<LegResult> leg = d_.run_https_transfer(never);
    used_.push_back(RouteKind::Https);
    if (!leg.ok()) return std::move(leg).error();
    if (!leg->complete) return Error::msg("the HTTPS transfer stopped before it finished");
    return std::nullopt;
  }

  // Whether the leg is as good as done: little left, or at most 3 s at its pace.
  bool nearly_done(uint64_t phase_done, uint64_t phase_start_ns) const {
    const uint64_t left = remaining();
    if (left < kSwitchFloorBytes) return true;
    const uint64_t done = d_.done.load();
    const uint64_t moved = done > phase_done ? done - phase_done : 0;
    const uint64_t now = d_.clock.now_ns();
    const double elapsed = now > phase_start_ns ? static_cast<double>(now - phase_start_ns) / 1e9 : 0;
    return moved > 0 && elapsed > 0 && static_cast<double>(left) * elapsed / static_cast<double>(moved) <= kLetFinishSeconds;
  }

  // Alternates between fast tries and HTTPS legs until one completes or fails for good. A failed
  // fast try always leads to an HTTPS leg, never straight to another fast try. Since https_phase
  // offers no switch after three fallbacks, there are at most three fast tries.
  std::optional<Error> loop(std::optional<RouteKind> first) {
    // No fast route is kept as the value after the kinds (the probe's own encoding),
    // which GCC's flow analysis follows where it stumbles over an optional enum.
    RouteKind answer = first.value_or(kNoFastRoute);
    for (;;) {
      if (answer != kNoFastRoute) {
        const RouteKind kind = answer;
        // Only a switch away from HTTPS stops the ticket's transfer and writes a note; a fast
        // route taken at the very start does neither. The result of the stop is dropped, so its
        // failure does not hold up the switch.
        if (!used_.empty() && used_.back() == RouteKind::Https) {
          (void)ticket_stop(d_.client, d_.ticket, false);
          write_route_note(d_, RouteNote::Switched, kind);
        }
        used_.push_back(kind);
        Status st = fast_leg(kind);
        if (st.ok()) return std::nullopt;
        // HTTPS is tried only after an error that may pass; any other ends the route here.
        if (!https_error_is_retryable(st.error())) return std::move(st).error();
        write_route_note(d_, RouteNote::Fallback, kind);
        ++fallbacks_;
        answer = kNoFastRoute;
        continue;
      }
      Result<RouteKind> next = https_phase();
      if (!next.ok()) return std::move(next).error();
      answer = *next;
      if (answer == kNoFastRoute) return std::nullopt;  // the leg completed
    }
  }

  // Runs one fast try, skipping the files that stopped HTTPS legs finished. Only a single file
  // over UDP gets HTTPS lanes beside it; sets and TCP run alone.
  Status fast_leg(RouteKind kind) {
    const Ticket& t = d_.ticket;
    const bool set = t.v >= 2 && (t.d == "upload" || t.d == "download");
    if (kind != RouteKind::Udp || set) return d_.run_udp_route(kind, finished_);
    auto beside = std::make_shared<BesideRanges>();
    beside->budget = d_.budget;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Result<Thread<void>> race =
        spawn_thread("tarlume-beside", [this, beside, stop] { return d_.race_https_beside_udp(beside, stop); });
    // Only a download hands over the shared ranges, as its lanes write into the same part file
    // that the session later checks. If the race thread did not start, the UDP route still runs,
    // without help.
    Status st = d_.run_udp_route(RouteKind::Udp, finished_, d_.download ? beside : nullptr);
    // The flag must be set before the join, or the lanes could go on after the fast route has
    // ended. The join must come before the return, because the lanes work through the driver.
    stop->store(true);
    if (race.ok()) (void)race->join();
    return st;
  }

  // One HTTPS leg on a thread of its own, watched while fallbacks allow. Answers the
  // kind to switch to, kNoFastRoute once the leg completed, or the failure that ends
  // the route.
  Result<RouteKind> https_phase() {
    // The first probe comes 30 s into the first leg, then 15 s after one fallback and 30 s after
    // two. The shift would give 60 s after three, but that leg is not watched.
    const uint64_t wait_ns = fallbacks_ == 0 ? 30 * kNs : (15 * kNs) << std::min<uint64_t>(fallbacks_ - 1, 2);
    if (fallbacks_ == 0) write_route_note(d_, RouteNote::Checking, RouteKind::Https);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Result<Thread<LegResult>> leg =
        spawn_thread("tarlume-https", [this, stop]() -> Result<LegResult> { return d_.run_https_transfer(stop); });
    if (!leg.ok()) return std::move(leg).error();
    const uint64_t phase_done = d_.done.load();
    const uint64_t phase_start = d_.clock.now_ns();
    uint64_t next_check = phase_start + wait_ns;
    std::optional<RouteKind> kept;
    if (fallbacks_ <= 2) {
      while (!leg->finished()) {
        d_.clock.sleep_ns(kWatchStepNs);
        if (d_.clock.now_ns() < next_check) continue;
        // Leaves the watch without setting `stop`: the join below then waits for the leg to finish
        // by itself.
        if (nearly_done(phase_done, phase_start)) break;
        const std::optional<RouteKind> kind = d_.probe();
        // Asked again because the probe takes time, in which the leg may have come close to its
        // end.
        if (!kind || nearly_done(phase_done, phase_start)) {
          next_check = d_.clock.now_ns() + kProbeAgainNs;
          continue;
        }
        // `stop` only asks; the leg may still complete or fail before it sees the flag, so its
        // result is looked at before `kept`.
        stop->store(true);
        kept = kind;
        break;
      }
    }
    Result<LegResult> ended = leg->join();
    used_.push_back(RouteKind::Https);
    if (!ended.ok() && ended.error().holds<ThreadPanic>()) {
      // The panic (the thread's name and what it threw) stays under the sentence.
      Error panic = std::move(ended).error();
      ended = std::move(panic).context("the HTTPS transfer stopped unexpectedly");
    }
    if (!ended.ok()) {
      // After a failure that may pass, a new probe decides, even if a kind was already kept. When
      // no fast route answers, the leg's own error is reported, not the probe's.
      if (fallbacks_ >= 3 || !https_error_is_retryable(ended.error())) return std::move(ended).error();
      const std::optional<RouteKind> kind = d_.probe();
      if (!kind) return std::move(ended).error();
      return *kind;
    }
    // Checked before `kept`: a leg that completed despite the stop leaves nothing for a fast route
    // to do.
    if (ended->complete) return kNoFastRoute;
    // Reached only by a stopped leg. The list grows over the legs, and each later fast try skips
    // all of it.
    finished_.insert(finished_.end(), ended->finished.begin(), ended->finished.end());
    if (kept) return *kept;
    return Error::msg("the HTTPS transfer stopped before it finished");
  }

  TicketRouteDriver& d_;
  RouteMode mode_;
  std::vector<RouteKind> used_;
  std::vector<std::string> finished_;
  uint64_t fallbacks_ = 0;
};

}  // namespace

// Runs the whole route on the caller's thread and always returns an Outcome, also for failures.
// Probe and session can be replaced through `hooks`; those left empty get the real ones.
Outcome run_ticket_route(const ServerClient& client, const Ticket& ticket, const WorkerJob& job, RouteMode mode,
                         const std::optional<KnownFileHash>& known, uint64_t reused, const WaitClock& clock,
                         const RouteHooks& hooks) {
  TicketRouteDriver d;
  d.clock = clock;
  const uint64_t start_ns = clock.now_ns();
  const auto seconds = [&] { return static_cast<double>(clock.now_ns() - start_ns) / 1e9; };
  d.client = client;
  d.client.on_check = std::make_shared<const std::function<void(const StepReport&)>>(write_check_step);
  // 0 lanes means automatic and gives 8; a larger wish such as 40 is cut to 16.
  d.threads = job.lanes == 0 ? 8 : std::min<uint64_t>(job.lanes, 16);
  d.label = ticket_file_label(ticket.n);
  d.budget = job_rate_budget(job);
  d.ticket = ticket;
  d.job = job;
  d.known_hash = known;
  d.reused = reused;
  d.probe = hooks.probe ? hooks.probe : [ticket] { return ticket_route_probe(ticket); };
  // Holds the address of `d`, so the driver must stay in place until the run is over.
  d.fast = hooks.fast ? hooks.fast : [&d](const WorkerJob& j, std::shared_ptr<BesideRanges> progress) {
    return run_ticket_session(d.ticket, j, d.known_hash, std::move(progress));
  };
  if (Status prepared = prepare_items(d); !prepared.ok()) {
    return route_outcome(prepared.error(), std::nullopt, std::nullopt, 0, 0, 0, std::nullopt, seconds());
  }
  RouteRun run(d, mode);
  const std::optional<Error> failure = run.run();
  std::optional<Outcome> fast;
  {
    const std::lock_guard lock(d.result_mutex);
    // May be the Outcome of a failed try; route_outcome uses it only when a fast route ran last
    // and the run did not fail.
    fast = d.result_slot;
  }
  std::optional<std::string> digest;
  {
    const std::lock_guard lock(d.digest_mutex);
    digest = d.digest_slot;
  }
  // After HTTPS a download reused what its legs took from the older copy (a plan they
  // could not use counts nothing); otherwise what the preparation found.
  const bool https_last = !run.last() || *run.last() == RouteKind::Https;
  const uint64_t reused_count = https_last && d.download ? d.reused_here.load() : d.reused;
  return route_outcome(failure, run.last(), fast, d.total, d.moved.load(), reused_count, digest, seconds());
}

// Checks that the server can be reached and names the HTTPS capability before any transfer starts,
// then runs HTTPS only, with no probe or switch.
Outcome run_https_route(const Ticket& ticket, const WorkerJob& job, const std::optional<KnownFileHash>& known,
                        uint64_t reused) {
  Result<ServerClient> client = ServerClient::make(ticket.origin(), user_agent_text());
  if (!client.ok()) return failure_outcome(client.error().text());
  Result<Version> version = request_server_version(*client);
  // A server that was never heard says why (its certificate, nothing listening); only
  // one that answered without the capability does not offer HTTPS.
  if (!version.ok() && version.error().holds<Unreached>()) return failure_outcome(version.error().text());
  // Any other version error leaves the list empty and so ends in the message that HTTPS is not
  // offered.
  const std::vector<std::string> words = version.ok() ? version->capabilities : std::vector<std::string>{};
  if (std::find(words.begin(), words.end(), kCapabilityTicketHttps) != words.end()) {
    return run_ticket_route(*client, ticket, job, RouteMode::OnlyHttps, known, reused);
  }
  return failure_outcome(line_safe_text(server_host(ticket)) +
                         " does not offer transfers over HTTPS. Choose Automatic under Protocol in Settings.");
}

}  // namespace tarlume
