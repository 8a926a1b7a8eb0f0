/*
 * Connects the worker driver to the application state, mostly by handing each call on to the
 * state's own functions. Closing a send to a receive page is a sequence of its own: make a client,
 * confirm the end, then ask on while the scan is unsettled. Each way out of that sequence sets the
 * stage to done.
 */
#include "desktop/jobs/app_job_table.h"

#include <mutex>
#include <utility>

#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/job_settle.h"
#include "desktop/jobs/offer_start.h"
#include "receive/page/receive_page.h"

namespace tarlume {

std::filesystem::path AppJobTable::program() const { return state_.exe_path; }

std::optional<std::filesystem::path> AppJobTable::trusted_folder() const { return state_.config_dir; }

bool AppJobTable::apply(uint64_t job_id, const std::function<bool(DrivenJob&)>& change) {
  const std::lock_guard lock(state_.lock);
  Job* job = find_job(state_, job_id);
  // False for a job that is gone as well as for a change that declines. The change runs under the
  // lock, so it must not call publish, set_phase or settle.
  return job && change(job->driven);
}

void AppJobTable::publish() { publish_jobs(state_); }

void AppJobTable::set_phase(uint64_t job_id, const std::string& sentence) {
  set_job_phase(state_, job_id, sentence);
}

void AppJobTable::settle(uint64_t job_id, const RunHandle& run, StopReason stop,
                         const std::optional<Outcome>& outcome, const std::string& details) {
  settle_job_attempt(state_, job_id, run, stop, outcome, details);
}

void AppJobTable::close_receive_send(uint64_t job_id, const std::string& origin, const std::string& upload_token,
                                     const std::atomic<bool>& stop) {
  Result<ServerClient> client = state_.hooks.make_server_client
                                    ? state_.hooks.make_server_client(state_, origin)
                                    : Result<ServerClient>(Error::msg("no client for " + origin));
  if (!client.ok()) {
    set_receive_stage(state_, job_id, std::nullopt, kReceiveDone, client.error().text());
    return;
  }
  Result<Receipt> finished = receive_finish(*client, upload_token, stop, clock_);
  if (!finished.ok()) {
    set_receive_stage(state_, job_id, std::nullopt, kReceiveDone,
                      std::string(kReceiveNotConfirmed) + finished.error().text());
    return;
  }
  Receipt receipt = std::move(finished).value();
  // The scanning stage is set before the call that blocks; the receipt that receive_status returns
  // is what the send ends with.
  if (!receipt_scan_settled(receipt.scan_state)) {
    set_receive_stage(state_, job_id, receipt, kReceiveScanning, std::nullopt);
    receipt = receive_status(*client, upload_token, std::move(receipt), stop, clock_);
  }
  set_receive_stage(state_, job_id, std::move(receipt), kReceiveDone, std::nullopt);
}

}  // namespace tarlume
