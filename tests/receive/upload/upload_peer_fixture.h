// A loopback peer over TLS with the upload area of the ticket API, a client of it, and
// a clock that tests move by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

inline constexpr const char* kUploadSecret = "s3cret-upload";

// A clock that only moves when slept on: a wait of minutes passes at once.
struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(0);
  WaitClock clock() const {
    auto t = now;
    return WaitClock{[t] { return t->load(); }, [t](uint64_t ns) {
                       t->fetch_add(ns);
                       std::this_thread::yield();
                     }};
  }
  uint64_t seconds() const { return now->load() / 1'000'000'000; }
};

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
