#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts live instances, to see when a channel destroys what it holds.
struct Tracked {
  explicit Tracked(int v, std::shared_ptr<std::atomic<int>> l) : value(v), live(std::move(l)) {
    ++*live;
  }
  Tracked(Tracked&& o) noexcept : value(o.value), live(o.live) { ++*live; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*live; }
  int value;
  std::shared_ptr<std::atomic<int>> live;
};

// Retries `step` (which answers true when done) until a generous deadline, for a
// state that no call of the channel reports (a receiver waiting in recv).
template <class F>
bool eventually(F step) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (step()) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(ChannelTest, BoundedHoldsExactlyItsCapacity) {
  for (std::size_t cap : {1u, 2u, 8u, 17u, 32u}) {
    SCOPED_TRACE(cap);
    auto [tx, rx] = bounded_channel<int>(cap);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(tx.try_send(static_cast<int>(i)).ok());
    SendResult<int> full = tx.try_send(-1);
    EXPECT_EQ(full.status, SendStatus::Full);
    EXPECT_EQ(full.value, -1);
    SendResult<int> late = tx.send_for(-2, 1ms);
    EXPECT_EQ(late.status, SendStatus::Timeout);
    EXPECT_EQ(late.value, -2);

    // One taken makes room for one, and order is kept across the wrap.
    EXPECT_EQ(rx.recv(), 0);
    ASSERT_TRUE(tx.try_send(100).ok());
    EXPECT_EQ(tx.try_send(-1).status, SendStatus::Full);
    for (std::size_t i = 1; i < cap; ++i) EXPECT_EQ(rx.recv(), static_cast<int>(i));
    EXPECT_EQ(rx.recv(), 100);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  }
}

TEST(ChannelTest, UnboundedKeepsOrderWhileGrowingAroundTheWrap) {
  auto [tx, rx] = unbounded_channel<int>();
  int next_in = 0;
  int next_out = 0;
  // Take some out before each burst so that growth happens with the head mid-ring.
  for (int burst : {5, 20, 70, 300, 5000}) {
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(tx.try_send(next_in++).ok());
    for (int i = 0; i < burst / 2; ++i) ASSERT_EQ(rx.try_recv().value, next_out++);
  }
  while (next_out < next_in) ASSERT_EQ(rx.recv(), next_out++);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(ChannelTest, MoveOnlyValuesComeBackWhole) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<std::string>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<std::string>("chunk 0")).ok());
  SendResult<std::unique_ptr<std::string>> back =
      tx.try_send(std::make_unique<std::string>("chunk 1"));
  ASSERT_EQ(back.status, SendStatus::Full);
  ASSERT_TRUE(back.value && *back.value);
  EXPECT_EQ(**back.value, "chunk 1");
  std::optional<std::unique_ptr<std::string>> got = rx.recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "chunk 0");
}

// try_recv and recv_for tell the four states apart.
TEST(ChannelTest, ReceiveTellsEmptyTimeoutAndClosed) {
  auto [tx, rx] = bounded_channel<int>(4);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);

  const auto start = Clock::now();
  RecvResult<int> waited = rx.recv_for(20ms);
  EXPECT_EQ(waited.status, RecvStatus::Timeout);
  EXPECT_FALSE(waited.value);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(rx.recv_until(Clock::now() - 1s).status, RecvStatus::Timeout);

  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  ASSERT_TRUE(tx.send(3).ok());
  // A queued value is taken even with the deadline passed.
  RecvResult<int> past = rx.recv_until(Clock::now() - 1s);
  EXPECT_EQ(past.status, RecvStatus::Ok);
  EXPECT_EQ(past.value, 1);

  { auto drop = std::move(tx); }
  // Closed only once drained.
  EXPECT_EQ(rx.try_recv().value, 2);
  EXPECT_EQ(rx.recv_for(10s).value, 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  // A day's wait: only an answer at once lets the test end.
  EXPECT_EQ(rx.recv_for(24h).status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, ClosesForReceiversOnlyWithTheLastSender) {
  auto [tx, rx] = unbounded_channel<int>();
  std::optional<Sender<int>> second = tx;
  Sender<int> third = tx;
  third = *second;  // assigning an end keeps the count right
  ASSERT_TRUE(tx.send(1).ok());
  { auto drop = std::move(tx); }
  second.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  ASSERT_TRUE(third.send(2).ok());
  { auto drop = std::move(third); }
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(ChannelTest, LastReceiverGoneFailsSendsAndFreesQueued) {
  struct Row {
    const char* what;
    std::optional<std::size_t> capacity;  // none: unbounded
    int queued;                           // values left in the channel
  };
  for (const Row& row :
       {Row{"bounded", 4, 2}, Row{"unbounded", std::nullopt, 2}, Row{"rendezvous", 0, 0}}) {
    SCOPED_TRACE(row.what);
    auto live = std::make_shared<std::atomic<int>>(0);
    auto ends =
        row.capacity ? bounded_channel<Tracked>(*row.capacity) : unbounded_channel<Tracked>();
    std::optional<Receiver<Tracked>> other = ends.rx;
    for (int i = 0; i < row.queued; ++i) ASSERT_TRUE(ends.tx.try_send(Tracked(i, live)).ok());
    { auto drop = std::move(ends.rx); }
    // Another receiving end keeps the channel and what it holds.
    EXPECT_EQ(live->load(), row.queued);
    other.reset();
    EXPECT_EQ(live->load(), 0);

    SendResult<Tracked> a = ends.tx.send(Tracked(3, live));
    SendResult<Tracked> b = ends.tx.try_send(Tracked(4, live));
    SendResult<Tracked> c = ends.tx.send_for(Tracked(5, live), 10s);
    EXPECT_EQ(a.status, SendStatus::Disconnected);
    EXPECT_EQ(b.status, SendStatus::Disconnected);
    EXPECT_EQ(c.status, SendStatus::Disconnected);
    ASSERT_TRUE(a.value && b.value && c.value);
    EXPECT_EQ(a.value->value + b.value->value + c.value->value, 12);
  }
}

// A woken end must have returned within eventually's generous limit; its own wait
// gives up only well after that, so a wake that never comes fails the test instead of
// hanging it. The timed calls wait as the blocking ones do, on the same condition.
constexpr auto kWakeBound = 90s;

// Blocked ends wake when the other side goes; whether the drop comes before or
// during the wait, the outcome is the same. The gate makes "during" really so.
TEST(ChannelTest, BlockedSenderWakesWhenReceiversGo) {
  struct Row {
    const char* what;
    std::size_t capacity;
    bool blocked_first;  // the sender waits in send before the receivers go
  };
  const Row rows[] = {
      {"rendezvous, dropped during the wait", 0, true},
      {"one slot, dropped during the wait", 1, true},
      {"rendezvous, dropped before", 0, false},
      {"one slot, dropped before", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto [tx, rx] = bounded_channel<int>(row.capacity);
    if (row.capacity > 0) {
      ASSERT_TRUE(tx.try_send(0).ok());
    }
    std::optional<Receiver<int>> receiver(std::move(rx));
    if (!row.blocked_first) receiver.reset();
    test::BlockGate gate;
    auto t = spawn_thread("tarlume-test", [tx = tx, &gate] {
      gate.arrive();
      return tx.send_for(7, kWakeBound);
    });
    ASSERT_TRUE(t.ok());
    if (row.blocked_first) {
      ASSERT_TRUE(gate.wait_blocked()) << "the sender never blocked";
      receiver.reset();
    }
    EXPECT_TRUE(eventually([&t] { return t->finished(); })) << "the sender was never woken";
    Result<SendResult<int>> r = t->join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, SendStatus::Disconnected);
    EXPECT_EQ(r->value, 7);
  }
}

TEST(ChannelTest, BlockedReceiverWakesWhenSendersGo) {
  for (const bool blocked_first : {true, false}) {
    SCOPED_TRACE(blocked_first ? "dropped during the wait" : "dropped before");
    auto [tx, rx] = bounded_channel<int>(2);
    std::optional<Sender<int>> sender(std::move(tx));
    if (!blocked_first) {
      ASSERT_TRUE(sender->send(5).ok());
      sender.reset();
    }
    constexpr int kWaiters = 3;
    std::vector<test::BlockGate> gates(kWaiters);
    std::vector<Thread<RecvResult<int>>> waiters;
    for (test::BlockGate& gate : gates) {
      auto t = spawn_thread("tarlume-test", [rx = rx, &gate] {
        gate.arrive();
        return rx.recv_for(kWakeBound);
      });
      ASSERT_TRUE(t.ok());
      waiters.push_back(std::move(t).value());
    }
    if (blocked_first) {
      for (const test::BlockGate& gate : gates) ASSERT_TRUE(gate.wait_blocked()) << "a receiver never blocked";
      ASSERT_TRUE(sender->send(5).ok());
      sender.reset();
    }
    int values = 0;
    int closed = 0;
    for (Thread<RecvResult<int>>& waiter : waiters) {
      EXPECT_TRUE(eventually([&waiter] { return waiter.finished(); })) << "a receiver was never woken";
      Result<RecvResult<int>> r = waiter.join();
      ASSERT_TRUE(r.ok());
      if (r->status == RecvStatus::Ok) {
        EXPECT_EQ(r->value, 5);
        ++values;
      } else {
        EXPECT_EQ(r->status, RecvStatus::Closed);
        ++closed;
      }
    }
    EXPECT_EQ(values, 1);
    EXPECT_EQ(closed, kWaiters - 1);
  }
}

TEST(ChannelTest, CloseStopsSendsAndLetsReceiversDrain) {
  auto [tx, rx] = bounded_channel<int>(1);
  Sender<int> other = tx;
  ASSERT_TRUE(tx.send(1).ok());
  // A sender waiting for room is woken by the close and gets its value back.
  test::BlockGate gate;
  auto blocked = spawn_thread("tarlume-test", [other, &gate] {
    gate.arrive();
    return other.send_for(2, kWakeBound);
  });
  ASSERT_TRUE(blocked.ok());
  ASSERT_TRUE(gate.wait_blocked()) << "the sender never blocked";
  tx.close();
  EXPECT_TRUE(eventually([&blocked] { return blocked->finished(); })) << "the sender was never woken";
  Result<SendResult<int>> r = blocked->join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, SendStatus::Disconnected);
  EXPECT_EQ(r->value, 2);
  EXPECT_EQ(other.try_send(3).status, SendStatus::Disconnected);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);

  auto [rtx, rrx] = bounded_channel<int>(0);
  rtx.close();
  SendResult<int> late = rtx.send(9);
  EXPECT_EQ(late.status, SendStatus::Disconnected);
  EXPECT_EQ(late.value, 9);
  EXPECT_EQ(rrx.recv(), std::nullopt);
}

TEST(ChannelTest, RendezvousSendWaitsForTheReceiver) {
  auto [tx, rx] = bounded_channel<int>(0);
  // Nobody receiving: nothing can be handed over, and the value comes back.
  EXPECT_EQ(tx.try_send(1).status, SendStatus::Full);
  SendResult<int> late = tx.send_for(2, 20ms);
  EXPECT_EQ(late.status, SendStatus::Timeout);
  EXPECT_EQ(late.value, 2);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // taken back, not left behind

  // A blocking send returns only once its value is taken, so nothing stays queued.
  auto receiver = spawn_thread("tarlume-test", [rx = rx] { return rx.recv(); });
  ASSERT_TRUE(receiver.ok());
  ASSERT_TRUE(tx.send(3).ok());
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(*receiver->join(), std::optional<int>(3));

  // try_send succeeds once a receiver waits in recv.
  auto waiting = spawn_thread("tarlume-test", [rx = rx] { return rx.recv_for(10s); });
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(eventually([&tx = tx] { return tx.try_send(4).ok(); }));
  Result<RecvResult<int>> got = waiting->join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value, 4);
}

struct StressCase {
  const char* what;
  std::optional<std::size_t> capacity;  // none: unbounded
  int producers;
  int consumers;
  int per_producer;
  bool timed;  // send_for / recv_for / try_recv instead of the blocking calls
};

class ChannelStressTest : public testing::TestWithParam<StressCase> {};

// Every value is received exactly once, and each consumer sees each producer's values
// in the order they were sent.
TEST_P(ChannelStressTest, EveryValueArrivesOnce) {
  const StressCase& c = GetParam();
  auto ends = c.capacity ? bounded_channel<int>(*c.capacity) : unbounded_channel<int>();
  ThreadGroup<std::vector<int>> consumers;
  for (int i = 0; i < c.consumers; ++i) {
    ASSERT_TRUE(consumers
                    .spawn("tarlume-test",
                           [rx = ends.rx, timed = c.timed, i]() -> Result<std::vector<int>> {
                             std::vector<int> got;
                             if (!timed) {
                               while (std::optional<int> v = rx.recv()) got.push_back(*v);
                               return got;
                             }
                             const auto deadline = Clock::now() + 60s;
                             while (Clock::now() < deadline) {
                               RecvResult<int> r = i % 2 == 0 ? rx.recv_for(1ms) : rx.try_recv();
                               if (r.status == RecvStatus::Closed) return got;
                               if (r.value) {
                                 got.push_back(*r.value);
                               } else if (r.status == RecvStatus::Empty) {
                                 std::this_thread::yield();
                               }
                             }
                             return Error::msg("consumer ran out of time");
                           })
                    .ok());
  }
  ThreadGroup<> producers;
  for (int p = 0; p < c.producers; ++p) {
    ASSERT_TRUE(producers
                    .spawn("tarlume-test",
                           [tx = ends.tx, c, p]() -> Status {
                             for (int k = 0; k < c.per_producer; ++k) {
                               int v = p * c.per_producer + k;
                               if (!c.timed) {
                                 if (!tx.send(v).ok()) return Error::msg("send failed");
                                 continue;
                               }
                               for (int tries = 0;; ++tries) {
                                 SendResult<int> r = tx.send_for(v, 1ms);
                                 if (r.ok()) break;
                                 if (r.status != SendStatus::Timeout || tries > 60000)
                                   return Error::msg("send_for failed");
                                 v = *r.value;
                               }
                             }
                             return {};
                           })
                    .ok());
  }
  { auto drop = std::move(ends.tx); }  // the producers hold the remaining ends
  Status sent = producers.join_all();
  ASSERT_TRUE(sent.ok()) << sent.error().text();

  std::vector<int> all;
  for (Result<std::vector<int>>& r : consumers.join_each()) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<int> last(static_cast<std::size_t>(c.producers), -1);
    for (int v : *r) {
      const auto p = static_cast<std::size_t>(v / c.per_producer);
      EXPECT_LT(last[p], v) << "out of order";
      last[p] = v;
    }
    all.insert(all.end(), r->begin(), r->end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(c.producers * c.per_producer));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ChannelStressTest,
                         testing::Values(StressCase{"rendezvous", 0, 4, 4, 2000, false},
                                         StressCase{"one_slot", 1, 4, 4, 3000, false},
                                         StressCase{"pieces", 8, 4, 1, 5000, false},
                                         StressCase{"chunks", 32, 1, 4, 10000, false},
                                         StressCase{"unbounded", std::nullopt, 4, 4, 10000, false},
                                         StressCase{"timed_one_slot", 1, 3, 3, 3000, true},
                                         StressCase{"timed_rendezvous", 0, 3, 3, 1000, true}),
                         [](const testing::TestParamInfo<StressCase>& row) {
                           return std::string(row.param.what);
                         });

}  // namespace
}  // namespace tarlume
