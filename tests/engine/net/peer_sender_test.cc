// The test peer's scripted sender, driven by a hand-made receiver on loopback: lanes
// from the engine's handshake, control messages through the engine's channel, and
// acknowledgements written frame by frame so that each case decides what it admits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "engine/net/conn.h"
#include "engine/net/handshake.h"
#include "engine/net/ranges.h"
#include "proto/msg.h"
#include "proto/wire.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using testpeer::CloseWhen;
using testpeer::HashWhen;
using testpeer::SendCounts;
using testpeer::SendScript;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

using test::kMs;
constexpr uint64_t kWait = 10000 * kMs;  // the longest any step may take before failing
constexpr uint64_t kBlock = 1000;        // a block size that leaves a short last block

// The fixture hands this to the peer and Receiver::connect uses it for each handshake, so both
// ends hold the same bytes on every run: 0x5a, 0x5b, 0x58 and so on.
std::array<uint8_t, kSecretLen> sender_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x5a ^ i);
  return s;
}

// Reads the first len bytes as a big-endian number: 01 02 gives 258. The caller must have checked
// that at holds len bytes, and above eight the leading ones are shifted out.
uint64_t be(std::span<const uint8_t> at, size_t len) {
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = v << 8 | at[i];
  return v;
}

// Takes the text between the first colon-and-quote pair and the next quote, so it relies on the
// tag being the first string value in the JSON. In {"x":"hash","y":1} the pair is at 4, the tag
// starts at 6 and ends before the quote at 10.
std::string tag_of(const Msg& m) {
  const std::string json = msg_serialize(m);
  const size_t open = json.find(":\"") + 2;
  return json.substr(open, json.find('"', open) - open);
}

// One receiving lane: the connection and what arrived on it.
struct ClientLane {
  Conn conn;
  RecvPool pool;
  // The packet numbers recorded on this lane; acknowledge() reports them back to the peer.
  AckRanges ranges;
  std::vector<uint8_t> ack_payload;
  // Filled by ctrl_send_pending and emptied by turn() straight after, as the receiver makes no use
  // of the numbers.
  std::vector<uint64_t> sent_pns;
  // Set by a fresh packet or by announce(), and cleared once the acknowledgement has been sent.
  bool owes_ack = false;
  // Data packets that data() accepted, repeated blocks included; dropped and bad ones are not
  // counted.
  uint64_t data_packets = 0;
};

// A receiver of one file from the peer, with knobs for what it admits.
class Receiver {
 public:
  Receiver(const std::vector<uint8_t>& file, uint64_t block) : file_(file), block_(block) {
    // Rounds up, so that a short last block gets its own slot: 300,123 bytes in blocks of 1,000
    // give 301. The block size must not be zero.
    arrivals_.assign((file.size() + block - 1) / block, 0);
    seen_ = arrivals_;
  }

  // Lane 0 (and, for more lanes, the further lanes the peer names).
  ::testing::AssertionResult connect(const UdpPeer& peer, uint64_t lanes) {
    Result<LaneSocket> socket = udp_bind(*SockAddr::parse("127.0.0.1:0"));
    if (!socket.ok()) return ::testing::AssertionFailure() << socket.error().text();
    Result<Handshake> hs = client_handshake(std::move(socket).value(), peer.address(),
                                            sender_secret(), 0, 3000 * kMs, lanes, lanes > 1,
                                            0x0a0b0c0d, std::nullopt);
    if (!hs.ok()) return ::testing::AssertionFailure() << hs.error().text();
    // Lane 0 has to be in place before the loop, which takes the further lanes' size from its
    // connection.
    add(std::move(hs->conn));
    // Starts at 1 because the first id belongs to lane 0, whose handshake is already complete.
    for (size_t i = 1; i < hs->answer.ids.size(); ++i) {
      Result<Conn> more = lane_handshake_thread(LaneRequest{
          peer.address(), sender_secret(), lanes_[0].conn.datagram_size + 28, hs->answer.ids[i]});
      if (!more.ok()) return ::testing::AssertionFailure() << more.error().text();
      add(std::move(more).value());
    }
    return ::testing::AssertionSuccess();
  }

  // Only queues the message on lane 0; it goes out from turn(), so a run_until or run_for has to
  // follow.
  void send(const Msg& m) { ctrl_queue_msg(lanes_[0].conn, m); }

  // Turns the lanes until `done` holds or kWait passes; whether it held.
  bool run_until(const std::function<bool()>& done, uint64_t limit_ns = kWait) {
    const uint64_t deadline = clock_now_ns() + limit_ns;
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // turn, and one met during the last turn still counts.
    while (!done()) {
      if (clock_now_ns() >= deadline) return false;
      turn();
    }
    return true;
  }

  // Turns the lanes for `ns` whatever arrives.
  void run_for(uint64_t ns) {
    // Cases use this to show that something does not happen: the lanes keep receiving and
    // acknowledging, so an unwanted packet or message would be seen.
    const uint64_t end = clock_now_ns() + ns;
    while (clock_now_ns() < end) turn();
  }

  const std::vector<Msg>& msgs() const { return msgs_; }
  // In order of arrival, so that cases can compare the whole conversation and catch an extra or
  // misplaced message.
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const Msg& m : msgs_) out.push_back(tag_of(m));
    return out;
  }
  // Gives a copy of the earliest message of type M, or nothing if none has come; later ones of the
  // same type are ignored.
  template <class M>
  std::optional<M> find() const {
    for (const Msg& m : msgs_) {
      if (const M* found = std::get_if<M>(&m)) return *found;
    }
    return std::nullopt;
  }
  bool has(std::string_view tag) const {
    return std::any_of(msgs_.begin(), msgs_.end(), [&](const Msg& m) { return tag_of(m) == tag; });
  }

  const std::vector<uint32_t>& arrivals() const { return arrivals_; }
  bool all_arrived() const {
    return std::all_of(arrivals_.begin(), arrivals_.end(), [](uint32_t n) { return n > 0; });
  }
  uint64_t bad_packets() const { return bad_; }
  const ClientLane& lane(size_t i) const { return lanes_[i]; }
  // Owes every lane that received anything an acknowledgement, so that a new credit
  // goes out even when nothing new arrives.
  void announce() {
    // A lane without ranges must not owe anything, because acknowledge() reads the front of a list
    // built from them.
    for (ClientLane& lane : lanes_) lane.owes_ack = !lane.ranges.empty();
  }
  // Both parts are needed: a message just given to send() is still in the queue, and one sent but
  // not yet acknowledged is in flight. When neither is left, the peer has taken everything sent to
  // it.
  bool channel_idle() const { return !lanes_[0].conn.in_flight && lanes_[0].conn.ctrl_queue.empty(); }

  // The default, 2^62 - 1, is far beyond any file here. The value is read as each acknowledgement
  // is written, so a change reaches the peer with the next one; announce() makes sure there is a
  // next one.
  uint64_t credit = UINT64_MAX >> 2;  // max_data of every acknowledgement
  // Arrivals of a block left unrecorded (as a receiver that dropped them): the n-th
  // arrival (from 1) of block b is left out while drop(b, n) holds.
  std::function<bool(uint64_t, uint32_t)> drop = [](uint64_t, uint32_t) { return false; };

 private:
  void add(Conn conn) {
    ClientLane lane{std::move(conn), {}, {}, {}, {}, false, 0};
    // Sized from the lane's own connection, since the parameter has been moved from by now.
    lane.pool = udp_recv_pool(lane.conn.socket.gro_segments, lane.conn.datagram_size);
    lanes_.push_back(std::move(lane));
  }

  // One round: receive on every lane, then send what the arrivals made due, then wait if nothing
  // came. Everything the receiver sends after the handshakes leaves from here, so it stays silent
  // between calls.
  void turn() {
    bool any = false;
    // take() stands on the left of the || so that it runs for every lane; the other way round, the
    // first lane with data would keep the later ones from being read.
    for (ClientLane& lane : lanes_) any = take(lane) || any;
    const uint64_t now = clock_now_ns();
    for (ClientLane& lane : lanes_) {
      // A failed send leaves owes_ack set, so the next turn tries again.
      if (lane.owes_ack) acknowledge(lane, now);
      (void)ctrl_send_pending(lane.conn, now, lane.sent_pns);
      lane.sent_pns.clear();
    }
    // Keeps an idle loop from spinning. The wait watches lane 0 alone but lasts at most 1 ms, so
    // data on another lane is picked up by the next turn soon after.
    if (!any) (void)udp_wait_readable(lanes_[0].conn.socket, kMs);
  }

  // Takes one receive's worth, which may hold several datagrams. An error counts as nothing
  // received, and a case then fails through its run_until limit.
  bool take(ClientLane& lane) {
    const Result<size_t> got = udp_recv(lane.conn.socket, lane.pool);
    if (!got.ok() || *got == 0) return false;
    for_each_datagram(lane.pool, [&](std::span<uint8_t> datagram) { one(lane, datagram); });
    return true;
  }

  void one(ClientLane& lane, std::span<uint8_t> datagram) {
    // Read before the datagram goes to conn_open_packet as a writable span; data() checks it after
    // the packet is open. The size test keeps the index in bounds.
    const uint8_t flag = datagram.size() > 1 ? datagram[1] : 0;
    Result<OpenedPacket> packet = conn_open_packet(lane.conn, datagram);
    if (!packet.ok()) {
      // Answers to the other hello sizes may still come in; they are no fault.
      if (datagram.size() > 0 && (datagram[0] & 0x0f) != uint8_t(PacketType::HelloAnswer)) ++bad_;
      return;
    }
    if (packet->type == PacketType::Data) {
      // Returning here skips record_packet, so the packet number is never acknowledged and the
      // peer has to treat the block as lost. This is how drop takes effect.
      if (!data(packet->payload, flag)) return;
      ++lane.data_packets;
    } else if (packet->type == PacketType::Control) {
      // A packet that yields no message, or that ctrl_recv refuses, is still recorded below and so
      // acknowledged.
      Result<std::optional<Msg>> m = ctrl_recv(lane.conn, packet->payload);
      if (m.ok() && *m) msgs_.push_back(std::move(**m));
    }
    // Reached by control packets, accepted data and any other type that opened. A repeated packet
    // number is not fresh and causes no new acknowledgement.
    if (record_packet(lane.ranges, packet->pn).fresh) lane.owes_ack = true;
  }

  // Checks a data packet against the file; false when it is to be left unrecorded.
  bool data(std::span<const uint8_t> payload, uint8_t flag) {
    // The size test comes first, because the reads here and below need 16 bytes: the block number
    // is in bytes 8 to 15 and the file's content starts at 16.
    if (payload.size() < 16 || flag != 1 || be(payload, 4) != 0) {
      ++bad_;
      return false;
    }
    const uint64_t block = be(payload.subspan(8), 8);
    const std::span<const uint8_t> bytes = payload.subspan(16);
    const uint64_t offset = block * block_;
    // The block number is checked first, so that the subtraction cannot wrap and the comparison
    // stays inside the file. For block 300 of 300,123 bytes the offset is 300,000 and the only
    // length accepted is min(1000, 123) = 123.
    if (block >= arrivals_.size() || bytes.size() != std::min(block_, file_.size() - offset) ||
        std::memcmp(bytes.data(), file_.data() + offset, bytes.size()) != 0) {
      ++bad_;
      return false;
    }
    // seen_ is raised before the call, so drop gets 1 for the first arrival. If it refuses the
    // first two of a block, the third is recorded, leaving seen_ at 3 and arrivals_ at 1.
    if (drop(block, ++seen_[block])) return false;
    ++arrivals_[block];
    return true;
  }

  // Needs at least one recorded range, which both setters of owes_ack ensure.
  void acknowledge(ClientLane& lane, uint64_t now) {
    std::vector<PnRange> newest;
    const std::vector<PnRange> held = lane.ranges.ranges();
    // The ranges are walked from the back so that the newest lead and the front one ends at the
    // largest packet number. At most kAckMaxRanges + 1 are taken; older ones are left out.
    for (auto it = held.rbegin(); it != held.rend() && newest.size() <= kAckMaxRanges; ++it) newest.push_back(*it);
    AckFields fields;
    fields.largest = newest.front().end;
    // Microseconds cut to 32 bits, so the value wraps about every 71.6 minutes.
    fields.recv_clock_us = static_cast<uint32_t>(now / 1000);
    fields.max_data = credit;
    ack_frame_write(fields, newest, lane.conn.datagram_size, lane.ack_payload);
    if (conn_send_packet(lane.conn, PacketType::Ack, lane.ack_payload, now).ok()) {
      lane.owes_ack = false;
    }
  }

  // A reference, not a copy: the vector must outlive the receiver and keep its contents, as each
  // data packet is compared with it.
  const std::vector<uint8_t>& file_;
  const uint64_t block_;
  std::vector<ClientLane> lanes_;
  std::vector<Msg> msgs_;
  std::vector<uint32_t> arrivals_;  // recorded arrivals per block
  std::vector<uint32_t> seen_;      // every arrival per block, dropped ones too
  uint64_t bad_ = 0;
};

class PeerSenderTest : public ::testing::Test {
 protected:
  // A peer sending `size` bytes under `script` (path and block filled in).
  std::unique_ptr<UdpPeer> start(SendScript script, uint64_t size = 300 * kBlock + 123) {
    // Replaces file_ and, below, source.bin, so a receiver from an earlier call must be gone by
    // now: it still refers to file_.
    file_ = test::random_bytes(size, size);
    path_ = scratch_.path() / "source.bin";
    test::write_file(path_, file_);
    script.path = path_.string();
    // A script that names its own block size keeps it, but connect() below builds its receiver for
    // kBlock.
    if (!script.block) script.block = static_cast<uint32_t>(kBlock);
    UdpPeerOptions options;
    options.secret = sender_secret();
    options.send = std::move(script);
    return test::start_test_peer(std::move(options));
  }

  // The receiver, connected, with the offer in hand.
  std::unique_ptr<Receiver> connect(const UdpPeer& peer, uint64_t lanes = 1) {
    auto r = std::make_unique<Receiver>(file_, kBlock);
    EXPECT_TRUE(r->connect(peer, lanes));
    // The offer is awaited here, so it is already the first entry in tags() when a case begins.
    EXPECT_TRUE(r->run_until([&] { return r->has("offer"); })) << "no offer";
    return r;
  }

  // The pairs in have are inclusive block ranges that the receiver claims to hold: {0, 9} stands
  // for ten blocks.
  MsgAccept accept(uint64_t max_data = UINT64_MAX >> 2, PairList have = {}) const {
    return MsgAccept{0, max_data, std::move(have)};
  }

  // Rounded up as in the receiver: the default 300,123 bytes make 301 blocks, numbered 0 to 300.
  uint64_t blocks() const { return (file_.size() + kBlock - 1) / kBlock; }

  test::ScratchDir scratch_;
  std::filesystem::path path_;
  std::vector<uint8_t> file_;
};

TEST_F(PeerSenderTest, OffersThenDeliversEveryBlockIntactAndClosesAfterDone) {
  SendScript script;
  script.name = "payload.bin";
  script.mode = 0640;
  script.mtime = 1700000000;
  std::unique_ptr<UdpPeer> peer = start(script);
  ASSERT_TRUE(peer);
  std::unique_ptr<Receiver> r = connect(*peer);

  const MsgOffer offer = r->find<MsgOffer>().value();
  EXPECT_EQ(offer, (MsgOffer{0, "payload.bin", file_.size(), kBlock, false, 0640, 1700000000,
                             true, false, 0}));
  r->send(accept());
  ASSERT_TRUE(r->run_until([&] { return r->all_arrived() && r->has("hash"); }));
  EXPECT_EQ(r->bad_packets(), 0u);
  EXPECT_EQ(r->find<MsgHash>(), (MsgHash{file_.size(), test::b3_hex(file_)}));
  // The Hash came without a Done, but the Close has to wait for ours.
  EXPECT_FALSE(r->has("close"));

  r->send(MsgDone{file_.size(), test::b3_hex(file_), true, 0, 0.0, 0, 0.0});
  ASSERT_TRUE(r->run_until([&] { return r->has("close"); }));
  EXPECT_EQ(r->find<MsgClose>(), (MsgClose{true, std::nullopt, true}));
  EXPECT_EQ(r->tags(), (std::vector<std::string>{"offer", "hash", "close"}));

  // Waits for the session to end before reading, so that the counts are final and include the
  // Close.
  const SendCounts counts = peer->send_counts_when_closed(kWait);
  EXPECT_EQ(counts.blocks_sent, blocks());
  EXPECT_EQ(counts.blocks_skipped, 0u);
  EXPECT_GE(counts.bytes_sent, file_.size());
  EXPECT_TRUE(counts.all_acked);
  EXPECT_TRUE(counts.done_seen);
  EXPECT_TRUE(counts.close_sent);
}

TEST_F(PeerSenderTest, ResendsBlocksThatStayUnacknowledged) {
  std::unique_ptr<UdpPeer> peer = start({});
  ASSERT_TRUE(peer);
  std::unique_ptr<Receiver> r = connect(*peer);
  // The first two arrivals of block 5, and the first of block 200 and of the short
  // last block, are dropped as a receiver without room would drop them.
  const uint64_t last = blocks() - 1;
  r->drop = [last](uint64_t b, uint32_t nth) {
    return (b == 5 && nth <= 2) || ((b == 200 || b == last) && nth == 1);
  };
  r->send(accept());
  ASSERT_TRUE(r->run_until([&] { return r->all_arrived() && r->has("hash"); }))
      << testing::PrintToString(r->arrivals());
  EXPECT_EQ(r->bad_packets(), 0u);
  const SendCounts counts = peer->send_counts();
  // Each block counts once here however often it was repeated; repeats go into blocks_resent.
  EXPECT_EQ(counts.blocks_sent, blocks());
  // Four arrivals were dropped, two of block 5 and one each of blocks 200 and 300, and each called
  // for another send. Real loss on loopback may add more, hence a lower bound.
  EXPECT_GE(counts.blocks_resent, 4u);
  EXPECT_TRUE(counts.all_acked);
}

TEST_F(PeerSenderTest, SkipsTheBlocksTheReceiverHolds) {
  std::unique_ptr<UdpPeer> peer = start({});
  ASSERT_TRUE(peer);
  std::unique_ptr<Receiver> r = connect(*peer);
  // The last range runs past the end on purpose: the file stops at block 300, so just 51 of its
  // blocks exist.
  r->send(accept(UINT64_MAX >> 2, {{0, 9}, {100, 100}, {250, 400}}));
  // The held blocks count as acknowledged: the Hash follows the others alone.
  ASSERT_TRUE(r->run_until([&] { return r->has("hash"); }));
  for (uint64_t b = 0; b < blocks(); ++b) {
    const bool held = b <= 9 || b == 100 || b >= 250;
    EXPECT_EQ(r->arrivals()[b] != 0, !held) << "block " << b;
  }
  const SendCounts counts = peer->send_counts();
  // 10 + 1 + 51 = 62 skipped, which leaves 239 of the 301 to send.
  EXPECT_EQ(counts.blocks_skipped, 10u + 1 + (blocks() - 250));
  EXPECT_EQ(counts.blocks_sent, blocks() - counts.blocks_skipped);
}

TEST_F(PeerSenderTest, GivesUpOnAQuietReceiverAndCountsTheNewestSession) {
  std::unique_ptr<UdpPeer> peer = start({});
  ASSERT_TRUE(peer);
  {
    std::unique_ptr<Receiver> first = connect(*peer);
    first->send(accept());
    // Leaving this scope destroys the receiver, and with it every acknowledgement the sender could
    // still hope for.
    ASSERT_TRUE(first->run_until([&] { return first->arrivals()[100] != 0; }));
  }
  // The first receiver is gone mid-file: after 3 s of quiet the sender stops.
  EXPECT_TRUE(peer->send_counts_when_closed(kWait).gave_up);

  // A second receiver holds the first half: the counts are its session's alone.
  std::unique_ptr<Receiver> second = connect(*peer);
  // A new session starts with fresh counts, so the first one's gave_up no longer shows.
  EXPECT_FALSE(peer->send_counts().gave_up);
  second->send(accept(UINT64_MAX >> 2, {{0, 149}}));
  ASSERT_TRUE(second->run_until([&] { return second->has("hash"); }));
  const SendCounts counts = peer->send_counts();
  // Blocks 0 to 149 are 150 skipped, and the other 151 are sent; nothing from the first session is
  // added.
  EXPECT_EQ(counts.blocks_skipped, 150u);
  EXPECT_EQ(counts.blocks_sent, blocks() - 150);
  EXPECT_TRUE(std::none_of(second->arrivals().begin(), second->arrivals().begin() + 150,
                           [](uint32_t n) { return n > 0; }));
}

TEST_F(PeerSenderTest, KeepsWithinTheCreditUnlessScriptedPastIt) {
  struct Row {
    bool past_window;
    bool beyond_expected;
  };
  for (const Row row : {Row{false, false}, Row{true, true}}) {
    SCOPED_TRACE(row.past_window ? "past the window" : "within the window");
    SendScript script;
    script.past_window = row.past_window;
    std::unique_ptr<UdpPeer> peer = start(script);
    ASSERT_TRUE(peer);
    std::unique_ptr<Receiver> r = connect(*peer);
    // The limit is set both for the acknowledgements from here on and in the Accept, or one would
    // undo the other. 40,000 bytes cover blocks 0 to 39.
    r->credit = 40 * kBlock;
    r->send(accept(40 * kBlock));
    ASSERT_TRUE(r->run_until([&] {
      return std::all_of(r->arrivals().begin(), r->arrivals().begin() + 40,
                         [](uint32_t n) { return n > 0; });
    }));
    // Time for a block past the limit to show up, or for its absence to mean something.
    r->run_for(100 * kMs);
    const bool beyond = std::any_of(r->arrivals().begin() + 40, r->arrivals().end(),
                                    [](uint32_t n) { return n > 0; });
    EXPECT_EQ(beyond, row.beyond_expected);
    // More credit in the acknowledgements lets the rest go.
    r->credit = UINT64_MAX >> 2;
    // A sender held at its limit sends no data, so nothing fresh would prompt an acknowledgement;
    // without this the new credit might never go out.
    r->announce();
    ASSERT_TRUE(r->run_until([&] { return r->all_arrived(); }));
  }
}

TEST_F(PeerSenderTest, StopsAtTheUntilBlockWhenHonouringIt) {
  for (const bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "honoured" : "ignored");
    SendScript script;
    script.honour_until = honour;
    std::unique_ptr<UdpPeer> peer = start(script);
    ASSERT_TRUE(peer);
    std::unique_ptr<Receiver> r = connect(*peer);
    // Credit for 20 blocks holds the data back until the Until is delivered.
    r->credit = 20 * kBlock;
    r->send(accept(20 * kBlock));
    r->send(MsgUntil{0, 120});
    // An idle channel means the Until has been delivered. Raising the credit earlier could let
    // blocks past 120 go before the sender knew of the stop.
    ASSERT_TRUE(r->run_until([&] { return r->channel_idle(); }));
    r->credit = UINT64_MAX >> 2;
    r->announce();
    ASSERT_TRUE(r->run_until([&] {
      return std::all_of(r->arrivals().begin(), r->arrivals().begin() + 120,
                         [](uint32_t n) { return n > 0; }) &&
             (!honour || r->has("hash"));
    }));
    if (honour) {
      r->run_for(50 * kMs);
      EXPECT_TRUE(std::none_of(r->arrivals().begin() + 120, r->arrivals().end(),
                               [](uint32_t n) { return n > 0; }));
      // The stop is exclusive: blocks 0 to 119 are sent and the other 181 of 301 count as skipped.
      EXPECT_EQ(peer->send_counts().blocks_skipped, blocks() - 120);
    } else {
      // With the Until ignored, the end of the file is still reached.
      EXPECT_TRUE(r->run_until([&] { return r->all_arrived(); }));
    }
  }
}

TEST_F(PeerSenderTest, SendsHashAndCloseWhenTheScriptSays) {
  // As long as a real BLAKE3 digest in hex, so it differs in value and not in form.
  const std::string wrong(64, '0');
  struct Row {
    const char* name;
    HashWhen hash;
    CloseWhen close_when;
    std::optional<bool> close_ok;
    std::optional<std::string> blake3;
    bool committed;                    // what the receiver's Done says
    std::vector<std::string> before;  // the messages once all arrived, before our Done
    std::vector<std::string> after;   // the messages once the Done was delivered
    std::optional<MsgClose> close;
  };
  const std::vector<Row> rows = {
      {"usual", HashWhen::AllAcked, CloseWhen::AfterDone, {}, {}, true,
       {"offer", "hash"}, {"offer", "hash", "close"}, MsgClose{true, std::nullopt, true}},
      {"early hash", HashWhen::WithOffer, CloseWhen::AfterDone, {}, {}, true,
       {"offer", "hash"}, {"offer", "hash", "close"}, MsgClose{true, std::nullopt, true}},
      {"late hash", HashWhen::AfterDone, CloseWhen::AfterDone, {}, {}, false,
       {"offer"}, {"offer", "hash", "close"}, MsgClose{true, std::nullopt, true}},
      {"no hash", HashWhen::Never, CloseWhen::AfterDone, {}, {}, false,
       {"offer"}, {"offer", "close"}, MsgClose{true, std::nullopt, false}},
      {"wrong hash", HashWhen::AllAcked, CloseWhen::AfterDone, {}, wrong, false,
       {"offer", "hash"}, {"offer", "hash", "close"}, MsgClose{false, std::nullopt, false}},
      {"scripted refusal", HashWhen::AllAcked, CloseWhen::AfterDone, false, {}, true,
       {"offer", "hash"}, {"offer", "hash", "close"}, MsgClose{false, std::nullopt, false}},
      {"close before done", HashWhen::AllAcked, CloseWhen::BeforeDone, {}, {}, true,
       {"offer", "hash", "close"}, {"offer", "hash", "close"}, MsgClose{true, std::nullopt, false}},
      {"never closes", HashWhen::AllAcked, CloseWhen::Never, {}, {}, true,
       {"offer", "hash"}, {"offer", "hash"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SendScript script;
    script.hash_when = row.hash;
    script.close_when = row.close_when;
    script.close_ok = row.close_ok;
    script.blake3 = row.blake3;
    std::unique_ptr<UdpPeer> peer = start(script, 20 * kBlock);
    ASSERT_TRUE(peer);
    std::unique_ptr<Receiver> r = connect(*peer);
    r->send(accept());
    // Compares the whole list, so a message that is missing, extra or out of order fails the row.
    ASSERT_TRUE(r->run_until([&] { return r->all_arrived() && r->tags() == row.before; }))
        << testing::PrintToString(r->tags());
    // Gives a Hash or Close sent too early the time to arrive before the lists are compared again.
    r->run_for(50 * kMs);
    EXPECT_EQ(r->tags(), row.before);
    r->send(MsgDone{file_.size(), test::b3_hex(file_), row.committed, 0, 0.0, 0, 0.0});
    // Where before and after are equal, the tags match at once, so the idle channel is what proves
    // the Done was delivered.
    ASSERT_TRUE(r->run_until([&] { return r->channel_idle() && r->tags() == row.after; }))
        << testing::PrintToString(r->tags());
    r->run_for(50 * kMs);
    EXPECT_EQ(r->tags(), row.after);
    EXPECT_EQ(r->find<MsgClose>(), row.close);
    // The row without a Hash has nothing to compare; the others expect the scripted digest, or the
    // file's own where none is scripted.
    if (const std::optional<MsgHash> hash = r->find<MsgHash>()) {
      EXPECT_EQ(hash->blake3, row.blake3.value_or(test::b3_hex(file_)));
    }
  }
}

TEST_F(PeerSenderTest, WithoutASizeTellsTheEndOnceAllWasSent) {
  SendScript script;
  script.send_size = false;
  std::unique_ptr<UdpPeer> peer = start(script, 30 * kBlock);
  ASSERT_TRUE(peer);
  std::unique_ptr<Receiver> r = connect(*peer);
  EXPECT_EQ(r->find<MsgOffer>()->size, std::nullopt);
  r->send(accept());
  ASSERT_TRUE(r->run_until([&] { return r->all_arrived() && r->has("hash"); }));
  // The Eof carries the block count and the byte count, 30 and 30,000, which the offer left open.
  EXPECT_EQ(r->find<MsgEof>(), (MsgEof{30, 30 * kBlock}));
  EXPECT_EQ(r->tags(), (std::vector<std::string>{"offer", "eof", "hash"}));
}

TEST_F(PeerSenderTest, RefusesFailsOrFallsSilentInsteadOfSending) {
  struct Row {
    const char* name;
    std::optional<std::string> reject;
    std::optional<std::string> error;
    bool silent;
    std::vector<std::string> tags;
    bool gave_up;
  };
  const std::vector<Row> rows = {
      {"reject", "no such file", {}, false, {"reject"}, true},
      {"error", {}, "disk on fire", false, {"offer", "error"}, true},
      {"silent", {}, {}, true, {"offer"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SendScript script;
    script.reject_text = row.reject;
    script.error_text = row.error;
    script.silent = row.silent;
    std::unique_ptr<UdpPeer> peer = start(script, 20 * kBlock);
    ASSERT_TRUE(peer);
    // Built by hand because the fixture's connect() waits for an offer, and the rejecting peer
    // never sends one.
    auto r = std::make_unique<Receiver>(file_, kBlock);
    ASSERT_TRUE(r->connect(*peer, 1));
    ASSERT_TRUE(r->run_until([&] { return !r->msgs().empty(); }));
    // Only a peer that made an offer gets an Accept, so in the reject row nothing is queued and
    // the channel is idle from the start.
    if (r->has("offer")) r->send(accept());
    r->run_for(150 * kMs);
    EXPECT_EQ(r->tags(), row.tags);
    EXPECT_EQ(r->lane(0).data_packets, 0u);
    // A silent sender leaves the Accept unacknowledged.
    EXPECT_EQ(r->channel_idle(), !row.silent);
    EXPECT_EQ(peer->send_counts().gave_up, row.gave_up);
    if (row.reject) {
      EXPECT_EQ(r->find<MsgReject>()->reason, *row.reject);
    }
    if (row.error) {
      EXPECT_EQ(r->find<MsgError>()->msg, *row.error);
    }
  }
}

TEST_F(PeerSenderTest, SpreadsTheBlocksOverEveryLaneOfTheSession) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "data at once" : "usual start");
    SendScript script;
    script.data_at_once = at_once;
    // However late the further lanes' threads start, lane 0 waits for them after its
    // first chunk.
    script.spread_first = true;
    // Paced, so that the one receiving thread loses little.
    script.rate = 1e6;
    std::unique_ptr<UdpPeer> peer = start(script, 1000 * kBlock);
    ASSERT_TRUE(peer);
    std::unique_ptr<Receiver> r = connect(*peer, 3);
    r->send(accept());
    ASSERT_TRUE(r->run_until([&] { return r->all_arrived() && r->has("hash"); }))
        << "data packets per lane " << r->lane(0).data_packets << ", " << r->lane(1).data_packets << ", "
        << r->lane(2).data_packets << "; blocks sent " << peer->send_counts().blocks_sent << ", resent "
        << peer->send_counts().blocks_resent << ", given up " << peer->send_counts().gave_up;
    EXPECT_EQ(r->bad_packets(), 0u);
    // One packet is enough: how evenly the lanes share the blocks is left open.
    for (size_t i = 0; i < 3; ++i) EXPECT_GT(r->lane(i).data_packets, 0u) << "lane " << i;
  }
}

TEST_F(PeerSenderTest, OffersLane0DatagramSizeLessTheDataOverheadByDefault) {
  SendScript script;
  // The peer is started by hand in this case, since the fixture's start() would fill in kBlock for
  // the missing size.
  script.block.reset();
  file_ = test::random_bytes(4096, 9);
  path_ = scratch_.path() / "small.bin";
  test::write_file(path_, file_);
  script.path = path_.string();
  UdpPeerOptions options;
  options.secret = sender_secret();
  options.send = script;
  Result<std::unique_ptr<UdpPeer>> peer = UdpPeer::start(std::move(options));
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  // The block size of 1 is never put to use: no Accept is sent, and the case ends with the offer.
  Receiver r(file_, 1);
  ASSERT_TRUE(r.connect(**peer, 1));
  ASSERT_TRUE(r.run_until([&] { return r.has("offer"); }));
  // With a datagram size of 1,400, for example, the offered block would be 1,352 bytes.
  EXPECT_EQ(r.find<MsgOffer>()->block, r.lane(0).conn.datagram_size - 48);
}

TEST_F(PeerSenderTest, AMissingFileFailsToStart) {
  SendScript script;
  script.path = (scratch_.path() / "missing.bin").string();
  UdpPeerOptions options;
  options.send = script;
  Result<std::unique_ptr<UdpPeer>> peer = UdpPeer::start(std::move(options));
  // The file is opened while starting, so the failure shows here, before any receiver connects.
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().text(), "cannot open the file to send " + script.path +
                                     ": No such file or directory");
}

TEST(PeerFeaturesTest, AnswersAnnounceTheScriptedFeatureWords) {
  struct Row {
    // Unset and empty differ: unset gives the peer's three default words, while an empty list
    // announces none.
    std::optional<std::vector<std::string>> features;
    std::vector<std::string> seen;
  };
  const std::vector<Row> rows = {
      {std::nullopt, {"pace", "until", "checkprog"}},
      {std::vector<std::string>{}, {}},
      {std::vector<std::string>{"until", "x\"y"}, {"until", "x\"y"}},
  };
  for (const Row& row : rows) {
    UdpPeerOptions options;
    options.secret = sender_secret();
    options.features = row.features;
    Result<std::unique_ptr<UdpPeer>> peer = UdpPeer::start(std::move(options));
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    Result<LaneSocket> socket = udp_bind(*SockAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(socket.ok());
    Result<Handshake> hs = client_handshake(std::move(socket).value(), (*peer)->address(),
                                            sender_secret(), 0, 3000 * kMs, 1, false, 7, std::nullopt);
    ASSERT_TRUE(hs.ok()) << hs.error().text();
    // Order and spelling must both survive the handshake, including the word with a quote inside
    // it.
    EXPECT_EQ(hs->conn.peer_features, row.seen);
  }
}

}  // namespace
}  // namespace tarlume
