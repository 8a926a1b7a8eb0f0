// A lane's writes into a sink allocate nothing once the write buffers are made and go
// round: the lane's half of the promise that the sinks copy but never allocate per
// block.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.h"
#include "engine/data/data_sink.h"
#include "tests/support/alloc_count.h"

namespace tarlume {
namespace {

using test::AllocationCount;

constexpr uint64_t kWrites = 1000;
constexpr uint64_t kWriteBlock = 16384;

TEST(SinkWriterAllocTest, QueuedWritesAllocateNothingOnceBuffersGoRound) {
  WriteQueueEnds ends = write_queue_new("/in/.a.tarlume-part");
  SinkWriter writer(ends.queue);
  const std::vector<uint8_t> block(kWriteBlock, 0x3c);
  uint64_t fresh = 0, resent = 0, runs = 0, allocations = 0;
  bool failed = false;
  // Fresh blocks in order with every 8th a resend far below them, so both open runs
  // fill and are replaced; the writer thread's part is played here: each queued run
  // comes straight back emptied.
  const auto write_blocks = [&](uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t& at = i % 8 == 7 ? resent : fresh;
      const uint64_t offset = i % 8 == 7 ? at : (1u << 30) + at;
      {
        AllocationCount counting;
        failed |= !writer.sink_queue_write(offset, block).ok();
        allocations += counting.count();
      }
      at += kWriteBlock;
      while (std::optional<WriteItem> item = ends.queue_rx.try_recv().value) {
        ++runs;
        item->buffer.clear();
        failed |= !ends.free_tx.send(std::move(item->buffer)).ok();
      }
    }
  };
  write_blocks(kWrites);
  ASSERT_FALSE(failed);
  const uint64_t made = ends.queue->buffers_made.load();

  allocations = 0;
  runs = 0;
  write_blocks(kWrites);
  EXPECT_FALSE(failed);
  EXPECT_GE(runs, kWrites * kWriteBlock / RUN_MAX_BYTES) << "runs queued while counting";
  EXPECT_EQ(ends.queue->buffers_made.load(), made);
  EXPECT_EQ(allocations, 0u) << "over " << kWrites << " writes";
}

}  // namespace
}  // namespace tarlume
