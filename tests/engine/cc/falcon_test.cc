#include "engine/cc/falcon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::kMs;
using Cap = std::shared_ptr<std::atomic<uint64_t>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A 20 ms path: the round and the round interval are 20 ms, the delivery span 10 ms.
constexpr uint64_t kRtt = 20 * kMs;
// 29,440 payload bytes per 20 ms: 1,472,000 B/s, 1,500,000 B/s on the wire.
constexpr uint64_t kBytesPerRound = 29'440;

FalconConfig auto_config(double max_rate = 1e8) {
  return FalconConfig{.expect_rate = {}, .max_rate = max_rate, .start_rate = 0};
}

// Feeds one controller acknowledgements a round apart, as a lane on a 20 ms path
// would: every ack after the first ends a round. Receiver clock and bytes advance by
// what each step says.
class FalconScript {
 public:
  explicit FalconScript(Falcon& f, uint64_t min_rtt = kRtt, uint32_t clock_us = 0)
      : f_(f), min_rtt_(min_rtt), clock_us_(clock_us) {}

  // One ack `dt` after the last (the first at 1 s), newly acking `acked` packets and
  // declaring `lost` ones lost.
  void ack(uint64_t dt_ns, uint32_t clock_step_us, uint64_t bytes_step, uint64_t acked = 0,
           uint64_t lost = 0, uint64_t sent_ago_ns = 0) {
    now_ += dt_ns;
    clock_us_ += clock_step_us;
    bytes_ += bytes_step;
    f_.on_ack(FalconAck{.now_ns = now_,
                        .srtt_ns = kRtt,
                        .min_rtt_ns = min_rtt_,
                        .largest_sent_ns = sent_ago_ns == 0 ? 0 : now_ - sent_ago_ns,
                        .newly_acked = acked,
                        .newly_lost = lost,
                        .recv_clock_us = clock_us_,
                        .bytes_received = bytes_,
                        .min_clock_offset_us = 0,
                        .data_packets = 0});
  }
  void start() { ack(0, 0, 0); }
  // One round that delivered `bytes` on the receiver's clock.
  void round(uint64_t bytes, uint64_t acked = 0, uint64_t lost = 0) {
    ack(kRtt, kRtt / 1000, bytes, acked, lost);
  }

 private:
  Falcon& f_;
  uint64_t min_rtt_;
  uint64_t now_ = 1'000'000'000;
  uint32_t clock_us_;
  uint64_t bytes_ = 0;
};

// --- Construction and the clamp -----------------------------------------------------

TEST(FalconTest, StartRateFollowsThePolicyAndTheBounds) {
  struct Case {
    double max_rate, min_rate, start_rate;
    RatePolicy policy;
    double rate;
    FalconPhase phase;
  };
  const Case cases[] = {
      {1e6, 0, 0, RatePolicy::Auto, 125'000, FalconPhase::Startup},
      {1e6, 0, 2e6, RatePolicy::Auto, 1e6, FalconPhase::Startup},
      {1e6, 200'000, kNaN, RatePolicy::Background, 200'000, FalconPhase::Startup},
      {100'000, 0, 0, RatePolicy::Auto, 100'000, FalconPhase::Startup},  // not clamped yet
      {1e6, 0, 0, RatePolicy::Fixed, 1e6, FalconPhase::Fixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_rate << " " << c.start_rate);
    const Falcon f(FalconConfig{.expect_rate = {},
                                .max_rate = c.max_rate,
                                .min_rate = c.min_rate,
                                .start_rate = c.start_rate,
                                .policy = c.policy},
                   nullptr);
    EXPECT_EQ(f.rate(), c.rate);
    EXPECT_EQ(f.phase(), c.phase);
    EXPECT_EQ(f.gain(), 1.0);
  }
}

TEST(FalconTest, ClampKeepsTheCeilingAboveTheFloor) {
  struct Case {
    double min_rate, max_rate;
    std::optional<uint64_t> cap;
    uint64_t lanes;
    double r, expected;
  };
  const Case cases[] = {
      {100'000, 1e9, 80'000, 2, 1e6, 40'000},  // floor and ceiling cross: the ceiling wins
      {100'000, 1e9, 80'000, 2, 0, 40'000},
      {0, 1e9, std::nullopt, 1, 1'000, 62'500},
      {100'000, 1e9, 0, 1, 1'000, 100'000},  // a zero cap is no cap
      {0, 1e6, std::nullopt, 1, 5e6, 1e6},
      {0, 1e9, 8'000'000, 0, 1e7, 8e6},  // no lanes counts as one
      {0, 1e9, 8'000'000, 4, 1e7, 2e6},
      {0, 1e9, std::nullopt, 1, kNaN, 62'500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_rate << " " << c.r);
    Cap cap = c.cap ? std::make_shared<std::atomic<uint64_t>>(*c.cap) : nullptr;
    const Falcon f(FalconConfig{.expect_rate = {},
                                .max_rate = c.max_rate,
                                .min_rate = c.min_rate,
                                .lanes = c.lanes},
                   cap);
    EXPECT_EQ(f.clamp_rate(c.r), c.expected);
  }
}

TEST(FalconTest, FixedPolicyPacesAtMaxRateUnderTheLiveCap) {
  Cap cap = std::make_shared<std::atomic<uint64_t>>(0);
  Falcon f(
      FalconConfig{.expect_rate = {}, .max_rate = 1e6, .lanes = 2, .policy = RatePolicy::Fixed},
      cap);
  FalconScript s(f);
  s.start();
  s.round(kBytesPerRound, 100);
  EXPECT_EQ(f.pacing_rate(), 1e6);

  cap->store(1'000'000);  // 500,000 per lane, seen at the next use
  EXPECT_EQ(f.pacing_rate(), 500'000);
  s.round(kBytesPerRound, 100);
  EXPECT_EQ(f.rate(), 500'000);
  EXPECT_EQ(f.phase(), FalconPhase::Fixed);

  // A lifted cap gives the full rate back from the next round end.
  cap->store(0);
  s.round(kBytesPerRound, 100);
  EXPECT_EQ(f.rate(), 1e6);
  EXPECT_EQ(f.pacing_rate(), 1e6);
  EXPECT_EQ(f.phase(), FalconPhase::Fixed);
}

// --- Estimators -----------------------------------------------------------------------

TEST(FalconTest, LossRoundsCountFromFiftyPackets) {
  struct Case {
    uint64_t acked, lost;
    double loss_round;
    double then;  // after one more round of a single packet
  };
  const Case cases[] = {
      // Too small: the round before stays, and the packets carry into the next.
      {48, 1, 0.01, 0.02},
      {49, 1, 0.02, 0.02},  // counted; a round of 1 alone carries on
      {0, 0, 0.01, 0.01},   // empty: no loss, never 0/0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acked + c.lost);
    Falcon f(auto_config(), nullptr);
    FalconScript s(f);
    s.start();
    s.round(0, 99, 1);
    ASSERT_EQ(f.loss_round(), 0.01);
    s.round(0, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(f.loss_round(), c.loss_round);
    // Only a counted round enters the baseline, and it lowers it only when below.
    const double only_first = 0.01 + 2 * std::sqrt(0.99 * 0.01 / 100);
    EXPECT_DOUBLE_EQ(f.loss_base(), only_first);
    s.round(0, 1, 0);
    EXPECT_DOUBLE_EQ(f.loss_round(), c.then);
  }
}

TEST(FalconTest, LossBaseAddsTwoStandardErrorsForSmallRounds) {
  struct Case {
    uint64_t acked, lost;
    double base;
  };
  const Case cases[] = {
      {0, 0, 0},          // no counted round yet
      {99, 1, 0.0298997},  // 0.01 + 2 * sqrt(0.99 * 0.01 / 100)
      {50, 0, 0.04},      // a clean round still counts 1/n of loss
      {495, 5, 0.01},     // from 500 packets the ratio is taken as it is
      {0, 60, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acked + c.lost);
    Falcon f(auto_config(), nullptr);
    FalconScript s(f);
    s.start();
    s.round(0, c.acked, c.lost);
    EXPECT_NEAR(f.loss_base(), c.base, 1e-6);
  }
}

TEST(FalconTest, DelayTargetFloorFollowsThePathAndPolicy) {
  struct Case {
    uint64_t min_rtt;
    RatePolicy policy;
    double target;
  };
  const Case cases[] = {
      {1'500'000, RatePolicy::Auto, 12'000},
      {30 * kMs, RatePolicy::Auto, 2'500},
      {30 * kMs, RatePolicy::Background, 5'000},
      {1'500'000, RatePolicy::Background, 12'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_rtt);
    Falcon f(FalconConfig{.expect_rate = {}, .max_rate = 1e8, .policy = c.policy}, nullptr);
    FalconScript s(f, c.min_rtt);
    s.start();
    EXPECT_EQ(f.delay_target(), c.target);
  }
}

TEST(FalconTest, DeliveryRateComesFromTheReceiverClock) {
  struct Case {
    const char* name;
    uint32_t clock_start;
    uint32_t clock_step_us;
    uint64_t first_bytes, bytes_step;
    uint64_t sent_ago_ns;
    double btl_bw;
  };
  const Case cases[] = {
      {"uncapped", 0, 20'000, 0, kBytesPerRound, 0, 1'500'000},
      {"across the wrap", 0xFFFFFFFFu - 5'000, 20'000, 0, kBytesPerRound, 0, 1'500'000},
      // Sent at the start rate 125,000: nothing above 1.25 times it counts.
      {"capped by what was sent", 0, 20'000, 0, kBytesPerRound, kMs / 2, 156'250},
      {"sent before any record", 0, 20'000, 0, kBytesPerRound, 10 * kMs, 156'250},
      {"span too short", 0, 9'999, 0, kBytesPerRound, 0, 0},
      {"bytes went down", 0, 20'000, 50'000, uint64_t(-10'000), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(auto_config(), nullptr);
    FalconScript s(f, kRtt, c.clock_start);
    s.ack(0, 0, c.first_bytes);
    s.ack(kMs, c.clock_step_us, c.bytes_step, 0, 0, c.sent_ago_ns);
    EXPECT_NEAR(f.btl_bw(), c.btl_bw, 1e-6);
  }
}

TEST(FalconTest, DeliveryCapTakesTheRatesOfTheSendTime) {
  Falcon f(auto_config(), nullptr);
  FalconScript s(f);
  s.start();  // 1.000 s: paced at 125,000
  s.round(0);  // 1.020 s: 125,000 once more, then the round doubles the rate
  s.ack(kMs, 1'000, 0);
  ASSERT_EQ(f.pacing_rate(), 250'000);  // recorded at 1.021 s
  // Sent at 1.0205 s, before the doubled rate took effect.
  s.ack(19 * kMs, 19'000, kBytesPerRound, 0, 0, 19 * kMs + kMs / 2);
  EXPECT_NEAR(f.btl_bw(), 156'250, 1e-6);
}

TEST(FalconTest, BtlBwIsTheLargestOfTheNewestTenRounds) {
  Falcon f(auto_config(), nullptr);
  FalconScript s(f);
  s.start();
  s.round(2 * kBytesPerRound);  // 3,000,000
  for (int i = 0; i < 9; ++i) s.round(kBytesPerRound);
  EXPECT_NEAR(f.btl_bw(), 3'000'000, 1e-6);
  s.round(kBytesPerRound);  // the large round is now the eleventh newest
  EXPECT_NEAR(f.btl_bw(), 1'500'000, 1e-6);
}

TEST(FalconTest, OneWayDelayUnwrapsAcrossTheClockWrap) {
  struct Case {
    uint32_t first, second;
    double queue_delay;
  };
  const Case cases[] = {
      {1'000, 4'000, 3'000},
      {0xFFFFFF00u, 0xFFFFFF00u + 3'000, 3'000},
      {0x100, 0x100u - 3'000, 0},  // lower delay: a new base, no queue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Falcon f(auto_config(), nullptr);
    FalconAck a{.now_ns = 1'000'000'000,
                .srtt_ns = kRtt,
                .min_rtt_ns = kRtt,
                .min_clock_offset_us = c.first,
                .data_packets = 1};
    f.on_ack(a);
    // 20 ms later the first sample has left the recent window (10 ms on this path).
    a.now_ns += kRtt;
    a.min_clock_offset_us = c.second;
    f.on_ack(a);
    EXPECT_EQ(f.queue_delay(), c.queue_delay);
    EXPECT_EQ(f.jitter(), 3'000.0 / 16);
  }
}

// --- Startup and Drain ------------------------------------------------------------------

TEST(FalconTest, StartupDoublingStopsJustAboveTheExpectedRate) {
  struct Case {
    std::optional<double> expect_rate;
    bool limited;
    double next;
  };
  const Case cases[] = {
      {1e6, false, 1'100'000},
      {std::nullopt, false, 1'600'000},
      {500'000, false, 880'000},  // already above: a tenth more
      {1e6, true, 800'000},       // a limited round does not grow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Falcon f(FalconConfig{.expect_rate = c.expect_rate, .max_rate = 1e8, .start_rate = 800'000},
             nullptr);
    FalconScript s(f);
    s.start();
    if (c.limited) f.set_limited();
    s.round(0);
    EXPECT_EQ(f.phase(), FalconPhase::Startup);
    EXPECT_DOUBLE_EQ(f.rate(), c.next);
  }
}

TEST(FalconTest, RoundOnTheRttStandInEndsOneRealRoundAfterTheFirstSample) {
  // Acks every 10 ms on a 50 ms path; the first `stand_in_acks` come before the lane
  // has an RTT sample. The first round ends where Startup first doubles the rate.
  struct Case {
    const char* name;
    int stand_in_acks;
    uint64_t first_round_end_ms;
  };
  const Case cases[] = {
      {"sampled from the first ack", 0, 50},
      {"first ack without a sample", 1, 60},
      {"no sample at all", 1000, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(FalconConfig{.expect_rate = {}, .max_rate = 1e8, .start_rate = 800'000}, nullptr);
    const uint64_t t0 = 1'000'000'000;
    std::optional<uint64_t> ended_ms;
    for (int i = 0; i <= 40 && !ended_ms; ++i) {
      const uint64_t rtt = i < c.stand_in_acks ? kFalconRttStandIn : 50 * kMs;
      f.on_ack(FalconAck{.now_ns = t0 + static_cast<uint64_t>(i) * 10 * kMs,
                         .srtt_ns = rtt,
                         .min_rtt_ns = rtt,
                         .recv_clock_us = static_cast<uint32_t>(i) * 10'000});
      if (f.rate() != 800'000) ended_ms = static_cast<uint64_t>(i) * 10;
    }
    EXPECT_EQ(ended_ms, c.first_round_end_ms);
    EXPECT_DOUBLE_EQ(f.rate(), 1'600'000);
  }
}

TEST(FalconTest, ThreeFlatRoundsEndStartupWhateverTheLoss) {
  struct Case {
    const char* name;
    uint64_t bytes, acked, lost;
    std::vector<FalconPhase> phases;  // after each round
    double drain_rate, drain_gain;
  };
  using P = FalconPhase;
  const Case cases[] = {
      // The first round sets the best estimate; three more without 25 % growth end it.
      {"steady delivery", kBytesPerRound, 100, 0, {P::Startup, P::Startup, P::Startup, P::Drain},
       1'500'000, 0.75},
      {"steady delivery, 5 % loss", kBytesPerRound, 95, 5,
       {P::Startup, P::Startup, P::Startup, P::Drain}, 1'500'000, 0.75},
      // Without any estimate every round is flat; the rate is kept as it is.
      {"nothing delivered", 0, 0, 0, {P::Startup, P::Startup, P::Drain}, 500'000, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(auto_config(), nullptr);
    FalconScript s(f);
    s.start();
    for (size_t i = 0; i < c.phases.size(); ++i) {
      s.round(c.bytes, c.acked, c.lost);
      EXPECT_EQ(f.phase(), c.phases[i]) << "round " << i + 1;
    }
    EXPECT_NEAR(f.rate(), c.drain_rate, 1e-6);
    EXPECT_EQ(f.gain(), c.drain_gain);
    // No queue was built: the next round moves on at full gain.
    s.round(c.bytes, c.acked, c.lost);
    EXPECT_EQ(f.phase(), FalconPhase::Cruise);
    EXPECT_EQ(f.gain(), 1.0);
  }
}

TEST(FalconTest, StartupEndsOnAJumpInLoss) {
  struct Case {
    uint64_t third_lost;
    FalconPhase phase;
  };
  const Case cases[] = {
      {24, FalconPhase::Drain},   // 6 %: 5 points up, beyond 3 standard errors (3.9 points)
      {8, FalconPhase::Startup},  // 2 %: 1 point up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.third_lost);
    Falcon f(auto_config(), nullptr);
    FalconScript s(f);
    s.start();
    // Delivery doubles every round, so no round is flat.
    s.round(kBytesPerRound, 398, 2);      // 0.5 %
    s.round(2 * kBytesPerRound, 396, 4);  // 1 %: within chance of the round before
    ASSERT_EQ(f.phase(), FalconPhase::Startup);
    s.round(4 * kBytesPerRound, 400 - c.third_lost, c.third_lost);
    EXPECT_EQ(f.phase(), c.phase);
  }
}

// A fluid model of one lane through a bottleneck, ticking each millisecond: the lane
// sends at its pacing rate, the bottleneck serves `rate` wire bytes per second first
// come first served, and each way takes `one_way`; the receiver acks every tick and
// counts payload bytes (1472 of each 1500).
class FluidPath {
 public:
  FluidPath(Falcon& f, double rate, uint64_t one_way) : f_(f), rate_(rate), one_way_(one_way) {}

  void tick() {
    now_ += kMs;
    queue_.push_back(Chunk{now_, f_.pacing_rate() / 1e3});
    double budget = rate_ / 1e3;
    double served = 0;
    uint64_t last_sent = 0;
    while (!queue_.empty() && budget > 0) {
      Chunk& c = queue_.front();
      const double take = std::min(c.bytes, budget);
      c.bytes -= take;
      budget -= take;
      served += take;
      last_sent = c.sent_ns;
      if (c.bytes <= 0) queue_.pop_front();
    }
    if (served > 0) {
      received_ += served * 1472 / 1500;
      const uint64_t at_receiver = now_ + one_way_;
      acks_.push_back(Ack{at_receiver + one_way_, last_sent, at_receiver, received_, served});
    }
    while (!acks_.empty() && acks_.front().at_sender <= now_) {
      const Ack a = acks_.front();
      acks_.pop_front();
      const uint64_t rtt = a.at_sender - a.sent;
      min_rtt_ = std::min(min_rtt_, rtt);
      const uint64_t packets = static_cast<uint64_t>(a.bytes / 1500 + 0.5);
      f_.on_ack(FalconAck{.now_ns = now_,
                          .srtt_ns = rtt,
                          .min_rtt_ns = min_rtt_,
                          .largest_sent_ns = a.sent,
                          .newly_acked = packets,
                          .newly_lost = 0,
                          .recv_clock_us = static_cast<uint32_t>(a.at_receiver / 1000),
                          .bytes_received = static_cast<uint64_t>(a.received),
                          // The two ends' clocks differ by an unknown offset.
                          .min_clock_offset_us =
                              static_cast<uint32_t>((a.at_receiver - a.sent) / 1000 + 777'000),
                          .data_packets = static_cast<uint32_t>(packets)});
    }
  }

 private:
  struct Chunk {
    uint64_t sent_ns;
    double bytes;
  };
  struct Ack {
    uint64_t at_sender, sent, at_receiver;
    double received, bytes;
  };
  Falcon& f_;
  double rate_;
  uint64_t one_way_;
  uint64_t now_ = 1'000'000'000;
  uint64_t min_rtt_ = std::numeric_limits<uint64_t>::max();
  double received_ = 0;
  std::deque<Chunk> queue_;
  std::deque<Ack> acks_;
};

TEST(FalconTest, StartupFindsTheBottleneckAndDrainsItsQueue) {
  constexpr double kBottleneck = 12'500'000;  // wire bytes per second
  Falcon f(auto_config(), nullptr);
  FluidPath path(f, kBottleneck, 10 * kMs);
  int ticks = 0;
  for (; ticks < 10'000 && f.phase() == FalconPhase::Startup; ++ticks) path.tick();
  ASSERT_EQ(f.phase(), FalconPhase::Drain);
  EXPECT_NEAR(f.rate(), kBottleneck, 0.005 * kBottleneck);
  EXPECT_EQ(f.gain(), 0.75);
  // Three rounds above the bottleneck have built a queue.
  EXPECT_GT(f.queue_delay(), f.delay_target());
  for (; ticks < 20'000 && f.phase() == FalconPhase::Drain; ++ticks) path.tick();
  EXPECT_EQ(f.phase(), FalconPhase::Cruise);
  EXPECT_EQ(f.gain(), 1.0);
}

// --- Reactions between rounds ---------------------------------------------------------

// Feeds one controller an acknowledgement every millisecond, as the lane of a path
// would whose receiver sees `delivery` wire bytes per second and whose one-way delay
// is `owd_us` of the send time. The newest packet an ack covers was sent `sent_ago`
// before it arrives.
class AckFeed {
 public:
  struct Path {
    uint64_t srtt = kRtt;
    uint64_t min_rtt = kRtt;
    uint64_t sent_ago = 10 * kMs;
    double delivery = 1'500'000;
    uint64_t acked = 25, lost = 0;  // per ack: 500 packets a 20 ms round
    bool limited = false;           // the lane cannot keep its pacing
    std::function<int64_t(uint64_t sent_ns)> owd_us = [](uint64_t) { return 5'000; };
  };

  AckFeed(Falcon& f, Path path) : f_(f), path_(std::move(path)) {}

  Path& path() { return path_; }
  uint64_t now() const { return now_; }

  // One ack `dt` after the last; the receiver's clock moves as much.
  void ack_after(uint64_t dt) {
    now_ += dt;
    clock_us_ += static_cast<uint32_t>(dt / 1'000);
    payload_ += path_.delivery * static_cast<double>(dt) / 1e9 * 1472 / 1500;
    const uint64_t sent = now_ - path_.sent_ago;
    if (path_.limited) f_.set_limited();
    f_.on_ack(FalconAck{.now_ns = now_,
                        .srtt_ns = path_.srtt,
                        .min_rtt_ns = path_.min_rtt,
                        .largest_sent_ns = sent,
                        .newly_acked = path_.acked,
                        .newly_lost = path_.lost,
                        .recv_clock_us = clock_us_,
                        .bytes_received = static_cast<uint64_t>(payload_),
                        // An offset between the two ends' clocks that the controller
                        // never learns.
                        .min_clock_offset_us = static_cast<uint32_t>(path_.owd_us(sent) + 777'000),
                        .data_packets = 1});
  }
  // Acks every millisecond for `span`.
  void run_for(uint64_t span) {
    for (uint64_t t = 0; t < span; t += kMs) ack_after(kMs);
  }
  // Acks until `done` holds, for at most `limit`; whether it did.
  bool run_until(const std::function<bool()>& done, uint64_t limit = 5'000 * kMs) {
    for (uint64_t t = 0; t < limit && !done(); t += kMs) ack_after(kMs);
    return done();
  }

 private:
  Falcon& f_;
  Path path_;
  uint64_t now_ = 1'000'000'000;
  uint32_t clock_us_ = 123'456;
  double payload_ = 0;
};

// A lane that starts at the path's delivery rate: three rounds show no growth, Drain
// finds no queue, and it cruises at that rate.
FalconConfig cruising_config(double start_rate, RatePolicy policy = RatePolicy::Auto) {
  return FalconConfig{.expect_rate = {}, .max_rate = 1e9, .start_rate = start_rate, .policy = policy};
}
void run_to_cruise(Falcon& f, AckFeed& feed) {
  ASSERT_TRUE(feed.run_until([&] { return f.phase() == FalconPhase::Cruise; }));
}

// The delay a test scripts: flat at 5 ms; from send time `from` on, a queue that
// jumps by `jump_us`, grows at `slope` (seconds per second) for `rise` and then
// shrinks at `fall` until gone, over a standing queue of `step_us`.
struct DelayScript {
  uint64_t from = std::numeric_limits<uint64_t>::max();
  double slope = 0;
  uint64_t rise = std::numeric_limits<uint64_t>::max();
  double fall = 0;
  int64_t jump_us = 0;
  int64_t step_us = 0;

  int64_t operator()(uint64_t sent) const {
    if (sent <= from) return 5'000;
    const double t = static_cast<double>(sent - from);
    const double r = static_cast<double>(rise);
    const double q = static_cast<double>(jump_us) + slope * std::min(t, r) / 1'000 -
                     fall * std::max(t - r, 0.0) / 1'000;
    return 5'000 + step_us + static_cast<int64_t>(std::max(q, 0.0));
  }
};

TEST(FalconTest, StartupEndsEarlyOnAQueueOrASteepDelaySlope) {
  struct Case {
    const char* name;
    DelayScript delay;  // from the first ack of the test on
    bool exits;
    bool by_slope;
  };
  const Case cases[] = {
      // Beyond max(8 G, 20 ms) at the second look.
      {"queue of 25 ms", {.from = 0, .rise = 0, .jump_us = 25'000}, true, false},
      // Under max(2 G, 5 ms), and too small a step for a steep slope.
      {"queue of 4 ms", {.from = 0, .rise = 0, .jump_us = 4'000}, false, false},
      {"queue growing at 1.0", {.from = 0, .slope = 1.0}, true, true},
      {"queue growing at 0.2", {.from = 0, .slope = 0.2, .rise = 100 * kMs}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(cruising_config(1'500'000), nullptr);
    DelayScript delay;
    AckFeed feed(f, {.limited = true, .owd_us = [&](uint64_t sent) { return delay(sent); }});
    feed.run_for(30 * kMs);  // a round and a half: a delivery estimate, no exit yet
    ASSERT_EQ(f.phase(), FalconPhase::Startup);
    delay = c.delay;
    delay.from = feed.now() - feed.path().sent_ago;
    // Less than the two rounds more that would end Startup as flat.
    feed.run_until([&] { return f.phase() != FalconPhase::Startup; }, 25 * kMs);
    EXPECT_EQ(f.phase(), c.exits ? FalconPhase::Drain : FalconPhase::Startup);
    if (!c.exits) continue;
    EXPECT_EQ(f.gain(), 0.75);
    if (c.by_slope) {
      // The rate sent over the slope is what the bottleneck drains; it counts when
      // well below the delivery estimate, else the estimate does.
      EXPECT_GT(f.slope(), 0.25);
      EXPECT_LT(f.queue_delay(), 20'000);  // not yet the queue that exits at once
      const double e = 1'500'000 / (1 + f.slope());
      EXPECT_NEAR(f.rate(), e < 0.75 * 1'500'000 ? e : 1'500'000, 1e-3 * 1'500'000);
      EXPECT_NEAR(f.cruise_base(), f.rate(), 1e-6);
    } else {
      EXPECT_NEAR(f.rate(), 1'500'000, 1e-3 * 1'500'000);
    }
  }
}

TEST(FalconTest, RunningProbeKeepsItsGainUntilItIsJudged) {
  struct Case {
    const char* name;
    double slope;  // of the delay while the probe runs
    bool succeeds;
    FalconPhase phase;
  };
  const Case cases[] = {
      {"delay stays flat", 0, true, FalconPhase::Cruise},
      // The probe's own packets queue up: the path does not carry more.
      {"delay grows", 0.2, false, FalconPhase::Drain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(cruising_config(1'500'000), nullptr);
    DelayScript delay;
    AckFeed feed(f, {.owd_us = [&](uint64_t sent) { return delay(sent); }});
    run_to_cruise(f, feed);
    f.cut(feed.now(), 0.3);
    ASSERT_EQ(f.recover_rate(), 1'500'000);
    // Two rounds under a third of the target, then the probe for the rate before.
    ASSERT_TRUE(feed.run_until([&] { return f.probe_start_ns() != 0; }));
    const uint64_t start = f.probe_start_ns(), end = f.probe_end_ns();
    EXPECT_EQ(end - start, 50 * kMs);
    const double gain = f.gain();
    EXPECT_GE(gain, 1.15);
    EXPECT_LE(gain, 1.25);
    delay.from = start;
    delay.slope = c.slope;

    // Round ends pass while it runs; the probe keeps pacing above the rate.
    feed.run_for(end - feed.now() - kMs);
    EXPECT_EQ(f.probe_start_ns(), start);
    EXPECT_EQ(f.gain(), gain);
    feed.run_for(kMs);
    EXPECT_EQ(f.gain(), 1.0);

    double rate_before = 0;
    ASSERT_TRUE(feed.run_until(
        [&] {
          if (f.probe_start_ns() == 0) return true;
          rate_before = f.rate();
          return false;
        },
        100 * kMs));
    EXPECT_EQ(f.probes(), 1u);
    EXPECT_EQ(f.phase(), c.phase);
    if (c.succeeds) {
      // Cruise growth went on during the probe and has passed the rate it sought.
      ASSERT_GT(rate_before, 1'500'000);
      EXPECT_EQ(f.rate(), rate_before);
      EXPECT_EQ(f.recover_rate(), 0);
      EXPECT_EQ(f.probe_failures(), 0u);
    } else {
      // Sent at the probe's gain, the packets say nothing against the rate itself.
      EXPECT_EQ(f.rate(), rate_before);
      EXPECT_EQ(f.recover_rate(), 1'500'000);
      EXPECT_EQ(f.probe_failures(), 1u);
      EXPECT_EQ(f.probe_after_ns(), feed.now() + 30 * kRtt);
    }
  }
}

TEST(FalconTest, ReceiverPauseInCruiseCancelsTheProbeAndQuietsTheCuts) {
  struct Case {
    uint64_t pause;
    uint64_t quiet;  // the round less the queue, plus twice the gap; 1.5 s at most
  };
  const Case cases[] = {
      {50 * kMs, kRtt + 100 * kMs},
      {39 * kMs, 0},  // not a gap
      {1'000 * kMs, 1'500 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    Falcon f(cruising_config(1'500'000), nullptr);
    AckFeed feed(f, {});
    run_to_cruise(f, feed);
    f.cut(feed.now(), 0.3);
    ASSERT_TRUE(feed.run_until([&] { return f.probe_start_ns() != 0; }));
    const uint64_t stalls = f.stalls();

    feed.ack_after(c.pause);
    if (c.quiet == 0) {
      EXPECT_EQ(f.ack_gaps(), 0u);
      EXPECT_NE(f.probe_start_ns(), 0u);
      continue;
    }
    EXPECT_EQ(f.ack_gaps(), 1u);
    EXPECT_EQ(f.stalls(), stalls + 1);
    EXPECT_EQ(f.probe_start_ns(), 0u);
    EXPECT_EQ(f.gain(), 1.0);
    EXPECT_EQ(f.quiet_until_ns(), feed.now() + c.quiet);

    // Heavy loss while quiet counts for nothing; from the end of the quiet it cuts.
    feed.path().lost = 100;
    const uint64_t quiet_until = f.quiet_until_ns();
    while (feed.now() + kMs < quiet_until) {
      feed.ack_after(kMs);
      ASSERT_EQ(f.loss_streak(), 0u);
    }
    EXPECT_EQ(f.cuts_loss(), 0u);
    if (c.quiet < 500 * kMs) {
      EXPECT_TRUE(feed.run_until([&] { return f.cuts_loss() == 1; }, 100 * kMs));
    }
  }
}

TEST(FalconTest, FirstReceiverReadingOfZeroCountsForTheGapCheck) {
  struct Case {
    uint64_t second_after;
    uint64_t gaps;
  };
  const Case cases[] = {{50 * kMs, 1}, {40 * kMs, 1}, {39 * kMs, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_after);
    Falcon f(cruising_config(1'500'000), nullptr);
    AckFeed feed(f, {});
    // Drained before any ack: the first reading, unwrapped, is 0.
    f.enter_drain(feed.now());
    feed.ack_after(kMs);
    EXPECT_EQ(f.ack_gaps(), 0u);
    feed.ack_after(c.second_after);
    EXPECT_EQ(f.ack_gaps(), c.gaps);
  }
}

TEST(FalconTest, LearnCeilingNeedsTwoRatesWithinATenthAnd20Seconds) {
  struct Step {
    uint64_t at;
    double r;
    double ceiling, candidate;
  };
  constexpr uint64_t kS = 1'000 * kMs;
  const Step steps[] = {
      {1 * kS, 12'500'000, 0, 12'500'000},
      {2 * kS, 13'125'000, 13'125'000, 13'125'000},  // none before: the larger
      {3 * kS, 12'500'000, 12'812'500, 12'500'000},  // the mean
      {4 * kS, 15'000'000, 12'812'500, 15'000'000},  // more than 10 % away
      {5 * kS, 15'500'000, 14'156'250, 15'500'000},
      {26 * kS, 15'500'000, 14'156'250, 15'500'000},  // the candidate has expired
  };
  Falcon f(auto_config(), nullptr);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at / kS);
    f.learn_ceiling(s.at, s.r);
    EXPECT_DOUBLE_EQ(f.ceiling(), s.ceiling);
    EXPECT_DOUBLE_EQ(f.ceiling_candidate(), s.candidate);
    EXPECT_EQ(f.ceiling_until_ns(), s.at + 20 * kS);
  }
}

TEST(FalconTest, SlopeCutNeedsASteepSlopeAndHoldsWhenTheEstimateIsFarBelow) {
  struct Case {
    double slope;
    RatePolicy policy;
    uint64_t cuts_slope, holds;
  };
  const Case cases[] = {
      {0.04, RatePolicy::Auto, 0, 0},
      {0.04, RatePolicy::Background, 0, 0},
      {0.06, RatePolicy::Auto, 1, 0},
      // 0.98 / 1.3 of the rate is below 0.8 of it: hold instead of cutting so far.
      {0.3, RatePolicy::Auto, 0, 1},
      {0.3, RatePolicy::Background, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slope << " " << static_cast<int>(c.policy));
    Falcon f(cruising_config(1'500'000, c.policy), nullptr);
    DelayScript delay;
    // Startup without growth: what was paced at the start of the slope's span is the
    // rate, not a multiple of it.
    AckFeed feed(f, {.limited = true, .owd_us = [&](uint64_t sent) { return delay(sent); }});
    ASSERT_TRUE(feed.run_until([&] { return f.phase() == FalconPhase::Drain; }));
    feed.path().limited = false;
    // The queue grows from here on and the receiver gets clearly less than is sent;
    // Drain ends at its deadline a round later.
    const uint64_t drained_at = feed.now();
    delay.from = drained_at - feed.path().sent_ago;
    delay.slope = c.slope;
    feed.path().delivery = 0.8 * 1'500'000 / (1 + c.slope);
    feed.run_until([&] { return f.phase() == FalconPhase::Cruise; });
    // From 90 ms after the last cut the slope of the last 80 ms may cut; from 100 ms
    // the delay check would.
    feed.run_for(drained_at + 89 * kMs - feed.now());
    ASSERT_EQ(f.cuts_slope() + f.holds() + f.cuts_delay() + f.cuts_skipped(), 0u);
    const double rate = f.rate();
    feed.run_until([&] { return f.cuts_slope() + f.holds() != 0; },
                   drained_at + 99 * kMs - feed.now());
    EXPECT_NEAR(f.slope(), c.slope, 0.2 * c.slope);
    EXPECT_GT(f.slope_z(), 8);
    EXPECT_EQ(f.cuts_slope(), c.cuts_slope);
    EXPECT_EQ(f.holds(), c.holds);
    EXPECT_EQ(f.cuts_delay(), 0u);
    if (c.holds != 0) {
      EXPECT_EQ(f.rate(), rate);
      EXPECT_EQ(f.gain(), 0.7);
    }
    if (c.cuts_slope != 0) {
      // A tenth off what the path delivered, which is below the estimate.
      EXPECT_DOUBLE_EQ(f.last_beta(), 0.1);
      EXPECT_NEAR(f.rate(), 0.9 * feed.path().delivery, 0.001 * rate);
      EXPECT_NEAR(f.cut_target(), rate / (1 + c.slope), 0.01 * rate);
    }
  }
}

TEST(FalconTest, DelaySpikeThatDrainsQuicklyIsAPauseOfThePath) {
  struct Case {
    const char* name;
    bool cut_before;
    double fall;  // after a jump of 60 ms
    double rate;  // in the end, of the rate before
  };
  const Case cases[] = {
      // The path stalled for 60 ms: each later packet waited less.
      {"60 ms pause", false, 1.0, 1.0},
      // What the cut gave up comes back, to 97 % of the rate before it.
      {"60 ms pause after a cut", true, 1.0, 0.97},
      // A queue that takes 3 s to drain is no pause: the cut stands.
      {"queue for 3 s after a cut", true, 0.02, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(cruising_config(1'500'000), nullptr);
    DelayScript delay;
    // A lane that cannot pace faster, so that the rate stays put between rounds.
    AckFeed feed(f, {.limited = true, .owd_us = [&](uint64_t sent) { return delay(sent); }});
    run_to_cruise(f, feed);
    feed.run_for(200 * kMs);
    const double rate = f.rate();
    if (c.cut_before) f.cut(feed.now(), 0.3);
    const uint64_t stalls = f.stalls();
    delay = DelayScript{.from = feed.now() - feed.path().sent_ago, .rise = 0, .fall = c.fall,
                        .jump_us = 60'000};
    // The path delivers what it held back.
    feed.path().delivery = 1.02 * rate;
    uint64_t max_queue = 0;
    feed.run_until([&] {
      max_queue = std::max(max_queue, static_cast<uint64_t>(f.queue_delay()));
      return max_queue > 0 && f.queue_delay() < f.delay_target() / 3;
    });
    ASSERT_GE(max_queue, 40'000u);
    feed.run_for(50 * kMs);
    EXPECT_NEAR(f.rate(), c.rate * rate, 1e-6 * rate);
    EXPECT_EQ(f.cuts_delay() + f.cuts_slope() + f.cuts_loss(), 0u);
    if (c.rate == 0.97) {
      EXPECT_EQ(f.stalls(), stalls + 1);
      EXPECT_EQ(f.cut_target(), 0);
    }
    // The rate the path paused at is a candidate for the ceiling.
    if (c.rate != 0.7) {
      EXPECT_NEAR(f.ceiling_candidate(), rate, 1e-6 * rate);
    }
  }
}

TEST(FalconTest, DelayCheckHalvesTheRateInTheBackground) {
  struct Case {
    RatePolicy policy;
    double kept;  // of what the path delivered
  };
  const Case cases[] = {
      // (8 ms - 2.5 ms / 2) over 100 ms: a cut by 6.75 %.
      {RatePolicy::Auto, 1 - 0.0675},
      {RatePolicy::Background, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    Falcon f(cruising_config(1'500'000, c.policy), nullptr);
    DelayScript delay;
    AckFeed feed(f, {.limited = true, .owd_us = [&](uint64_t sent) { return delay(sent); }});
    ASSERT_TRUE(feed.run_until([&] { return f.phase() == FalconPhase::Drain; }));
    const uint64_t drained_at = feed.now();
    // A standing queue of 8 ms from here on, and a tenth less delivered than sent.
    delay = DelayScript{.from = drained_at - feed.path().sent_ago, .step_us = 8'000};
    feed.path().delivery = 0.9 * 1'500'000;
    feed.run_for(drained_at + 99 * kMs - feed.now());
    ASSERT_EQ(f.cuts_delay() + f.cuts_slope() + f.holds(), 0u);
    feed.run_for(kMs);
    EXPECT_EQ(f.cuts_delay(), 1u);
    EXPECT_EQ(f.holds(), 0u);
    EXPECT_NEAR(f.rate(), c.kept * feed.path().delivery, 1e-3 * feed.path().delivery);
  }
}

TEST(FalconTest, BackgroundStepsAQuarterAndNeverProbes) {
  struct Case {
    RatePolicy policy;
    uint64_t lanes;
    double step;  // 125,000 x max(0.25 x sqrt(total Mbit/s) / lanes, 0.5)
    uint32_t probes;
  };
  const Case cases[] = {
      {RatePolicy::Auto, 1, 125'000 * 0.25 * std::sqrt(12.0), 1},
      {RatePolicy::Auto, 2, 125'000 * 0.25 * std::sqrt(24.0) / 2, 1},
      {RatePolicy::Background, 1, 125'000 * 0.25 * std::sqrt(12.0) / 4, 0},
      {RatePolicy::Auto, 4, 125'000 * 0.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.policy) << " " << c.lanes);
    FalconConfig config = cruising_config(1'500'000, c.policy);
    config.lanes = c.lanes;
    Falcon f(config, nullptr);
    AckFeed feed(f, {});
    run_to_cruise(f, feed);
    const double rate = f.rate();
    feed.run_for(kRtt);
    EXPECT_NEAR(f.rate() - rate, c.step, 1e-6);

    f.cut(feed.now(), 0.3);
    feed.run_for(500 * kMs);
    EXPECT_EQ(f.probes(), c.probes);
  }
}

TEST(FalconTest, StandingQueueTheLaneCannotClearLeadsToCompete) {
  struct Case {
    RatePolicy policy;
    FalconPhase phase;
  };
  const Case cases[] = {
      {RatePolicy::Auto, FalconPhase::Compete},
      {RatePolicy::Background, FalconPhase::Cruise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    Falcon f(cruising_config(1'500'000, c.policy), nullptr);
    DelayScript delay;
    AckFeed feed(f, {.limited = true, .owd_us = [&](uint64_t sent) { return delay(sent); }});
    run_to_cruise(f, feed);
    feed.run_for(200 * kMs);
    // Another flow keeps 8 ms of queue and takes half the path.
    delay = DelayScript{.from = feed.now() - feed.path().sent_ago, .step_us = 8'000};
    feed.path().delivery = 750'000;
    feed.run_until([&] { return f.phase() != FalconPhase::Cruise; }, 3'000 * kMs);
    EXPECT_EQ(f.phase(), c.phase);
    EXPECT_EQ(f.compete_entries(), c.phase == FalconPhase::Compete ? 1u : 0u);
    EXPECT_GE(f.cuts_delay(), 1u);
  }
}

TEST(FalconTest, CompeteCubicConstantIsSharedByTheLanes) {
  struct Case {
    uint64_t lanes;
    double c;  // 0.4 / lanes
  };
  const Case cases[] = {{1, 0.4}, {2, 0.2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lanes);
    FalconConfig config = cruising_config(1'500'000);
    config.lanes = c.lanes;
    Falcon f(config, nullptr);
    DelayScript delay;
    AckFeed feed(f, {.limited = true, .owd_us = [&](uint64_t sent) { return delay(sent); }});
    run_to_cruise(f, feed);
    // A queue above a third of the target keeps Compete from ending by itself.
    delay = DelayScript{.from = feed.now() - feed.path().sent_ago, .step_us = 2'000};
    feed.run_for(50 * kMs);
    f.enter_compete(feed.now());
    ASSERT_EQ(f.phase(), FalconPhase::Compete);
    feed.path().lost = 1;
    ASSERT_TRUE(feed.run_until([&] { return f.cuts_loss() == 1; }, 100 * kMs));
    feed.path().lost = 0;
    const uint64_t epoch = feed.now();
    // 1.5 MB/s over a 20 ms round: a window of 20 packets.
    const double wmax = 20;
    EXPECT_NEAR(f.cubic_wmax(), wmax, 1e-9);
    EXPECT_NEAR(f.cubic_k(), std::cbrt(0.3 * wmax / c.c), 1e-9);
    EXPECT_NEAR(f.rate(), 0.7 * 1'500'000, 1e-3);
    // Back at the window of the cut after K, then C packets more a second later.
    const uint64_t k = static_cast<uint64_t>(f.cubic_k() * 1e9);
    feed.run_for(epoch + k - feed.now());
    EXPECT_NEAR(f.rate(), 1'500'000, 1'000);
    feed.run_for(1'000 * kMs);
    EXPECT_NEAR(f.rate(), (wmax + c.c) * 1500 / 0.02, 1'000);
    EXPECT_EQ(f.phase(), FalconPhase::Compete);
  }
}

TEST(FalconTest, ShortRoundsCarryIntoTheNextUntilTheyCount) {
  // A 1 ms path: each round of 1 ms holds 15 packets, too few to count alone.
  Falcon f(cruising_config(22'500'000), nullptr);
  AckFeed feed(f, {.srtt = kMs, .min_rtt = kMs, .sent_ago = kMs / 2, .delivery = 22'500'000,
                   .acked = 15, .limited = true});
  run_to_cruise(f, feed);
  feed.run_for(200 * kMs);
  // Clean rounds of 60 packets: no loss, two standard errors of 1/60 as margin.
  EXPECT_EQ(f.loss_round(), 0);
  EXPECT_NEAR(f.loss_base(), 2.0 / 60, 1e-9);

  // Overload: half the packets are lost, which the rounds now show.
  feed.path().acked = feed.path().lost = 10;
  EXPECT_TRUE(feed.run_until([&] { return f.cuts_loss() == 1; }, 20 * kMs));
  EXPECT_NEAR(f.loss_round(), 0.5, 1e-9);
}

TEST(FalconTest, OnAShortPathARoundEndsOnceItHoldsFiftyPackets) {
  struct Case {
    uint64_t rtt;
    uint64_t acked;  // per 1 ms ack
    int acks;        // to the first round end after the first ack
  };
  const Case cases[] = {
      {kMs, 15, 4},  // 60 packets after 4 ms: the update waits for them
      {kMs, 50, 2},  // a full round ends at its interval
      {kMs, 2, 11},  // a slow start waits 10 ms, not 25 ms, for its first doubling
      {kRtt, 1, 21},  // a slow lane on a longer path ends its round of 21 on time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rtt / kMs << " ms, " << c.acked << " a ms");
    Falcon f(cruising_config(1'000'000), nullptr);
    AckFeed feed(f, {.srtt = c.rtt, .min_rtt = c.rtt, .sent_ago = kMs / 2, .delivery = 1'000'000,
                     .acked = c.acked});
    const double start = f.rate();
    for (int i = 1; i < c.acks; ++i) feed.ack_after(kMs);
    EXPECT_EQ(f.rate(), start);
    // Startup doubles at the round end, and only there.
    feed.ack_after(kMs);
    EXPECT_EQ(f.rate(), 2 * start);
    EXPECT_EQ(f.phase(), FalconPhase::Startup);
  }
}

TEST(FalconTest, AShortPathCutsOnOneLossyRoundFromWhatGotThrough) {
  struct Case {
    const char* name;
    uint64_t rtt;
    uint64_t acked;  // per 1 ms ack
    double delivery;
    uint64_t cuts_after_one_round;
    bool from_delivered;  // else from the delivery over 1 - loss_base
  };
  const Case cases[] = {
      // Rounds of about 60 packets: their loss_base of 2/60 is margin, not loss.
      {"1 ms path", kMs, 15, 22'500'000, 1, true},
      {"20 ms path", kRtt, 5, 1'500'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(cruising_config(c.delivery), nullptr);
    AckFeed feed(f, {.srtt = c.rtt, .min_rtt = c.rtt, .sent_ago = kMs / 2, .delivery = c.delivery,
                     .acked = c.acked});
    run_to_cruise(f, feed);
    // Clean rounds let the rate grow above what the path delivers.
    feed.run_for(200 * kMs);
    ASSERT_EQ(f.cuts_loss(), 0u);
    ASSERT_GT(f.loss_base(), 0.01);

    // One round with loss, then clean ones.
    feed.path().acked = 0;
    feed.path().lost = c.acked;
    ASSERT_TRUE(feed.run_until([&] { return f.loss_round() > 0; }, 100 * kMs));
    feed.path().acked = c.acked;
    feed.path().lost = 0;
    feed.run_for(100 * kMs);
    EXPECT_EQ(f.cuts_loss(), c.cuts_after_one_round);

    feed.path().lost = c.acked;
    const double rate = f.rate();
    ASSERT_TRUE(feed.run_until([&] { return f.cuts_loss() > c.cuts_after_one_round; }, 200 * kMs));
    const double from = c.from_delivered ? c.delivery : c.delivery / (1 - f.loss_base());
    ASSERT_GT(rate, from);
    EXPECT_NEAR(f.rate(), (1 - f.last_beta()) * from, 1e-3 * c.delivery);
  }
}

TEST(FalconTest, HoldEndsAsAPauseOrCutsToWhatGotThrough) {
  struct Case {
    const char* name;
    double delivered;  // of the rate, while holding
    bool times_out;
    double rate;       // in the end, of the rate (g: the hold's gain)
    bool pause;
  };
  constexpr double g = -1;  // stands for the hold's gain
  const Case cases[] = {
      {"delivered as before", 1.0, false, 1.0, true},
      {"delivered 0.9 of it", 0.9, false, 1.0, true},
      {"delivered 0.8 of it", 0.8, false, 0.98 * 0.8, false},
      {"delivered less than paced", 0.5, false, g, false},
      {"timed out", 0.5, true, 0.98 * 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Falcon f(cruising_config(1'500'000), nullptr);
    DelayScript delay;
    AckFeed feed(f, {.limited = true, .owd_us = [&](uint64_t sent) { return delay(sent); }});
    run_to_cruise(f, feed);
    const double rate = f.rate();
    delay = DelayScript{.from = feed.now() - feed.path().sent_ago, .step_us = 8'000};
    feed.path().delivery = c.delivered * rate;
    feed.run_for(15 * kMs);
    ASSERT_GT(f.queue_delay(), f.delay_target());
    f.hold_start(feed.now(), 0.3);
    const double gain = f.gain();
    EXPECT_EQ(f.rate(), rate);
    EXPECT_GE(gain, 0.7);
    EXPECT_LE(gain, 0.85);
    feed.run_for(50 * kMs);
    ASSERT_TRUE(f.hold());
    if (!c.times_out) delay.step_us = 0;
    ASSERT_TRUE(feed.run_until([&] { return !f.hold(); }, 1'000 * kMs));
    const double expected = c.rate == g ? 0.98 * gain : c.rate;
    EXPECT_NEAR(f.rate(), expected * rate, 1e-3 * rate);
    EXPECT_EQ(f.cuts_slope(), c.pause ? 0u : 1u);
    EXPECT_EQ(f.stalls(), c.pause ? 1u : 0u);
    if (!c.pause) {
      EXPECT_NEAR(f.cut_target(), f.rate() / 0.98, 1e-3 * rate);
    }
  }
}

TEST(FalconTest, DelaySlopeFromKeptSumsMatchesAPlainFit) {
  // Jitter of up to 0.9 ms over a slow rise and fall, fed for 11 s so that the kept
  // sums start again from newer samples more than once.
  const auto owd = [](uint64_t sent) {
    const uint64_t ms = sent / kMs;
    const double wave = 4'000 * std::sin(static_cast<double>(ms) / 700);
    return static_cast<int64_t>(20'000 + wave) + static_cast<int64_t>((ms * 2'654'435'761u) % 900);
  };
  Falcon f(cruising_config(1'500'000), nullptr);
  AckFeed feed(f, {.limited = true, .owd_us = owd});
  std::vector<std::pair<uint64_t, int64_t>> fed;  // send time, one-way delay
  struct Span {
    uint64_t back, length;
  };
  const Span spans[] = {{80 * kMs, 80 * kMs}, {400 * kMs, 300 * kMs}, {1'500 * kMs, 1'500 * kMs}};
  size_t checked = 0;
  for (int i = 0; i < 11'000; ++i) {
    feed.ack_after(kMs);
    fed.emplace_back(feed.now() - feed.path().sent_ago, owd(feed.now() - feed.path().sent_ago));
    if (i < 2'000 || i % 997 != 996) continue;
    for (const Span& sp : spans) {
      const uint64_t to = fed.back().first - sp.back + sp.length;
      const uint64_t from = to - sp.length;
      // The plain two-pass fit of the same points.
      double n = 0, sx = 0, sy = 0;
      for (const auto& [t, y] : fed) {
        if (t < from || t > to) continue;
        n += 1;
        sx += static_cast<double>(t - from) / 1e9;
        sy += static_cast<double>(y) / 1e6;
      }
      double cxx = 0, cxy = 0, cyy = 0;
      for (const auto& [t, y] : fed) {
        if (t < from || t > to) continue;
        const double x = static_cast<double>(t - from) / 1e9 - sx / n;
        const double dy = static_cast<double>(y) / 1e6 - sy / n;
        cxx += x * x;
        cxy += x * dy;
        cyy += dy * dy;
      }
      const double slope = cxy / cxx;
      const double s2 = (cyy - slope * cxy) / (n - 2);
      const double std_error = std::sqrt(std::max(s2, 4e-10) / cxx);
      const std::optional<DelaySlope> kept = f.delay_slope(from, to, true);
      ASSERT_TRUE(kept.has_value()) << i;
      EXPECT_NEAR(kept->slope, slope, 1e-9 + 1e-7 * std::abs(slope)) << i;
      EXPECT_NEAR(kept->std_error, std_error, 1e-7 * std_error) << i;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 27u);
  // Too few points, or points over too little of the span.
  EXPECT_FALSE(f.delay_slope(feed.now() - 14 * kMs, feed.now() - 10 * kMs, true).has_value());
  EXPECT_TRUE(f.delay_slope(feed.now() - 15 * kMs, feed.now() - 10 * kMs, true).has_value());
  EXPECT_FALSE(f.delay_slope(feed.now() - 100 * kMs, feed.now() + 100 * kMs, true).has_value());
}

// --- Storage ----------------------------------------------------------------------------

TEST(FalconTest, WarmWindowsAllocateNothingPerAck) {
  for (const FalconPhase phase : {FalconPhase::Cruise, FalconPhase::Compete}) {
    SCOPED_TRACE(falcon_phase_name(phase));
    Falcon f(auto_config(), nullptr);
    FalconAck a{.srtt_ns = kRtt, .min_rtt_ns = kRtt, .newly_acked = 1, .data_packets = 1};
    uint64_t now = 1'000'000'000;
    const auto one_ack = [&](uint64_t i) {
      now += kMs;
      a.now_ns = now;
      a.largest_sent_ns = now - kRtt / 2;
      a.recv_clock_us += 1'000;
      a.bytes_received += 1'472;
      a.newly_lost = i % 97 == 0 ? 1 : 0;
      a.min_clock_offset_us = static_cast<uint32_t>(5'000 + (i * 37) % 900);
      f.on_ack(a);
    };
    // 12 s: every window has reached its limit, the 10 s of delay buckets too.
    uint64_t i = 0;
    for (; i < 12'000; ++i) one_ack(i);
    ASSERT_EQ(f.phase(), FalconPhase::Cruise);
    if (phase == FalconPhase::Compete) f.enter_compete(now);
    uint64_t allocations = 0;
    {
      test::AllocationCount counting;
      for (; i < 14'000; ++i) one_ack(i);
      allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(f.btl_bw(), 0);
    EXPECT_NE(f.slope_z(), 0);
  }
}

TEST(FalconTest, PhaseNames) {
  EXPECT_EQ(falcon_phase_name(FalconPhase::Startup), "Startup");
  EXPECT_EQ(falcon_phase_name(FalconPhase::Drain), "Drain");
  EXPECT_EQ(falcon_phase_name(FalconPhase::Cruise), "Cruise");
  EXPECT_EQ(falcon_phase_name(FalconPhase::Compete), "Compete");
  EXPECT_EQ(falcon_phase_name(FalconPhase::Fixed), "Fixed");
}

}  // namespace
}  // namespace tarlume
