/*
 * Wraps Linux sockets for the lanes: addresses, a tuned non-blocking UDP socket, batched receive
 * and send, and a few TCP and path-MTU helpers. udp_bind tries each kernel feature once and stores
 * the result in the LaneSocket, whose counts and switches the later calls read and change. On the
 * way in, udp_recv_pool sizes the buffers, udp_wait_readable waits, and udp_recv fills the pool
 * and works out how to cut coalesced data. On the way out, udp_send hands the kernel long runs to
 * segment and falls back to udp_send_batch once that is refused. A send that stays blocked ends in
 * an error after two seconds, while a full device queue counts as a drop.
 */
#include "engine/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/trace.h"

namespace tarlume {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr int kSocketBuffer = 64 * 1048576;
// How long a send may keep meeting a full socket before it fails; wait_writable sleeps in steps of
// kSendPollNs (5 ms) in between.
constexpr uint64_t kSendBlockedNs = 2000000000;
constexpr long kSendPollNs = 5000000;
// Upper bound on the datagrams or coalesced batches taken by one recvmmsg, even if the pool has
// more slots.
constexpr size_t kMaxRecvBatch = 32;
// sendmmsg headers built on the stack per window of a batch send.
constexpr size_t kSendWindow = 64;
// Largest UDP payload one send can carry (IPv4: 65535 less the IP and UDP headers);
// a GSO send is one such payload cut by the kernel.
constexpr uint64_t kMaxSendBytes = 65507;

// Returns the errno value itself, 0 for success, so that callers can pass it straight to tolerated
// or Error::os.
int set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// On failure errno is still the one from getsockopt, which callers read through Error::last_os or
// errno, so no other call may come in between.
std::optional<int> get_int(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return std::nullopt;
  return value;
}

// Success, or a kernel that does not know the option for this socket. Used for options the socket
// can work without; other errors still fail the bind.
bool tolerated(int err) { return err == 0 || err == ENOPROTOOPT || err == EOPNOTSUPP; }

// ppoll refuses a nanosecond part of a full second or more, hence the split: 1500000000 becomes 1
// s and 500000000 ns.
timespec ns_to_timespec(uint64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The result is dropped on purpose: on timeout, signal or error the caller simply tries the send
// again and checks its own deadline.
void wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  const timespec ts{0, kSendPollNs};
  (void)::ppoll(&p, 1, &ts, nullptr);
}

Error send_blocked() {
  static const Error e = Error::msg("UDP send blocked for 2 s");
  return e;
}

Error send_failed(int err, const SockAddr& peer) {
  return Error::os(err).context("UDP send to " + peer.text() + " failed");
}

// Kernel release as uname tells it, read once per process.
const std::string& uname_release() {
  // A function-local static is initialised once even when several threads arrive together. If
  // uname fails the string is empty, which kernel_allows_gso answers with false.
  static const std::string release = [] {
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.release) : std::string();
  }();
  return release;
}

// Digits at pos as a number below 2^32, pos moved past them.
std::optional<uint64_t> take_number(std::string_view s, size_t& pos) {
  // Needs at least one digit and stops at the first other character, so callers that want the
  // whole text must compare pos with the size. "4.18" gives 4 and leaves pos at the dot.
  const size_t start = pos;
  uint64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // sum cannot overflow. 4294967295 passes, 4294967296 does not.
    if (v > UINT32_MAX) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return v;
}

// GsoRefused means the kernel took none of the bytes, so the caller may send the same ones again
// without segmentation. Sent also covers datagrams given up as lost.
enum class SendOutcome { Sent, GsoRefused };

// One sendmsg, with a UDP_SEGMENT control message when segment_size is not 0.
Result<SendOutcome> send_one(LaneSocket& s, const SockAddr& peer, std::span<const uint8_t> bytes,
                             uint64_t segment_size) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  // The kernel reads a cmsghdr from the front of this buffer, so it needs that type's alignment;
  // CMSG_SPACE includes the padding after the two-byte value.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(peer.sa());
  msg.msg_namelen = peer.len();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (segment_size != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The option takes 16 bits. The cast loses nothing here: udp_send passes a segment size only
    // when the piece is longer than it, and such a piece is at most kMaxSendBytes.
    const auto size16 = static_cast<uint16_t>(segment_size);
    std::memcpy(CMSG_DATA(c), &size16, sizeof size16);
  }
  // Set once per call, so signals and repeated waits share the same two seconds instead of
  // starting them anew.
  const uint64_t deadline = clock_now_ns() + kSendBlockedNs;
  for (;;) {
    if (::sendmsg(s.fd.get(), &msg, 0) >= 0) return SendOutcome::Sent;
    const int err = errno;
    switch (err) {
      case EINTR:
        continue;
      case EAGAIN:
        if (clock_now_ns() > deadline) return send_blocked();
        wait_writable(s.fd.get());
        continue;
      case ENOBUFS:
        // The queue below the socket is full. The datagram is counted as dropped and reported as
        // sent, since a UDP user must cope with loss anyway.
        ++s.send_drops;
        return SendOutcome::Sent;
      // On a connected socket this reports an ICMP answer to an earlier datagram, not a fault of
      // this one, so it must not end the lane.
      case ECONNREFUSED:
        return SendOutcome::Sent;
      case EINVAL:
      case EIO:
        // With segmentation asked for, these two errors usually mean that the device or route
        // cannot do it. Without it they are plain failures.
        if (segment_size != 0) return SendOutcome::GsoRefused;
        return send_failed(err, peer);
      default:
        return send_failed(err, peer);
    }
  }
}

}  // namespace

// --- SockAddr ---------------------------------------------------------------------

std::optional<SockAddr> SockAddr::from(const sockaddr* sa, socklen_t len) {
  // The length bound comes before the memcpy below and keeps it inside storage_. Null, a family
  // other than IPv4 or IPv6, and a length too short for its family give no address.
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
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:443"
  // gives "[::1]" and "443".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  size_t pos = 0;
  const std::optional<uint64_t> port = take_number(port_text, pos);
  // The position check refuses trailing characters such as "80x". Port 0 is accepted, and the
  // wildcard addresses in this file rely on that.
  if (!port || pos != port_text.size() || *port > 65535) return std::nullopt;
  // A changed size shows that brackets were removed, and that alone selects IPv6. An unbracketed
  // "::1:443" is tried as IPv4 and fails. Host names fail too; resolve_addrs is for those.
  if (const std::string_view bare = host_without_brackets(host); bare.size() != host.size()) {
    const std::string h(bare);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(*port));
    if (::inet_pton(AF_INET6, h.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    return from(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  const std::string h(host);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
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

// Works on a copy and leaves this address as it was. An address of neither family comes back
// unchanged.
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

// Compares fields rather than raw bytes, so padding does not count. An IPv4 address and its
// IPv4-mapped IPv6 form are different here because their families differ.
bool SockAddr::operator==(const SockAddr& other) const {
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
  // Same family but neither IPv4 nor IPv6: two unspecified addresses count as equal.
  return true;
}

// --- Binding ----------------------------------------------------------------------

bool kernel_allows_gso(std::string_view release) {
  size_t pos = 0;
  const std::optional<uint64_t> major = take_number(release, pos);
  // The release must go on after the major number: "6" alone is refused, while "5.15.0-generic"
  // reads 5, skips one separator and reads 15.
  if (!major || pos >= release.size()) return false;
  ++pos;
  const std::optional<uint64_t> minor = take_number(release, pos);
  if (!minor) return false;
  // UDP segmentation offload came with Linux 4.18, so 4.18 and 5.0 pass and 4.17 does not.
  return *major > 4 || (*major == 4 && *minor >= 18);
}

Result<LaneSocket> udp_bind(const SockAddr& local) { return udp_bind(local, UdpBindShare{}); }

Result<LaneSocket> udp_bind(const SockAddr& local, const UdpBindShare& share) {
  const int family = local.family() == AF_INET6 ? AF_INET6 : AF_INET;
  LaneSocket s;
  s.fd.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!s.fd) return Error::last_os();
  const int fd = s.fd.get();
  // Lets an IPv6 socket carry IPv4 traffic as mapped addresses. It has to come before bind; a
  // failure is ignored here because the setting is read back below.
  if (family == AF_INET6) (void)set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // Must also precede bind, which otherwise fails when another socket already holds the port. The
  // caller asked for sharing, so failure is an error.
  if (share.reuse_port) {
    if (const int err = set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1); err != 0) return Error::os(err);
  }
  if (::bind(fd, local.sa(), local.len()) != 0) {
    return Error::last_os().context("cannot bind UDP " + local.text());
  }
  // At once: until connected, the socket may take datagrams meant for the listener.
  if (share.connect_to && ::connect(fd, share.connect_to->sa(), share.connect_to->len()) != 0) {
    return Error::last_os().context("cannot connect UDP " + share.connect_to->text());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::last_os();
  // The send loops depend on this: a blocking socket would sleep inside sendmsg and the two-second
  // deadline would not be checked.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::last_os();
  }
  TL_ASSIGN(const SockAddr bound, udp_local_addr(s));
  const bool v6 = bound.family() == AF_INET6;

  // Whether IPv4 packets can arrive here: on an IPv4 socket, or on an IPv6 one that really is
  // dual-stack. Their TOS byte is asked for separately from the IPv6 traffic class.
  bool v4_traffic = !v6;
  if (v6) {
    const std::optional<int> v6only = get_int(fd, IPPROTO_IPV6, IPV6_V6ONLY);
    if (!v6only) return Error::last_os();
    v4_traffic = *v6only == 0;
  }
  if (v4_traffic) (void)set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);

  // Probe mode sets don't-fragment without the kernel's path-MTU guess: a datagram
  // above the path MTU is lost, not fragmented, which the size probe relies on.
  if (const int err = set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
      !tolerated(err)) {
    return Error::os(err);
  }
  if (!v6) {
    if (const int err = set_int(fd, IPPROTO_IP, IP_PKTINFO, 1); err != 0) return Error::os(err);
  } else if (const int err = set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
             !tolerated(err)) {
    return Error::os(err);
  }

  // Where the kernel lacks UDP_GRO a receive holds a single datagram, hence 1; this count is what
  // a receive pool can be sized by.
  s.gro_segments = set_int(fd, IPPROTO_UDP, UDP_GRO, 1) == 0 ? 64 : 1;
  (void)set_int(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);

  if (v6) {
    if (const int err = set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); err != 0) {
      return Error::os(err);
    }
    if (const int err = set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1); err != 0) {
      return Error::os(err);
    }
    if (const int err = set_int(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1); !tolerated(err)) {
      return Error::os(err);
    }
  }

  s.gso_segments = 1;
  // Setting a size is the test for support. It is cleared again at once, because a size left on
  // the socket would cut later plain sends; send_one gives the size with each message instead.
  if (kernel_allows_gso(uname_release()) && set_int(fd, IPPROTO_UDP, UDP_SEGMENT, 1500) == 0) {
    (void)set_int(fd, IPPROTO_UDP, UDP_SEGMENT, 0);
    s.gso_segments = 64;
  }

  (void)set_int(fd, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  (void)set_int(fd, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  // The FORCE variants pass the system limits where the process may (CAP_NET_ADMIN).
  if (const std::optional<int> r = get_int(fd, SOL_SOCKET, SO_RCVBUF); !r || *r < kSocketBuffer) {
    (void)set_int(fd, SOL_SOCKET, SO_RCVBUFFORCE, kSocketBuffer);
  }
  // Read back because the kernel silently caps the plain request at its limit instead of failing
  // it.
  if (const std::optional<int> w = get_int(fd, SOL_SOCKET, SO_SNDBUF); !w || *w < kSocketBuffer) {
    (void)set_int(fd, SOL_SOCKET, SO_SNDBUFFORCE, kSocketBuffer);
  }
  // What was really granted, as the kernel reports it; Linux doubles the requested value for its
  // own overhead. 0 means it could not be read.
  s.sndbuf = get_int(fd, SOL_SOCKET, SO_SNDBUF).value_or(0);
  s.rcvbuf = get_int(fd, SOL_SOCKET, SO_RCVBUF).value_or(0);
  return s;
}

Result<SockAddr> udp_local_addr(const LaneSocket& socket) {
  SockAddr out;
  // An in-out value: the room available on entry, the address length on return. After a bind to
  // port 0 this is how the chosen port is learnt.
  socklen_t len = SockAddr::capacity();
  if (::getsockname(socket.fd.get(), out.sa(), &len) != 0) return Error::last_os();
  out.set_len(len);
  return out;
}

// --- Receiving --------------------------------------------------------------------

RecvPool udp_recv_pool(uint64_t segments, uint64_t datagram_size) {
  // One buffer must hold a whole coalesced batch, so it has room for segments datagrams; a count
  // of 0 is taken as 1.
  const uint64_t buffer_size = datagram_size * std::max<uint64_t>(segments, 1);
  // Keeps the pool near 1 MiB with at least one buffer. 1500-byte datagrams without coalescing
  // need 48000 bytes for 32 buffers, so 32 stay; with 64 segments a buffer is 96000 bytes and
  // 1048576 / 96000 leaves 10.
  const uint64_t count = 32 * buffer_size <= kMiB ? 32 : std::max<uint64_t>(1, kMiB / buffer_size);
  RecvPool pool;
  pool.buffer_size_ = buffer_size;
  pool.data_.assign(count * buffer_size, 0);
  pool.metas_.resize(count);
  pool.headers_.resize(count);
  pool.iovecs_.resize(count);
  pool.controls_.resize(count);
  return pool;
}

bool udp_wait_readable(const LaneSocket& socket, uint64_t timeout_ns) {
  pollfd p{socket.fd.get(), POLLIN, 0};
  const timespec ts = ns_to_timespec(timeout_ns);
  // False covers a timeout, a signal and a failed poll alike, so the caller should treat it as
  // "nothing yet". A timeout of 0 only looks.
  return ::ppoll(&p, 1, &ts, nullptr) > 0;
}

// Returns how many slots were filled, 0 when nothing is waiting; it does not block. Each filled
// slot's meta gives the sender, the length and the stride at which to cut the buffer into
// datagrams.
Result<size_t> udp_recv(LaneSocket& s, RecvPool& pool) {
  const size_t n = std::min(pool.count(), kMaxRecvBatch);
  for (;;) {
    // The kernel rewrites the lengths on every call; the slots themselves stay put.
    for (size_t i = 0; i < n; ++i) {
      pool.iovecs_[i] = iovec{pool.data_.data() + i * pool.buffer_size_, pool.buffer_size_};
      msghdr& h = pool.headers_[i].msg_hdr;
      // The kernel writes the sender straight into the slot's meta; its length is set from
      // msg_namelen after the call.
      h.msg_name = pool.metas_[i].source.sa();
      h.msg_namelen = SockAddr::capacity();
      h.msg_iov = &pool.iovecs_[i];
      h.msg_iovlen = 1;
      h.msg_control = pool.controls_[i].bytes;
      h.msg_controllen = sizeof(RecvPool::ControlSlot);
      h.msg_flags = 0;
    }
    const int got = ::recvmmsg(s.fd.get(), pool.headers_.data(), static_cast<unsigned>(n),
                               MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int err = errno;
      // A refused port reported by ICMP is a leftover of an earlier send and says nothing about
      // the data waiting, so the receive is repeated.
      if (err == EINTR || err == ECONNREFUSED) continue;
      if (err == EAGAIN) {
        pool.filled_ = 0;
        return size_t{0};
      }
      return Error::os(err).context("UDP receive failed");
    }
    bool restart = false;
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      msghdr& h = pool.headers_[i].msg_hdr;
      RecvMeta& meta = pool.metas_[i];
      meta.source.set_len(h.msg_namelen);
      const uint64_t len = pool.headers_[i].msg_len;
      // Without a UDP_GRO control message the buffer holds one datagram, so the segment starts as
      // the full length.
      uint64_t segment = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int gso_size = 0;
          std::memcpy(&gso_size, CMSG_DATA(c), sizeof gso_size);
          segment = gso_size > 0 ? static_cast<uint64_t>(gso_size) : 0;
          break;
        }
      }
      meta.len = len;
      // Fits in one session payload. The segment size is used if it makes sense, otherwise the
      // whole length: 1000 bytes with segment 400 are cut into 400, 400 and 200.
      if (len >= 1 && len <= s.session_payload) {
        meta.stride = segment == 0 || segment > len ? len : segment;
      } else if (len > s.session_payload && segment >= 1 && segment <= s.session_payload &&
                 segment < len) {
        // A true coalesced batch: with a session payload of 1400, 4200 bytes at segment 1400 are
        // three datagrams. The last one may be shorter than the stride.
        meta.stride = segment;
      } else if (!s.gro_on) {
        // With coalescing off a buffer is one datagram whatever its size, so an oversized or empty
        // one is passed on whole.
        meta.stride = len;
      } else {
        // An empty datagram or a batch we cannot cut: coalescing would hide datagram
        // boundaries from us, so it goes off for the rest of the socket's life.
        ++s.gro_offs;
        s.gro_on = false;
        (void)set_int(s.fd.get(), IPPROTO_UDP, UDP_GRO, 0);
        if (debug_enabled()) {
          debug_line("udp: " + std::to_string(len) +
                     "-byte datagram without a usable segment size (session payload " +
                     std::to_string(s.session_payload) + "); receive coalescing off");
        }
        restart = true;
        break;
      }
    }
    // Nothing from this round is handed out; the slots are prepared again and the next receive
    // overwrites them. It cannot loop for this reason twice, since gro_on is now false.
    if (restart) continue;
    pool.filled_ = static_cast<size_t>(got);
    return pool.filled_;
  }
}

// --- Sending ----------------------------------------------------------------------

uint64_t udp_gso_run_max(const LaneSocket& socket, uint64_t segment_size) {
  // Avoids the division by zero below.
  if (segment_size == 0) return 1;
  // Bounded by the kernel's segment count and by one UDP payload: at 1000 bytes 65 would fit but
  // 64 is the limit, at 1200 bytes only 54 fit. At least 1, so that udp_send moves forward.
  return std::max<uint64_t>(1, std::min(socket.gso_segments, kMaxSendBytes / segment_size));
}

Status udp_send(LaneSocket& s, const SockAddr& peer, std::span<const uint8_t> bytes, bool use_gso,
                uint64_t segment_size) {
  // Without use_gso the bytes leave as a single datagram even if they are longer than
  // segment_size; udp_send_batch is the way to cut them without GSO.
  if (!use_gso || segment_size == 0 || bytes.size() <= segment_size) {
    TL_TRY(send_one(s, peer, bytes, 0));
    return {};
  }
  if (s.gso_off || s.gso_segments < 2) return udp_send_batch(s, peer, bytes, segment_size);
  // A whole multiple of the segment size, so just the very last datagram can be short. 130000
  // bytes at 1200 go as 64800, 64800 and 400.
  const uint64_t most = udp_gso_run_max(s, segment_size) * segment_size;
  size_t off = 0;
  while (off < bytes.size()) {
    const std::span<const uint8_t> piece =
        bytes.subspan(off, std::min<uint64_t>(most, bytes.size() - off));
    // A piece of one segment or less needs no cutting and is sent plainly, which also keeps the
    // size within send_one's 16 bits.
    const uint64_t seg = piece.size() > segment_size ? segment_size : 0;
    TL_ASSIGN(const SendOutcome outcome, send_one(s, peer, piece, seg));
    if (outcome == SendOutcome::GsoRefused) {
      // Remembered on the socket, so later sends go directly to the batch path. Only the bytes
      // from off on are sent again; the pieces before it were already handled.
      s.gso_off = true;
      s.gso_segments = 1;
      return udp_send_batch(s, peer, bytes.subspan(off), segment_size);
    }
    off += piece.size();
  }
  return {};
}

Status udp_send_batch(LaneSocket& s, const SockAddr& peer, std::span<const uint8_t> bytes,
                      uint64_t segment_size) {
  // Sends nothing here, whereas udp_send with no bytes sends one empty datagram.
  if (bytes.empty()) return {};
  const uint64_t seg = std::max<uint64_t>(segment_size, 1);
  // Rounded up so that a short tail gets its own datagram: 3000 bytes at 1400 give 3, of 1400,
  // 1400 and 200 bytes.
  const uint64_t total = (bytes.size() + seg - 1) / seg;
  // One deadline for the whole call, across its windows, not one for each datagram.
  const uint64_t deadline = clock_now_ns() + kSendBlockedNs;
  mmsghdr headers[kSendWindow];
  iovec iovecs[kSendWindow];
  for (uint64_t first = 0; first < total; first += kSendWindow) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kSendWindow, total - first));
    for (size_t i = 0; i < count; ++i) {
      const uint64_t start = (first + i) * seg;
      const uint64_t len = std::min<uint64_t>(seg, bytes.size() - start);
      iovecs[i] = iovec{const_cast<uint8_t*>(bytes.data() + start), len};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(peer.sa());
      headers[i].msg_hdr.msg_namelen = peer.len();
      headers[i].msg_hdr.msg_iov = &iovecs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    // sendmmsg may take only part of the window; the rest is offered again from the first datagram
    // not yet taken, which keeps the order.
    while (done < count) {
      const int sent =
          ::sendmmsg(s.fd.get(), headers + done, static_cast<unsigned>(count - done), 0);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      // A return of 0 leaves errno unset, so it is handled as a full socket and waits instead of
      // spinning.
      const int err = sent < 0 ? errno : EAGAIN;
      switch (err) {
        case EINTR:
        case EAGAIN:
          if (clock_now_ns() > deadline) return send_blocked();
          wait_writable(s.fd.get());
          break;
        case ENOBUFS:
          ++s.send_drops;
          // sendmmsg returns an error only when its first datagram failed, so headers[done] is the
          // one at fault. Skipping it lets the others go on; without the step the loop would retry
          // it.
          ++done;
          break;
        case ECONNREFUSED:
          ++done;
          break;
        default:
          return send_failed(err, peer);
      }
    }
  }
  return {};
}

// An empty datagram is enough to make a waiting UDP socket readable. This is best effort: a failed
// socket, bind or send is not reported.
void send_wake_datagrams(std::span<const SockAddr> addresses) {
  if (addresses.empty()) return;
  // One socket serves the whole list and takes its family from the first address, so the addresses
  // should share a family.
  const bool v4 = addresses.front().is_ipv4();
  const std::optional<SockAddr> any = SockAddr::parse(v4 ? "0.0.0.0:0" : "[::]:0");
  const UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd || ::bind(fd.get(), any->sa(), any->len()) != 0) return;
  for (const SockAddr& a : addresses) {
    (void)::sendto(fd.get(), "", 0, MSG_NOSIGNAL, a.sa(), a.len());
  }
}

// --- Resolution and TCP -----------------------------------------------------------

std::string_view host_without_brackets(std::string_view host) {
  // Strips one matching pair; "[]" becomes an empty host, and a lone bracket leaves the text as it
  // is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Gives the first IPv4 address if there is one, otherwise the first usable address of any family.
// The lookup may block, and the host must come without brackets.
Result<SockAddr> resolve_addrs(std::string_view host, uint16_t port) {
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type; the result
  // serves for TCP as well.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno, so it is read before any other call; other codes
    // have their own texts.
    Error cause = rc == EAI_SYSTEM ? Error::last_os() : Error::msg(::gai_strerror(rc));
    return std::move(cause).context("cannot resolve " + name);
  }
  std::optional<SockAddr> first;
  std::optional<SockAddr> first_v4;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Copies the address out of the list, so the results stay valid after freeaddrinfo.
    std::optional<SockAddr> addr = SockAddr::from(a->ai_addr, a->ai_addrlen);
    if (!addr) continue;
    if (!first) first = addr;
    if (addr->is_ipv4()) {
      first_v4 = addr;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (first_v4) return *first_v4;
  if (first) return *first;
  return Error::msg(name + " has no address");
}

// Connects in non-blocking mode so that the wait can be limited, then returns a blocking socket.
// On failure the UniqueFd closes it.
Result<UniqueFd> tcp_connect_within(const SockAddr& address, uint64_t limit_ns) {
  const auto failed = [&](int err) {
    return Error::os(err).context("cannot connect TCP " + address.text());
  };
  UniqueFd fd(::socket(address.family() == AF_INET6 ? AF_INET6 : AF_INET,
                       SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return failed(errno);
  if (::connect(fd.get(), address.sa(), address.len()) != 0) {
    if (errno != EINPROGRESS) return failed(errno);
    const uint64_t deadline = clock_now_ns() + limit_ns;
    for (;;) {
      const uint64_t now = clock_now_ns();
      if (now >= deadline) return failed(ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      // Waits for what is left of the limit, so a signal that interrupts ppoll does not extend it.
      const timespec ts = ns_to_timespec(deadline - now);
      const int r = ::ppoll(&p, 1, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failed(errno);
      if (r == 0) return failed(ETIMEDOUT);
      break;
    }
    // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds its
    // outcome.
    const std::optional<int> so_error = get_int(fd.get(), SOL_SOCKET, SO_ERROR);
    if (!so_error) return failed(errno);
    if (*so_error != 0) return failed(*so_error);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::last_os();
  return fd;
}

Result<UniqueFd> tcp_connect(const SockAddr& address, std::string_view cc) {
  constexpr uint64_t kConnectNs = 3000000000;
  TL_ASSIGN(UniqueFd fd, tcp_connect_within(address, kConnectNs));
  // Makes a blocking read give up after 30 s, so a silent peer cannot hold the caller for good.
  const timeval read_limit{30, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0) {
    return Error::last_os();
  }
  // A wish only: if the kernel does not offer this congestion control, the connection keeps the
  // default. The length is passed because a string_view need not end in a zero byte.
  if (!cc.empty()) {
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_CONGESTION, cc.data(),
                       static_cast<socklen_t>(cc.size()));
  }
  return fd;
}

// Asks the kernel for the MTU it currently knows towards peer. Connecting a UDP socket picks the
// route without sending a packet, and the MTU option can be read only once connected.
std::optional<int64_t> path_mtu_to(const SockAddr& peer) {
  const bool v6 = peer.family() == AF_INET6;
  const std::optional<SockAddr> any = SockAddr::parse(v6 ? "[::]:0" : "0.0.0.0:0");
  const UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd || !any || ::bind(fd.get(), any->sa(), any->len()) != 0) return std::nullopt;
  int rc = 0;
  do {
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

// With probe the kernel's path-MTU estimate is ignored, as udp_bind sets it at first; without it
// the kernel follows that estimate again. Failures are ignored and leave the old mode in place.
void set_pmtu_discovery(LaneSocket& socket, bool probe) {
  const Result<SockAddr> local = udp_local_addr(socket);
  const int fd = socket.fd.get();
  if (local.ok() && local->family() == AF_INET6) {
    const int mode = probe ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_WANT;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
  } else {
    const int mode = probe ? IP_PMTUDISC_PROBE : IP_PMTUDISC_WANT;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
  }
}

}  // namespace tarlume
