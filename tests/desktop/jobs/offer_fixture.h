// A state for the offer tests: a scratch tree to choose from, runners that only record
// the job they were handed (run on the starting thread), and the notices, publishes and
// server-copy checks recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/link_offer.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

// Missing parent folders are made and an older file is replaced. The stream is a temporary, closed
// at the end of its statement, so the size on disk is complete when this returns.
inline void write_file(const std::filesystem::path& path, size_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Tests count on these values: 4096 comes back as the server's size in clashes and skipped
// outcomes, and "report.pdf" is the name looked for at a destination.
inline TicketView ticket(std::string direction, bool folder = false) {
  TicketView view;
  view.host = "files.example.com";
  view.direction = std::move(direction);
  view.remote_path = "in/report.pdf";
  view.file_name = "report.pdf";
  view.size = 4096;
  view.folder = folder;
  return view;
}

// Two locks are in play: the state's own lock guards offers, jobs, settings and notice, and mu_
// guards what the hooks record. The accessors return copies taken under the matching lock, so a
// test compares without holding either.
class OfferTest : public testing::Test {
 protected:
  void SetUp() override {
    state_->hooks.run_job = [this](JobStart& start) {
      const std::lock_guard lock(mu_);
      started_.push_back(start.id);
    };
    run_runners_inline(*state_);
    keep_outcomes(*state_, mu_, outcomes_);
    // Builds a recorder for one kind of check. A compare for offer 3 is kept as "compare 3
    // tl2:offer-3 <path>"; nothing is answered, so the offer stays as the start left it.
    const auto check = [this](const char* kind) {
      return [this, kind](std::shared_ptr<AppState>, uint64_t id, std::string text, std::filesystem::path path) {
        const std::lock_guard lock(mu_);
        checks_.push_back(std::string(kind) + " " + std::to_string(id) + " " + text + " " + path.string());
      };
    };
    state_->hooks.check_server_copy = check("compare");
    state_->hooks.fetch_server_copy_info = check("ask");
    state_->publisher = [this](AppState& s) {
      // A failed assertion returns from the publisher, so that publish is not counted either.
      ASSERT_TRUE(s.lock.try_lock()) << "published with the lock held";
      s.lock.unlock();
      const std::lock_guard lock(mu_);
      ++published_;
    };
  }
  // The hooks capture this fixture, so their threads must end before its members go.
  void TearDown() override { join_released_threads(); }

  // A path in the scratch folder, as text.
  std::string at(const std::string& rel) const { return (dir_.path() / rel).string(); }
  // Adds the offer under the next id and answers the id.
  uint64_t add_offer(LinkOffer offer) {
    const std::lock_guard lock(state_->lock);
    offer.id = state_->next_id++;
    if (offer.ticket_text.empty()) offer.ticket_text = "tl2:offer-" + std::to_string(offer.id);
    state_->offers.push_back(std::move(offer));
    return state_->offers.back().id;
  }
  std::optional<LinkOffer> offer(uint64_t id) { return offer_copy(*state_, id); }
  std::vector<Job> jobs() {
    const std::lock_guard lock(state_->lock);
    return state_->jobs;
  }
  std::optional<std::string> notice() {
    const std::lock_guard lock(state_->lock);
    return state_->notice;
  }
  std::vector<uint64_t> started() {
    const std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> outcomes() {
    const std::lock_guard lock(mu_);
    return outcomes_;
  }
  // Waits for the check threads first.
  std::vector<std::string> checks() {
    // Joined before mu_ is taken, because a check thread needs mu_ to record and could otherwise
    // never finish.
    join_released_threads();
    const std::lock_guard lock(mu_);
    return checks_;
  }
  int published() {
    const std::lock_guard lock(mu_);
    return published_;
  }

  ScratchDir dir_;
  std::shared_ptr<AppState> state_ = make_app_state();
  std::mutex mu_;
  std::vector<uint64_t> started_;
  std::vector<std::string> outcomes_;
  std::vector<std::string> checks_;
  int published_ = 0;
};

}  // namespace tarlume::test
