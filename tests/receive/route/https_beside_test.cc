// The race beside the fast route: its sizes, its decisions on an injected clock, the
// cases that start no lane, and whole races beside a UDP download from the loopback
// session peer with the HTTPS peer over TLS.
#include "receive/route/https_beside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "engine/ticket/ticket.h"
#include "receive/route/ticket_session.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/session_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_range_api.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;
constexpr const char* kRaceSecret = "a-race-secret";

TEST(RaceSizesTest, LanesAndPiecesFromThreadsAndSize) {
  struct Case {
    unsigned threads;
    uint64_t size;
    RaceSizes sizes;
  };
  const Case cases[] = {
      {1, 100 * MiB, {2, 6'553'600, 16}},
      {3, 100 * MiB, {3, 4'369'066, 25}},
      {4, 3 * MiB, {4, MiB, 3}},
      {8, 100 * MiB, {4, 3'276'800, 32}},
      {16, 1024 * MiB, {4, 8 * MiB, 128}},
      {8, 1, {4, MiB, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " " + std::to_string(c.size));
    EXPECT_EQ(race_sizes(c.threads, c.size), c.sizes);
  }
}

// Each step: a look at `at_ms` with the lanes' bytes and the front, and whether it
// halts the lanes.
struct Look {
  uint64_t at_ms;
  uint64_t lane_bytes;
  uint64_t front;
  bool halt;
};

TEST(RaceWatchTest, DecisionRules) {
  struct Case {
    const char* name;
    bool upload;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"nothing before the first deadline", false, {{4980, 0, 0, false}, {4999, 50 * MiB, 0, false}}},
      {"first decision with a = c halts", false, {{5000, 0, 0, false}, {10000, MiB, MiB, true}}},
      {"first decision with a > c keeps", false, {{5000, 0, 0, false}, {10000, 2 * MiB, MiB, false}}},
      {"later: a tenth keeps, less halts",
       false,
       {{5000, 0, 0, false},
        {10000, 2 * MiB, MiB, false},
        {15000, 3 * MiB, 10 * MiB, false},
        {20000, 4 * MiB, 20 * MiB, true}}},
      {"a still window decides nothing and leaves the first decision to come",
       false,
       {{5000, 0, 0, false}, {10000, 0, 0, false}, {15000, MiB, MiB, true}}},
      {"the next deadline is 5 s after the look",
       false,
       {{5500, 0, 0, false}, {10499, MiB, MiB, false}, {10500, MiB, MiB, true}}},
      {"a front behind the baseline counts as 0", false, {{5000, 0, 5 * MiB, false}, {10000, 1, 0, false}}},
      {"upload: no baseline before a lane byte",
       true,
       {{5000, 0, 0, false},
        {5020, 0, 0, false},
        {5040, MiB, 0, false},
        {10039, 3 * MiB, 2 * MiB, false},
        {10040, 3 * MiB, MiB, false}}},
      {"upload: first decision 5 s after the first byte",
       true,
       {{6000, MiB, 0, false}, {11000, 2 * MiB, 9 * MiB, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceWatch watch(0, c.upload);
    for (const Look& l : c.looks) {
      SCOPED_TRACE(l.at_ms);
      EXPECT_EQ(watch.look(l.at_ms * 1'000'000, l.lane_bytes, l.front), l.halt);
    }
  }
}

class RacePeerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) {
      content_.install(s);
      ranges_.install(s);
    });
    peer_->set_capabilities({"ticket-https", "multi-route"});
  }
  void TearDown() override {
    content_.gate().stop();
    content_.body_gate().stop();
    ApiPeerTest::TearDown();
  }

  BesideJob download_job(const fs::path& target, uint64_t size) {
    BesideJob job;
    job.direction = "download";
    DownloadItem item;
    item.target = target;
    item.bytes = size;
    job.downloads.push_back(item);
    job.client = client_of(peer_->origin());
    job.lane_ids = {5};
    job.secret = kRaceSecret;
    return job;
  }

  // Runs the race to its end with the record and answers what it wrote.
  std::string race(const BesideJob& job, const std::shared_ptr<BesideRanges>& beside, const WaitClock& clock) {
    test::StderrCapture err;
    race_https_beside_udp(job, beside, stop_, clock);
    return err.text();
  }

  testpeer::TicketPeerState state_{kRaceSecret};
  testpeer::TicketContentApi content_{state_};
  test::ScratchDir dir_;
  testpeer::TicketRangeApi ranges_{state_, dir_ / "assembled"};
  std::atomic<bool> stop_{false};
};

TEST_F(RacePeerTest, NoLanesAndNoLineWhenTheRaceMustNotRun) {
  constexpr uint64_t kSize = 4 * MiB;
  const fs::path source = dir_ / "source";
  ASSERT_TRUE(test::write_random_file(source, kSize, 3));
  content_.add_file("", source);
  const fs::path target = dir_ / "file.bin";
  const fs::path part = dir_ / ".file.bin.tarlume-part";
  struct Case {
    const char* name;
    std::function<void(BesideJob&, BesideRanges&)> spoil;
  };
  const Case cases[] = {
      {"no multi-route", [this](BesideJob&, BesideRanges&) { peer_->set_capabilities({"ticket-https"}); }},
      {"reused bytes", [](BesideJob& j, BesideRanges&) { j.reused = 1; }},
      {"two items", [](BesideJob& j, BesideRanges&) { j.downloads.push_back(j.downloads.front()); }},
      {"no lane id", [](BesideJob& j, BesideRanges&) { j.lane_ids.clear(); }},
      {"empty file", [](BesideJob& j, BesideRanges&) { j.downloads.front().bytes = 0; }},
      {"session says stay out", [](BesideJob&, BesideRanges& b) { b.state = BesideRanges::kStateStayOut; }},
      {"part file of another size", [&](BesideJob&, BesideRanges&) { test::write_text(part, "short"); }},
      {"part file is a link", [&](BesideJob&, BesideRanges&) { fs::create_symlink(source, part); }},
      {"stop before the session is ready",
       [this](BesideJob&, BesideRanges& b) {
         b.state = BesideRanges::kStateUnknown;
         stop_ = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part);
    test::write_text(part, std::string(kSize, '\0'));
    stop_ = false;
    peer_->set_capabilities({"multi-route"});
    BesideJob job = download_job(target, kSize);
    auto beside = std::make_shared<BesideRanges>();
    beside->state = BesideRanges::kStateWrite;
    if (std::string(c.name) == "part file of another size" || std::string(c.name) == "part file is a link") {
      fs::remove(part);
    }
    c.spoil(job, *beside);
    test::FakeClock clock;
    EXPECT_EQ(race(job, beside, clock.clock()), "");
    EXPECT_TRUE(state_.entries_for("/content").empty());
  }
  // An upload of a file that cannot be read says so, and nothing else.
  BesideJob job = download_job(target, kSize);
  job.direction = "upload";
  job.downloads.clear();
  job.uploads.push_back(ChosenFile{"file.bin", dir_ / "missing"});
  test::FakeClock clock;
  EXPECT_EQ(race(job, nullptr, clock.clock()),
            "tarlume: HTTPS stopped beside Tarlume (UDP): cannot read " + (dir_ / "missing").string() +
                ": No such file or directory\n");
}

TEST_F(RacePeerTest, AFailingLaneEndsWithTheRouteLineThenTheNote) {
  constexpr uint64_t kSize = 4 * MiB;
  const fs::path source = dir_ / "source";
  ASSERT_TRUE(test::write_random_file(source, kSize, 4));
  content_.add_file("", source);
  const fs::path target = dir_ / "file.bin";
  test::write_text(dir_ / ".file.bin.tarlume-part", std::string(kSize, '\0'));
  testpeer::ContentSwitch sw;
  sw.fault = testpeer::ContentFault::OtherRange;
  content_.set_fault(sw);
  auto beside = std::make_shared<BesideRanges>();
  beside->state = BesideRanges::kStateWrite;
  const std::string address = "127.0.0.1:" + std::to_string(peer_->port());
  EXPECT_EQ(race(download_job(target, kSize), beside, WaitClock::system()),
            "tarlume-route: udp+https 4\ntarlume-route: udp\n"
            "tarlume: HTTPS stopped beside Tarlume (UDP): " +
                address + " did not send the range asked for\n");

  // An upload whose server took no piece writes the note alone.
  BesideJob job = download_job(target, kSize);
  job.direction = "upload";
  job.downloads.clear();
  job.uploads.push_back(ChosenFile{"file.bin", source});
  job.secret = "another-secret";
  const std::string err = race(job, nullptr, WaitClock::system());
  EXPECT_EQ(err.rfind("tarlume: HTTPS stopped beside Tarlume (UDP): ", 0), 0u) << err;
  EXPECT_EQ(err.find("tarlume-route"), std::string::npos) << err;
}

// A server's message is outside text: its line breaks must not start lines of their
// own on the worker's channel, and a long one is cut.
TEST_F(RacePeerTest, AServerMessageCannotForgeWorkerLines) {
  constexpr uint64_t kSize = 4 * MiB;
  const fs::path source = dir_ / "source";
  ASSERT_TRUE(test::write_random_file(source, kSize, 5));
  content_.add_file("", source);
  test::write_text(dir_ / ".file.bin.tarlume-part", std::string(kSize, '\0'));
  testpeer::ContentSwitch sw;
  sw.fault = testpeer::ContentFault::Status;
  sw.status = 403;
  sw.message = "no\ntarlume-reused: 999\rtarlume-route: tcp\n" + std::string(10'000, 'x');
  content_.set_fault(sw);
  auto beside = std::make_shared<BesideRanges>();
  beside->state = BesideRanges::kStateWrite;
  const std::string err = race(download_job(dir_ / "file.bin", kSize), beside, WaitClock::system());
  std::vector<std::string> lines;
  for (size_t at = 0; at < err.size();) {
    const size_t end = err.find_first_of("\r\n", at);
    lines.push_back(err.substr(at, end - at));
    at = end == std::string::npos ? err.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_EQ(lines[0], "tarlume-route: udp+https 4");
  EXPECT_EQ(lines[1], "tarlume-route: udp");
  EXPECT_EQ(lines[2].rfind("tarlume: HTTPS stopped beside Tarlume (UDP): no", 0), 0u) << lines[2];
  EXPECT_LT(lines[2].size(), 1000u);
}

TEST_F(RacePeerTest, UploadRaceSendsEveryPieceAndWritesItsLinesOnceAPieceIsTaken) {
  constexpr uint64_t kSize = 6 * MiB + 1;
  const fs::path source = dir_ / "source";
  ASSERT_TRUE(test::write_random_file(source, kSize, 5));
  ranges_.set_not_ready(3);
  ranges_.set_front([] { return std::string("0"); });
  BesideJob job = download_job(dir_ / "unused", kSize);
  job.direction = "upload";
  job.downloads.clear();
  job.uploads.push_back(ChosenFile{"file.bin", source});
  EXPECT_EQ(race(job, nullptr, WaitClock::system()), "tarlume-route: udp+https 4\ntarlume-route: udp\n");
  EXPECT_EQ(test::b3sum_file(dir_ / "assembled"), test::b3sum_file(source));
  // 1 MiB pieces: seven taken, the first one after three refusals.
  EXPECT_EQ(ranges_.taken().size(), 7u);
  EXPECT_EQ(ranges_.puts().size(), 10u);
}

// Whole races beside a download over Tarlume UDP from the session peer, its file served
// over TLS as well.
class RaceDownloadTest : public RacePeerTest {
 protected:
  struct Ran {
    Outcome outcome;
    std::string err;
    bool race_ended_first = false;  // every lane had ended before the fast route returned
  };

  void start_udp(const fs::path& source, double rate) {
    testpeer::SessionPeerOptions o;
    o.direction = "download";
    o.file = source.string();
    o.secret_text = kRaceSecret;
    o.rate = rate;
    Result<std::unique_ptr<testpeer::SessionPeer>> peer = testpeer::SessionPeer::start(std::move(o));
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    udp_ = std::move(peer).value();
  }

  // The download over UDP with the race beside it, the race stopped once the fast
  // route returned; `after_session` runs between the two.
  Ran run(uint64_t size, const std::function<void(Thread<void>&)>& after_session = {}) {
    const Result<Ticket> ticket = Ticket::parse(udp_->ticket());
    EXPECT_TRUE(ticket.ok());
    WorkerJob job;
    job.local = in_;
    job.transport = "udp";
    BesideJob race_job = download_job(in_ / "file.bin", size);
    auto beside = std::make_shared<BesideRanges>();
    beside_ = beside;
    test::StderrCapture err;
    Result<Thread<void>> racing = spawn_thread("test-race", [&] { race_https_beside_udp(race_job, beside, stop_); });
    EXPECT_TRUE(racing.ok());
    Ran r;
    r.outcome = run_ticket_session(*ticket, job, std::nullopt, beside);
    r.race_ended_first = racing.ok() && racing->finished();
    if (after_session && racing.ok()) after_session(*racing);
    stop_ = true;
    if (racing.ok()) {
      EXPECT_TRUE(racing->join().ok());
    }
    r.err = err.text();
    return r;
  }

  void SetUp() override {
    RacePeerTest::SetUp();
    fs::create_directories(in_);
    state_env_.emplace("XDG_STATE_HOME", (dir_ / "state").string());
  }

  fs::path in_ = dir_ / "in";
  std::optional<test::ScopedEnv> state_env_;
  std::unique_ptr<testpeer::SessionPeer> udp_;
  std::shared_ptr<BesideRanges> beside_;
};

// With the lanes' bodies held until the session has committed, every write they try
// afterwards finds the record closed: the committed file stays as the check found it.
TEST_F(RaceDownloadTest, LaneBodiesHeldPastTheCommitWriteNothing) {
  constexpr uint64_t kSize = 192 * MiB;
  const fs::path source = dir_ / "source";
  ASSERT_TRUE(test::write_random_file(source, kSize, 6));
  const std::optional<std::string> b3 = test::b3sum_file(source);
  content_.add_file("", source);
  content_.hold_body_after(512 * 1024);
  start_udp(source, 40e6);
  size_t held = 0;
  const Ran r = run(kSize, [&](Thread<void>& racing) {
    held = content_.body_gate().waiting();
    content_.body_gate().open();
    // The lanes, and with them the race, end by themselves once their reads find the
    // record closed.
    EXPECT_TRUE(test::wait_until([&] { return racing.finished(); }, std::chrono::seconds(120)));
  });
  ASSERT_TRUE(r.outcome.ok) << r.outcome.error.value_or("") << "\n" << r.err;
  EXPECT_GE(held, 1u) << "no lane body was held when the session committed";
  EXPECT_EQ(r.outcome.verified, true);
  EXPECT_EQ(r.outcome.blake3, b3);
  EXPECT_EQ(test::b3sum_file(in_ / "file.bin"), b3);
  EXPECT_TRUE(beside_->closed());
  EXPECT_TRUE(beside_->take().empty());
  EXPECT_EQ(beside_->back.load(), UINT64_MAX);
  EXPECT_EQ(r.err.find("HTTPS stopped beside"), std::string::npos) << r.err;
}

// Gibibyte races: the suite's name keeps them out of the sanitizer runs.
class BigRaceTest : public RaceDownloadTest {
 protected:
  void serve(uint64_t size) {
    ASSERT_TRUE(test::write_random_file(source_, size, 8));
    b3_ = test::b3sum_file(source_);
    ASSERT_TRUE(b3_.has_value());
    content_.add_file("", source_);
  }
  const fs::path source_ = dir_ / "source";
  std::optional<std::string> b3_;
};

// The fast route held low: the lanes fill pieces from the end, the session merges them
// and the file is verified.
TEST_F(BigRaceTest, LanesBesideASlowUdpRouteFillFromTheEnd) {
  constexpr uint64_t kSize = 1024 * MiB;
  serve(kSize);
  start_udp(source_, 60e6);
  const Ran r = run(kSize);
  ASSERT_TRUE(r.outcome.ok) << r.outcome.error.value_or("") << "\n" << r.err;
  EXPECT_EQ(r.outcome.verified, true);
  EXPECT_EQ(r.outcome.blake3, b3_);
  EXPECT_EQ(test::b3sum_file(in_ / "file.bin"), b3_);
  const size_t raced = r.err.find("tarlume-route: udp+https 4\n");
  ASSERT_NE(raced, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tarlume-route: udp\n", raced), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("HTTPS stopped beside"), std::string::npos) << r.err;
  // The first pieces asked for are the last of the file, and the lanes carried a share.
  const std::vector<testpeer::TicketLogEntry> asked = state_.entries_for("/content");
  ASSERT_FALSE(asked.empty());
  std::set<std::string> first;
  for (size_t i = 0; i < std::min<size_t>(4, asked.size()); ++i) first.insert(asked[i].range);
  EXPECT_TRUE(first.count("bytes=1065353216-1073741823")) << *first.begin();
  EXPECT_GE(content_.bytes_served(), 64 * MiB);
}

// Lanes held to under a tenth of the fast route are halted at the first decision, long
// before the fast route ends; the file is whole all the same.
TEST_F(BigRaceTest, LanesThatCarryTooLittleAreHalted) {
  constexpr uint64_t kSize = 1024 * MiB;
  serve(kSize);
  content_.set_rate(1e6);
  start_udp(source_, 40e6);
  const Ran r = run(kSize);
  ASSERT_TRUE(r.outcome.ok) << r.outcome.error.value_or("") << "\n" << r.err;
  EXPECT_EQ(r.outcome.blake3, b3_);
  EXPECT_EQ(test::b3sum_file(in_ / "file.bin"), b3_);
  EXPECT_TRUE(r.race_ended_first) << r.err;
  const size_t raced = r.err.find("tarlume-route: udp+https 4\n");
  ASSERT_NE(raced, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tarlume-route: udp\n", raced), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarlume
