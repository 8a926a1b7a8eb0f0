// The TUN link emulator between two namespaces of the test's own: kernel UDP and TCP
// cross it with its delay, and its seeded loss takes about its share of each direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "tests/support/netns.h"
#include "tests/support/threads.h"
#include "tests/support/tun_link.h"

namespace tarlume::test {
namespace {

constexpr int kLinkPollMs = 5000;

sockaddr_in link_addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

uint16_t link_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket of `type` bound to `ip` (port 0) inside `ns`; UDP ones take 8 MiB of receive
// buffer, so that a burst the test sends waits there rather than being dropped.
Result<UniqueFd> link_socket(const NetNamespace& ns, int type, const char* ip) {
  return run_in_namespace(ns, [type, ip]() -> Result<UniqueFd> {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return Error::last_os();
    const int buffer = 8 << 20;
    if (type == SOCK_DGRAM) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const sockaddr_in a = link_addr(ip, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Error::last_os();
    return fd;
  });
}

bool link_readable(int fd, int ms = kLinkPollMs) {
  struct pollfd p {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Receives one datagram into `buf`: the kernel's arrival time of it (SO_TIMESTAMPNS on),
// or none when nothing came or it bore no stamp.
std::optional<uint64_t> link_recv_stamped(int fd, std::span<uint8_t> buf) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (::recvmsg(fd, &m, MSG_DONTWAIT) <= 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
    }
  }
  return std::nullopt;
}

std::unique_ptr<TunLink> start_link_or_skip(const TunLinkOptions& options, std::string& why) {
  Result<std::unique_ptr<TunLink>> link = TunLink::start(options);
  if (!link.ok()) {
    why = link.error().text();
    return nullptr;
  }
  return std::move(link).value();
}

TEST(NetnsLinkTest, UdpAndTcpCrossWithTheDelay) {
  constexpr uint64_t kDelayNs = 3 * kMs;
  std::string why;
  const std::unique_ptr<TunLink> link =
      start_link_or_skip(TunLinkOptions{}.both({100e6, 125'000, kDelayNs, 0}), why);
  if (!link) GTEST_SKIP() << "no network namespaces or TUN here: " << why;

  // A datagram there and its answer back: one delay each way at least.
  Result<UniqueFd> a = link_socket(link->a(), SOCK_DGRAM, TunLink::kAddressA);
  Result<UniqueFd> b = link_socket(link->b(), SOCK_DGRAM, TunLink::kAddressB);
  ASSERT_TRUE(a.ok() && b.ok());
  const sockaddr_in to_b = link_addr(TunLink::kAddressB, link_port(b->get()));
  const char hello[] = "across";
  const uint64_t sent_ns = clock_now_ns();
  ASSERT_EQ(::sendto(a->get(), hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b),
            static_cast<ssize_t>(sizeof hello));
  ASSERT_TRUE(link_readable(b->get()));
  char got[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(::recvfrom(b->get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len),
            static_cast<ssize_t>(sizeof hello));
  EXPECT_STREQ(got, hello);
  ASSERT_EQ(::sendto(b->get(), got, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&from), from_len),
            static_cast<ssize_t>(sizeof hello));
  ASSERT_TRUE(link_readable(a->get()));
  ASSERT_EQ(::recv(a->get(), got, sizeof got, 0), static_cast<ssize_t>(sizeof hello));
  EXPECT_GE(clock_now_ns() - sent_ns, 2 * kDelayNs);

  // A TCP connection carries a few hundred KiB intact through the rate and the queue.
  Result<UniqueFd> listener = link_socket(link->b(), SOCK_STREAM, TunLink::kAddressB);
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(::listen(listener->get(), 1), 0);
  const sockaddr_in to_listener = link_addr(TunLink::kAddressB, link_port(listener->get()));
  std::vector<uint8_t> payload(300'000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
  Result<Thread<std::vector<uint8_t>>> server = spawn_thread("tl-link-srv", [fd = listener->get()] {
    std::vector<uint8_t> in;
    if (!link_readable(fd)) return in;
    const UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    uint8_t buf[65536];
    while (conn && link_readable(conn.get())) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
    return in;
  });
  ASSERT_TRUE(server.ok());
  const Status sent = run_in_namespace(link->a(), [&]() -> Status {
    const UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c || ::connect(c.get(), reinterpret_cast<const sockaddr*>(&to_listener), sizeof to_listener) != 0) {
      return Error::last_os();
    }
    size_t done = 0;
    while (done < payload.size()) {
      const ssize_t n = ::send(c.get(), payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return Error::last_os();
      done += static_cast<size_t>(n);
    }
    return {};
  });
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  Result<std::vector<uint8_t>> received = server->join();
  ASSERT_TRUE(received.ok());
  EXPECT_TRUE(*received == payload) << received->size() << " of " << payload.size() << " bytes";
}

// A burst into a slow link: the queue's worth passes, one serialization apart; the rest
// of the burst is dropped at the tail.
TEST(NetnsLinkTest, ABurstPassesAsTheQueueHoldsAndLeavesAtTheRate) {
  constexpr int kBurst = 100;
  constexpr size_t kPayload = 972;  // 1,000 bytes of IP packet
  constexpr uint64_t kSerializeNs = 10 * kMs;  // 1,000 bytes at 800 kbit/s
  TunLinkOptions options;
  options.a_to_b = {800e3, 10'000, kMs, 0};
  std::string why;
  const std::unique_ptr<TunLink> link = start_link_or_skip(options, why);
  if (!link) GTEST_SKIP() << "no network namespaces or TUN here: " << why;
  Result<UniqueFd> a = link_socket(link->a(), SOCK_DGRAM, TunLink::kAddressA);
  Result<UniqueFd> b = link_socket(link->b(), SOCK_DGRAM, TunLink::kAddressB);
  ASSERT_TRUE(a.ok() && b.ok());
  const int on = 1;
  ASSERT_EQ(::setsockopt(b->get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  const sockaddr_in to = link_addr(TunLink::kAddressB, link_port(b->get()));
  uint8_t datagram[kPayload] = {};
  const uint64_t burst_start = clock_now_ns();
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(::sendto(a->get(), datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof datagram));
  }
  // What the link could forward while a loaded machine was still sending the burst.
  const uint64_t burst_ns = clock_now_ns() - burst_start;
  ASSERT_TRUE(wait_until([&] {
    const LinkCounts c = link->a_to_b();
    return c.forwarded + c.dropped >= kBurst;
  }));
  std::vector<uint64_t> arrivals;
  while (arrivals.size() < link->a_to_b().forwarded && link_readable(b->get())) {
    const std::optional<uint64_t> at = link_recv_stamped(b->get(), datagram);
    if (at) arrivals.push_back(*at);
  }
  const LinkCounts c = link->a_to_b();
  // Ten, the queue's bytes counting what is still on the wire, and one more for each
  // datagram's time on the wire the burst took to come in.
  EXPECT_GE(c.forwarded, 10u);
  EXPECT_LE(c.forwarded, 11u + burst_ns / kSerializeNs) << "the burst took " << burst_ns << " ns";
  EXPECT_EQ(c.forwarded + c.dropped, static_cast<uint64_t>(kBurst));
  ASSERT_EQ(arrivals.size(), c.forwarded);
  // The first may have left late on a busy machine; the rest are spaced by the rate.
  EXPECT_GE(arrivals.back() - arrivals.front(), (arrivals.size() - 2) * kSerializeNs);
}

TEST(NetnsLinkTest, SeededLossDropsAboutItsShareOfEachDirection) {
  constexpr int kDatagrams = 4000;
  TunLinkOptions options;
  options.a_to_b = {0, 0, kMs, 0.2};
  options.b_to_a = {0, 0, kMs, 0.05};
  options.seed = 7;
  std::string why;
  const std::unique_ptr<TunLink> link = start_link_or_skip(options, why);
  if (!link) GTEST_SKIP() << "no network namespaces or TUN here: " << why;
  Result<UniqueFd> a = link_socket(link->a(), SOCK_DGRAM, TunLink::kAddressA);
  Result<UniqueFd> b = link_socket(link->b(), SOCK_DGRAM, TunLink::kAddressB);
  ASSERT_TRUE(a.ok() && b.ok());

  const struct {
    const char* name;
    int from;
    int to;
    const char* to_ip;
    double loss;
    LinkCounts (TunLink::*counts)() const;
  } ways[] = {
      {"a to b", a->get(), b->get(), TunLink::kAddressB, 0.2, &TunLink::a_to_b},
      {"b to a", b->get(), a->get(), TunLink::kAddressA, 0.05, &TunLink::b_to_a},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    const sockaddr_in to = link_addr(w.to_ip, link_port(w.to));
    uint8_t datagram[200] = {};
    for (int i = 0; i < kDatagrams; ++i) {
      ASSERT_EQ(::sendto(w.from, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof datagram));
    }
    ASSERT_TRUE(wait_until([&] {
      const LinkCounts c = ((*link).*w.counts)();
      return c.forwarded + c.lost >= kDatagrams;
    }));
    const LinkCounts c = ((*link).*w.counts)();
    uint64_t received = 0;
    while (received < c.forwarded && link_readable(w.to)) {
      if (::recv(w.to, datagram, sizeof datagram, MSG_DONTWAIT) > 0) ++received;
    }
    EXPECT_EQ(received, c.forwarded);
    EXPECT_EQ(c.lost + c.forwarded, static_cast<uint64_t>(kDatagrams));
    EXPECT_EQ(c.dropped + c.overflow + c.write_failed, 0u);
    EXPECT_NEAR(static_cast<double>(c.lost) / kDatagrams, w.loss, 0.03);
  }
}

}  // namespace
}  // namespace tarlume::test
