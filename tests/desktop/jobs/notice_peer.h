// The loopback HTTPS peer that hears a job's stop and outcome notices, with the ticket
// text of a job whose server it is, and the runner of a job whose worker is the fake
// worker's "hang" (lives until killed) through the real driver.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/run_handle.h"
#include "desktop/jobs/worker_driver.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/stub_job_table.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_outcome_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/gate.h"
#include "tests/support/https_peer_fixture.h"

namespace tarlume::test {

inline constexpr const char* kNoticeSecret = "s3cret-of-the-job";

class NoticePeerTest : public ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) {
      files_.install(s);
      outcomes_.install(s);
    });
  }
  // Lets every held answer go and waits for the notices, then stops the peer.
  void TearDown() override {
    files_.stop_gate().open();
    outcomes_.gate().open();
    join_released_threads();
    ApiPeerTest::TearDown();
  }

  // The compact ticket text of a download from this peer with `lanes`.
  std::string ticket_text(std::vector<uint32_t> lanes = {7}) const {
    Ticket t;
    t.v = 1;
    t.h = "127.0.0.1";
    t.w = peer_->port();
    t.p = 9;
    t.i = std::move(lanes);
    t.s = kNoticeSecret;
    t.d = "download";
    t.n = "a.bin";
    t.b = 10;
    return canonical_ticket_text(t);
  }

  testpeer::TicketPeerState state_{kNoticeSecret};
  testpeer::TicketFilesApi files_{state_};
  testpeer::TicketOutcomeApi outcomes_{state_};
};

// One run of a job on a thread of its own: the fake worker's "hang" through
// drive_transfer_worker, placed in `run`.
class HangingRun {
 public:
  HangingRun() : table_(running_job()) {
    placed_.open();
    table_.on_publish = [this] { (void)placed_.pass(); };
    Result<Thread<std::optional<std::string>>> runner = spawn_thread(
        "test-runner", [this] { return drive_transfer_worker(table_, kStubJob, *run, job_of("hang")); });
    EXPECT_TRUE(runner.ok());
    if (runner.ok()) runner_ = std::move(runner).value();
  }
  ~HangingRun() {
    // A failed test may leave the worker alive: it goes now.
    kill_worker(*run, kStopCancel);
  }
  HangingRun(const HangingRun&) = delete;
  HangingRun& operator=(const HangingRun&) = delete;

  // Waits until the worker's first line came, the child placed; answers its pid, -1
  // when it never came.
  pid_t placed() {
    pid_t pid = -1;
    if (placed_.wait_arrived(1)) (void)run->with_child([&](ChildProcess& c) { pid = c.pid; });
    return pid;
  }
  // Waits for the run to end and answers how the table settled it.
  std::vector<StubTable::Settled> ended() {
    if (runner_) (void)runner_->join();
    runner_.reset();
    return table_.settled;
  }
  bool ended_yet() const { return !runner_ || runner_->finished(); }

  std::shared_ptr<RunHandle> run = std::make_shared<RunHandle>();

 private:
  StubTable table_;
  Gate placed_;
  std::optional<Thread<std::optional<std::string>>> runner_;
};

}  // namespace tarlume::test
