// A TCP port on 127.0.0.1 that nothing listens on right now, for a program that only
// takes its port on the command line (sshd, WebKitWebDriver). Another process could take
// it before that program binds it; the program then fails to listen and says so.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume::test {

// Fails: the system error of socket, bind or getsockname. Thread: any.
inline Result<uint16_t> free_loopback_port() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::last_os();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Error::last_os();
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Error::last_os();
  return ntohs(a.sin_port);
}

}  // namespace tarlume::test
