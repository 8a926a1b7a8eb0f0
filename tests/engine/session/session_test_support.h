// The endpoint and settings that the session tests hand to a session against the
// loopback peers (each test file keeps its own lane ids, lane count and rate), and the
// start of the peer that stands in for a whole server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/session/endpoint.h"
#include "engine/config/transfer_settings.h"
#include "tests/engine/session/stream_client.h"
#include "tests/peer/session_peer.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume::test {

// The lanes a loopback server prepared: `count` ids from `first_id`, the stream peer's
// secret (which the UDP peers are given too).
inline DirectEndpoint loopback_endpoint(const SockAddr& udp, const std::optional<SockAddr>& tcp, uint32_t first_id,
                                        uint32_t count) {
  DirectEndpoint e;
  for (uint32_t i = 0; i < count; ++i) e.lane_ids.push_back(first_id + i);
  e.udp = udp;
  e.tcp = tcp;
  e.secret = stream_secret();
  return e;
}

struct LoopbackSettings {
  std::string transport;
  uint64_t lanes = 0;
  bool report = false;    // the "tarlume: " notes on standard error
  double fixed_rate = 0;  // above 0: a fixed rate, starting there, instead of the default policy
  uint64_t mtu = 0;       // 0: probe the path
};

// Two TCP streams and the system's TCP congestion control: a named one may not be
// loaded on the machine that runs the tests.
inline TransferSettings loopback_settings(const LoopbackSettings& o) {
  TransferSettings s;
  s.transport = o.transport;
  s.lanes = o.lanes;
  s.report = o.report;
  if (o.fixed_rate > 0) {
    s.policy = RatePolicy::Fixed;
    s.max_rate = o.fixed_rate;
    s.start_rate = o.fixed_rate;
  }
  s.mtu = o.mtu;
  s.streams = 2;
  s.tcp_cc = "";
  return s;
}

// Starts the server's stand-in with `options`; a failure to start is recorded as the
// test's and gives null.
inline std::unique_ptr<testpeer::SessionPeer> start_session_peer(testpeer::SessionPeerOptions options) {
  Result<std::unique_ptr<testpeer::SessionPeer>> peer = testpeer::SessionPeer::start(std::move(options));
  if (!peer.ok()) {
    ADD_FAILURE() << peer.error().text();
    return nullptr;
  }
  return std::move(peer).value();
}

// A session test's ground: a fresh state folder (so no route memory carries over), a
// scratch folder with an empty "in" folder to receive into, and random sources in it.
class SessionFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(folder_); }
  // "source.bin" of `size` random bytes, seeded by the size and `seed`.
  std::filesystem::path source_of(uint64_t size, uint64_t seed) {
    const std::filesystem::path p = dir_ / "source.bin";
    EXPECT_TRUE(write_random_file(p, size, size ^ seed));
    return p;
  }
  ScratchStateHome state_;
  ScratchDir dir_;
  std::filesystem::path folder_ = dir_ / "in";
};

}  // namespace tarlume::test
