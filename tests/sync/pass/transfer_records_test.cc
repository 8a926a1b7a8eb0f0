// The per-file transfer record: its limit, the base of the count, and the throttle's
// sleeps on a fake clock (the target, the 100 ms slices, a stop within one slice).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "sync/pass/transfer_records.h"
#include "tests/support/fake_clock.h"

namespace tarlume {
namespace {

using test::FakeClock;

// Nanoseconds, the unit of the fake clock's advance() and slept_ns().
constexpr uint64_t kOneSecond = 1'000'000'000;

TEST(NewSyncTransfer, TheLimitIsOnOnlyWhenGivenAndNotZero) {
  struct Case {
    std::optional<uint64_t> limit;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {0, false}, {1, true}, {1'000'000, true}}) {
    FakeClock fake;
    const SyncTransfer t = new_sync_transfer(c.limit, fake.clock());
    // The message prints 999 for a missing limit, because 0 is itself one of the cases.
    EXPECT_EQ(t.rate_limit_on, c.on) << c.limit.value_or(999);
    EXPECT_EQ(t.rate, c.limit.value_or(0));
    EXPECT_FALSE(t.stop->load());
    ASSERT_TRUE(t.throttle_progress && t.count_progress);
  }
}

TEST(ThrottleProgress, AMillionBytesASecondSleepsTheRestOfTheTargetInSlices) {
  FakeClock fake;
  fake.keep_sleep_lengths();
  const SyncTransfer t = new_sync_transfer(1'000'000, fake.clock());
  (*t.throttle_progress)(0);  // sets the base
  fake.advance(2 * kOneSecond);
  (*t.throttle_progress)(5'000'000);
  // At 1,000,000 B/s, 5,000,000 bytes are due 5 s after the base. 2 s have gone, so 3 s are slept,
  // as 30 slices of 100 ms.
  EXPECT_EQ(fake.slept_ns(), 3 * kOneSecond);
  const std::vector<uint64_t> lengths = fake.sleep_lengths();
  ASSERT_EQ(lengths.size(), 30u);
  EXPECT_TRUE(std::all_of(lengths.begin(), lengths.end(), [](uint64_t n) { return n <= kThrottleSliceNs; }));
  EXPECT_EQ(t.bytes_moved->load(), 5'000'000u);
  // Already past the target: no sleep.
  fake.advance(10 * kOneSecond);
  (*t.throttle_progress)(6'000'000);
  // 6,000,000 bytes are due 6 s after the base and more than 12 s have passed, so the count stays
  // at 30.
  EXPECT_EQ(fake.sleeps(), 30u);
}

TEST(ThrottleProgress, AStopInTheSleepReturnsAfterThatSlice) {
  FakeClock fake;
  const SyncTransfer t = new_sync_transfer(1'000'000, fake.clock());
  // The callback gets the total slept so far, so the stop is set during the third slice. Without
  // it the 10,000,000 bytes would take 10 s, or 100 slices.
  fake.on_sleep([&](uint64_t slept) {
    if (slept >= 300'000'000) t.stop->store(true);
  });
  (*t.throttle_progress)(0);
  (*t.throttle_progress)(10'000'000);
  EXPECT_EQ(fake.slept_ns(), 300'000'000u);
  EXPECT_EQ(fake.sleeps(), 3u);
}

TEST(ThrottleProgress, RateZeroOrNoneNeverSleeps) {
  for (std::optional<uint64_t> limit : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}}) {
    FakeClock fake;
    const SyncTransfer t = new_sync_transfer(limit, fake.clock());
    (*t.throttle_progress)(0);
    (*t.throttle_progress)(1'000'000'000);
    EXPECT_EQ(fake.sleeps(), 0u);
    // Bytes are counted even when nothing is throttled.
    EXPECT_EQ(t.bytes_moved->load(), 1'000'000'000u);
  }
}

TEST(CountProgress, AResumedFirstReportSetsTheBaseForBothCallbacks) {
  FakeClock fake;
  const SyncTransfer t = new_sync_transfer(1'000, fake.clock());
  EXPECT_EQ((*t.count_progress)(4'000'000), 0u);  // a part already there
  EXPECT_EQ((*t.count_progress)(4'000'500), 500u);
  // The count is unsigned, so a report below the base has to give 0 and not wrap to a huge number.
  EXPECT_EQ((*t.count_progress)(3'000'000), 0u);  // below the base
  // count_progress only returns its count. bytes_moved changes when throttle_progress reports.
  EXPECT_EQ(t.bytes_moved->load(), 0u);
  fake.advance(kOneSecond);
  (*t.throttle_progress)(4'001'000);  // 1,000 B at 1,000 B/s, a second gone: no sleep
  EXPECT_EQ(t.bytes_moved->load(), 1'000u);
  EXPECT_EQ(fake.sleeps(), 0u);
  (*t.throttle_progress)(4'001'500);  // half a second ahead
  // 1,500 bytes at 1,000 B/s are due at 1.5 s and 1 s has gone, which leaves five slices of 100
  // ms.
  EXPECT_EQ(fake.slept_ns(), 500'000'000u);
  EXPECT_EQ(fake.sleeps(), 5u);
}

TEST(CountProgress, TheThrottlesFirstReportSetsTheBaseToo) {
  FakeClock fake;
  const SyncTransfer t = new_sync_transfer(std::nullopt, fake.clock());
  (*t.throttle_progress)(700);
  EXPECT_EQ((*t.count_progress)(1'700), 1'000u);
}

}  // namespace
}  // namespace tarlume
