/*
 * Moves UDP datagrams between client addresses and one server on loopback and spoils them on the
 * way. The relay thread waits in run() and drains the sockets in turn(); pass() then drops, holds
 * or sends each datagram, and release_stale() sends one that was held too long. path_for() gives
 * each client its own socket, so the socket an answer arrives on tells which client it is for.
 * Other threads can add paths, hence mutex_; the counters are atomics read without it.
 */
#include "tests/support/lossy_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <utility>

#include "base/clock.h"

namespace tarlume::test {
namespace {

// The longest wait of the loop: it bounds how late a stop is seen and a held datagram
// goes out.
constexpr uint64_t kTickNs = 100000;
// Datagrams taken from one socket per turn, so that one busy lane cannot keep the
// others, or a stop, waiting.
constexpr int kDrainPerTurn = 256;
// UDP's 16-bit length field keeps a payload below this, so a receive does not cut a datagram
// short.
constexpr size_t kDatagramMax = 65536;
constexpr int kSocketBuffer = 32 << 20;

bool is_loopback(const SockAddr& a) {
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.sa());
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.family() == AF_INET6) {
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
  }
  return false;
}

// As root past the system's limit (net.core.rmem_max), else as far as it allows: a
// relay that overflows its own buffers loses more than it was told to.
void widen_buffers(int fd) {
  const int size = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

struct BoundSocket {
  UniqueFd fd;
  SockAddr local;
};

// Port 0 lets the kernel choose a port, so the address is read back after the bind. The sockets
// are non-blocking because turn() reads each until a receive fails.
Result<BoundSocket> bind_loopback(int family) {
  const SockAddr any = *SockAddr::parse(family == AF_INET6 ? "[::1]:0" : "127.0.0.1:0");
  BoundSocket s;
  s.fd.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.fd) return Error::last_os().context("opening a relay socket");
  widen_buffers(s.fd.get());
  if (::bind(s.fd.get(), any.sa(), any.len()) != 0) {
    return Error::last_os().context("binding a relay socket to " + any.text());
  }
  socklen_t len = SockAddr::capacity();
  if (::getsockname(s.fd.get(), s.local.sa(), &len) != 0) {
    return Error::last_os().context("reading a relay socket's address");
  }
  s.local.set_len(len);
  return s;
}

// The draw lies from 0 up to but not including 100, so a pct of 100 hits. A pct of 0 or less draws
// nothing, so a fault that is off leaves the random sequence alone.
bool coin(std::mt19937_64& rng, double pct) {
  if (pct <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 100.0)(rng) < pct;
}

}  // namespace

RelayCounts LossyRelay::AtomicCounts::load() const {
  return RelayCounts{forwarded.load(), dropped.load(), reordered.load(), duplicated.load(),
                     send_failed.load()};
}

// The value of way is 0 or 1, which gives the directions different sequences from one seed.
LossyRelay::Way::Way(const RelayFaults& f, uint32_t seed, uint32_t way) : faults(f) {
  std::seed_seq seq{seed, way};
  rng.seed(seq);
}

LossyRelay::LossyRelay(Key, const LossyRelayOptions& options)
    : options_(options), to_server_(options.to_server, options.seed, 0),
      to_client_(options.to_client, options.seed, 1) {}

Result<std::unique_ptr<LossyRelay>> LossyRelay::start(const LossyRelayOptions& options) {
  if (!is_loopback(options.server)) return Error::msg("the relay runs on loopback only");
  auto relay = std::make_unique<LossyRelay>(Key{}, options);
  TL_ASSIGN(BoundSocket s, bind_loopback(options.server.family()));
  relay->client_fd_ = std::move(s.fd);
  relay->client_local_ = s.local;
  // Moving the unique_ptr leaves the relay in place, so r stays valid until the destructor joins
  // the thread. client_fd_ has to be set before the spawn, as run() reads it at once.
  LossyRelay* r = relay.get();
  TL_ASSIGN(Thread<void> t, spawn_thread("tl-test-relay", [r] { r->run(); }));
  relay->thread_.emplace(std::move(t));
  return relay;
}

LossyRelay::~LossyRelay() {
  stop_.store(true);
  // Empty when start() failed before it had a thread.
  if (thread_) (void)thread_->join();
}

Result<SockAddr> LossyRelay::server_facing(const SockAddr& client) {
  const std::lock_guard lock(mutex_);
  TL_ASSIGN(Path * p, path_for(client));
  return p->server_local;
}

size_t LossyRelay::clients() const {
  const std::lock_guard lock(mutex_);
  return paths_.size();
}

RelayCounts LossyRelay::total() const {
  const RelayCounts a = to_server();
  const RelayCounts b = to_client();
  return RelayCounts{a.forwarded + b.forwarded, a.dropped + b.dropped, a.reordered + b.reordered,
                     a.duplicated + b.duplicated, a.send_failed + b.send_failed};
}

// A path is added only once its socket is bound, so a failure leaves paths_ unchanged. The result
// stays valid when the vector grows, as it holds pointers.
Result<LossyRelay::Path*> LossyRelay::path_for(const SockAddr& client) {
  for (const std::unique_ptr<Path>& p : paths_) {
    if (p->client == client) return p.get();
  }
  if (paths_.size() >= kMaxClients) return Error::msg("the relay serves at most 64 clients");
  TL_ASSIGN(BoundSocket s, bind_loopback(options_.server.family()));
  auto p = std::make_unique<Path>();
  p->client = client;
  p->server_fd = std::move(s.fd);
  p->server_local = s.local;
  paths_.push_back(std::move(p));
  return paths_.back().get();
}

void LossyRelay::run() {
  std::vector<uint8_t> buf(kDatagramMax);
  std::vector<pollfd> fds;
  const timespec tick{0, static_cast<long>(kTickNs)};
  while (!stop_.load()) {
    {
      // Rebuilt each time, as paths can be added between turns. The lock is released during ppoll
      // so that server_facing() need not wait out a tick; turn() tries every path's socket, listed
      // here or not.
      const std::lock_guard lock(mutex_);
      fds.clear();
      fds.push_back({client_fd_.get(), POLLIN, 0});
      for (const std::unique_ptr<Path>& p : paths_) fds.push_back({p->server_fd.get(), POLLIN, 0});
    }
    (void)::ppoll(fds.data(), fds.size(), &tick, nullptr);
    const std::lock_guard lock(mutex_);
    turn(buf);
  }
}

void LossyRelay::turn(std::vector<uint8_t>& buf) {
  const uint64_t now = clock_now_ns();
  for (int i = 0; i < kDrainPerTurn; ++i) {
    SockAddr from;
    socklen_t len = SockAddr::capacity();
    const ssize_t n = ::recvfrom(client_fd_.get(), buf.data(), buf.size(), 0, from.sa(), &len);
    if (n < 0) break;
    from.set_len(len);
    Result<Path*> p = path_for(from);
    if (!p.ok()) {
      to_server_.counts.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    Path& path = **p;
    pass(to_server_, path.to_server, path.server_fd.get(), options_.server,
         {buf.data(), static_cast<size_t>(n)}, now);
  }
  for (const std::unique_ptr<Path>& p : paths_) {
    for (int i = 0; i < kDrainPerTurn; ++i) {
      const ssize_t n = ::recv(p->server_fd.get(), buf.data(), buf.size(), 0);
      if (n < 0) break;
      pass(to_client_, p->to_client, client_fd_.get(), p->client,
           {buf.data(), static_cast<size_t>(n)}, now);
    }
    release_stale(to_server_, p->to_server, p->server_fd.get(), options_.server, now);
    release_stale(to_client_, p->to_client, client_fd_.get(), p->client, now);
  }
}

// With A held, an arriving B is sent first and A right behind it, which counts two forwarded and
// one reordered; if B is duplicated, the order is B, B, A. While A is held no other datagram of
// its lane and direction can be, and a B that is lost does not release it.
void LossyRelay::pass(Way& way, Held& held, int fd, const SockAddr& to,
                      std::span<const uint8_t> d, uint64_t now) {
  const RelayFaults& f = way.faults;
  const bool losable = f.lose_longer_than == 0 || d.size() > f.lose_longer_than;
  if (losable && coin(way.rng, f.loss_pct)) {
    way.counts.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!held.holding && coin(way.rng, f.reorder_pct)) {
    held.bytes.assign(d.begin(), d.end());
    held.since_ns = now;
    held.holding = true;
    return;
  }
  way.counts.forwarded.fetch_add(1, std::memory_order_relaxed);
  send(way, fd, to, d);
  if (coin(way.rng, f.duplicate_pct)) {
    way.counts.duplicated.fetch_add(1, std::memory_order_relaxed);
    send(way, fd, to, d);
  }
  if (held.holding) {
    held.holding = false;
    way.counts.reordered.fetch_add(1, std::memory_order_relaxed);
    way.counts.forwarded.fetch_add(1, std::memory_order_relaxed);
    send(way, fd, to, held.bytes);
  }
}

// A datagram sent from here is not counted as reordered, since none of its lane and direction
// overtook it. With hold_ns at 0 it leaves at the latest at the end of the turn that took it.
void LossyRelay::release_stale(Way& way, Held& held, int fd, const SockAddr& to, uint64_t now) {
  if (!held.holding || now - held.since_ns < options_.hold_ns) return;
  held.holding = false;
  way.counts.forwarded.fetch_add(1, std::memory_order_relaxed);
  send(way, fd, to, held.bytes);
}

void LossyRelay::send(Way& way, int fd, const SockAddr& to, std::span<const uint8_t> d) {
  // A full send buffer fails here too, as the sockets do not block; the datagram is not tried
  // again and stays counted as forwarded.
  if (::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, to.sa(), to.len()) < 0) {
    way.counts.send_failed.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace tarlume::test
