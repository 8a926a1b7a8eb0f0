// A sync test peer with its pairing and token routes, one device paired on it, and a
// file-only token store holding that device's token under "srv-<device>", whose clock
// reads the real time of a FakeClock (waits stay real).
#pragma once

#include <netinet/in.h>
#include <atomic>
#include <sys/socket.h>

#include "sync/tokens/token_renewal.h"
#include "tests/peer/sync_pair_api.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/sync/tokens/token_fixture.h"
#include "version/client_identity.h"

namespace tarlume::test {

inline testpeer::SyncPeerOptions pair_peer_options(testpeer::SyncPairApi& api) {
  testpeer::SyncPeerOptions o;
  o.routes = api.routes();
  return o;
}

struct TokenPeerFixture : TokenStoreFixture {
  FakeClock clock;
  testpeer::SyncPairApi api;
  testpeer::SyncPeer peer{pair_peer_options(api)};
  // Unique in the process: the renewed-token map outlives every peer, and each peer
  // names its tokens after the device.
  std::string device = next_device_id();
  std::string server = "srv-" + device;
  std::string first_token;

  static std::string next_device_id() {
    static std::atomic<int> n{0};
    return "dev" + std::to_string(++n);
  }

  explicit TokenPeerFixture(std::shared_ptr<FakeCredentialStore> credentials = nullptr)
      : TokenStoreFixture(std::move(credentials)) {
    api.attach(peer);
    WaitClock c = WaitClock::system();
    c.unix_ns = [this] { return clock.unix_ns(); };
    store.clock = c;
    testpeer::PairOffer offer;
    offer.device_id = device;
    offer.folders = {{"r1", "", "Shared", true, "both"}};
    first_token = api.add_device(offer);
    EXPECT_TRUE(save(server, first_token).ok());
  }
  uint64_t start() const { return clock.unix_secs(); }
  Status renew(bool forced) { return renew_token(store, server, peer.origin(), user_agent_text(), forced); }
  size_t token_posts() const { return api.requests_of(testpeer::PairRoute::Token).size(); }
  std::optional<uint64_t> due() {
    TokenFile f = read();
    const auto it = f.renew_due.find(server);
    return it == f.renew_due.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  std::string token() { return *store.token_for_server(server); }
};

// A loopback port bound and not listening while it lives: a connection is refused.
struct ClosedPort {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace tarlume::test
