#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cc/falcon.h"
#include "tests/support/alloc_count.h"
#include "tests/support/bottleneck_sim.h"

namespace tarlume::sim_test {
namespace {

using test::kSimSec;
using test::run_bottleneck;
using test::sim_bdp_bytes;
using test::SimFalconFlow;
using test::SimResult;
using test::SimScenario;
using test::SimTraceOnFailure;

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
  const double wrapped = a.falcon[0].goodput_bps(kSimSec, 5 * kSimSec);
  EXPECT_NEAR(d.falcon[0].goodput_bps(kSimSec, 5 * kSimSec), wrapped, 0.01 * wrapped);
  EXPECT_EQ(d.falcon[0].lanes[0].cuts_loss, a.falcon[0].lanes[0].cuts_loss);
  EXPECT_EQ(d.falcon[0].lanes[0].ack_gaps, 0u);
  EXPECT_EQ(a.falcon[0].lanes[0].ack_gaps, 0u);
  EXPECT_EQ(d.falcon[0].lanes[0].rates_out_of_bounds, 0u);
  EXPECT_EQ(a.falcon[0].lanes[0].rates_out_of_bounds, 0u);
}

TEST(FalconSimTest, ALinkPauseStopsDeliveryAndOverflowsTheQueue) {
  // 50 Mbit/s into a 100 Mbit/s link that stops for 100 ms: the queue fills up to its
  // 250,000 bytes (the lane's window lets more in) and drains at the full link rate.
  SimScenario s = one_link(100e6, 20 * kMsNs);
  s.falcon.push_back(fixed_flow(50e6));
  s.link.pauses.push_back({.at_ns = 2 * kSimSec, .length_ns = 100 * kMsNs});
  s.duration_ns = 3 * kSimSec;
  s.tick_ns = 10 * kMsNs;
  const SimResult r = run_bottleneck(s);
  const test::SimFlowResult& f = r.falcon[0];
  // Packets already past the link arrive within its 10 ms of delay.
  EXPECT_EQ(f.goodput_bps(2020 * kMsNs, 2100 * kMsNs), 0);
  EXPECT_NEAR(f.goodput_bps(2110 * kMsNs, 2130 * kMsNs), 100e6 * kPayloadShare, 1e6);
  EXPECT_GT(r.overflow_drops, 0u);
  EXPECT_NEAR(f.goodput_bps(kSimSec, 2 * kSimSec), 50e6 * kPayloadShare, 0.5e6);
}

TEST(FalconSimTest, ACubicFlowAloneFillsTheLink) {
  SimScenario s = one_link(100e6, 20 * kMsNs);
  s.cubic.emplace_back();
  s.duration_ns = 30 * kSimSec;
  const SimResult r = run_bottleneck(s);
  const test::SimFlowResult& c = r.cubic[0];
  // A window cut to 0.7 of a full pipe and queue still fills the pipe.
  EXPECT_GE(c.goodput_bps(5 * kSimSec, 30 * kSimSec), 0.95 * 100e6 * 1448 / 1500);
  EXPECT_GT(r.overflow_drops, 0u);
  EXPECT_GT(c.mean_queue_ms(5 * kSimSec, 30 * kSimSec), 5);
}

TEST(FalconSimTest, TheSimulatorAllocatesNothingPerPacket) {
  auto allocations = [](uint64_t duration_ns, uint64_t& sent) {
    SimScenario s = one_link(100e6, 20 * kMsNs, 0.01);
    s.falcon.emplace_back();
    s.duration_ns = duration_ns;
    s.tick_ns = kSimSec;
    const test::AllocationCount count;
    const SimResult r = run_bottleneck(s);
    sent = r.falcon[0].ticks.back().sent;
    return count.count();
  };
  // Past 15 s the receivers' history of packet numbers (100,000 of them, a range per
  // loss) has reached its working size.
  uint64_t short_sent = 0, long_sent = 0;
  const uint64_t short_run = allocations(16 * kSimSec, short_sent);
  const uint64_t long_run = allocations(20 * kSimSec, long_sent);
  ASSERT_GT(long_sent, short_sent + 30'000);
  // What grows is per tick or by doubling: far fewer than the 800 acknowledgements
  // or the 330 losses of those 4 s, let alone the packets.
  EXPECT_LT(long_run - short_run, 100u);
}

// --- Scenarios ---------------------------------------------------------------------------

// What every run must show: finite pacing rates inside each lane's clamp.
void expect_sane_rates(const SimResult& r) {
  for (const test::SimFlowResult& f : r.falcon) {
    for (const test::SimLaneResult& lane : f.lanes) {
      EXPECT_EQ(lane.rates_out_of_bounds, 0u);
      EXPECT_GT(lane.min_pacing_rate, 0);
    }
  }
}

SimScenario first_link() {
  SimScenario s = one_link(100e6, 20 * kMsNs);
  s.falcon.emplace_back();
  return s;
}

TEST(FalconSimTest, OneLaneOnA100MbitPath) {
  SimScenario s = first_link();
  s.duration_ns = 20 * kSimSec;
  const SimResult r = run_bottleneck(s);
  const SimTraceOnFailure trace(r);
  const test::SimFlowResult& f = r.falcon[0];
  const std::optional<uint64_t> drain = f.entered(FalconPhase::Drain);
  ASSERT_TRUE(drain.has_value());
  // Every figure here is of the seeded simulation, which reads no clock of the machine.
  // Startup's length in rounds, counting a started one: a round is never shorter than
  // the path's 20 ms.
  constexpr uint64_t kRoundNs = 20 * kMsNs;
  const uint64_t startup_rounds = (*drain - f.lanes[0].first_ack_ns + kRoundNs - 1) / kRoundNs;
  EXPECT_LE(startup_rounds, 10u);
  EXPECT_GE(f.goodput_bps(2 * kSimSec, 20 * kSimSec), 0.9 * 100e6 * kPayloadShare);
  // The simulated link's queue against the controller's own target.
  const double queue_ms = f.mean_queue_ms(2 * kSimSec, 20 * kSimSec);
  const double target_ms = f.tick_at(20 * kSimSec).delay_target_us / 1000;
  EXPECT_LE(queue_ms, target_ms + 5);
  expect_sane_rates(r);
}

// The short-path overload: a 1 ms path holds 8 packets and its rounds fewer than 50.
TEST(FalconSimTest, AShortPathIsNotOverloaded) {
  SimScenario s = one_link(100e6, kMsNs);
  s.falcon.emplace_back();
  s.duration_ns = 10 * kSimSec;
  const SimResult r = run_bottleneck(s);
  const SimTraceOnFailure trace(r);
  const test::SimFlowResult& f = r.falcon[0];
  EXPECT_LT(f.loss_seen(2 * kSimSec, 10 * kSimSec), 0.02);
  EXPECT_GE(f.goodput_bps(2 * kSimSec, 10 * kSimSec), 0.9 * 100e6 * kPayloadShare);
  expect_sane_rates(r);
}

struct LossyCase {
  double loss;
  uint64_t lanes;
};

// 1 Gbit/s, 50 ms, one BDP of queue: the payload ceiling with random loss.
void run_lossy(double rate_bps, const LossyCase& c, uint64_t duration_ns) {
  SCOPED_TRACE(testing::Message() << rate_bps / 1e6 << " Mbit/s, loss " << c.loss << ", " << c.lanes << " lanes");
  SimScenario s = one_link(rate_bps, 50 * kMsNs, c.loss);
  s.falcon.emplace_back();
  s.falcon[0].lanes = c.lanes;
  s.duration_ns = duration_ns;
  s.seed = 11;
  const SimResult r = run_bottleneck(s);
  const SimTraceOnFailure trace(r);
  EXPECT_GE(r.falcon[0].goodput_bps(3 * kSimSec, duration_ns), 0.95 * rate_bps * kPayloadShare);
  expect_sane_rates(r);
}

constexpr LossyCase kLossyCases[] = {{0, 1}, {0.01, 1}, {0.05, 1}, {0, 4}, {0.01, 4}, {0.05, 4}};

TEST(FalconSimTest, RandomLossKeepsThePayloadCeiling) {
  for (const LossyCase& c : kLossyCases) run_lossy(200e6, c, 12 * kSimSec);
}

TEST(BigFalconSimTest, RandomLossKeepsThePayloadCeilingAtOneGigabit) {
  for (const LossyCase& c : kLossyCases) run_lossy(1e9, c, 12 * kSimSec);
}

// A cubic flow shares the first link from 20 s to 40 s.
SimResult run_with_cubic(RatePolicy policy) {
  SimScenario s = first_link();
  s.falcon[0].controller.policy = policy;
  s.cubic.push_back(test::SimCubicFlow{.start_ns = 20 * kSimSec, .stop_ns = 40 * kSimSec});
  s.duration_ns = 50 * kSimSec;
  return run_bottleneck(s);
}

TEST(FalconSimTest, ACubicFlowIsMetInCompeteAndLeftInCruise) {
  const SimResult r = run_with_cubic(RatePolicy::Auto);
  const SimTraceOnFailure trace(r);
  const test::SimFlowResult& f = r.falcon[0];
  EXPECT_TRUE(f.entered(FalconPhase::Compete, 20 * kSimSec).has_value());
  const double share = f.goodput_bps(25 * kSimSec, 40 * kSimSec) / (100e6 * kPayloadShare);
  EXPECT_GE(share, 0.25);
  EXPECT_LE(share, 0.75);
  // Within 5 s of the cubic flow's end: Cruise, and above 90 % of the link.
  EXPECT_EQ(f.phase_at(45 * kSimSec), FalconPhase::Cruise);
  EXPECT_FALSE(f.was_in(FalconPhase::Compete, 45 * kSimSec, 50 * kSimSec));
  EXPECT_GE(f.goodput_bps(44 * kSimSec, 46 * kSimSec), 0.9 * 100e6 * kPayloadShare);
  EXPECT_GT(r.cubic[0].goodput_bps(25 * kSimSec, 40 * kSimSec), 0.2 * 100e6 * kPayloadShare);
  expect_sane_rates(r);
}

TEST(FalconSimTest, TheBackgroundPolicyGivesWayToACubicFlow) {
  const SimResult r = run_with_cubic(RatePolicy::Background);
  const SimTraceOnFailure trace(r);
  const test::SimFlowResult& f = r.falcon[0];
  EXPECT_LT(f.goodput_bps(25 * kSimSec, 40 * kSimSec), 0.5 * 100e6 * kPayloadShare);
  EXPECT_FALSE(f.entered(FalconPhase::Compete).has_value());
  EXPECT_GT(r.cubic[0].goodput_bps(25 * kSimSec, 40 * kSimSec), 0.5 * 100e6 * kPayloadShare);
  expect_sane_rates(r);
}

TEST(FalconSimTest, ReceiverPausesAreNotLoss) {
  for (const uint64_t pause_ms : {50, 100, 200}) {
    SCOPED_TRACE(testing::Message() << pause_ms << " ms pause");
    SimScenario s = first_link();
    const uint64_t at = 10 * kSimSec;
    s.falcon[0].receiver_pauses.push_back({.at_ns = at, .length_ns = pause_ms * kMsNs});
    s.duration_ns = 16 * kSimSec;
    const SimResult r = run_bottleneck(s);
    const SimTraceOnFailure trace(r);
    const test::SimFlowResult& f = r.falcon[0];
    EXPECT_EQ(f.tick_at(at).phase, FalconPhase::Cruise);
    EXPECT_EQ(f.tick_at(at + 5 * kSimSec).cuts_loss, f.tick_at(at).cuts_loss);
    EXPECT_GE(f.lanes[0].ack_gaps, 1u);
    EXPECT_GE(f.goodput_bps(at + kSimSec, 16 * kSimSec), 0.9 * 100e6 * kPayloadShare);
    expect_sane_rates(r);
  }
}

TEST(FalconSimTest, ALowerRateCapHoldsFromTheNextAcknowledgement) {
  SimScenario s = first_link();
  s.falcon[0].lanes = 2;
  const uint64_t at = 8 * kSimSec;
  const uint64_t cap = 5'000'000;  // 40 Mbit/s for the transfer
  s.falcon[0].cap_changes.push_back({.at_ns = at, .value = cap});
  s.duration_ns = 14 * kSimSec;
  const SimResult r = run_bottleneck(s);
  const SimTraceOnFailure trace(r);
  const test::SimFlowResult& f = r.falcon[0];
  for (const test::SimLaneResult& lane : f.lanes) {
    bool before = false;
    for (const test::SimAckPoint& a : lane.acks) {
      if (a.t_ns < at) {
        before = before || a.pacing_rate > cap / 2.0;
        continue;
      }
      EXPECT_LE(a.pacing_rate, cap / 2.0) << "at " << a.t_ns;
    }
    EXPECT_TRUE(before);
  }
  EXPECT_LE(f.goodput_bps(at + kSimSec, 14 * kSimSec), cap * 8 * kPayloadShare * 1.01);
  expect_sane_rates(r);
}

}  // namespace
}  // namespace tarlume::sim_test
