/*
 * Checks how threads start, carry a name and a stack size, and hand their outcome back through
 * join, and then how released threads, groups and worker pools build on that. Channels hold a
 * thread at a known point, so that a test can look at it while it surely still runs. The registry
 * of released threads is shared by the whole process, so the tests that count it first assert that
 * nothing is left in it and empty it again at the end.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using namespace std::chrono_literals;

// The calling thread's name as the kernel reports it.
std::string current_name() {
  // One byte more than the longest name, for the terminating zero.
  char buf[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "<getname failed>";
  return buf;
}

TEST(ThreadTest, NameIsVisibleInsideTheThread) {
  struct Row {
    std::string given;
    std::string seen;
  };
  std::vector<Row> rows = {{"tarlume-read", "tarlume-read"},
                           {"tarlume-lane12", "tarlume-lane12"},
                           {"tarlume-rehash1", "tarlume-rehash1"}};  // exactly 15 bytes
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    auto t = spawn_thread(row.given, [] { return current_name(); });
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->name(), row.seen);
    Result<std::string> seen = t->join();
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(*seen, row.seen);
  }
}

TEST(ThreadDeathTest, OverlongNameAssertsInDebugAndIsCutInRelease) {
  // The threadsafe style runs the statement in a fresh start of the test binary instead of
  // straight after a fork, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name = "tarlume-overlong-name";
  // Where assertions are on, the statement must die with this message. With NDEBUG it just runs in
  // this process, so the checks inside it then apply to the cut name.
  EXPECT_DEBUG_DEATH(
      {
        auto t = spawn_thread(name, [] { return current_name(); });
        ASSERT_TRUE(t.ok());
        Result<std::string> seen = t->join();
        ASSERT_TRUE(seen.ok());
        EXPECT_EQ(*seen, name.substr(0, kThreadNameMax));
      },
      "thread name longer");
}

// Each kind of callable, and how its ending reaches join.
TEST(ThreadTest, JoinAnswersWhatTheCallableEndedWith) {
  struct Row {
    const char* what;
    std::function<Status()> run;  // spawns and joins, answering the join's outcome
    std::string failure;          // empty: success
    bool panic;
  };
  // Drops the value a thread returned and keeps only the failure, so that callables of different
  // return types fit into one table.
  auto spawn_join = [](auto fn) -> Status {
    TL_ASSIGN(auto t, spawn_thread("tarlume-test", std::move(fn)));
    auto r = t.join();
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  std::vector<Row> rows = {
      {"void", [&] { return spawn_join([] {}); }, "", false},
      {"ok status", [&] { return spawn_join([]() -> Status { return {}; }); }, "", false},
      {"failed status",
       [&] {
         // The context goes in front of the message, and a returned error reaches join without the
         // thread's name added.
         return spawn_join([]() -> Status { return Error::msg("disk full").context("writing"); });
       },
       "writing: disk full", false},
      {"failed result",
       [&] { return spawn_join([]() -> Result<int> { return Error::msg("bad chunk"); }); },
       "bad chunk", false},
      {"std exception",
       [&] { return spawn_join([]() -> Status { throw std::runtime_error("boom"); }); },
       "thread tarlume-test panicked: boom", true},
      {"other exception", [&] { return spawn_join([] { throw 42; }); },
       "thread tarlume-test panicked: unknown exception", true},
      {"pthread_exit", [&] { return spawn_join([]() -> Result<int> { pthread_exit(nullptr); }); },
       "thread tarlume-test panicked: exited without returning", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Status s = row.run();
    if (row.failure.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), row.failure);
    // Only a thread that ended without returning carries a ThreadPanic. An error that the callable
    // returned must stay an ordinary one, or callers would take it for a crash.
    EXPECT_EQ(s.error().holds<ThreadPanic>(), row.panic);
  }
}

TEST(ThreadTest, ValuesComeBackThroughJoin) {
  auto plain = spawn_thread("tarlume-test", [] { return 7; });
  ASSERT_TRUE(plain.ok());
  // A plain int comes back wrapped in a Result because the thread may still panic. A callable that
  // already answers a Result, like the next one, gets no second wrapping.
  static_assert(std::is_same_v<decltype(plain->join()), Result<int>>);
  EXPECT_EQ(*plain->join(), 7);

  // A move-only capture and a move-only result.
  auto boxed = spawn_thread(
      "tarlume-test", [p = std::make_unique<int>(5)]() mutable -> Result<std::unique_ptr<int>> {
        ++*p;
        // The pointer is a member of the closure and not a local, so it would not be moved out by
        // itself.
        return std::move(p);
      });
  ASSERT_TRUE(boxed.ok());
  Result<std::unique_ptr<int>> r = boxed->join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 6);
}

TEST(ThreadTest, PanicKeepsThreadNameAndWhat) {
  auto t =
      spawn_thread("tarlume-merge", []() -> Result<int> { throw std::logic_error("bad piece"); });
  ASSERT_TRUE(t.ok());
  Result<int> r = t->join();
  ASSERT_FALSE(r.ok());
  // The panic keeps the name and the message apart, so a caller can read each without parsing the
  // error's text.
  const ThreadPanic* p = r.error().find<ThreadPanic>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->thread_name(), "tarlume-merge");
  EXPECT_EQ(p->what(), "bad piece");
}

TEST(ThreadTest, FinishedTellsWithoutWaiting) {
  auto [go_tx, go_rx] = bounded_channel<int>(1);
  // The thread sits in recv until the send below, so finished() must still be false before it. The
  // -1 stands for a receive that brought no value.
  auto t = spawn_thread("tarlume-test", [rx = go_rx] { return rx.recv().value_or(-1); });
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->finished());
  ASSERT_TRUE(go_tx.send(3).ok());
  // Nothing but finished() itself tells when the thread has published its result.
  (void)test::wait_until([&] { return t->finished(); }, 30s);
  // The wait's own answer is dropped, so this is the line that reports a thread that did not end
  // in time.
  ASSERT_TRUE(t->finished());
  EXPECT_EQ(*t->join(), 3);
  // Join uses the handle up: it no longer stands for a thread that could be joined again.
  EXPECT_FALSE(t->joinable());
}

TEST(ThreadTest, DestructorJoins) {
  std::atomic<bool> ran{false};
  auto [go_tx, go_rx] = bounded_channel<int>(1);
  {
    auto t = spawn_thread("tarlume-test", [&ran, rx = go_rx] {
      static_cast<void>(rx.recv());
      ran = true;
    });
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(go_tx.send(1).ok());
  }
  // The thread may still be between its receive and this store when the scope ends. Only the join
  // in the destructor makes the flag certain here, and keeps the thread from writing to it after
  // the test has returned.
  EXPECT_TRUE(ran);
}

TEST(ThreadTest, MoveAssignJoinsTheThreadItReplaces) {
  std::atomic<int> ended{0};
  auto first = spawn_thread("tarlume-test", [&ended] { ++ended; });
  auto second = spawn_thread("tarlume-test", [&ended] { ++ended; });
  ASSERT_TRUE(first.ok() && second.ok());
  Thread<void> a = std::move(*first);
  a = std::move(*second);  // joins the first
  // The second thread runs on its own and may have ended too, so the count is 1 or 2. What is
  // certain is that the replaced thread was joined and is counted.
  EXPECT_GE(ended.load(), 1);
  EXPECT_TRUE(a.joinable());
  EXPECT_TRUE(a.join().ok());
  EXPECT_EQ(ended.load(), 2);
}

TEST(ThreadTest, ReleasedThreadRunsOnAloneUntilTheRegistryJoinsIt) {
  auto [go_tx, go_rx] = bounded_channel<int>(1);
  auto [done_tx, done_rx] = bounded_channel<std::string>(1);
  ASSERT_EQ(join_released_threads(), 0u);
  {
    auto t = spawn_thread("tarlume-test", [go = go_rx, done = done_tx] {
      static_cast<void>(go.recv());
      static_cast<void>(done.send(current_name()));
    });
    ASSERT_TRUE(t.ok());
    // Without the handover the end of this scope would join a thread whose go is sent only
    // afterwards, and the test would hang.
    release_thread(std::move(*t));
    EXPECT_FALSE(t->joinable());
  }
  // The owner is gone and the thread still waits for its go.
  EXPECT_EQ(released_thread_count(), 1u);
  ASSERT_TRUE(go_tx.send(1).ok());
  // The wait has a limit, so a thread that died with its owner fails the test instead of blocking
  // it.
  RecvResult<std::string> r = done_rx.recv_for(10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, "tarlume-test");
  EXPECT_EQ(join_released_threads(), 1u);
  EXPECT_EQ(released_thread_count(), 0u);
}

TEST(ThreadTest, HandingOverAThreadJoinsThoseThatHaveEnded) {
  ASSERT_EQ(join_released_threads(), 0u);
  auto first = spawn_thread("tarlume-test", [] {});
  ASSERT_TRUE(first.ok());
  auto [gate_tx, gate_rx] = bounded_channel<int>(1);
  auto second = spawn_thread("tarlume-test", [gate = gate_rx] { static_cast<void>(gate.recv()); });
  ASSERT_TRUE(second.ok());
  Thread<void> ended = std::move(*first);
  (void)test::wait_until([&] { return ended.finished(); }, 30s);
  ASSERT_TRUE(ended.finished());
  // This thread has ended but is not joined by its own handover. It stays in the registry until
  // the next one.
  release_thread(std::move(ended));
  release_thread(std::move(*second));  // joins the first, which has ended
  EXPECT_EQ(released_thread_count(), 1u);
  ASSERT_TRUE(gate_tx.send(1).ok());
  EXPECT_EQ(join_released_threads(), 1u);
}

// Before an _exit: those that ended are joined at once, the one still running is left.
TEST(ThreadTest, JoiningTheEndedLeavesTheRunningAlone) {
  ASSERT_EQ(join_released_threads(), 0u);
  auto [gate_tx, gate_rx] = bounded_channel<int>(1);
  auto running = spawn_thread("tarlume-test", [gate = gate_rx] { static_cast<void>(gate.recv()); });
  ASSERT_TRUE(running.ok());
  release_thread(std::move(*running));
  auto first = spawn_thread("tarlume-test", [] {});
  ASSERT_TRUE(first.ok());
  Thread<void> ended = std::move(*first);
  (void)test::wait_until([&] { return ended.finished(); }, 30s);
  ASSERT_TRUE(ended.finished());
  // Released first, so that handing it over joins nothing.
  EXPECT_EQ(join_ended_released_threads(), 0u);
  release_thread(std::move(ended));
  // Handing over joins only what had ended among the threads released earlier, so the one just
  // given is still counted beside the running one.
  EXPECT_EQ(released_thread_count(), 2u);
  EXPECT_EQ(join_ended_released_threads(), 1u);
  EXPECT_EQ(released_thread_count(), 1u);
  ASSERT_TRUE(gate_tx.send(1).ok());
  EXPECT_EQ(join_released_threads(), 1u);
}

// Root ignores the thread limit, so the child drops to an unprivileged user first.
TEST(ThreadTest, SpawnFailureIsTheSystemError) {
  // The user id and the limit belong to the whole process and could not be put back, so they are
  // changed in a child only.
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  // Each check that fails ends the child with a code of its own, so the status compared at the end
  // tells which one it was.
  if (pid == 0) {
    // The group has to change first: after setuid the process is no longer root and may not change
    // it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    const rlimit one{1, 1};  // this process alone uses it up
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(11);
    auto t = spawn_thread("tarlume-test", [] {});
    if (t.ok()) _exit(12);
    if (t.error().os_code() != EAGAIN) _exit(13);
    ThreadGroup<> group;
    Status s = group.spawn("tarlume-test", [] {});
    // A thread that never started must not be left in the group, where a later join would wait for
    // it.
    if (s.ok() || s.error().os_code() != EAGAIN || group.size() != 0) _exit(14);
    _exit(0);  // skips exit handlers, which might want threads
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The stack asked for is the one the thread runs on; one below the system's minimum is
// refused with the system's error before anything runs.
TEST(ThreadTest, StackSizeIsTheOneAskedFor) {
  // Eight shifted left by 20 bits is 8,388,608 bytes, or 8 MiB.
  constexpr std::size_t kEight = 8u << 20;
  auto t = spawn_thread("tarlume-test", ThreadStack{kEight}, []() -> std::size_t {
    pthread_attr_t attr;
    // Zero for a failed query is below any size asked for, so the comparison after the join fails.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    (void)pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  });
  ASSERT_TRUE(t.ok()) << t.error().text();
  Result<std::size_t> size = t->join();
  ASSERT_TRUE(size.ok());
  EXPECT_GE(*size, kEight);

  bool ran = false;
  auto tiny = spawn_thread("tarlume-test", ThreadStack{1}, [&ran] { ran = true; });
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().os_code(), EINVAL);
  EXPECT_FALSE(ran);
}

TEST(ThreadGroupTest, ReleaseHandsEveryThreadToTheRegistry) {
  ASSERT_EQ(join_released_threads(), 0u);
  // One slot for each go, so neither send below depends on how soon a thread receives.
  auto [go_tx, go_rx] = bounded_channel<int>(2);
  ThreadGroup<> group;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.spawn("tarlume-test", [go = go_rx] { static_cast<void>(go.recv()); }).ok());
  }
  group.release();
  EXPECT_EQ(group.size(), 0u);
  // Both still wait for their go, owned by the registry now.
  EXPECT_EQ(released_thread_count(), 2u);
  ASSERT_TRUE(go_tx.send(1).ok());
  ASSERT_TRUE(go_tx.send(2).ok());
  EXPECT_EQ(join_released_threads(), 2u);
}

TEST(ThreadGroupTest, JoinAllAnswersFirstFailureInStartOrder) {
  // The third thread fails before the second does; start order still decides.
  auto [tx, rx] = bounded_channel<int>(1);
  ThreadGroup<> group;
  ASSERT_TRUE(group.spawn("tarlume-lane1", []() -> Status { return {}; }).ok());
  ASSERT_TRUE(group
                  .spawn("tarlume-lane2",
                         [rx = rx]() -> Status {
                           static_cast<void>(rx.recv());
                           return Error::msg("lane 2 failed");
                         })
                  .ok());
  ASSERT_TRUE(group
                  .spawn("tarlume-lane3",
                         [tx = tx]() -> Status {
                           static_cast<void>(tx.send(1));
                           throw std::runtime_error("lane 3 broke");
                         })
                  .ok());
  EXPECT_EQ(group.size(), 3u);
  Status s = group.join_all();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "lane 2 failed");
  EXPECT_EQ(group.size(), 0u);
  // An emptied group succeeds, and the failure already answered is not reported a second time.
  EXPECT_TRUE(group.join_all().ok());
}

TEST(ThreadGroupTest, JoinEachKeepsEveryResultInStartOrder) {
  ThreadGroup<int> group;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group
                    .spawn("tarlume-hash",
                           [i]() -> Result<int> {
                             // The panic takes the third slot instead of ending the whole join, so
                             // the results are 0, 10, the panic and 30.
                             if (i == 2) throw std::runtime_error("hash broke");
                             return i * 10;
                           })
                    .ok());
  }
  std::vector<Result<int>> rs = group.join_each();
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(*rs[0], 0);
  EXPECT_EQ(*rs[1], 10);
  ASSERT_FALSE(rs[2].ok());
  EXPECT_TRUE(rs[2].error().holds<ThreadPanic>());
  EXPECT_EQ(*rs[3], 30);
}

TEST(ThreadGroupTest, DestructorJoinsEveryThread) {
  std::atomic<int> ended{0};
  // Nothing is ever sent here. The threads stay in recv until the channel is closed.
  auto [go_tx, go_rx] = bounded_channel<int>(0);
  {
    ThreadGroup<> group;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group
                      .spawn("tarlume-test",
                             [&ended, rx = go_rx] {
                               static_cast<void>(rx.recv());
                               ++ended;
                             })
                      .ok());
    }
    // The close wakes all three receivers. It has to come before the scope ends, because the
    // group's destructor waits for threads that would otherwise never leave recv.
    go_tx.close();
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(WorkerPoolTest, EveryJobRunsOnceInEveryRound) {
  struct Row {
    std::size_t workers;
    std::size_t jobs;
  };
  // With no workers the caller has to run the jobs by itself. With 7 workers and 3 jobs some have
  // nothing to do, and must still be ready for the next round.
  for (const Row& row : {Row{0, 0}, Row{0, 5}, Row{3, 0}, Row{3, 1}, Row{3, 200}, Row{7, 3}}) {
    SCOPED_TRACE(testing::Message() << row.workers << " workers, " << row.jobs << " jobs");
    WorkerPool pool("tarlume-test", row.workers);
    EXPECT_EQ(pool.size(), row.workers);
    for (int round = 1; round <= 3; ++round) {
      // Fresh counters in each round keep a job run twice in one round from making up for one
      // missed in another. They are atomic because jobs run on several threads.
      std::vector<std::atomic<int>> ran(row.jobs);
      auto job = [&ran](std::size_t i) { ++ran[i]; };
      pool.run(row.jobs, job);
      // run returns only once every job has ended, so the counts are final here.
      for (std::size_t i = 0; i < row.jobs; ++i) EXPECT_EQ(ran[i].load(), 1) << "round " << round << ", job " << i;
    }
  }
}

// Three jobs that each wait for the other two can only end when the caller and both
// workers run one each at the same time.
TEST(WorkerPoolTest, JobsRunAtOnceOnTheNamedWorkersAndTheCaller) {
  WorkerPool pool("tarlume-digest", 2);
  ASSERT_EQ(pool.size(), 2u);
  std::mutex mu;
  std::condition_variable all_in;
  std::vector<std::string> names;
  bool met = true;
  auto job = [&](std::size_t) {
    std::unique_lock lock(mu);
    names.push_back(current_name());
    all_in.notify_all();
    // Waiting lets go of the mutex, which is what allows the other jobs in to add their names. The
    // time limit turns a missing thread into a failure instead of a hang.
    if (!all_in.wait_for(lock, 30s, [&] { return names.size() == 3; })) met = false;
  };
  pool.run(3, job);
  EXPECT_TRUE(met) << "the three jobs never ran at once";
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tarlume-digest"), 2);
  // This call runs on the thread that called run, so the one remaining name must be the caller's
  // own.
  EXPECT_EQ(std::count(names.begin(), names.end(), current_name()), 1);
}

// A job's exception ends the round, not a worker: it comes back from run after the
// other jobs ended, as a ThreadPanic from the thread that owns the pool, and the pool
// runs the next round whole.
TEST(WorkerPoolTest, AnEscapedExceptionComesBackFromRunAndThePoolGoesOn) {
  // The pool lives inside a thread of its own, so that the exception leaving the last round
  // becomes that thread's panic and can be read from join.
  auto owner = spawn_thread("tarlume-chunk", []() -> Result<int> {
    WorkerPool pool("tarlume-test", 3);
    std::atomic<int> ran{0};
    auto failing = [&ran](std::size_t i) {
      // The throw comes before the count, so a round that includes job 5 counts one less than its
      // jobs.
      if (i == 5) throw std::runtime_error("digest broke");
      ++ran;
    };
    try {
      pool.run(20, failing);
    } catch (const std::runtime_error&) {
      // Twenty jobs less the one that threw make 19. A smaller count means run let the exception
      // out while others were still at work.
      if (ran.load() != 19) return Error::msg("the round ended before its other jobs");
      auto fine = [&ran](std::size_t) { ++ran; };
      pool.run(10, fine);
      pool.run(1, failing);  // job 0 only: nothing throws
      // 19 from the first round, 10 from the second and 1 from the third make 30.
      if (ran.load() != 30) return Error::msg("the next rounds ran " + std::to_string(ran.load() - 19));
      // Jobs 0 to 5 are the shortest round that includes the failing one. The call stands in the
      // handler and not in the try block, so its exception is not caught here and destroys the
      // pool on its way out.
      pool.run(6, failing);  // throws again, out of the thread
    }
    // Reached only when a round that should have thrown did not, which the failure message below
    // then shows as an answer of -1.
    return -1;
  });
  ASSERT_TRUE(owner.ok());
  Result<int> r = owner->join();
  ASSERT_FALSE(r.ok()) << "answered " << *r;
  const ThreadPanic* panic = r.error().find<ThreadPanic>();
  ASSERT_NE(panic, nullptr) << r.error().text();
  EXPECT_EQ(r.error().text(), "thread tarlume-chunk panicked: digest broke");
}

}  // namespace
}  // namespace tarlume
