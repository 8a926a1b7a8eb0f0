// Starts queued jobs under the parallel limit and gives each started job its runner
// thread; with the small changes every part of the application makes to a job (fail,
// pause waiting, finish skipped, phase, copy, removal, save), each ending in a publish.
//
//   command / runner / notice thread        runner thread (one per run, released)
//   lock ─ change ─ save ─ unlock           JobStart ─> hooks.run_job
//   publish_jobs: lock ─ select queued ─ mark running ─ save ─ unlock
//                 ─> spawn_job each ─> publisher (takes the lock itself)
//
// Every function here takes the AppState lock itself: the caller must not hold it
// (mark_job_running and find_job excepted, which run under it). A job id that is no
// longer in the table changes nothing, but what is said to be saved and published
// still is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/run_handle.h"
#include "desktop/store/settings.h"

namespace tarlume {

// The folder a set download keeps the files it must not write over in, inside its
// destination.
inline constexpr std::string_view kHeldFolderName = ".tarlume-held";

// What a job that failed without any stop word of its own says (the raw failure goes to
// its details).
inline constexpr std::string_view kTransferStoppedSentence =
    "The transfer stopped. What arrived is kept; Retry continues from there.";


// The outcome notice of a ticket to its server through hooks.post_outcome, else
// ticket_post_outcome: the program's own configuration sends it. Fails: never.
// Thread: any; never waits for the server.
void report_job_outcome(const AppState& state, const std::string& ticket_text, std::string_view word,
                        uint64_t bytes);

// Jobs in state running. Fails: never. Thread: any, holding the lock.
size_t running_jobs(const AppState& state);

// Whether a start now would go over the parallel limit: never with `force` or the start
// mode "now". Fails: never. Thread: any, holding the lock.
bool must_queue(const AppState& state, bool force);

// The speed limit of the settings in bits per second; 0: none. Fails: never. Thread:
// any, holding the lock.
uint64_t max_rate_bps(const Settings& settings);

// The job with `id` in the table, or null. Fails: never. Thread: any, holding the lock.
Job* find_job(AppState& state, uint64_t id);

// Starts the queued jobs with a ticket that may start (all of them with the start mode
// "now", else the earliest by startedAt, then id, up to the parallel limit less the
// jobs running), saving transfers.json when it started any, then hands the state to
// the publisher. Without an owner of the state (not made by make_app_state) nothing is
// started. Fails: never. Thread: any, without the lock.
void publish_jobs(AppState& state);

// Starts the job, or queues it when the limit is reached and neither `force` nor the
// start mode "now" says otherwise. A paused or failed job goes on where it was
// (continuing), also after a wait in the queue. Answers false, changing nothing, for a
// job that is missing, has no ticket text, needs a new link, or is running, done or
// cancelled. Fails: never. Thread: any, without the lock.
bool start_or_queue_job(AppState& state, uint64_t id, bool force);

// Marks `job` running with a fresh run handle (finishedAt, message, details and
// blockedBy cleared) and answers a second reference to it. Fails: never. Thread: any,
// holding the lock.
std::shared_ptr<RunHandle> mark_job_running(Job& job);

// Starts the runner thread of one run of a job already marked running with `run`: picks
// the lanes and the transport for the run (the job's own, the first server entry whose
// host matches the ticket's without regard to ASCII case, the settings), publishes,
// removes the held folder of every set download (an earlier run's copies), and hands
// the runner a JobStart. A job that is gone or has no ticket text is left alone. A
// thread that cannot be started settles the run as a worker that cannot start would
// ("cannot start the transfer process: <reason>" in details).
// Fails: never. Thread: any, without the lock.
void spawn_job(AppState& state, uint64_t id, std::shared_ptr<RunHandle> run, uint64_t max_rate_bps,
               bool continuing);

// A copy of the job, or none. Fails: never. Thread: any, without the lock.
std::optional<Job> copy_job(AppState& state, uint64_t id);

// Removes each listed job that is paused, failed, done or cancelled (running and queued
// ones stay), keeping the others' order; saves and publishes even when none went.
// Answers how many went. Fails: never. Thread: any, without the lock.
size_t remove_listed_jobs(AppState& state, std::span<const uint64_t> ids);

// Writes transfers.json from the table (save_transfers) under the lock.
// Fails: never (a failed save is one line on standard error). Thread: any, without the
// lock.
void save_jobs(AppState& state);

// The job failed: its run let go, phase emptied, `message` and `details` set,
// finishedAt now; saved, then published. Fails: never. Thread: any, without the lock.
void fail_job(AppState& state, uint64_t id, std::string message, std::optional<std::string> details);

// Sets the job's phase and publishes; nothing saved. Fails: never. Thread: any, without
// the lock.
void set_job_phase(AppState& state, uint64_t id, std::string text);

// Whether the job's current run is live (the job is there, has a run, and no stop was
// asked of it), for a progress callback deciding to go on. A live run whose phase
// differs from a non-empty `text` takes it and is published; otherwise nothing is.
// Fails: never. Thread: any, without the lock.
bool refresh_job_phase(AppState& state, uint64_t id, std::string_view text);

// The job paused on a question: run let go, phase emptied, `clashes`, `same` and
// `message` replaced; saved; the outcome "waiting" with 0 bytes reported for
// `ticket_text`; published. Fails: never. Thread: any, without the lock.
void pause_job_waiting(AppState& state, uint64_t id, const std::string& ticket_text, std::vector<FileClash> clashes,
                       std::vector<std::string> same, std::optional<std::string> message);

// The job done without a transfer, the server already holding its one file: run let go,
// phase emptied, verified, done = the ticket's size, message and details cleared,
// finishedAt now, `same` = the ticket's file name; saved; for a job with ticket text the
// outcome "skipped" with the ticket's size reported; published. Fails: never. Thread:
// any, without the lock.
void finish_job_skipped(AppState& state, uint64_t id);

}  // namespace tarlume
