// The task runtime: a task that waits does not hold up the next one, blocking work runs
// on its pool however many wait there, and the destructor lets running work end.
#include "desktop/app/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/gate.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

TEST(TaskRuntime, AWaitingTaskDoesNotHoldUpTheNext) {
  // The gates outlive the runtime, whose threads may still be leaving them at the end.
  test::Gate first_waits;
  test::Gate second_ran;
  test::Gate third_ran;
  TaskRuntime runtime;
  std::atomic<TaskPlace> place{TaskPlace::Other};
  ASSERT_TRUE(runtime.spawn([&] { first_waits.pass(); }).ok());
  ASSERT_TRUE(first_waits.wait_arrived(1));
  ASSERT_TRUE(runtime.spawn([&] {
                place = TaskRuntime::current_place();
                second_ran.pass();
              }).ok());
  EXPECT_TRUE(second_ran.wait_arrived(1));
  EXPECT_EQ(place.load(), TaskPlace::Task);
  EXPECT_EQ(runtime.task_threads(), 2u);
  first_waits.open();
  second_ran.open();
  // An idle thread takes the next task instead of a new one.
  ASSERT_TRUE(runtime.spawn([&] { third_ran.pass(); }).ok());
  EXPECT_TRUE(third_ran.wait_arrived(1));
  third_ran.open();
  EXPECT_LE(runtime.task_threads(), 3u);
  EXPECT_EQ(TaskRuntime::current_place(), TaskPlace::Other);
}

TEST(TaskRuntime, BlockingWorkRunsOnItsPoolWhileOtherWorkWaitsThere) {
  test::Gate long_wait;
  test::Gate done;
  TaskRuntime runtime;
  // A long wait on the pool, like the sync loop's, from one task...
  ASSERT_TRUE(runtime.spawn([&] { runtime.run_blocking([&] { return long_wait.pass(); }); }).ok());
  ASSERT_TRUE(long_wait.wait_arrived(1));
  // ...and a second task's blocking work still runs and answers.
  std::atomic<int> answer{0};
  ASSERT_TRUE(runtime.spawn([&] {
                answer = runtime.run_blocking(
                    [] { return TaskRuntime::current_place() == TaskPlace::Blocking ? 7 : 1; });
                done.pass();
              }).ok());
  EXPECT_TRUE(done.wait_arrived(1));
  EXPECT_EQ(answer.load(), 7);
  EXPECT_EQ(runtime.blocking_threads(), 2u);
  EXPECT_EQ(test::threads_named({"tarlume-block"}), 2u);
  EXPECT_GE(test::threads_named({"tarlume-task"}), 1u);
  long_wait.open();
  done.open();
}

TEST(TaskRuntime, TheDestructorLetsRunningTasksEnd) {
  std::atomic<bool> ended{false};
  test::Gate started;
  {
    TaskRuntime runtime;
    ASSERT_TRUE(runtime.spawn([&] {
                  started.pass();
                  ended = runtime.run_blocking([] { return true; });
                }).ok());
    ASSERT_TRUE(started.wait_arrived(1));
    started.open();
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace tarlume
