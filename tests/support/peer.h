// Starting the loopback test peer from a test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "tests/peer/udp_peer.h"

namespace tarlume::test {

// Starts the peer with `options` (their secret set by the caller); a failure to start
// is recorded as the test's and gives null.
inline std::unique_ptr<testpeer::UdpPeer> start_test_peer(testpeer::UdpPeerOptions options) {
  Result<std::unique_ptr<testpeer::UdpPeer>> peer = testpeer::UdpPeer::start(std::move(options));
  if (!peer.ok()) {
    ADD_FAILURE() << peer.error().text();
    return nullptr;
  }
  return std::move(peer).value();
}

}  // namespace tarlume::test
