/*
 * Checks how a set of streams is shut down and how its sockets are tuned, against real processes,
 * threads and sockets. The closing tests build a set by hand or by splitting keyed pairs, hand it
 * to `close_streams` by move, and then look from outside: at the process table, the fake clock and
 * the peer ends. The last test reads options back from the kernel with the two small getters.
 */
#include "engine/stream/stream_set.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "tests/engine/stream/stream_test_support.h"
#include "tests/support/fake_clock.h"

namespace tarlume {
namespace {

// A child that carries nothing and will not end by itself: it ignores its closed
// input and the polite signals.
StreamChild stubborn_child(bool with_pidfd) {
  int in[2] = {-1, -1};
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // The loop never returns, so the forked copy cannot fall back into the test runner and run the
    // remaining tests a second time.
    for (;;) ::pause();
  }
  EXPECT_GT(pid, 0);
  ::close(in[0]);
  StreamChild child;
  child.pid = pid;
  child.stdin_fd = UniqueFd(in[1]);
  // Without a pidfd the child is known to the set by its pid alone, so both forms get exercised.
  if (with_pidfd) child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return child;
}

TEST(StreamSet, CloseKillsStubbornChildrenAfterOneSharedDeadline) {
  test::FakeClock fake;
  const WaitClock clock = fake.clock();
  StreamSet set;
  std::vector<pid_t> pids;
  for (const bool pidfd : {true, false, true}) {
    set.children.push_back(stubborn_child(pidfd));
    pids.push_back(set.children.back()->pid);
    // An empty socket keeps `sockets` in step with `children`, where one index means one stream.
    set.sockets.emplace_back();
  }
  set.children.insert(set.children.begin() + 1, std::nullopt);  // a socket stream among them
  // Made after the forks, so no stubborn child inherits a copy of these sockets and holds the
  // connection open.
  auto pair = test::keyed_pairs(1);
  const int peer = pair.server[0].socket.get();
  set.sockets.insert(set.sockets.begin() + 1, std::move(pair.client[0].socket));
  pair.client.clear();  // the socket's duplicates go; the set's one stays

  close_streams({}, std::move(set), clock);

  // The fake clock moves only by the close's own polls: one shared five seconds, not three.
  EXPECT_EQ(fake.slept_ns(), kChildExitWaitNs);
  for (const pid_t pid : pids) {
    int status = 0;
    // WNOHANG gives 0 for a child still running, while -1 with ECHILD means it has ended and was
    // already waited for.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "child " << pid << " was not reaped";
    EXPECT_EQ(errno, ECHILD);
  }
  char byte = 0;
  // 0 is end of stream; a connection still open and idle would give -1 at once instead of
  // blocking.
  EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0) << "the socket stream was not shut";
}

TEST(StreamSet, CloseDropsWritersAndJoinsLeftThreads) {
  auto streams = test::keyed_pairs(2);
  auto split = split_stream_set(std::move(streams.client));
  ASSERT_EQ(split.readers.size(), 2u);
  ASSERT_EQ(split.set.socket_fds().size(), 2u);
  // Socket streams have an entry here too, an empty one.
  EXPECT_EQ(split.set.children.size(), 2u);
  // A reader left waiting for its next frame ends once the sockets are shut.
  auto left = spawn_thread("tarlume-rx", [r = std::move(split.readers[1])]() mutable {
    FrameBuffer buffer;
    return read_stream_frame(r, buffer).ok();
  });
  ASSERT_TRUE(left.ok());
  split.set.left.keep(std::move(*left));
  EXPECT_EQ(split.set.left.size(), 1u);
  close_streams(std::move(split.writers), std::move(split.set));
  char byte = 0;
  // `split.readers[0]` still holds a duplicate of its socket here, so closing the other
  // descriptors would not end that stream: it takes a shutdown.
  for (const StreamPair& s : streams.server) EXPECT_EQ(::recv(s.socket.get(), &byte, 1, MSG_DONTWAIT), 0);
}

int sock_int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

uint64_t sock_time_option_ms(int fd, int name) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &tv, &len), 0);
  // 1500 ms comes back as 1 s and 500000 us: 1 * 1000 + 500000 / 1000 = 1500.
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

TEST(StreamSet, TimeoutsAndKeepaliveOnEverySocket) {
  const StreamTimeouts defaults;
  const StreamTimeouts short_ones{.io_limit_ms = 1500, .keepalive_idle_s = 2, .keepalive_interval_s = 1, .keepalive_probes = 4};
  for (const StreamTimeouts& t : {defaults, short_ones}) {
    SCOPED_TRACE(t.io_limit_ms);
    // Real TCP over loopback, because the AF_UNIX pairs used above have no TCP-level options.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 2), 0);
    // The bind left the port at 0, so the kernel chose one; this reads it back for the connects,
    // which complete from the backlog without an accept.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const UniqueFd keep_listener(listener);
    const UniqueFd a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const UniqueFd b(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(a.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::connect(b.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The -1 stands for a stream without a socket, and `b` after it must still be set.
    const std::vector<int> fds = {a.get(), -1, b.get()};
    set_stream_timeouts(fds, t);
    for (const int fd : {a.get(), b.get()}) {
      EXPECT_EQ(sock_time_option_ms(fd, SO_RCVTIMEO), t.io_limit_ms);
      EXPECT_EQ(sock_time_option_ms(fd, SO_SNDTIMEO), t.io_limit_ms);
      EXPECT_EQ(sock_int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(sock_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), t.keepalive_idle_s);
      EXPECT_EQ(sock_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), t.keepalive_interval_s);
      EXPECT_EQ(sock_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), t.keepalive_probes);
      // TCP_USER_TIMEOUT is in milliseconds, unlike the keepalive times in seconds, so it compares
      // with the limit directly.
      EXPECT_EQ(static_cast<uint64_t>(sock_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)), t.io_limit_ms);
    }
  }
}

}  // namespace
}  // namespace tarlume
