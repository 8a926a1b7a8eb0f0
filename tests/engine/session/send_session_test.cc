// Whole send sessions to the loopback peers: the lane count of a small payload, a UDP
// send that is kept and remembered, a UDP send that fails after the receiver took the
// offer (the report still says what arrived), and a send over TCP streams.
#include "engine/session/send_session.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/file_source.h"
#include "engine/session/route_memory.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/engine/session/stream_client.h"
#include "tests/peer/stream_peer.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace send_session {
namespace {

namespace fs = std::filesystem;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

constexpr uint64_t kSecondNs = 1'000'000'000;
constexpr char kName[] = "payload.bin";

// The TCP address is optional: the UDP tests leave it out, and the stream tests pass the stream
// peer's address beside a UDP port that no peer was started on.
DirectEndpoint endpoint_to(const SockAddr& udp, std::optional<SockAddr> tcp = std::nullopt) {
  return test::loopback_endpoint(udp, tcp, 0x3000, 16);
}

// Quiet, and at a fixed rate that loopback carries without loss.
TransferSettings quiet_settings(const std::string& transport, uint64_t lanes) {
  // A lane count of 0 stands for "none given" and leaves the choice to the session; a test that
  // checks the lane count of a UDP send passes 1.
  return test::loopback_settings({.transport = transport, .lanes = lanes, .fixed_rate = 200e6});
}

// Each test gets a fresh state home and scratch folder. The route memory has to start empty, since
// several tests assert that paths_load() finds nothing after a send that must not be remembered.
class SendSessionTest : public ::testing::Test {
 protected:
  // The member initializer of folder_ only builds the path; the directory itself has to exist
  // before a peer is told to receive into it.
  void SetUp() override {
    fs::create_directory(folder_);
  }
  // The third argument depends on the size alone, so a given size yields the same call each time.
  // The checks are EXPECT because gtest's fatal ASSERT needs a function that returns void.
  fs::path source_of(uint64_t size) {
    const fs::path p = dir_ / kName;
    EXPECT_TRUE(test::write_random_file(p, size, size ^ 0x5e55));
    return p;
  }
  // The peer must hold the same stream secret as the endpoint the test sends to. A fault spoils
  // what the peer says when the file is done, not the blocks it takes. Callers check the result
  // for null before using it.
  std::unique_ptr<UdpPeer> receiving_peer(testpeer::DoneFault fault = testpeer::DoneFault::None) {
    UdpPeerOptions o;
    o.secret = test::stream_secret();
    testpeer::ReceiveScript script;
    script.folder = folder_.string();
    script.done_fault = fault;
    o.receive = script;
    return test::start_test_peer(std::move(o));
  }
  // The source is opened here and stays alive until the session returns. A file that cannot be
  // opened comes back as the same kind of error as a failed send, so tests that expect a failure
  // also compare its text.
  Status send(const Endpoint& endpoint, const fs::path& file, const TransferSettings& s, SessionReport& report) {
    Result<std::unique_ptr<FileSource>> source = FileSource::open(file);
    if (!source.ok()) return std::move(source).error();
    return run_send_session(endpoint, **source, std::nullopt, s, report);
  }

  // Declaration order matters: folder_ is initialized from dir_, so dir_ has to be declared before
  // it.
  test::ScratchStateHome state_;
  test::ScratchDir dir_;
  fs::path folder_ = dir_ / "in";
};

TEST_F(SendSessionTest, ASmallPayloadGoesOverOneLaneUnlessACountWasGiven) {
  // Nothing is sent in this test: the endpoint serves as the key for the remembered route and as
  // input to send_session_settings.
  const Endpoint e = endpoint_to(*SockAddr::parse("127.0.0.1:7"));
  // 20 Gbit/s remembered: 8 lanes.
  paths_save(e, 8, 2.5e9, 1.0);
  // A given count of 0 means the session chooses. One byte under kSmallPayload gives 1 lane, and
  // exactly kSmallPayload takes the remembered 8. An unknown size does not count as small, while
  // an empty payload does, so nullopt and 0 must stay distinct. A given 4 wins even for 100 bytes.
  const struct {
    uint64_t given;
    std::optional<uint64_t> size;
    uint64_t lanes;
  } rows[] = {
      {0, kSmallPayload - 1, 1},
      {0, kSmallPayload, 8},
      {0, std::nullopt, 8},
      {4, 100, 4},
      {0, 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("given " + std::to_string(r.given) + ", size " +
                 (r.size ? std::to_string(*r.size) : std::string("unknown")));
    TransferSettings s;
    s.lanes = r.given;
    EXPECT_EQ(send_session_settings(e, s, r.size).lanes, r.lanes);
  }
}

// A pace of NaN is skipped and the bottleneck of 80 is kept, but a pace of 0 counts as a real
// value and yields 0, which the send tests below treat as no rate to remember.
TEST(SendRouteRateTest, TheSmallerOfPaceAndBottleneck) {
  const struct {
    double rate, btl_bw, kept;
  } rows[] = {{100, 80, 80}, {60, 80, 60}, {std::nan(""), 80, 80}, {0, 80, 0}};
  for (const auto& r : rows) {
    SendOutcome o;
    o.final_rate = r.rate;
    o.final_btl_bw = r.btl_bw;
    EXPECT_DOUBLE_EQ(send_route_rate(o), r.kept) << r.rate << " " << r.btl_bw;
  }
}

TEST_F(SendSessionTest, ATraceLogThatCannotBeCreatedFailsBeforeAnyByteIsSent) {
  const fs::path file = source_of(1000);
  std::unique_ptr<UdpPeer> peer = receiving_peer();
  ASSERT_NE(peer, nullptr);
  TransferSettings s = quiet_settings("udp", 1);
  // The parent folder "missing" is not created, so opening the log fails with ENOENT whatever
  // rights the test runs with.
  const fs::path log = dir_ / "missing" / "trace.log";
  s.trace_log = log.string();
  SessionReport report;
  const Status sent = send(endpoint_to(peer->address()), file, s, report);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "cannot create log " + log.string() + ": No such file or directory");
  // The peer is up and able to answer, so the absence of an offer shows that the log is opened
  // before the offer goes out. The empty route below shows the report was not touched either.
  EXPECT_TRUE(test::messages_of<MsgOffer>(peer->messages()).empty());
  EXPECT_EQ(report.route, "");
}

TEST_F(SendSessionTest, AUdpSendIsKeptReportedAndRemembered) {
  constexpr uint64_t kSize = 3 * test::MiB + 5;
  const fs::path file = source_of(kSize);
  std::unique_ptr<UdpPeer> peer = receiving_peer();
  ASSERT_NE(peer, nullptr);
  const Endpoint e = endpoint_to(peer->address());
  SessionReport report;
  // One lane: the receiving peer groups lanes by the ids it named, and a direct
  // endpoint names its own.
  const Status sent = send(e, file, quiet_settings("udp", 1), report);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(report.route, "udp");
  EXPECT_EQ(report.protocol, "Tarlume (UDP)");
  EXPECT_EQ(report.peer, peer->address().text());
  EXPECT_EQ(report.congestion_control, "falcon");
  EXPECT_EQ(report.policy, RatePolicy::Fixed);
  EXPECT_EQ(report.bytes, kSize);
  EXPECT_EQ(report.resumed_bytes, 0u);
  EXPECT_GT(report.seconds, 0);
  EXPECT_GT(report.mbps, 0);
  EXPECT_EQ(report.lanes, 1u);
  EXPECT_EQ(report.verified, Verified::Yes);
  EXPECT_GT(report.packets_sent, 0u);
  EXPECT_GT(report.cpu_seconds, 0);
  // The 76 bytes are 48 around the block inside the datagram plus 28 of IPv4 and UDP headers. At
  // an MTU of 1500 that is a block of 1424 and a datagram of 1472.
  EXPECT_EQ(report.block_payload + 76, report.wire_datagram);
  ASSERT_TRUE(report.send_outcome.has_value());
  EXPECT_TRUE(report.send_outcome->closed);

  // The peer works on its own thread, so the test waits up to 10 s for its outcome before it
  // hashes the received file.
  const testpeer::ReceiveOutcome got = peer->receive_outcome_when(10 * kSecondNs);
  EXPECT_TRUE(got.committed) << got.status;
  EXPECT_EQ(test::b3sum_file(folder_ / kName), test::b3sum_file(file));
  // A send whose lanes measured no bottleneck yet has no rate to keep.
  const PathMap remembered = paths_load();
  // The expected rate is computed from the reported outcome, so the check holds whichever of pace
  // and bottleneck was smaller on this run.
  const double rate = send_route_rate(*report.send_outcome);
  ASSERT_EQ(remembered.count(route_key(e)), rate > 0 ? 1u : 0u);
  if (rate > 0) {
    EXPECT_EQ(remembered.at(route_key(e)).lanes, 1u);
    EXPECT_DOUBLE_EQ(remembered.at(route_key(e)).rate, rate);
  }
}

TEST_F(SendSessionTest, AFailureAfterTheAcceptStillSaysWhatTheReceiverHolds) {
  constexpr uint64_t kSize = 2 * test::MiB;
  const fs::path file = source_of(kSize);
  // The peer takes the whole file but reports a wrong hash, so the send fails only at the very
  // end, when all the bytes have already arrived.
  std::unique_ptr<UdpPeer> peer = receiving_peer(testpeer::DoneFault::WrongHash);
  ASSERT_NE(peer, nullptr);
  SessionReport report;
  // This figure is a marker: 42 must survive the failed send, which shows that the session leaves
  // the caller's timing alone.
  report.seconds = 42;
  report.verified = Verified::NotKnown;
  const Status sent = send(endpoint_to(peer->address()), file, quiet_settings("udp", 1), report);
  ASSERT_FALSE(sent.ok());
  // Comparing rfind at position 0 with 0 tests for a prefix; the message goes on with the two
  // hashes.
  EXPECT_EQ(sent.error().text().rfind("the file hash on the receiver does not match the source", 0), 0u)
      << sent.error().text();
  // The receiver's count goes into kept, while bytes stays 0 because the send did not succeed.
  EXPECT_EQ(report.kept, (KeptBytes{kSize, 0}));
  EXPECT_EQ(report.bytes, 0u);
  // The caller's figures stay; the route's are filled.
  EXPECT_DOUBLE_EQ(report.seconds, 42);
  EXPECT_EQ(report.verified, Verified::NotKnown);
  EXPECT_EQ(report.route, "udp");
  EXPECT_EQ(report.peer, peer->address().text());
  EXPECT_GT(report.wire_datagram, 0u);
  EXPECT_GT(report.cpu_seconds, 0);
  EXPECT_FALSE(report.send_outcome.has_value());
  // A failed send is not remembered.
  EXPECT_TRUE(paths_load().empty());
}

TEST_F(SendSessionTest, AnUnconfirmedUdpSendFailsYetIsReportedAndRemembered) {
  constexpr uint64_t kSize = 2 * test::MiB;
  const fs::path file = source_of(kSize);
  UdpPeerOptions o;
  o.secret = test::stream_secret();
  testpeer::ReceiveScript script;
  script.folder = folder_.string();
  // With the Close ignored and no hash sent, the sender has neither sign that the file was saved.
  // The lanes alone end such a send as ok with closed false; the session turns it into an error.
  // The sender lingers for at least 2 s before it gives up on the Close.
  script.ignore_close = true;
  script.done_fault = testpeer::DoneFault::NoHash;
  o.receive = script;
  std::unique_ptr<UdpPeer> peer = test::start_test_peer(std::move(o));
  ASSERT_NE(peer, nullptr);
  const Endpoint e = endpoint_to(peer->address());
  SessionReport report;
  const Status sent = send(e, file, quiet_settings("udp", 1), report);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(),
            "the server did not confirm that it saved the file, so it may not be there; send it again");
  // Unlike the wrong hash above, this failure still fills in the byte count and the send outcome,
  // so its rate can be remembered under the same rule as a successful send.
  EXPECT_EQ(report.bytes, kSize);
  EXPECT_EQ(report.verified, Verified::NotKnown);
  ASSERT_TRUE(report.send_outcome.has_value());
  EXPECT_FALSE(report.send_outcome->closed);
  EXPECT_EQ(paths_load().count(route_key(e)), send_route_rate(*report.send_outcome) > 0 ? 1u : 0u);
}

TEST_F(SendSessionTest, ARefusedSendLeavesTheBytesAsTheCallerSetThem) {
  const fs::path file = source_of(1000);
  UdpPeerOptions o;
  o.secret = test::stream_secret();
  testpeer::ReceiveScript script;
  script.folder = folder_.string();
  script.reject_text = "no room";
  o.receive = script;
  std::unique_ptr<UdpPeer> peer = test::start_test_peer(std::move(o));
  ASSERT_NE(peer, nullptr);
  SessionReport report;
  // The 7 is a marker: a refusal comes before any byte is accepted, so the session must not
  // overwrite it, though it does fill in the route.
  report.bytes = 7;
  const Status sent = send(endpoint_to(peer->address()), file, quiet_settings("udp", 0), report);
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().text().find("no room"), std::string::npos) << sent.error().text();
  EXPECT_EQ(report.bytes, 7u);
  EXPECT_EQ(report.route, "udp");
}

TEST_F(SendSessionTest, ASendOverTcpStreamsIsReportedAndNotRemembered) {
  constexpr uint64_t kSize = 3 * test::MiB + 1;
  const fs::path file = source_of(kSize);
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(test::peer_receiving(folder_));
  ASSERT_NE(streams, nullptr);
  const Endpoint e = endpoint_to(*SockAddr::parse("127.0.0.1:9"), streams->address());
  SessionReport report;
  const Status sent = send(e, file, quiet_settings("tcp", 0), report);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // With no lane count given, the stream route settles on two streams. Only the start of the text
  // is fixed here.
  EXPECT_EQ(report.route.rfind("TCP x2", 0), 0u) << report.route;
  EXPECT_EQ(report.protocol.rfind("Tarlume (TCP) x2", 0), 0u) << report.protocol;
  EXPECT_EQ(report.peer, streams->address().text());
  EXPECT_EQ(report.bytes, kSize);
  EXPECT_EQ(report.verified, Verified::Yes);
  ASSERT_TRUE(report.stream_report.has_value());
  EXPECT_EQ(report.stream_report->streams, 2u);
  EXPECT_GT(report.cpu_seconds, 0);
  // The route memory stays empty even though this send succeeded.
  EXPECT_TRUE(paths_load().empty());
  // The peer finishes on its own, so its end is awaited before its status is read.
  const std::optional<testpeer::StreamPeerEnd> end = streams->wait_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, "");
}

TEST_F(SendSessionTest, AFailedStreamSendAfterTheAcceptSaysWhatTheReceiverCounted) {
  constexpr uint64_t kSize = 2 * test::MiB;
  const fs::path file = source_of(kSize);
  testpeer::StreamPeerOptions o = test::peer_receiving(folder_);
  // The peer receives the file and then reports a wrong hash, the stream counterpart of
  // DoneFault::WrongHash.
  o.fault = testpeer::StreamFault::DoneHash;
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(o);
  ASSERT_NE(streams, nullptr);
  SessionReport report;
  report.seconds = 42;
  const Status sent =
      send(endpoint_to(*SockAddr::parse("127.0.0.1:9"), streams->address()), file, quiet_settings("tcp", 0), report);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "the file check failed: the receiver's BLAKE3 hash differs from ours");
  // The same split as on the UDP route: the receiver's count is in kept, bytes stays 0, the
  // caller's 42 seconds survive and the final report is absent.
  EXPECT_EQ(report.kept, (KeptBytes{kSize, 0}));
  EXPECT_EQ(report.bytes, 0u);
  EXPECT_DOUBLE_EQ(report.seconds, 42);
  EXPECT_EQ(report.route.rfind("TCP x2", 0), 0u) << report.route;
  EXPECT_FALSE(report.stream_report.has_value());
}

}  // namespace
}  // namespace send_session
}  // namespace tarlume
