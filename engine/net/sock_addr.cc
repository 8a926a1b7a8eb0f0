/*
 * Converts socket addresses between their kernel form and text, and compares them. The family
 * field of one sockaddr_storage decides which layout each method reads, and a family other than
 * IPv4 or IPv6 gives port 0 and the text "unspecified". Parsed text goes through the same family
 * and length checks as an address from the kernel.
 */
#include "engine/net/sock_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace tarlume {

std::string_view host_without_brackets(std::string_view host) {
  // The size test matters for a lone "[" or "]", where front and back are the same character; "[]"
  // gives an empty text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<SockAddr> SockAddr::from(const sockaddr* sa, socklen_t len) {
  // The bound keeps the copy below inside storage_.
  if (!sa || len > capacity()) return std::nullopt;
  const socklen_t need = sa->sa_family == AF_INET    ? sizeof(sockaddr_in)
                         : sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                     : 0;
  if (need == 0 || len < need) return std::nullopt;
  SockAddr out;
  std::memcpy(&out.storage_, sa, len);
  out.len_ = len;
  return out;
}

std::optional<SockAddr> SockAddr::parse(std::string_view text) {
  // The last colon is the one before the port, as an IPv6 literal has its own: "[::1]:80" splits
  // into "[::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Digits only: from_chars takes no sign or space for an unsigned number.
  uint32_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end test refuses trailing text such as "80x", and the last test refuses a number such as
  // 70000 that fits 32 bits but is no port.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  const std::string_view inner = host_without_brackets(host);
  // A shorter text means brackets were removed, and only then is IPv6 read. A bare "::1:80" goes
  // on to the IPv4 branch, where inet_pton refuses "::1".
  if (inner.size() != host.size()) {
    const std::string h(inner);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, h.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    return from(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  const std::string h(host);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return from(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}
uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

SockAddr SockAddr::with_port(uint16_t port) const {
  SockAddr out = *this;
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&out.storage_)->sin_port = htons(port);
  if (family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.storage_)->sin6_port = htons(port);
  }
  return out;
}

std::string SockAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // Appended rather than added with "+", which GCC 12 at -O3 takes for an
    // overlapping copy (-Wrestrict).
    std::string out("[");
    out += buf;
    out += "]:";
    out += std::to_string(port());
    return out;
  }
  return "unspecified";
}

bool SockAddr::operator==(const SockAddr& other) const {
  // Compared field by field, so padding bytes and the stored length play no part.
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
           a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  // Two addresses that were never set are equal.
  return true;
}

}  // namespace tarlume
