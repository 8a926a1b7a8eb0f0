// The multi-part upload against the loopback peer over TLS: assembly and its hash,
// resuming, the finish's retries, refusals, the create windows on a clock moved by
// hand, and the memory a huge part size leaves the uploading process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/refused.h"
#include "base/thread.h"
#include "receive/api/request_error.h"
#include "receive/upload/ticket_upload.h"
#include "tests/receive/upload/upload_peer_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/self_spawn.h"
#include "tests/support/threads.h"
#include "tls/trust_config.h"

namespace tarlume {
namespace {

using test::MiB;
using testpeer::FinishMode;

using test::GiB;

// What one call of the upload saw through its client's observers.
struct Observed {
  // Guards both vectors: the observers run within the upload call, which one test starts on a
  // thread of its own while the test thread polls through saw().
  std::mutex mu;
  std::vector<StepReport> checks;
  std::vector<bool> waits;

  // Both observers capture this and stay in the client after the test's Observed is gone. An
  // Observed must therefore outlive each upload that runs while it is attached; a loop that makes
  // a new one attaches it before the next call.
  void attach(ServerClient& client) {
    client.on_check = std::make_shared<const std::function<void(const StepReport&)>>([this](const StepReport& r) {
      std::lock_guard<std::mutex> g(mu);
      checks.push_back(r);
    });
    client.on_wait = std::make_shared<const std::function<void(bool)>>([this](bool w) {
      std::lock_guard<std::mutex> g(mu);
      waits.push_back(w);
    });
  }
  // Matches a whole report by equality, both figures and the step kind, so a report with the right
  // kind but other figures doesn't count.
  bool saw(StepReport r) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(checks.begin(), checks.end(), r) != checks.end();
  }
};

class UploadTest : public test::UploadPeerTest {
 protected:
  // Runs one call on the fixture's client with no hook, so parts in flight end normally after a
  // stop. The counter goes back to zero first: what done holds afterwards belongs to this call
  // alone, including the bytes it found already on the server.
  Result<UploadResult> upload(const test::fs::path& local, unsigned cap = 8,
                              std::shared_ptr<std::atomic<bool>> stop = nullptr,
                              const std::function<void(uint64_t)>& progress = {}, UploadOptions options = {}) {
    done = 0;
    return ticket_https_upload(client_, test::kUploadSecret, ChosenFile{"", local}, cap, std::move(stop), done,
                               progress, std::nullopt, options);
  }

  // A member rather than a local, so a test can read the final count after upload() has returned.
  // It is atomic because the upload gets it by reference and may count from several threads.
  std::atomic<uint64_t> done{0};
};

// Adds nothing but a suite name, by which a gtest filter can pick or leave out the gibibyte run
// apart from the UploadTest cases.
class BigUploadTest : public UploadTest {};

TEST_F(BigUploadTest, AGibibyteOnEightThreadsAssemblesWithTheFilesHash) {
  const test::fs::path local = scratch / "big";
  ASSERT_TRUE(test::write_random_file(local, GiB, 11));
  // 1 GiB in parts of 16 MiB makes the 64 parts expected below.
  api.set_part_bytes(16 * MiB);
  Observed seen;
  seen.attach(client_);
  const Result<UploadResult> r = upload(local);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::optional<std::string> b3sum = test::b3sum_file(local);
  ASSERT_TRUE(b3sum);
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->blake3, *b3sum);
  EXPECT_EQ(r->sent, GiB);
  EXPECT_EQ(done.load(), GiB);
  const std::vector<testpeer::PeerUpload> held = api.uploads();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].finished);
  EXPECT_EQ(held[0].blake3, *b3sum);
  // received is a set of part numbers, while parts_stored() has an entry for each stored part.
  // Both at 64 means that every part arrived and none was stored twice.
  EXPECT_EQ(held[0].received.size(), 64u);
  EXPECT_EQ(api.parts_stored().size(), 64u);
  EXPECT_TRUE(seen.saw({0, 0, StepKind::Settle}));
}

// The peer hashes each part's share of the file's tree as it arrives; part edges that
// cut chunks, and files too small to split, leave it bytes to read back at the finish.
TEST_F(UploadTest, EveryPartSizeAssemblesToTheFilesHash) {
  // The sizes are chosen against BLAKE3's chunks of 1024 bytes. 5000 bytes in parts of 1000 give
  // five parts, none holding a whole chunk. 716803 is 700 chunks and 3 bytes, so each further edge
  // lies 3 bytes deeper in its chunk. 2 MiB + 1024 is 2049 chunks: edges fall between chunks, but
  // a part's chunks don't form one full subtree. In the last two rows the part size exceeds the
  // file, which leaves a single part.
  const struct {
    const char* name;
    uint64_t size;
    uint64_t part_bytes;
  } rows[] = {
      {"parts smaller than a chunk", 5000, 1000},
      {"part edges inside chunks", 3 * MiB + 17, 716803},
      {"whole chunks, not a power of two", 5 * MiB + 3, 2 * MiB + 1024},
      {"one chunk", 1024, 4 * MiB},
      {"one part that is a whole tree", MiB, 4 * MiB},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const test::fs::path local = scratch / row.name;
    ASSERT_TRUE(test::write_random_file(local, row.size, row.size));
    const std::optional<std::string> b3sum = test::b3sum_file(local);
    ASSERT_TRUE(b3sum);
    api.set_part_bytes(row.part_bytes);
    const Result<UploadResult> r = upload(local);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->blake3, *b3sum);
    // The same peer serves all rows, so the upload is looked up by the id this call returned.
    // Without the flag, a list that lacks the id would skip the checks in the loop and pass.
    bool found = false;
    for (const testpeer::PeerUpload& held : api.uploads()) {
      if (held.id != r->id) continue;
      found = true;
      EXPECT_TRUE(held.finished);
      EXPECT_EQ(held.blake3, *b3sum);
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(UploadTest, AStoppedUploadSendsOnlyTheMissingPartsWhenCalledAgain) {
  const test::fs::path local = scratch / "f";
  // With parts of 1 MiB this makes 25 parts: 24 full ones and a last one of 5 bytes.
  ASSERT_TRUE(test::write_random_file(local, 24 * MiB + 5, 3));
  api.set_part_bytes(MiB);
  // Lower than the cap of 8 passed below, so it is this value that sets the number of threads. It
  // also limits how many parts can still end after the stop.
  api.set_max_in_flight(4);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The stop comes from inside the progress callback once 6 MiB are counted, well before the end,
  // so that the second call has parts left to send.
  const Result<UploadResult> first = upload(local, 8, stop, [&](uint64_t d) {
    if (d >= 6 * MiB) stop->store(true);
  });
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(first->complete);
  EXPECT_TRUE(first->blake3.empty());
  const std::vector<uint64_t> before = api.parts_stored();
  // Holds as a plain product because the 5-byte part is the last to be taken and is not among
  // those stored yet.
  EXPECT_EQ(first->sent, before.size() * MiB);
  // If the first call had got through all 25 parts, the rest of the test would prove nothing about
  // resuming.
  ASSERT_LT(before.size(), 25u);
  EXPECT_EQ(api.finishes(), 0u);

  uint64_t at_open = 0;
  const Result<UploadResult> second = upload(local, 8, nullptr, [&](uint64_t d) {
    // Keeps the first count above zero that the second call reports.
    if (at_open == 0) at_open = d;
  });
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(second->complete);
  EXPECT_EQ(second->blake3, test::b3sum_file(local));
  const std::vector<uint64_t> all = api.parts_stored();
  // parts_stored() lists parts in the order they were stored, over both calls. What lies past the
  // first call's count is thus the second call's share.
  const std::set<uint64_t> again(all.begin() + static_cast<ptrdiff_t>(before.size()), all.end());
  for (const uint64_t n : before) EXPECT_EQ(again.count(n), 0u) << "part " << n << " sent twice";
  EXPECT_EQ(before.size() + again.size(), 25u);
  // The set above would hide a part that the second call sent twice; the length of the full list
  // doesn't.
  EXPECT_EQ(all.size(), 25u);
  // sent covers this call's own bytes, whereas the counter checked next covers the whole file.
  // After, say, 9 parts in the first call, sent is 15 MiB + 5 and the counter 24 MiB + 5.
  EXPECT_EQ(second->sent, 24 * MiB + 5 - first->sent);
  EXPECT_EQ(done.load(), 24 * MiB + 5);
  // The counter starts from what the server already held.
  EXPECT_GE(at_open, first->sent);
  // Parts are taken lowest first and those in flight end: the first call sent a prefix.
  std::set<uint64_t> prefix;
  for (uint64_t n = 0; n < before.size(); ++n) prefix.insert(n);
  EXPECT_EQ(std::set<uint64_t>(before.begin(), before.end()), prefix);
}

TEST_F(UploadTest, AHookStopCutsThePartsInFlightShortAndIsNoFailure) {
  const test::fs::path local = scratch / "f";
  ASSERT_TRUE(test::write_random_file(local, 32 * MiB, 9));
  // Four parts for four threads: all of them can be in flight when the stop comes, and none is
  // left waiting to be taken.
  api.set_part_bytes(8 * MiB);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The hook shares the stop flag that is also passed to the call. The plain stop keeps further
  // parts from being taken; the hook makes the body reads of running parts fail as well.
  UploadHook hook{stop, std::make_shared<std::atomic<uint64_t>>(0), nullptr};
  hook.progress = std::make_shared<const std::function<void(uint64_t)>>([stop](uint64_t counted) {
    if (counted >= 3 * MiB) stop->store(true);
  });
  const Result<UploadResult> r =
      ticket_https_upload(client_, test::kUploadSecret, ChosenFile{"", local}, 4, stop, done, {}, hook);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->complete);
  // No part of 8 MiB could end before 3 MiB were counted: each was cut short.
  EXPECT_EQ(r->sent, 0u);
  EXPECT_TRUE(api.parts_stored().empty());
  // The read that crossed the mark, and at most one more on each thread.
  EXPECT_LE(hook.counter->load(), 3 * MiB + 5 * PartReader::kHookedReadMax);
  EXPECT_EQ(api.finishes(), 0u);
}

// Having no parts must not be taken for having nothing to do: the finish is still asked for, and
// it yields BLAKE3's digest of empty input.
TEST_F(UploadTest, AnEmptyFileSendsNoPartAndFinishesWithTheHashOfNothing) {
  const test::fs::path local = scratch / "empty";
  test::write_file(local, {});
  const Result<UploadResult> r = upload(local);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->blake3, test::b3_hex({}));
  EXPECT_EQ(api.parts_stored().size(), 0u);
  EXPECT_EQ(api.finishes(), 1u);
}

TEST_F(UploadTest, AFinishWithoutReplyIsFollowedByStatusPollsAndANewFinish) {
  const test::fs::path local = scratch / "f";
  ASSERT_TRUE(test::write_random_file(local, 3 * MiB, 4));
  // Two finishes go unanswered and the third gets its reply, which makes the three counted below.
  api.set_finish(FinishMode::Silent, 2);
  api.set_assembling_polls(2);
  Observed seen;
  seen.attach(client_);
  UploadOptions options;
  // Long enough that the answered finish, slow on a loaded machine, is not sent again.
  options.finish_limit_s = 3;
  const Result<UploadResult> r = upload(local, 8, nullptr, {}, options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(api.finishes(), 3u);
  EXPECT_GE(api.status_requests(), 2u);
  // A poll during assembly must have reached the observer with half of the file done: 1,572,864 of
  // 3,145,728 bytes.
  EXPECT_TRUE(seen.saw({3 * MiB / 2, 3 * MiB, StepKind::Settle}));
}

TEST_F(UploadTest, AFinishInProgressIsWatchedThroughTheStatus) {
  const test::fs::path local = scratch / "f";
  ASSERT_TRUE(test::write_random_file(local, 2 * MiB, 6));
  api.set_finish(FinishMode::Slow, 1);
  // The gate has to be closed before the call starts. Otherwise the finish could be answered
  // before the status was looked at even once.
  api.finish_gate().close();
  Observed seen;
  seen.attach(client_);
  Result<Thread<UploadResult>> call = spawn_thread("tl-test-up", [&] { return upload(local); });
  ASSERT_TRUE(call.ok());
  // The peer has assembled it all and holds its answer: the watch reports that.
  const bool reported = test::wait_until([&] { return seen.saw({2 * MiB, 2 * MiB, StepKind::Settle}); });
  // The gate opens, and the thread is joined, before any assertion can leave the test. Returning
  // earlier would leave the call waiting on a closed gate while it still uses the fixture and the
  // local path by reference.
  api.finish_gate().open();
  const Result<UploadResult> r = call->join();
  ASSERT_TRUE(reported);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->complete);
  // One finish only: while the status shows progress, the call waits for the answer instead of
  // asking again.
  EXPECT_EQ(api.finishes(), 1u);
  EXPECT_GE(api.status_requests(), 1u);
}

TEST_F(UploadTest, FinishesThatNeverAnswerAreTriedSixTimesInAll) {
  const test::fs::path local = scratch / "f";
  ASSERT_TRUE(test::write_random_file(local, MiB, 4));
  // Without a count, the silence lasts for the whole test, so the attempts end by the upload's own
  // limit.
  api.set_finish(FinishMode::Silent);
  UploadOptions options;
  options.finish_limit_s = 1;
  const Result<UploadResult> r = upload(local, 8, nullptr, {}, options);
  ASSERT_FALSE(r.ok());
  // Silence must end as Unreached, not as Refused: the peer never gave a status that could be
  // reported.
  EXPECT_TRUE(r.error().holds<Unreached>()) << r.error().debug();
  EXPECT_EQ(r.error().text(), client_.address + " took too long to answer. Check your connection, then try again.");
  EXPECT_EQ(api.finishes(), 6u);
}

TEST_F(UploadTest, ARefusedFinishOrPartFailsAtOnce) {
  const test::fs::path local = scratch / "f";
  ASSERT_TRUE(test::write_random_file(local, 4 * MiB, 4));
  api.set_part_bytes(MiB);
  // Only one refusal is set up. A second finish would succeed, so both the failure and the count
  // of one show that no retry was made.
  api.set_finish(FinishMode::Refused, 1);
  const Result<UploadResult> refused_finish = upload(local);
  ASSERT_FALSE(refused_finish.ok());
  ASSERT_TRUE(refused_finish.error().holds<Refused>());
  EXPECT_EQ(refused_finish.error().find<Refused>()->status(), 500);
  EXPECT_EQ(refused_finish.error().text(), client_.address + " refused: 500 Internal Server Error");
  EXPECT_EQ(api.finishes(), 1u);

  // A second file, so that this half starts without any of the parts that the first half has
  // already stored.
  const test::fs::path other = scratch / "g";
  ASSERT_TRUE(test::write_random_file(other, 6 * MiB, 5));
  api.refuse_part(2, 503);
  // A cap of 1 makes the order certain: parts 0 and 1 go through, part 2 is refused, and parts 3
  // to 5 stay untaken.
  const Result<UploadResult> refused_part = upload(other, 1);
  ASSERT_FALSE(refused_part.ok());
  ASSERT_TRUE(refused_part.error().holds<Refused>());
  EXPECT_EQ(refused_part.error().find<Refused>()->status(), 503);
  // One thread: parts after the failing one are never taken, and no finish is asked.
  EXPECT_EQ(api.finishes(), 1u);
}

TEST_F(UploadTest, CreateRefusalsAreRetriedInTheirWindows) {
  const test::fs::path local = scratch / "f";
  ASSERT_TRUE(test::write_random_file(local, 1000, 4));
  // Each row's figures follow from its interval. Three refusals with 409 cost 3 waits of 5 s, so 4
  // creates and 15 s. For good, 409 gives 120 / 5 = 24 waits and 25 creates, and 503 gives 900 /
  // 10 = 90 waits and 91 creates. The first try comes before any wait, hence the one extra.
  const struct {
    const char* name;
    int status;
    size_t refusals;
    bool stop;
    bool ok;
    size_t creates;
    uint64_t seconds;
  } rows[] = {
      {"409 three times", 409, 3, false, true, 4, 15},
      {"409 for good: every 5 s until 120 s", 409, SIZE_MAX, false, false, 25, 120},
      {"503 for good: every 10 s until 900 s", 503, SIZE_MAX, false, false, 91, 900},
      {"a stop during the wait", 409, SIZE_MAX, true, false, 1, 0},
      {"another refusal is not retried", 429, SIZE_MAX, false, false, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The peer's log grows over all rows, so each row counts its creates from where the log stood.
    const size_t creates_before = state.entries_for("/uploads").size();
    api.refuse_creates(row.status, row.refusals);
    test::FakeClock time;
    UploadOptions options;
    // The waits go by the fake clock, so a window of 900 s can be run through and measured
    // exactly.
    options.clock = time.clock();
    Observed seen;
    seen.attach(client_);
    // In the stop row the flag is set before the call begins. One create is still sent, and the
    // stop then ends the wait that follows its refusal.
    auto stop = std::make_shared<std::atomic<bool>>(row.stop);
    const Result<UploadResult> r = upload(local, 8, stop, {}, options);
    EXPECT_EQ(r.ok(), row.ok) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) {
      ASSERT_TRUE(r.error().holds<Refused>());
      EXPECT_EQ(r.error().find<Refused>()->status(), row.status);
    }
    EXPECT_EQ(state.entries_for("/uploads").size() - creates_before, row.creates);
    // A call that went on to its finish also timed its looks by the clock.
    if (row.ok) {
      EXPECT_GE(time.seconds(), row.seconds);
    } else {
      EXPECT_EQ(time.seconds(), row.seconds);
    }
    // Each pause is told as it starts and ends.
    const size_t pauses = row.creates - 1 + (row.stop ? 1 : 0);
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.waits.size(), 2 * pauses);
    // Ends this row's refusals, which with SIZE_MAX would outlast it.
    api.refuse_creates(0, 0);
  }
}

// The uploading half of the memory test, in a process of its own: a part size of 4 GiB
// on a file far larger than a held part.
TEST(UploadChildTest, DISABLED_UploadsAndReportsItsPeakMemory) {
  const char* ca = std::getenv("TARLUME_TEST_CA");
  const char* origin = std::getenv("TARLUME_TEST_ORIGIN");
  const char* file = std::getenv("TARLUME_TEST_FILE");
  const char* report = std::getenv("TARLUME_TEST_REPORT");
  ASSERT_TRUE(ca && origin && file && report);
  const std::vector<uint8_t> der = test::read_file(ca);
  // A new process has none of the trust settings its parent made in memory, so the peer's root is
  // installed here, before the client is made.
  set_trusted_certificates({CertificateDer(der.begin(), der.end())});
  Result<ServerClient> client = ServerClient::make(origin, "tarlume-desktop/2.17.0 (test)");
  ASSERT_TRUE(client.ok()) << client.error().text();
  std::atomic<uint64_t> done{0};
  const Result<UploadResult> r =
      ticket_https_upload(*client, test::kUploadSecret, ChosenFile{"", file}, 8, nullptr, done, {}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->complete);
  const std::optional<std::string> status = test::read_text("/proc/self/status");
  ASSERT_TRUE(status);
  // VmHWM is the kernel's high-water mark of resident memory for the whole life of the process.
  // Reading it after the upload therefore includes the upload's peak, even if that memory has been
  // freed since.
  const size_t at = status->find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  // The offset of 6 skips the label itself; strtoull passes over the blanks and stops at the unit,
  // leaving the number in KiB.
  test::write_text(report, std::to_string(std::strtoull(status->c_str() + at + 6, nullptr, 10)));
}

TEST_F(UploadTest, APartSizeOfFourGibibytesKeepsThePeakMemoryBounded) {
  constexpr uint64_t kFile = 320 * MiB;
  // 160 MiB is half the file. An upload that held its single part in memory would need at least
  // 320 MiB and fail clearly.
  constexpr uint64_t kBoundKiB = 160 * 1024;
  const test::fs::path local = scratch / "f";
  ASSERT_TRUE(test::write_random_file(local, kFile, 8));
  // Larger than the file, so the whole file becomes part 0.
  api.set_part_bytes(4 * GiB);
  const CertificateDer root = pki_->root.der();
  test::write_file(scratch / "ca.der", std::vector<uint8_t>(root.begin(), root.end()));
  // The high-water mark never falls, so measuring in this process would also count the peer and
  // whatever earlier tests used.
  test::SelfSpawnOptions o;
  o.test = "UploadChildTest.DISABLED_UploadsAndReportsItsPeakMemory";
  o.env = {"TARLUME_TEST_CA=" + (scratch / "ca.der").string(), "TARLUME_TEST_ORIGIN=" + peer_->origin(),
           "TARLUME_TEST_FILE=" + local.string(), "TARLUME_TEST_REPORT=" + (scratch / "hwm").string(),
           // The sanitizer's quarantine of freed memory would count as held.
           "ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=0"};
  o.out = test::kKeepFd;
  const pid_t child = test::spawn_self(o);
  ASSERT_GT(child, 0);
  // The report is read only after the child has ended well. A child that ran no test could also
  // exit with 0, which is why the report's presence is asserted next.
  ASSERT_EQ(test::wait_exit_code(child), 0);
  const std::optional<std::string> hwm = test::read_text(scratch / "hwm");
  ASSERT_TRUE(hwm);
  const uint64_t peak_kib = std::stoull(*hwm);
  EXPECT_LT(peak_kib, kBoundKiB) << "peak " << peak_kib << " KiB for a single part of " << kFile << " bytes";
  // Puts the figure into gtest's result file, so that it can be followed even while the test
  // passes.
  RecordProperty("peak_kib", std::to_string(peak_kib));
  const std::vector<testpeer::PeerUpload> held = api.uploads();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].finished);
  EXPECT_EQ(held[0].received, (std::set<uint64_t>{0}));
  EXPECT_EQ(held[0].blake3, test::b3sum_file(local));
}

}  // namespace
}  // namespace tarlume
