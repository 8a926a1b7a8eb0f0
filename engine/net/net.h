// Moves datagrams for the UDP lanes: the lane socket with batched and offloaded send
// and receive, wake datagrams, name resolution, the stream transport's TCP connect, and
// the TARLUME_DEBUG trace switch.
//
// Linux only, straight on the system calls. Everything runs on the calling thread; a
// socket and its receive pool belong to one lane thread at a time. Send and receive
// allocate nothing per datagram: message headers, address and control-message slots
// are preallocated in the pool or built on the stack.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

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

// One lane's UDP socket with what binding learned about the kernel's offloads. Closed
// when dropped. Counters and flags are plain fields: one lane thread at a time.
struct LaneSocket {
  // Datagrams one GSO send may carry: 64 with GSO, else 1; 1 for good once a GSO send
  // failed with EINVAL or EIO.
  uint64_t gso_segments = 1;
  // 64 when the kernel accepted UDP_GRO, else 1; sizes the receive pool's buffers.
  uint64_t gro_segments = 1;
  int64_t sndbuf = 0;       // SO_SNDBUF read back after binding, 0 when unreadable
  int64_t rcvbuf = 0;       // SO_RCVBUF likewise
  uint64_t send_drops = 0;  // datagrams dropped on ENOBUFS
  // Largest datagram the session expects: 65535 until the handshake sets the accepted
  // answer's length. Only the GRO check of udp_recv uses it.
  uint64_t session_payload = 65535;
  uint64_t gro_offs = 0;  // times udp_recv switched GRO off (0 or 1)
  UniqueFd fd;            // non-blocking, close-on-exec
  bool gso_off = false;   // once true stays true
  bool gro_on = true;     // once false stays false
};

// What one receive slot got: `len` bytes from `source`, consecutive datagrams of
// `stride` bytes (the last possibly shorter); stride == len for a single datagram.
struct RecvMeta {
  SockAddr source;
  uint64_t len = 0;
  uint64_t stride = 0;
};

// The buffers one receiving loop reuses for every udp_recv, with the kernel's message
// headers, address and control-message slots beside them. Movable; owned by the loop.
class RecvPool {
 public:
  RecvPool() = default;

  size_t count() const { return metas_.size(); }
  size_t buffer_size() const { return buffer_size_; }
  // Entries filled by the last udp_recv, 0..count().
  size_t filled() const { return filled_; }
  std::span<uint8_t> buffer(size_t i) { return {data_.data() + i * buffer_size_, buffer_size_}; }
  // The received bytes of entry i (its first `len` bytes).
  std::span<const uint8_t> received(size_t i) const {
    return {data_.data() + i * buffer_size_, metas_[i].len};
  }
  const RecvMeta& meta(size_t i) const { return metas_[i]; }

 private:
  friend RecvPool udp_recv_pool(uint64_t segments, uint64_t datagram_size);
  friend Result<size_t> udp_recv(LaneSocket& socket, RecvPool& pool);

  struct alignas(8) ControlSlot {
    uint8_t bytes[256];
  };

  size_t buffer_size_ = 0;
  size_t filled_ = 0;
  std::vector<uint8_t> data_;  // count * buffer_size, zero-filled
  std::vector<RecvMeta> metas_;
  std::vector<struct mmsghdr> headers_;
  std::vector<struct iovec> iovecs_;
  std::vector<ControlSlot> controls_;
};

// Opens and configures a lane socket on `local`: dual stack on IPv6, don't-fragment
// without the kernel's path-MTU guess, packet info, GRO and GSO where offered, 64 MiB
// buffers asked for.
// Fails: the system error of socket; "cannot bind UDP <local>" (cause: system error);
// the system error of non-blocking mode, getsockname, reading IPV6_V6ONLY, IP_PKTINFO,
// IPV6_RECVPKTINFO, IPV6_RECVTCLASS, or an MTU option or IPV6_DONTFRAG failing other than
// with ENOPROTOOPT/EOPNOTSUPP. Nothing stays open on failure.
// Thread: any.
Result<LaneSocket> udp_bind(const SockAddr& local);

// For an answering side that gives each lane its own socket on one port.
struct UdpBindShare {
  // SO_REUSEPORT before the bind: the listening socket and every lane socket set it.
  bool reuse_port = false;
  // Connected right after the bind, so that the kernel hands this socket the datagrams
  // of that one client address (Linux 5.4 and later keep connected sockets of a
  // reuse-port group to their own 4-tuple).
  std::optional<SockAddr> connect_to;
};

// udp_bind with the share applied.
// Fails: as udp_bind; the system error of SO_REUSEPORT; "cannot connect UDP <peer>"
// (cause: system error). Thread: any.
Result<LaneSocket> udp_bind(const SockAddr& local, const UdpBindShare& share);

// The address the socket is bound to.
// Fails: the system error of getsockname. Thread: the socket's.
Result<SockAddr> udp_local_addr(const LaneSocket& socket);

// A pool of count buffers of datagram_size * max(segments, 1) bytes, count 32 when
// that fits 1 MiB, else as many as fit (at least 1).
// Fails: never; allocation failure ends the process. Thread: any.
RecvPool udp_recv_pool(uint64_t segments, uint64_t datagram_size);

// Waits up to timeout_ns for the socket to become readable; false on timeout (or a
// signal). Fails: never. Thread: the socket's.
bool udp_wait_readable(const LaneSocket& socket, uint64_t timeout_ns);

// Takes what is waiting, without blocking, into the pool's first entries: at most
// min(count, 32) receives, each one datagram or one coalesced batch. A datagram without
// a usable segment size (an empty one included) while GRO is on switches GRO off for
// good and drops what this call had received. Returns and stores the number filled.
// Fails: "UDP receive failed" (cause: system error); EINTR and ECONNREFUSED are retried.
// Thread: the socket's.
Result<size_t> udp_recv(LaneSocket& socket, RecvPool& pool);

// Sends `bytes` as one datagram, or, with use_gso and more than segment_size bytes, as
// a run of segment_size datagrams in GSO sends (several when the run is longer than
// udp_gso_run_max allows). Without GSO, or once it failed, the run goes through
// udp_send_batch. ENOBUFS drops the datagram (send_drops + 1) and ECONNREFUSED is
// ignored: both count as success.
// Fails: "UDP send blocked for 2 s", "UDP send to <peer> failed" (cause: system error).
// Thread: the socket's.
Status udp_send(LaneSocket& socket, const SockAddr& peer, std::span<const uint8_t> bytes,
                bool use_gso, uint64_t segment_size);

// Sends `bytes` as ceil(len / segment_size) datagrams (segment_size >= 1) with sendmmsg;
// an empty buffer sends nothing.
// Fails: as udp_send. Thread: the socket's.
Status udp_send_batch(LaneSocket& socket, const SockAddr& peer, std::span<const uint8_t> bytes,
                      uint64_t segment_size);

// Most datagrams of segment_size bytes one GSO send may carry: gso_segments, and no
// more than fit the 64 KiB a single send can hold; at least 1. The send loop sizes its
// runs with it.
// Fails: never. Thread: any.
uint64_t udp_gso_run_max(const LaneSocket& socket, uint64_t segment_size);

// Whether a kernel release text ("6.1.0-13-amd64") is 4.18 or newer, where UDP_SEGMENT
// exists. Fails: never. Thread: any.
bool kernel_allows_gso(std::string_view release);

// Sends one empty datagram to each address from a fresh socket (IPv4 or IPv6 after the
// first address), to end the waits of sleeping lanes.
// Fails: never; every failure is ignored. Thread: any.
void send_wake_datagrams(std::span<const SockAddr> addresses);

// The host without the brackets of an IPv6 literal ("[::1]" gives "::1"); any other
// text as it is. Fails: never. Thread: any.
std::string_view host_without_brackets(std::string_view host);

// Resolves a host name or address literal with the system resolver: the first IPv4
// answer, else the first answer, with `port`.
// Fails: "cannot resolve <host>" (cause: the resolver's error), "<host> has no address".
// Thread: any.
Result<SockAddr> resolve_addrs(std::string_view host, uint16_t port);

// Connects a TCP stream within 3 s, with reads limited to 30 s and, when cc is not
// empty, that congestion control (refusal ignored). The stream is blocking.
// Fails: "cannot connect TCP <address>" (cause: system error, ETIMEDOUT after 3 s);
// the system error of SO_RCVTIMEO. Thread: any.
Result<UniqueFd> tcp_connect(const SockAddr& address, std::string_view cc);

// Connects a TCP stream within `limit_ns`; the stream is blocking, with no read limit.
// Fails: "cannot connect TCP <address>" (cause: system error, ETIMEDOUT at the limit).
// Thread: any.
Result<UniqueFd> tcp_connect_within(const SockAddr& address, uint64_t limit_ns);

// The path MTU towards `peer` as the kernel knows it (IP_MTU or IPV6_MTU of a
// connected socket), none when it cannot be read or is not positive.
// Fails: never. Thread: any.
std::optional<int64_t> path_mtu_to(const SockAddr& peer);

// Sets the socket's path-MTU discovery mode: probe (don't fragment, ignore the
// kernel's guess) when true, want (the kernel's discovery applies) when false.
// Fails: never; the system's refusal is ignored. Thread: the socket's.
void set_pmtu_discovery(LaneSocket& socket, bool probe);

}  // namespace tarlume
