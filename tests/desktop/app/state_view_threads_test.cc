// Views built on many threads at once, as every thread that changes the state publishes:
// each changes a job under the lock, then builds and writes a view through the state's
// publisher. Under ThreadSanitizer this is the race check of the copy; everywhere it
// checks that no two views carry the same number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/app/state_view.h"

namespace tarlume {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 10'000;

TEST(StateViewThreadsTest, ViewsBuiltAtOnceCarryUniqueNumbers) {
  // One job that every thread changes: each change meets the other threads' copies.
  AppState state;
  Job job;
  job.id = 1;
  job.local = "/home/ana/in";
  job.driven.state = JobState::Running;
  state.jobs.push_back(std::move(job));

  // The recording publisher: every number it sees, and the views that did not write.
  std::mutex seen_lock;
  std::vector<uint64_t> seen;
  seen.reserve(static_cast<size_t>(kThreads) * kRounds);
  uint64_t failed = 0;
  state.publisher = [&](AppState& s) {
    const StateView view = build_state_view(s);
    std::string text;
    const bool ok = view.serialize(text).ok() && text.find("\"phase\":\"thread ") != std::string::npos;
    std::lock_guard hold(seen_lock);
    seen.push_back(view.serial);
    if (!ok) ++failed;
  };

  std::latch start(kThreads);
  std::vector<Thread<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    Result<Thread<void>> th = spawn_thread("tl-test-view", [&state, &start, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        {
          std::lock_guard hold(state.lock);
          state.jobs[0].driven.phase = "thread " + std::to_string(t) + " step " + std::to_string(round);
        }
        state.publisher(state);
      }
    });
    ASSERT_TRUE(th.ok()) << th.error().text();
    threads.push_back(std::move(*th));
  }
  for (Thread<void>& th : threads) ASSERT_TRUE(th.join().ok());

  EXPECT_EQ(failed, 0u);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads) * kRounds);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a number seen twice";
  EXPECT_EQ(seen.back(), state.view_serial);
}

}  // namespace
}  // namespace tarlume
