/*
 * Checks a holder that threads share to report trouble: record keeps the first error and raises
 * the stop flag, peek shows that error and leaves it in place, and take hands it over once. A stop
 * may also be requested with no failure at all, so failed and stop_requested answer different
 * questions.
 */
#include "base/first_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/thread.h"

namespace tarlume {
namespace {

TEST(FirstFailureTest, TheFirstRecordWinsAndKeepsItsKind) {
  FirstFailure first;
  EXPECT_FALSE(first.failed());
  EXPECT_FALSE(first.stop_requested());

  first.record(Error::os(ENOSPC).context("lane 2"));
  first.record(Error::msg("a later failure"));

  EXPECT_TRUE(first.failed());
  EXPECT_TRUE(first.stop_requested());
  // Every other thread may read it, with its kind, until the owner takes it.
  for (int reader = 0; reader < 2; ++reader) {
    const std::optional<Error> seen = first.peek();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->os_code(), ENOSPC);
  }
  std::optional<Error> kept = first.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->os_code(), ENOSPC);
  EXPECT_EQ(kept->phrases(), std::vector<std::string>{"lane 2"});
  EXPECT_FALSE(first.take().has_value());
  EXPECT_FALSE(first.peek().has_value());
  // Taking does not undo the failure: the other threads still end.
  EXPECT_TRUE(first.failed());
}

TEST(FirstFailureTest, AStopIsNotAFailure) {
  FirstFailure first;
  first.request_stop();
  EXPECT_TRUE(first.stop_requested());
  EXPECT_TRUE(first.stop_flag().load());
  EXPECT_FALSE(first.failed());
  EXPECT_FALSE(first.take().has_value());
}

TEST(FirstFailureTest, ThreadsRacingKeepExactlyOneOfTheirFailures) {
  FirstFailure first;
  std::vector<Thread<void>> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the thread runs; the holder
    // is captured by reference, so the threads are joined before it is read and before it goes
    // away.
    Result<Thread<void>> t = spawn_thread("tl-fail" + std::to_string(i), [&first, i] {
      first.record(Error::os(EIO, "thread " + std::to_string(i)));
    });
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(t).value());
  }
  for (auto& t : threads) ASSERT_TRUE(t.join().ok());
  std::optional<Error> kept = first.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->os_code(), EIO);
  // Which thread wins is not fixed, so just the shared start of the text is checked.
  EXPECT_EQ(kept->root_text().rfind("thread ", 0), 0u);
}

}  // namespace
}  // namespace tarlume
