// The session-level test peer on its own, below the sessions: the ticket it prints, and
// its prepared lanes as the lane connection and the receiver lanes meet them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64url.h"
#include "engine/receiver/receive_lanes.h"
#include "engine/session/udp_connect.h"
#include "proto/protocol_constants.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/peer/session_peer.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace session_peer_lanes {
namespace {

namespace fs = std::filesystem;
using test::MiB;
using testpeer::SessionPeer;
using testpeer::SessionPeerOptions;

constexpr uint64_t kSecond = 1'000'000'000;

// Strips the scheme prefix and decodes the rest from base64url. A ticket that does not decode
// records a failure and returns an empty string, so the caller's comparison fails as well instead
// of reading a missing value.
std::string ticket_json(const std::string& ticket) {
  constexpr std::string_view kPrefix = "tarlume://ticket/";
  EXPECT_TRUE(ticket.starts_with(kPrefix)) << ticket;
  const Result<std::vector<uint8_t>> bytes = base64url_decode(std::string_view(ticket).substr(kPrefix.size()));
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The JSON is compared as text, not parsed, so the order of the keys and the lack of spaces are
// pinned along with the values.
TEST(SessionPeerTicketTest, KeysInTheTicketOrderWithoutATcpPortWhenMuted) {
  test::ScratchDir dir;
  const fs::path file = dir / "f.bin";
  ASSERT_TRUE(test::write_random_file(file, 1234, 1));
  SessionPeerOptions o;
  o.file = file.string();
  o.lane_ids = 2;
  o.secret_text = "a secret text";
  for (const bool mute_tcp : {false, true}) {
    SCOPED_TRACE(mute_tcp ? "TCP muted" : "TCP listening");
    o.mute_tcp = mute_tcp;
    std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
    ASSERT_NE(peer, nullptr);
    const testpeer::TicketFields& f = peer->fields();
    ASSERT_EQ(f.i.size(), 2u);
    EXPECT_EQ(f.t.has_value(), !mute_tcp);
    // The TCP port belongs between "p" and "i". When TCP is muted the key is left out altogether,
    // not written as null or 0.
    std::string expected = "{\"v\":1,\"h\":\"127.0.0.1\",\"p\":" + std::to_string(f.p);
    if (!mute_tcp) expected += ",\"t\":" + std::to_string(*f.t);
    // The ticket names the payload "file.bin" although the file on disk is f.bin; 1234 is the size
    // written above.
    expected += ",\"i\":[" + std::to_string(f.i[0]) + "," + std::to_string(f.i[1]) +
                "],\"s\":\"a secret text\",\"d\":\"download\",\"n\":\"file.bin\",\"b\":1234}";
    EXPECT_EQ(ticket_json(peer->ticket()), expected);
    EXPECT_EQ(f.p, peer->udp().address().port());
    // The secret both peers use is the one the ticket's text derives.
    const std::string_view s = "a secret text";
    // The derivation is HKDF-Extract with kTicketSalt as the salt and the raw bytes of the secret
    // text as the input, without a terminating zero.
    EXPECT_EQ(peer->secret(),
              hkdf_extract(kTicketSalt, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
  }
}

// A client that opens lane i under id i of the ticket gets one session of all its lanes,
// and a second client with the same ticket gets a session of its own.
TEST(SessionPeerLanesTest, PreparedIdsMakeOneSessionEachTime) {
  test::ScratchDir dir;
  const fs::path file = dir / "f.bin";
  const std::vector<uint8_t> bytes = test::random_bytes(3 * MiB + 7, 2);
  test::write_file(file, bytes);
  SessionPeerOptions o;
  o.file = file.string();
  o.lane_ids = 4;
  o.rate = 400e6;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  // The ids are read once, before the loop, so both rounds present the same ones.
  const std::vector<uint32_t> ids = peer->fields().i;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round receives into a folder of its own, so the second does not meet the file the first
    // one kept.
    const fs::path folder = dir / ("in" + std::to_string(round));
    fs::create_directory(folder);
    TransferSettings settings;
    settings.report = false;
    settings.lanes = 4;
    // Passing the ticket's ids makes lane i open under ids[i], which is what lets the peer group
    // the four lanes into one session.
    Result<std::vector<Conn>> conns = connect_udp_lanes(peer->udp().address(), peer->secret(), settings,
                                                        10 * kSecond, ids, ListenerCopyRequest{});
    ASSERT_TRUE(conns.ok()) << conns.error().text();
    ASSERT_EQ(conns->size(), 4u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*conns)[i].conn_id, ids[i]);
    ReceiveLanesSetup setup;
    // The sink is given its own name, "kept.bin", so the received file is found there whatever
    // name the peer offers.
    setup.sink_opener = make_sink_opener(ReceiveDest{ReceiveDest::Named{folder.string(), "kept.bin"}}, settings);
    setup.settings = settings;
    const ReceiveLanesRun run = run_receive_lanes(std::move(conns).value(), std::move(setup));
    ASSERT_TRUE(run.status.ok()) << run.status.error().text();
    EXPECT_EQ(run.outcome.lanes.size(), 4u);
    EXPECT_EQ(test::read_file(folder / "kept.bin"), bytes);
    // The peer's list keeps the lanes of earlier rounds: 4 after the first and 8 after the second,
    // which shows that the second client got new lanes.
    EXPECT_EQ(peer->udp().lanes().size(), 4u * (round + 1));
  }
}

TEST(SessionPeerLanesTest, AnUnansweredLaneNeverConnects) {
  test::ScratchDir dir;
  const fs::path file = dir / "f.bin";
  ASSERT_TRUE(test::write_random_file(file, 4096, 3));
  SessionPeerOptions o;
  o.file = file.string();
  o.lane_ids = 3;
  // The index counts lanes from 0, so the silent one is the middle of three, with a lane that
  // answers on each side.
  o.unanswered_lane = 1;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  TransferSettings settings;
  settings.report = false;
  settings.lanes = 3;
  // One lane that stays silent fails the whole call: the result is an error, not the two
  // connections that did open.
  const Result<std::vector<Conn>> conns = connect_udp_lanes(peer->udp().address(), peer->secret(), settings,
                                                            10 * kSecond, peer->fields().i, ListenerCopyRequest{});
  ASSERT_FALSE(conns.ok());
  EXPECT_TRUE(conns.error().text().starts_with("lane 1 did not connect on UDP port " +
                                               std::to_string(peer->fields().p) + "; use --lanes 1: "))
      << conns.error().text();
  // Lanes 0 and 2 opened; lane 1's hellos were seen.
  EXPECT_EQ(peer->udp().lanes().size(), 2u);
  // A hello carrying the second id proves that the client did try lane 1, so the failure comes
  // from the peer's silence and not from a lane that was skipped.
  bool seen = false;
  for (const testpeer::SeenHello& h : peer->udp().hellos()) seen = seen || h.conn_id == peer->fields().i[1];
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace session_peer_lanes
}  // namespace tarlume
