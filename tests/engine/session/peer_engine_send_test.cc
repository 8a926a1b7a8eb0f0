// The loopback test peer sending with the engine's own sender lanes: the client opens
// its lanes with connect_udp_lanes and receives through the engine's receiver lanes;
// both sides' verdicts and the kept file are checked against the source.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/receiver/receive_lanes.h"
#include "engine/session/udp_connect.h"
#include "proto/peer_error.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace peer_engine_send {
namespace {

namespace fs = std::filesystem;
using testpeer::UdpPeerOptions;

constexpr uint64_t kSecond = 1'000'000'000;

std::array<uint8_t, kSecretLen> engine_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x17 + 5 * i);
  return s;
}

struct Shape {
  uint64_t size;
  uint64_t lanes;
};

// The whole file arrives over every lane granted, the receiver keeps it with matching
// hashes, and the peer's send ends closed with a match; no thread of either side stays.
TEST(PeerEngineSendTest, SendsAFileWithTheEngineLanes) {
  for (const Shape& shape : {Shape{0, 1}, Shape{5 * test::MiB + 321, 1}, Shape{9 * test::MiB + 1, 3}}) {
    SCOPED_TRACE(std::to_string(shape.size) + " bytes over " + std::to_string(shape.lanes) + " lanes");
    test::ScratchDir dir;
    const fs::path source = dir.path() / "source.bin";
    const std::vector<uint8_t> bytes = test::random_bytes(shape.size, shape.size + 3);
    test::write_file(source, bytes);
    const fs::path folder = dir.path() / "in";
    fs::create_directory(folder);

    UdpPeerOptions o;
    o.secret = engine_secret();
    o.engine_send = testpeer::EngineSend{source.string(), 400e6};
    std::unique_ptr<testpeer::UdpPeer> peer = test::start_test_peer(std::move(o));
    ASSERT_NE(peer, nullptr);
    TransferSettings settings;
    settings.report = false;
    settings.lanes = shape.lanes;
    Result<std::vector<Conn>> conns =
        connect_udp_lanes(peer->address(), engine_secret(), settings, 10 * kSecond, {}, ListenerCopyRequest{});
    ASSERT_TRUE(conns.ok()) << conns.error().text();
    ASSERT_EQ(conns->size(), shape.lanes);
    ReceiveLanesSetup setup;
    setup.sink_opener = make_sink_opener(ReceiveDest{ReceiveDest::Named{folder.string(), "kept.bin"}}, settings);
    setup.settings = settings;
    ReceiveLanesRun run = run_receive_lanes(std::move(conns).value(), std::move(setup));
    ASSERT_TRUE(run.status.ok()) << run.status.error().text();
    EXPECT_TRUE(run.outcome.committed);
    EXPECT_EQ(run.outcome.local_blake3, test::b3_hex(bytes));
    EXPECT_EQ(test::read_file(folder / "kept.bin"), bytes);

    const testpeer::EngineSendEnd end = peer->engine_send_end_when(20 * kSecond);
    ASSERT_TRUE(end.ended);
    ASSERT_EQ(end.status, "");
    ASSERT_TRUE(end.outcome.has_value());
    EXPECT_TRUE(end.outcome->closed);
    EXPECT_EQ(end.outcome->hash_state, HashState::Match);
    EXPECT_EQ(end.outcome->acked_bytes, shape.size);
    EXPECT_EQ(end.outcome->lanes, shape.lanes);
    peer.reset();
    EXPECT_TRUE(test::no_threads_named({"tl-peer-send", "tarlume-lane1", "tarlume-lane2"}));
  }
}

// A peer cannot run two roles at once.
TEST(PeerEngineSendTest, RefusesASecondRole) {
  UdpPeerOptions o;
  o.secret = engine_secret();
  o.engine_send = testpeer::EngineSend{"/nonexistent"};
  o.receive = testpeer::ReceiveScript{};
  Result<std::unique_ptr<testpeer::UdpPeer>> peer = testpeer::UdpPeer::start(std::move(o));
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().text(), "the test peer sends or receives, not both");
}

}  // namespace
}  // namespace peer_engine_send
}  // namespace tarlume
