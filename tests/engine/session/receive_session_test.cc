// Whole receive sessions from the loopback peers: a UDP receive kept with its summary,
// the sender's verdict after the file was kept and before, and a receive over TCP
// streams.
#include "engine/session/receive_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/route_memory.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/engine/session/stream_client.h"
#include "tests/peer/stream_peer.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace receive_session {
namespace {

namespace fs = std::filesystem;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

// The same text is checked in two places: the status the session returns and the error message the
// peer receives.
constexpr char kNotKept[] = "the sender reports that the copy is not correct; the file was not kept";

DirectEndpoint endpoint_to(const SockAddr& udp, std::optional<SockAddr> tcp = std::nullopt) {
  return test::loopback_endpoint(udp, tcp, 0x4000, 4);
}

TransferSettings quiet_settings(const std::string& transport, uint64_t lanes) {
  return test::loopback_settings({.transport = transport, .lanes = lanes});
}

TEST(ReceiveRouteRateTest, TheWireRateOfWhatMovedNow) {
  // The expected rate is (bytes - resumed) / seconds, scaled by (datagram + 28) / (datagram - 48).
  // With 1452 that is 1480 / 1404. The last three rows expect 0 where the formula has no sensible
  // answer: more resumed than moved, which would wrap in unsigned arithmetic, no time passed, and
  // a datagram of 48 that leaves nothing to divide by.
  const struct {
    uint64_t bytes, resumed;
    double seconds;
    uint64_t datagram;
    double rate;
  } rows[] = {
      {1'000'000'000, 0, 10, 1452, 1e8 * 1480 / 1404},
      {1'000'000'000, 500'000'000, 10, 1452, 5e7 * 1480 / 1404},
      {100, 200, 10, 1452, 0},
      {1'000, 0, 0, 1452, 0},
      {1'000, 0, 1, 48, 0},
  };
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(receive_route_rate(r.bytes, r.resumed, r.seconds, r.datagram), r.rate) << r.bytes;
  }
  // A literal result stands beside the formula of the rows: 1e9 bytes in 10 s is 1e8 a second, and
  // times 1480 / 1404 that is about 105,413,105.
  EXPECT_NEAR(receive_route_rate(1'000'000'000, 0, 10, 1452), 105'413'105, 1);
}

class ReceiveSessionTest : public ::testing::Test {
 protected:
  // folder_ is only a path until this runs. The receive destination names a file inside it, so it
  // has to exist before a session starts.
  void SetUp() override { fs::create_directory(folder_); }
  fs::path source_of(uint64_t size) {
    const fs::path p = dir_ / "source.bin";
    // The second argument changes with the size, so sources of different sizes get different
    // content while a rerun gets the same. This is EXPECT and not ASSERT because a function that
    // returns a value cannot use ASSERT.
    EXPECT_TRUE(test::write_random_file(p, size, size ^ 0x7ec));
    return p;
  }
  testpeer::SendScript script_for(const fs::path& file) {
    testpeer::SendScript s;
    s.path = file.string();
    // The offered name differs from both source.bin and got.bin, so a test can tell the sender's
    // name in the summary from the name the file is kept under.
    s.name = "sent.bin";
    // The hash before the check, so that the receiver compares it there.
    s.hash_when = testpeer::HashWhen::WithOffer;
    s.rate = 100e6;
    return s;
  }
  // The result is null when the peer did not start, so each test asserts on it before using its
  // address.
  std::unique_ptr<UdpPeer> sending_peer(testpeer::SendScript script) {
    UdpPeerOptions o;
    o.secret = test::stream_secret();
    o.send = std::move(script);
    return test::start_test_peer(std::move(o));
  }
  Status receive(const Endpoint& e, const TransferSettings& s, SessionReport& report) {
    const ReceiveDest dest{ReceiveDest::Named{folder_.string(), "got.bin"}};
    return run_receive_session(e, {"sent.bin"}, dest, s, report);
  }
  fs::path target() const { return folder_ / "got.bin"; }

  // Some tests expect paths_load to be empty after a run, which holds only when each test starts
  // with a state of its own.
  test::ScratchStateHome state_;
  test::ScratchDir dir_;
  // Members are built in the order they are declared, so dir_ must stay above this line.
  fs::path folder_ = dir_ / "in";
};

TEST_F(ReceiveSessionTest, AUdpReceiveIsKeptWithItsSummary) {
  constexpr uint64_t kSize = 3 * test::MiB + 11;
  const fs::path file = source_of(kSize);
  std::unique_ptr<UdpPeer> peer = sending_peer(script_for(file));
  ASSERT_NE(peer, nullptr);
  SessionReport report;
  const Status got = receive(endpoint_to(peer->address()), quiet_settings("udp", 2), report);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(test::b3sum_file(target()), test::b3sum_file(file));
  EXPECT_EQ(report.route, "udp");
  EXPECT_EQ(report.peer, peer->address().text());
  EXPECT_EQ(report.bytes, kSize);
  EXPECT_EQ(report.resumed_bytes, 0u);
  EXPECT_GT(report.seconds, 0);
  EXPECT_EQ(report.lanes, 2u);
  EXPECT_EQ(report.verified, Verified::Yes);
  EXPECT_GT(report.cpu_seconds, 0);
  ASSERT_TRUE(report.receive_summary.has_value());
  // The reference is taken only after the ASSERT above, since reading an empty optional is
  // undefined.
  const ReceiveSummary& s = *report.receive_summary;
  EXPECT_EQ(s.name, "sent.bin");
  EXPECT_EQ(s.target_path, target().string());
  EXPECT_EQ(s.local_blake3, test::b3sum_file(file));
  EXPECT_EQ(s.bytes, kSize);
  EXPECT_EQ(s.lanes, 2u);
  EXPECT_GT(s.packets, 0u);
  EXPECT_TRUE(s.verified);
  EXPECT_EQ(s.close_ok, std::optional<bool>(true));
  // Shorter than 5 s: not remembered.
  if (s.seconds < kRememberSeconds) {
    // This is checked only for a short run, because on a slow machine the transfer could last long
    // enough to be remembered.
    EXPECT_TRUE(paths_load().empty());
  }
}

TEST_F(ReceiveSessionTest, ACloseThatSaysNotOkAfterTheFileWasKeptLeavesItKeptAndVerified) {
  const fs::path file = source_of(test::MiB);
  testpeer::SendScript script = script_for(file);
  // The peer's data and hash are still right here. Only its closing word says no, and that comes
  // after the receiver has compared the hash and kept the file.
  script.close_ok = false;
  script.close_reason = "changed its mind";
  std::unique_ptr<UdpPeer> peer = sending_peer(script);
  ASSERT_NE(peer, nullptr);
  SessionReport report;
  const Status got = receive(endpoint_to(peer->address()), quiet_settings("udp", 1), report);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(test::b3sum_file(target()), test::b3sum_file(file));
  EXPECT_EQ(report.verified, Verified::Yes);
  EXPECT_EQ(report.bytes, test::MiB);
  ASSERT_TRUE(report.receive_summary.has_value());
  // The two verdicts are kept apart: close_ok records what the sender said at the end, while
  // verified records the receiver's own comparison.
  EXPECT_EQ(report.receive_summary->close_ok, std::optional<bool>(false));
  EXPECT_TRUE(report.receive_summary->verified);
}

TEST_F(ReceiveSessionTest, ASenderThatSaysTheCopyIsWrongGetsItDroppedAndHearsWhy) {
  constexpr uint64_t kSize = 2 * test::MiB;
  const fs::path file = source_of(kSize);
  testpeer::SendScript script = script_for(file);
  // This has the right length for a hash but does not match the file, so the sender's verdict goes
  // against a copy that arrived intact.
  script.blake3 = std::string(64, '0');
  std::unique_ptr<UdpPeer> peer = sending_peer(script);
  ASSERT_NE(peer, nullptr);
  SessionReport report;
  // The preset value is there to show that a failed session leaves the caller's time alone.
  report.seconds = 42;
  const Status got = receive(endpoint_to(peer->address()), quiet_settings("udp", 2), report);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), kNotKept);
  EXPECT_FALSE(test::exists(target()));
  // What arrived before the verdict, for the next attempt; the caller's time stays.
  EXPECT_EQ(report.kept, (KeptBytes{kSize, 0}));
  EXPECT_EQ(report.bytes, 0u);
  EXPECT_DOUBLE_EQ(report.seconds, 42);
  EXPECT_EQ(report.route, "udp");
  // The peer handles the message on its own time, so the test polls for it and does not expect it
  // to be there as soon as the session returns.
  EXPECT_TRUE(test::wait_until([&] {
    for (const MsgError& m : test::messages_of<MsgError>(peer->messages())) {
      if (m.msg == kNotKept) return true;
    }
    return false;
  }));
}

TEST_F(ReceiveSessionTest, ASenderErrorIsNotAnsweredAndNothingIsHeld) {
  const fs::path file = source_of(1000);
  testpeer::SendScript script = script_for(file);
  script.reject_text = "source gone";
  std::unique_ptr<UdpPeer> peer = sending_peer(script);
  ASSERT_NE(peer, nullptr);
  SessionReport report;
  // A value no transfer here would give. Finding it unchanged below shows that a refusal by the
  // sender leaves the report's byte count as the caller had it.
  report.bytes = 9;
  const Status got = receive(endpoint_to(peer->address()), quiet_settings("udp", 1), report);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("source gone"), std::string::npos) << got.error().text();
  EXPECT_EQ(report.bytes, 9u);
  // Answering an error with another error would be pointless, as the sender already knows it
  // refused.
  EXPECT_TRUE(test::messages_of<MsgError>(peer->messages()).empty());
}

TEST_F(ReceiveSessionTest, TheRouteBesideJoinsOnlyOnePathIntoANamedPlaceOverUdp) {
  const fs::path file = source_of(test::MiB);
  // One stream peer serves all the rows, and a new UDP peer is started for each. The endpoint
  // names both, so the transport setting alone decides which one is used.
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(test::peer_sending(file));
  ASSERT_NE(streams, nullptr);
  const struct {
    std::vector<std::string> paths;
    std::string transport;
    uint8_t state;  // what the route beside is told
  } rows[] = {
      {{"sent.bin"}, "udp", BesideRanges::kStateWrite},
      {{"sent.bin", "other.bin"}, "udp", BesideRanges::kStateStayOut},
      {{"sent.bin"}, "tcp", BesideRanges::kStateStayOut},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.paths.size()) + " paths over " + r.transport);
    // The file of the row before is removed, so each receive starts with a free target name.
    fs::remove(target());
    std::unique_ptr<UdpPeer> peer = sending_peer(script_for(file));
    ASSERT_NE(peer, nullptr);
    TransferSettings s = quiet_settings(r.transport, 1);
    // Every row gets a new object, so a state left by the row before cannot pass for this one. The
    // settings still hold it after the session, which is how the state can be read below.
    s.beside_route = std::make_shared<BesideRanges>();
    SessionReport report;
    const ReceiveDest dest{ReceiveDest::Named{folder_.string(), "got.bin"}};
    const Status got = run_receive_session(endpoint_to(peer->address(), streams->address()), r.paths, dest, s, report);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(s.beside_route->state.load(), r.state);
  }
}

TEST_F(ReceiveSessionTest, AReceiveOverTcpStreamsIsReported) {
  constexpr uint64_t kSize = 3 * test::MiB + 3;
  const fs::path file = source_of(kSize);
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(test::peer_sending(file));
  ASSERT_NE(streams, nullptr);
  SessionReport report;
  // The UDP address only fills the endpoint, since the transport is tcp and the data comes from
  // the stream peer. The caller asks for 0 lanes, yet the route below says x2, so that count is
  // not the caller's number.
  const Status got =
      receive(endpoint_to(*SockAddr::parse("127.0.0.1:9"), streams->address()), quiet_settings("tcp", 0), report);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(test::b3sum_file(target()), test::b3sum_file(file));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // leaves room for text after the stream count.
  EXPECT_EQ(report.route.rfind("TCP x2", 0), 0u) << report.route;
  EXPECT_EQ(report.bytes, kSize);
  EXPECT_EQ(report.verified, Verified::Yes);
  EXPECT_TRUE(report.stream_report.has_value());
  // A stream session fills stream_report and leaves the UDP summary empty, so a reader of the
  // report must check which one is there.
  EXPECT_FALSE(report.receive_summary.has_value());
  EXPECT_TRUE(paths_load().empty());
}

TEST_F(ReceiveSessionTest, AFailedStreamReceiveAfterTheAcceptSaysWhatIsHere) {
  constexpr uint64_t kSize = 2 * test::MiB + 9;
  const fs::path file = source_of(kSize);
  testpeer::StreamPeerOptions o = test::peer_sending(file);
  // The fault comes at the close, after all the data has arrived, so the failure finds the whole
  // file already received.
  o.fault = testpeer::StreamFault::CloseNotOk;
  o.fault_text = "changed";
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(o);
  ASSERT_NE(streams, nullptr);
  SessionReport report;
  report.seconds = 42;
  const Status got =
      receive(endpoint_to(*SockAddr::parse("127.0.0.1:9"), streams->address()), quiet_settings("tcp", 0), report);
  ASSERT_FALSE(got.ok());
  // The prefix shows that the error came from the other side and was not found by this one.
  EXPECT_EQ(got.error().text().rfind("sender: ", 0), 0u) << got.error().text();
  // All 2 MiB + 9 bytes are reported as kept for a next attempt, although the target was never
  // created. This matches what the UDP path reports when the sender rejects the copy.
  EXPECT_EQ(report.kept, (KeptBytes{kSize, 0}));
  EXPECT_EQ(report.bytes, 0u);
  EXPECT_DOUBLE_EQ(report.seconds, 42);
  EXPECT_FALSE(test::exists(target()));
}

}  // namespace
}  // namespace receive_session
}  // namespace tarlume
