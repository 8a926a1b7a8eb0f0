/*
 * Checks a lane connection over UDP sockets on loopback: packets are numbered, sealed, sent and
 * opened, a control channel keeps one message in flight until it is acknowledged, and a failing
 * lane gets a bounded wait to tell its peer why. The step-by-step tests pass the time in as an
 * argument, so a resend after 300 ms is checked without waiting for it, while the lossy link and
 * conn_send_error run on the real clock. Messages go from ctrl_queue_msg through ctrl_send_pending
 * to the peer's ctrl_recv, whose acknowledgement leaves with the peer's next ctrl_send_pending.
 * Sequence and resend state lives in Conn, so call order matters.
 */
#include "engine/net/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "proto/crypto.h"
#include "proto/peer_error.h"
#include "proto/wire.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using Bytes = std::vector<uint8_t>;
using test::kMs;
constexpr uint32_t kLaneConnId = 0x0a0b0c0d;

// Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
// real port has to be read back with udp_local_addr.
SockAddr loopback_any() { return *SockAddr::parse("127.0.0.1:0"); }

// A fixed pattern, 0x40, 0x41 and so on. Both ends of a lane must be given the same master, or
// neither could open what the other seals.
Prk test_master() {
  Prk m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0x40 + i);
  return m;
}

LaneSocket bound_socket() {
  Result<LaneSocket> s = udp_bind(loopback_any());
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

SockAddr checked_local_of(const LaneSocket& s) {
  Result<SockAddr> a = udp_local_addr(s);
  EXPECT_TRUE(a.ok());
  return *a;
}

// Two ends of one lane on loopback, each the other's peer: `client` seals towards the
// server, `server` the other way.
struct Pair {
  Conn client;
  Conn server;
};

// Both addresses are read before the sockets are moved into the connections, because each
// connection needs the other's address as its peer. The directions must be opposite as well.
Pair connected_pair() {
  LaneSocket a = bound_socket();
  LaneSocket b = bound_socket();
  const SockAddr a_addr = checked_local_of(a);
  const SockAddr b_addr = checked_local_of(b);
  const Prk master = test_master();
  return Pair{Conn(master, Direction::ClientToServer, std::move(a), b_addr, kLaneConnId),
              Conn(master, Direction::ServerToClient, std::move(b), a_addr, kLaneConnId)};
}

// A connection whose packets go nowhere in particular, for what needs no network.
Conn lone_conn() {
  LaneSocket s = bound_socket();
  // The connection is its own peer, so a send has a valid target without a second end. The address
  // has to be read before the socket is moved away.
  const SockAddr self = checked_local_of(s);
  return Conn(test_master(), Direction::ClientToServer, std::move(s), self, kLaneConnId);
}

// Owns its bytes, so a test can keep it after the datagram it came from is gone.
struct Received {
  PacketHeader header;
  Bytes payload;
};

// Waits up to kLoopbackLimitNs for the next datagram on the connection's socket, as it
// arrived.
std::optional<Bytes> next_datagram(Conn& conn) {
  RecvPool pool = udp_recv_pool(1, 2048);
  const uint64_t deadline = clock_now_ns() + test::kLoopbackLimitNs;
  while (clock_now_ns() < deadline) {
    // Short waits of 20 ms bring the loop back to its deadline check, and a failed or empty read
    // simply tries again.
    if (!udp_wait_readable(conn.socket, 20 * kMs)) continue;
    Result<size_t> n = udp_recv(conn.socket, pool);
    if (!n.ok() || *n == 0) continue;
    // Copied out, because the pool and its buffers end with this function.
    return Bytes(pool.received(0).begin(), pool.received(0).end());
  }
  return std::nullopt;
}

// Waits up to kLoopbackLimitNs for the next datagram that opens on `conn`.
std::optional<Received> receive(Conn& conn) {
  const uint64_t deadline = clock_now_ns() + test::kLoopbackLimitNs;
  while (clock_now_ns() < deadline) {
    std::optional<Bytes> d = next_datagram(conn);
    if (!d) continue;
    Result<PacketHeader> h = header_decode(*d);
    Result<OpenedPacket> opened = conn_open_packet(conn, *d);
    // Datagrams that do not open are dropped silently. A packet sealed with the wrong key
    // therefore shows up in a test as no packet at all once the time is over.
    if (!h.ok() || !opened.ok()) continue;
    return Received{*h, Bytes(opened->payload.begin(), opened->payload.end())};
  }
  return std::nullopt;
}

// Nothing more arrives within 50 ms.
bool quiet(Conn& conn) { return !udp_wait_readable(conn.socket, 50 * kMs); }

// Builds a control payload by hand, independent of the sending code: sequence number and
// acknowledgement in 4 bytes each, the JSON length in 2, all with the highest byte first, then the
// JSON. A length of 300 is written as 0x01 0x2c. The JSON must stay below 65536 bytes, as higher
// length bits are cut off.
Bytes ctrl_payload(uint32_t seq, uint32_t ack, std::string_view json) {
  Bytes p(kCtrlFixedLen);
  for (int i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0, so sequence number 1 becomes 00 00 00 01.
    p[static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    p[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  p[8] = static_cast<uint8_t>(json.size() >> 8);
  p[9] = static_cast<uint8_t>(json.size());
  p.insert(p.end(), json.begin(), json.end());
  return p;
}

struct CtrlFields {
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::string json;

  bool operator==(const CtrlFields&) const = default;
};

// Lets a failed comparison print the fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const CtrlFields& f) {
  return out << "seq=" << f.seq << " ack=" << f.ack << " " << f.json;
}

// The reverse of ctrl_payload. It takes the JSON by the length field, so the payload must really
// hold that many bytes.
CtrlFields ctrl_fields(const Bytes& p) {
  EXPECT_GE(p.size(), kCtrlFixedLen);
  auto be32 = [&](size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
  };
  const size_t len = size_t{p[8]} << 8 | p[9];
  return {be32(0), be32(4),
          std::string(p.begin() + kCtrlFixedLen, p.begin() + kCtrlFixedLen + len)};
}

// Messages that differ only in their block number, so a mix-up or a wrong order is visible in a
// comparison.
Msg until_file7(uint64_t block) { return MsgUntil{7, block}; }

// --- Packets ---------------------------------------------------------------------------

TEST(ConnSendPacketTest, NumbersSealsAndSendsEachPacket) {
  Pair p = connected_pair();
  EXPECT_EQ(p.client.scratch.capacity(), kConnScratchCapacity);
  const Bytes payload = {1, 2, 3, 4, 5};
  // Numbers start at 0 and rise by one per packet. The send times are 1, 2 and 3 ms, which is why
  // last_send_ns ends at 3 ms.
  for (uint64_t want = 0; want < 3; ++want) {
    Result<uint64_t> pn = conn_send_packet(p.client, PacketType::Ack, payload, (want + 1) * kMs);
    ASSERT_TRUE(pn.ok()) << pn.error().text();
    EXPECT_EQ(*pn, want);
    std::optional<Received> got = receive(p.server);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->header, (PacketHeader{PacketType::Ack, 1, kLaneConnId, want}));
    EXPECT_EQ(got->payload, payload);
  }
  EXPECT_EQ(p.client.next_pn, 3u);
  EXPECT_EQ(p.client.last_send_ns, 3 * kMs);
}

TEST(ConnSendPacketTest, AFailedSendStillUsesItsNumber) {
  Conn c = lone_conn();
  // An IPv4 socket cannot send to an IPv6 address.
  c.peer = *SockAddr::parse("[::1]:9");
  c.last_send_ns = 0;
  Result<uint64_t> pn = conn_send_packet(c, PacketType::Ack, Bytes{1}, 7 * kMs);
  ASSERT_FALSE(pn.ok());
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after it
  // free to vary.
  EXPECT_EQ(pn.error().text().rfind("UDP send to [::1]:9 failed", 0), 0u) << pn.error().text();
  // The number is spent and the send time moves on even though the kernel refused the packet, so
  // the next packet gets number 1 and number 0 is not used twice.
  EXPECT_EQ(c.next_pn, 1u);
  EXPECT_EQ(c.last_send_ns, 7 * kMs);
}

TEST(ConnSendPacketTest, GrownScratchIsReusedWithoutAllocating) {
  Pair p = connected_pair();
  const Bytes big(1400, 0x5a);
  ASSERT_TRUE(conn_send_packet(p.client, PacketType::Data, big, 1).ok());
  // If the buffer were reallocated, its address or its capacity would change. Both are compared
  // after packets of 0, 10, 1400 and 700 bytes, none larger than the first.
  const uint8_t* buffer = p.client.scratch.data();
  const size_t capacity = p.client.scratch.capacity();
  for (size_t n : {0u, 10u, 1400u, 700u}) {
    ASSERT_TRUE(conn_send_packet(p.client, PacketType::Data, Bytes(n, 1), 2).ok());
    EXPECT_EQ(p.client.scratch.data(), buffer);
    EXPECT_EQ(p.client.scratch.capacity(), capacity);
  }
}

TEST(ConnOpenPacketTest, RefusesWhatALaneMustNotTake) {
  Pair p = connected_pair();
  ASSERT_TRUE(conn_send_packet(p.client, PacketType::Control, ctrl_payload(0, 0, ""), 1).ok());
  RecvPool pool = udp_recv_pool(1, 2048);
  ASSERT_TRUE(udp_wait_readable(p.server.socket, test::kLoopbackLimitNs));
  ASSERT_EQ(*udp_recv(p.server.socket, pool), 1u);
  // The datagram is kept as it came off the socket, still sealed, so that each row can damage a
  // copy of its own.
  const Bytes good(pool.received(0).begin(), pool.received(0).end());

  // Byte 0 carries both version and type: 0x45 fails for its version, 0x31 and 0x32 as hello
  // packets. The remaining rows cut the packet short, push the packet number out of range, change
  // the connection id or flip a bit in the last byte, which belongs to the tag.
  const struct {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* error;
  } cases[] = {
      {"short", [](Bytes& d) { d.resize(31); }, "packet too short"},
      {"version", [](Bytes& d) { d[0] = 0x45; }, "unknown protocol version 4"},
      {"pn", [](Bytes& d) { d[8] = 0x40; }, "packet number out of range"},
      {"conn id", [](Bytes& d) { d[7] ^= 1; }, "packet for another session"},
      {"hello", [](Bytes& d) { d[0] = 0x31; }, "hello on an open lane"},
      {"answer", [](Bytes& d) { d[0] = 0x32; }, "hello on an open lane"},
      {"tag", [](Bytes& d) { d.back() ^= 1; }, "packet failed the tamper check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = good;
    c.spoil(d);
    Result<OpenedPacket> r = conn_open_packet(p.server, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The untouched datagram still opens after all the refusals. So each refusal came from the
  // damage, and the refused packets left the receiving end able to go on.
  Bytes d = good;
  Result<OpenedPacket> r = conn_open_packet(p.server, d);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->type, PacketType::Control);
  EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), ctrl_payload(0, 0, ""));
}

// --- The control channel, one step at a time ------------------------------------------------

TEST(CtrlChannelTest, OneMessageInFlightUntilItIsAcknowledged) {
  Pair p = connected_pair();
  std::vector<uint64_t> pns;
  ctrl_queue_msg(p.client, until_file7(1));
  ctrl_queue_msg(p.client, until_file7(2));
  // Two messages are queued but one packet leaves. Sequence numbers start at 1, because 0 marks a
  // packet that only acknowledges.
  ASSERT_TRUE(ctrl_send_pending(p.client, 1000 * kMs, pns).ok());
  std::optional<Received> first = receive(p.server);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->header.packet_type, PacketType::Control);
  const CtrlFields f = ctrl_fields(first->payload);
  EXPECT_EQ(f.seq, 1u);
  EXPECT_EQ(f.ack, 0u);
  EXPECT_EQ(f.json, msg_serialize(until_file7(1)));
  EXPECT_EQ(pns, std::vector<uint64_t>{first->header.pn});

  // Not due again yet, nothing owed: nothing goes out.
  ASSERT_TRUE(ctrl_send_pending(p.client, 1100 * kMs, pns).ok());
  EXPECT_TRUE(quiet(p.server));
  EXPECT_EQ(pns.size(), 1u);

  // The server takes it and owes an acknowledgement of exactly 10 bytes.
  Result<std::optional<Msg>> got = ctrl_recv(p.server, first->payload);
  ASSERT_TRUE(got.ok());
  // The outer level is the Result, the inner one the optional message, hence two dereferences.
  EXPECT_EQ(**got, until_file7(1));
  EXPECT_TRUE(p.server.ack_pending);
  std::vector<uint64_t> server_pns;
  // The time 0 is harmless here, since the server has no message in flight whose resend would
  // depend on it.
  ASSERT_TRUE(ctrl_send_pending(p.server, 0, server_pns).ok());
  EXPECT_FALSE(p.server.ack_pending);
  std::optional<Received> ack = receive(p.client);
  ASSERT_TRUE(ack.has_value());
  // Sequence number 0, acknowledgement 1 and no JSON: just the fixed fields.
  EXPECT_EQ(ack->payload, ctrl_payload(0, 1, ""));

  Result<std::optional<Msg>> none = ctrl_recv(p.client, ack->payload);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(p.client.in_flight.has_value());
  EXPECT_FALSE(p.client.ack_pending) << "an acknowledgement is not acknowledged";

  // The acknowledgement freed the slot, so the second message leaves at 1200 ms, before the first
  // would have been due again at 1300 ms.
  ASSERT_TRUE(ctrl_send_pending(p.client, 1200 * kMs, pns).ok());
  std::optional<Received> second = receive(p.server);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ctrl_fields(second->payload).seq, 2u);
  EXPECT_EQ(ctrl_fields(second->payload).json, msg_serialize(until_file7(2)));
}

// One end's side of a conversation on scripted time. At each step the peer's payload
// (if any) is taken, a message (if any) is queued, and the channel is asked what it
// owes at `at`: the packet it sends (none: nothing goes out) and when it wants the
// next call.
TEST(CtrlChannelTest, AScriptedConversation) {
  Pair p = connected_pair();
  const std::string m1 = msg_serialize(until_file7(1));
  const std::string m2 = msg_serialize(until_file7(2));
  const std::string m3 = msg_serialize(until_file7(3));
  const std::string theirs = msg_serialize(until_file7(40));
  ctrl_queue_msg(p.client, until_file7(1));
  ctrl_queue_msg(p.client, until_file7(2));
  // The wake time is the last transmission plus 300 ms: sent at 1000, due at 1300, resent then and
  // due at 1600. The peer's packet at 1400 acknowledges message 1, so message 2 leaves at once and
  // is due at 1700. A stale acknowledgement at 1450 does not move that time. With nothing in
  // flight there is no wake time.
  const struct {
    const char* step;
    uint64_t at;
    std::optional<Bytes> in;
    std::optional<Msg> delivered;
    std::optional<Msg> queue;
    std::optional<CtrlFields> out;
    std::optional<uint64_t> wake;
  } steps[] = {
      {"the first message goes out", 1000 * kMs, {}, {}, {}, CtrlFields{1, 0, m1}, 1300 * kMs},
      {"not due yet", 1299 * kMs, {}, {}, {}, {}, 1300 * kMs},
      {"due: resent whole", 1300 * kMs, {}, {}, {}, CtrlFields{1, 0, m1}, 1600 * kMs},
      {"their message acknowledges ours: the next one carries our acknowledgement",
       1400 * kMs, ctrl_payload(1, 1, theirs), until_file7(40), {}, CtrlFields{2, 1, m2}, 1700 * kMs},
      {"a stale acknowledgement changes nothing", 1450 * kMs, ctrl_payload(0, 1, ""), {}, {}, {},
       1700 * kMs},
      {"acknowledged: nothing in flight, nothing owed", 1500 * kMs, ctrl_payload(0, 2, ""), {}, {},
       {}, std::nullopt},
      {"their message again is acknowledged again", 1600 * kMs, ctrl_payload(1, 2, theirs), {}, {},
       CtrlFields{0, 1, ""}, std::nullopt},
      {"a message queued later goes out at once", 1601 * kMs, {}, {}, until_file7(3),
       CtrlFields{3, 1, m3}, 1901 * kMs},
  };
  std::vector<uint64_t> pns;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    // Input is taken before anything is sent, so an acknowledgement that arrives in a step can
    // free the slot, and the one owed in return can ride on the message sent in the same step.
    if (s.in) {
      Result<std::optional<Msg>> got = ctrl_recv(p.client, *s.in);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, s.delivered);
    }
    if (s.queue) ctrl_queue_msg(p.client, *s.queue);
    const size_t before = pns.size();
    Result<std::optional<uint64_t>> wake = ctrl_send_pending(p.client, s.at, pns);
    ASSERT_TRUE(wake.ok()) << wake.error().text();
    EXPECT_EQ(*wake, s.wake);
    if (!s.out) {
      EXPECT_EQ(pns.size(), before) << "nothing goes out";
      continue;
    }
    ASSERT_EQ(pns.size(), before + 1);
    std::optional<Received> sent = receive(p.server);
    ASSERT_TRUE(sent.has_value());
    // The caller learns of the packet through pns, and that number must be the one in the header
    // on the wire.
    EXPECT_EQ(sent->header.pn, pns.back());
    EXPECT_EQ(ctrl_fields(sent->payload), *s.out);
    EXPECT_EQ(p.client.last_send_ns, s.at);
  }
}

TEST(CtrlChannelTest, ResendsWholeAtExactlyTheRetransmitTime) {
  Pair p = connected_pair();
  std::vector<uint64_t> pns;
  ctrl_queue_msg(p.client, until_file7(9));
  const uint64_t t = 5000 * kMs;
  Result<std::optional<uint64_t>> wake = ctrl_send_pending(p.client, t, pns);
  ASSERT_TRUE(wake.ok());
  EXPECT_EQ(*wake, t + 300 * kMs);
  ASSERT_TRUE(receive(p.server).has_value());
  EXPECT_EQ(p.client.sent_at, t);

  wake = ctrl_send_pending(p.client, t + 299 * kMs, pns);
  ASSERT_TRUE(wake.ok());
  // The wake time is an absolute time, not a delay, so an early call returns the same value and
  // does not push the resend back.
  EXPECT_EQ(*wake, t + 300 * kMs) << "a call before it is due changes nothing";
  EXPECT_TRUE(quiet(p.server));
  // The boundary belongs to the resend: at exactly 300 ms the message is due.
  wake = ctrl_send_pending(p.client, t + 300 * kMs, pns);
  ASSERT_TRUE(wake.ok());
  EXPECT_EQ(*wake, t + 600 * kMs);
  std::optional<Received> again = receive(p.server);
  ASSERT_TRUE(again.has_value());
  // A resend keeps its sequence number, which is how the receiver recognises a duplicate, while
  // the packet around it gets a new packet number.
  EXPECT_EQ(ctrl_fields(again->payload).seq, 1u);
  EXPECT_EQ(ctrl_fields(again->payload).json, msg_serialize(until_file7(9)));
  EXPECT_EQ(p.client.sent_at, t + 300 * kMs);
  EXPECT_EQ(pns.size(), 2u);
  EXPECT_NE(pns[0], pns[1]) << "each transmission has a packet number of its own";
}

TEST(CtrlChannelTest, NothingOwedSendsNothing) {
  Pair p = connected_pair();
  std::vector<uint64_t> pns;
  Result<std::optional<uint64_t>> wake = ctrl_send_pending(p.client, 0, pns);
  ASSERT_TRUE(wake.ok());
  EXPECT_EQ(*wake, std::nullopt) << "nothing in flight: no call is needed";
  EXPECT_TRUE(pns.empty());
  // No packet number was used up either.
  EXPECT_EQ(p.client.next_pn, 0u);
  EXPECT_TRUE(quiet(p.server));
}

TEST(CtrlChannelTest, AFailedSendKeepsTheMessageInFlight) {
  Conn c = lone_conn();
  c.peer = *SockAddr::parse("[::1]:9");
  std::vector<uint64_t> pns;
  ctrl_queue_msg(c, until_file7(3));
  // The error is returned to the caller, but the message stays in the slot with sequence number 1.
  // The normal resend timer then covers a failed send just like a lost packet.
  EXPECT_FALSE(ctrl_send_pending(c, 10 * kMs, pns).ok());
  ASSERT_TRUE(c.in_flight.has_value());
  EXPECT_EQ(c.in_flight->seq, 1u);
  EXPECT_EQ(c.sent_at, 10 * kMs) << "the message counts as sent and goes out again when due";
  EXPECT_TRUE(pns.empty());
  EXPECT_EQ(c.next_seq, 2u);
}

// ctrl_recv in order: each row is one payload and what the channel must look like
// after it.
TEST(CtrlChannelTest, ReceivingInOrderDuplicatesAndGaps) {
  Conn c = lone_conn();
  const std::string m1 = msg_serialize(until_file7(1));
  const std::string m2 = msg_serialize(until_file7(2));
  // A payload is in order when its number is ack + 1. Then ack advances even if the JSON is empty
  // or no valid message, since the sender would otherwise resend it without end and block those
  // behind it. Number 3 after 1 is not taken, but an acknowledgement of 1 is owed so the sender
  // learns where the receiver stands.
  const struct {
    const char* step;
    Bytes payload;
    std::optional<Msg> delivered;
    uint32_t ack_after;
    bool owes_ack;
  } steps[] = {
      {"first in order", ctrl_payload(1, 0, m1), until_file7(1), 1, true},
      {"the same again", ctrl_payload(1, 0, m1), std::nullopt, 1, true},
      {"beyond a gap", ctrl_payload(3, 0, m2), std::nullopt, 1, true},
      {"second in order", ctrl_payload(2, 0, m2), until_file7(2), 2, true},
      {"ack only", ctrl_payload(0, 0, ""), std::nullopt, 2, false},
      {"empty json in order", ctrl_payload(3, 0, ""), std::nullopt, 3, true},
      {"not a message", ctrl_payload(4, 0, R"({"t":"nope"})"), std::nullopt, 4, true},
      {"trailing characters", ctrl_payload(5, 0, m1 + "x"), std::nullopt, 5, true},
      {"trailing white space", ctrl_payload(6, 0, m2 + " \t\r\n"), until_file7(2), 6, true},
      {"trailing bytes after json",
       [&] {
         // The length field still covers only the JSON. The three bytes after it are ignored, so a
         // payload may be longer than its length says but not shorter.
         Bytes b = ctrl_payload(7, 0, m1);
         b.insert(b.end(), {0xff, 0x00, 0x7b});
         return b;
       }(),
       until_file7(1), 7, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    // Cleared before each row, so the flag afterwards shows what this payload alone caused.
    c.ack_pending = false;
    Result<std::optional<Msg>> got = ctrl_recv(c, s.payload);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, s.delivered);
    EXPECT_EQ(c.ack, s.ack_after);
    EXPECT_EQ(c.ack_pending, s.owes_ack);
  }
}

TEST(CtrlChannelTest, MalformedPayloadsAreErrors) {
  Conn c = lone_conn();
  const std::string json = msg_serialize(until_file7(1));
  Bytes exact = ctrl_payload(1, 0, json);
  // The rows are one byte less than the 10 fixed ones, a JSON text missing its last byte, and a
  // length of 65535 with nothing behind it.
  const struct {
    Bytes payload;
    const char* error;
  } bad[] = {
      {Bytes(9, 0), "control packet too short"},
      {Bytes(exact.begin(), exact.end() - 1), "control packet length is wrong"},
      {Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0xff, 0xff}, "control packet length is wrong"},
  };
  for (const auto& b : bad) {
    Result<std::optional<Msg>> r = ctrl_recv(c, b.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), b.error);
    // An error leaves the channel as it was. Were ack to advance here, the intact packet below
    // would count as a duplicate and its message would be lost.
    EXPECT_EQ(c.ack, 0u);
    EXPECT_FALSE(c.ack_pending);
  }
  Result<std::optional<Msg>> ok = ctrl_recv(c, exact);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(**ok, until_file7(1));
}

TEST(CtrlChannelTest, AcknowledgementsClearOnlyWhatTheyCover) {
  Pair p = connected_pair();
  std::vector<uint64_t> pns;
  for (uint64_t i = 0; i < 3; ++i) ctrl_queue_msg(p.client, until_file7(i));
  ASSERT_TRUE(ctrl_send_pending(p.client, 1, pns).ok());
  ASSERT_TRUE(ctrl_recv(p.client, ctrl_payload(0, 1, "")).ok());
  ASSERT_TRUE(ctrl_send_pending(p.client, 2, pns).ok());
  // Message 2 took the slot once message 1 was acknowledged; message 3 is still in the queue.
  ASSERT_EQ(p.client.in_flight->seq, 2u);

  // A late acknowledgement of the first message does not clear the second.
  ASSERT_TRUE(ctrl_recv(p.client, ctrl_payload(0, 1, "")).ok());
  EXPECT_TRUE(p.client.in_flight.has_value());
  // One that reaches past it does, and owes nothing back.
  ASSERT_TRUE(ctrl_recv(p.client, ctrl_payload(0, 2, "")).ok());
  EXPECT_FALSE(p.client.in_flight.has_value());
  EXPECT_FALSE(p.client.ack_pending);
}

TEST(CtrlChannelTest, ClosingDeliversNothingButStillTakesAcknowledgements) {
  Conn c = lone_conn();
  std::vector<uint64_t> pns;
  ctrl_queue_msg(c, until_file7(1));
  ASSERT_TRUE(ctrl_send_pending(c, 1, pns).ok());
  c.closing = true;
  c.ack_pending = false;
  // One payload does two things: it brings a new message and acknowledges ours. A closing lane
  // uses the second part and drops the first.
  Result<std::optional<Msg>> got = ctrl_recv(c, ctrl_payload(1, 1, msg_serialize(until_file7(5))));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  // The peer's message stays unacknowledged, so the peer is not led to believe that it was taken.
  EXPECT_EQ(c.ack, 0u);
  EXPECT_FALSE(c.ack_pending);
  EXPECT_FALSE(c.in_flight.has_value());
}

TEST(CtrlChannelTest, AMessageBeyondTheLengthFieldIsRefused) {
  Conn c = lone_conn();
  std::vector<uint64_t> pns;
  // The length field has 16 bits and ends at 65535, so 70,000 characters cannot be described.
  ctrl_queue_msg(c, MsgError{std::string(70000, 'x')});
  Result<std::optional<uint64_t>> st = ctrl_send_pending(c, 1, pns);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "control message of " +
                std::to_string(msg_serialize(MsgError{std::string(70000, 'x')}).size()) +
                " bytes is too long");
  // Unlike a send that fails in the kernel, this is refused before a packet number is taken.
  EXPECT_EQ(c.next_pn, 0u) << "nothing was sent";
}

// --- Many messages over a bad link -----------------------------------------------------------

// Runs one end's loop turn: takes what arrived, then sends what the channel owes.
void turn(Conn& c, RecvPool& pool, std::vector<Msg>* delivered) {
  // Until the message in flight is due again, and never long: the test has a deadline.
  uint64_t wait = 1 * kMs;
  if (c.in_flight && c.sent_at != 0) {
    const uint64_t due = c.sent_at + c.rto;
    const uint64_t now = clock_now_ns();
    // The check that due lies ahead matters because the times are unsigned: an overdue message
    // would otherwise give a huge wait instead of 0.
    wait = std::min(wait, due > now ? due - now : 0);
  }
  if (udp_wait_readable(c.socket, wait)) {
    Result<size_t> n = udp_recv(c.socket, pool);
    // A failed read skips the loop, because ok() is tested before the count is dereferenced.
    for (size_t i = 0; n.ok() && i < *n; ++i) {
      Result<OpenedPacket> opened = conn_open_packet(c, pool.buffer(i).first(pool.meta(i).len));
      if (!opened.ok() || opened->type != PacketType::Control) continue;
      Result<std::optional<Msg>> m = ctrl_recv(c, opened->payload);
      // Duplicates and bare acknowledgements give an empty optional and are not recorded. An end
      // that expects no messages passes a null list.
      if (m.ok() && *m && delivered) delivered->push_back(std::move(**m));
    }
  }
  std::vector<uint64_t> pns;
  // Runs after a timeout as well, since that is when a lost message becomes due. Coming after the
  // reads, it also answers what has just arrived.
  EXPECT_TRUE(ctrl_send_pending(c, clock_now_ns(), pns).ok());
}

TEST(CtrlChannelTest, ThousandsOfMessagesCrossALossyReorderingLinkOnceAndInOrder) {
  constexpr uint64_t kMessages = 10000;
  constexpr uint64_t kLimitNs = 60000 * kMs;
  LaneSocket a = bound_socket();
  LaneSocket b = bound_socket();
  const SockAddr a_addr = checked_local_of(a);
  test::LossyRelayOptions options{.server = checked_local_of(b), .seed = 20240611};
  // With 30 percent loss each way, a message and its acknowledgement both get through about 0.7 *
  // 0.7 = 49 percent of the time, so a message needs about two transmissions on average.
  options.both({.loss_pct = 30, .reorder_pct = 15});
  Result<std::unique_ptr<test::LossyRelay>> relay = test::LossyRelay::start(options);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  // The receiving end may answer before the sender's first packet got through.
  Result<SockAddr> seen_as = (*relay)->server_facing(a_addr);
  ASSERT_TRUE(seen_as.ok()) << seen_as.error().text();
  const Prk master = test_master();
  // Each end is given the relay's address as its peer, not the other end's, so traffic in both
  // directions passes through the loss.
  Conn sender(master, Direction::ClientToServer, std::move(a), (*relay)->client_facing(),
              kLaneConnId);
  Conn receiver(master, Direction::ServerToClient, std::move(b), *seen_as, kLaneConnId);
  // The channel's 300 ms would make this take an hour; the lane loops set rto from
  // their round-trip samples in the same way.
  sender.rto = kMs / 10;
  receiver.rto = kMs / 10;
  for (uint64_t i = 0; i < kMessages; ++i) ctrl_queue_msg(sender, until_file7(i));

  std::vector<Msg> delivered;
  std::atomic<bool> done{false};
  const uint64_t deadline = clock_now_ns() + kLimitNs;
  std::thread receiving([&] {
    RecvPool pool = udp_recv_pool(1, 2048);
    while (!done && clock_now_ns() < deadline) turn(receiver, pool, &delivered);
  });
  RecvPool pool = udp_recv_pool(1, 2048);
  // An empty queue is not enough: the last message leaves the queue when it is first sent and has
  // arrived for certain only once the slot is empty.
  while ((sender.in_flight || !sender.ctrl_queue.empty()) && clock_now_ns() < deadline) {
    turn(sender, pool, nullptr);
  }
  // Set only after the sender has finished. The receiver must run until then, because the last
  // acknowledgement can be lost and has to be repeated.
  done = true;
  // The list of delivered messages belongs to the receiving thread, so it is read only after this
  // join.
  receiving.join();

  EXPECT_FALSE(sender.in_flight.has_value());
  EXPECT_TRUE(sender.ctrl_queue.empty());
  // Both more and fewer are wrong: more would be duplicates handed on, fewer would be losses. It
  // is an ASSERT because the loop below indexes by this count.
  ASSERT_EQ(delivered.size(), kMessages);
  for (uint64_t i = 0; i < kMessages; ++i) {
    if (delivered[i] != until_file7(i)) {
      FAIL() << "message " << i << " is " << msg_debug_fmt(delivered[i]);
    }
  }
  const test::RelayCounts counts = (*relay)->total();
  // Shows that the relay really dropped packets. At two transmissions per message and 30 percent
  // loss, the expected number is well above these 5,000.
  EXPECT_GT(counts.dropped, kMessages / 2);
  EXPECT_GT(counts.reordered, 100u);
}

// --- Telling the peer about a failure ----------------------------------------------------------

TEST(CtrlErrorWaitTest, BeginClosesQueuesTheErrorAndCapsTheRetransmitTime) {
  // The resend time becomes the smaller of its old value and kCtrlErrorRtoNs: a longer one is
  // lowered, so that several attempts fit into the wait, and a shorter one is kept.
  const struct {
    uint64_t rto_before;
    uint64_t rto_after;
  } cases[] = {
      {kCtrlInitialRtoNs, kCtrlErrorRtoNs},
      {kCtrlErrorRtoNs, kCtrlErrorRtoNs},
      {kCtrlErrorRtoNs - 1, kCtrlErrorRtoNs - 1},
      {kCtrlMinRtoNs, kCtrlErrorRtoNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rto_before);
    Conn conn = lone_conn();
    conn.rto = c.rto_before;
    conn.ack_pending = true;
    ctrl_queue_msg(conn, until_file7(1));
    const CtrlErrorWait wait = ctrl_error_begin(conn, "disk full", 7000 * kMs);
    EXPECT_EQ(wait.deadline_ns, 7000 * kMs + kCtrlErrorWaitNs);
    EXPECT_EQ(conn.rto, c.rto_after);
    EXPECT_TRUE(conn.closing);
    EXPECT_FALSE(conn.ack_pending) << "a lane that gives up acknowledges nothing more";
    // The error joins the end of the queue and does not overtake the message queued before it.
    ASSERT_EQ(conn.ctrl_queue.size(), 2u);
    EXPECT_EQ(conn.ctrl_queue.front(), msg_serialize(until_file7(1)));
    EXPECT_EQ(conn.ctrl_queue.back(), msg_serialize(MsgError{"disk full"}));
  }
}

// A peer that takes nothing: what was in the queue goes first, resent every 150 ms,
// and the wait ends at 600 ms with the error still behind it.
TEST(CtrlErrorWaitTest, APeerThatNeverAnswersGetsTheFullWaitAndNoMore) {
  Pair p = connected_pair();
  ctrl_queue_msg(p.client, until_file7(1));
  const uint64_t t = 2000 * kMs;
  const CtrlErrorWait wait = ctrl_error_begin(p.client, "disk full", t);
  // With 150 ms between attempts the sends fall at 0, 150, 300 and 450 ms. At 600 ms both the next
  // resend and the deadline are due, and the deadline wins: the step is done and sends nothing.
  const struct {
    uint64_t after_ms;
    bool sends;
    bool done;
    uint64_t wake_after_ms;
  } steps[] = {
      {0, true, false, 150},   {149, false, false, 150}, {150, true, false, 300},
      {300, true, false, 450}, {450, true, false, 600},  {599, false, false, 600},
      {600, false, true, 0},   {900, false, true, 0},
  };
  std::vector<uint64_t> pns;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.after_ms);
    const size_t before = pns.size();
    const CtrlErrorStep step = ctrl_error_step(p.client, wait, t + s.after_ms * kMs, pns);
    EXPECT_EQ(step.done, s.done);
    // The wake time has a meaning only while the wait goes on.
    if (!s.done) {
      EXPECT_EQ(step.wake_ns, t + s.wake_after_ms * kMs);
    }
    ASSERT_EQ(pns.size(), before + (s.sends ? 1 : 0));
    if (!s.sends) continue;
    std::optional<Received> sent = receive(p.server);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(ctrl_fields(sent->payload), (CtrlFields{1, 0, msg_serialize(until_file7(1))}));
  }
  EXPECT_EQ(p.client.ctrl_queue.size(), 1u) << "the error waits behind the message in flight";
}

// The peer takes the error and answers with a message of its own that carries the
// acknowledgement: the wait ends at the next step, and the closing lane neither takes
// nor acknowledges the peer's message.
TEST(CtrlErrorWaitTest, EndsOnceTheErrorIsAcknowledged) {
  Pair p = connected_pair();
  const std::string text =
      "writing the part file: /home/ann/Downloads/x.part: No space left on device";
  const uint64_t t = 2000 * kMs;
  const CtrlErrorWait wait = ctrl_error_begin(p.client, text, t);
  std::vector<uint64_t> pns;
  CtrlErrorStep step = ctrl_error_step(p.client, wait, t, pns);
  ASSERT_FALSE(step.done);
  EXPECT_EQ(step.wake_ns, t + kCtrlErrorRtoNs);
  ASSERT_EQ(pns.size(), 1u);

  std::optional<Received> sent = receive(p.server);
  ASSERT_TRUE(sent.has_value());
  Result<std::optional<Msg>> got = ctrl_recv(p.server, sent->payload);
  ASSERT_TRUE(got.ok());
  // The receiver gets the text as tidy_error_text leaves it, so the comparison applies the same
  // function instead of using the raw text.
  EXPECT_EQ(*got, Msg(MsgError{tidy_error_text(text)}));
  // With a message of its own queued, the server answers in a single packet that holds both its
  // message and the acknowledgement of the error.
  ctrl_queue_msg(p.server, until_file7(7));
  std::vector<uint64_t> server_pns;
  ASSERT_TRUE(ctrl_send_pending(p.server, t + kMs, server_pns).ok());

  // Something that is no packet of this lane comes first and changes nothing.
  Bytes stray(40, 0x33);
  ctrl_error_take(p.client, stray);
  step = ctrl_error_step(p.client, wait, t + 2 * kMs, pns);
  EXPECT_FALSE(step.done);
  // The stray bytes neither end the wait nor move the resend time.
  EXPECT_EQ(step.wake_ns, t + kCtrlErrorRtoNs);
  EXPECT_EQ(pns.size(), 1u);

  std::optional<Bytes> answer = next_datagram(p.client);
  ASSERT_TRUE(answer.has_value());
  ctrl_error_take(p.client, *answer);
  EXPECT_FALSE(p.client.in_flight.has_value());
  // The peer's message has number 1 and would have moved ack to 1 on an open lane.
  EXPECT_EQ(p.client.ack, 0u);
  EXPECT_FALSE(p.client.ack_pending);
  step = ctrl_error_step(p.client, wait, t + 3 * kMs, pns);
  EXPECT_TRUE(step.done);
  EXPECT_EQ(pns.size(), 1u) << "nothing more goes out";
}

TEST(CtrlErrorWaitTest, AFailedSendEndsTheWait) {
  Conn c = lone_conn();
  c.peer = *SockAddr::parse("[::1]:9");
  const CtrlErrorWait wait = ctrl_error_begin(c, "disk full", 1000 * kMs);
  std::vector<uint64_t> pns;
  // The first failed send ends the wait at once, without using the remaining time for further
  // attempts.
  EXPECT_TRUE(ctrl_error_step(c, wait, 1000 * kMs, pns).done);
  EXPECT_TRUE(pns.empty());
}

TEST(CtrlErrorWaitTest, ALongTextIsCutToFitOneDatagram) {
  // The é takes two bytes in UTF-8, so a cut at an arbitrary byte could split it. Each repeat is 8
  // bytes, which makes 3,000 bytes, more than any limit below.
  std::string text;
  while (text.size() < 3000) text += "défaut ";
  const struct {
    uint64_t datagram_size;
    uint64_t limit;
  } cases[] = {
      {1232, 1232},
      {0, 1232},  // before the handshake set a size: the smallest a client accepts
      {1472, 1472},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram_size);
    Pair p = connected_pair();
    p.client.datagram_size = c.datagram_size;
    const CtrlErrorWait wait = ctrl_error_begin(p.client, text, 1000 * kMs);
    std::vector<uint64_t> pns;
    ASSERT_FALSE(ctrl_error_step(p.client, wait, 1000 * kMs, pns).done);
    std::optional<Bytes> d = next_datagram(p.server);
    ASSERT_TRUE(d.has_value());
    EXPECT_LE(d->size(), c.limit);
    Result<OpenedPacket> opened = conn_open_packet(p.server, *d);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Result<std::optional<Msg>> got = ctrl_recv(p.server, opened->payload);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    const std::string& cut = std::get<MsgError>(**got).msg;
    // A lower bound as well, so that cutting far too much would fail. The 150 bytes leave room for
    // the packet's header and tag, the fixed control fields and the JSON around the text.
    EXPECT_GT(cut.size(), c.limit - 150);
    EXPECT_EQ(text.rfind(cut, 0), 0u) << "a prefix of the text, in whole characters";
  }
}

// A refusal goes through the same cut as an error: its packet fits the lane's datagram,
// and its reason is a prefix of the text in whole characters, escapes counted.
TEST(CtrlFitTest, ARejectReasonIsCutLikeAnErrorText) {
  // Each quote becomes two characters in JSON, so the 5 bytes of one repeat take 7 in the packet.
  // A cut that counted the raw text would overshoot the datagram.
  std::string text;
  while (text.size() < 3000) text += "\"é\" ";
  const struct {
    Msg msg;
    uint64_t datagram_size;
    uint64_t limit;
  } cases[] = {
      {MsgReject{text}, 1232, 1232},
      {MsgReject{text}, 0, 1232},
      {MsgReject{text}, 1472, 1472},
      {MsgError{text}, 1400, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram_size);
    Pair p = connected_pair();
    p.client.datagram_size = c.datagram_size;
    ctrl_queue_fitted(p.client, c.msg);
    std::vector<uint64_t> pns;
    ASSERT_TRUE(ctrl_send_pending(p.client, 1, pns).ok());
    std::optional<Bytes> d = next_datagram(p.server);
    ASSERT_TRUE(d.has_value());
    EXPECT_LE(d->size(), c.limit);
    EXPECT_GT(d->size(), c.limit - 16) << "no more is cut than needed";
    Result<OpenedPacket> opened = conn_open_packet(p.server, *d);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Result<std::optional<Msg>> got = ctrl_recv(p.server, opened->payload);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    // The row decides which kind arrives, so the text is taken from whichever alternative the
    // variant holds.
    const std::string cut = std::holds_alternative<MsgReject>(**got)
                                ? std::get<MsgReject>(**got).reason
                                : std::get<MsgError>(**got).msg;
    EXPECT_EQ(text.rfind(cut, 0), 0u);
  }
  // Short texts and other kinds pass unchanged.
  EXPECT_EQ(ctrl_fit_message(MsgReject{"block size mismatch"}, 1232),
            Msg(MsgReject{"block size mismatch"}));
  // This text is far longer than the limit, yet a MsgWait is returned whole: cutting applies to
  // reasons and error texts only.
  EXPECT_EQ(ctrl_fit_message(MsgWait{text, 1}, 1232), Msg(MsgWait{text, 1}));
}

// The driver on a real socket and the real clock, against a peer that is gone.
TEST(ConnSendErrorTest, APeerThatIsGoneCostsTheFullWait) {
  Conn c = lone_conn();
  {
    // The socket closes at the end of this block, leaving an address at which nobody answers.
    LaneSocket gone = bound_socket();
    c.peer = checked_local_of(gone);
  }
  ctrl_queue_msg(c, until_file7(1));
  const uint64_t start = clock_now_ns();
  conn_send_error(c, "disk full");
  // The message queued first is never acknowledged, so the call blocks until its deadline. Only a
  // lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(clock_now_ns() - start, kCtrlErrorWaitNs);
  EXPECT_TRUE(c.closing);
  EXPECT_EQ(c.rto, kCtrlErrorRtoNs);
  EXPECT_EQ(c.ctrl_queue.size(), 1u) << "the error waits behind the message in flight";
}

// The driver on a real socket, against a live peer that acknowledges the error.
TEST(ConnSendErrorTest, ALivePeerTakesTheErrorOnceAndAcknowledgesIt) {
  Pair p = connected_pair();
  std::vector<Msg> seen;
  std::atomic<bool> done{false};
  // The wait starts once the peer runs, so a slow thread start does not eat into it.
  std::latch running(1);
  // From here on this thread alone uses p.server and the list, while the main thread uses
  // p.client. The two meet only through the sockets and the done flag.
  std::thread peer([&] {
    RecvPool pool = udp_recv_pool(1, 2048);
    running.count_down();
    const uint64_t deadline = clock_now_ns() + test::kLoopbackLimitNs;
    while (!done && clock_now_ns() < deadline) turn(p.server, pool, &seen);
  });
  running.wait();
  conn_send_error(p.client,
                  "writing the part file: /home/ann/Downloads/x.part: No space left on device");
  // Set after conn_send_error has returned, so the peer keeps answering for as long as the error
  // may need a resend.
  done = true;
  peer.join();
  EXPECT_FALSE(p.client.in_flight.has_value()) << "the acknowledgement came over the socket";
  // Exactly one, even if the error was sent more than once: a repeated sequence number is
  // acknowledged but not delivered again.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            Msg(MsgError{tidy_error_text(
                "writing the part file: /home/ann/Downloads/x.part: No space left on device")}));
}

}  // namespace
}  // namespace tarlume
