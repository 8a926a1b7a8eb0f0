// A loopback peer over TLS with the upload area of the ticket API, and a client of it.
#pragma once

#include <gtest/gtest.h>

#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

inline constexpr const char* kUploadSecret = "s3cret-upload";

class UploadPeerTest : public ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    fs::create_directories(scratch / "peer");
    start_peer([this](httplib::Server& s) { api.install(s); });
  }
  void TearDown() override {
    api.release_held();
    ApiPeerTest::TearDown();
  }

  ScratchDir scratch;
  testpeer::TicketPeerState state{kUploadSecret};
  testpeer::TicketUploadApi api{state, scratch / "peer"};
};

}  // namespace tarlume::test
