// The fast-route probe against the loopback probe peer, which answers from its own
// derivation of the keys, and a TCP listener for the TCP check.
#include "receive/route/route_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "tests/peer/probe_peer.h"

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

std::unique_ptr<ProbePeer> start(std::vector<ProbeReply> replies, uint64_t delay_ns = 0) {
  ProbePeerOptions o;
  o.secret_text = kSecret;
  o.replies = std::move(replies);
  o.delay_ns = delay_ns;
  Result<std::unique_ptr<ProbePeer>> peer = ProbePeer::start(std::move(o));
  if (!peer.ok()) {
    ADD_FAILURE() << peer.error().text();
    return nullptr;
  }
  return std::move(peer).value();
}

Ticket ticket_for(const ProbePeer& peer, std::optional<uint16_t> tcp) {
  Ticket t;
  t.v = 1;
  t.h = "127.0.0.1";
  t.p = peer.address().port();
  t.t = tcp;
  t.i = {0x01020304, 9};
  t.s = kSecret;
  t.d = "upload";
  t.n = "file.bin";
  return t;
}

// A clock that moves 100 ms at every reading, so that the 1.5 s window passes in a few
// readings whatever the machine's load; it remembers how far it went.
struct FastClock {
  std::atomic<uint64_t> now{1'000'000'000};
  ProbeClock clock() {
    return ProbeClock{[this] { return now.fetch_add(100'000'000) + 100'000'000; }};
  }
};

TEST(RouteProbeTest, ValidAnswerGivesUdpAfterOneRoundTrip) {
  std::unique_ptr<ProbePeer> peer = start({ProbeReply::Valid});
  ASSERT_NE(peer, nullptr);
  TcpListener tcp;
  EXPECT_EQ(ticket_route_probe(ticket_for(*peer, tcp.port)), RouteKind::Udp);
  EXPECT_EQ(peer->asks(), 1u);
  EXPECT_EQ(peer->opened_asks(), 1u);
}

TEST(RouteProbeTest, LateAnswerToTheSameNonceStillCounts) {
  std::unique_ptr<ProbePeer> peer = start({ProbeReply::Valid}, 300'000'000);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ticket_route_probe(ticket_for(*peer, std::nullopt)), RouteKind::Udp);
  EXPECT_GE(peer->asks(), 2u);
}

TEST(RouteProbeTest, BadAnswersAreIgnoredAndTheTcpCheckDecides) {
  const std::vector<ProbeReply> bad = {ProbeReply::Long, ProbeReply::AskFlag, ProbeReply::AskKey};
  for (const ProbeReply one : bad) {
    SCOPED_TRACE(static_cast<int>(one));
    std::unique_ptr<ProbePeer> peer = start({one});
    ASSERT_NE(peer, nullptr);
    TcpListener tcp;
    FastClock clock;
    EXPECT_EQ(ticket_route_probe(ticket_for(*peer, tcp.port), clock.clock()), RouteKind::Tcp);
    EXPECT_GE(peer->opened_asks(), 1u);
  }
  std::unique_ptr<ProbePeer> peer = start(bad);
  ASSERT_NE(peer, nullptr);
  FastClock clock;
  EXPECT_EQ(ticket_route_probe(ticket_for(*peer, std::nullopt), clock.clock()), std::nullopt);
  EXPECT_GE(peer->opened_asks(), 1u);
}

TEST(RouteProbeTest, SilentUdpGivesTcpOrNothingAfterTheWholeWindow) {
  std::unique_ptr<ProbePeer> peer = start({});
  ASSERT_NE(peer, nullptr);
  {
    TcpListener tcp;
    FastClock clock;
    EXPECT_EQ(ticket_route_probe(ticket_for(*peer, tcp.port), clock.clock()), RouteKind::Tcp);
  }
  FastClock clock;
  const uint64_t start_ns = clock.now.load();
  EXPECT_EQ(ticket_route_probe(ticket_for(*peer, std::nullopt), clock.clock()), std::nullopt);
  // It gave up only once the window had passed on its clock, asking every 250 ms.
  EXPECT_GE(clock.now.load() - start_ns, kProbeWindowNs);
  EXPECT_GE(peer->opened_asks(), 3u);
}

TEST(RouteProbeTest, NoLaneIdsSkipsUdpAndAnUnresolvableHostGivesNothing) {
  std::unique_ptr<ProbePeer> peer = start({ProbeReply::Valid});
  ASSERT_NE(peer, nullptr);
  TcpListener tcp;
  Ticket no_lanes = ticket_for(*peer, tcp.port);
  no_lanes.i.clear();
  EXPECT_EQ(ticket_route_probe(no_lanes), RouteKind::Tcp);
  EXPECT_EQ(peer->asks(), 0u);

  Ticket nowhere = ticket_for(*peer, tcp.port);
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
