/*
 * Tests the conversion to whole Unix seconds and the WaitClock built on it, first on real time and
 * then on a FakeClock. The fake's time moves forward by the length of each sleep, so waits finish
 * at once and their exact lengths can be compared. Real-time checks cannot know the value, so they
 * bound it with readings taken before or after.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/fake_clock.h"

namespace tarlume {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(ClockTest, UnixSecondsAreWholeAndNeverBefore1970) {
  const system_clock::time_point epoch{};
  const struct {
    system_clock::duration since_epoch;
    uint64_t secs;
  } rows[] = {
      {seconds(0), 0},
      {milliseconds(999), 0},
      {milliseconds(1'700'000'000'999), 1'700'000'000},
      {milliseconds(-1), 0},              // just before 1970 would round down to -1
      {seconds(-86'400 * 365), 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(unix_secs_at(epoch + r.since_epoch), r.secs) << r.since_epoch.count();
  }
}

TEST(ClockTest, UnixNowReadsTheRealTimeClock) {
  // The two outer readings bracket the middle one, which holds as long as nobody sets the clock
  // back between them.
  const uint64_t before = unix_secs_at(system_clock::now());
  const uint64_t now = unix_now_secs();
  const uint64_t after = unix_secs_at(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000u);  // this machine's clock is set, in this century
}

TEST(ClockTest, SystemClockReadsTheRealTimeInNanoseconds) {
  const WaitClock clock = WaitClock::system();
  const uint64_t before = unix_now_secs();
  const uint64_t ns = clock.unix_ns();
  EXPECT_LE(before, ns / 1'000'000'000);
  EXPECT_LE(clock.unix_secs(), unix_now_secs());
  // A clock made with only the monotonic time and the sleep still reads the real time.
  const WaitClock partial{[] { return uint64_t{0}; }, [](uint64_t) {}};
  // The monotonic function given here always returns 0, so a real time derived from it could not
  // reach the earlier reading.
  EXPECT_GE(partial.unix_secs(), before);
}

TEST(ClockTest, FakeRealTimeMovesWithItsSleepsAndCanBeSet) {
  test::FakeClock fake;
  const WaitClock clock = fake.clock();
  EXPECT_EQ(clock.unix_secs(), test::FakeClock::kStartUnixSecs);
  // Sleeping 2.5 s raises the whole seconds by 2 and leaves 500,000,000 ns over, so the fraction
  // is kept and not rounded away.
  clock.sleep_ns(2'500'000'000);
  EXPECT_EQ(clock.unix_secs(), test::FakeClock::kStartUnixSecs + 2);
  EXPECT_EQ(clock.unix_ns() % 1'000'000'000, 500'000'000u);
  fake.set_unix_secs(1'000);  // set back: the monotonic time does not follow
  EXPECT_EQ(clock.unix_secs(), 1'000u);
  EXPECT_EQ(clock.now_ns(), test::FakeClock::kStartNs + 2'500'000'000);
}

TEST(ClockTest, SleepUntilSleepsOnlyWhatIsLeft) {
  test::FakeClock fake;
  fake.keep_sleep_lengths();
  const WaitClock clock = fake.clock();
  const uint64_t start = clock.now_ns();
  clock.sleep_until(start + 300);
  clock.sleep_until(start + 100);  // already past
  // The first sleep brings the time to start + 300, which puts the second target 200 ns in the
  // past. It must add no entry at all, not even a zero.
  EXPECT_EQ(fake.sleep_lengths(), std::vector<uint64_t>{300});
}

TEST(ClockTest, WaitUntilEndsAtTheWakeOrTheDeadline) {
  const struct {
    const char* name;
    // Counts the looks that answer false before one answers true. With 2, the looks at 0 and 40 ns
    // fail and the one at 80 ns succeeds, after two sleeps.
    int wake_after_looks;  // -1: never
    bool woken;
    std::vector<uint64_t> sleeps;
  } rows[] = {
      {"awake at once", 0, true, {}},
      {"woken after two steps", 2, true, {40, 40}},
      {"never: the last step is what is left", -1, false, {40, 40, 20}},
  };
  for (const auto& r : rows) {
    test::FakeClock fake;
    fake.keep_sleep_lengths();
    const WaitClock clock = fake.clock();
    int looks = 0;
    // The condition is looked at before the first sleep, so a wake already due costs none. With a
    // deadline 100 ns away and steps of 40, the last sleep is cut to 20 so that it does not
    // overshoot.
    const bool woken =
        clock.wait_until(clock.now_ns() + 100, 40, [&] { return r.wake_after_looks >= 0 && looks++ >= r.wake_after_looks; });
    EXPECT_EQ(woken, r.woken) << r.name;
    EXPECT_EQ(fake.sleep_lengths(), r.sleeps) << r.name;
  }
}

}  // namespace
}  // namespace tarlume
