// One rate shared by the threads and routes of a job, scripted as takes and grants at
// chosen times, and its waits through a fake clock.
#include "base/rate_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tests/support/fake_clock.h"

namespace tarlume {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kT0 = 1'000 * kSecond;

struct Step {
  bool grant;      // grant(want) rather than take(bytes)
  uint64_t bytes;  // taken, or wanted
  uint64_t at_ns;
  uint64_t answer;  // the wait of a take, the bytes of a grant
};

TEST(RateBudgetTest, TakesAndGrantsShareOneRate) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      // A quiet start banks the burst: 100 ms of the rate, granted at once.
      {"first grant", {{true, 5'000'000, kT0, 100'000}}},
      {"grant of less than the bank", {{true, 40'000, kT0, 40'000}, {true, 5'000'000, kT0, 60'000}}},
      // What a take used is not granted again; time pays for more, banking at most the burst.
      {"take then grant",
       {{false, 100'000, kT0, 0}, {true, 5'000'000, kT0, 0}, {true, 5'000'000, kT0 + kSecond / 2, 100'000}}},
      // A grant ahead of the clock leaves a take to wait its whole cost.
      {"grant then take", {{true, 100'000, kT0, 100'000}, {false, 1'000'000, kT0, kSecond}}},
      // A take scheduled past the clock leaves nothing to grant until then.
      {"take ahead of the clock",
       {{false, 2'000'000, kT0, 2 * kSecond - kPaceBurstNs},
        {true, 1, kT0 + kSecond, 0},
        {true, 1'000'000, kT0 + 3 * kSecond - kPaceBurstNs, 100'000}}},
      {"nothing wanted", {{true, 0, kT0, 0}, {true, 100'000, kT0, 100'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateBudget budget(1'000'000);  // 1 MB/s
    for (const Step& s : c.steps) {
      EXPECT_EQ(s.grant ? budget.grant(s.bytes, s.at_ns) : budget.take(s.bytes, s.at_ns), s.answer) << s.at_ns;
    }
  }
}

TEST(RateBudgetTest, PaceThroughWaitsOnTheClockUntilAStopIsSeen) {
  test::FakeClock fake;
  fake.set_now_ns(kT0);
  const WaitClock clock = fake.clock();
  RateBudget budget(1'000'000);
  EXPECT_TRUE(pace_through(nullptr, UINT64_MAX, clock, nullptr));
  EXPECT_EQ(fake.now_ns(), kT0);
  // Two seconds of the rate, less the burst, slept in slices.
  EXPECT_TRUE(pace_through(&budget, 2'000'000, clock, nullptr));
  EXPECT_EQ(fake.now_ns(), kT0 + 2 * kSecond - kPaceBurstNs);
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(pace_through(&budget, 1'000'000, clock, &stop));
  EXPECT_EQ(fake.now_ns(), kT0 + 2 * kSecond - kPaceBurstNs);
}

}  // namespace
}  // namespace tarlume
