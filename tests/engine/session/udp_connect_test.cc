/*
 * Tests the opening of several UDP lanes to one server on two levels. connect_udp_lanes runs
 * against a loopback peer, whose recorded hellos and lanes show how many lanes were asked for,
 * under which ids, and what a listener's grant allows. connect_more_lanes runs with an opener
 * supplied by the test, so a failure, a slow lane or an exception can be placed on a chosen lane
 * without a network. On both levels lane 0 comes first, and the others follow from it. Some tests
 * compare process-wide counts of descriptors or released threads, so nothing else may change these
 * in between.
 */
#include "engine/session/udp_connect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

// One size, so that no lane probes and each hello is a single datagram.
constexpr uint64_t kMtu = 1280;
// What the MTU leaves for a datagram's payload once the 20-byte IPv4 header and the 8-byte UDP
// header are taken off: 1280 - 28 = 1252.
constexpr uint64_t kSize = kMtu - kUdpOverheadV4;
constexpr uint64_t kLimitNs = 3000000000;

std::array<uint8_t, kSecretLen> test_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x51 + i);
  return s;
}

std::unique_ptr<UdpPeer> start_peer(UdpPeerOptions o = {}) {
  o.secret = test_secret();
  return test::start_test_peer(std::move(o));
}

TransferSettings settings_with(uint64_t lanes) {
  TransferSettings s;
  s.lanes = lanes;
  s.mtu = kMtu;
  return s;
}

// The descriptor that reads the directory is counted too. It is there on each call, so only the
// difference between two counts means anything.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The answer holds only until the kernel gives the number to another file, so ask before opening
// anything new.
bool fd_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A lane that never saw a network: enough for connect_more_lanes, which only moves it.
Conn fake_lane(uint32_t id, LaneSocket socket = {}) {
  const std::array<uint8_t, 32> master{};
  Conn c(master, Direction::ClientToServer, std::move(socket), *SockAddr::parse("127.0.0.1:9"), id);
  // No handshake sets the size here, and connect_more_lanes derives the size for the other lanes
  // from it.
  c.datagram_size = kSize;
  return c;
}

LaneSocket bound_socket() {
  Result<LaneSocket> s = udp_bind(*SockAddr::parse("127.0.0.1:0"));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

TEST(LaneCountTest, TheSettingsCountWithinOneToSixteen) {
  const struct {
    uint64_t asked, lanes;
  } rows[] = {{0, 1}, {1, 1}, {7, 7}, {16, 16}, {17, 16}, {32, 16}};
  for (const auto& r : rows) EXPECT_EQ(lane_count(r.asked), r.lanes) << r.asked;
}

TEST(LaneCountTest, TheRateAsWholeBytesSaturates) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // Negative rates and NaN become 0 and fractions are dropped, 1.9 giving 1. From 2^64 up the
  // result stays at the largest value, since converting a double that does not fit is undefined in
  // C++.
  const struct {
    double rate;
    uint64_t whole;
  } rows[] = {{-5, 0},
              {std::nan(""), 0},
              {0, 0},
              {1.9, 1},
              {3.125e9, 3125000000},
              {18446744073709549568.0, 18446744073709549568u},  // the last double below 2^64
              {18446744073709551616.0, kTop},
              {1e300, kTop},
              {std::numeric_limits<double>::infinity(), kTop}};
  for (const auto& r : rows) EXPECT_EQ(whole_rate(r.rate), r.whole) << r.rate;
}

TEST(ConnectUdpLanesTest, LaneCountsOverTheServersIds) {
  const std::vector<uint32_t> ids{0x1001, 0x1002, 0x1003, 0x1004};
  // The count is held both to the range 1 to 16 and to the number of ids: 32 with four ids gives
  // 4, 0 gives 1, and 4 with two ids gives 2.
  const struct {
    uint64_t asked;
    size_t ids;
    size_t lanes;
  } rows[] = {{32, 4, 4}, {0, 4, 1}, {4, 4, 4}, {3, 4, 3}, {4, 2, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE("lanes " + std::to_string(r.asked) + " with " + std::to_string(r.ids) + " ids");
    std::unique_ptr<UdpPeer> peer = start_peer();
    ASSERT_NE(peer, nullptr);
    Result<std::vector<Conn>> lanes =
        connect_udp_lanes(peer->address(), test_secret(), settings_with(r.asked), kLimitNs,
                          std::span(ids).first(r.ids), {});
    ASSERT_TRUE(lanes.ok()) << lanes.error().text();
    ASSERT_EQ(lanes->size(), r.lanes);
    for (size_t i = 0; i < r.lanes; ++i) {
      EXPECT_EQ((*lanes)[i].conn_id, ids[i]) << "lane " << i;
      EXPECT_EQ((*lanes)[i].datagram_size, kSize) << "lane " << i;
      EXPECT_EQ((*lanes)[i].peer, peer->address()) << "lane " << i;
    }
    EXPECT_EQ(peer->lanes().size(), r.lanes);
    // Lane 0 asks for the lowered count under the first id, with the id fixed by us.
    const testpeer::SeenHello first = peer->hellos().front();
    EXPECT_EQ(first.conn_id, ids[0]);
    EXPECT_EQ(first.flag, 1u);
    const std::optional<HelloBody> body = hello_body_read(first.body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->lanes, r.lanes);
  }
}

TEST(ConnectUdpLanesTest, AFailingLaneTwoOfFourNamesItsPortAndClosesTheOthers) {
  // Counted before the peer exists, to match the count at the end, which is taken after the peer
  // is gone.
  const size_t fds_before = open_fds();
  // An earlier test of the same process may have let a thread go that is not joined yet.
  const size_t released = released_thread_count();
  {
    UdpPeerOptions o;
    o.lanes = kMaxLaneIds + 1;
    std::unique_ptr<UdpPeer> peer = start_peer(o);
    ASSERT_NE(peer, nullptr);
    // The peer answers a hello under an id it named for a session of its own with that
    // session's ids, here one more than a lane accepts. A session where it names them
    // gives such an id; lane 2 takes it, the other lanes get fresh sessions.
    {
      Result<LaneSocket> s = udp_bind(*SockAddr::parse("127.0.0.1:0"));
      ASSERT_TRUE(s.ok());
      // This handshake is meant to fail, because the client turns down the overlong list of ids,
      // but the peer has recorded the session by then and keeps the ids it named.
      Result<Handshake> named = client_handshake(std::move(s).value(), peer->address(),
                                                 test_secret(), kMtu, kLimitNs, 1, true, 0, {});
      ASSERT_FALSE(named.ok());
      ASSERT_EQ(peer->lanes().size(), 1u);
    }
    const uint32_t refused_id = peer->lanes().front().ids.at(1);
    // The refused id stands at index 2, so lane 2 and no other meets the bad answer.
    std::vector<uint32_t> ids{refused_id + 1, refused_id + 2, refused_id, refused_id + 3};

    Result<std::vector<Conn>> lanes =
        connect_udp_lanes(peer->address(), test_secret(), settings_with(4), kLimitNs, ids, {});
    ASSERT_FALSE(lanes.ok());
    EXPECT_EQ(lanes.error().text(),
              "lane 2 did not connect on UDP port " + std::to_string(peer->address().port()) +
                  "; use --lanes 1: the server named more lanes than the limit of " +
                  std::to_string(kMaxLaneIds));
    // An unchanged count means that the call joined its lane threads instead of letting them go.
    EXPECT_EQ(released_thread_count(), released);
    // Lanes 0 to 3 all reached the peer.
    EXPECT_EQ(peer->lanes().size(), 5u);
  }
  // With the peer gone too, every socket of the call is closed.
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(ConnectUdpLanesTest, AListenerNamesTheLanesAndIsAskedForTheCopy) {
  UdpPeerOptions o;
  // Fewer than the 4 the settings ask for, so the result shows that the listener's list decides.
  o.lanes = 3;
  o.grant = {std::nullopt, true, true};
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  ASSERT_NE(peer, nullptr);
  TransferSettings s = settings_with(4);
  s.max_rate = 1.5e6 + 0.75;
  Result<std::vector<Conn>> lanes = connect_udp_lanes(peer->address(), test_secret(), s, kLimitNs,
                                                      {}, {{"shared/a.txt", "b.txt"}, "inbox"});
  ASSERT_TRUE(lanes.ok()) << lanes.error().text();
  ASSERT_EQ(lanes->size(), 3u);
  const std::vector<testpeer::PeerLane> opened = peer->lanes();
  ASSERT_EQ(opened.size(), 3u);
  const std::vector<uint32_t> named = opened.front().ids;
  ASSERT_EQ(named.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*lanes)[i].conn_id, named[i]) << "lane " << i;
    EXPECT_EQ((*lanes)[i].datagram_size, kSize) << "lane " << i;
  }
  const testpeer::SeenHello first = peer->hellos().front();
  // With no ids from a server the client cannot fix the id, and the flag is 0 where
  // LaneCountsOverTheServersIds sees 1.
  EXPECT_EQ(first.flag, 0u);
  const std::optional<HelloBody> body = hello_body_read(first.body);
  ASSERT_TRUE(body.has_value());
  // Nothing limits the request in advance here, so the hello asks for all 4 although the listener
  // then names 3.
  EXPECT_EQ(body->lanes, 4u);
  EXPECT_EQ(body->want, (std::vector<std::string>{"shared/a.txt", "b.txt"}));
  EXPECT_EQ(body->max, 1500000u);
  EXPECT_EQ(body->to, "inbox");
}

TEST(ConnectUdpLanesTest, WhatAListenerRefuses) {
  const std::string pull_refused =
      "this listener only receives files. Install the current tarlume on that machine to copy "
      "a file from it.";
  const std::string put_refused =
      "this listener saves what it receives in its folder, under each file's own name. Install "
      "the current tarlume on that machine to choose the name or a subfolder, or copy to "
      "tarlume://HOST/ to save into its folder.";
  struct Row {
    std::string name;
    ListenerCopyRequest request;
    const char* refusal;  // the listener's own text, or none
    bool pull, put;
    std::string error;  // empty: connects
  };
  // The rows fix the order of the checks: the listener's own refusal, then the right to pull if
  // paths are wanted, then the right to put if a name is given. An empty request skips all three,
  // so even the refusal in the last row does not stop the connection.
  const std::vector<Row> rows{
      {"its own refusal first",
       {{"a.txt"}, "in"},
       "no such file a.txt",
       true,
       true,
       "no such file a.txt"},
      {"paths without pull", {{"a.txt"}, std::nullopt}, nullptr, false, true, pull_refused},
      {"pull refused before put", {{"a.txt"}, "in"}, nullptr, false, false, pull_refused},
      {"a name without put", {{}, "in"}, nullptr, true, false, put_refused},
      {"pull granted", {{"a.txt"}, std::nullopt}, nullptr, true, false, ""},
      {"put granted", {{}, "in"}, nullptr, false, true, ""},
      {"nothing asked, nothing checked", {}, "busy", false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    UdpPeerOptions o;
    o.lanes = 2;
    if (r.refusal) o.grant.error = r.refusal;
    o.grant.pull = r.pull;
    o.grant.put = r.put;
    std::unique_ptr<UdpPeer> peer = start_peer(o);
    ASSERT_NE(peer, nullptr);
    Result<std::vector<Conn>> lanes = connect_udp_lanes(peer->address(), test_secret(),
                                                        settings_with(2), kLimitNs, {}, r.request);
    if (r.error.empty()) {
      ASSERT_TRUE(lanes.ok()) << lanes.error().text();
      EXPECT_EQ(lanes->size(), 2u);
    } else {
      ASSERT_FALSE(lanes.ok());
      EXPECT_EQ(lanes.error().text(), r.error);
      // Refused at lane 0: no further lane was tried.
      EXPECT_EQ(peer->lanes().size(), 1u);
    }
  }
}

TEST(ConnectUdpLanesTest, NoServerFailsWithLaneZerosHandshake) {
  UdpPeerOptions o;
  o.never_answer = true;
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  ASSERT_NE(peer, nullptr);
  const std::vector<uint32_t> ids{7, 8};
  Result<std::vector<Conn>> lanes =
      connect_udp_lanes(peer->address(), test_secret(), settings_with(2), 1, ids, {});
  ASSERT_FALSE(lanes.ok());
  // Lane 0's error comes through as it is, without the "did not connect on UDP port" text that
  // later lanes get. Only the start is compared.
  EXPECT_EQ(lanes.error().text().rfind("no answer from " + peer->address().text(), 0), 0u)
      << lanes.error().text();
}

// Connects twice with tracing on, once with the server's ids and once with a listener
// naming them, and checks lane 0's lines.
bool traces_lane_zero() {
  // Kept so that standard error can be put back before the results are printed; otherwise the
  // messages below would land in the trace itself.
  const int saved = ::dup(STDERR_FILENO);
  const UniqueFd trace(::memfd_create("trace", MFD_CLOEXEC));
  ::dup2(trace.get(), STDERR_FILENO);
  ::setenv("TARLUME_DEBUG", "", 1);
  // Two ids cut the four lanes asked for down to the 2 in the first expected line; the listener's
  // three ids give the 3 in the second.
  const std::vector<uint32_t> ids{21, 22};
  std::unique_ptr<UdpPeer> server = start_peer();
  UdpPeerOptions o;
  o.lanes = 3;
  std::unique_ptr<UdpPeer> listener = start_peer(o);
  const bool connected =
      server && listener &&
      connect_udp_lanes(server->address(), test_secret(), settings_with(4), kLimitNs, ids, {})
          .ok() &&
      connect_udp_lanes(listener->address(), test_secret(), settings_with(4), kLimitNs, {}, {})
          .ok();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string text(static_cast<size_t>(::lseek(trace.get(), 0, SEEK_END)), '\0');
  (void)!::pread(trace.get(), text.data(), text.size(), 0);
  bool clean = connected;
  if (!connected) std::fprintf(stderr, "a connect failed\n");
  for (const std::string want : {"] lane 0 connected (2 lanes, one port)\n",
                                 "] lane 0 connected (3 lanes, one port, server named them)\n"}) {
    if (text.find(want) == std::string::npos) {
      std::fprintf(stderr, "missing: %s", want.c_str());
      clean = false;
    }
  }
  if (!clean) std::fprintf(stderr, "trace was:\n%s", text.c_str());
  return clean;
}

[[noreturn]] void trace_child() { std::exit(traces_lane_zero() ? 0 : 1); }

TEST(ConnectUdpLanesTest, LaneZeroIsTraced) {
  // The threadsafe style starts the test program afresh for the child instead of only forking one
  // that may have threads. The environment variable and the redirected standard error stay in that
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trace_child(), testing::ExitedWithCode(0), "");
}

// connect_more_lanes with its lanes opened by the test.
class MoreLanesTest : public ::testing::Test {
 protected:
  // The id at index i belongs to lane i; the first one goes to the lane 0 that each test hands in
  // ready made.
  const std::vector<uint32_t> ids_{10, 11, 12, 13};
  const SockAddr server_ = *SockAddr::parse("127.0.0.1:4567");
  // The opener runs on several lane threads at once, so requests_ is filled under this lock. Tests
  // read it without the lock once the call has returned and its threads have ended.
  std::mutex mu_;
  std::vector<LaneRequest> requests_;

  void record(const LaneRequest& r) {
    const std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
};

TEST_F(MoreLanesTest, EveryLaneAtLaneZerosSizeInLaneOrder) {
  Result<std::vector<Conn>> lanes =
      connect_more_lanes(fake_lane(ids_[0]), server_, test_secret(), ids_, 4,
                         [&](const LaneRequest& r) -> Result<Conn> {
                           record(r);
                           return fake_lane(r.conn_id);
                         });
  ASSERT_TRUE(lanes.ok()) << lanes.error().text();
  ASSERT_EQ(lanes->size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*lanes)[i].conn_id, ids_[i]);
  ASSERT_EQ(requests_.size(), 3u);
  // Threads record in whatever order they run, so the loop checks only what is the same for each
  // lane.
  for (const LaneRequest& r : requests_) {
    EXPECT_EQ(r.peer, server_);
    EXPECT_EQ(r.secret, test_secret());
    // The headers are added back to lane 0's payload size: 1252 + 28 = 1280.
    EXPECT_EQ(r.datagram_size, kSize + 28);
  }
}

TEST_F(MoreLanesTest, OneLaneStartsNoThread) {
  Result<std::vector<Conn>> lanes =
      connect_more_lanes(fake_lane(ids_[0]), server_, test_secret(), ids_, 1,
                         [&](const LaneRequest& r) -> Result<Conn> {
                           record(r);
                           return fake_lane(r.conn_id);
                         });
  ASSERT_TRUE(lanes.ok());
  EXPECT_EQ(lanes->size(), 1u);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(MoreLanesTest, AFailureWaitsForEveryLaneAndClosesThoseOpen) {
  const size_t released = released_thread_count();
  LaneSocket zero = bound_socket();
  // The number is noted before the lane is moved into the call, which owns the socket from then
  // on.
  const int zero_fd = zero.fd.get();
  std::atomic<int> one_fd{-1};
  std::atomic<bool> returned{false};
  std::atomic<bool> last_ended{false};
  Result<std::vector<Conn>> lanes = connect_more_lanes(
      fake_lane(ids_[0], std::move(zero)), server_, test_secret(), ids_, 4,
      [&](const LaneRequest& r) -> Result<Conn> {
        if (r.conn_id == ids_[1]) {
          LaneSocket s = bound_socket();
          one_fd = s.fd.get();
          return fake_lane(r.conn_id, std::move(s));
        }
        if (r.conn_id == ids_[2]) return Error::msg("no answer");
        // Lane 3 is still shaking hands when lane 2 has failed; a call that did not
        // wait for it would be back first. The wait only gives such a call its chance.
        test::wait_until([&] { return returned.load(); }, std::chrono::milliseconds(300));
        last_ended = true;
        return fake_lane(r.conn_id);
      });
  // Set only after the call is back, so with a call that waits for its lanes, lane 3 sits out the
  // full 300 milliseconds.
  returned = true;
  ASSERT_FALSE(lanes.ok());
  EXPECT_EQ(lanes.error().text(),
            "lane 2 did not connect on UDP port 4567; use --lanes 1: no answer");
  EXPECT_TRUE(last_ended.load());
  EXPECT_EQ(released_thread_count(), released);
  EXPECT_TRUE(fd_closed(zero_fd));
  // fd_closed(-1) is true as well, so without this check a lane 1 that never opened would pass for
  // a closed one.
  ASSERT_NE(one_fd.load(), -1);
  EXPECT_TRUE(fd_closed(one_fd.load()));
}

TEST_F(MoreLanesTest, TheFirstFailureInLaneOrderIsAnswered) {
  Result<std::vector<Conn>> lanes =
      connect_more_lanes(fake_lane(ids_[0]), server_, test_secret(), ids_, 4,
                         [&](const LaneRequest& r) -> Result<Conn> {
                           // Lanes 1 and 3 both fail, and either may finish first; the answer has
                           // to be lane 1 each time.
                           if (r.conn_id == ids_[3]) return Error::msg("lane three");
                           if (r.conn_id == ids_[1]) return Error::msg("lane one");
                           return fake_lane(r.conn_id);
                         });
  ASSERT_FALSE(lanes.ok());
  EXPECT_EQ(lanes.error().text(),
            "lane 1 did not connect on UDP port 4567; use --lanes 1: lane one");
}

TEST_F(MoreLanesTest, ALaneThreadThatEndsAbnormally) {
  Result<std::vector<Conn>> lanes =
      connect_more_lanes(fake_lane(ids_[0]), server_, test_secret(), ids_, 3,
                         [&](const LaneRequest& r) -> Result<Conn> {
                           // An exception that left the thread's function would end the whole
                           // process, so it has to be caught there and come back as an error.
                           if (r.conn_id == ids_[2]) throw std::runtime_error("lost");
                           return fake_lane(r.conn_id);
                         });
  ASSERT_FALSE(lanes.ok());
  EXPECT_EQ(lanes.error().phrases().front(), "a lane thread failed");
  EXPECT_TRUE(lanes.error().holds<ThreadPanic>());
}

TEST_F(MoreLanesTest, AThreadThatCannotStartFailsWithTheSystemsError) {
  // The kernel does not hold root to its process limit, so the test has to become another user.
  if (const auto why = test::without_root("to run as another user with no processes to spare")) {
    GTEST_SKIP() << *why;
  }
  const std::string report = test::run_as_nobody([&]() -> std::string {
    // This user has at least this process already, so no thread can start.
    const rlimit none{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
    Result<std::vector<Conn>> lanes = connect_more_lanes(
        fake_lane(ids_[0]), server_, test_secret(), ids_, 3,
        [](const LaneRequest& r) -> Result<Conn> { return fake_lane(r.conn_id); });
    if (lanes.ok()) return "connected";
    if (lanes.error().os_code() != EAGAIN) return "not EAGAIN: " + lanes.error().text();
    // Lane 1 is the first to need a thread, as lane 0 is handed in open.
    if (lanes.error().text().rfind("starting the thread of lane 1: ", 0) != 0) {
      return "wrong text: " + lanes.error().text();
    }
    return "";
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace tarlume
