// What the tests see of threads from /proc: the names of this process's threads, and
// whether one of them sleeps in a futex wait, so that a test knows a thread has really
// blocked in a channel or lock before it wakes it.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tarlume::test {

// Nanoseconds in a millisecond: protocol code takes its times in nanoseconds.
inline constexpr uint64_t kMs = 1000000;
// How long a test waits for what its own loopback socket or thread should deliver at
// once: only a failing test waits it out, so it is generous, and a loaded machine never
// fails a passing test with it.
inline constexpr uint64_t kLoopbackLimitNs = 20'000 * kMs;

// `cond` until it holds, for at most `limit`: for a state that nothing but polling can
// see (a flag the product sets without notifying, a thread's state in /proc); never to
// order threads. It checks again at once a few times, giving way to the other runnable
// threads in between, then backs off to pauses growing from 50 us to 5 ms: a poll
// interval, not an order, so that on two cores under a sanitizer the poller does not
// take a core from the threads it waits for. The limit only says when to give up: a
// slow machine waits longer.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  constexpr int kYields = 16;
  constexpr std::chrono::microseconds kFirstPause{50};
  constexpr std::chrono::microseconds kLongestPause{5000};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause = kFirstPause;
  for (int looks = 0; !cond(); ++looks) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (looks < kYields) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  return true;
}

// Calls `fn(id, name)` for each thread of this process now, as /proc names them.
template <class Fn>
void for_each_thread(Fn&& fn) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    fn(static_cast<pid_t>(std::stol(task.path().filename().string())), std::move(name));
  }
}

// Names of the threads of this process now (a thread names itself once it runs, and
// a joined one may linger a moment).
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for_each_thread([&](pid_t, std::string name) { out.insert(std::move(name)); });
  return out;
}

// Adds to `seen` the ids of this process's threads named `name` now. A caller that
// looks again and again gathers every such thread that lived long enough to be seen
// once, also those that have ended since. Cannot fail; any thread.
inline void gather_thread_ids(std::string_view name, std::set<pid_t>& seen) {
  for_each_thread([&](pid_t id, const std::string& comm) {
    if (comm == name) seen.insert(id);
  });
}

// Waits, at most `limit`, until `readers` threads named `reader` and one named `merger`
// have each been seen at least once, and answers how many of each were seen: a
// pipeline's readers may end once nothing is left to read, before all are there at
// once. Cannot fail; any thread.
inline std::pair<std::size_t, std::size_t> pipeline_threads_seen(std::string_view reader, std::string_view merger,
                                                                 std::size_t readers,
                                                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::set<pid_t> seen_readers, seen_mergers;
  (void)wait_until([&] {
    gather_thread_ids(reader, seen_readers);
    gather_thread_ids(merger, seen_mergers);
    return seen_readers.size() >= readers && !seen_mergers.empty();
  }, limit);
  return {seen_readers.size(), seen_mergers.size()};
}

// Threads of this process named any of `names`.
inline std::size_t threads_named(std::initializer_list<std::string_view> names) {
  const std::multiset<std::string> all = thread_names();
  std::size_t n = 0;
  for (const std::string_view name : names) n += all.count(std::string(name));
  return n;
}

// Waits until no thread of this process is named any of `names`, at most `limit`:
// a joined thread may linger in /proc a moment, and nothing but /proc tells when it
// is gone. False when one is still there.
inline bool no_threads_named(std::initializer_list<std::string_view> names,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return wait_until([&] { return threads_named(names) == 0; }, limit);
}

// The calling thread's id, as /proc/self/task names it.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in a futex call now: the first field of
// its /proc syscall file is the number of the call it is blocked in.
inline bool sleeps_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first)) return false;
  return first == std::to_string(SYS_futex);
}

// A gate for a thread that is about to block: the thread calls `arrive` right before
// the blocking call; `wait_blocked` returns once it has arrived and sleeps in a futex,
// which, with nothing else contending, is the wait inside that call. Bounded by
// `limit`; false when the thread never got there.
class BlockGate {
 public:
  void arrive() { tid_.store(this_thread_id()); }
  bool wait_blocked(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return wait_until([this] {
      const pid_t tid = tid_.load();
      return tid != 0 && sleeps_in_futex(tid);
    }, limit);
  }

 private:
  std::atomic<pid_t> tid_{0};
};

}  // namespace tarlume::test
