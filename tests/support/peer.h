// Starting the loopback test peer from a test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <variant>
#include <vector>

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

// The messages of kind M among `messages`, in their order.
template <class M>
std::vector<M> messages_of(const std::vector<Msg>& messages) {
  std::vector<M> out;
  for (const Msg& m : messages) {
    if (const M* x = std::get_if<M>(&m)) out.push_back(*x);
  }
  return out;
}

}  // namespace tarlume::test
