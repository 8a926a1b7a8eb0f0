// Where the test peer may listen: loopback, or any address inside a test's own
// network namespace, never the machine's real network.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "engine/net/sock_addr.h"

namespace tarlume::testpeer {

inline bool is_loopback(const SockAddr& a) {
  if (a.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a.sa());
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.sa());
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

// Whether the calling thread has entered a network namespace other than the process's
// own (a test's, with setns): only there may the peer use addresses beyond loopback.
inline bool in_private_network_namespace() {
  struct stat mine {};
  struct stat process {};
  if (::stat("/proc/thread-self/ns/net", &mine) != 0 || ::stat("/proc/self/ns/net", &process) != 0) {
    return false;
  }
  return mine.st_ino != process.st_ino || mine.st_dev != process.st_dev;
}

}  // namespace tarlume::testpeer
