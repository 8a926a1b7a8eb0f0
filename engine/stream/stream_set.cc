#include "engine/stream/stream_set.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <limits>
#include <utility>

#include "base/clock.h"

namespace tarlume {
namespace {

constexpr uint64_t kChildPollNs = 10'000'000;

void set_int_option(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

void LeftThreads::join_all() {
  for (auto& join : joins_) join();
  joins_.clear();
}

std::vector<int> StreamSet::socket_fds() const {
  std::vector<int> fds;
  fds.reserve(sockets.size());
  for (const UniqueFd& s : sockets) fds.push_back(s.get());
  return fds;
}

SplitStreams split_stream_set(std::vector<StreamPair> pairs) {
  SplitStreams split;
  split.readers.reserve(pairs.size());
  split.writers.reserve(pairs.size());
  split.set.sockets.reserve(pairs.size());
  split.set.children.reserve(pairs.size());
  for (StreamPair& pair : pairs) {
    split.readers.push_back(std::move(pair.reader));
    split.writers.push_back(std::move(pair.writer));
    split.set.sockets.push_back(std::move(pair.socket));
    split.set.children.push_back(std::move(pair.child));
  }
  return split;
}

void set_stream_timeouts(std::span<const int> sockets, const StreamTimeouts& timeouts) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeouts.io_limit_ms / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeouts.io_limit_ms % 1000 * 1000);
  for (const int fd : sockets) {
    if (fd == -1) continue;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, timeouts.keepalive_idle_s);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, timeouts.keepalive_interval_s);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, timeouts.keepalive_probes);
    // Keepalive probes only a quiet connection: bytes still unacknowledged when the
    // other side went (an Eof whose ACK was lost) would be retransmitted for about 15
    // minutes instead. They get as long as a read or write may wait, so a peer that
    // is only slow to take them is given what the read limit gives it; the kernel then
    // also ends a quiet connection by keepalive no sooner than that.
    const uint64_t user_timeout_ms = std::min<uint64_t>(timeouts.io_limit_ms, std::numeric_limits<int>::max());
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(user_timeout_ms));
  }
}

void close_streams(std::vector<StreamWriter> writers, StreamSet set, const WaitClock& clock) {
  // In stream order: for a child this closes its input, which asks it to finish.
  for (StreamWriter& writer : writers) writer.writer.reset();
  writers.clear();
  for (UniqueFd& socket : set.sockets) {
    if (!socket.valid()) continue;
    (void)::shutdown(socket.get(), SHUT_RDWR);
    socket.reset();
  }
  // One deadline for all children, so that n stubborn ones cost 5 s, not 5n.
  const uint64_t deadline = clock.now_ns() + kChildExitWaitNs;
  for (std::optional<StreamChild>& child : set.children) {
    if (!child) continue;
    // A failed wait (ECHILD: nothing left to wait for) counts as gone.
    const auto gone = [&] {
      if (child->pid <= 0) return true;
      Result<std::optional<int>> status = try_wait_child(*child);
      return !status.ok() || status->has_value();
    };
    bool ended = gone();
    while (!ended && clock.now_ns() < deadline) {
      clock.sleep_ns(kChildPollNs);
      ended = gone();
    }
    if (!ended) kill_and_reap(*child);
    child.reset();  // closes the pidfd and the standard descriptors
  }
  set.left.join_all();
}

}  // namespace tarlume
