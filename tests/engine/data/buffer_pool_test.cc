#include "engine/data/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "tests/support/source_test_support.h"

namespace tarlume {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSize = 1000;

// A pool on a budget and a stash of its own, with the sending end of its recycle
// channel. The stash has no idle thread: its time is the test's.
struct PoolRig {
  explicit PoolRig(uint64_t limit, RecycleWait wait = {}, uint64_t size = kSize)
      : budget(limit), stash({.limit_bytes = 4 * kSize}) {
    open(size, std::move(wait));
  }
  // Ends the pool there is and begins a new one.
  void open(uint64_t size, RecycleWait wait = {}) {
    pool.reset();
    auto [tx, rx] = unbounded_channel<ChunkBuffer>();
    recycle.emplace(std::move(tx));
    pool.emplace(size, std::move(rx), budget, std::move(wait), stash);
  }
  BufferBudget budget;
  ChunkBufferStash stash;
  std::optional<Sender<ChunkBuffer>> recycle;
  std::optional<BufferPool> pool;
};

bool all_zero(const ChunkBuffer& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

TEST(BufferPool, GrowingABufferZeroFillsOnlyWhatItAdds) {
  // Bytes a shrink left behind in the capacity must not come back as chunk padding.
  ChunkBuffer b(kSize, 7);
  b.resize(kSize / 2);
  zero_grow(b, kSize);
  ASSERT_EQ(b.size(), kSize);
  EXPECT_TRUE(std::all_of(b.begin(), b.begin() + kSize / 2, [](uint8_t x) { return x == 7; }));
  EXPECT_TRUE(std::all_of(b.begin() + kSize / 2, b.end(), [](uint8_t x) { return x == 0; }));
  zero_grow(b, kSize / 4);
  EXPECT_EQ(b.size(), kSize / 4);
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

// Each wait of a get on the recycle channel tells the test that it has begun, then
// ends when the test gives it a step: after a real wait on the channel (`Recv`), or
// as if its time had passed (`Timeout`).
struct SteppedWait {
  enum class Step { Recv, Timeout };
  SteppedWait() {
    auto [w_tx, w_rx] = unbounded_channel<int>();
    auto [s_tx, s_rx] = unbounded_channel<Step>();
    waiting_tx.emplace(std::move(w_tx));
    waiting_rx.emplace(std::move(w_rx));
    steps_tx.emplace(std::move(s_tx));
    steps_rx.emplace(std::move(s_rx));
  }
  RecycleWait hook() {
    return [waiting = *waiting_tx, steps = *steps_rx](const Receiver<ChunkBuffer>& rx) {
      static_cast<void>(waiting.send(1));
      const std::optional<Step> step = steps.recv_for(30s).value;
      if (step == Step::Recv) return rx.recv_for(30s);
      return RecvResult<ChunkBuffer>{RecvStatus::Timeout, std::nullopt};
    };
  }
  // Waits until a get is waiting, at most 30 s.
  bool get_waits() const { return waiting_rx->recv_for(30s).ok(); }
  void step(Step s) const { static_cast<void>(steps_tx->send(s)); }

  std::optional<Sender<int>> waiting_tx;
  std::optional<Receiver<int>> waiting_rx;
  std::optional<Sender<Step>> steps_tx;
  std::optional<Receiver<Step>> steps_rx;
};

TEST(BufferPool, FurtherBuffersOnlyWithinTheBudgetThenWaitsForARecycledOne) {
  test::Watchdog dog(30s);
  SteppedWait wait;
  PoolRig rig(/*limit=*/3 * kSize, wait.hook());
  std::vector<ChunkBuffer> held;
  for (int i = 0; i < 3; ++i) held.push_back(*rig.pool->get());
  EXPECT_EQ(rig.pool->made(), 3u);
  EXPECT_EQ(rig.budget.in_use(), 3 * kSize);

  // A buffer given back by another thread while a get waits answers that get.
  held[0][7] = 42;
  auto getter = spawn_thread("tarlume-test", [&rig] { return rig.pool->get(); });
  ASSERT_TRUE(getter.ok());
  ASSERT_TRUE(wait.get_waits());
  wait.step(SteppedWait::Step::Recv);
  static_cast<void>(rig.recycle->send(std::move(held[0])));
  Result<std::optional<ChunkBuffer>> b = getter->join();
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((**b)[7], 42) << "the recycled buffer itself, not a new one";
  EXPECT_EQ(wait.waiting_rx->try_recv().status, RecvStatus::Empty) << "one wait was enough";
  EXPECT_EQ(rig.pool->made(), 3u);
  EXPECT_EQ(rig.budget.peak(), 3 * kSize);
}

// A get that waits in vain goes on waiting step after step, and leaves with nothing
// at the first step's end after the pool was stopped.
TEST(BufferPool, WaitingGetLeavesAtTheEndOfTheStepThatSeesTheStop) {
  for (const int steps_before_stop : {0, 1, 3}) {
    SCOPED_TRACE(steps_before_stop);
    test::Watchdog dog(30s);
    SteppedWait wait;
    PoolRig rig(/*limit=*/2 * kSize, wait.hook());
    std::vector<ChunkBuffer> held;
    for (int i = 0; i < 2; ++i) held.push_back(*rig.pool->get());
    auto getter = spawn_thread("tarlume-test", [&rig] { return rig.pool->get(); });
    ASSERT_TRUE(getter.ok());
    for (int i = 0; i < steps_before_stop; ++i) {
      ASSERT_TRUE(wait.get_waits());
      wait.step(SteppedWait::Step::Timeout);
    }
    ASSERT_TRUE(wait.get_waits());
    rig.pool->stop();
    wait.step(SteppedWait::Step::Timeout);
    Result<std::optional<ChunkBuffer>> b = getter->join();
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->has_value());
    EXPECT_EQ(wait.waiting_rx->try_recv().status, RecvStatus::Empty) << "it waited again after the stop";
    EXPECT_EQ(rig.pool->made(), 2u);
  }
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

// ---- buffers kept between pools -------------------------------------------------

// Marks a buffer so that the test can tell it from a fresh one.
ChunkBuffer marked(ChunkBuffer b, uint8_t mark) {
  b[0] = mark;
  return b;
}

TEST(ChunkBufferStash, NextPoolTakesTheBuffersOfTheLastWithinTheBound) {
  test::Watchdog dog(30s);
  PoolRig rig(/*limit=*/100 * kSize);
  std::vector<ChunkBuffer> out;
  for (uint8_t i = 1; i <= 6; ++i) out.push_back(marked(*rig.pool->get(), i));
  // Four back in the recycle channel, one given up; one is still out when the pool
  // ends, and is freed with nobody to take it back.
  for (int i = 0; i < 4; ++i) static_cast<void>(rig.recycle->send(std::move(out[i])));
  rig.pool->give_up(std::move(out[4]));
  EXPECT_EQ(rig.stash.kept(), 1u) << "a buffer given up waits for the next pool";
  rig.open(kSize);
  EXPECT_EQ(rig.stash.kept(), 4u) << "the stash holds four buffers' bytes at most";
  EXPECT_EQ(rig.stash.kept_bytes(), 4 * kSize);
  EXPECT_EQ(rig.budget.in_use(), 0u) << "kept buffers are no pool's";

  std::vector<uint8_t> marks;
  for (int i = 0; i < 5; ++i) marks.push_back((*rig.pool->get())[0]);
  EXPECT_EQ(rig.pool->fresh(), 1u) << "only the fifth is made new";
  EXPECT_EQ(marks.back(), 0) << "and zero-filled";
  marks.pop_back();
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks.front(), 1);
  EXPECT_EQ(std::adjacent_find(marks.begin(), marks.end()), marks.end()) << "each kept buffer once";
  EXPECT_EQ(rig.pool->made(), 5u);
  EXPECT_EQ(rig.budget.in_use(), 5 * kSize) << "a kept buffer counts once a pool takes it";
}

TEST(ChunkBufferStash, ABufferServesOnlyPoolsOfItsSizeOrSmaller) {
  test::Watchdog dog(30s);
  PoolRig rig(/*limit=*/100 * kSize);
  static_cast<void>(rig.recycle->send(marked(*rig.pool->get(), 7)));
  rig.open(2 * kSize);
  ChunkBuffer bigger = *rig.pool->get();
  EXPECT_EQ(rig.pool->fresh(), 1u) << "too small for this pool";
  EXPECT_EQ(rig.stash.kept(), 1u);
  rig.open(kSize / 2);
  ChunkBuffer smaller = *rig.pool->get();
  EXPECT_EQ(rig.pool->fresh(), 0u);
  EXPECT_EQ(smaller.size(), kSize / 2);
  EXPECT_EQ(smaller[0], 7);
}

// The stash's time is passed in: the buffers go once no pool has been open for the
// idle time, and a pool opened meanwhile starts it again at its end.
TEST(ChunkBufferStash, GivesTheBuffersBackOnceIdle) {
  using Clock = ChunkBufferStash::Clock;
  constexpr auto idle = std::chrono::seconds(10);
  ChunkBufferStash stash({.idle = idle});
  const Clock::time_point t0 = Clock::now();
  auto keep_two = [&stash] {
    for (int i = 0; i < 2; ++i) stash.keep(ChunkBuffer(kSize));
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    Clock::duration at;  // release_idle's now, after t0
    size_t released;
    size_t kept;
  };
  const std::vector<Step> steps = {
      {"nothing ended yet", keep_two, idle, 0, 2},
      {"a pool ended at t0",
       [&] {
         stash.pool_opened(t0);
         stash.pool_ended(t0);
       },
       idle - 1ns, 0, 2},
      {"idle time passed", [] {}, idle, 2, 0},
      {"kept again, a pool open",
       [&] {
         keep_two();
         stash.pool_opened(t0);
       },
       10 * idle, 0, 2},
      {"a second pool ends first",
       [&] {
         stash.pool_opened(t0);
         stash.pool_ended(t0);
       },
       10 * idle, 0, 2},
      {"the last ends at t0 + idle", [&] { stash.pool_ended(t0 + idle); }, 2 * idle - 1ns, 0, 2},
      {"its idle time passed", [] {}, 2 * idle, 2, 0},
      {"kept, released at once", [&] { keep_two(); }, 0s, 0, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(stash.release_idle(t0 + step.at), step.released);
    EXPECT_EQ(stash.kept(), step.kept);
  }
  EXPECT_EQ(stash.release(), 2u);
  EXPECT_EQ(stash.kept_bytes(), 0u);
}

// A pool that begins once the idle time has run out makes its buffers new, as if the
// stash had been given back when that time ran out; one that begins before takes them.
TEST(ChunkBufferStash, APoolAfterTheIdleTimeFindsNothingKept) {
  using Clock = ChunkBufferStash::Clock;
  constexpr auto idle = std::chrono::seconds(10);
  const Clock::time_point t0 = Clock::now();
  for (const auto& [after, kept] : {std::pair{idle - 1ns, size_t{1}}, std::pair{Clock::duration(idle), size_t{0}}}) {
    ChunkBufferStash stash({.idle = idle});
    stash.pool_opened(t0);
    stash.keep(ChunkBuffer(kSize));
    stash.pool_ended(t0);
    stash.pool_opened(t0 + after);
    EXPECT_EQ(stash.kept(), kept);
  }
}

}  // namespace
}  // namespace tarlume
