// A folder upload against the loopback HTTPS peer: a chosen folder of small files in a
// scratch folder, a running job of a version-2 upload ticket for the peer, the peer's
// clash, replace and single-ticket routes scripted by the test, outcome notices and
// published phases kept, and waits on a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/ticket_view.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/peer/ticket_clash_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_single_api.h"
#include "tests/support/fake_clock.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

inline constexpr const char* kUploadSecret = "s3cret-of-the-folder";

class UploadPeerTest : public ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) {
      clash_api_.install(s);
      single_api_.install(s);
      if (more_routes_) more_routes_(s);
    });
    reach_servers_through(*state_, client_);
    keep_outcomes(*state_, mu_, outcomes_);
    state_->publisher = [this](AppState& s) {
      std::vector<std::string> phases;
      {
        // A publish with the lock held would hang here rather than pass unseen.
        const std::lock_guard lock(s.lock);
        for (const Job& j : s.jobs) phases.push_back(j.driven.phase);
      }
      const std::lock_guard lock(mu_);
      for (std::string& p : phases) {
        if (!p.empty() && (phases_.empty() || phases_.back() != p)) phases_.push_back(std::move(p));
      }
    };
    state_->hooks.run_job = [this](JobStart& start) {
      const std::lock_guard lock(mu_);
      started_.push_back(start.id);
    };
    run_runners_inline(*state_);
    state_->settings.if_exists = IfExists::Ask;
  }
  void TearDown() override {
    join_released_threads();
    ApiPeerTest::TearDown();
  }

  // Writes `bytes` bytes (a sparse file from 1 MiB on) at Photos/<name> of the chosen
  // folder and answers its path within the transfer.
  std::string add_file(const std::string& name, uint64_t bytes, char fill = 'x') {
    const std::filesystem::path path = folder() / name;
    std::filesystem::create_directories(path.parent_path());
    if (bytes >= (1U << 20)) {
      std::ofstream(path, std::ios::binary).close();
      EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    } else {
      std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
    }
    return "Photos/" + name;
  }
  std::filesystem::path folder() const { return dir_.path() / "Photos"; }

  // The peer's ticket: a version-2 folder upload, or with `v` 1 a one-file upload.
  std::string peer_ticket(uint8_t v = 2, std::string direction = "upload", std::string name = "in",
                          std::string host = "") const {
    Ticket t;
    t.v = v;
    t.h = host.empty() ? "127.0.0.1:" + std::to_string(peer_->port()) : host;
    t.p = 4000;
    t.i = {7};
    t.s = kUploadSecret;
    t.d = std::move(direction);
    t.n = std::move(name);
    t.b = 100;
    return canonical_ticket_text(t);
  }

  // A running folder-upload job of the folder with its run, in the table.
  uint64_t add_job(std::vector<std::string> replace = {}, std::vector<std::string> keep = {}) {
    Job job;
    job.ticket_text = peer_ticket();
    job.set_ticket(ticket_view(Ticket::parse(*job.ticket_text).value()));
    job.local = dir_.path();
    job.items = {folder()};
    job.replace = std::move(replace);
    job.keep = std::move(keep);
    job.driven.state = JobState::Running;
    job.run = std::make_shared<RunHandle>();
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(std::move(job));
    return state_->jobs.back().id;
  }
  Job job(uint64_t id) { return copy_job(*state_, id).value_or(Job{}); }
  std::vector<std::string> outcomes() {
    const std::lock_guard lock(mu_);
    return outcomes_;
  }
  std::vector<std::string> phases() {
    const std::lock_guard lock(mu_);
    return phases_;
  }
  std::vector<uint64_t> started() {
    const std::lock_guard lock(mu_);
    return started_;
  }
  // "<ticket> <word> <bytes>" as keep_outcomes writes it, for the job's ticket.
  std::string outcome(const std::string& word, uint64_t bytes) const {
    return peer_ticket() + " " + word + " " + std::to_string(bytes);
  }

  ScratchDir dir_;
  std::function<void(httplib::Server&)> more_routes_;  // set before SetUp
  std::shared_ptr<AppState> state_ = make_app_state();
  testpeer::TicketPeerState peer_state_{kUploadSecret};
  testpeer::TicketClashApi clash_api_{peer_state_};
  testpeer::TicketSingleApi single_api_{peer_state_};
  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> outcomes_;
  std::vector<std::string> phases_;
  std::vector<uint64_t> started_;
};

}  // namespace tarlume::test
