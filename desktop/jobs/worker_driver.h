// Runs one attempt of a job through a worker child: starts this program with
// --transfer-worker, naming the window's trusted folder to it, hands it the job,
// follows its standard error into the job the window shows, collects its outcome and
// has the job table settle the attempt.
//
//   runner thread                        worker child
//   spawn ─ place in run handle ──job──> stdin
//   read stderr lines ─> job fields <─── progress lines
//   "tarlume-drain" thread <──────────── stdout: one Outcome line
//   take child, wait ─ join drain ─ settle ─ close a receive-page send
//
// The table's lock is taken once per line and never while a pipe or the child is
// waited on; the run handle's locks are never held together with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "desktop/jobs/progress_lines.h"
#include "desktop/jobs/run_handle.h"
#include "desktop/jobs/worker_job_table.h"
#include "engine/sys/child_process.h"
#include "receive/route/worker_job.h"

namespace tarlume {

// The failure text of a worker child that cannot be started: "cannot start the transfer
// process: " and the system's reason. Fails: never. Thread: any.
std::string worker_start_failure(const Error& reason);

// How long an attempt may move nothing before its card says so instead of a rate.
inline constexpr uint64_t kSilentServerNs = 5'000'000'000;
inline constexpr std::string_view kSilentServerPhase = "The server is not answering";

// Applies one worker line to the job at `now_ns` (monotonic), and answers whether the
// job changed and is to be published. Notes and other lines change nothing here (the
// caller sets the phase from a note). A status line changes only a running job; once
// its bytes have not grown for kSilentServerNs of the attempt, it shows no rate and the
// phase kSilentServerPhase.
// Fails: never. Thread: any, under the table's lock.
bool apply_worker_line(DrivenJob& job, const WorkerLine& line, uint64_t now_ns);

// `program --transfer-worker` with standard input, output and error each a new pipe,
// handed `trusted_folder` (hand_trusted_folder; none: no added certificate).
// Fails: never. Thread: any.
ChildSpec transfer_worker_command(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& trusted_folder);

// Reads `fd` to its end (interrupted reads retried), closes it and answers the whole
// as text: empty when it is not UTF-8; a read error keeps what came before it.
// Fails: never. Thread: the drain thread; blocks until the stream ends.
std::string drain_pipe_thread(UniqueFd fd);

// Runs one attempt of `job_id` with `job` and settles it; blocks until the worker has
// ended and the attempt is settled (and a receive-page send closed). Answers the
// outcome's "blake3" when the outcome is ok and has one, else none. `clock` gives the
// monotonic nanoseconds of status lines (its now_ns only; nothing here sleeps).
// Fails: never (a worker that cannot start settles with "cannot start the transfer
// process: <system's reason>"). Thread: the job's runner.
std::optional<std::string> drive_transfer_worker(WorkerJobTable& table, uint64_t job_id, RunHandle& run,
                                                 const WorkerJob& job,
                                                 const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
