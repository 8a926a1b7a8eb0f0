/*
 * Both functions pick IPv4 or IPv6 socket options by address family. The MTU query works on a
 * socket of its own that closes on return, while the mode switch changes the lane's socket in
 * place.
 */
#include "engine/net/path_mtu.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace tarlume {

std::optional<int64_t> path_mtu_to(const SockAddr& peer) {
  const bool v6 = peer.family() == AF_INET6;
  const std::optional<SockAddr> any = SockAddr::parse(v6 ? "[::]:0" : "0.0.0.0:0");
  const UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd || !any || ::bind(fd.get(), any->sa(), any->len()) != 0) return std::nullopt;
  int rc = 0;
  do {
    // Connecting a UDP socket sends nothing; it ties the socket to a route, which the MTU options
    // read below need.
    rc = ::connect(fd.get(), peer.sa(), peer.len());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const int got = v6 ? ::getsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU, &mtu, &len)
                     : ::getsockopt(fd.get(), IPPROTO_IP, IP_MTU, &mtu, &len);
  if (got != 0 || mtu <= 0) return std::nullopt;
  return mtu;
}

void set_pmtu_discovery(LaneSocket& socket, bool probe) {
  const Result<SockAddr> local = udp_local_addr(socket);
  const int fd = socket.fd.get();
  // The family of the bound address decides; when that address cannot be read, the IPv4 option is
  // tried.
  if (local.ok() && local->family() == AF_INET6) {
    const int mode = probe ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_WANT;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
  } else {
    const int mode = probe ? IP_PMTUDISC_PROBE : IP_PMTUDISC_WANT;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
  }
}

}  // namespace tarlume
