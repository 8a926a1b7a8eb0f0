/*
 * Asks getaddrinfo for every address of a host and reduces the answer list to a single copy, so
 * callers never see or free that list.
 */
#include "engine/net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

namespace tarlume {

Result<SockAddr> resolve_addrs(std::string_view host, uint16_t port) {
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // An international name is looked up by its ASCII form.
  hints.ai_flags = AI_NUMERICSERV | AI_IDN;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM leaves the real reason in errno, so it is read at once; the other codes have
    // their text in gai_strerror.
    Error cause = rc == EAI_SYSTEM ? Error::last_os() : Error::msg(::gai_strerror(rc));
    return std::move(cause).context("cannot resolve " + name);
  }
  std::optional<SockAddr> first;
  std::optional<SockAddr> first_v4;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    std::optional<SockAddr> addr = SockAddr::from(a->ai_addr, a->ai_addrlen);
    if (!addr) continue;
    if (!first) first = addr;
    if (addr->is_ipv4()) {
      first_v4 = addr;
      break;
    }
  }
  ::freeaddrinfo(found);
  // Both candidates are copies, so they outlive the freed list.
  if (first_v4) return *first_v4;
  if (first) return *first;
  return Error::msg(name + " has no address");
}

}  // namespace tarlume
