/*
 * Pushes numbered UDP datagrams through a relay on loopback and checks that what comes out agrees
 * with the relay's own counters. The tests with traffic open plain sockets for the server and the
 * clients, start a relay pointed at the server, and read loss, repeats and order off the tag in
 * the first eight bytes of a datagram. The server answers to the source address it saw, which
 * leads the answer back through the relay. Where loss or duplication is random, the number to
 * receive is taken from the counters once they have settled, because one receive too many would
 * wait out the socket's time limit.
 */
#include "tests/support/lossy_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/unique_fd.h"
#include "engine/net/sock_addr.h"
#include "proto/wire.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

// A plain loopback UDP socket standing for a client lane or the server, whose receives
// give up after 5 s so that a lost datagram fails the test instead of hanging it.
struct RelayEnd {
  UniqueFd fd;
  SockAddr addr;
};

RelayEnd relay_end() {
  RelayEnd e;
  e.fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SockAddr any = *SockAddr::parse("127.0.0.1:0");
  EXPECT_EQ(::bind(e.fd.get(), any.sa(), any.len()), 0);
  // 8 MiB, because some tests send up to 2000 datagrams before the first one is read. The forced
  // option needs a privilege; its result is ignored, so without the privilege the socket keeps its
  // default buffer.
  const int big = 8 << 20;
  (void)::setsockopt(e.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  const timeval limit{5, 0};
  (void)::setsockopt(e.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socklen_t len = SockAddr::capacity();
  EXPECT_EQ(::getsockname(e.fd.get(), e.addr.sa(), &len), 0);
  // getsockname wrote straight into the address storage, so the length it reported has to be
  // recorded by hand.
  e.addr.set_len(len);
  return e;
}

// A datagram of `size` bytes (at least 8) whose first eight carry `tag`.
void relay_send(const RelayEnd& from, const SockAddr& to, uint64_t tag, size_t size = 8) {
  // ASSERT_EQ below leaves only this helper when a send fails: the test is marked as failed, but
  // its caller carries on.
  std::vector<uint8_t> d(size, 0x5a);
  store_be64(d.data(), tag);
  ASSERT_EQ(::sendto(from.fd.get(), d.data(), d.size(), 0, to.sa(), to.len()),
            static_cast<ssize_t>(d.size()));
}

struct RelayArrival {
  uint64_t tag = 0;
  size_t size = 0;
  SockAddr source;
};

std::optional<RelayArrival> relay_recv(const RelayEnd& at) {
  // Larger than the 1200 bytes that are the most these tests send; a datagram above 2048 would be
  // cut and its size reported as 2048.
  uint8_t buf[2048];
  RelayArrival a;
  socklen_t len = SockAddr::capacity();
  const ssize_t n = ::recvfrom(at.fd.get(), buf, sizeof buf, 0, a.source.sa(), &len);
  // Covers both the time-out, where n is -1, and a datagram too short to hold a tag.
  if (n < 8) return std::nullopt;
  a.source.set_len(len);
  a.tag = load_be64(buf);
  a.size = static_cast<size_t>(n);
  return a;
}

// Returns null after a recorded failure, so callers must check the pointer before they use it.
std::unique_ptr<test::LossyRelay> started_relay(const test::LossyRelayOptions& options) {
  Result<std::unique_ptr<test::LossyRelay>> r = test::LossyRelay::start(options);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(LossyRelayTest, EachClientHasItsOwnAddressAtTheServerAndGetsItsOwnAnswers) {
  constexpr uint64_t kClients = 3;
  constexpr uint64_t kEach = 50;
  RelayEnd server = relay_end();
  {
    // The inner block destroys the relay before the thread check at the end of the test, while the
    // server socket outlives it.
    std::unique_ptr<test::LossyRelay> relay = started_relay({.server = server.addr});
    ASSERT_NE(relay, nullptr);
    std::vector<RelayEnd> clients;
    for (uint64_t c = 0; c < kClients; ++c) clients.push_back(relay_end());
    for (uint64_t i = 0; i < kEach; ++i) {
      for (uint64_t c = 0; c < kClients; ++c) {
        // The client number goes in the upper 32 bits and the sequence number in the lower: client
        // 2, datagram 5 carries 0x200000005, and shifting right by 32 gives back 2.
        relay_send(clients[c], relay->client_facing(), c << 32 | i);
      }
    }
    // The server answers every datagram where it came from, with the tag it carried.
    std::map<uint64_t, std::set<std::string>> sources_of_client;
    for (uint64_t n = 0; n < kClients * kEach; ++n) {
      const std::optional<RelayArrival> a = relay_recv(server);
      ASSERT_TRUE(a.has_value()) << "after " << n << " datagrams";
      sources_of_client[a->tag >> 32].insert(a->source.text());
      relay_send(server, a->source, a->tag);
    }
    std::set<std::string> all_sources;
    for (uint64_t c = 0; c < kClients; ++c) {
      // One source per client here, together with as many distinct sources as clients below, shows
      // that no two clients share an address at the server.
      ASSERT_EQ(sources_of_client[c].size(), 1u) << "client " << c;
      all_sources.insert(*sources_of_client[c].begin());
      Result<SockAddr> seen_as = relay->server_facing(clients[c].addr);
      ASSERT_TRUE(seen_as.ok());
      EXPECT_EQ(seen_as->text(), *sources_of_client[c].begin());
      for (uint64_t i = 0; i < kEach; ++i) {
        // The answers have been queueing in the clients' sockets since the server loop, so the
        // clients can be drained one after another.
        const std::optional<RelayArrival> a = relay_recv(clients[c]);
        ASSERT_TRUE(a.has_value()) << "client " << c << " answer " << i;
        EXPECT_EQ(a->tag, c << 32 | i) << "in order, and only this client's";
        EXPECT_EQ(a->source, relay->client_facing());
      }
    }
    EXPECT_EQ(all_sources.size(), kClients);
    EXPECT_EQ(relay->clients(), kClients);
    EXPECT_EQ(relay->to_server().forwarded, kClients * kEach);
    EXPECT_EQ(relay->to_client().forwarded, kClients * kEach);
    EXPECT_EQ(relay->total().dropped + relay->total().reordered + relay->total().duplicated, 0u);
  }
  EXPECT_TRUE(test::no_threads_named({"tl-test-relay"}));
}

// What arrives at the server of `count` numbered datagrams from one client, once the
// relay has passed or dropped every one of them.
std::vector<uint64_t> arrivals_through(test::LossyRelay& relay, const RelayEnd& client,
                                       const RelayEnd& server, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) relay_send(client, relay.client_facing(), i);
  const bool settled = test::wait_until([&] {
    const test::RelayCounts c = relay.to_server();
    // Duplicates are counted apart from forwarded datagrams, so this sum reaches `count` however
    // many copies were made.
    return c.forwarded + c.dropped == count;
  });
  EXPECT_TRUE(settled);
  const test::RelayCounts c = relay.to_server();
  std::vector<uint64_t> out;
  // The server gets the forwarded datagrams plus the extra copies: 2000 forwarded and 200
  // duplicated make 2200 receives.
  for (uint64_t n = 0; n < c.forwarded + c.duplicated; ++n) {
    const std::optional<RelayArrival> a = relay_recv(server);
    // A time-out ends the loop early, and the size check below then reports the shortfall.
    if (!a) break;
    out.push_back(a->tag);
  }
  EXPECT_EQ(out.size(), c.forwarded + c.duplicated);
  return out;
}

TEST(LossyRelayTest, DuplicatesAndReorderingAreWhatTheCountersSay) {
  constexpr uint64_t kCount = 2000;
  RelayEnd server = relay_end();
  RelayEnd client = relay_end();
  test::LossyRelayOptions options{.server = server.addr, .seed = 99};
  options.to_server = {.reorder_pct = 20, .duplicate_pct = 10};
  std::unique_ptr<test::LossyRelay> relay = started_relay(options);
  ASSERT_NE(relay, nullptr);
  const std::vector<uint64_t> got = arrivals_through(*relay, client, server, kCount);

  std::set<uint64_t> seen;
  uint64_t repeats = 0;
  uint64_t overtaken = 0;
  uint64_t highest = 0;
  for (const uint64_t tag : got) {
    // A repeat is skipped before the order check, so that a late copy does not count as overtaken.
    // Arrivals 0, 2, 1, 1, 3 give one overtaken (1 after 2) and one repeat.
    if (!seen.insert(tag).second) {
      ++repeats;
      continue;
    }
    if (tag < highest) ++overtaken;
    highest = std::max(highest, tag);
  }
  const test::RelayCounts c = relay->to_server();
  EXPECT_EQ(seen.size(), kCount) << "nothing is lost";
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.forwarded, kCount);
  EXPECT_GT(c.duplicated, 0u);
  EXPECT_GT(c.reordered, 0u);
  EXPECT_EQ(repeats, c.duplicated);
  // Holds only if each datagram counted as reordered really lands behind a higher number.
  EXPECT_EQ(overtaken, c.reordered);
  EXPECT_EQ(relay->to_client().forwarded, 0u);
}

TEST(LossyRelayTest, OneSeedGivesOneOutcome) {
  constexpr uint64_t kCount = 1000;
  // A held datagram waits for the next one however late it comes, so that the outcome
  // hangs on the seed alone and not on how fast the sender went.
  const auto run = [](uint32_t seed) {
    RelayEnd server = relay_end();
    RelayEnd client = relay_end();
    test::LossyRelayOptions options{
        .server = server.addr, .seed = seed, .hold_ns = 1000 * test::kMs};
    options.both({.loss_pct = 5, .reorder_pct = 5, .duplicate_pct = 1});
    std::unique_ptr<test::LossyRelay> relay = started_relay(options);
    EXPECT_NE(relay, nullptr);
    // A lambda that returns a value cannot use ASSERT, hence the check by hand; the empty vector
    // has the same type as `got`, as the deduced return type requires.
    if (!relay) return std::vector<uint64_t>{};
    std::vector<uint64_t> got = arrivals_through(*relay, client, server, kCount);
    EXPECT_GT(relay->to_server().dropped, 0u);
    return got;
  };
  const std::vector<uint64_t> first = run(7);
  // Compares whole vectors: the same datagrams must be lost and repeated, and the rest must come
  // in the same order.
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  // About 50 of 1000 are lost and about 10 repeated, so fewer arrive than were sent even with the
  // copies counted.
  EXPECT_LT(first.size(), kCount);
}

TEST(LossyRelayTest, LossCanSpareShortDatagramsAndTheOtherDirection) {
  constexpr uint64_t kEach = 20;
  RelayEnd server = relay_end();
  RelayEnd client = relay_end();
  test::LossyRelayOptions options{.server = server.addr};
  // Certain loss, but only above 100 bytes: the 101-byte datagrams with even tags vanish, while
  // those of exactly 100 bytes with odd tags pass.
  options.to_server = {.loss_pct = 100, .lose_longer_than = 100};
  std::unique_ptr<test::LossyRelay> relay = started_relay(options);
  ASSERT_NE(relay, nullptr);
  for (uint64_t i = 0; i < kEach; ++i) {
    relay_send(client, relay->client_facing(), 2 * i, 101);
    relay_send(client, relay->client_facing(), 2 * i + 1, 100);
  }
  for (uint64_t i = 0; i < kEach; ++i) {
    const std::optional<RelayArrival> a = relay_recv(server);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->tag, 2 * i + 1) << "only the short ones pass";
    // Far above the 100-byte limit, so its arrival shows that the limit set towards the server
    // does not touch the answers.
    relay_send(server, a->source, a->tag, 1200);
  }
  for (uint64_t i = 0; i < kEach; ++i) {
    const std::optional<RelayArrival> a = relay_recv(client);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->tag, 2 * i + 1);
    EXPECT_EQ(a->size, 1200u);
  }
  EXPECT_EQ(relay->to_server().dropped, kEach);
  EXPECT_EQ(relay->to_client().dropped, 0u);
}

TEST(LossyRelayTest, AServerOutsideLoopbackIsRefused) {
  // The address comes from a range reserved for documentation; start has to refuse it before there
  // is a relay to send through.
  Result<std::unique_ptr<test::LossyRelay>> r =
      test::LossyRelay::start({.server = *SockAddr::parse("192.0.2.1:9")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the relay runs on loopback only");
}

}  // namespace
}  // namespace tarlume
