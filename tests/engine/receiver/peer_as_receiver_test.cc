// The loopback test peer as the receiving side: a small scripted client opens lanes
// with the engine's handshake, offers one file and sends its blocks; the peer takes
// them through the engine's receiver lanes into its folder. Covers the plain receive
// over one and several lanes, and each switch that spoils the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/net/conn.h"
#include "engine/net/handshake.h"
#include "engine/receiver/receiver_lane.h"
#include "proto/wire.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace peer_as_receiver {
namespace {

namespace fs = std::filesystem;
using test::kMs;
using testpeer::DoneFault;
using testpeer::ReceiveOutcome;
using testpeer::ReceiveScript;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

constexpr uint64_t kSecond = 1'000'000'000;
constexpr char kFile[] = "offered.bin";
constexpr uint64_t kBlockOverhead = 48;
// The client sends every block again this often until the Done comes.
constexpr uint64_t kResendNs = 200'000'000;

std::array<uint8_t, kSecretLen> session_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x52 + 3 * i);
  return s;
}

std::unique_ptr<UdpPeer> receiving_peer(const fs::path& folder, ReceiveScript script = {}) {
  UdpPeerOptions o;
  o.secret = session_secret();
  script.folder = folder.string();
  o.receive = std::move(script);
  return test::start_test_peer(std::move(o));
}

// Lane 0 asks for `lanes`; the further lanes take its datagram size.
Result<std::vector<Conn>> open_lanes(const UdpPeer& peer, uint64_t lanes) {
  TL_ASSIGN(LaneSocket socket, udp_bind(*SockAddr::parse("0.0.0.0:0")));
  TL_ASSIGN(Handshake lane0, client_handshake(std::move(socket), peer.address(), session_secret(), 0, 10 * kSecond,
                                              lanes, true, 0, std::nullopt));
  std::vector<Conn> out;
  out.push_back(std::move(lane0.conn));
  for (size_t i = 1; i < lane0.answer.ids.size(); ++i) {
    TL_ASSIGN(Conn more, lane_handshake_thread(LaneRequest{peer.address(), session_secret(),
                                                           out[0].datagram_size + 28, lane0.answer.ids[i]}));
    out.push_back(std::move(more));
  }
  return out;
}

// What the client heard on lane 0, and how its Close fared.
struct Heard {
  std::vector<Msg> messages;
  bool close_acked = false;
  uint64_t blocks = 0;
};

// A sender without pacing or loss recovery: offers the file with its hash, sends every
// block (block i on lane i mod n) once the Accept came and again every 200 ms until the
// Done, then closes, ok when the Done's hash and size match, and waits up to `linger_ns`
// for the Close's acknowledgement. Ends at a Reject or Error, or after `limit_ns`.
Heard send_file(std::vector<Conn>& lanes, const std::vector<uint8_t>& bytes, uint64_t limit_ns,
                uint64_t linger_ns = 2 * kSecond) {
  Heard heard;
  Conn& lane0 = lanes.front();
  uint64_t block = UINT64_MAX;
  for (const Conn& c : lanes) block = std::min(block, c.datagram_size - kBlockOverhead);
  heard.blocks = (bytes.size() + block - 1) / block;
  const std::string hash = test::b3_hex(bytes);
  MsgOffer offer;
  offer.name = kFile;
  offer.size = bytes.size();
  offer.block = static_cast<uint32_t>(block);
  offer.resume = false;
  ctrl_queue_msg(lane0, offer);
  ctrl_queue_msg(lane0, MsgHash{bytes.size(), hash});

  std::vector<RecvPool> pools;
  for (const Conn& c : lanes) pools.push_back(udp_recv_pool(c.socket.gro_segments, c.datagram_size));
  std::vector<uint8_t> payload(block + 16);
  std::vector<uint64_t> pns;
  bool accepted = false;
  bool ended = false;
  std::optional<uint64_t> close_at;
  uint64_t next_send = 0;
  const uint64_t start = clock_now_ns();
  for (uint64_t now = start; now < start + limit_ns && !ended; now = clock_now_ns()) {
    if (close_at && (now > *close_at + linger_ns || (!lane0.in_flight && lane0.ctrl_queue.empty()))) {
      heard.close_acked = !lane0.in_flight && lane0.ctrl_queue.empty();
      break;
    }
    for (size_t l = 0; l < lanes.size(); ++l) {
      Conn& conn = lanes[l];
      (void)ctrl_send_pending(conn, now, pns);
      if (!udp_recv(conn.socket, pools[l]).ok()) continue;
      for_each_datagram(pools[l], [&](std::span<uint8_t> d) {
        Result<OpenedPacket> packet = conn_open_packet(conn, d);
        if (!packet.ok() || packet->type != PacketType::Control) return;
        Result<std::optional<Msg>> msg = ctrl_recv(conn, packet->payload);
        if (!msg.ok() || !*msg || l != 0) return;
        heard.messages.push_back(**msg);
        if (std::holds_alternative<MsgAccept>(**msg)) accepted = true;
        if (const auto* done = std::get_if<MsgDone>(&**msg); done && !close_at) {
          const bool ok = done->bytes == bytes.size() && done->blake3 == hash;
          ctrl_queue_msg(lane0, MsgClose{ok, ok ? std::nullopt : std::optional<std::string>("mismatch"), ok});
          close_at = now;
        }
        if (std::holds_alternative<MsgReject>(**msg) || std::holds_alternative<MsgError>(**msg)) ended = true;
      });
    }
    if (accepted && !close_at && now >= next_send) {
      for (uint64_t b = 0; b < heard.blocks; ++b) {
        const uint64_t len = std::min<uint64_t>(block, bytes.size() - b * block);
        store_be32(payload.data(), 0);
        store_be32(payload.data() + 4, static_cast<uint32_t>(now / 1000));
        store_be64(payload.data() + 8, b);
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(b * block), len, payload.begin() + 16);
        (void)conn_send_packet(lanes[b % lanes.size()], PacketType::Data,
                               std::span<const uint8_t>(payload.data(), len + 16), now);
      }
      next_send = now + kResendNs;
    }
    (void)udp_wait_readable(lane0.socket, 2 * kMs);
  }
  return heard;
}

struct Plain {
  uint64_t size;
  uint64_t lanes;
};

// The plain receive: the file kept under its offered name, the same bytes, and the
// client heard Accept and a committed Done, and saw its Close acknowledged.
TEST(PeerAsReceiverTest, KeepsTheOfferedFile) {
  for (const Plain& p : {Plain{0, 1}, Plain{300 * test::KiB + 17, 1}, Plain{2 * test::MiB + 5, 3}}) {
    SCOPED_TRACE(std::to_string(p.size) + " bytes over " + std::to_string(p.lanes) + " lanes");
    test::ScratchDir dir;
    std::unique_ptr<UdpPeer> peer = receiving_peer(dir.path());
    ASSERT_NE(peer, nullptr);
    Result<std::vector<Conn>> lanes = open_lanes(*peer, p.lanes);
    ASSERT_TRUE(lanes.ok()) << lanes.error().text();
    ASSERT_EQ(lanes->size(), p.lanes);
    const std::vector<uint8_t> bytes = test::random_bytes(p.size, p.size + 1);
    const Heard heard = send_file(*lanes, bytes, 20 * kSecond);

    const std::vector<MsgDone> dones = test::messages_of<MsgDone>(heard.messages);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_TRUE(dones[0].committed);
    EXPECT_EQ(dones[0].bytes, p.size);
    EXPECT_EQ(dones[0].blake3, test::b3_hex(bytes));
    EXPECT_TRUE(heard.close_acked);
    const ReceiveOutcome out = peer->receive_outcome_when(10 * kSecond);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.status, "");
    EXPECT_TRUE(out.committed);
    EXPECT_EQ(fs::path(out.path), dir.path() / kFile);
    EXPECT_EQ(test::read_file(dir.path() / kFile), bytes);
    // The peer saw the client's messages in order.
    std::vector<size_t> kinds;
    for (const Msg& m : peer->messages()) kinds.push_back(m.index());
    EXPECT_EQ(kinds, (std::vector<size_t>{Msg(MsgOffer{}).index(), Msg(MsgHash{}).index(),
                                          Msg(MsgClose{}).index()}));
    if (p.size > 0) {
      EXPECT_GT(peer->largest_lead(), 0u);
    }
  }
}

struct Spoiled {
  DoneFault fault;
  const char* name;
};

// Each spoiled Done reaches the client as the switch says.
TEST(PeerAsReceiverTest, SpoilsItsDone) {
  const std::vector<uint8_t> bytes = test::random_bytes(100 * test::KiB + 3, 7);
  const std::string hash = test::b3_hex(bytes);
  for (const Spoiled& s : {Spoiled{DoneFault::NotCommitted, "not committed"}, Spoiled{DoneFault::WrongSize, "size"},
                           Spoiled{DoneFault::WrongHash, "hash"}, Spoiled{DoneFault::NoHash, "no hash"}}) {
    SCOPED_TRACE(s.name);
    test::ScratchDir dir;
    ReceiveScript script;
    script.done_fault = s.fault;
    std::unique_ptr<UdpPeer> peer = receiving_peer(dir.path(), script);
    ASSERT_NE(peer, nullptr);
    Result<std::vector<Conn>> lanes = open_lanes(*peer, 1);
    ASSERT_TRUE(lanes.ok()) << lanes.error().text();
    const Heard heard = send_file(*lanes, bytes, 20 * kSecond);
    const std::vector<MsgDone> dones = test::messages_of<MsgDone>(heard.messages);
    ASSERT_EQ(dones.size(), 1u);
    const MsgDone& done = dones[0];
    EXPECT_EQ(done.committed, s.fault != DoneFault::NotCommitted);
    EXPECT_EQ(done.bytes, bytes.size() + (s.fault == DoneFault::WrongSize ? 1 : 0));
    if (s.fault == DoneFault::NoHash) {
      EXPECT_FALSE(done.blake3.has_value());
    } else if (s.fault == DoneFault::WrongHash) {
      ASSERT_TRUE(done.blake3.has_value());
      EXPECT_NE(*done.blake3, hash);
      EXPECT_EQ(done.blake3->size(), hash.size());
    } else {
      EXPECT_EQ(done.blake3, hash);
    }
    EXPECT_TRUE(peer->receive_outcome_when(10 * kSecond).ended);
  }
}

// Once its Done is queued the peer takes no control packet on lane 0: the client's
// Close stays unacknowledged and never reaches the peer's messages.
TEST(PeerAsReceiverTest, NeverAcknowledgesTheClose) {
  test::ScratchDir dir;
  ReceiveScript script;
  script.ignore_close = true;
  std::unique_ptr<UdpPeer> peer = receiving_peer(dir.path(), script);
  ASSERT_NE(peer, nullptr);
  Result<std::vector<Conn>> lanes = open_lanes(*peer, 1);
  ASSERT_TRUE(lanes.ok()) << lanes.error().text();
  const std::vector<uint8_t> bytes = test::random_bytes(64 * test::KiB, 9);
  const Heard heard = send_file(*lanes, bytes, 20 * kSecond, kSecond);
  ASSERT_EQ(test::messages_of<MsgDone>(heard.messages).size(), 1u);
  EXPECT_FALSE(heard.close_acked);
  const ReceiveOutcome out = peer->receive_outcome_when(10 * kSecond);
  EXPECT_TRUE(out.ended);
  EXPECT_TRUE(out.committed);
  EXPECT_TRUE(test::messages_of<MsgClose>(peer->messages()).empty());
}

// Until goes out behind the Accept, the Checking messages ahead of the Done; the
// client here ignores the Until, so blocks past it arrive and are counted.
TEST(PeerAsReceiverTest, SendsUntilAndCheckingAndCountsBlocksPastTheUntil) {
  test::ScratchDir dir;
  ReceiveScript script;
  script.until = 5;
  script.checking = 3;
  std::unique_ptr<UdpPeer> peer = receiving_peer(dir.path(), script);
  ASSERT_NE(peer, nullptr);
  Result<std::vector<Conn>> lanes = open_lanes(*peer, 2);
  ASSERT_TRUE(lanes.ok()) << lanes.error().text();
  const std::vector<uint8_t> bytes = test::random_bytes(400 * test::KiB, 11);
  const Heard heard = send_file(*lanes, bytes, 20 * kSecond);
  std::vector<size_t> kinds;
  for (const Msg& m : heard.messages) kinds.push_back(m.index());
  const size_t checking = Msg(MsgChecking{}).index();
  EXPECT_EQ(kinds, (std::vector<size_t>{Msg(MsgAccept{}).index(), Msg(MsgUntil{}).index(), checking, checking,
                                        checking, Msg(MsgDone{}).index()}));
  const std::vector<MsgUntil> untils = test::messages_of<MsgUntil>(heard.messages);
  ASSERT_EQ(untils.size(), 1u);
  EXPECT_EQ(untils[0].block, 5u);
  const std::vector<MsgChecking> checks = test::messages_of<MsgChecking>(heard.messages);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_LT(checks[0].done, checks[1].done);
  EXPECT_LT(checks[2].done, bytes.size());
  // At least the blocks 5 and up of the first send came after the Until was queued.
  EXPECT_GE(peer->blocks_past_until(), 1u);
  EXPECT_LE(peer->blocks_past_until(), 10 * heard.blocks);
}

// A refused offer: the client hears the peer's text as a Reject, and the peer's
// receive ends with it.
TEST(PeerAsReceiverTest, RejectsTheOfferWithItsText) {
  test::ScratchDir dir;
  ReceiveScript script;
  script.reject_text = "no room for it here";
  std::unique_ptr<UdpPeer> peer = receiving_peer(dir.path(), script);
  ASSERT_NE(peer, nullptr);
  Result<std::vector<Conn>> lanes = open_lanes(*peer, 1);
  ASSERT_TRUE(lanes.ok()) << lanes.error().text();
  const Heard heard = send_file(*lanes, test::random_bytes(10 * test::KiB, 2), 20 * kSecond);
  const std::vector<MsgReject> rejects = test::messages_of<MsgReject>(heard.messages);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].reason, "no room for it here");
  const ReceiveOutcome out = peer->receive_outcome_when(10 * kSecond);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.status, "no room for it here");
  EXPECT_FALSE(out.committed);
  EXPECT_FALSE(test::exists(dir.path() / kFile));
}

// Silent after the Accept: the client hears nothing more, the receive never ends by
// itself, and dropping the peer still ends its threads.
TEST(PeerAsReceiverTest, FallsSilentAfterTheAccept) {
  test::ScratchDir dir;
  ReceiveScript script;
  script.silent_after_accept = true;
  std::unique_ptr<UdpPeer> peer = receiving_peer(dir.path(), script);
  ASSERT_NE(peer, nullptr);
  Result<std::vector<Conn>> lanes = open_lanes(*peer, 2);
  ASSERT_TRUE(lanes.ok()) << lanes.error().text();
  const Heard heard = send_file(*lanes, test::random_bytes(200 * test::KiB, 4), kSecond);
  ASSERT_EQ(heard.messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MsgAccept>(heard.messages[0]));
  EXPECT_FALSE(peer->receive_outcomes().at(0).ended);
  // The Hash came behind the Accept, when the peer no longer listened.
  EXPECT_EQ(peer->messages().size(), 1u);
  peer.reset();
  EXPECT_TRUE(test::no_threads_named({"tl-peer-recv", "tl-peer-lane", "tarlume-write"}));
}

// A throttled sink still keeps the whole file, and takes at least size / rate.
TEST(PeerAsReceiverTest, ThrottledSinkWritesAtItsRate) {
  test::ScratchDir dir;
  ReceiveScript script;
  script.sink_rate = 2 * test::MiB;
  std::unique_ptr<UdpPeer> peer = receiving_peer(dir.path(), script);
  ASSERT_NE(peer, nullptr);
  Result<std::vector<Conn>> lanes = open_lanes(*peer, 1);
  ASSERT_TRUE(lanes.ok()) << lanes.error().text();
  const std::vector<uint8_t> bytes = test::random_bytes(3 * test::MiB, 5);
  const uint64_t start = clock_now_ns();
  const Heard heard = send_file(*lanes, bytes, 30 * kSecond);
  const ReceiveOutcome out = peer->receive_outcome_when(10 * kSecond);
  EXPECT_TRUE(out.committed) << out.status;
  EXPECT_EQ(test::read_file(dir.path() / kFile), bytes);
  // The last run (at most 1 MiB) may be written without a wait behind it.
  EXPECT_GE(clock_now_ns() - start, 1000 * kMs);
  EXPECT_EQ(test::messages_of<MsgDone>(heard.messages).size(), 1u);
}

}  // namespace
}  // namespace peer_as_receiver
}  // namespace tarlume
