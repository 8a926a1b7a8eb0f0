// Runs a ticket job over the fast route: one send or receive session of the engine
// (Tarlume UDP or TCP) per try, tried again after a failure within fixed limits, with
// the worker's lanes, route and retry lines, ending in the worker's Outcome.
//
//   try 1 ─fail─> pause ~1 s ─> try 2 ─fail─> ~2 s ─> … ~60 s … ─> try 10: "gave up after 10 tries"
//     │ permanent failure, or nothing ever arrived (the silent-server rule): no more tries
//     └ whole run at most 3600 s: "gave up after 60 minutes of trying"
//
// What a failed try left on disk (part file, resume record) stays; the next try's
// session resumes from it. The pure pieces (settings, lanes line, pause, the loop over
// tries, the outcome) are apart from the I/O so that they are tested on a script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "engine/data/file_source.h"
#include "engine/session/route_memory.h"
#include "engine/session/session_report.h"
#include "engine/ticket/ticket.h"
#include "engine/config/beside_ranges.h"
#include "engine/config/transfer_settings.h"
#include "receive/route/worker_job.h"

namespace tarlume {

// The whole run's budget, the last try, and the silent-server grace of a continuing job.
inline constexpr uint64_t kRetryBudgetSeconds = 3600;
inline constexpr uint64_t kMaxTries = 10;
inline constexpr uint64_t kContinuingGraceSeconds = 90;
// Context of a failure from a server that never answered.
inline constexpr std::string_view kNoAnswerText = "the server did not answer; ask for a new one";
// Before a fast-route failure when the ticket check got no reply either: the server is
// silent on both routes, so nothing says whether the link still works.
inline constexpr std::string_view kServerSilentText = "the server does not answer on its transfer port or over HTTPS";

// The chance that shortens a retry pause: two random bytes, read as a big-endian number.
// A run of tries takes it beside its clock; the secure random source unless a test
// scripts it.
using PauseChance = std::function<uint16_t()>;

// Two bytes of the secure random source (random_bytes). Fails: never. Thread: any.
uint16_t secure_random16();

// Lanes for a rate in bytes per second: one per 3 Gbit/s rounded up to a power of two
// within 4..16; 4 for a rate that is not finite and above 0.
// Fails: never. Thread: any.
uint64_t lane_count(double rate);

// The settings of one try and the lanes line that announces them ("tarlume-lanes: 4
// new\n"), from the job and what route memory holds of the route.
struct TrySettings {
  TransferSettings settings;
  std::string lanes_line;
};

// Rates from max_rate_bps (at least 12 500 B/s; "25g" when none), start 20m, gso 64,
// verify and resume on, fsync off, transport "udp"/"tcp" as given else "auto", lanes
// and streams from the job (at most 16) or the carried-rate rule, and the progress
// handle; under a limit the handle's budget (a new one without). The lanes line: the job's count with an empty source, 8 "tcp", "history:"
// and the remembered or carried rate in bits per second, or 4 "new".
// Fails: never. Thread: any.
TrySettings ticket_try_settings(const WorkerJob& job, const RouteRate& remembered,
                                std::shared_ptr<BesideRanges> progress = nullptr);

// The job's speed limit as one budget for all its routes: max_rate_bps / 8 bytes per
// second, at least 12 500; null when the job gives none. Fails: never. Thread: any.
std::shared_ptr<RateBudget> job_rate_budget(const WorkerJob& job);

// Seconds of the pause after try `try_number` (1..): base min(2^min(n-1, 6), 60),
// shortened by r/65535 of a quarter.
// Fails: never. Thread: any.
double retry_pause_seconds(uint64_t try_number, uint16_t r);

// One try: fills the fresh report it is given and answers how the session ended.
using SessionTry = std::function<Status(uint64_t try_number, SessionReport& report)>;

// How a run of tries ended: the last try's report, the final failure (none after a
// success), whether anything arrived in any try (bytes of a finished session, or an
// offer accepted), what the latest try that reached the data phase left kept, and the
// seconds from the first try's start to the last one's end.
struct TriesEnd {
  SessionReport report;
  std::optional<Error> failure;
  bool arrived = false;
  std::optional<KeptBytes> kept;
  double seconds = 0;
};

// Runs tries until one succeeds, a failure is permanent (error_is_permanent), the
// tenth failed, or the next pause would pass the budget; writes the retry notice
// before each pause and sleeps through it on `clock`, the pause shortened by `chance`
// (retry_pause_seconds). A failure before anything ever arrived, neither permanent
// nor answered (error_was_answered: local, a refused key, from the other side), gets
// the context kNoAnswerText (and so ends the run) unless the job is `continuing` and
// fewer than 90 s have passed.
// Fails: never; the failure is in the answer. Thread: the caller's, blocked throughout.
TriesEnd run_session_tries(const SessionTry& one_try, bool continuing, const WaitClock& clock,
                           const PauseChance& chance);

// The Outcome of a run: the report's bytes, resumed bytes, seconds and verified;
// blake3 only when verified. After a failure: the bytes kept (none: 0), the seconds the
// run took, the failure's full text, and no_answer when nothing arrived and the failure
// was not answered (error_was_answered). reused_bytes is 0.
// Fails: never. Thread: any.
Outcome session_outcome(const TriesEnd& end);

// The whole fast-route run of a ticket job: resolves the ticket's host each try
// ("tarlume: looking up <host>" unless it is an address), derives the session secret
// from `s`, writes the lanes line and, for "udp" or "tcp", the route line, then
// receives (a set of files into local/<safe name>, every name inside it through
// sanitize_file_name, or one file at `to` or in `local`) or sends (the chosen items as
// a tree, or the one file `local`, handed `known` when it still fits the file).
// `progress` travels in the settings (the HTTPS route's race beside a download). The
// tries go by `clock` and `chance` (run_session_tries).
// Fails: never; every failure is in the Outcome. Thread: the caller's, blocked for the
// whole run, pauses included.
Outcome run_ticket_session(const Ticket& ticket, const WorkerJob& job, const std::optional<KnownFileHash>& known,
                           std::shared_ptr<BesideRanges> progress = nullptr,
                           const WaitClock& clock = WaitClock::system(), const PauseChance& chance = secure_random16);

}  // namespace tarlume
