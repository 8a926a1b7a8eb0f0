// The worker's HTTPS ticket route: a ticket over HTTPS alone, or (automatic) over HTTPS
// while it looks for a faster route, switching to the fast route when the probe
// answers and falling back to HTTPS when the fast route fails.
//
//   Auto, ≥ 64 MiB left:  probe ─ none ─> HTTPS leg [own thread], watched: every 30 s
//                         │               (15, 30 after fallbacks) probe again; a fast
//                         │               answer with more than 64 MiB and 3 s left
//                         │               stops the leg ("paused" to the server)
//                         └ Udp/Tcp ────> fast route (run_udp_route) ─ retryable failure ─> HTTPS
//   after the third fallback HTTPS runs to the end unwatched
//
// Every leg continues from what the one before left on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/data/file_source.h"
#include "engine/ticket/ticket.h"
#include "engine/config/beside_ranges.h"
#include "engine/report/progress_line.h"
#include "receive/route/route_probe.h"
#include "receive/route/ticket_session.h"
#include "receive/api/ticket_types.h"
#include "receive/route/worker_job.h"
#include "version/server_client.h"

namespace tarlume {

enum class RouteMode : uint8_t { OnlyHttps, Auto };

// Below this many bytes left, a leg is not worth leaving for another route.
inline constexpr uint64_t kSwitchFloorBytes = 67'108'864;
// A leg expected to end within this many seconds is let finish.
inline constexpr double kLetFinishSeconds = 3;

// "HTTPS", "Tarlume (UDP)", "Tarlume (TCP)". Fails: never. Thread: any.
const char* route_kind_name(RouteKind kind);

// What one HTTPS leg did.
struct LegResult {
  std::vector<std::string> finished;  // item paths whose transfer completed
  std::optional<std::string> digest;  // the BLAKE3 of one uploaded file
  uint64_t moved = 0;                 // bytes fetched or sent by this leg
  bool complete = false;              // every item across (and, uploading, the server told)
};

// What the legs of one route share. Made by run_ticket_route.
struct TicketRouteDriver {
  bool download = true;
  std::vector<DownloadItem> downloads;
  std::vector<ChosenFile> uploads;
  std::string label;     // the progress line's name
  uint64_t total = 0;    // bytes of all items
  uint64_t threads = 8;  // HTTPS threads: 8 unless the job gives lanes (then at most 16)
  ServerClient client;   // with on_check writing check and settle steps
  Ticket ticket;
  WorkerJob job;
  std::optional<KnownFileHash> known_hash;
  uint64_t reused = 0;                   // the preparation's count
  std::atomic<uint64_t> reused_here{0};  // bytes HTTPS downloads took from an older copy
  std::atomic<uint64_t> done{0};   // bytes present, from the legs' progress
  std::atomic<uint64_t> moved{0};  // bytes the HTTPS legs moved in this call
  std::mutex result_mutex;
  std::optional<Outcome> result_slot;  // the fast route's outcome
  std::mutex digest_mutex;
  std::optional<std::string> digest_slot;
  std::atomic<bool> checking{false};  // "+check" on the HTTPS route line
  std::mutex line_mutex;
  ProgressLine line;  // under line_mutex
  // The probe (ticket_route_probe of the ticket), the fast route (run_ticket_session)
  // and the time the watching waits by: the real ones unless a test gives its own.
  std::function<std::optional<RouteKind>()> probe;
  std::function<Outcome(const WorkerJob&, std::shared_ptr<BesideRanges>)> fast;
  WaitClock clock = WaitClock::system();
  // The job's speed limit, for every leg and the lanes beside; null: none.
  std::shared_ptr<RateBudget> budget;

  // One HTTPS leg: the lanes, route and connecting lines, the progress line, then the
  // download or the uploads; `stop` set by another thread ends it early (unfinished).
  // Fails: the download's or upload's failures; ticket_report_done's.
  // Thread: any one at a time.
  Result<LegResult> run_https_transfer(const std::shared_ptr<std::atomic<bool>>& stop);

  // The fast route of `kind` with `extra_skips` left out, through run_ticket_session
  // (the job's transport replaced by the kind's word); its outcome goes to result_slot.
  // Fails: the outcome's error text when it is not ok. Thread: the route's.
  Status run_udp_route(RouteKind kind, const std::vector<std::string>& extra_skips,
                       std::shared_ptr<BesideRanges> progress = nullptr);

  // HTTPS lanes raced beside the fast route (https_beside.h) until `stop` is set and
  // every lane has ended. Fails: never; a lane's failure is only told in its note.
  // Thread: its own.
  Status race_https_beside_udp(const std::shared_ptr<BesideRanges>& beside, const std::shared_ptr<std::atomic<bool>>& stop);

  // (done, total). Fails: never. Thread: any.
  std::pair<uint64_t, uint64_t> progress() const { return {done.load(), total}; }

  // Stores `bytes` into done and redraws the progress line. Fails: never. Thread: any.
  void report_https_progress(uint64_t bytes);
};

// The notes of a route switch ("tarlume: " + text): checking sets `checking`, the
// other two clear it. Fails: never. Thread: any.
enum class RouteNote : uint8_t { Checking, Switched, Fallback };
void write_route_note(TicketRouteDriver& driver, RouteNote note, RouteKind kind);

// The outcome of a route that ended: a failure as the failure outcome (seconds kept); a
// fast-route success with its outcome, resumed bytes less what HTTPS moved (not below
// 0); any other success total bytes, resumed total less moved and `reused` (not below
// 0, so that reused bytes count once), the upload's digest. A success says `reused`.
// Fails: never. Thread: any.
Outcome route_outcome(const std::optional<Error>& failure, std::optional<RouteKind> last_route,
                      const std::optional<Outcome>& fast, uint64_t total, uint64_t moved, uint64_t reused,
                      const std::optional<std::string>& digest, double seconds);

// The HTTPS-only route: a client for the ticket's origin, then run_ticket_route with
// what the preparation found when the server offers "ticket-https". A version request
// that got no reply gives its sentence (describe_request_error: the certificate, too
// slow, could not reach); a server that answered without the word "<host> does not
// offer transfers over HTTPS. Choose Automatic under Protocol in Settings.".
// Fails: never; failures are in the Outcome. Thread: the worker's main thread.
Outcome run_https_route(const Ticket& ticket, const WorkerJob& job,
                        const std::optional<KnownFileHash>& known = std::nullopt, uint64_t reused = 0);

// Stand-ins for the probe and the fast route; an empty one is the real one
// (ticket_route_probe of the ticket, run_ticket_session).
struct RouteHooks {
  std::function<std::optional<RouteKind>()> probe;
  std::function<Outcome(const WorkerJob&, std::shared_ptr<BesideRanges>)> fast;
};

// The route in `mode` over `client` (copied, its on_check replaced); the watching of
// an HTTPS leg waits by `clock`.
// Fails: never; failures are in the Outcome. Thread: the worker's main thread, which
// joins every thread it starts.
Outcome run_ticket_route(const ServerClient& client, const Ticket& ticket, const WorkerJob& job, RouteMode mode,
                         const std::optional<KnownFileHash>& known, uint64_t reused,
                         const WaitClock& clock = WaitClock::system(), const RouteHooks& hooks = {});

}  // namespace tarlume
