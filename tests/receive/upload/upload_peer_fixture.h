// A loopback peer over TLS with the upload area of the ticket API, and a client of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

inline constexpr const char* kUploadSecret = "s3cret-upload";

class UploadPeerTest : public HttpsPeerTest {
 protected:
  void SetUp() override {
    HttpsPeerTest::SetUp();
    fs::create_directories(scratch / "peer");
    testpeer::HttpsPeerOptions options = leaf_options();
    options.routes = [this](httplib::Server& s) { api.install(s); };
    peer = std::make_unique<testpeer::HttpsPeer>(options);
    client = client_of(peer->origin());
  }
  void TearDown() override {
    api.release_held();
    // The client's connections first: the peer's threads wait on live ones as it stops.
    client = ServerClient{};
    peer.reset();
    HttpsPeerTest::TearDown();
  }

  ScratchDir scratch;
  testpeer::TicketPeerState state{kUploadSecret};
  testpeer::TicketUploadApi api{state, scratch / "peer"};
  std::unique_ptr<testpeer::HttpsPeer> peer;
  ServerClient client;
};

}  // namespace tarlume::test
