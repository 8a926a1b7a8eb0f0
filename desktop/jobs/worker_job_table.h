// What the driver of worker children needs of the window's job table: the fields of a
// job that the driver reads and writes (DrivenJob), and the table's calls. The table
// keeps its jobs and publishes them to the page; the driver only borrows a job's
// driven fields under the table's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/boxed.h"
#include "base/unique_fd.h"
#include "desktop/jobs/job_state.h"
#include "desktop/jobs/progress_lines.h"
#include "desktop/jobs/receive_record.h"
#include "desktop/jobs/run_handle.h"
#include "engine/sys/child_process.h"
#include "receive/route/worker_job.h"

namespace tarlume {

// The live record of the current attempt: when its first status line came and what
// "done" was then, and the last counted sample. Closed by the table's settle.
struct JobAttempt {
  std::optional<uint64_t> started_ns;  // monotonic clock
  uint64_t start_bytes = 0;
  uint64_t last_sample_ns = 0;
  uint64_t last_sample_bytes = 0;
  bool counted = false;  // time and bytes already added to moved_secs and moved_bytes
  uint64_t grown_ns = 0;  // when `done` last grew in this attempt, or its start
  bool operator==(const JobAttempt&) const = default;
};

// The fields of a job that the driver reads and writes, by their keys in the job's
// JSON. The job table's own job holds one of these as the members behind those keys.
struct DrivenJob {
  // Read only.
  JobState state = JobState::Queued;
  uint64_t size = 0;  // the ticket view's size, set with the view
  // Written.
  std::optional<Step> step;  // "step"; none when cleared
  std::string route;
  bool checking = false;
  uint8_t https_beside = 0;
  uint64_t reused = 0;
  uint64_t done = 0;
  double moved_secs = 0;
  uint64_t moved_bytes = 0;
  double rate_bps = 0;  // bits per second, smoothed
  uint64_t carried_bps = 0;
  std::string phase;
  uint8_t lanes_running = 0;
  std::string lanes_why;
  bool lanes_pending = false;
  JobAttempt attempt;
  // A send to a receive page; out of line, as few jobs have one and it is large.
  Boxed<Receive> receive;
  bool operator==(const DrivenJob&) const = default;
};

// What the driver needs of the job table. The table publishes its state to the page;
// every call comes from the job's runner thread without any lock of the driver held.
class WorkerJobTable {
 public:
  virtual ~WorkerJobTable() = default;

  // This program's executable, which the workers run.
  virtual std::filesystem::path program() const = 0;

  // The folder of the window's trusted-certificates.pem, whose list each worker trusts
  // from its start; none: the window has no such folder, and workers trust no added
  // certificate.
  virtual std::optional<std::filesystem::path> trusted_folder() const = 0;

  // Runs `change` on the job under the table's lock and answers what it answered;
  // false without running it when no job has the id. Publishes nothing.
  virtual bool apply(uint64_t job_id, const std::function<bool(DrivenJob&)>& change) = 0;

  // Hands the table's state to the page (publish_jobs).
  virtual void publish() = 0;

  // Sets the job's "phase" to a worker's note and publishes (set_job_phase).
  virtual void set_phase(uint64_t job_id, const std::string& sentence) = 0;

  // Judges how the attempt that `run` ended went and closes its record
  // (settle_job_attempt); a job whose run is no longer `run` stays as it is.
  virtual void settle(uint64_t job_id, const RunHandle& run, StopReason stop, const std::optional<Outcome>& outcome,
                      const std::string& details) = 0;

  // Closes a finished send to a receive page with the server, its stage already
  // "finishing": the finish call, then the scan's status when it is not settled, each
  // setting the send's stage, receipt or problem (set_receive_stage). `stop` is the
  // run's stop, which ends the calls' waits.
  virtual void close_receive_send(uint64_t job_id, const std::string& origin, const std::string& upload_token,
                                  const std::atomic<bool>& stop) = 0;
};

}  // namespace tarlume
