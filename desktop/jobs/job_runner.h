// Makes one run of a started job on its runner thread: the server's version, a folder
// upload's own preparation, the single-send check against the server's copy, the stop
// check, one worker attempt, the sent file's checksum, the held files of a folder
// download and the hand-over to the clash question.
//
//   runner thread: version ─ upload_job | single-send check ─ stop? ─ stamp
//                  ─ drive_transfer_worker (settles) ─ checksum ─ held files ─ clashes
//
// The AppState lock is taken only inside the calls of the scheduler and the settlement
// and for the two reads of ifExists; never while hashing, asking a server or running
// the worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "receive/files/ticket_server_file.h"
#include "receive/route/worker_job.h"

namespace tarlume {

inline constexpr std::string_view kLookingOnServer = "Looking for the file on the server";

// `job.local` / the ticket's fileName / ".tarlume-held". Fails: never. Thread: any.
std::filesystem::path held_folder_path(const Job& job);

// The whole Unix seconds of a file time as a clash's localModified; none before 1970 or
// for a nanosecond part outside 0..999,999,999. Fails: never. Thread: any.
std::optional<uint64_t> time_from_parts(int64_t seconds, int64_t nanoseconds);

// done × 100 / total in whole numbers, the product held at the largest 64-bit value;
// 100 for a total of 0. Fails: never. Thread: any.
uint64_t whole_percent(uint64_t done, uint64_t total);

// Progress of hashing the local copy ("Reading your copy to compare: N%") and of the
// wait on the server's checksum ("Reading the server's copy to compare: N%"): the
// phase through refresh_job_phase, answering whether the run goes on.
// Fails: never. Thread: the hashing or waiting one, without the lock.
bool job_compare_progress(AppState& state, uint64_t id, uint64_t done, uint64_t total);
bool job_server_copy_progress(AppState& state, uint64_t id, uint64_t done, uint64_t total);

// The question of a single send whose name the server already holds, by what the
// server told of its copy and the local file's size. Fails: never. Thread: any.
std::string server_copy_question(const RemoteFile& remote, uint64_t local_bytes);

// The message of a folder download paused on `clashes` of its held files (1 or more).
// Fails: never. Thread: any.
std::string held_clash_message(size_t clashes);

// The attempt's WorkerJob: the start's ticket, rate, lanes, transport, continuing and
// hold, the job's local, items and carriedBps, `skip`, and the folder "lists" of the
// configuration folder when there is one. Fails: never. Thread: any.
WorkerJob worker_job_of(const AppState& state, const JobStart& start, std::vector<std::string> skip);

// Sorts out the held files of a settled folder download still running without a run:
// identical ones ("compare") deleted and listed in `same`, the others clashes; then the
// job done (held folder removed) or paused with the clashes. A job cancelled, removed or
// started again meanwhile is left as it is. Fails: never (unreadable files are clashes,
// failed removals ignored). Thread: the runner's, without the lock; hashes.
void sort_held_files(AppState& state, uint64_t id);

// One run of the job (steps in the module comment). Every ending is written into the
// job by the scheduler's, the settlement's and the hooks' calls.
// Fails: never. Thread: the job's runner; blocks for the whole run.
void run_job(JobStart& start);

// The runner thread's body: run_job with what spawn_job handed it.
// Fails: never. Thread: the job's runner.
void job_thread(JobStart& start);

}  // namespace tarlume
