#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cc/falcon.h"
#include "tests/support/bottleneck_sim.h"

namespace tarlume::sim_test {
namespace {

using test::kSimSec;
using test::run_bottleneck;
using test::sim_bdp_bytes;
using test::SimFalconFlow;
using test::SimResult;
using test::SimScenario;

constexpr uint64_t kMsNs = 1'000'000;
// The share of a wire datagram that is block bytes.
constexpr double kPayloadShare = 1424.0 / 1500;

SimScenario one_link(double rate_bps, uint64_t rtt_ns, double loss = 0) {
  SimScenario s;
  s.link.rate_bps = rate_bps;
  s.link.delay_ns = rtt_ns / 2;
  s.link.buffer_bytes = sim_bdp_bytes(rate_bps, rtt_ns);
  s.link.loss = loss;
  return s;
}

SimFalconFlow fixed_flow(double rate_bps) {
  SimFalconFlow f;
  f.controller.policy = RatePolicy::Fixed;
  f.controller.max_rate = rate_bps / 8;
  return f;
}

// --- The simulator itself -------------------------------------------------------------

TEST(FalconSimTest, AFixedSenderGetsWhatTheLinkCarries) {
  struct Case {
    double send_bps;
    double loss;
    double goodput_bps;    // expected
    double overflow_share;  // of the packets sent
    double queue_ms;        // mean
  };
  // 100 Mbit/s, 20 ms, one BDP (250,000 bytes, 20 ms of queue).
  const Case cases[] = {
      {50e6, 0, 50e6 * kPayloadShare, 0, 0},
      {50e6, 0.01, 50e6 * 0.99 * kPayloadShare, 0, 0},
      {200e6, 0, 100e6 * kPayloadShare, 0.5, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.send_bps / 1e6 << " Mbit/s, loss " << c.loss);
    SimScenario s = one_link(100e6, 20 * kMsNs, c.loss);
    s.falcon.push_back(fixed_flow(c.send_bps));
    s.duration_ns = 5 * kSimSec;
    const SimResult r = run_bottleneck(s);
    const test::SimFlowResult& f = r.falcon[0];
    EXPECT_NEAR(f.goodput_bps(2 * kSimSec, 5 * kSimSec), c.goodput_bps, c.goodput_bps * 0.01);
    const double sent = static_cast<double>(f.ticks.back().sent);
    EXPECT_NEAR(static_cast<double>(r.overflow_drops) / sent, c.overflow_share, 0.02);
    EXPECT_NEAR(static_cast<double>(r.entry_drops) / sent, c.loss, c.loss * 0.2 + 1e-9);
    EXPECT_NEAR(f.mean_queue_ms(2 * kSimSec, 5 * kSimSec), c.queue_ms, 0.5);
  }
}

TEST(FalconSimTest, TheSeedDecidesAndTheClocksDoNot) {
  auto scenario = [](uint64_t seed) {
    SimScenario s = one_link(100e6, 20 * kMsNs, 0.01);
    s.falcon.emplace_back();
    s.duration_ns = 5 * kSimSec;
    s.seed = seed;
    return s;
  };
  const SimResult a = run_bottleneck(scenario(7));
  const SimResult b = run_bottleneck(scenario(7));
  const SimResult c = run_bottleneck(scenario(8));
  EXPECT_EQ(a.falcon[0].trace, b.falcon[0].trace);
  EXPECT_EQ(a.events, b.events);
  EXPECT_NE(a.falcon[0].trace, c.falcon[0].trace);

  // Clocks that wrap in the run (the defaults) and clocks far from a wrap see the
  // same path.
  SimScenario unwrapped = scenario(7);
  unwrapped.sender_clock_start_ns = kSimSec;
  unwrapped.receiver_clock_start_ns = 600 * kSimSec;
  const SimResult d = run_bottleneck(unwrapped);
  EXPECT_NEAR(d.falcon[0].goodput_bps(kSimSec, 5 * kSimSec), a.falcon[0].goodput_bps(kSimSec, 5 * kSimSec), 2e6);
  EXPECT_EQ(d.falcon[0].lanes[0].rates_out_of_bounds, 0u);
  EXPECT_EQ(a.falcon[0].lanes[0].rates_out_of_bounds, 0u);
}

}  // namespace
}  // namespace tarlume::sim_test
