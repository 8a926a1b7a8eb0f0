/*
 * Exercises the engine's UDP lane sockets, address parsing, name resolution, TCP connect and trace
 * lines against the real kernel, with traffic kept on loopback. A typical UDP test binds two
 * endpoints, sends a generated byte pattern, and collects it through a receive pool, which yields
 * both the raw entries and the datagrams cut from them. A lane socket carries state that sending
 * and receiving change: a refused segmented send turns GSO off, and an empty or oversized datagram
 * turns coalescing off, so the order of steps within a test matters. Tests that need kernel GSO or
 * GRO skip themselves where it is absent. The trace switch is tested in a child process, which
 * gets its own environment.
 */
#include "engine/net/lane_socket.h"
#include "engine/net/resolver.h"
#include "engine/net/tcp_connect.h"
#include "engine/net/wake_datagram.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/trace.h"
#include "tests/support/self_spawn.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using Bytes = std::vector<uint8_t>;
using test::kMs;

// A literal that does not parse fails the test but yields an unspecified address, so the caller
// never reads an empty optional.
SockAddr addr(const char* text) {
  const std::optional<SockAddr> a = SockAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SockAddr());
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The i / 251 term breaks the 256-byte period that i * 7 alone would have: with seed 1, byte 0
  // is 1 but byte 256 is 2. Pieces that are swapped or shifted therefore show up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// A bound loopback lane socket with its address.
struct Endpoint {
  LaneSocket socket;
  SockAddr address;
};

Endpoint loopback_socket() {
  Result<LaneSocket> s = udp_bind(addr("127.0.0.1:0"));
  EXPECT_TRUE(s.ok()) << s.error().text();
  // The kernel chose the port, so the address has to be read back, and that must happen before the
  // socket is moved out of the result.
  Result<SockAddr> a = udp_local_addr(*s);
  EXPECT_TRUE(a.ok());
  return {std::move(s).value(), *a};
}

// What arrived, as the receive entries and the datagrams cut from them by stride.
struct Arrived {
  std::vector<RecvMeta> entries;
  std::vector<Bytes> datagrams;
};

// Receives until `want` datagrams have arrived or kLoopbackLimitNs has passed.
Arrived receive(LaneSocket& s, RecvPool& pool, size_t want) {
  // The count is of datagrams, not entries, so a coalesced entry can carry the total past `want`.
  // With `want` at 0 it returns at once without touching the socket.
  Arrived got;
  const uint64_t deadline = clock_now_ns() + test::kLoopbackLimitNs;
  while (got.datagrams.size() < want && clock_now_ns() < deadline) {
    // Waits in short turns so that the deadline is checked again; the result is not needed, since
    // udp_recv gives 0 on an idle socket.
    udp_wait_readable(s, 20 * kMs);
    Result<size_t> n = udp_recv(s, pool);
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) break;
    EXPECT_EQ(pool.filled(), *n);
    for (size_t i = 0; i < *n; ++i) {
      const RecvMeta& m = pool.meta(i);
      // Copied out, because the next pass fills the same pool again.
      got.entries.push_back(m);
      const std::span<const uint8_t> bytes = pool.received(i);
      // An empty datagram has no bytes for the loop below to cut, so it is recorded here;
      // otherwise it would never count towards `want`.
      if (bytes.empty()) got.datagrams.emplace_back();
      for (size_t off = 0; off < bytes.size(); off += m.stride) {
        // The last piece may be shorter than the stride: 2500 bytes at stride 1000 give 1000, 1000
        // and 500.
        const auto piece = bytes.subspan(off, std::min<size_t>(m.stride, bytes.size() - off));
        got.datagrams.emplace_back(piece.begin(), piece.end());
      }
    }
  }
  return got;
}

std::vector<size_t> sizes(const std::vector<Bytes>& datagrams) {
  std::vector<size_t> out;
  for (const Bytes& d : datagrams) out.push_back(d.size());
  return out;
}

// Lets a test compare content without regard to where the datagrams were cut.
Bytes joined(const std::vector<Bytes>& datagrams) {
  Bytes out;
  for (const Bytes& d : datagrams) out.insert(out.end(), d.begin(), d.end());
  return out;
}

// --- Addresses -----------------------------------------------------------------------

TEST(SockAddrTest, ParsesAndPrintsBothFamilies) {
  // The texts are already in the form that text() prints, so one string serves as both input and
  // expected output.
  const struct {
    const char* text;
    int family;
    uint16_t port;
  } good[] = {
      {"127.0.0.1:0", AF_INET, 0}, {"10.1.2.3:65535", AF_INET, 65535}, {"[::1]:443", AF_INET6, 443},
      {"[::]:0", AF_INET6, 0},     {"[2001:db8::7]:9", AF_INET6, 9},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const std::optional<SockAddr> a = SockAddr::parse(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->family(), c.family);
    EXPECT_EQ(a->port(), c.port);
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(*a, *SockAddr::parse(a->text()));
    EXPECT_EQ(a->with_port(7).port(), 7);
  }
  // Covers a missing port, ports out of range or not numeric, IPv6 without brackets, and host
  // names, which parse does not resolve.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", "::1:5", "[::1]",
                          "[zz::1]:5", "host:5", ":5", "127.0.0.1:-1"}) {
    EXPECT_FALSE(SockAddr::parse(bad).has_value()) << bad;
  }
  EXPECT_NE(addr("127.0.0.1:5"), addr("127.0.0.1:6"));
  EXPECT_NE(addr("127.0.0.1:5"), addr("127.0.0.2:5"));
  EXPECT_EQ(SockAddr().text(), "unspecified");
}

TEST(SockAddrTest, KernelReleaseGatesSegmentationOffload) {
  // GSO is allowed from 4.18 on, with major and minor compared as numbers: 10.0 and 4.180 pass,
  // though comparing them as text or as decimals would rank them below 4.18. A release without a
  // readable minor number counts as too old.
  const struct {
    const char* release;
    bool gso;
  } cases[] = {
      {"4.18.0", true},
      {"4.17.19", false},
      {"5.4.0-150-generic", true},
      {"6.1.55", true},
      {"3.10.0-1160.el7.x86_64", false},
      {"4", false},
      {"", false},
      {"x.y", false},
      {"10.0", true},
      {"4.180", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_allows_gso(c.release), c.gso) << c.release;
}

// --- Binding and pools -------------------------------------------------------------

TEST(UdpBindTest, ConfiguresANonBlockingSocket) {
  Endpoint e = loopback_socket();
  const LaneSocket& s = e.socket;
  EXPECT_TRUE(s.fd.valid());
  EXPECT_NE(::fcntl(s.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(s.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Either 1 or 64, depending on what the running kernel supports, so the test holds on old
  // kernels too.
  EXPECT_TRUE(s.gso_segments == 1 || s.gso_segments == 64);
  EXPECT_TRUE(s.gro_segments == 1 || s.gro_segments == 64);
  EXPECT_GT(s.sndbuf, 0);
  EXPECT_GT(s.rcvbuf, 0);
  // As large as a UDP length can be, so no datagram counts as oversized until a session lowers it.
  EXPECT_EQ(s.session_payload, 65535u);
  EXPECT_EQ(s.send_drops, 0u);
  EXPECT_EQ(s.gro_offs, 0u);
  EXPECT_FALSE(s.gso_off);
  EXPECT_TRUE(s.gro_on);
  EXPECT_NE(e.address.port(), 0);

  // Starts at a value that is no valid mode, so a call that wrote nothing could not pass the
  // check.
  int mtu_mode = -1;
  socklen_t len = sizeof mtu_mode;
  ASSERT_EQ(::getsockopt(s.fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &mtu_mode, &len), 0);
  // Probe mode sets don't-fragment and ignores the kernel's path MTU estimate, which leaves the
  // choice of datagram size to the sender.
  EXPECT_EQ(mtu_mode, IP_PMTUDISC_PROBE);
}

// The answering side's lanes: one port, a listener and a socket connected to each
// client lane; the kernel hands each connected socket its own client's datagrams only.
TEST(UdpBindTest, ConnectedSocketsShareAPortWithTheListener) {
  Result<LaneSocket> listener = udp_bind(addr("127.0.0.1:0"), UdpBindShare{true, std::nullopt});
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const SockAddr port = *udp_local_addr(*listener);
  Endpoint one = loopback_socket();
  Endpoint other = loopback_socket();
  // The share flag lets this bind take a port that is already held; the peer address makes it a
  // connected socket, where the listener above has none.
  Result<LaneSocket> lane = udp_bind(port, UdpBindShare{true, one.address});
  ASSERT_TRUE(lane.ok()) << lane.error().text();
  EXPECT_EQ(*udp_local_addr(*lane), port);

  for (int i = 0; i < 3; ++i) {
    // Sent only now that the lane is connected: a datagram that came earlier would have been
    // queued at the listener. The sizes 100 and 200 tell the two clients apart.
    ASSERT_TRUE(udp_send(one.socket, port, pattern(100, 1), false, 0).ok());
    ASSERT_TRUE(udp_send(other.socket, port, pattern(200, 2), false, 0).ok());
  }
  RecvPool pool = udp_recv_pool(64, 1500);
  const Arrived at_lane = receive(*lane, pool, 3);
  EXPECT_EQ(sizes(at_lane.datagrams), (std::vector<size_t>{100, 100, 100}));
  for (const RecvMeta& m : at_lane.entries) EXPECT_EQ(m.source, one.address);
  const Arrived at_listener = receive(*listener, pool, 3);
  EXPECT_EQ(sizes(at_listener.datagrams), (std::vector<size_t>{200, 200, 200}));

  // Without the share, the port is taken.
  EXPECT_FALSE(udp_bind(port).ok());
  // A lane socket answers from the shared port.
  ASSERT_TRUE(udp_send(*lane, one.address, pattern(50, 3), false, 0).ok());
  const Arrived back = receive(one.socket, pool, 1);
  ASSERT_EQ(back.entries.size(), 1u);
  // The client sees the listener's port as the source, although the answer left through another
  // socket.
  EXPECT_EQ(back.entries[0].source, port);
}

TEST(UdpBindTest, BindsDualStackOnIpv6) {
  Result<LaneSocket> s = udp_bind(addr("[::]:0"));
  // Only a missing address family skips the test; any other bind error still fails it.
  if (!s.ok() && s.error().os_code() == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 here";
  ASSERT_TRUE(s.ok()) << s.error().text();
  int v6only = -1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(::getsockopt(s->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
  // An IPv4 peer reaches it through its mapped address.
  Endpoint sender = loopback_socket();
  Result<SockAddr> local = udp_local_addr(*s);
  ASSERT_TRUE(local.ok());
  // The sender is an IPv4 socket, so it needs an IPv4 destination; only the port is taken from the
  // dual-stack socket.
  ASSERT_TRUE(udp_send(sender.socket, addr("127.0.0.1:0").with_port(local->port()), pattern(100, 1),
                       false, 0)
                  .ok());
  RecvPool pool = udp_recv_pool(s->gro_segments, 1500);
  const Arrived got = receive(*s, pool, 1);
  EXPECT_EQ(sizes(got.datagrams), std::vector<size_t>{100});
}

TEST(UdpBindTest, ReportsAPortInUse) {
  Endpoint first = loopback_socket();
  // `first` stays open through this call and so holds the port; without the share option the
  // second bind must fail.
  Result<LaneSocket> again = udp_bind(first.address);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "cannot bind UDP " + first.address.text() + ": " + std::strerror(EADDRINUSE));
  EXPECT_EQ(again.error().os_code(), EADDRINUSE);
}

TEST(RecvPoolTest, SizesBuffersWithinOneMebibyte) {
  // A buffer holds segments x datagram bytes, and the count is 1 MiB divided by that, kept between
  // 1 and 32. For 64 x 1500 the buffer is 96000 bytes and 1048576 / 96000 gives 10; for 1 x 1500
  // the quotient is 699, capped at 32.
  const struct {
    uint64_t segments, datagram;
    size_t count, buffer;
  } cases[] = {
      {1, 32768, 32, 32768},                            // 32 x 32768 is exactly 1 MiB
      {1, 33000, 31, 33000}, {1, 2097152, 1, 2097152},  // above 1 MiB: one buffer
      {64, 1500, 10, 96000}, {1, 1500, 32, 1500},
      {0, 1500, 32, 1500},  // no segments counts as one
      {64, 9000, 1, 576000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.segments) + " x " + std::to_string(c.datagram));
    RecvPool pool = udp_recv_pool(c.segments, c.datagram);
    EXPECT_EQ(pool.count(), c.count);
    EXPECT_EQ(pool.buffer_size(), c.buffer);
    EXPECT_EQ(pool.filled(), 0u);
    // Looks at the last buffer, where a mismatch between the count and the memory behind it would
    // show.
    EXPECT_EQ(pool.buffer(c.count - 1).size(), c.buffer);
    EXPECT_EQ(pool.buffer(c.count - 1).back(), 0) << "zero-filled";
  }
}

// --- Receiving -------------------------------------------------------------------------

TEST(UdpRecvTest, IdleSocketGivesNothingAndTimesOutWaiting) {
  Endpoint e = loopback_socket();
  RecvPool pool = udp_recv_pool(e.socket.gro_segments, 1500);
  const uint64_t start = clock_now_ns();
  EXPECT_FALSE(udp_wait_readable(e.socket, 20 * kMs));
  // Asks for 15 ms of the 20 requested, which leaves slack for a wait that ends slightly early.
  EXPECT_GE(clock_now_ns() - start, 15 * kMs);
  Result<size_t> n = udp_recv(e.socket, pool);
  // An empty queue is a success with zero entries, not an error, so callers can poll freely.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(pool.filled(), 0u);
}

TEST(UdpRecvTest, ReportsSourceLengthAndStrideOfSingleDatagrams) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  ASSERT_TRUE(udp_send(tx.socket, rx.address, pattern(700, 3), false, 0).ok());
  ASSERT_TRUE(udp_send(tx.socket, rx.address, pattern(1, 4), false, 0).ok());
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);
  EXPECT_TRUE(udp_wait_readable(rx.socket, test::kLoopbackLimitNs));
  const Arrived got = receive(rx.socket, pool, 2);
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].source, tx.address);
  EXPECT_EQ(got.entries[0].len, 700u);
  // A datagram that was not coalesced has a stride equal to its length, so cutting by stride gives
  // it back whole.
  EXPECT_EQ(got.entries[0].stride, 700u);
  EXPECT_EQ(got.entries[1].len, 1u);
  EXPECT_EQ(got.entries[1].stride, 1u);
  EXPECT_EQ(got.datagrams[0], pattern(700, 3));
  EXPECT_TRUE(rx.socket.gro_on);
}

TEST(UdpRecvTest, AnEmptyDatagramSwitchesCoalescingOffOnce) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);

  send_wake_datagrams(std::vector<SockAddr>{rx.address});
  ASSERT_TRUE(udp_wait_readable(rx.socket, test::kLoopbackLimitNs));
  Result<size_t> n = udp_recv(rx.socket, pool);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "the empty datagram is dropped and nothing followed it";
  // The receive call itself changes the socket's state here, although it handed out no entry.
  EXPECT_FALSE(rx.socket.gro_on);
  EXPECT_EQ(rx.socket.gro_offs, 1u);
  int gro = -1;
  socklen_t len = sizeof gro;
  // Asks the kernel as well, since the flag in the struct alone would not show that the socket
  // option was cleared.
  ASSERT_EQ(::getsockopt(rx.socket.fd.get(), IPPROTO_UDP, UDP_GRO, &gro, &len), 0);
  EXPECT_EQ(gro, 0);

  // Now an empty datagram is an entry of its own, and GSO runs arrive cut up.
  send_wake_datagrams(std::vector<SockAddr>{rx.address});
  const Arrived empty = receive(rx.socket, pool, 1);
  ASSERT_EQ(empty.entries.size(), 1u);
  EXPECT_EQ(empty.entries[0].len, 0u);
  // Still 1: with coalescing already off, a second empty datagram does not count as another
  // switch.
  EXPECT_EQ(rx.socket.gro_offs, 1u);

  const Bytes run = pattern(3600, 9);
  ASSERT_TRUE(udp_send(tx.socket, rx.address, run, true, 1200).ok());
  // The sender may still hand the kernel one 3600-byte run; with coalescing off at the receiver it
  // arrives as three datagrams of 1200.
  const Arrived cut = receive(rx.socket, pool, 3);
  EXPECT_EQ(sizes(cut.datagrams), (std::vector<size_t>{1200, 1200, 1200}));
  EXPECT_EQ(joined(cut.datagrams), run);
}

TEST(UdpRecvTest, ADatagramAboveTheSessionPayloadSwitchesCoalescingOff) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  // Set before the first receive, because udp_recv judges arrivals against it; 200 bytes then
  // exceed the limit of 100.
  rx.socket.session_payload = 100;
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);
  ASSERT_TRUE(udp_send(tx.socket, rx.address, pattern(200, 1), false, 0).ok());
  ASSERT_TRUE(udp_wait_readable(rx.socket, test::kLoopbackLimitNs));
  Result<size_t> n = udp_recv(rx.socket, pool);
  ASSERT_TRUE(n.ok());
  // The oversized datagram is used up without an entry, so this one is lost to the caller and the
  // test has to send another.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(rx.socket.gro_offs, 1u);
  // With coalescing off the same datagram is taken whole.
  ASSERT_TRUE(udp_send(tx.socket, rx.address, pattern(200, 2), false, 0).ok());
  const Arrived got = receive(rx.socket, pool, 1);
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].len, 200u);
  EXPECT_EQ(got.entries[0].stride, 200u);
}

// --- Sending ---------------------------------------------------------------------------

TEST(UdpSendTest, BatchSendCutsTheBufferIntoSegments) {
  // The expected sizes are the length cut at the segment size, with any remainder as a last short
  // datagram. Zero bytes send nothing at all, not one empty datagram.
  const struct {
    size_t len, segment;
    std::vector<size_t> expected;
  } cases[] = {
      {2500, 1000, {1000, 1000, 500}},
      {3000, 1000, {1000, 1000, 1000}},
      {1, 1000, {1}},
      {0, 1000, {}},
      {5, 1, {1, 1, 1, 1, 1}},
  };
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " / " + std::to_string(c.segment));
    // Seeding with the length gives the larger cases different content (2500 starts at 196, 3000
    // at 184), so bytes left over from one would not pass for the other.
    const Bytes data = pattern(c.len, static_cast<uint8_t>(c.len));
    ASSERT_TRUE(udp_send_batch(tx.socket, rx.address, data, c.segment).ok());
    const Arrived got = receive(rx.socket, pool, c.expected.size());
    EXPECT_EQ(sizes(got.datagrams), c.expected);
    EXPECT_EQ(joined(got.datagrams), data);
  }
  // Each case stops once it has its expected count, so surplus from the last one could only be
  // seen here.
  EXPECT_FALSE(udp_wait_readable(rx.socket, 0)) << "nothing extra arrived";
}

TEST(UdpSendTest, BatchSendOfMoreThanOneWindowKeepsOrder) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  RecvPool pool = udp_recv_pool(1, 1500);
  // 20037 bytes at 100 per datagram make 200 full ones and a last one of 37. The pool has 32
  // buffers for one datagram each, so it has to be refilled several times while the order holds.
  const Bytes data = pattern(200 * 100 + 37, 5);
  ASSERT_TRUE(udp_send_batch(tx.socket, rx.address, data, 100).ok());
  const Arrived got = receive(rx.socket, pool, 201);
  ASSERT_EQ(got.datagrams.size(), 201u);
  EXPECT_EQ(got.datagrams.back().size(), 37u);
  EXPECT_EQ(joined(got.datagrams), data);
}

TEST(UdpSendTest, GsoSendReachesACoalescingSocketAsOneEntry) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  if (tx.socket.gso_segments < 2 || rx.socket.gro_segments < 2) {
    GTEST_SKIP() << "kernel without UDP GSO/GRO (gso_segments " << tx.socket.gso_segments
                 << ", gro_segments " << rx.socket.gro_segments << ")";
  }
  // Above the 1200-byte segments but far below the 12000-byte entry: coalescing staying on shows
  // that the limit applies to the single datagram, not to the whole entry.
  rx.socket.session_payload = 1400;
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);
  const Bytes run = pattern(12000, 1);
  ASSERT_TRUE(udp_send(tx.socket, rx.address, run, true, 1200).ok());
  const Arrived got = receive(rx.socket, pool, 10);
  // All ten segments share one entry, and the stride is what tells the receiver where to cut them.
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].len, 12000u);
  EXPECT_EQ(got.entries[0].stride, 1200u);
  EXPECT_EQ(got.entries[0].source, tx.address);
  EXPECT_EQ(joined(got.datagrams), run);
  EXPECT_FALSE(tx.socket.gso_off);
  EXPECT_TRUE(rx.socket.gro_on);
}

TEST(UdpSendTest, GsoRunsLongerThanOneSendAreSplit) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  if (tx.socket.gso_segments < 2) GTEST_SKIP() << "kernel without UDP GSO";
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);
  // 150 x 1000 bytes: more than 64 segments and more than 64 KiB in all.
  const Bytes run = pattern(150 * 1000 - 1, 2);
  ASSERT_TRUE(udp_send(tx.socket, rx.address, run, true, 1000).ok());
  const Arrived got = receive(rx.socket, pool, 150);
  ASSERT_EQ(got.datagrams.size(), 150u);
  EXPECT_EQ(got.datagrams.back().size(), 999u);
  EXPECT_EQ(joined(got.datagrams), run);
  EXPECT_FALSE(tx.socket.gso_off);
}

TEST(UdpSendTest, RunLengthIsBoundedBySegmentsAndSendSize) {
  // These sockets are never opened; the bound is worked out from the segment count and the segment
  // size alone.
  LaneSocket gso;
  gso.gso_segments = 64;
  LaneSocket plain;
  const struct {
    const LaneSocket* socket;
    uint64_t segment;
    uint64_t most;
  } cases[] = {
      {&gso, 1472, 44}, {&gso, 1000, 64}, {&gso, 100, 64},   {&gso, 8972, 7},
      {&gso, 70000, 1}, {&gso, 0, 1},     {&plain, 1472, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udp_gso_run_max(*c.socket, c.segment), c.most) << c.segment;
  }
}

TEST(UdpSendTest, PlainDatagramsWhenGsoIsOffOrNotNeeded) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);
  // Length equal to the segment size: one plain datagram.
  ASSERT_TRUE(udp_send(tx.socket, rx.address, pattern(1200, 1), true, 1200).ok());
  Arrived got = receive(rx.socket, pool, 1);
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].len, 1200u);
  EXPECT_EQ(got.entries[0].stride, 1200u);

  // GSO switched off: the run goes out through the batch send.
  tx.socket.gso_off = true;
  // Both fields are set by hand to match the state that a refused GSO send leaves behind, as the
  // next test checks.
  tx.socket.gso_segments = 1;
  const Bytes run = pattern(2500, 2);
  ASSERT_TRUE(udp_send(tx.socket, rx.address, run, true, 1000).ok());
  got = receive(rx.socket, pool, 3);
  EXPECT_EQ(sizes(got.datagrams), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(joined(got.datagrams), run);
}

// The kernel refuses GSO on a socket that sends without UDP checksums (EINVAL): GSO
// goes off for good and the run goes out datagram by datagram.
TEST(UdpSendTest, ARefusedGsoSendSwitchesGsoOffForGood) {
  Endpoint rx = loopback_socket();
  Endpoint tx = loopback_socket();
  if (tx.socket.gso_segments < 2) GTEST_SKIP() << "kernel without UDP GSO";
  const int one = 1;
  ASSERT_EQ(::setsockopt(tx.socket.fd.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  RecvPool pool = udp_recv_pool(rx.socket.gro_segments, 1500);

  const Bytes run = pattern(2500, 1);
  // The refusal stays inside udp_send: the caller sees success, and the run still goes out within
  // the same call.
  ASSERT_TRUE(udp_send(tx.socket, rx.address, run, true, 1000).ok());
  EXPECT_TRUE(tx.socket.gso_off);
  EXPECT_EQ(tx.socket.gso_segments, 1u);
  Arrived got = receive(rx.socket, pool, 3);
  EXPECT_EQ(sizes(got.datagrams), (std::vector<size_t>{1000, 1000, 500}));
  // Equal content shows that the fallback neither repeated nor skipped any part of the run.
  EXPECT_EQ(joined(got.datagrams), run);

  // Later runs go straight to the batch send.
  ASSERT_TRUE(udp_send(tx.socket, rx.address, pattern(2800, 2), true, 1400).ok());
  got = receive(rx.socket, pool, 2);
  EXPECT_EQ(sizes(got.datagrams), (std::vector<size_t>{1400, 1400}));
}

TEST(UdpSendTest, APortWithoutListenerIsNoFailure) {
  Endpoint tx = loopback_socket();
  SockAddr dead;
  {
    // Binding and then closing an endpoint yields a loopback port that was free a moment ago, with
    // nobody listening on it.
    Endpoint gone = loopback_socket();
    dead = gone.address;
  }
  // The second send follows the port-unreachable that the first drew.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(udp_send(tx.socket, dead, pattern(10, 1), false, 0).ok());
    EXPECT_TRUE(udp_send_batch(tx.socket, dead, pattern(30, 1), 10).ok());
  }
  // An absent listener is the peer's state, not a local send failure, so these sends do not count
  // as drops either.
  EXPECT_EQ(tx.socket.send_drops, 0u);
}

TEST(UdpSendTest, SendToAnotherFamilyFailsWithThePeer) {
  Endpoint tx = loopback_socket();
  const SockAddr v6 = addr("[::1]:9");
  // The lane socket is IPv4, so the kernel refuses an IPv6 destination. Only the start of the
  // message is compared, as the rest is the system's error text.
  const Status one = udp_send(tx.socket, v6, pattern(10, 1), false, 0);
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(one.error().text().starts_with("UDP send to [::1]:9 failed: ")) << one.error().text();
  EXPECT_NE(one.error().os_code(), 0);
  const Status batch = udp_send_batch(tx.socket, v6, pattern(10, 1), 5);
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(batch.error().text().starts_with("UDP send to [::1]:9 failed: "));
}

TEST(WakeDatagramsTest, SendsOneEmptyDatagramToEachAddress) {
  Endpoint a = loopback_socket();
  Endpoint b = loopback_socket();
  // With the flag off, udp_recv hands out an empty datagram as an entry; with it on, the datagram
  // would be dropped and receive() would find nothing.
  a.socket.gro_on = false;
  b.socket.gro_on = false;
  // An empty list has to be accepted and send nothing.
  send_wake_datagrams({});
  send_wake_datagrams(std::vector<SockAddr>{a.address, b.address});
  for (Endpoint* e : {&a, &b}) {
    RecvPool pool = udp_recv_pool(1, 1500);
    const Arrived got = receive(e->socket, pool, 1);
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].len, 0u);
    // rfind from position 0 tests for a prefix. Only the host part is compared, since the sender's
    // port is not known here.
    EXPECT_EQ(got.entries[0].source.text().rfind("127.0.0.1:", 0), 0u);
  }
}

// --- Resolution and TCP ----------------------------------------------------------------

TEST(ResolveAddrsTest, TakesLiteralsAndPrefersIpv4) {
  const struct {
    const char* host;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:4433"},
      {"::1", "[::1]:4433"},
      {"localhost", "127.0.0.1:4433"},
  };
  for (const auto& c : cases) {
    Result<SockAddr> a = resolve_addrs(c.host, 4433);
    ASSERT_TRUE(a.ok()) << c.host << ": " << a.error().text();
    EXPECT_EQ(a->text(), c.expected);
  }
  // A name the resolver refuses without asking the network.
  Result<SockAddr> bad = resolve_addrs("bad host name", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("cannot resolve bad host name: "))
      << bad.error().text();
}

TEST(TcpConnectTest, ConnectsWithAReadLimitAndTheAskedCongestionControl) {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  const SockAddr any = addr("127.0.0.1:0");
  ASSERT_EQ(::bind(listener.get(), any.sa(), any.len()), 0);
  // Nobody calls accept: the kernel completes the handshakes from the backlog, and 4 leaves room
  // for the three connects below.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  SockAddr where;
  socklen_t len = SockAddr::capacity();
  ASSERT_EQ(::getsockname(listener.get(), where.sa(), &len), 0);
  where.set_len(len);

  Result<UniqueFd> s = tcp_connect(where, "reno");
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The socket has to come back in blocking mode, because the receive time limit checked next has
  // no effect on a non-blocking one.
  EXPECT_EQ(::fcntl(s->get(), F_GETFL) & O_NONBLOCK, 0);
  timeval tv{};
  len = sizeof tv;
  ASSERT_EQ(::getsockopt(s->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 30);
  // Zero-filled so that the name is terminated when it is compared as a string.
  char cc[16] = {};
  len = sizeof cc;
  ASSERT_EQ(::getsockopt(s->get(), IPPROTO_TCP, TCP_CONGESTION, cc, &len), 0);
  EXPECT_STREQ(cc, "reno");

  // An unknown congestion control is not a failure.
  Result<UniqueFd> other = tcp_connect(where, "no-such-cc");
  EXPECT_TRUE(other.ok()) << other.error().text();
  Result<UniqueFd> plain = tcp_connect(where, "");
  EXPECT_TRUE(plain.ok());
}

TEST(TcpConnectTest, RefusedConnectNamesTheAddress) {
  SockAddr dead;
  {
    const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const SockAddr any = addr("127.0.0.1:0");
    // Bound but never put into listening mode, then closed at the end of the block, so a later
    // connect to this port is refused at once.
    ASSERT_EQ(::bind(probe.get(), any.sa(), any.len()), 0);
    socklen_t len = SockAddr::capacity();
    ASSERT_EQ(::getsockname(probe.get(), dead.sa(), &len), 0);
    dead.set_len(len);
  }
  // Refused, not timed out: a timeout would carry ETIMEDOUT.
  Result<UniqueFd> s = tcp_connect(dead, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "cannot connect TCP " + dead.text() + ": " + std::strerror(ECONNREFUSED));
  EXPECT_EQ(s.error().os_code(), ECONNREFUSED);
}

// --- Tracing ---------------------------------------------------------------------------

TEST(DebugLineTest, FormatsSecondsRightAlignedInNineCharacters) {
  // Nanoseconds are cut down to whole milliseconds: 1250999999 becomes 1250 ms and prints as
  // 1.250. Nine characters hold five digits of seconds, the point and three decimals.
  const struct {
    uint64_t ns;
    const char* line;
  } cases[] = {
      {0, "[    0.000] udp: x\n"},
      {1'250'000'000, "[    1.250] udp: x\n"},
      {1'250'999'999, "[    1.250] udp: x\n"},  // truncated, not rounded
      {999'999, "[    0.000] udp: x\n"},
      {12'345'678'000'000, "[12345.678] udp: x\n"},
      {123'456'789'000'000, "[123456.789] udp: x\n"},  // wider than the field: not cut
  };
  for (const auto& c : cases) EXPECT_EQ(debug_line_text(c.ns, "udp: x"), c.line) << c.ns;
  EXPECT_EQ(debug_line_text(0, ""), "[    0.000] \n");
}

// Runs this test binary again as a child, only the child-side test below, with the given
// extra environment; returns what it wrote to standard error.
std::string child_stderr(const std::vector<std::string>& extra_env) {
  test::SelfSpawnOptions o;
  // Has to match the suite and test names of the child-side test, including the DISABLED_ prefix.
  o.test = "NetTraceChild.DISABLED_WritesOneLine";
  o.env = {"TARLUME_NET_TRACE_CHILD=1"};
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.drop_debug = true;

  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors from staying open in the child by accident; the
  // child is meant to get the write end only as its standard error.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  o.err = write_end.get();
  const pid_t pid = test::spawn_self(o);
  // The parent's copy must be closed, otherwise the read below would never see the end of the
  // stream and the loop would run until the deadline.
  write_end.reset();
  if (pid < 0) return "spawn failed";

  std::string out;
  const uint64_t deadline = clock_now_ns() + 20000 * kMs;
  for (;;) {
    const uint64_t now = clock_now_ns();
    // At the deadline the child is killed, so that the waitpid after the loop cannot block on one
    // that hangs.
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    // The division rounds down, so 1 is added: with 0.4 ms left poll waits 1 ms instead of
    // spinning with a zero timeout. A time-out or an interrupted poll goes back to the deadline
    // check.
    if (::poll(&p, 1, static_cast<int>((deadline - now) / kMs) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    // Zero means that the last write end is closed, normally because the child has exited.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Collects the child so that it does not linger as a zombie. The exit status is not looked at;
  // callers judge by the text alone.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Disabled so that it runs only when DebugLineTest starts it in a child.
TEST(NetTraceChild, DISABLED_WritesOneLine) {
  // The variable is set only by child_stderr, so a run that includes disabled tests skips this one
  // instead of writing a stray line.
  if (!std::getenv("TARLUME_NET_TRACE_CHILD"))
    GTEST_SKIP() << "runs only as a child of DebugLineTest";
  // Called in both cases: with tracing off, debug_line itself has to stay silent, which is what
  // the parent checks.
  debug_line(debug_enabled() ? "udp: tracing on" : "udp: tracing off");
}

TEST(DebugLineTest, AnEmptyTarlumeDebugTurnsTracingOn) {
  const std::regex line(R"(\[ *[0-9]+\.[0-9]{3}\] udp: tracing on\n)");
  // Kept in a named string because the match object refers into it and is read further down.
  const std::string on_empty = child_stderr({"TARLUME_DEBUG="});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(on_empty, m, line)) << on_empty;
  // The opening bracket is at index 0 and the nine characters fill 1 to 9, which puts the closing
  // bracket at 10.
  EXPECT_EQ(m.str().find(']'), 10u) << "nine characters between the brackets";
  // Being set is what counts, not the value: even 0 turns tracing on.
  EXPECT_TRUE(std::regex_search(child_stderr({"TARLUME_DEBUG=0"}), line));

  // With the variable absent, neither of the two possible messages may appear.
  const std::string off = child_stderr({});
  EXPECT_EQ(off.find("udp: tracing"), std::string::npos) << off;
}

}  // namespace
}  // namespace tarlume
