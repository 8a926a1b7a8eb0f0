// A folder upload from start to end with the real worker over HTTPS to the peer's
// upload area: the first run sends what the server does not hold, the question about
// the two clashing files pauses the job, and answering Replace sends those two.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/jobs/folder_upload.h"
#include "desktop/jobs/job_scheduler.h"
#include "tests/desktop/jobs/upload_fixture.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

class FolderUploadWorkerTest : public test::UploadPeerTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "peer");
    more_routes_ = [this](httplib::Server& s) {
      uploads_.install(s);
      s.Post("/api/v1/transfers/ticket/done",
             [](const httplib::Request&, httplib::Response& res) { testpeer::send_json(res, 200, "{}"); });
    };
    UploadPeerTest::SetUp();
    peer_->set_capabilities({"ticket-https"});
    // The worker trusts the test authority through its environment, set by a wrapper
    // so that this process's environment stays as it is.
    const fs::path ca = dir_.path() / "ca.pem";
    test::write_text(ca, pki_->root.pem());
    const fs::path wrapper = dir_.path() / "worker.sh";
    test::write_text(wrapper, "#!/bin/sh\nSSL_CERT_FILE='" + ca.string() + "' XDG_STATE_HOME='" +
                                  (dir_.path() / "state").string() + "' exec '" + test::program_path("tarlume-desktop") +
                                  "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    state_->exe_path = wrapper;
    state_->settings.transport = Transport::Https;
    state_->hooks.run_job = nullptr;  // the real runner, on the starting thread
    install_folder_upload_hooks(state_->hooks, clock_.clock());
  }
  void TearDown() override {
    join_released_threads();
    UploadPeerTest::TearDown();
  }
  Paths uploaded() const {
    Paths out;
    for (const testpeer::PeerUpload& u : uploads_.uploads()) {
      if (u.finished) out.push_back(u.path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testpeer::TicketUploadApi uploads_{peer_state_, dir_.path() / "peer"};
};

TEST_F(FolderUploadWorkerTest, TwoClashesWaitForTheAnswerWhileTheRestIsSent) {
  Paths five;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) five.push_back(add_file(name, 3000));
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + five[1] + R"(","bytes":9},{"path":")" + five[3] +
                                      R"(","bytes":9}]})"}});
  const uint64_t id = add_job();
  {
    const std::lock_guard lock(state_->lock);
    Job* j = find_job(*state_, id);
    j->run.reset();
    j->driven.state = JobState::Queued;
  }
  ASSERT_TRUE(start_or_queue_job(*state_, id, true));
  Job j = job(id);
  EXPECT_EQ(outcomes().front(), outcome("deferred", 0));
  EXPECT_EQ(j.later, (Paths{five[1], five[3]}));
  ASSERT_EQ(j.clashes.size(), 2U);
  EXPECT_TRUE(j.first_done) << j.message.value_or("") << " " << j.details.value_or("");
  EXPECT_EQ(j.driven.state, JobState::Paused);
  EXPECT_EQ(j.message,
            "Everything else is on the server. It already has different files with 2 of these names. Replace them, or "
            "keep the server's?");
  EXPECT_EQ(uploaded(), (Paths{five[0], five[2], five[4]}));

  // The answer Replace, as the command records it, and the job going on.
  {
    const std::lock_guard lock(state_->lock);
    Job* found = find_job(*state_, id);
    for (const FileClash& c : found->clashes) found->replace.push_back(c.path);
    found->clashes.clear();
  }
  ASSERT_TRUE(start_or_queue_job(*state_, id, false));
  j = job(id);
  const Paths seen = phases();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Replacing 2 files"), seen.end());
  EXPECT_EQ(j.driven.state, JobState::Done) << j.message.value_or("") << " " << j.details.value_or("");
  EXPECT_TRUE(j.later.empty());
  EXPECT_EQ(j.file_count, 5U);
  EXPECT_EQ(j.driven.done, j.ticket.size);
  EXPECT_EQ(uploaded(), five);
  const auto replaced = clash_api_.replace().seen();
  ASSERT_EQ(replaced.size(), 1U);
  EXPECT_EQ(replaced[0].body, R"({"lane":7,"paths":[")" + five[1] + R"(",")" + five[3] + R"("]})");
}

// In "compare" mode the clash thread beside the first run finds one copy identical; the
// question about the other waits for both ends, and keeping the server's ends the job.
TEST_F(FolderUploadWorkerTest, CompareModeAsksOnceBothEndsAreThere) {
  state_->settings.if_exists = IfExists::Compare;
  Paths five;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) five.push_back(add_file(name, 3000));
  const std::string same = test::b3_hex(test::bytes_of(std::string(3000, 'x')));
  const std::string other(64, 'a');
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + five[1] + R"(","bytes":3000,"checksum":")" + same +
                                      R"("},{"path":")" + five[3] + R"(","bytes":3000,"checksum":")" + other + R"("}]})"}});
  const uint64_t id = add_job();
  {
    const std::lock_guard lock(state_->lock);
    Job* j = find_job(*state_, id);
    j->run.reset();
    j->driven.state = JobState::Queued;
  }
  ASSERT_TRUE(start_or_queue_job(*state_, id, true));
  join_released_threads();  // the clash thread
  Job j = job(id);
  EXPECT_FALSE(j.comparing);
  EXPECT_EQ(j.same, Paths{five[1]});
  EXPECT_EQ(j.later, Paths{five[3]});
  ASSERT_EQ(j.clashes.size(), 1U);
  EXPECT_EQ(j.driven.state, JobState::Paused) << j.message.value_or("") << " " << j.details.value_or("");
  EXPECT_EQ(j.message,
            "Everything else is on the server. It already has a different file with this name. Replace it, or keep "
            "the server's?");
  EXPECT_EQ(uploaded(), (Paths{five[0], five[2], five[4]}));
  const Paths told = outcomes();
  EXPECT_EQ(std::count(told.begin(), told.end(), outcome("waiting", 0)), 1);

  // Keeping the server's copy: nothing is left to send.
  {
    const std::lock_guard lock(state_->lock);
    Job* found = find_job(*state_, id);
    found->keep.push_back(found->clashes.front().path);
    found->clashes.clear();
  }
  ASSERT_TRUE(start_or_queue_job(*state_, id, false));
  j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Done);
  EXPECT_TRUE(j.later.empty());
  EXPECT_EQ(j.file_count, 5U);
  EXPECT_EQ(outcomes().back(), outcome("kept", 0));
  EXPECT_EQ(uploaded(), (Paths{five[0], five[2], five[4]}));
}

}  // namespace
}  // namespace tarlume
