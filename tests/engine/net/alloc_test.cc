// A lane's per-packet work allocates nothing once its buffers have grown: sending a
// packet, receiving and opening one, and writing and reading acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"
#include "engine/net/conn.h"
#include "engine/net/lane_socket.h"
#include "engine/net/ranges.h"
#include "proto/crypto.h"
#include "proto/wire.h"
#include "tests/support/alloc_count.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::AllocationCount;

constexpr uint64_t kPackets = 1000;
using test::kMs;
constexpr uint32_t kAllocConnId = 0x01020304;
// Payload sizes the loops cycle through; the last, a jumbo frame, is the largest.
constexpr std::array<size_t, 5> kPayloads = {0, 10, 1200, 1424, 8952};

TEST(LaneAllocTest, SendingReceivingAndOpeningAllocateNothingPerPacket) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  const SockAddr loopback = *SockAddr::parse("127.0.0.1:0");
  Result<LaneSocket> a = udp_bind(loopback);
  Result<LaneSocket> b = udp_bind(loopback);
  ASSERT_TRUE(a.ok() && b.ok());
  const Result<SockAddr> a_addr = udp_local_addr(*a);
  const Result<SockAddr> b_addr = udp_local_addr(*b);
  ASSERT_TRUE(a_addr.ok() && b_addr.ok());
  Prk master{};
  std::fill(master.begin(), master.end(), uint8_t{0x5a});
  Conn client(master, Direction::ClientToServer, std::move(a).value(), *b_addr, kAllocConnId);
  Conn server(master, Direction::ServerToClient, std::move(b).value(), *a_addr, kAllocConnId);
  RecvPool pool = udp_recv_pool(server.socket.gro_segments, kHeaderLen + kPayloads.back() + kTagLen);
  std::vector<uint8_t> payload(kPayloads.back());

  uint64_t sending = 0, receiving = 0, opening = 0, lost = 0;
  // One packet from client to server, each step counted on its own.
  const auto one_packet = [&](size_t len) {
    std::fill_n(payload.begin(), len, static_cast<uint8_t>(len));
    uint64_t pn = 0;
    {
      const uint64_t now = clock_now_ns();
      AllocationCount counting;
      const Result<uint64_t> sent =
          conn_send_packet(client, PacketType::Data, std::span(payload).first(len), now);
      sending += counting.count();
      if (!sent.ok()) return false;
      pn = *sent;
    }
    if (!udp_wait_readable(server.socket, 30000 * kMs)) return false;
    {
      AllocationCount counting;
      const Result<size_t> got = udp_recv(server.socket, pool);
      receiving += counting.count();
      if (!got.ok() || *got != 1) return false;
    }
    AllocationCount counting;
    const Result<OpenedPacket> opened =
        conn_open_packet(server, pool.buffer(0).first(pool.meta(0).len));
    opening += counting.count();
    return opened.ok() && opened->pn == pn && opened->payload.size() == len &&
           std::all_of(opened->payload.begin(), opened->payload.end(),
                       [len](uint8_t x) { return x == static_cast<uint8_t>(len); });
  };

  // The first packet derives both keys and grows the scratch buffer to a jumbo frame.
  ASSERT_TRUE(one_packet(kPayloads.back()));
  sending = receiving = opening = 0;
  for (uint64_t i = 0; i < kPackets; ++i) {
    if (!one_packet(kPayloads[i % kPayloads.size()])) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "packets that did not arrive intact";
  EXPECT_EQ(sending, 0u) << "conn_send_packet over " << kPackets << " packets";
  EXPECT_EQ(receiving, 0u) << "udp_recv over " << kPackets << " packets";
  EXPECT_EQ(opening, 0u) << "conn_open_packet over " << kPackets << " packets";
}

// Ranges newest first, each one below the last with `gap` numbers missing between.
std::vector<PnRange> spaced_ranges(uint64_t largest, size_t count, uint64_t len, uint64_t gap) {
  std::vector<PnRange> out;
  uint64_t end = largest;
  for (size_t i = 0; i < count; ++i) {
    out.push_back({end - len + 1, end});
    end -= len + gap;
  }
  return out;
}

TEST(AckFrameAllocTest, WritingAndReadingReuseTheirBuffers) {
  const struct {
    const char* name;
    std::vector<PnRange> ranges;
    uint64_t datagram_size;
  } shapes[] = {
      {"no range", {}, 1472},
      {"one range", spaced_ranges(1000, 1, 1000, 1), 1472},
      {"200 narrow ranges", spaced_ranges(1u << 20, 200, 1, 1), 9000},
      {"wide gaps cut by the datagram", spaced_ranges(uint64_t{1} << 61, 300, 3, uint64_t{1} << 40), 1252},
  };
  std::vector<uint8_t> out;
  AckFrame frame;
  uint64_t wrong = 0;
  const auto round_trip = [&](uint64_t i) {
    const auto& shape = shapes[i % std::size(shapes)];
    const AckFields fields{.largest = shape.ranges.empty() ? i : shape.ranges.front().end,
                           .ack_delay_us = static_cast<uint32_t>(i),
                           .max_data = i * 1000};
    const uint16_t pairs = ack_frame_write(fields, shape.ranges, shape.datagram_size, out);
    const Status read = ack_frame_read(out, frame);
    const size_t listed = shape.ranges.empty() ? 0 : size_t{pairs} + 1;
    if (!read.ok() || !(frame.fields == fields) || frame.ranges.size() != listed ||
        !std::equal(frame.ranges.begin(), frame.ranges.end(), shape.ranges.begin())) {
      ++wrong;
    }
  };
  // One of each shape grows both buffers to the largest frame.
  for (uint64_t i = 0; i < std::size(shapes); ++i) round_trip(i);
  ASSERT_EQ(wrong, 0u);

  AllocationCount counting;
  for (uint64_t i = 0; i < kPackets; ++i) round_trip(i);
  const uint64_t allocations = counting.count();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(allocations, 0u) << "over " << kPackets << " frames";
}

// A receiving lane on a link that loses every 16th packet: it records each packet,
// acknowledges every 64 and the sender reads each acknowledgement. Once the record holds
// the history the lane keeps, none of that allocates.
TEST(AckFrameAllocTest, TheSteadyStateOfALossyLaneAllocatesNothing) {
  AckRanges ranges;
  AckCounters counters;
  ReceiveCredit credit(1204, 4);
  AckFrame frame;
  uint64_t pn = 0, now = 0, acks = 0, misread = 0;
  const auto receive_packets = [&](uint64_t count) {
    for (uint64_t i = 0; i < count; ++i, ++pn) {
      if (pn % 16 == 5) continue;
      now += 10000;
      ack_note_packet(counters, record_packet(ranges, pn), now);
      ack_note_data(counters, static_cast<uint32_t>(now / 1000), 0, 1232);
      if (counters.data_since_ack < kAckEveryData) continue;
      const Status sent = ack_write(ranges, counters, credit, pn * 1204, now, 1472,
                                    [&](std::span<const uint8_t> payload) -> Status {
                                      ++acks;
                                      const Status read = ack_frame_read(payload, frame);
                                      if (!read.ok() || frame.fields.largest != pn) ++misread;
                                      return {};
                                    });
      if (!sent.ok()) ++misread;
    }
  };
  // Past the history the ranges keep (100,000 packet numbers), twice over.
  receive_packets(200000);
  ASSERT_EQ(misread, 0u);

  acks = 0;
  AllocationCount counting;
  receive_packets(kPackets * 16);
  const uint64_t allocations = counting.count();
  EXPECT_EQ(misread, 0u);
  EXPECT_GT(acks, kPackets * 16 / kAckEveryData / 2);
  EXPECT_EQ(allocations, 0u) << "over " << kPackets * 16 << " packets and " << acks << " acks";
}

}  // namespace
}  // namespace tarlume
