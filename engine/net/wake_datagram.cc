/*
 * Sends zero-length UDP datagrams, which still complete a waiting receive, from one short-lived
 * socket. It is bound to the wildcard address of its family with port 0, so the kernel picks the
 * port.
 */
#include "engine/net/wake_datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "base/unique_fd.h"

namespace tarlume {

void send_wake_datagrams(std::span<const SockAddr> addresses) {
  if (addresses.empty()) return;
  const bool v4 = addresses.front().is_ipv4();
  const std::optional<SockAddr> any = SockAddr::parse(v4 ? "0.0.0.0:0" : "[::]:0");
  const UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd || ::bind(fd.get(), any->sa(), any->len()) != 0) return;
  for (const SockAddr& a : addresses) {
    (void)::sendto(fd.get(), "", 0, MSG_NOSIGNAL, a.sa(), a.len());
  }
}

}  // namespace tarlume
