// Fixtures for tests of requests against the loopback HTTPS peer: one test authority
// per suite, trusted for the length of each test, and peers and clients made from it;
// and one peer serving the areas of the server's API a test needs, with a client of it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "tests/peer/https_peer.h"
#include "tests/support/test_pki.h"
#include "tls/trust_config.h"
#include "version/server_client.h"

namespace tarlume::test {

// A loopback TCP port that refuses connections for as long as the socket is held: bound,
// never listening.
inline std::pair<UniqueFd, uint16_t> refusing_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  return {std::move(fd), ntohs(a.sin_port)};
}

class HttpsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::make(std::time(nullptr))); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { set_trusted_certificates({pki_->root.der()}); }
  void TearDown() override { set_trusted_certificates({}); }

  // A peer serving `cert` with `chain` behind it.
  static testpeer::HttpsPeerOptions serving(const TestCert& cert, std::vector<X509*> chain = {}) {
    testpeer::HttpsPeerOptions o;
    o.cert = cert.x509.get();
    o.key = cert.key.get();
    o.chain = std::move(chain);
    return o;
  }
  // A peer serving the test authority's leaf and its intermediate.
  static testpeer::HttpsPeerOptions leaf_options() {
    return serving(pki_->leaf, {pki_->intermediate.x509.get()});
  }

  static ServerClient client_of(const std::string& origin) {
    Result<ServerClient> c = ServerClient::make(origin, user_agent_text());
    EXPECT_TRUE(c.ok()) << c.error().text();
    return std::move(c).value();
  }

  static inline TestPki* pki_ = nullptr;
};

// One peer serving the test authority's leaf with the routes of the API areas a test
// needs (tests/peer/ticket_*_api, receive_page_api), and a client of it.
class ApiPeerTest : public HttpsPeerTest {
 protected:
  // Starts the peer with `routes` added and makes the client of it; called from SetUp.
  void start_peer(std::function<void(httplib::Server&)> routes) {
    testpeer::HttpsPeerOptions o = leaf_options();
    o.routes = std::move(routes);
    peer_ = std::make_unique<testpeer::HttpsPeer>(o);
    client_ = client_of(peer_->origin());
  }
  // A fixture whose areas hold replies back lets them go first, then calls this.
  void TearDown() override {
    // The client's kept-alive connections first: the peer's stop waits for its
    // connections.
    client_ = ServerClient{};
    peer_.reset();
    HttpsPeerTest::TearDown();
  }

  std::unique_ptr<testpeer::HttpsPeer> peer_;
  ServerClient client_;
};

}  // namespace tarlume::test
