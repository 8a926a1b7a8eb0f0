// Holds one IPv4 or IPv6 socket address and its usual text.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarlume {

// An IPv4 or IPv6 socket address.
class SockAddr {
 public:
  SockAddr() = default;
  // Copies len bytes of an AF_INET or AF_INET6 address; none for any other family or a
  // length that does not fit. Fails: never. Thread: any.
  static std::optional<SockAddr> from(const sockaddr* sa, socklen_t len);
  // Reads "a.b.c.d:port" or "[v6]:port". Fails: never (none for other text). Thread: any.
  static std::optional<SockAddr> parse(std::string_view text);

  int family() const { return storage_.ss_family; }
  bool is_ipv4() const { return family() == AF_INET; }
  uint16_t port() const;
  // The address with another port. Fails: never. Thread: any.
  SockAddr with_port(uint16_t port) const;
  // The usual text: "a.b.c.d:port", "[v6]:port"; "unspecified" before one is set.
  std::string text() const;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t len() const { return len_; }
  // Room for the kernel to write an address into (recvmmsg, getsockname).
  static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }
  void set_len(socklen_t len) { len_ = len; }

  // Same family, address and port (IPv6 flow info and scope included).
  bool operator==(const SockAddr& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// A host text without the brackets an IPv6 literal wears beside a port ("[::1]" gives
// "::1"); any other text as it is. Fails: never. Thread: any.
std::string_view host_without_brackets(std::string_view host);

}  // namespace tarlume
