/*
 * Tests how files put aside during a job's first run are compared with the server's copies and
 * what then becomes of the job. The server's scripted answers go through asked_entries, which
 * filters them, wait_for_arriving_uploads, which polls while a copy is still arriving, and
 * sort_server_clashes, which settles each file as same, kept, replaced or a clash.
 * ask_server_clashes runs the comparison and stores its result in the job; ask_about_clashes is
 * the meeting point of that comparison and the first run. Only when both have ended does the job
 * finish, pause with a question or start a replacing run. A fake clock stands in for real waiting.
 */
#include "desktop/jobs/server_clashes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/jobs/job_scheduler.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/upload_fixture.h"
#include "tests/support/files.h"

namespace tarlume {
namespace {
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

Paths clash_paths(const Job& job) {
  Paths out;
  for (const FileClash& c : job.clashes) out.push_back(c.path);
  return out;
}

class ServerClashesTest : public test::UploadPeerTest {
 protected:
  void SetUp() override {
    UploadPeerTest::SetUp();
    // Compare mode. Each file is three bytes long and, as the checksums below bear out, holds
    // "xxx". The path of rest.txt is not kept, because no test puts that file aside.
    state_->settings.if_exists = IfExists::Compare;
    a_ = add_file("a.txt", 3);
    b_ = add_file("b.txt", 3);
    c_ = add_file("c.txt", 3);
    add_file("rest.txt", 3);
  }
  // A job whose first run sends the rest while `later` is compared.
  uint64_t comparing_job(Paths later, bool first_done = false) {
    const uint64_t id = add_job();
    // Held to the end of the function, since the pointer from find_job may be used only while the
    // job list cannot change.
    const std::lock_guard lock(state_->lock);
    Job* j = find_job(*state_, id);
    j->later = std::move(later);
    j->comparing = true;
    j->first_done = first_done;
    // A first run that has ended leaves no run handle behind, so the job looks as it does when
    // only the comparison is still open.
    if (first_done) j->run.reset();
    return id;
  }
  std::string b3(const std::string& text) { return test::b3_hex(test::bytes_of(text)); }

  std::string a_, b_, c_;
};

TEST_F(ServerClashesTest, TheThreadSortsWhatTheServerStillHolds) {
  const std::string gone = "Photos/gone.txt";  // put aside, no longer readable
  // The first answer has the second file still arriving, which forces a further request; the
  // second brings the checksums. The third file is in neither answer, so the server no longer
  // holds it.
  clash_api_.clashes().set({
      {200, R"({"clashes":[{"path":")" + a_ + R"(","bytes":3},{"path":")" + b_ +
                R"(","bytes":3,"arriving":{"done":1,"total":4}}]})"},
      {200, R"({"clashes":[{"path":")" + a_ + R"(","bytes":3,"checksum":")" + b3("xxx") + R"("},{"path":")" + b_ +
                R"(","bytes":3,"modifiedAt":"2026-02-03T04:05:06Z","checksum":")" + b3("yyy") + R"("}]})"},
  });
  const uint64_t id = comparing_job({a_, b_, c_, gone});
  // Runs on the test's own thread with the fake clock, so the job can be examined as soon as the
  // call returns.
  ask_server_clashes(*state_, id, clock_.clock());
  const Job j = job(id);
  EXPECT_FALSE(j.comparing);
  EXPECT_EQ(j.same, Paths{a_});
  // Only the identical file leaves `later`. The one to be replaced stays in it, because its
  // content still has to be sent.
  EXPECT_EQ(j.later, (Paths{b_, c_, gone}));
  EXPECT_EQ(j.replace, Paths{c_}) << "no longer on the server: replaced without a question";
  ASSERT_EQ(clash_paths(j), (Paths{b_, gone}));
  EXPECT_EQ(j.clashes[0].remote_modified, "2026-02-03T04:05:06Z");
  // An unreadable file has no local size to show and was never asked about, so it becomes a
  // question with 0 local bytes and nothing known of the server's copy.
  EXPECT_EQ(j.clashes[1].local_bytes, 0U);
  EXPECT_EQ(j.clashes[1].remote_bytes, std::nullopt);
  // Not yet at the meeting point: the first run is still sending.
  EXPECT_EQ(j.driven.state, JobState::Running);
  EXPECT_EQ(outcomes(), Paths{});
  const auto asked = clash_api_.clashes().seen();
  // One request for the first list, at least one to see the arriving copy finish, and at least one
  // more.
  ASSERT_GE(asked.size(), 3U);
  EXPECT_EQ(asked[0].body.find(gone), std::string::npos) << "an unreadable file is not asked about";
}

// The runner's settlement came first, and every file put aside is identical: nothing
// else would end the job.
TEST_F(ServerClashesTest, EveryFileAsideIdenticalAfterTheRestEndsTheJob) {
  // Continues from the closing quote of the path to the closing brace of the entry, so both
  // entries can share it.
  const std::string sum = R"(","bytes":3,"checksum":")" + b3("xxx") + R"("})";
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + a_ + sum + R"(,{"path":")" + b_ + sum + "]}"}});
  const uint64_t id = comparing_job({a_, b_}, true);
  ask_server_clashes(*state_, id, clock_.clock());
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Done);
  EXPECT_TRUE(j.later.empty());
  EXPECT_EQ(j.same, (Paths{a_, b_}));
  // All four files from SetUp count as finished, the two that were never sent included, and `done`
  // is likewise raised to the whole ticket size.
  EXPECT_EQ(j.file_count, 4U);
  EXPECT_EQ(j.driven.done, j.ticket.size);
  EXPECT_TRUE(j.finished_at.has_value());
  EXPECT_EQ(started(), std::vector<uint64_t>{});
}

TEST_F(ServerClashesTest, AnUnreachableServerAsksAboutEveryUndecidedFile) {
  const auto [fd, port] = test::refusing_port();
  const ServerClient refusing = client_of("https://127.0.0.1:" + std::to_string(port));
  test::reach_servers_through(*state_, refusing);
  const uint64_t id = comparing_job({a_, b_, c_});
  {
    const std::lock_guard lock(state_->lock);
    // Already decided for the server's copy, so it must not come up as a question again even
    // though the server could not be asked.
    find_job(*state_, id)->keep = {b_};
  }
  ask_server_clashes(*state_, id, clock_.clock());
  const Job j = job(id);
  EXPECT_FALSE(j.comparing);
  ASSERT_EQ(clash_paths(j), (Paths{a_, c_}));
  for (const FileClash& c : j.clashes) {
    // Size and time come from the local disk. Everything about the server's copy stays empty,
    // which tells "unknown" apart from a size of 0.
    EXPECT_EQ(c.local_bytes, 3U);
    EXPECT_TRUE(c.local_modified.has_value());
    EXPECT_EQ(c.remote_bytes, std::nullopt);
    EXPECT_EQ(c.remote_modified, std::nullopt);
    EXPECT_EQ(c.checksum_unavailable, std::nullopt);
  }
}

TEST_F(ServerClashesTest, AtTheMeetingPointOneClashPausesTheJob) {
  // Four bytes against three locally: the sizes alone settle that the files differ, and no
  // checksum is needed.
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + b_ + R"(","bytes":4}]})"}});
  const uint64_t id = comparing_job({b_}, true);
  ask_server_clashes(*state_, id, clock_.clock());
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Paused);
  EXPECT_EQ(j.message,
            "Everything else is on the server. It already has a different file with this name. Replace it, or keep "
            "the server's?");
  EXPECT_EQ(outcomes(), Paths{outcome("waiting", 0)});
  // The same question for several files, with the count and the plural wording; a single clash
  // gets the singular text above.
  EXPECT_EQ(meeting_question(3),
            "Everything else is on the server. It already has different files with 3 of these names. Replace them, or "
            "keep the server's?");
}

TEST_F(ServerClashesTest, NoClashLeftStartsTheReplacingRun) {
  std::vector<bool> continuing;
  // Replaces the fixture's hook to see the `continuing` flag as well. It must still fill started_,
  // or started() would stay empty.
  state_->hooks.run_job = [&](JobStart& start) {
    const std::lock_guard lock(mu_);
    started_.push_back(start.id);
    continuing.push_back(start.continuing);
  };
  const uint64_t id = comparing_job({a_}, true);
  {
    const std::lock_guard lock(state_->lock);
    // comparing_job leaves this set, which would mean that the comparison is still under way. The
    // test calls the meeting point directly, so it has to clear the flag itself.
    find_job(*state_, id)->comparing = false;
  }
  ask_about_clashes(*state_, id);
  EXPECT_EQ(started(), std::vector<uint64_t>{id});
  EXPECT_EQ(continuing, std::vector<bool>{true});
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Running);
  EXPECT_NE(j.run, nullptr);
}

// The runner's end and the clash thread's end reach the meeting point together.
TEST_F(ServerClashesTest, TwoCallersAtTheMeetingPointStartOneRun) {
  const uint64_t id = comparing_job({a_}, true);
  // A single round could miss the race by luck. Each one puts the job back to the state just
  // before the meeting point, which includes dropping the run handle that the last winner left.
  for (int round = 0; round < 200; ++round) {
    {
      const std::lock_guard lock(state_->lock);
      Job* j = find_job(*state_, id);
      j->comparing = false;
      j->run.reset();
      j->driven.state = JobState::Running;
    }
    // Lets both threads go at the same moment, which makes the overlap likely instead of leaving
    // it to thread start-up times.
    std::barrier gate(2);
    const auto caller = [&] {
      gate.arrive_and_wait();
      ask_about_clashes(*state_, id);
    };
    std::thread one(caller);
    std::thread two(caller);
    one.join();
    two.join();
    // Exactly one more start per round: after round 0 there is 1. If both callers started a run
    // there would be 2, and if neither did, 0.
    ASSERT_EQ(started().size(), static_cast<size_t>(round + 1)) << "round " << round;
  }
}

TEST_F(ServerClashesTest, ArrivingForeverEndsAfterThirtySecondsWithoutProgress) {
  // With no total there is no percentage to report, and `done` stays at 7 in every answer, so
  // nothing ever counts as progress.
  const std::string endless = R"({"clashes":[{"path":")" + a_ + R"(","arriving":{"done":7,"total":null}}]})";
  clash_api_.clashes().set({{200, endless}});
  const std::vector<PlannedFile> files = {{a_, 3}};
  const Ticket ticket = Ticket::parse(peer_ticket()).value();
  std::vector<Clash> found = asked_entries(ticket_find_clashes(client_, ticket, files, false).value(), files);
  std::vector<std::optional<uint64_t>> told;
  const std::optional<std::vector<Clash>> last = wait_for_arriving_uploads(
      client_, ticket, files, found,
      [&](std::optional<uint64_t> percent) {
        told.push_back(percent);
        return true;  // a paused job goes on waiting
      },
      clock_.clock());
  // Running out of patience still returns the entries, unlike a stop, which returns nullopt as the
  // second half shows.
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 1U);
  EXPECT_TRUE((*last)[0].arriving.has_value()) << "the last answer is kept";
  EXPECT_EQ(clock_.seconds(), 30U);
  EXPECT_EQ(told.front(), std::nullopt);

  // A done that moves keeps the wait going; a stop ends it at the next poll.
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + a_ + R"(","arriving":{"done":1,"total":4}}]})"},
                            {200, R"({"clashes":[{"path":")" + a_ + R"(","arriving":{"done":2,"total":4}}]})"}});
  found = asked_entries(ticket_find_clashes(client_, ticket, files, false).value(), files);
  told.clear();
  // Taken after the first request, so the difference below counts only the requests made by the
  // wait itself.
  const size_t asked_before = clash_api_.clashes().seen().size();
  EXPECT_EQ(wait_for_arriving_uploads(
                client_, ticket, files, found,
                [&](std::optional<uint64_t> percent) {
                  told.push_back(percent);
                  return told.size() < 3;
                },
                clock_.clock()),
            std::nullopt);
  // 25 comes from the entries passed in (1 of 4) and needs no request. The two polls then both
  // answer 2 of 4, giving 50 twice, and the third report returns false and ends the wait. Hence
  // three reports but two requests.
  EXPECT_EQ(told, (std::vector<std::optional<uint64_t>>{25, 50, 50}));
  EXPECT_EQ(clash_api_.clashes().seen().size() - asked_before, 2U);
}

TEST_F(ServerClashesTest, AStoppedRunEndsTheClashThreadsWait) {
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + a_ + R"(","arriving":{"done":1,"total":4}}]})"}});
  const uint64_t id = comparing_job({a_});
  std::shared_ptr<RunHandle> run = job(id).run;
  clock_.on_sleep([&](uint64_t slept_ns) {
    // The callback is given the total time slept, so the stop is recorded once three seconds have
    // passed on the fake clock.
    if (slept_ns >= 3'000'000'000ULL) run->record_stop(kStopCancel);
  });
  ask_server_clashes(*state_, id, clock_.clock());
  // The stop takes effect right after the sleep in which it was recorded, long before the thirty
  // seconds without progress are up.
  EXPECT_EQ(clock_.seconds(), 3U);
  const Job j = job(id);
  EXPECT_FALSE(j.comparing);
  EXPECT_EQ(clash_paths(j), Paths{a_}) << "asked about with local details only";
  EXPECT_EQ(j.clashes[0].remote_bytes, std::nullopt);
}

TEST_F(ServerClashesTest, AJobCancelledDuringTheWaitKeepsNoQuestion) {
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + a_ + R"(","arriving":{"done":1,"total":4}}]})"}});
  const uint64_t id = comparing_job({a_});
  clock_.on_sleep([&](uint64_t) {
    // The sleep callback takes the state lock itself, so the wait must not hold that lock while it
    // sleeps, or this test would hang.
    const std::lock_guard lock(state_->lock);
    Job* j = find_job(*state_, id);
    j->run.reset();
    j->driven.state = JobState::Cancelled;
  });
  ask_server_clashes(*state_, id, clock_.clock());
  EXPECT_EQ(clock_.seconds(), 1U) << "the wait stops at the next poll";
  const Job j = job(id);
  EXPECT_FALSE(j.comparing);
  // The entry found before the cancel is dropped: a question on a cancelled job would have nothing
  // left to decide.
  EXPECT_TRUE(j.clashes.empty());
  EXPECT_EQ(j.driven.state, JobState::Cancelled);
  EXPECT_EQ(outcomes(), Paths{});
}

TEST(SortServerClashes, SortsByChecksumAndLists) {
  test::ScratchDir dir;
  const fs::path top = dir.path() / "top";
  fs::create_directories(top);
  test::write_text(top / "same", "abc");
  test::write_text(top / "kept", "abc");
  test::write_text(top / "repl", "abc");
  test::write_text(top / "diff", "abc");
  const std::vector<fs::path> items = {top};
  const auto entry = [](std::string path, std::optional<uint64_t> bytes, std::optional<std::string> sum,
                        bool folder = false) {
    Clash c;
    c.path = std::move(path);
    c.bytes = bytes;
    c.checksum = std::move(sum);
    c.folder = folder;
    return c;
  };
  // One entry for each way out. "kept" has the right size but another checksum, "repl" has no
  // size, "diff" has another size, x and y are folders, and elsewhere/z lies outside the items and
  // so ends in no list.
  const std::vector<Clash> entries = {
      entry("top/same", 3, "good"),  entry("top/kept", 3, "other"), entry("top/repl", std::nullopt, std::nullopt),
      entry("top/diff", 4, "good"),  entry("top/x", std::nullopt, std::nullopt, true),
      entry("top/y", std::nullopt, std::nullopt, true), entry("elsewhere/z", 3, "good"),
  };
  std::vector<fs::path> hashed;
  const ClashSort sort =
      sort_server_clashes(items, entries, Paths{"top/kept"}, Paths{"top/repl"}, [&](const fs::path& p) {
        // Answers "good" for any file and notes the call, so the expected results depend on the
        // entries alone and the order of hashing can be checked.
        hashed.push_back(p);
        return std::optional<std::string>("good");
      });
  EXPECT_EQ(sort.same, Paths{"top/same"});
  EXPECT_EQ(sort.kept, Paths{"top/kept"});
  EXPECT_EQ(sort.replaced, Paths{"top/repl"});
  ASSERT_EQ(sort.clashes.size(), 1U);
  EXPECT_EQ(sort.clashes[0].path, "top/diff");
  EXPECT_EQ(sort.clashes[0].remote_bytes, 4U);
  // Only the first of the two folders is reported.
  EXPECT_EQ(sort.folder, "top/x");
  EXPECT_EQ(hashed, (std::vector<fs::path>{top / "same", top / "kept"})) << "only where the sizes agree";
}

TEST(AskedEntries, OnlyTheFilesAskedAboutEachOnce) {
  const std::vector<PlannedFile> asked = {{"p/a", 1}, {"p/b", 2}};
  const auto entry = [](std::string path, uint64_t bytes) {
    Clash c;
    c.path = std::move(path);
    c.bytes = bytes;
    return c;
  };
  // Traced in order: p/b is taken, the path with dots was not asked about, the second p/b is a
  // repeat, q/a was not asked about, p/a is taken. The result keeps the answer's order and the
  // first entry of a path, whatever size was planned.
  const std::vector<Clash> got =
      asked_entries({entry("p/b", 1), entry("p/../../x", 2), entry("p/b", 3), entry("q/a", 4), entry("p/a", 5)}, asked);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].path, "p/b");
  EXPECT_EQ(got[0].bytes, 1U);
  EXPECT_EQ(got[1].path, "p/a");
}

}  // namespace
}  // namespace tarlume
