// The desktop side of a transfer from end to end, driven only through dispatch_command
// as the page drives it: the real worker (tarlume-desktop --transfer-worker, trusting
// the test authority) and the real runner against the loopback HTTPS peer's listing,
// content, upload and clash areas.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/app/dispatch.h"
#include "desktop/app/job_commands.h"
#include "desktop/app/task_runtime.h"
#include "desktop/jobs/folder_upload.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/partial_files.h"
#include "engine/disk/part_file.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/app/fake_shell.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/peer/ticket_clash_api.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/sink_test_support.h"
#include "tests/support/test_paths.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;
using Paths = std::vector<std::string>;

// Goes into the tickets and into the peer's state alike, so the two sides agree on it.
constexpr const char* kSecret = "end-to-end-secret";
// Time enough on a loaded machine under a sanitizer: only says when to give up.
constexpr std::chrono::minutes kLimit{10};

// A test adds a job to state_, sends commands through dispatch_command and waits by polling, since
// runner, worker and peer all work beside the main thread. The runner launches the wrapper script,
// the worker talks to the loopback server, and the tests then compare the job, the files on disk
// and what the peer's areas recorded.
class JobCommandWorkerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    // uploads_ was given this folder when it was constructed, but nothing has created it until
    // now.
    fs::create_directories(dir_.path() / "peer");
    start_peer([this](httplib::Server& s) {
      files_.install(s);
      content_.install(s);
      uploads_.install(s);
      clash_api_.install(s);
    });
    peer_->set_capabilities({"ticket-https"});
    // The worker trusts the test authority through its environment, set by a wrapper
    // so that this process's environment stays as it is.
    const fs::path ca = dir_.path() / "ca.pem";
    test::write_text(ca, pki_->root.pem());
    const fs::path wrapper = dir_.path() / "worker.sh";
    // exec puts the worker in place of the shell, so the process the runner started, and later
    // kills, is the worker itself. "$@" hands its arguments on unchanged, and the quotes keep
    // paths with spaces whole.
    test::write_text(wrapper, "#!/bin/sh\nSSL_CERT_FILE='" + ca.string() + "' XDG_STATE_HOME='" +
                                  (dir_.path() / "state").string() + "' exec '" +
                                  test::program_path("tarlume-desktop") + "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    state_->exe_path = wrapper;
    state_->config_dir = dir_.path() / "config";
    state_->settings.transport = Transport::Https;
    // The folder upload test depends on this: its clashes have to be put to the user and wait for
    // an answer.
    state_->settings.if_exists = IfExists::Ask;
    state_->publisher = [this](AppState& s) { seen_published(s); };
    // The real clean-up is wired in here, which the cancel test needs: it checks that no partial
    // file is left on disk.
    state_->hooks.clean_partial_files = [](Job& job) { clean_partial_files(job); };
    install_folder_upload_hooks(state_->hooks);
    test::reach_servers_through(*state_, client_);
    test::keep_outcomes(*state_, mu_, outcomes_);
    install_job_commands(ctx_);
    fs::create_directories(in());
  }
  void TearDown() override {
    // Opened first, so a request still held back by a test that failed early can end and does not
    // keep the peer from shutting down.
    content_.gate().open();
    std::vector<std::shared_ptr<RunHandle>> runs;
    {
      // Copied under the lock and killed outside it, because the runners need the lock to settle
      // their jobs.
      const std::lock_guard lock(state_->lock);
      for (const Job& j : state_->jobs) {
        if (j.run) runs.push_back(j.run);
      }
    }
    for (const auto& run : runs) kill_worker(*run, kStopCancel);
    // The runners use state_ and the peer, so they have to be finished before the base class takes
    // its part down.
    join_released_threads();
    ApiPeerTest::TearDown();
  }

  // The page's call: answered on this (the main) thread.
  CommandReply command(const std::string& name, const std::string& arguments) {
    // Arguments that do not parse fail the test, but the call still goes out with an empty value.
    Result<json::Value> args = json::parse(arguments);
    EXPECT_TRUE(args.ok()) << arguments;
    // Shared with the callback, so a reply that comes after the wait below has given up still has
    // somewhere to be written.
    auto answer = std::make_shared<std::optional<CommandReply>>();
    EXPECT_TRUE(dispatch_command(ctx_, CommandCall{name, args.ok() ? std::move(*args) : json::Value(),
                                                   [answer](CommandReply r) { *answer = std::move(r); }}));
    // The wait keeps the shell's loop turning on this thread, so commands that finish their work
    // elsewhere can still deliver their reply here.
    EXPECT_TRUE(shell_.run_until([&] { return answer->has_value(); })) << name;
    return answer->value_or(CommandReply{false, "(no answer)"});
  }
  static std::string job_args(uint64_t id, const std::string& more = "") {
    return R"({"job":)" + std::to_string(id) + more + "}";
  }

  fs::path in() const { return dir_.path() / "in"; }
  // Each ticket points at the loopback peer's current port, so it only works after the peer has
  // started.
  std::string ticket_text(uint8_t v, const std::string& direction, const std::string& name, uint64_t size) const {
    Ticket t;
    t.v = v;
    t.h = "127.0.0.1";
    t.w = peer_->port();
    t.p = 9;
    t.i = {7};
    t.s = kSecret;
    t.d = direction;
    t.n = name;
    t.b = size;
    return canonical_ticket_text(t);
  }
  // A queued job of `ticket` onto `local`, as a started offer leaves it.
  uint64_t add_job(const std::string& ticket, const fs::path& local, std::vector<fs::path> items = {}) {
    // The text and the parsed view come from the same ticket, so they cannot disagree. `items`
    // holds the sources of an upload and stays empty for downloads.
    Job job;
    job.ticket_text = ticket;
    job.set_ticket(ticket_view(Ticket::parse(ticket).value()));
    job.local = local;
    job.items = std::move(items);
    job.driven.state = JobState::Queued;
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(std::move(job));
    return state_->jobs.back().id;
  }
  Job job(uint64_t id) { return copy_job(*state_, id).value_or(Job{}); }
  bool settled(uint64_t id) {
    return test::wait_until([&] { return job(id).driven.state != JobState::Running; }, kLimit);
  }

  // Notes when a published snapshot shows the watched job at least half done.
  void seen_published(AppState& s) {
    // Takes the lock itself, so it relies on being called without it. The size check keeps a job
    // whose size is not yet known from passing as half done with 0 of 0. The flag is never
    // cleared, so the test cannot miss a short moment.
    const std::lock_guard lock(s.lock);
    for (const Job& j : s.jobs) {
      if (j.id == watched_.load() && j.driven.size > 0 && j.driven.done >= j.driven.size / 2) half_seen_ = true;
    }
  }

  test::ScratchDir dir_;
  test::FakeShell shell_;
  std::shared_ptr<AppState> state_ = make_app_state();
  // The runtime goes first, so no task outlives what it uses.
  CommandContext ctx_{state_, shell_, runtime_, {}, {}};
  TaskRuntime runtime_;
  // The four areas below share this one state, so it has to be declared, and thus built, before
  // them. Its log is where the tests look up which requests arrived.
  testpeer::TicketPeerState peer_state_{kSecret};
  testpeer::TicketFilesApi files_{peer_state_};
  testpeer::TicketContentApi content_{peer_state_};
  testpeer::TicketUploadApi uploads_{peer_state_, dir_.path() / "peer"};
  testpeer::TicketClashApi clash_api_{peer_state_};
  // Set by the test's thread and read on whichever thread publishes; half_seen_ goes the other
  // way, so both are atomic.
  std::atomic<uint64_t> watched_{0};
  std::atomic<bool> half_seen_{false};
  std::mutex mu_;
  Paths outcomes_;
};

// Every entry below `root` as a relative path, sorted.
Paths entries_below(const fs::path& root) {
  // Folders and hidden files are listed as well, so a partial file left behind or an empty folder
  // shows up in a comparison. Sorting is needed because directory order is not defined.
  Paths out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(e.path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first and last byte of a Range header "bytes=a-b".
std::pair<uint64_t, uint64_t> range_of(const std::string& header) {
  // "bytes=100-199" gives 100 and 199, both ends included. A range without a last byte would make
  // stoull throw and fail the test.
  const size_t eq = header.find('=');
  const size_t dash = header.find('-', eq);
  return {std::stoull(header.substr(eq + 1, dash - eq - 1)), std::stoull(header.substr(dash + 1))};
}

TEST_F(JobCommandWorkerTest, ACancelledSetDownloadLeavesOnlyTheUsersFiles) {
  constexpr uint64_t kSize = 16 * MiB;
  const fs::path served = dir_.path() / "served";
  fs::create_directories(served);
  // The seeds differ, so the two files differ in content and a mix-up between them could not go
  // unnoticed by a comparison.
  ASSERT_TRUE(test::write_random_file(served / "a.bin", kSize, 61));
  ASSERT_TRUE(test::write_random_file(served / "b.bin", kSize, 62));
  files_.set_listing({{"a.bin", kSize, std::nullopt}, {"b.bin", kSize, std::nullopt}});
  content_.add_file("a.bin", served / "a.bin");
  content_.add_file("b.bin", served / "b.bin");
  // The user's own files in the set's folder, one of them under a name the set brings.
  const fs::path set = in() / "Set";
  fs::create_directories(set);
  test::write_text(set / "a.bin", "the user's a");
  test::write_text(set / "mine.txt", "the user's own");
  // One range goes through; the others wait until the job is cancelled.
  content_.hold_after(1);

  const uint64_t id = add_job(ticket_text(2, "download", "Set", 2 * kSize), in());
  EXPECT_EQ(command("start_now", job_args(id)), reply_null());
  // Two requests mean one was let through and another is being held, so the download has begun but
  // cannot finish before the cancel.
  ASSERT_TRUE(test::wait_until([&] { return peer_state_.entries_for("/content").size() >= 2; }, kLimit))
      << job(id).details.value_or("");
  EXPECT_EQ(command("cancel", job_args(id)), reply_null());
  ASSERT_TRUE(settled(id));
  // Opened only after the job has settled, so the held data cannot slip into the download while it
  // is being cancelled.
  content_.gate().open();
  const Job after = job(id);
  EXPECT_EQ(after.driven.state, JobState::Cancelled) << after.details.value_or("");
  EXPECT_EQ(after.driven.done, 0U);
  // The list is complete: no b.bin, no partial file and no folder for held copies may be left
  // beside the user's two files.
  EXPECT_EQ(entries_below(set), (Paths{"a.bin", "mine.txt"}));
  EXPECT_EQ(test::read_text(set / "a.bin"), "the user's a");
  EXPECT_EQ(test::read_text(set / "mine.txt"), "the user's own");
  ASSERT_TRUE(test::wait_until([&] { return files_.stop_bodies().size() == 1; }, kLimit));
  EXPECT_EQ(files_.stop_bodies(), Paths{R"({"lane":7,"reason":"canceled"})"});
}

TEST_F(JobCommandWorkerTest, AFolderUploadWithTwoClashesAnsweredReplaceEndsWithBothReplaced) {
  const fs::path photos = dir_.path() / "Photos";
  fs::create_directories(photos);
  Paths five;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    // Each file is 3000 times its own first letter. The paths sent to the server begin with the
    // folder's name, as in Photos/a.txt.
    test::write_text(photos / name, std::string(3000, name[0]));
    five.push_back("Photos/" + std::string(name));
  }
  // The peer reports b.txt and d.txt as already there, so the first run can send only the other
  // three.
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + five[1] + R"(","bytes":9},{"path":")" + five[3] +
                                      R"(","bytes":9}]})"}});
  const uint64_t id = add_job(ticket_text(2, "upload", "in", 100), dir_.path(), {photos});
  EXPECT_EQ(command("start_now", job_args(id)), reply_null());
  ASSERT_TRUE(test::wait_until(
      [&] {
        // Both conditions are needed: clashes can be known while the rest of the folder is still
        // being sent, and only a stopped job with clashes is ready for the answer.
        const Job j = job(id);
        return j.driven.state != JobState::Running && !j.clashes.empty();
      },
      kLimit))
      << job(id).details.value_or("");
  Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Paused);
  EXPECT_EQ(j.clashes.size(), 2U);

  EXPECT_EQ(command("resolve_clashes", job_args(id, R"(,"replace":true)")), reply_null());
  // settled would not do here, since the job is Paused when the answer is given and would count as
  // settled at once.
  ASSERT_TRUE(test::wait_until([&] { return job_unfinished(job(id).driven.state) == false; }, kLimit));
  j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Done) << j.message.value_or("") << " " << j.details.value_or("");
  EXPECT_TRUE(j.later.empty());
  EXPECT_EQ(j.replace, (Paths{five[1], five[3]}));
  Paths uploaded;
  for (const testpeer::PeerUpload& u : uploads_.uploads()) {
    if (u.finished) uploaded.push_back(u.path);
  }
  std::sort(uploaded.begin(), uploaded.end());
  // `five` was built in alphabetical order, so it matches the sorted list directly. A file
  // finished twice would make the list longer and fail this.
  EXPECT_EQ(uploaded, five);
  const auto replaced = clash_api_.replace().seen();
  // Both paths have to go out in a single replace request, in the order of the clashes.
  ASSERT_EQ(replaced.size(), 1U);
  EXPECT_EQ(replaced[0].body, R"({"lane":7,"paths":[")" + five[1] + R"(",")" + five[3] + R"("]})");
}

// The gibibyte run: release builds only.
class BigJobCommandWorkerTest : public JobCommandWorkerTest {};

TEST_F(BigJobCommandWorkerTest, AGibibyteDownloadPausedHalfwayResumesFromWhatItKept) {
  constexpr uint64_t kSize = 1024 * MiB;
  const fs::path served = dir_.path() / "served.bin";
  ASSERT_TRUE(test::write_random_file(served, kSize, 63));
  // Taken from the served file by a separate program, so the final comparison does not lean on the
  // worker's own check.
  const std::optional<std::string> b3 = test::b3sum_file(served);
  ASSERT_TRUE(b3.has_value()) << "b3sum did not run";
  files_.set_listing({{"file.bin", kSize, std::nullopt}});
  content_.add_file("", served);
  content_.add_file("file.bin", served);
  // Slow enough that the pause comes well before the end.
  content_.set_rate(8e6);
  const Result<fs::path> part = part_path_for(in() / "file.bin");
  ASSERT_TRUE(part.ok());

  const uint64_t id = add_job(ticket_text(1, "download", "file.bin", kSize), in());
  // Set before the start, so no snapshot of this job is published unwatched.
  watched_ = id;
  EXPECT_EQ(command("start_now", job_args(id)), reply_null());
  ASSERT_TRUE(test::wait_until([&] { return half_seen_.load(); }, kLimit)) << job(id).details.value_or("");
  EXPECT_EQ(command("pause", job_args(id)), reply_null());
  ASSERT_TRUE(settled(id));
  const Job paused = job(id);
  ASSERT_EQ(paused.driven.state, JobState::Paused) << paused.details.value_or("");
  const std::optional<ResumeState> kept = test::record_at(resume_path_for(*part));
  ASSERT_TRUE(kept.has_value());
  // At least 512 MiB of the 1024 must be on record, so the pause has to save the progress the page
  // was shown. The upper bound makes sure there is something left for the second attempt to fetch.
  ASSERT_GE(test::covered(kept->ranges), kSize / 2);
  ASSERT_LT(test::covered(kept->ranges), kSize);
  // Marks where the first attempt's requests end in the log; those after this index belong to the
  // resumed download.
  const size_t asked_before = peer_state_.entries_for("/content").size();

  content_.set_rate(0);
  EXPECT_EQ(command("resume", job_args(id)), reply_null());
  ASSERT_TRUE(settled(id));
  const Job after = job(id);
  EXPECT_EQ(after.driven.state, JobState::Done) << after.details.value_or("");
  EXPECT_NE(after.verified, false);
  EXPECT_EQ(after.driven.done, kSize);
  EXPECT_EQ(test::b3sum_file(in() / "file.bin"), b3);
  // The partial file must be gone once the download has its final name.
  EXPECT_FALSE(fs::exists(*part));

  // The second attempt asked only for what the first did not keep.
  const std::vector<testpeer::TicketLogEntry> asked = peer_state_.entries_for("/content");
  ASSERT_GT(asked.size(), asked_before);
  for (size_t i = asked_before; i < asked.size(); ++i) {
    const auto [first, last] = range_of(asked[i].range);
    // A request's last byte is included while the end of a kept range is not. With 0 to 100 kept,
    // "bytes=100-199" passes because 100 >= 100, and "bytes=99-199" fails for asking again for
    // byte 99.
    for (const auto& [start, end] : kept->ranges) {
      EXPECT_TRUE(last < start || first >= end) << asked[i].range << " asks again for kept bytes";
    }
  }
}

}  // namespace
}  // namespace tarlume
