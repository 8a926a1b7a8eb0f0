// A stand-in for the window's job table of one job (or none), recording what the worker
// driver does with it; and the job that runs a script of the fake worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/jobs/worker_job_table.h"
#include "tests/support/test_paths.h"

namespace tarlume::test {

// The one job's id.
inline constexpr uint64_t kStubJob = 7;

// A job the driver may run.
inline DrivenJob running_job(uint64_t size = 9000) {
  DrivenJob job;
  job.state = JobState::Running;
  job.size = size;
  return job;
}

// A job table of one job (or none), recording what the driver does with it.
class StubTable : public WorkerJobTable {
 public:
  explicit StubTable(std::optional<DrivenJob> job,
                     std::filesystem::path program = program_path("tarlume-fake-worker"))
      : job_(std::move(job)), program_(std::move(program)) {}

  struct Settled {
    const RunHandle* run;
    StopReason stop;
    std::optional<Outcome> outcome;
    std::string details;
  };

  std::filesystem::path program() const override { return program_; }
  std::optional<std::filesystem::path> trusted_folder() const override { return trusted; }
  bool apply(uint64_t id, const std::function<bool(DrivenJob&)>& change) override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (id != kStubJob || !job_) return false;
    return change(*job_);
  }
  void publish() override {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (job_) published.push_back(*job_);
    }
    if (on_publish) on_publish();
  }
  void set_phase(uint64_t id, const std::string& sentence) override {
    const std::lock_guard<std::mutex> hold(lock_);
    phases.push_back(sentence);
    if (id == kStubJob && job_) job_->phase = sentence;
  }
  void settle(uint64_t, const RunHandle& run, StopReason stop, const std::optional<Outcome>& outcome,
              const std::string& details) override {
    settled.push_back({&run, stop, outcome, details});
    const std::lock_guard<std::mutex> hold(lock_);
    if (job_ && outcome && outcome->ok) job_->state = JobState::Done;
  }
  void close_receive_send(uint64_t, const std::string& origin, const std::string& token,
                          const std::atomic<bool>& stop) override {
    closed.push_back(origin + " " + token + (stop.load() ? " stopped" : ""));
  }
  DrivenJob job() {
    const std::lock_guard<std::mutex> hold(lock_);
    return *job_;
  }

  std::optional<std::filesystem::path> trusted;  // the folder named to the workers
  std::function<void()> on_publish;
  std::vector<DrivenJob> published;
  std::vector<std::string> phases;
  std::vector<Settled> settled;
  std::vector<std::string> closed;

 private:
  std::mutex lock_;
  std::optional<DrivenJob> job_;
  std::filesystem::path program_;
};

inline WorkerJob job_of(std::string script) {
  WorkerJob job;
  job.ticket = std::move(script);
  job.local = "/tmp";
  return job;
}

}  // namespace tarlume::test
