// A receiver lane's per-datagram work allocates nothing in the steady state: the checks,
// opening, the packet record, the block write into an open run, and the acknowledgement
// every 64 data packets.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/receiver/lane_script.h"
#include "tests/support/alloc_count.h"

namespace tarlume::test {
namespace {

TEST(ReceiverLaneAllocTest, DataDatagramsAllocateNothingOnceTheRunIsOpen) {
  LaneScript s(1, 2);
  ScratchDir dir;
  const uint64_t blocks = 800;  // 963,200 bytes: one run of at most 1 MiB
  Result<std::unique_ptr<FileSink>> sink = FileSink::open(dir / "f", blocks * kBlock, false, std::nullopt, false);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  s.lane.writer = (*sink)->writer();
  s.lane.written_counter = (*sink)->held_counter();
  s.group->block_count = blocks;
  s.group->total_size = blocks * kBlock;
  s.group->bitmap.reserve(blocks);
  s.group->accepting = true;

  const Bytes bytes = random_bytes(kBlock, 4);
  std::vector<Bytes> datagrams;
  for (uint64_t b = 0; b < blocks; ++b) {
    datagrams.push_back(seal_packet(s.pair.sender, PacketType::Data, b, data_payload(b, bytes)));
  }
  // A duplicate packet and a duplicate block among them.
  datagrams.push_back(datagrams[500]);
  datagrams.push_back(seal_packet(s.pair.sender, PacketType::Data, blocks, data_payload(300, bytes)));

  const auto take = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      (void)lane_handle_datagram(s.lane, datagrams[i], lane_batch(s.lane, s.now));
      ASSERT_TRUE(lane_after_batch(s.lane, s.now).ok());
      s.now += 1000;
    }
  };
  // The first blocks open the run and grow the acknowledgement buffers.
  take(0, 200);
  const AllocationCount count;
  take(200, datagrams.size());
  EXPECT_EQ(count.count(), 0u);
  EXPECT_EQ(s.lane.blocks_written, blocks);
  EXPECT_EQ(s.lane.duplicates, 1u);
  EXPECT_EQ(s.lane.duplicate_blocks, 1u);
  EXPECT_GE(s.lane.ack.acks_sent, blocks / 64);
  ASSERT_TRUE(s.lane.writer->flush().ok());
}

}  // namespace
}  // namespace tarlume::test
