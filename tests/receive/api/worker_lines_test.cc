/*
 * Checks the progress lines a worker writes to standard error and the verdict that comes with
 * them. Times are passed in as plain numbers, so no test waits. A StepPacer carries state from
 * call to call: it holds back lines that follow too closely, and it judges whether a compare keeps
 * up with the link. The captured text at the end shows which lines really came out.
 */
#include "receive/api/worker_lines.h"

#include <gtest/gtest.h>

#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(WorkerLinesTest, StepLinesOfOneKindArePacedButNeverTheLast) {
  test::StderrCapture capture;
  StepPacer pacer;
  // The result says whether to go on, not whether a line was written: the lines at 1100 and 1200
  // ms are held and still give true. The one at 1210 ms comes out because 100 of 100 is the last.
  EXPECT_TRUE(write_step_line(pacer, StepKind::Compare, 10, 100, 1000 * kMs));
  EXPECT_TRUE(write_step_line(pacer, StepKind::Compare, 20, 100, 1100 * kMs));
  EXPECT_TRUE(write_step_line(pacer, StepKind::Compare, 30, 100, 1200 * kMs));
  EXPECT_TRUE(write_step_line(pacer, StepKind::Compare, 100, 100, 1210 * kMs));
  // Another kind is written at once; a clock that went back holds a line.
  EXPECT_TRUE(write_step_line(pacer, StepKind::Reuse, 1, 100, 1211 * kMs));
  EXPECT_TRUE(write_step_line(pacer, StepKind::Reuse, 2, 100, 900 * kMs));
  // 1461 is 250 ms after the Reuse line at 1211, which is long enough; 200 ms was not for Compare
  // above.
  EXPECT_TRUE(write_step_line(pacer, StepKind::Reuse, 3, 100, 1461 * kMs));
  write_check_step(StepReport{5, 9, StepKind::Check});
  write_check_step(StepReport{9, 9, StepKind::Settle});
  std::atomic<bool> raced{false};
  write_route_line(raced, 300);
  EXPECT_TRUE(raced.load());
  EXPECT_EQ(capture.text(),
            "tarlume-step: compare 10 100\n"
            "tarlume-step: compare 100 100\n"
            "tarlume-step: reuse 1 100\n"
            "tarlume-step: reuse 3 100\n"
            "tarlume-step: check 5 9\n"
            "tarlume-step: settle 9 9\n"
            "tarlume-route: udp+https 300\n");
}

TEST(WorkerLinesTest, ASlowDiskStopsTheCompareAfterASecond) {
  test::StderrCapture capture;
  constexpr uint64_t kStart = 5000 * kMs;
  StepPacer slow;
  slow.link_rate = 100'000'000;
  EXPECT_TRUE(write_step_line(slow, StepKind::Compare, 0, 1'000'000'000, kStart));
  // This is about 250 MB/s, already under the 300 needed, but the first second is not over, so no
  // verdict falls yet.
  EXPECT_TRUE(write_step_line(slow, StepKind::Compare, 250'000'000, 1'000'000'000, kStart + 999 * kMs));
  // 299 MB in one second is below three times 100 MB/s.
  EXPECT_FALSE(write_step_line(slow, StepKind::Compare, 299'000'000, 1'000'000'000, kStart + 1000 * kMs));
  EXPECT_TRUE(slow.too_slow);

  StepPacer fast;
  fast.link_rate = 100'000'000;
  EXPECT_TRUE(write_step_line(fast, StepKind::Compare, 0, 1'000'000'000, kStart));
  // 301 MB in the same second is just over the limit, so the compare goes on.
  EXPECT_TRUE(write_step_line(fast, StepKind::Compare, 301'000'000, 1'000'000'000, kStart + 1000 * kMs));
  EXPECT_FALSE(fast.too_slow);

  StepPacer unknown;  // no link rate: never stops
  EXPECT_TRUE(write_step_line(unknown, StepKind::Compare, 0, 10, kStart));
  EXPECT_TRUE(write_step_line(unknown, StepKind::Compare, 1, 10, kStart + 60'000 * kMs));
  EXPECT_EQ(capture.text(),
            "tarlume-step: compare 0 1000000000\n"
            "tarlume-step: compare 250000000 1000000000\n"
            "tarlume-step: compare 0 1000000000\n"
            "tarlume-step: compare 301000000 1000000000\n"
            "tarlume-step: compare 0 10\n"
            "tarlume-step: compare 1 10\n");
}

}  // namespace
}  // namespace tarlume
