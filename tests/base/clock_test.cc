#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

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
  const uint64_t before = unix_secs_at(system_clock::now());
  const uint64_t now = unix_now_secs();
  const uint64_t after = unix_secs_at(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000u);  // this machine's clock is set, in this century
}

}  // namespace
}  // namespace tarlume
