// The HTTPS ticket route's outcome arithmetic and its route notes.
#include "receive/route/ticket_route.h"

#include <gtest/gtest.h>

#include <string>

#include "base/thread.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/session_peer.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/threads.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::GiB;

TEST(RouteOutcomeTest, ArithmeticOfTheLastRoute) {
  Outcome fast;
  fast.ok = true;
  fast.verified = true;
  fast.blake3 = std::string(64, 'b');
  fast.bytes = 5 * GiB;
  fast.resumed_bytes = 3 * GiB;
  fast.seconds = 9;
  const std::string digest(64, 'd');
  const struct {
    const char* name;
    std::optional<RouteKind> last;
    std::optional<Outcome> fast;
    uint64_t moved;
    uint64_t reused;
    std::optional<std::string> digest;
    uint64_t bytes;
    uint64_t resumed;
    uint64_t reused_out;
    std::optional<std::string> blake3;
    std::optional<bool> verified;
  } cases[] = {
      // 5 GiB over HTTPS of which 2 GiB were there.
      {"https only", RouteKind::Https, std::nullopt, 3 * GiB, 0, std::nullopt, 5 * GiB, 2 * GiB, 0, std::nullopt,
       std::nullopt},
      // Reused bytes are reused, not resumed as well.
      {"https with 1 GiB reused", RouteKind::Https, std::nullopt, 3 * GiB, GiB, std::nullopt, 5 * GiB, GiB, GiB,
       std::nullopt, std::nullopt},
      {"https told more reuse than was left", RouteKind::Https, std::nullopt, 4 * GiB, 2 * GiB, std::nullopt, 5 * GiB,
       0, GiB, std::nullopt, std::nullopt},
      {"https upload of one file", RouteKind::Https, std::nullopt, 5 * GiB, 0, digest, 5 * GiB, 0, 0, digest,
       std::nullopt},
      // What HTTPS moved before the switch is not "resumed" for the fast route's outcome.
      {"udp after https", RouteKind::Udp, fast, 1 * GiB, 0, std::nullopt, 5 * GiB, 2 * GiB, 0, fast.blake3, true},
      {"udp with the preparation's reuse", RouteKind::Udp, fast, 0, GiB, std::nullopt, 5 * GiB, 3 * GiB, GiB,
       fast.blake3, true},
      {"tcp, https moved more than it resumed", RouteKind::Tcp, fast, 4 * GiB, 0, std::nullopt, 5 * GiB, 0, 0,
       fast.blake3, true},
      // A fast route that failed before HTTPS finished leaves HTTPS the last route.
      {"https after a failed udp", RouteKind::Https, fast, 1 * GiB, 0, std::nullopt, 5 * GiB, 4 * GiB, 0,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = route_outcome(std::nullopt, c.last, c.fast, 5 * GiB, c.moved, c.reused, c.digest, 12.5);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(o.resumed_bytes, c.resumed);
    EXPECT_EQ(o.blake3, c.blake3);
    EXPECT_EQ(o.verified, c.verified);
    EXPECT_DOUBLE_EQ(o.seconds, 12.5);
    EXPECT_EQ(o.reused_bytes, c.reused_out);
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_FALSE(o.no_answer);
  }
  const Outcome failed =
      route_outcome(Error::msg("broke").context("the HTTPS transfer"), RouteKind::Https, fast, 5 * GiB, GiB, GiB,
                    digest, 3);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "the HTTPS transfer: broke");
  EXPECT_EQ(failed.bytes, 0u);
  EXPECT_EQ(failed.blake3, std::nullopt);
  EXPECT_DOUBLE_EQ(failed.seconds, 3);
  EXPECT_FALSE(failed.no_answer);
}

TEST(RouteNoteTest, NotesAndTheCheckingFlag) {
  TicketRouteDriver d;
  test::StderrCapture err;
  write_route_note(d, RouteNote::Checking, RouteKind::Https);
  EXPECT_TRUE(d.checking.load());
  write_route_note(d, RouteNote::Switched, RouteKind::Udp);
  EXPECT_FALSE(d.checking.load());
  write_route_note(d, RouteNote::Checking, RouteKind::Https);
  write_route_note(d, RouteNote::Fallback, RouteKind::Tcp);
  EXPECT_FALSE(d.checking.load());
  EXPECT_EQ(err.text(),
            "tarlume: Connected over HTTPS. Checking for a faster route\n"
            "tarlume: Switched to Tarlume (UDP)\n"
            "tarlume: Connected over HTTPS. Checking for a faster route\n"
            "tarlume: Tarlume (TCP) stopped working. Continuing over HTTPS\n");
}

// The HTTPS-only route says why the version request failed: a server never heard gives
// the certificate or unreachable sentence, and only one that answered without the word
// "does not offer" HTTPS.
class HttpsOnlyRouteTest : public test::HttpsPeerTest {
 protected:
  static Ticket ticket_at(uint16_t port) {
    Ticket t;
    t.v = 1;
    t.h = "127.0.0.1:" + std::to_string(port);
    t.p = 9;
    t.i = {3};
    t.s = "secret";
    t.d = "download";
    t.n = "file.bin";
    return t;
  }
  static std::string error_of(const Ticket& t) {
    WorkerJob job;
    job.local = "/nonexistent";
    const Outcome o = run_https_route(t, job);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.no_answer);
    return o.error.value_or("");
  }
};

TEST_F(HttpsOnlyRouteTest, AFailedVersionRequestSaysWhy) {
  const std::string kNotOffered =
      "127.0.0.1 does not offer transfers over HTTPS. Choose Automatic under Protocol in Settings.";
  {
    testpeer::HttpsPeer peer(leaf_options());
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    peer.set_capabilities({"data-probe"});
    EXPECT_EQ(error_of(ticket_at(peer.port())), kNotOffered);
    peer.set_status(500);
    EXPECT_EQ(error_of(ticket_at(peer.port())), kNotOffered);
    set_trusted_certificates({});
    const std::string untrusted = error_of(ticket_at(peer.port()));
    EXPECT_TRUE(untrusted.starts_with(address + "'s security certificate could not be verified, so nothing was sent."))
        << untrusted;
  }
  const auto [bound, port] = test::refusing_port();
  const std::string refused = error_of(ticket_at(port));
  EXPECT_TRUE(refused.starts_with("Could not reach 127.0.0.1:" + std::to_string(port) +
                                  ". Check your connection, then try again. ("))
      << refused;
}

// The automatic route of a 128 MiB upload against the peer's upload and stop areas,
// with the probe and the fast route scripted and the watching on the fake clock
// (each 100 ms step of the watcher moves it 5 s), so that its 30 s and 15 s checks
// come at once in real time while the HTTPS leg has only begun.
class AutoRouteTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    time.set_speed(50);
    fs::create_directories(dir / "peer");
    ASSERT_TRUE(test::write_random_file(file, kSize, 51));
    uploads.set_part_bytes(1 << 20);  // a stopped leg has little in flight
    start_peer([this](httplib::Server& server) {
      uploads.install(server);
      files.install(server);
      server.Post(R"(/api/v1/transfers/ticket/done)",
                  [](const httplib::Request&, httplib::Response& res) { testpeer::send_json(res, 200, "{}"); });
    });
    peer_->set_capabilities({"ticket-https", "data-probe", "route-handoff"});
    ticket.v = 1;
    ticket.h = "127.0.0.1:" + std::to_string(peer_->port());
    ticket.p = 9;
    ticket.i = {3};
    ticket.s = "auto-secret";
    ticket.d = "upload";
    ticket.n = "file.bin";
    job.local = file;
  }

  // Seconds of the fake clock at each probe, from the first.
  std::vector<uint64_t> probe_seconds() const {
    std::vector<uint64_t> out;
    for (const uint64_t at : probes) out.push_back((at - probes.front()) / 1'000'000'000);
    return out;
  }

  Outcome run(std::vector<std::optional<RouteKind>> answers, std::function<Outcome(const WorkerJob&)> fast) {
    RouteHooks hooks;
    hooks.probe = [this, answers] {
      const std::lock_guard lock(mu);
      probes.push_back(time.now_ns());
      probed.notify_all();
      return answers[std::min(probes.size() - 1, answers.size() - 1)];
    };
    hooks.fast = [this, fast](const WorkerJob& j, std::shared_ptr<BesideRanges>) {
      const std::lock_guard lock(mu);
      fast_transports.push_back(j.transport);
      return fast(j);
    };
    return run_ticket_route(client_, ticket, job, RouteMode::Auto, std::nullopt, 0, time.clock(), hooks);
  }

  static constexpr uint64_t kSize = uint64_t{128} << 20;
  test::ScratchDir dir;
  fs::path file = dir / "file.bin";
  testpeer::TicketPeerState state{"auto-secret"};
  testpeer::TicketUploadApi uploads{state, dir / "peer"};
  testpeer::TicketFilesApi files{state};
  Ticket ticket;
  WorkerJob job;
  test::FakeClock time;  // each step of the watcher moves it 50 times as far
  std::mutex mu;
  std::condition_variable probed;
  std::vector<uint64_t> probes;
  size_t admitted = 0;  // parts let through on_part
  std::vector<std::string> fast_transports;
};

TEST_F(AutoRouteTest, SilentProbeChecksThenSwitchesToTheFastRouteWithAPausedStop) {
  Outcome fast_done;
  fast_done.ok = true;
  fast_done.verified = true;
  fast_done.bytes = kSize;
  fast_done.resumed_bytes = kSize;  // all of it was on the server when the fast route began
  test::StderrCapture err;
  const Outcome o = run({std::nullopt, RouteKind::Udp}, [&](const WorkerJob&) { return fast_done; });
  const std::string text = err.text();
  ASSERT_TRUE(o.ok) << o.error.value_or("") << "\n" << text;
  EXPECT_EQ(probe_seconds(), (std::vector<uint64_t>{0, 30}));
  EXPECT_EQ(fast_transports, std::vector<std::string>{"udp"});
  EXPECT_NE(text.find("tarlume: Connected over HTTPS. Checking for a faster route\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tarlume-route: https+check\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tarlume: Switched to Tarlume (UDP)\n"), std::string::npos) << text;
  const std::vector<std::string> stops = files.stop_bodies();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].find("\"paused\""), std::string::npos) << stops[0];
  // What HTTPS moved before the switch is not counted as resumed.
  EXPECT_EQ(o.verified, true);
  EXPECT_EQ(o.resumed_bytes, kSize - uploads.parts_stored().size() * (1 << 20));
}

TEST_F(AutoRouteTest, FallbacksComeAtFifteenThenThirtySecondsAndNoneAfterTheThird) {
  // However the machine schedules the watcher, a watched HTTPS leg stores at most a few
  // parts before its check: the next part waits for the next probe, so no leg but the
  // last, unwatched one can finish the file.
  constexpr size_t kLegParts = 8;
  uploads.on_part([this] {
    std::unique_lock lock(mu);
    (void)probed.wait_for(lock, std::chrono::nanoseconds(test::kLoopbackLimitNs),
                          [&] { return probes.size() >= 4 || admitted < probes.size() * kLegParts; });
    ++admitted;
  });
  test::StderrCapture err;
  const Outcome o = run({std::nullopt, RouteKind::Udp},
                        [](const WorkerJob&) { return failure_outcome("the lanes were lost"); });
  const std::string text = err.text();
  ASSERT_TRUE(o.ok) << o.error.value_or("") << "\n" << text;
  // The first probe, then the checks 30 s into the first leg, 15 s into the second and
  // 30 s into the third; the fourth leg runs to its end unwatched.
  EXPECT_EQ(probe_seconds(), (std::vector<uint64_t>{0, 30, 45, 75}));
  EXPECT_EQ(fast_transports.size(), 3u);
  size_t fallbacks = 0;
  for (size_t at = text.find("Tarlume (UDP) stopped working. Continuing over HTTPS"); at != std::string::npos;
       at = text.find("Tarlume (UDP) stopped working", at + 1)) {
    ++fallbacks;
  }
  EXPECT_EQ(fallbacks, 3u);
  EXPECT_EQ(o.bytes, kSize);
  const std::vector<testpeer::PeerUpload> held = uploads.uploads();
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back().blake3, test::b3sum_file(file).value_or("?"));
  EXPECT_EQ(o.blake3, held.back().blake3);
}

TEST_F(AutoRouteTest, SmallUploadNeverProbes) {
  ASSERT_TRUE(test::write_random_file(file, 10 << 20, 52));
  test::StderrCapture err;
  const Outcome o = run({RouteKind::Udp}, [](const WorkerJob&) { return failure_outcome("unused"); });
  const std::string text = err.text();
  ASSERT_TRUE(o.ok) << o.error.value_or("") << "\n" << text;
  EXPECT_TRUE(probes.empty());
  EXPECT_NE(text.find("tarlume-route: https\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("+check"), std::string::npos) << text;
}

// A stop between the files of an upload ends the leg unfinished, and what the files
// before it sent still counts as moved.
TEST_F(AutoRouteTest, AStopBetweenFilesStillCountsWhatTheLegMoved) {
  const fs::path first = dir / "first.bin";
  const fs::path second = dir / "second.bin";
  ASSERT_TRUE(test::write_random_file(first, 3 << 20, 53));
  ASSERT_TRUE(test::write_random_file(second, 2 << 20, 54));
  uploads.set_finish(testpeer::FinishMode::Slow, 1);
  uploads.finish_gate().close();
  TicketRouteDriver d;
  d.download = false;
  d.uploads = {ChosenFile{"set/first.bin", first}, ChosenFile{"set/second.bin", second}};
  d.total = 5 << 20;
  d.threads = 2;
  d.client = client_;
  d.ticket = ticket;
  d.job = job;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  test::StderrCapture quiet;
  Result<Thread<LegResult>> leg =
      spawn_thread("tl-test-leg", [&d, stop]() -> Result<LegResult> { return d.run_https_transfer(stop); });
  ASSERT_TRUE(leg.ok());
  // The first file's finish waits at the gate: the stop comes between the two files.
  ASSERT_TRUE(uploads.finish_gate().wait_for_waiting(1, 120'000));
  stop->store(true);
  uploads.finish_gate().open();
  Result<LegResult> ended = leg->join();
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_FALSE(ended->complete);
  EXPECT_EQ(ended->finished, std::vector<std::string>{"set/first.bin"});
  EXPECT_EQ(ended->moved, uint64_t{3} << 20);
  EXPECT_EQ(d.moved.load(), uint64_t{3} << 20);
}

}  // namespace
}  // namespace tarlume
