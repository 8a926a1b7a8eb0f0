// Settles every attempt of a job: turns the stop, the worker's outcome and its notes
// into the job's next state and its one sentence, counts the moved time, remembers a
// good automatic route for the server, restarts after a lane change and asks the
// server which uploaded files it stored under another name.
//
//   driver / runner thread
//   lock ─ same run? ─ close attempt ─ next state ─ save ─ remember route ─ unlock
//        ─> restart (start_or_queue_job, force) | publish_jobs ─> ticket_placed ─> message
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/run_handle.h"
#include "desktop/store/settings.h"
#include "receive/route/worker_job.h"

namespace tarlume {

// Moved bytes at and above which an ok attempt under automatic transport is remembered.
inline constexpr uint64_t kRememberRouteBytes = 64ULL << 20;

// The job's server as sentences name it: the ticket's host, then ":" and the port
// unless it is 0 or 443. Fails: never. Thread: any.
std::string job_server_name(const TicketView& ticket);

// The transport as sentences name it: "Automatic", "Tarlume UDP", "Tarlume TCP",
// "HTTPS". Fails: never. Thread: any.
std::string_view transport_sentence_name(Transport transport);

// Whether a failure text says the fixed transport found no way through (exact case).
// Fails: never. Thread: any.
bool is_route_failure(std::string_view text);

// The sentence of a route failure on a fixed transport, by where the transport was
// chosen (`transport_from` "server" or "settings"). Fails: never. Thread: any.
std::string describe_route_failure(std::string_view error, std::string_view transport_from,
                                   std::string_view transport_name, std::string_view server);

// The sentence of a failed attempt by its error text, matched on the ASCII-lower-cased
// text: the first row of the fragment table that holds, "no_answer" standing in for
// "did not answer". A text that names a certificate is not an integrity failure, and a
// missing file is the sender's only on an upload. Without `arrived` (nothing of the
// transfer is in place) no sentence says that what arrived is kept.
// Fails: never. Thread: any.
std::string failure_sentence(std::string_view error, bool no_answer, bool upload, std::string_view server,
                             bool arrived = true);

// The result to remember for the job's server after an ok `outcome`: only under
// automatic transport on the route "udp", "tcp" or "https", with at least
// kRememberRouteBytes moved (bytes less resumed and reused ones) in more than 0 seconds.
// Fails: never. Thread: any, holding the lock (the job is read).
std::optional<ServerResult> route_to_remember(const Job& job, const Outcome& outcome, uint64_t now_secs);

// `text` with the job's ticket link and its secret taken out, for "details", which
// transfers.json stores. Fails: never. Thread: any.
std::string without_ticket_secrets(std::string text, const std::optional<std::string>& ticket_text);

// Settles the attempt that `run` ended: `stop` as the run held it, the worker's outcome
// (none when it printed none or never ran) and its notes joined by line feeds. Only a
// job whose run is still `run` changes; a job gone or started again since is left
// alone, and nothing is saved or published for it. A cancel runs
// hooks.clean_partial_files; a lane-change restart starts the job again (force); an ok
// upload of a version-2 ticket asks ticket_placed through hooks.make_server_client; an ok
// set download stays running for its held-files step only when `run` held files and
// the held folder is there.
// Fails: never (a failed save is one line on standard error; a failed server question
// leaves the settled message). Thread: the driver's or the runner's, without the lock;
// blocks on the server question.
void settle_job_attempt(AppState& state, uint64_t id, const RunHandle& run, StopReason stop,
                        const std::optional<Outcome>& outcome, const std::string& notes);

}  // namespace tarlume
