// The fast-route probe against the loopback probe peer, which answers from its own
// derivation of the keys, and a TCP listener for the TCP check. The probe's waits go by
// the fake clock, and a relay on the probe's own thread decides when the peer's answers
// reach it, so each conversation is the same whatever the machine's load.
#include "receive/route/route_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "engine/net/lane_socket.h"
#include "engine/net/sock_addr.h"
#include "tests/peer/probe_peer.h"
#include "tests/support/fake_clock.h"

namespace tarlume {
namespace {

using testpeer::ProbePeer;
using testpeer::ProbePeerOptions;
using testpeer::ProbeReply;

constexpr char kSecret[] = "0123456789abcdef-probe";

// A TCP port on loopback that takes connections (the kernel completes them unaccepted).
struct TcpListener {
  TcpListener() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::optional<SockAddr> any = SockAddr::parse("127.0.0.1:0");
    EXPECT_EQ(::bind(fd.get(), any->sa(), any->len()), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    port = ntohs(bound.sin_port);
  }
  UniqueFd fd;
  uint16_t port = 0;
};

std::unique_ptr<ProbePeer> start(std::vector<ProbeReply> replies) {
  ProbePeerOptions o;
  o.secret_text = kSecret;
  o.replies = std::move(replies);
  Result<std::unique_ptr<ProbePeer>> peer = ProbePeer::start(std::move(o));
  if (!peer.ok()) {
    ADD_FAILURE() << peer.error().text();
    return nullptr;
  }
  return std::move(peer).value();
}

Ticket ticket_for(const SockAddr& udp, std::optional<uint16_t> tcp) {
  Ticket t;
  t.v = 1;
  t.h = "127.0.0.1";
  t.p = udp.port();
  t.t = tcp;
  t.i = {0x01020304, 9};
  t.s = kSecret;
  t.d = "upload";
  t.n = "file.bin";
  return t;
}

// Stands between the probe and the peer and moves datagrams only at the probe's sleeps
// (the fake clock's hook, on the probe's thread): each ask goes on to the peer, the
// relay waits for the peer's `replies` to it, and hands them to the probe once the
// clock has passed `hold_ns` since the first ask came.
class ProbeRelay {
 public:
  ProbeRelay(const ProbePeer& peer, size_t replies, test::FakeClock& clock, uint64_t hold_ns = 0)
      : peer_(peer.address()), replies_(replies), clock_(clock), hold_ns_(hold_ns) {
    Result<LaneSocket> bound = udp_bind(*SockAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(bound.ok()) << bound.error().text();
    socket_ = std::move(bound).value();
    pool_ = udp_recv_pool(socket_.gro_segments, 2048);
    address_ = udp_local_addr(socket_).value();
    clock_.on_sleep([this](uint64_t) { step(); });
  }
  ~ProbeRelay() { clock_.on_sleep({}); }

  const SockAddr& address() const { return address_; }
  uint64_t asks() const { return asks_; }

 private:
  // What one take found.
  struct Took {
    size_t asks = 0;
    size_t replies = 0;
  };

  // Forwards every ask waiting, then waits for the peer's replies to all of them (5 s
  // each at most) and holds them; gives what is held to the probe once it is due.
  void step() {
    size_t owed = 0;
    for (;;) {
      const Took took = take();
      owed += took.asks * replies_;
      owed -= std::min(owed, took.replies);
      if (owed == 0) break;
      if (!udp_wait_readable(socket_, 5'000'000'000)) {
        ADD_FAILURE() << "the peer did not reply";
        return;
      }
    }
    if (!probe_ || !first_ask_ns_ || clock_.now_ns() < *first_ask_ns_ + hold_ns_) return;
    for (const std::vector<uint8_t>& d : held_) EXPECT_TRUE(udp_send(socket_, *probe_, d, false, 0).ok());
    held_.clear();
  }

  // Takes what is waiting without blocking: asks go on to the peer, replies are held.
  Took take() {
    Took took;
    const Result<size_t> got = udp_recv(socket_, pool_);
    EXPECT_TRUE(got.ok()) << got.error().text();
    for (size_t i = 0; got.ok() && i < *got; ++i) {
      const std::span<const uint8_t> entry = pool_.received(i);
      const SockAddr& from = pool_.meta(i).source;
      const uint64_t stride = std::max<uint64_t>(pool_.meta(i).stride, 1);
      for (uint64_t off = 0; off < entry.size(); off += stride) {
        const std::span<const uint8_t> d = entry.subspan(off, std::min(stride, entry.size() - off));
        if (from == peer_) {
          held_.emplace_back(d.begin(), d.end());
          ++took.replies;
          continue;
        }
        probe_ = from;
        ++asks_;
        ++took.asks;
        if (!first_ask_ns_) first_ask_ns_ = clock_.now_ns();
        EXPECT_TRUE(udp_send(socket_, peer_, d, false, 0).ok());
      }
    }
    return took;
  }

  const SockAddr peer_;
  const size_t replies_;
  test::FakeClock& clock_;
  const uint64_t hold_ns_;
  LaneSocket socket_;
  RecvPool pool_;
  SockAddr address_;
  std::optional<SockAddr> probe_;
  std::optional<uint64_t> first_ask_ns_;
  std::vector<std::vector<uint8_t>> held_;
  uint64_t asks_ = 0;
};

TEST(RouteProbeTest, ValidAnswerGivesUdpAfterOneRoundTrip) {
  std::unique_ptr<ProbePeer> peer = start({ProbeReply::Valid});
  ASSERT_NE(peer, nullptr);
  TcpListener tcp;
  test::FakeClock clock;
  ProbeRelay relay(*peer, 1, clock);
  EXPECT_EQ(ticket_route_probe(ticket_for(relay.address(), tcp.port), clock.clock()), RouteKind::Udp);
  EXPECT_EQ(relay.asks(), 1u);
  EXPECT_EQ(peer->opened_asks(), 1u);
}

TEST(RouteProbeTest, LateAnswerToTheSameNonceStillCounts) {
  std::unique_ptr<ProbePeer> peer = start({ProbeReply::Valid});
  ASSERT_NE(peer, nullptr);
  test::FakeClock clock;
  // The answer to the first ask reaches the probe 300 ms after it, past the second ask.
  ProbeRelay relay(*peer, 1, clock, 300'000'000);
  EXPECT_EQ(ticket_route_probe(ticket_for(relay.address(), std::nullopt), clock.clock()), RouteKind::Udp);
  EXPECT_EQ(relay.asks(), 2u);
}

TEST(RouteProbeTest, BadAnswersAreIgnoredAndTheTcpCheckDecides) {
  const std::vector<ProbeReply> bad = {ProbeReply::Long, ProbeReply::AskFlag, ProbeReply::AskKey};
  for (const ProbeReply one : bad) {
    SCOPED_TRACE(static_cast<int>(one));
    std::unique_ptr<ProbePeer> peer = start({one});
    ASSERT_NE(peer, nullptr);
    TcpListener tcp;
    test::FakeClock clock;
    ProbeRelay relay(*peer, 1, clock);
    EXPECT_EQ(ticket_route_probe(ticket_for(relay.address(), tcp.port), clock.clock()), RouteKind::Tcp);
    EXPECT_GE(peer->opened_asks(), 1u);
  }
  std::unique_ptr<ProbePeer> peer = start(bad);
  ASSERT_NE(peer, nullptr);
  test::FakeClock clock;
  ProbeRelay relay(*peer, bad.size(), clock);
  EXPECT_EQ(ticket_route_probe(ticket_for(relay.address(), std::nullopt), clock.clock()), std::nullopt);
  EXPECT_GE(peer->opened_asks(), 1u);
}

TEST(RouteProbeTest, SilentUdpGivesTcpOrNothingAfterTheWholeWindow) {
  std::unique_ptr<ProbePeer> peer = start({});
  ASSERT_NE(peer, nullptr);
  {
    TcpListener tcp;
    test::FakeClock clock;
    ProbeRelay relay(*peer, 0, clock);
    EXPECT_EQ(ticket_route_probe(ticket_for(relay.address(), tcp.port), clock.clock()), RouteKind::Tcp);
  }
  test::FakeClock clock;
  ProbeRelay relay(*peer, 0, clock);
  const uint64_t start_ns = clock.now_ns();
  EXPECT_EQ(ticket_route_probe(ticket_for(relay.address(), std::nullopt), clock.clock()), std::nullopt);
  // It gave up only once the window had passed on its clock, asking every 250 ms.
  EXPECT_GE(clock.now_ns() - start_ns, kProbeWindowNs);
  EXPECT_EQ(relay.asks(), kProbeWindowNs / kProbeAskEveryNs);
}

TEST(RouteProbeTest, NoLaneIdsSkipsUdpAndAnUnresolvableHostGivesNothing) {
  std::unique_ptr<ProbePeer> peer = start({ProbeReply::Valid});
  ASSERT_NE(peer, nullptr);
  TcpListener tcp;
  Ticket no_lanes = ticket_for(peer->address(), tcp.port);
  no_lanes.i.clear();
  EXPECT_EQ(ticket_route_probe(no_lanes), RouteKind::Tcp);
  EXPECT_EQ(peer->asks(), 0u);

  Ticket nowhere = ticket_for(peer->address(), tcp.port);
  nowhere.h = "";
  EXPECT_EQ(ticket_route_probe(nowhere), std::nullopt);
  EXPECT_EQ(peer->asks(), 0u);
}

TEST(RouteProbeTest, AskIsSixtyFourSealedBytesUnderItsOwnNonce) {
  const Prk material = probe_key_material(kSecret);
  ProbeNonce nonce{};
  nonce[0] = 1;
  const ProbeDatagram ask = probe_ask(material, 0x01020304, nonce);
  EXPECT_EQ(ask[0], 0x36);
  EXPECT_EQ(ask[1], 0x01);
  EXPECT_EQ(ask[4], 0x01);
  EXPECT_EQ(ask[7], 0x04);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), ask.begin() + 16));
  // The ask itself is no answer: its flag and its key are the ask's.
  EXPECT_FALSE(probe_answer_valid(material, 0x01020304, nonce, ask));
}

}  // namespace
}  // namespace tarlume
