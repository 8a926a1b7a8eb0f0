// The worker driver's job table over the application state: the job's driven fields
// under the AppState lock, the publishing, the phase and the settlement of the state's
// own calls, and the closing of a send to a receive page with its server.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/worker_job_table.h"

namespace tarlume {

// What a send to a receive page that its server did not confirm says, before the
// failure's text.
inline constexpr std::string_view kReceiveNotConfirmed = "The files are across, but the server did not confirm them: ";

class AppJobTable final : public WorkerJobTable {
 public:
  // `clock` paces the receive page's closing calls. The state outlives the table.
  explicit AppJobTable(AppState& state, WaitClock clock = WaitClock::system())
      : state_(state), clock_(std::move(clock)) {}

  // The state's exe_path. Fails: never. Thread: any.
  std::filesystem::path program() const override;
  // The state's config_dir. Fails: never. Thread: any.
  std::optional<std::filesystem::path> trusted_folder() const override;
  // `change` on the job's driven fields under the AppState lock.
  // Fails: never. Thread: any, without the lock.
  bool apply(uint64_t job_id, const std::function<bool(DrivenJob&)>& change) override;
  // publish_jobs. Fails: never. Thread: any, without the lock.
  void publish() override;
  // set_job_phase. Fails: never. Thread: any, without the lock.
  void set_phase(uint64_t job_id, const std::string& sentence) override;
  // settle_job_attempt. Fails: never. Thread: the runner's, without the lock; blocks on
  // the server question of an upload.
  void settle(uint64_t job_id, const RunHandle& run, StopReason stop, const std::optional<Outcome>& outcome,
              const std::string& details) override;
  // The origin's client through hooks.make_server_client, then receive_finish and,
  // while the scan is unsettled, receive_status, each result through
  // set_receive_stage; a failure ends the send "done" with its sentence.
  // Fails: never. Thread: the runner's, without the lock; blocks on the calls.
  void close_receive_send(uint64_t job_id, const std::string& origin, const std::string& upload_token,
                          const std::atomic<bool>& stop) override;

 private:
  AppState& state_;
  WaitClock clock_;
};

}  // namespace tarlume
