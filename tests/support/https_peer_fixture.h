// A fixture for tests of requests against the loopback HTTPS peer: one test authority
// per suite, trusted for the length of each test, and peers and clients made from it.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/peer/https_peer.h"
#include "tests/support/test_pki.h"
#include "tls/trust_config.h"
#include "version/server_client.h"

namespace tarlume::test {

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

}  // namespace tarlume::test
