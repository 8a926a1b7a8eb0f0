#include "engine/data/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/source_test_support.h"

namespace tarlume {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSize = 1000;

// A pool on a budget of its own, with the sending end of its recycle channel.
struct PoolRig {
  explicit PoolRig(uint64_t limit, uint64_t size = kSize) : budget(limit) {
    auto [tx, rx] = unbounded_channel<ChunkBuffer>();
    recycle.emplace(std::move(tx));
    pool.emplace(size, std::move(rx), budget);
  }
  BufferBudget budget;
  std::optional<Sender<ChunkBuffer>> recycle;
  std::optional<BufferPool> pool;
};

bool all_zero(const ChunkBuffer& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

TEST(BufferPool, FirstTwoBuffersComeEvenBeyondTheBudget) {
  test::Watchdog dog(30s);
  PoolRig rig(/*limit=*/0);
  for (int i = 0; i < 2; ++i) {
    std::optional<ChunkBuffer> b = rig.pool->get();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), kSize);
    EXPECT_TRUE(all_zero(*b));
  }
  EXPECT_EQ(rig.pool->made(), 2u);
  EXPECT_EQ(rig.budget.in_use(), 2 * kSize);
  // The third has to wait for one to come back; with no sending end left it never will.
  rig.recycle.reset();
  EXPECT_FALSE(rig.pool->get());
  EXPECT_EQ(rig.pool->made(), 2u);
  EXPECT_EQ(rig.budget.in_use(), 2 * kSize);
}

TEST(BufferPool, FurtherBuffersOnlyWithinTheBudgetThenWaitsForARecycledOne) {
  test::Watchdog dog(30s);
  PoolRig rig(/*limit=*/3 * kSize);
  std::vector<ChunkBuffer> held;
  for (int i = 0; i < 3; ++i) held.push_back(*rig.pool->get());
  EXPECT_EQ(rig.pool->made(), 3u);
  EXPECT_EQ(rig.budget.in_use(), 3 * kSize);

  // A buffer given back by another thread after a while answers the waiting get.
  held[0][7] = 42;
  std::thread giver([&] {
    std::this_thread::sleep_for(60ms);
    static_cast<void>(rig.recycle->send(std::move(held[0])));
  });
  const auto before = std::chrono::steady_clock::now();
  std::optional<ChunkBuffer> b = rig.pool->get();
  const auto waited = std::chrono::steady_clock::now() - before;
  giver.join();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[7], 42) << "the recycled buffer itself, not a new one";
  EXPECT_GE(waited, 50ms);
  EXPECT_EQ(rig.pool->made(), 3u);
  EXPECT_EQ(rig.budget.peak(), 3 * kSize);
}

TEST(BufferPool, RecycledBufferIsTakenFirstAndStoppedPoolMakesNoMore) {
  test::Watchdog dog(30s);
  PoolRig rig(/*limit=*/100 * kSize);
  ChunkBuffer first = *rig.pool->get();
  first[0] = 9;
  static_cast<void>(rig.recycle->send(std::move(first)));
  EXPECT_EQ((*rig.pool->get())[0], 9);
  EXPECT_EQ(rig.pool->made(), 1u);

  ChunkBuffer again = *rig.pool->get();
  static_cast<void>(rig.recycle->send(std::move(again)));
  rig.pool->stop();
  EXPECT_TRUE(rig.pool->get()) << "a buffer already waiting is still handed out";
  EXPECT_FALSE(rig.pool->get()) << "a stopped pool neither makes nor waits";
  EXPECT_EQ(rig.pool->made(), 2u);
}

TEST(BufferPool, GiveUpAndDestructionStopCounting) {
  test::Watchdog dog(30s);
  PoolRig rig(/*limit=*/10 * kSize);
  ChunkBuffer a = *rig.pool->get();
  ChunkBuffer b = *rig.pool->get();
  ChunkBuffer c = *rig.pool->get();
  rig.pool->give_up(std::move(a));
  EXPECT_EQ(rig.pool->made(), 2u);
  EXPECT_EQ(rig.budget.in_use(), 2 * kSize);
  // One buffer still queued in the recycle channel, one still out: both go with it.
  static_cast<void>(rig.recycle->send(std::move(b)));
  rig.pool.reset();
  EXPECT_EQ(rig.budget.in_use(), 0u);
  EXPECT_EQ(rig.budget.peak(), 3 * kSize);
}

TEST(BufferPool, EveryPoolGetsItsFirstTwoOnASharedBudget) {
  test::Watchdog dog(30s);
  BufferBudget budget(kSize);
  auto ends_a = unbounded_channel<ChunkBuffer>();
  auto ends_b = unbounded_channel<ChunkBuffer>();
  BufferPool a(kSize, std::move(ends_a.rx), budget);
  BufferPool b(kSize, std::move(ends_b.rx), budget);
  std::vector<ChunkBuffer> out;
  for (int i = 0; i < 2; ++i) out.push_back(*a.get());
  for (int i = 0; i < 2; ++i) out.push_back(*b.get());
  EXPECT_EQ(budget.in_use(), 4 * kSize);
  // Beyond its first two, no pool makes one while the process is over budget: the
  // third get waits for a buffer that can no longer come back.
  { Sender<ChunkBuffer> gone = std::move(ends_a.tx); }
  EXPECT_FALSE(a.get());
  EXPECT_EQ(a.made(), 2u);
  EXPECT_EQ(budget.in_use(), 4 * kSize);
}

// Readers racing for buffers and lanes giving them back: the compare-and-swap keeps
// the count within the budget at every moment (the peak says so).
TEST(BufferPool, ConcurrentGetsStayWithinTheBudget) {
  test::Watchdog dog(60s);
  constexpr uint64_t kLimit = 5 * kSize;
  PoolRig rig(kLimit);
  std::atomic<uint64_t> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::optional<ChunkBuffer> b = rig.pool->get();
        if (!b) return;
        served.fetch_add(1);
        static_cast<void>(rig.recycle->send(std::move(*b)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(served.load(), 8u * 2000u);
  EXPECT_LE(rig.budget.peak(), kLimit);
  EXPECT_LE(rig.pool->made(), 5u);
  EXPECT_EQ(rig.budget.in_use(), rig.pool->made() * kSize);
}

}  // namespace
}  // namespace tarlume
