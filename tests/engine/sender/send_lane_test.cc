// A sender lane driven by hand on real loopback sockets: the lane's Conn and a peer
// Conn of the same session master on a second socket, so that the test reads and opens
// what the lane sent and answers with acknowledgements and control messages. Times are
// the test's: the step functions take them, and the batches read a clock the test sets.
#include "engine/sender/send_lane.h"
#include "engine/sender/send_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/report/progress_line.h"
#include "proto/crypto.h"
#include "proto/peer_error.h"
#include "proto/wire.h"
#include "base/clock.h"
#include "base/thread.h"
#include "tests/support/alloc_count.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/threads.h"

namespace tarlume::test {
// Named, not anonymous: the test files of a program share unity units.
namespace send_lane_rig {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kRigSec = 1'000'000'000;
constexpr uint64_t kRigT0 = 1000 * kRigSec;
constexpr uint32_t kRigConnId = 0x0a0b0c0d;
constexpr uint64_t kRigBlock = 1424;  // 1,472-byte packets
constexpr uint64_t kChunkBytes = CHUNK_BLOCKS * kRigBlock;

Prk rig_master() {
  Prk m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0x40 + i);
  return m;
}

LaneSocket rig_socket() {
  Result<LaneSocket> s = udp_bind(*SockAddr::parse("127.0.0.1:0"));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

// The payload's byte at `offset`: it differs from those a block, a chunk or a word
// away, and costs no memory for payloads of many chunks.
uint8_t payload_byte(uint64_t offset) {
  uint32_t x = static_cast<uint32_t>(offset) * 2654435761u;
  x ^= x >> 15;
  return static_cast<uint8_t>(x);
}

void fill_payload(uint64_t offset, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = payload_byte(offset + i);
}

// Whether `bytes` are the payload's at `offset`.
bool payload_at(uint64_t offset, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != payload_byte(offset + i)) return false;
  }
  return true;
}

// What the chunk stream was asked.
struct ChunkLog {
  uint64_t handed = 0;  // chunks given out
  uint64_t reads_in_hand = 0;
  uint64_t reads_from_disk = 0;
  uint64_t not_ready = 0;  // answers of "nothing yet" still to give before the next chunk
};

// Chunks of a payload made up in memory (payload_byte), in an order of the test's
// choosing, each (first block, block count).
class MemoryChunks final : public ChunkStream {
 public:
  MemoryChunks(uint64_t payload_size, uint64_t block_size, std::vector<std::pair<uint64_t, uint64_t>> plan,
               std::shared_ptr<ChunkLog> log)
      : size_(payload_size), block_size_(block_size), plan_(std::move(plan)), log_(std::move(log)) {}

  NextChunk next_chunk() override {
    if (log_->not_ready > 0) {
      --log_->not_ready;
      return NextChunk::not_ready();
    }
    if (next_ == plan_.size()) {
      in_hand_.reset();
      return NextChunk::finished();
    }
    in_hand_ = plan_[next_++];
    ++log_->handed;
    return NextChunk::chunk(in_hand_->first, in_hand_->second);
  }
  Status read_in_hand(uint64_t offset, std::span<uint8_t> out) const override {
    if (!in_hand_) return Error::msg("no chunk in hand for byte " + std::to_string(offset));
    const uint64_t start = in_hand_->first * block_size_;
    const uint64_t end = std::min((in_hand_->first + in_hand_->second) * block_size_, size_);
    if (offset < start || offset + out.size() > end) {
      return Error::msg("byte " + std::to_string(offset) + " is outside the chunk in hand");
    }
    ++log_->reads_in_hand;
    fill_payload(offset, out);
    return {};
  }
  Status read_from_disk(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset + out.size() > size_) return Error::msg("read failed at byte " + std::to_string(offset));
    ++log_->reads_from_disk;
    fill_payload(offset, out);
    return {};
  }

 private:
  uint64_t size_;
  uint64_t block_size_;
  std::vector<std::pair<uint64_t, uint64_t>> plan_;
  size_t next_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> in_hand_;
  std::shared_ptr<ChunkLog> log_;
};

// The chunks of a payload in order.
std::vector<std::pair<uint64_t, uint64_t>> chunks_in_order(uint64_t size, uint64_t block_size) {
  std::vector<std::pair<uint64_t, uint64_t>> plan;
  const uint64_t blocks = (size + block_size - 1) / block_size;
  for (uint64_t first = 0; first < blocks; first += CHUNK_BLOCKS) {
    plan.emplace_back(first, std::min<uint64_t>(CHUNK_BLOCKS, blocks - first));
  }
  return plan;
}

struct RigOptions {
  uint64_t payload_size = 20 * kRigBlock;
  uint64_t lane_index = 0;
  uint64_t lanes = 1;
  double rate = 1e9;  // bytes per second, the fixed policy's
  bool fixed = true;
  uint64_t gso_limit = 64;
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> plan;  // chunks in order when absent
  uint64_t credit = uint64_t{1} << 40;
  bool accepted = true;
  uint64_t t0 = kRigT0;  // the lane's creation time

  RigOptions& size(uint64_t bytes) { return payload_size = bytes, *this; }
  RigOptions& lane(uint64_t index, uint64_t count) { return lane_index = index, lanes = count, *this; }
  RigOptions& at(double bytes_per_second) { return rate = bytes_per_second, *this; }
  RigOptions& automatic() { return fixed = false, *this; }
  RigOptions& offload(uint64_t limit) { return gso_limit = limit, *this; }
  RigOptions& chunks(std::vector<std::pair<uint64_t, uint64_t>> p) { return plan = std::move(p), *this; }
  RigOptions& credit_of(uint64_t bytes) { return credit = bytes, *this; }
  RigOptions& not_accepted() { return accepted = false, *this; }
  RigOptions& created_at(uint64_t now) { return t0 = now, *this; }
};

SendLaneSettings rig_settings(const RigOptions& o) {
  SendLaneSettings s;
  s.controller.max_rate = o.rate;
  s.controller.min_rate = o.rate / 2;
  s.controller.start_rate = o.rate;
  s.controller.policy = o.fixed ? RatePolicy::Fixed : RatePolicy::Auto;
  s.fixed = o.fixed;
  s.gso_limit = o.gso_limit;
  return s;
}

// What the peer read back of one data packet.
struct SeenData {
  uint64_t size = 0;  // the datagram's
  uint64_t pn = 0;
  uint32_t reserved = 0;
  uint32_t send_clock_us = 0;
  uint64_t block = 0;
  Bytes bytes;
};

struct Rig {
  explicit Rig(RigOptions o = {})
      : options(o),
        log(std::make_shared<ChunkLog>()),
        group(std::make_shared<SendLaneGroup>(o.lanes, kRigBlock, o.payload_size)),
        peer(make_peer()),
        lane(o.lane_index, group,
             Conn(rig_master(), Direction::ClientToServer, std::move(*lane_socket), peer_addr, kRigConnId),
             std::make_unique<MemoryChunks>(o.payload_size, kRigBlock, o.plan ? *o.plan : chunks_in_order(o.payload_size, kRigBlock), log),
             rig_settings(o), o.lanes, o.t0) {
    clock.set_now_ns(o.t0);
    lane.conn.datagram_size = kRigBlock + kDataPacketOverhead;
    lane.conn.last_recv_ns = o.t0;
    lane.conn.last_send_ns = o.t0;
    peer.datagram_size = lane.conn.datagram_size;
    send_lane_start(lane, lane_pool, o.t0);
    peer_pool = udp_recv_pool(peer.socket.gro_segments, 1500);
    group->credit = o.credit;
    group->accepted = o.accepted;
  }

  // Binds both sockets; the lane's waits in lane_socket for the lane's Conn, made next.
  Conn make_peer() {
    lane_socket.emplace(rig_socket());
    LaneSocket b = rig_socket();
    peer_addr = *udp_local_addr(b);
    return Conn(rig_master(), Direction::ServerToClient, std::move(b), *udp_local_addr(*lane_socket), kRigConnId);
  }

  // One call of send_batches at `now` (the clock reads it too).
  Status batches(uint64_t now) {
    clock.set_now_ns(now);
    return send_batches(lane, now, clock.clock());
  }

  // The next `count` datagrams the peer receives (fewer if they do not come), opened;
  // coalesced receives are split at their stride.
  std::vector<SeenData> peer_read(size_t count) {
    std::vector<SeenData> seen;
    for (int waits = 0; seen.size() < count && waits < 100; ++waits) {
      if (!udp_wait_readable(peer.socket, 5 * kRigSec)) break;
      Result<size_t> got = udp_recv(peer.socket, peer_pool);
      if (!got.ok()) break;
      for_each_datagram(peer_pool, [&](std::span<uint8_t> d) {
        Result<OpenedPacket> opened = conn_open_packet(peer, d);
        EXPECT_TRUE(opened.ok()) << opened.error().text();
        if (!opened.ok() || opened->type != PacketType::Data) return;
        const std::span<const uint8_t> p = opened->payload;
        SeenData s{d.size(), opened->pn, load_be32(p.data()), load_be32(p.data() + 4), load_be64(p.data() + 8),
                   Bytes(p.begin() + 16, p.end())};
        seen.push_back(std::move(s));
      });
    }
    return seen;
  }

  // Whatever the lane's socket holds, through the intake at `now` (as lane 0 with `ctx`).
  size_t lane_receive(uint64_t now, SendContext* ctx = nullptr) {
    size_t n = 0;
    if (!udp_wait_readable(lane.conn.socket, 5 * kRigSec)) return 0;
    Result<size_t> got = udp_recv(lane.conn.socket, lane_pool);
    if (!got.ok()) return 0;
    for_each_datagram(lane_pool, [&](std::span<uint8_t> d) {
      send_intake(lane, ctx, d, now);
      ++n;
    });
    return n;
  }

  // An acknowledgement from the peer, through the sockets, taken at `now`.
  void ack(uint64_t largest, std::vector<PnRange> newest_first, uint64_t now, uint32_t recv_clock_us = 0) {
    peer_ack(largest, newest_first, now, recv_clock_us);
    ASSERT_EQ(lane_receive(now), 1u);
  }

  // The peer's side of ack: the acknowledgement sent, not yet taken.
  void peer_ack(uint64_t largest, std::span<const PnRange> newest_first, uint64_t now, uint32_t recv_clock_us = 0) {
    AckFields f;
    f.largest = largest;
    f.recv_clock_us = recv_clock_us == 0 ? static_cast<uint32_t>(now / 1000) : recv_clock_us;
    f.max_data = options.credit;
    ack_frame_write(f, newest_first, peer.datagram_size, ack_out);
    ASSERT_TRUE(conn_send_packet(peer, PacketType::Ack, ack_out, now).ok());
  }

  // A control message from the peer, through the sockets, taken at `now`.
  void control(const Msg& msg, uint64_t now, SendContext* ctx = nullptr) {
    ctrl_queue_msg(peer, msg);
    std::vector<uint64_t> pns;
    ASSERT_TRUE(ctrl_send_pending(peer, now, pns).ok());
    ASSERT_EQ(pns.size(), 1u);
    ASSERT_EQ(lane_receive(now, ctx), 1u);
  }

  // Packet `pn` of `type` sealed by the peer, made by hand so that the test picks the
  // number (send_intake opens it in place: each delivery takes a copy).
  Bytes sealed(PacketType type, uint64_t pn, std::span<const uint8_t> body = {}) {
    Bytes d(kHeaderLen + body.size() + kTagLen, 0);
    header_encode(type, 1, kRigConnId, pn, d);
    if (!body.empty()) std::memcpy(d.data() + kHeaderLen, body.data(), body.size());
    peer.seal_keys.seal(pn, d);
    return d;
  }

  void deliver(Bytes d, uint64_t now) { send_intake(lane, nullptr, d, now); }

  RigOptions options;
  // The clock send_batches reads.
  FakeClock clock;
  std::shared_ptr<ChunkLog> log;
  std::shared_ptr<SendLaneGroup> group;
  std::optional<LaneSocket> lane_socket;
  SockAddr peer_addr;
  Conn peer;
  SendLane lane;
  RecvPool lane_pool;
  RecvPool peer_pool;
  Bytes ack_out;
};

}  // namespace send_lane_rig

namespace {

using namespace send_lane_rig;

// --- Batch arithmetic -------------------------------------------------------------------------

TEST(SendLaneSizingTest, OffloadCountAndBatchSize) {
  const struct {
    uint64_t gso_limit, block_size, socket_segments, expect;
  } cases[] = {
      {0, 1424, 64, 1},       // offload off
      {64, 1424, 64, 44},     // 65,000 div 1,472
      {64, 1424, 1, 1},       // the socket has none
      {64, 1424, 0, 1},       // counted as 1
      {16, 1424, 64, 16},     // the settings' limit
      {64, 8952, 64, 7},      // jumbo frames
      {64, 70000, 64, 1},     // not one fits: still one
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.gso_limit << " / " << k.block_size << " / " << k.socket_segments);
    EXPECT_EQ(gso_in_use_for(k.gso_limit, k.block_size, k.socket_segments), k.expect);
  }
}

TEST(SendLaneSizingTest, PacketsPerBatchAreAQuarterMillisecond) {
  const struct {
    double rate;
    uint64_t batch_max, expect;
  } cases[] = {
      {1e7, 44, 2},          // 2,500 bytes over 1,500: 1.67
      {6e6, 44, 1},          // exactly one packet's worth
      {6.0001e6, 44, 2},     // just over it
      {62500, 44, 1},        // the lowest rate still sends one
      {0, 44, 1},
      {1e9, 44, 44},         // 166 wanted, the batch holds 44
      {1e9, 32, 32},
      {1e9, 0, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rate << " B/s, max " << k.batch_max);
    EXPECT_EQ(batch_packets(k.rate, 1424, k.batch_max), k.expect);
  }
}

TEST(SendLaneSizingTest, WindowIsTwiceTheProductAndMoreBelowTwoMilliseconds) {
  const struct {
    const char* name;
    bool rtt_valid;
    uint64_t min_rtt_ns, srtt_ns;
    double btl_bw, rate;
    uint64_t expect;
  } cases[] = {
      {"before a sample: srtt", false, ~uint64_t{0}, 300'000'000, 0, 1e7, 6'096'000},
      {"min rtt, bandwidth above the rate", true, 10'000'000, 40'000'000, 2e7, 1e7, 496'000},
      {"rate above the bandwidth", true, 10'000'000, 40'000'000, 1e6, 1e7, 296'000},
      {"2 ms: no extra", true, 2'000'000, 3'000'000, 0, 1e8, 496'000},
      {"just below 2 ms: 1.5 % more", true, 1'999'000, 3'000'000, 0, 1e8, 399'800 + 96'000 + 1'500'000},
      {"below 100 us counts as 100 us", true, 50'000, 60'000, 0, 1e8, 20'000 + 96'000 + 1'500'000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LossRecovery rec;
    rec.rtt_valid = k.rtt_valid;
    rec.min_rtt_ns = k.min_rtt_ns;
    rec.srtt_ns = k.srtt_ns;
    EXPECT_EQ(send_window(rec, k.btl_bw, k.rate), k.expect);
  }
}

// Lanes 1 and up give their address for the wake datagrams and start their clocks at
// the Accept; lane 0 does neither.
TEST(SendLaneSizingTest, TheStartRegistersOtherLanesForWakeDatagrams) {
  Rig zero(RigOptions().lane(0, 2));
  EXPECT_TRUE(zero.group->wake_addrs.empty());
  EXPECT_EQ(zero.lane.start_ns, kRigT0);
  Rig one(RigOptions().lane(1, 2));
  ASSERT_EQ(one.group->wake_addrs.size(), 1u);
  EXPECT_EQ(one.group->wake_addrs[0], *udp_local_addr(one.lane.conn.socket));
  EXPECT_EQ(one.lane.start_ns, 0u);
}

// --- Sending -----------------------------------------------------------------------------------

// Without offload a batch goes out with sendmmsg, at most 32 datagrams; with it, as
// many as fit 65,000 bytes, here 44. Each datagram is a sealed block read from the
// chunk in hand, numbered in order.
TEST(SendLaneBatchTest, ABatchHoldsThirtyTwoWithoutOffloadAndFortyFourWithIt) {
  const struct {
    uint64_t gso_limit;
    uint64_t batch_max;
  } cases[] = {{0, 32}, {64, 44}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.gso_limit);
    Rig rig(RigOptions().size(100 * kRigBlock).offload(k.gso_limit));
    if (k.gso_limit != 0 && rig.lane.conn.socket.gso_segments < 64) GTEST_SKIP() << "no UDP segmentation offload";
    EXPECT_EQ(rig.lane.batch_max, k.batch_max);
    EXPECT_EQ(rig.lane.send_buffer.size(), k.batch_max * (kRigBlock + 48));
    ASSERT_TRUE(rig.batches(kRigT0).ok());
    EXPECT_EQ(rig.lane.sent, k.batch_max) << "one batch: the clock did not move";
    const std::vector<SeenData> seen = rig.peer_read(k.batch_max);
    ASSERT_EQ(seen.size(), k.batch_max);
    for (uint64_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].size, kRigBlock + 48);
      EXPECT_EQ(seen[i].pn, i);
      EXPECT_EQ(seen[i].block, i);
      EXPECT_EQ(seen[i].reserved, 0u);
      EXPECT_EQ(seen[i].send_clock_us, static_cast<uint32_t>(kRigT0 / 1000));
      EXPECT_TRUE(payload_at(i * kRigBlock, seen[i].bytes));
    }
    EXPECT_EQ(rig.lane.conn.next_pn, k.batch_max);
    EXPECT_EQ(rig.lane.rec.inflight_bytes, k.batch_max * (kRigBlock + 76));
    EXPECT_EQ(rig.lane.wire_bytes, k.batch_max * (kRigBlock + 76));
    EXPECT_EQ(rig.log->reads_in_hand, k.batch_max);
    EXPECT_EQ(rig.group->claimed_bytes.load(), 100 * kRigBlock) << "the one chunk";
  }
}

// At 10^7 B/s a batch is two 1,424-byte blocks, and the next one is due after their
// 3,000 wire bytes at that rate.
TEST(SendLaneBatchTest, TenMegabytesASecondSendsTwoPacketsABatch) {
  Rig rig(RigOptions().at(1e7));
  ASSERT_TRUE(rig.batches(kRigT0).ok());
  EXPECT_EQ(rig.lane.sent, 2u);
  EXPECT_EQ(rig.lane.next_send_ns, kRigT0 + 300'000);
  ASSERT_TRUE(rig.batches(kRigT0 + 299'999).ok());
  EXPECT_EQ(rig.lane.sent, 2u) << "not due yet";
  ASSERT_TRUE(rig.batches(kRigT0 + 300'000).ok());
  EXPECT_EQ(rig.lane.sent, 4u);
  EXPECT_EQ(rig.peer_read(4).size(), 4u);
}

// The payload's last block is shorter; its datagram ends the batch even when more
// blocks wait (here the chunk of the last block comes first).
TEST(SendLaneBatchTest, TheShortLastBlockEndsItsBatch) {
  const uint64_t size = 3 * kRigBlock + 600;
  Rig rig(RigOptions().size(size).chunks({{3, 1}, {0, 3}}));
  ASSERT_TRUE(rig.batches(kRigT0).ok());
  std::vector<SeenData> seen = rig.peer_read(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].block, 3u);
  EXPECT_EQ(seen[0].size, 600u + 48);
  EXPECT_TRUE(payload_at(3 * kRigBlock, seen[0].bytes));
  EXPECT_EQ(rig.lane.rec.inflight_bytes, 600u + 76);

  ASSERT_TRUE(rig.batches(kRigT0 + kMs).ok());
  seen = rig.peer_read(3);
  ASSERT_EQ(seen.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].block, i);
    EXPECT_EQ(seen[i].size, kRigBlock + 48);
  }
  EXPECT_TRUE(rig.group->all_handed.load());
  EXPECT_EQ(rig.group->claimed_bytes.load(), size);
}

// The credit is an offset in the file: with 50 chunks' worth held by the receiver and
// a window of two chunks past them, the lane claims two chunks and stops there,
// blocked, never sending at or past the credit.
TEST(SendLaneBatchTest, AClaimCountsTheHeldBytesAgainstTheCredit) {
  const uint64_t held_chunks = 50;
  const struct {
    const char* name;
    uint64_t window;  // credit beyond the held bytes
    uint64_t chunks;  // claimed
  } cases[] = {
      {"two chunks", 2 * kChunkBytes, 2},
      {"exactly one chunk", kChunkBytes, 1},
      {"a byte short of one", kChunkBytes - 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t skipped = held_chunks * kChunkBytes;
    std::vector<std::pair<uint64_t, uint64_t>> plan;
    for (uint64_t c = held_chunks; c < 60; ++c) plan.emplace_back(c * CHUNK_BLOCKS, CHUNK_BLOCKS);
    Rig rig(RigOptions().size(60 * kChunkBytes).chunks(plan).credit_of(skipped + k.window));
    rig.group->skipped_bytes = skipped;
    uint64_t read = 0;
    uint64_t end_offset = 0;  // of the highest block sent
    uint64_t now = kRigT0;
    for (int call = 0; call < 4000 && !rig.lane.rec.blocked; ++call, now += kMs) {
      ASSERT_TRUE(rig.batches(now).ok());
      // Read as they go, so that the peer's buffer never overflows.
      for (const SeenData& s : rig.peer_read(rig.lane.sent - read)) {
        ++read;
        end_offset = std::max(end_offset, s.block * kRigBlock + s.bytes.size());
      }
    }
    EXPECT_EQ(read, rig.lane.sent);
    EXPECT_LE(end_offset, skipped + k.window);
    EXPECT_TRUE(rig.lane.rec.blocked);
    EXPECT_EQ(rig.lane.blocked_credit, skipped + k.window);
    EXPECT_EQ(rig.log->handed, k.chunks);
    EXPECT_EQ(rig.group->claimed_bytes.load(), k.chunks * kChunkBytes);
    EXPECT_EQ(rig.lane.sent, k.chunks * CHUNK_BLOCKS);
    EXPECT_LE(skipped + rig.group->claimed_bytes.load(), skipped + k.window);
  }
}

// A block declared lost (three higher numbers acknowledged) goes again before any new
// block, read from the source's storage, and counts as a resend.
TEST(SendLaneBatchTest, ALostBlockIsResentFirstFromDisk) {
  Rig rig(RigOptions().at(2e7));  // 4 packets a batch
  ASSERT_TRUE(rig.batches(kRigT0).ok());
  ASSERT_EQ(rig.lane.sent, 4u);
  ASSERT_EQ(rig.peer_read(4).size(), 4u);
  rig.ack(3, {{1, 3}}, kRigT0 + 10 * kMs);
  EXPECT_EQ(rig.lane.rec.lost, 1u);
  EXPECT_EQ(rig.group->acked_blocks.load(), 3u);
  EXPECT_EQ(rig.lane.rec.inflight_bytes, 0u);

  // 10 ms behind its pacing, the lane sends several batches at once.
  ASSERT_TRUE(rig.batches(kRigT0 + 11 * kMs).ok());
  const std::vector<SeenData> seen = rig.peer_read(rig.lane.sent - 4);
  ASSERT_EQ(seen.size(), rig.lane.sent - 4);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].block, 0u);
  EXPECT_EQ(seen[0].pn, 4u);
  EXPECT_TRUE(payload_at(0, seen[0].bytes));
  EXPECT_EQ(seen[1].block, 4u);
  EXPECT_EQ(rig.lane.retransmitted, 1u);
  EXPECT_EQ(rig.log->reads_from_disk, 1u);
}

// The window holds 2 x 2 x 10^7 B/s x 300 ms + 96,000 bytes (no RTT sample yet): 8,064
// packets of 1,500 wire bytes. A block that does not fit waits where it is; after a
// probe timeout two packets may pass the window (the oldest block again, then the one
// that waited); after an acknowledgement the next block follows.
TEST(SendLaneBatchTest, TheWindowHoldsBlocksBackAndProbesPassIt) {
  const uint64_t window_packets = 8064;
  Rig rig(RigOptions().size(CHUNK_BLOCKS * 12 * kRigBlock).at(2e7));
  ASSERT_EQ(send_window(rig.lane.rec, rig.lane.controller.btl_bw(), rig.lane.controller.pacing_rate()),
            window_packets * (kRigBlock + 76));
  uint64_t read = 0;
  uint64_t now = kRigT0;
  for (int call = 0; call < 1000 && !rig.lane.rec.blocked; ++call, now += kMs) {
    ASSERT_TRUE(rig.batches(now).ok());
    read += rig.peer_read(rig.lane.sent - read).size();
  }
  ASSERT_TRUE(rig.lane.rec.blocked);
  EXPECT_EQ(rig.lane.sent, window_packets);
  EXPECT_EQ(read, window_packets);
  EXPECT_EQ(rig.lane.blocked_credit, rig.options.credit);

  const uint64_t pto = kRigT0 + 925 * kMs;
  ASSERT_TRUE(send_turn_work(rig.lane, nullptr, pto).ok());
  EXPECT_FALSE(rig.lane.rec.blocked);
  EXPECT_EQ(rig.lane.rec.probes, 2u);
  ASSERT_TRUE(rig.batches(pto).ok());
  std::vector<SeenData> seen = rig.peer_read(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].block, 0u);
  EXPECT_EQ(seen[1].block, window_packets);
  EXPECT_EQ(rig.lane.sent, window_packets + 2);
  EXPECT_EQ(rig.lane.retransmitted, 1u);
  EXPECT_TRUE(rig.lane.rec.blocked) << "a second batch found the window full";

  rig.ack(window_packets + 1, {{0, window_packets + 1}}, pto + kMs);
  EXPECT_FALSE(rig.lane.rec.blocked);
  ASSERT_TRUE(rig.batches(pto + 2 * kMs).ok());
  seen = rig.peer_read(1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].block, window_packets + 1);
}

// A lane more than 2 ms behind its pacing sends its 8 batches, then keeps only a
// millisecond of debt and counts the rest as lag.
TEST(SendLaneBatchTest, PacingKeepsAtMostAMillisecondOfDebt) {
  Rig rig(RigOptions().at(1e7).size(100 * kRigBlock));
  ASSERT_TRUE(rig.batches(kRigT0).ok());
  ASSERT_EQ(rig.lane.next_send_ns, kRigT0 + 300'000);
  ASSERT_TRUE(rig.batches(kRigT0 + 10 * kMs).ok());
  EXPECT_EQ(rig.lane.sent, 2u + 8 * 2);
  EXPECT_EQ(rig.lane.pacing_lag_ns, 9 * kMs - 2'700'000);
  EXPECT_EQ(rig.lane.next_send_ns, kRigT0 + 9 * kMs);
  EXPECT_EQ(rig.peer_read(18).size(), 18u);
}

// While the chunk stream has nothing ready the lane tries again after 200 us, then
// twice as long each time up to 10 ms; a chunk restores the short wait.
TEST(SendLaneBatchTest, AChunkNotReadyBacksOffUpToTenMilliseconds) {
  Rig rig(RigOptions().at(1e7));
  rig.log->not_ready = 8;
  const uint64_t waits_us[] = {200, 400, 800, 1600, 3200, 6400, 10000, 10000};
  uint64_t now = kRigT0;
  for (const uint64_t wait : waits_us) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(rig.batches(now).ok());
    EXPECT_TRUE(rig.lane.pending_chunk);
    EXPECT_EQ(rig.lane.next_send_ns, now + wait * 1000);
    EXPECT_EQ(rig.lane.sent, 0u);
    now = rig.lane.next_send_ns;
  }
  ASSERT_TRUE(rig.batches(now).ok());
  EXPECT_EQ(rig.lane.sent, 2u);
  EXPECT_EQ(rig.lane.chunk_backoff_ns, 200'000u);
  EXPECT_EQ(rig.peer_read(2).size(), 2u);
}

// Once the lane is warm (its first chunk in hand, its first acknowledgements taken),
// sending and taking acknowledgements allocate nothing: each block is read into the
// send buffer, sealed and sent from there, and each acknowledgement is read into the
// lane's reused frame.
TEST(SendLaneBatchTest, BatchesAndAcknowledgementsAllocateNothing) {
  Rig rig(RigOptions().size(4 * CHUNK_BLOCKS * kRigBlock).at(4e8));
  uint64_t read = 0;
  uint64_t sending = 0;
  uint64_t taking = 0;
  uint64_t now = kRigT0;
  std::vector<PnRange> all{{0, 0}};
  for (int i = 0; i < 20; ++i) {
    const bool warm = i >= 4;
    now += kMs;
    Status sent;
    {
      AllocationCount counting;
      sent = rig.batches(now);
      if (warm) sending += counting.count();
    }
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    read += rig.peer_read(rig.lane.sent - read).size();
    all[0].end = rig.lane.conn.next_pn - 1;
    rig.peer_ack(all[0].end, all, now + 100'000);
    {
      AllocationCount counting;
      ASSERT_EQ(rig.lane_receive(now + 200'000), 1u);
      if (warm) taking += counting.count();
    }
  }
  EXPECT_GE(rig.lane.sent, 20 * rig.lane.batch_max);
  EXPECT_EQ(read, rig.lane.sent);
  EXPECT_EQ(rig.group->acked_blocks.load(), rig.lane.sent);
  EXPECT_EQ(sending, 0u);
  EXPECT_EQ(taking, 0u);
}

// --- Intake -------------------------------------------------------------------------------------

// Duplicates and packets 128 or more below the largest received are dropped before
// anything else (last_recv_ns stays) and are not bad packets; what fails to open is.
TEST(SendLaneIntakeTest, DuplicatesAndVeryOldPacketsAreDroppedUncounted) {
  Rig rig;
  const struct {
    uint64_t pn;
    bool taken;
  } steps[] = {
      {200, true},  {200, false},  // the same number again
      {73, true},                  // 127 below
      {72, false},                 // 128 below
      {199, true},  {199, false},
      {330, true},                 // a jump of more than 127 forgets the rest
      {200, false},                // 130 below
      {266, true},  {266, false},  // 64 below: the upper word
      {400, true},  {336, true},   // 64 below
      {401, true},                 // shifts the upper word
      {336, false},                // 65 below
      {338, true},                 // 63 below: the lower word's top bit
      {337, true},                 // 64 below
      {402, true},                 // carries 338's bit into the upper word
      {338, false}, {337, false},
      {466, true},                 // a shift of 64: the lower word becomes the upper
      {402, false}, {401, false}, {400, false},
      {339, true},                 // 127 below, never seen
      {338, false},                // 128 below
  };
  uint64_t now = kRigT0;
  uint64_t last_taken = rig.lane.conn.last_recv_ns;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.pn);
    now += kMs;
    rig.deliver(rig.sealed(PacketType::Data, s.pn), now);
    if (s.taken) last_taken = now;
    EXPECT_EQ(rig.lane.conn.last_recv_ns, last_taken);
    EXPECT_EQ(rig.lane.conn.rejected, 0u);
  }
  Bytes tampered = rig.sealed(PacketType::Data, 500);
  tampered.back() ^= 1;
  rig.deliver(tampered, now + kMs);
  EXPECT_EQ(rig.lane.conn.rejected, 1u);
  EXPECT_EQ(rig.lane.conn.last_recv_ns, last_taken);
  EXPECT_EQ(rig.lane.largest_received, 466u) << "a packet that did not open is not seen";
}

// An acknowledgement of a number the lane has not used yet is ignored and not counted;
// a malformed one is counted; a good one settles the packets.
TEST(SendLaneIntakeTest, AnAckOfAnUnusedNumberIsIgnoredAndNotCounted) {
  Rig rig(RigOptions().at(2e7));
  ASSERT_TRUE(rig.batches(kRigT0).ok());
  ASSERT_EQ(rig.lane.conn.next_pn, 4u);
  const uint64_t inflight = rig.lane.rec.inflight_bytes;

  rig.ack(4, {{0, 4}}, kRigT0 + 10 * kMs);
  EXPECT_EQ(rig.lane.conn.rejected, 0u);
  EXPECT_EQ(rig.lane.rec.inflight_bytes, inflight);
  EXPECT_FALSE(rig.lane.rec.largest_acked.has_value());
  EXPECT_EQ(rig.group->acked_blocks.load(), 0u);

  const uint8_t short_ack[10] = {};
  ASSERT_TRUE(conn_send_packet(rig.peer, PacketType::Ack, short_ack, kRigT0).ok());
  ASSERT_EQ(rig.lane_receive(kRigT0 + 11 * kMs), 1u);
  EXPECT_EQ(rig.lane.conn.rejected, 1u);

  rig.ack(3, {{0, 3}}, kRigT0 + 12 * kMs);
  EXPECT_EQ(rig.lane.rec.inflight_bytes, 0u);
  EXPECT_EQ(rig.lane.rec.largest_acked, 3u);
  EXPECT_EQ(rig.group->acked_blocks.load(), 4u);
  EXPECT_TRUE(rig.lane.rec.rtt_valid);
  EXPECT_EQ(rig.lane.rec.latest_rtt_ns, 12 * kMs);
}

// An acknowledgement that left the receiver before the last one the controller took
// still settles its packets, but the controller does not take it: receiver clocks
// compare as wrapping 32-bit differences.
TEST(SendLaneIntakeTest, AnOlderReceiverClockSettlesButIsNotFedToTheController) {
  const struct {
    uint32_t first, second;
    bool fed;
  } cases[] = {
      {1000, 2000, true},
      {2000, 1000, false},
      {5000, 5000, true},
      {0xFFFFFFF0u, 0x10, true},  // across the wrap
      {0x10, 0xFFFFFFF0u, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.first << " then " << k.second);
    Rig rig(RigOptions().at(2e7));
    ASSERT_TRUE(rig.batches(kRigT0).ok());
    rig.ack(0, {{0, 0}}, kRigT0 + 5 * kMs, k.first);
    ASSERT_EQ(rig.lane.last_recv_clock, k.first);
    rig.ack(1, {{0, 1}}, kRigT0 + 6 * kMs, k.second);
    EXPECT_EQ(rig.group->acked_blocks.load(), 2u);
    EXPECT_EQ(rig.lane.last_recv_clock, k.fed ? k.second : k.first);
  }
}

// A lane other than lane 0 drops every message but a Reject or an Error, which ends
// its next turn with the receiver's report.
TEST(SendLaneIntakeTest, LaneOneDropsMessagesButTheReceiversReport) {
  const struct {
    const char* name;
    Msg msg;
    std::optional<std::string> error;
  } cases[] = {
      {"until", MsgUntil{0, 5}, std::nullopt},
      {"checking", MsgChecking{1000}, std::nullopt},
      {"accept", MsgAccept{0, 1 << 20, {}}, std::nullopt},
      {"reject", MsgReject{"no room"}, "the receiver refused the file: no room"},
      {"error", MsgError{"disk full"}, "the other side reported an error: disk full"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(RigOptions().lane(1, 2));
    rig.control(k.msg, kRigT0 + kMs);
    EXPECT_EQ(rig.lane.conn.rejected, 0u);
    EXPECT_FALSE(rig.lane.failure.has_value());
    const Result<TurnEnd> turn = send_turn_work(rig.lane, nullptr, kRigT0 + 2 * kMs);
    if (!k.error) {
      ASSERT_TRUE(turn.ok()) << turn.error().text();
      EXPECT_EQ(*turn, TurnEnd::Continue);
      EXPECT_FALSE(rig.lane.peer_error.has_value());
      continue;
    }
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().text(), *k.error);
    EXPECT_TRUE(turn.error().holds<PeerError>());
  }
}

// Lane 0 hands the receiver's messages to its handlers; a handler's failure ends its
// next turn as the receiver's report does.
TEST(SendLaneIntakeTest, LaneZeroHandsMessagesToItsHandlers) {
  const struct {
    const char* name;
    Msg msg;
    bool accepted;
    std::optional<std::string> error;
  } cases[] = {
      {"accept", MsgAccept{0, 1 << 20, {}}, true, std::nullopt},
      {"accept of blocks it cannot hold", MsgAccept{0, 1 << 20, {{5, 3}}}, false,
       "the receiver claims blocks 5-3 of 20"},
      {"reject", MsgReject{"no room"}, false, "the receiver refused the file: no room"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(RigOptions().not_accepted().credit_of(0));
    SendContext ctx;
    rig.control(k.msg, kRigT0 + kMs, &ctx);
    EXPECT_EQ(rig.group->accepted.load(), k.accepted);
    const Result<TurnEnd> turn = send_turn_work(rig.lane, &ctx, kRigT0 + 2 * kMs);
    if (!k.error) {
      ASSERT_TRUE(turn.ok()) << turn.error().text();
      EXPECT_EQ(*turn, TurnEnd::Continue);
      EXPECT_EQ(rig.group->credit.load(), uint64_t{1} << 20);
      continue;
    }
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().text(), *k.error);
  }
}

// --- Turn work ------------------------------------------------------------------------------------

TEST(SendLaneTurnTest, SilenceEndsTheLaneAfterThirtySeconds) {
  Rig rig(RigOptions().lane(1, 2));
  const Result<TurnEnd> at = send_turn_work(rig.lane, nullptr, kRigT0 + 30 * kRigSec);
  ASSERT_TRUE(at.ok()) << at.error().text();
  EXPECT_EQ(*at, TurnEnd::Continue);
  const Result<TurnEnd> past = send_turn_work(rig.lane, nullptr, kRigT0 + 30 * kRigSec + 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "no packets from the other side for 30 s; the path or the receiver is gone");
}

// The fixed policy gives up when data is in flight and no acknowledgement came for
// more than 10 s, although the probe timeouts that fire meanwhile restart their own
// clock.
TEST(SendLaneTurnTest, TheFixedPolicyStopsAfterTenSecondsWithoutAnAck) {
  const struct {
    const char* name;
    bool fixed;
    bool in_flight;
    bool fails;
  } cases[] = {
      {"fixed, data in flight", true, true, true},
      {"fixed, nothing in flight", true, false, false},
      {"automatic policy", false, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(k.fixed ? RigOptions().at(2e7) : RigOptions().at(2e7).automatic());
    if (k.in_flight) {
      ASSERT_TRUE(rig.batches(kRigT0).ok());
    }
    const uint64_t limit = kRigT0 + 10 * kRigSec;
    for (uint64_t t = kRigT0 + kRigSec / 2; t < limit; t += kRigSec / 2) {
      rig.lane.conn.last_recv_ns = t;
      const Result<TurnEnd> turn = send_turn_work(rig.lane, nullptr, t);
      ASSERT_TRUE(turn.ok()) << turn.error().text();
    }
    if (k.in_flight) {
      EXPECT_GT(rig.lane.rec.pto_count, 0u);
    }
    rig.lane.conn.last_recv_ns = limit;  // the receiver's keepalives still come
    const Result<TurnEnd> at = send_turn_work(rig.lane, nullptr, limit);
    ASSERT_TRUE(at.ok()) << at.error().text();
    const Result<TurnEnd> past = send_turn_work(rig.lane, nullptr, limit + 1);
    ASSERT_EQ(past.ok(), !k.fails);
    if (k.fails) {
      EXPECT_EQ(past.error().text(), "fixed rate: no ACK for 10 s, stopping (the path cannot carry this rate?)");
    }
  }
}

// The loss check looks at a window of at least 5 s: 1,001 packets or more sent in it
// and more than half of them lost fail the lane; the window then starts again.
TEST(SendLaneTurnTest, TheFixedPolicyStopsWhenMoreThanHalfWereLost) {
  const struct {
    uint64_t sent, lost;
    uint64_t after_ns;
    std::optional<std::string> error;
  } cases[] = {
      {1001, 501, 5 * kRigSec, "fixed rate: 50% of packets were lost in the last 5 s; the path cannot carry "},
      {2000, 1999, 6 * kRigSec, "fixed rate: 99% of packets were lost in the last 5 s; the path cannot carry "},
      {1001, 501, 5 * kRigSec - 1, std::nullopt},  // the window is not over
      {1000, 600, 5 * kRigSec, std::nullopt},      // too few packets to judge
      {1001, 500, 5 * kRigSec, std::nullopt},      // not more than half
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.sent << " sent, " << k.lost << " lost");
    Rig rig(RigOptions().lane(0, 2));
    rig.group->lane_stats[0].pacing_rate = 1'250'000;
    rig.group->lane_stats[1].pacing_rate = 1'250'000;
    rig.lane.loss_window_ns = kRigT0;
    rig.lane.sent = k.sent;
    rig.lane.rec.lost = k.lost;
    const Status s = fixed_loss_check(rig.lane, kRigT0 + k.after_ns);
    if (!k.error) {
      EXPECT_TRUE(s.ok()) << s.error().text();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), *k.error + format_bit_rate(2'500'000) + ". Use a lower --max-rate or --policy auto");
    EXPECT_EQ(s.error().text().find("20.0 Mb/s"), k.error->size());
    // The window started again: the same counts a moment later are none.
    EXPECT_TRUE(fixed_loss_check(rig.lane, kRigT0 + k.after_ns + 5 * kRigSec).ok());
  }
}

// A lane other than lane 0 ends once every block is acknowledged; its clocks start
// when it first sees the Accept. (4 x 10^7 B/s over two lanes: 4 packets a batch.)
TEST(SendLaneTurnTest, LaneOneEndsWhenEveryBlockIsAcknowledged) {
  Rig rig(RigOptions().size(3 * kRigBlock).lane(1, 2).at(4e7).not_accepted());
  EXPECT_EQ(rig.lane.start_ns, 0u);
  ASSERT_TRUE(send_turn_work(rig.lane, nullptr, kRigT0 + kMs).ok());
  EXPECT_EQ(rig.lane.start_ns, 0u);
  rig.group->accepted = true;
  const Result<TurnEnd> first = send_turn_work(rig.lane, nullptr, kRigT0 + 2 * kMs);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, TurnEnd::Continue);
  EXPECT_EQ(rig.lane.start_ns, kRigT0 + 2 * kMs);
  EXPECT_EQ(rig.lane.next_send_ns, kRigT0 + 2 * kMs);
  ASSERT_TRUE(send_possible(rig.lane));
  ASSERT_TRUE(rig.batches(kRigT0 + 2 * kMs).ok());
  ASSERT_EQ(rig.lane.sent, 3u);
  ASSERT_EQ(rig.peer_read(3).size(), 3u);
  rig.ack(2, {{0, 2}}, kRigT0 + 5 * kMs);
  EXPECT_FALSE(send_possible(rig.lane));
  const Result<TurnEnd> end = send_turn_work(rig.lane, nullptr, kRigT0 + 6 * kMs);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, TurnEnd::Done);
}

// Another lane's failure ends this lane at its next turn; the failure stays in the
// group, as it was, for lane 0 to take.
TEST(SendLaneTurnTest, TheGroupsStopEndsTheLaneAndKeepsTheFailure) {
  Rig rig(RigOptions().lane(1, 3));
  rig.group->failure.record(Error::os(EIO).context("reading the source"));
  const Result<TurnEnd> turn = send_turn_work(rig.lane, nullptr, kRigT0 + kMs);
  ASSERT_TRUE(turn.ok()) << turn.error().text();
  EXPECT_EQ(*turn, TurnEnd::Done);
  const std::optional<Error> kept = rig.group->failure.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->os_code(), EIO);
  EXPECT_EQ(kept->text(), "reading the source: " + Error::os(EIO).text());

  Rig quiet(RigOptions().lane(1, 3));
  quiet.group->failure.request_stop();
  const Result<TurnEnd> end = send_turn_work(quiet.lane, nullptr, kRigT0 + kMs);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, TurnEnd::Done);
}

// Time blocked is counted from the first turn that finds the lane blocked to the first
// that does not; each turn publishes the lane's figures.
TEST(SendLaneTurnTest, PublishCountsBlockedTimeAndShowsTheFigures) {
  Rig rig(RigOptions().at(4e7).lane(1, 2));
  ASSERT_TRUE(rig.batches(kRigT0).ok());
  rig.lane.rec.blocked = true;
  send_publish(rig.lane, kRigT0 + kMs);
  send_publish(rig.lane, kRigT0 + 3 * kMs);
  EXPECT_EQ(rig.lane.blocked_since, kRigT0 + kMs);
  EXPECT_EQ(rig.lane.blocked_ns, 0u);
  rig.lane.rec.blocked = false;
  send_publish(rig.lane, kRigT0 + 5 * kMs);
  EXPECT_EQ(rig.lane.blocked_ns, 4 * kMs);
  EXPECT_FALSE(rig.lane.blocked_since.has_value());
  const SendLaneStats& stats = rig.group->lane_stats[1];
  EXPECT_EQ(stats.pacing_rate.load(), 2e7);
  EXPECT_EQ(stats.sent.load(), 4u);
  EXPECT_EQ(stats.inflight.load(), 4 * (kRigBlock + 76));
  EXPECT_EQ(rig.group->lane_stats[0].sent.load(), 0u) << "only its own slot";
}

// The wait ends at the first of: 50 ms, the next batch when one may go, the probe
// timeout with data in flight, the control message's resend; at once when the source
// hash is due.
TEST(SendLaneTurnTest, TheWaitEndsAtTheFirstThingDue) {
  const uint64_t now = kRigT0 + 10 * kMs;
  {
    Rig idle(RigOptions().not_accepted());
    EXPECT_EQ(send_wait_deadline(idle.lane, now, false), now + 50 * kMs) << "nothing due";
    EXPECT_EQ(send_wait_deadline(idle.lane, now, true), now) << "the hash is due";
    idle.lane.conn.in_flight = CtrlInFlight{"{}", 1};
    idle.lane.conn.sent_at = now - 280 * kMs;
    EXPECT_EQ(send_wait_deadline(idle.lane, now, false), now + 20 * kMs) << "the control resend (rto 300 ms)";
  }
  Rig sending(RigOptions().at(1e7));
  sending.lane.next_send_ns = now + 3 * kMs;
  EXPECT_EQ(send_wait_deadline(sending.lane, now, false), now + 3 * kMs) << "the next batch";
  sending.lane.rec.blocked = true;
  EXPECT_EQ(send_wait_deadline(sending.lane, now, false), now + 50 * kMs) << "blocked: no batch";
  sending.lane.rec.blocked = false;
  // Sent at the start, no acknowledgement since: the probe timeout 925 ms later.
  sending.lane.next_send_ns = kRigT0;
  ASSERT_TRUE(sending.batches(kRigT0).ok());
  ASSERT_GT(sending.lane.rec.inflight_bytes, 0u);
  const uint64_t late = kRigT0 + 900 * kMs;
  sending.lane.next_send_ns = late + 100 * kMs;
  EXPECT_EQ(send_wait_deadline(sending.lane, late, false), kRigT0 + 925 * kMs) << "the probe timeout";
}

// --- The loop --------------------------------------------------------------------------------------

// A lane 1 on its own thread, on the real clock, against a peer that acknowledges what
// it receives: every block arrives and the lane ends once all are acknowledged.
TEST(SendLaneLoopTest, ALaneSendsEveryBlockAndEndsWhenAllAreAcknowledged) {
  const uint64_t blocks = 300;
  Rig rig(RigOptions().size(blocks * kRigBlock - 100).lane(1, 2).at(4e7).created_at(clock_now_ns()));
  Result<Thread<void>> lane_thread = spawn_thread("test-send-lane", [&] { return send_lane_loop(rig.lane, nullptr); });
  ASSERT_TRUE(lane_thread.ok()) << lane_thread.error().text();
  std::set<uint64_t> pns;
  std::set<uint64_t> blocks_seen;
  Bytes out;
  std::vector<PnRange> ranges;
  for (int round = 0; round < 4000 && !lane_thread->finished(); ++round) {
    if (!udp_wait_readable(rig.peer.socket, 50 * kMs)) continue;
    Result<size_t> got = udp_recv(rig.peer.socket, rig.peer_pool);
    ASSERT_TRUE(got.ok());
    for (size_t i = 0; i < *got; ++i) {
      const uint64_t len = rig.peer_pool.meta(i).len;
      const uint64_t stride = std::max<uint64_t>(rig.peer_pool.meta(i).stride, 1);
      for (uint64_t off = 0; off < len; off += stride) {
        Result<OpenedPacket> opened =
            conn_open_packet(rig.peer, rig.peer_pool.buffer(i).subspan(off, std::min(stride, len - off)));
        if (!opened.ok()) continue;
        pns.insert(opened->pn);
        if (opened->type == PacketType::Data) blocks_seen.insert(load_be64(opened->payload.data() + 8));
      }
    }
    if (pns.empty()) continue;
    // Everything received, newest range first.
    ranges.clear();
    for (auto it = pns.rbegin(); it != pns.rend(); ++it) {
      if (!ranges.empty() && ranges.back().start == *it + 1) {
        ranges.back().start = *it;
      } else if (ranges.size() < kAckMaxRanges) {
        ranges.push_back({*it, *it});
      }
    }
    AckFields f;
    f.largest = *pns.rbegin();
    f.recv_clock_us = static_cast<uint32_t>(clock_now_ns() / 1000);
    f.max_data = uint64_t{1} << 40;
    ack_frame_write(f, ranges, rig.peer.datagram_size, out);
    ASSERT_TRUE(conn_send_packet(rig.peer, PacketType::Ack, out, clock_now_ns()).ok());
  }
  const Status joined = lane_thread->join();
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ(blocks_seen.size(), blocks);
  EXPECT_EQ(rig.group->acked_blocks.load(), blocks);
  EXPECT_EQ(rig.group->acked_bytes.load(), blocks * kRigBlock - 100);
  EXPECT_GE(rig.lane.sent, blocks);
  EXPECT_EQ(rig.lane.conn.rejected, 0u);
  EXPECT_EQ(rig.group->lane_stats[1].sent.load(), rig.lane.sent) << "published";
}

}  // namespace
}  // namespace tarlume::test
