/*
 * Opens TCP streams with a bounded connect. The socket starts nonblocking so that poll can limit
 * the wait, and goes back to blocking once the connection stands. tcp_connect builds on that with
 * its own limit, a read timeout and the congestion control.
 */
#include "engine/net/tcp_connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "base/clock.h"

namespace tarlume {

Result<UniqueFd> tcp_connect_within(const SockAddr& address, uint64_t limit_ns) {
  const auto failed = [&](int err) {
    return Error::os(err).context("cannot connect TCP " + address.text());
  };
  UniqueFd fd(::socket(address.family() == AF_INET6 ? AF_INET6 : AF_INET,
                       SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return failed(errno);
  if (::connect(fd.get(), address.sa(), address.len()) != 0) {
    if (errno != EINPROGRESS) return failed(errno);
    // Fixed once, so that waits restarted after a signal share one limit.
    const uint64_t deadline = clock_now_ns() + limit_ns;
    for (;;) {
      const uint64_t now = clock_now_ns();
      if (now >= deadline) return failed(ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      // Whole milliseconds, rounded up so that the wait never ends short of the limit.
      const auto ms = static_cast<int>((deadline - now + 999'999) / 1'000'000);
      // With 1,500,000 ns left, this waits 2 ms.
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failed(errno);
      if (r == 0) return failed(ETIMEDOUT);
      break;
    }
    // Writable only means that the attempt ended; SO_ERROR tells whether it succeeded.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return failed(errno);
    if (so_error != 0) return failed(so_error);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears this one flag and keeps the others.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::last_os();
  return fd;
}

Result<UniqueFd> tcp_connect(const SockAddr& address, std::string_view cc) {
  constexpr uint64_t kConnectNs = 3000000000;
  TL_ASSIGN(UniqueFd fd, tcp_connect_within(address, kConnectNs));
  // A read that gets nothing for 30 s then fails with EAGAIN instead of blocking on.
  const timeval read_limit{30, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0) {
    return Error::last_os();
  }
  if (!cc.empty()) {
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_CONGESTION, cc.data(),
                       static_cast<socklen_t>(cc.size()));
  }
  return fd;
}

}  // namespace tarlume
