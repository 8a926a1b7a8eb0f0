/*
 * Simulates one bottleneck link shared by Falcon and cubic flows, event by event and without
 * waiting in real time; the Falcon lanes use the engine's own controller, loss recovery and
 * acknowledgement code. Sim sorts the planned events in advance, and run() jumps to whichever
 * event, link action or timer is due next. A packet passes from its sender through the link's
 * queue and, after the delay, to the receiver, whose acknowledgement returns with the same delay
 * but without queueing or loss. Ticks copy the running totals into each flow's result, from which
 * the SimFlowResult methods answer once the run has ended.
 */
#include "tests/support/bottleneck_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <utility>

#include "base/ring.h"
#include "base/stderr_write.h"
#include "engine/net/bits.h"
#include "engine/net/ranges.h"
#include "engine/sender/loss_recovery.h"
#include "engine/sender/send_control.h"
#include "engine/sender/send_group.h"
#include "engine/sender/send_lane.h"

namespace tarlume::test {
namespace {

// Marks a timer that is off or a link that is idle. As the largest value it can't win the search
// for the next event.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// The datagram of a full data packet (header, fields, block, tag), as the receiver
// counts it, and the lane's datagram size that bounds an acknowledgement.
constexpr uint64_t kDatagramLen = kSimBlockBytes + kDataPacketOverhead;
constexpr uint64_t kDatagramSize = kSimWireBytes - (kDataWireOverhead - kDataPacketOverhead);
// gso_in_use_for(64, 1424, 64): the batch limit of a lane with offload.
constexpr uint64_t kBatchMax = 44;
constexpr uint64_t kAckTimerNs = 5'000'000;
constexpr uint64_t kAckGapTimerNs = 1'000'000;
// Queueing delays are counted in 0.1 ms buckets up to 2 s.
constexpr uint64_t kHistBucketNs = 100'000;
// 2 s hold 20,000 buckets of 0.1 ms; the extra last one takes all longer waits.
constexpr size_t kHistBuckets = 20'001;
// The cubic flow: its payload per packet (TCP and IP headers with timestamps taken off).
constexpr uint64_t kCubicPayload = kSimWireBytes - 52;
constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;
constexpr uint64_t kCubicMinRtoNs = 200'000'000;

struct Packet {
  uint64_t at_ns = 0;      // when it reaches the receiver
  uint64_t queued_ns = 0;  // when it joined the queue
  uint64_t number = 0;     // packet number, or the cubic flow's sequence number
  uint64_t block = 0;
  uint32_t send_clock_us = 0;
  uint16_t flow = 0;  // Falcon flows first, then the cubic ones
  uint16_t lane = 0;
};

// A cubic acknowledgement uses only seq. A Falcon one carries the encoded frame in the first len
// bytes of payload.
struct AckMsg {
  uint64_t at_ns = 0;
  uint16_t flow = 0;
  uint16_t lane = 0;
  uint16_t len = 0;
  uint64_t seq = 0;  // a cubic flow's acknowledged packet
  std::array<uint8_t, kDatagramSize> payload{};
};

// Running totals that only grow, so the difference between two ticks gives the figures of the time
// between them. queued and queue_ns cover all packets that began service, but hist only those of
// the scenario's statistics window.
struct FlowCounters {
  uint64_t delivered = 0, sent = 0, lost = 0, dropped = 0, queued = 0;
  double queue_ns = 0;
  std::vector<uint64_t> hist = std::vector<uint64_t>(kHistBuckets, 0);
};

// Both ends of one lane, which live on three time scales: next_send_ns and the recovery state
// follow the sender's clock, the acknowledgement counters the receiver's, and wake and ack_timer
// the run time that run() compares.
struct Lane {
  Lane(const FalconConfig& config, std::shared_ptr<const std::atomic<uint64_t>> cap)
      : controller(config, std::move(cap)) {
    ack.ranges.reserve(kAckMaxRanges);
  }

  Falcon controller;
  LossRecovery rec;
  AckFrame ack;
  std::optional<uint32_t> last_recv_clock;
  uint64_t next_pn = 0;
  uint64_t next_send_ns = 0;  // sender clock
  uint64_t wake = kNever;     // run time of the next turn
  uint64_t sent = 0;
  // The receiving end.
  AckRanges ranges;
  AckCounters counters;
  uint64_t ack_timer = kNever;  // run time
  uint16_t flow = 0, index = 0;
  SimLaneResult out;
};

// Members are initialised in the order of their declaration, so lanes_n must stay above config,
// group and credit, which are built from it. A scenario with 0 lanes gets one.
struct FalconState {
  FalconState(const SimFalconFlow& s, uint16_t flow, uint64_t blocks)
      : setup(s),
        lanes_n(std::max<uint64_t>(s.lanes, 1)),
        config(falcon_config_per_lane(s.controller, lanes_n)),
        cap(std::make_shared<std::atomic<uint64_t>>(s.rate_cap)),
        group(lanes_n, kSimBlockBytes, blocks * kSimBlockBytes),
        credit(kSimBlockBytes, lanes_n) {
    // The receive credit never stops these senders.
    group.credit.store(kNever);
    group.accepted.store(true);
    received.reserve(group.block_count);
    for (uint64_t i = 0; i < lanes_n; ++i) {
      lanes.push_back(std::make_unique<Lane>(config, cap));
      lanes.back()->flow = flow;
      lanes.back()->index = static_cast<uint16_t>(i);
    }
  }

  const SimFalconFlow& setup;
  const uint64_t lanes_n;
  const FalconConfig config;
  const std::shared_ptr<std::atomic<uint64_t>> cap;
  SendLaneGroup group;
  ReceiveCredit credit;
  BlockBitmap received;
  std::vector<std::unique_ptr<Lane>> lanes;
  // The next block never sent before, shared by all lanes of the flow. Since each fresh block
  // raises it by one, packets sent minus next_block is the number of retransmissions.
  uint64_t next_block = 0;
  bool started = false, stopped = false;
  bool receiver_paused = false;
  Ring<Packet> held{1024};  // packets waiting for a paused receiver
  FlowCounters counts;
  SimFlowResult out;
};

enum class CubicState : uint8_t { InFlight, Acked, Lost };

struct CubicSent {
  uint64_t sent_ns = 0;
  CubicState state = CubicState::InFlight;
};

// A sender that counts in packets, not bytes. A lost packet isn't sent again under its number: new
// packets take new sequence numbers, as only the load on the link matters here. inflight equals
// the number of outstanding entries in state InFlight.
struct CubicFlow {
  CubicFlow(const SimCubicFlow& s, uint16_t f) : setup(s), flow(f) {}

  const SimCubicFlow& setup;
  const uint16_t flow;  // among all flows
  bool active = false;
  Ring<CubicSent> outstanding{4096};  // entry i is sequence base_seq + i
  uint64_t base_seq = 0, next_seq = 0;
  std::optional<uint64_t> highest_acked;
  uint64_t inflight = 0;
  double cwnd = 10, ssthresh = std::numeric_limits<double>::infinity();
  double w_max = 0, k = 0;
  std::optional<uint64_t> epoch;
  uint64_t recovery_end = 0;  // losses of packets below it belong to the last reduction
  uint64_t srtt = 0, rttvar = 0;
  bool rtt_valid = false;
  uint32_t backoff = 0;
  uint64_t rto_timer = kNever;
  FlowCounters counts;
  SimFlowResult out;
};

enum class Ev : uint8_t {
  Tick, Cap, RecvPauseStart, RecvPauseEnd, LinkPauseStart, LinkPauseEnd,
  FalconStart, FalconStop, CubicStart, CubicStop,
};

struct Scheduled {
  uint64_t at_ns;
  Ev kind;
  uint32_t flow;
  uint64_t value;
};

// The wait runs from joining the queue to the start of service, without the service itself. A wait
// of 250,000 ns goes to bucket 2.
void note_queue(FlowCounters& c, uint64_t waited_ns, bool in_stats) {
  ++c.queued;
  c.queue_ns += static_cast<double>(waited_ns);
  if (in_stats) ++c.hist[std::min<uint64_t>(waited_ns / kHistBucketNs, kHistBuckets - 1)];
}

// Gives the middle of the bucket where the running count reaches half of the total, so it is exact
// to half a bucket. Counts of 1, 1 and 2 reach 2 of 4 in bucket 1, which gives 0.15 ms; an empty
// histogram gives 0.
double hist_median_ms(const std::vector<uint64_t>& hist) {
  uint64_t total = 0;
  for (const uint64_t n : hist) total += n;
  if (total == 0) return 0;
  uint64_t seen = 0;
  for (size_t i = 0; i < hist.size(); ++i) {
    seen += hist[i];
    if (2 * seen >= total) return (static_cast<double>(i) + 0.5) * static_cast<double>(kHistBucketNs) / 1e6;
  }
  return 0;
}

class Sim {
 public:
  explicit Sim(const SimScenario& s) : s_(s), rng_(s.seed) {
    const double link_pps = s.link.rate_bps / 8 / static_cast<double>(kSimWireBytes);
    // Fresh blocks sent stay below what the link delivers plus the windows.
    const uint64_t blocks =
        static_cast<uint64_t>(link_pps * static_cast<double>(s.duration_ns) / 1e9 * 1.25) + 200'000;
    // All packets have one size, so one service time does for every one of them. As an example,
    // 1500 bytes at 12 Mbit/s would take 1,000,000 ns.
    service_ns_ = static_cast<uint64_t>(std::llround(static_cast<double>(kSimWireBytes) * 8e9 / s.link.rate_bps));
    // All Falcon flows must exist before the first cubic one, whose number continues from theirs;
    // arrive() and counters_of() tell the kinds apart by that border. schedule() comes last
    // because it walks the finished lanes.
    for (const SimFalconFlow& f : s.falcon) {
      falcon_.push_back(std::make_unique<FalconState>(f, static_cast<uint16_t>(falcon_.size()), blocks));
    }
    for (const SimCubicFlow& c : s.cubic) {
      cubic_.push_back(std::make_unique<CubicFlow>(c, static_cast<uint16_t>(falcon_.size() + cubic_.size())));
    }
    schedule();
  }

  SimResult run() {
    for (;;) {
      // The first source due wins; sources at the same time go in this fixed order.
      uint64_t t = kNever;
      int which = -1;
      size_t index = 0;
      auto consider = [&](uint64_t at, int kind, size_t i) {
        // Strictly less, so at equal times the source considered first keeps its place, and which
        // stays at -1 when everything stands at kNever.
        if (at < t) {
          t = at;
          which = kind;
          index = i;
        }
      };
      if (next_scheduled_ < scheduled_.size()) consider(scheduled_[next_scheduled_].at_ns, 0, 0);
      consider(link_busy_until_, 1, 0);
      // Looking at the front is enough: entries join both rings at the current time plus a
      // constant delay, so they are already in order of arrival.
      if (!forward_.empty()) consider(forward_.front().at_ns, 2, 0);
      if (!reverse_.empty()) consider(reverse_.front().at_ns, 3, 0);
      for (size_t i = 0; i < lane_refs_.size(); ++i) {
        consider(lane_refs_[i].second->ack_timer, 4, i);
        consider(lane_refs_[i].second->wake, 5, i);
      }
      for (size_t i = 0; i < cubic_.size(); ++i) consider(cubic_[i]->rto_timer, 6, i);
      // An event exactly at the end still runs, which the closing tick depends on.
      if (which < 0 || t > s_.duration_ns) break;
      // Handlers must not set a timer before now_, or time would run backwards here; the lane
      // timers are clamped for this reason.
      now_ = t;
      ++result_.events;
      switch (which) {
        case 0: on_scheduled(scheduled_[next_scheduled_++]); break;
        case 1: link_done(); break;
        case 2: arrive(forward_.pop_front()); break;
        case 3: ack_arrives(); break;
        case 4: receiver_timer(*lane_refs_[index].first, *lane_refs_[index].second); break;
        case 5: lane_turn(*lane_refs_[index].first, *lane_refs_[index].second); break;
        case 6: cubic_timeout(*cubic_[index]); break;
      }
    }
    return finish();
  }

 private:
  // Each end reads run time plus a start of its own, so the two clocks can lie any constant apart.
  uint64_t sender_clock(uint64_t t) const { return s_.sender_clock_start_ns + t; }
  uint64_t receiver_clock(uint64_t t) const { return s_.receiver_clock_start_ns + t; }

  void schedule() {
    auto add = [&](uint64_t at, Ev kind, size_t flow, uint64_t value = 0) {
      scheduled_.push_back(Scheduled{at, kind, static_cast<uint32_t>(flow), value});
    };
    // Ticks start at 0, and one more falls exactly on the end: 1000 ns in steps of 300 give 0,
    // 300, 600, 900 and 1000. tick_ns must be above 0 for the loop to end.
    for (uint64_t t = 0; t < s_.duration_ns; t += s_.tick_ns) add(t, Ev::Tick, 0);
    add(s_.duration_ns, Ev::Tick, 0);
    for (const SimPause& p : s_.link.pauses) {
      add(p.at_ns, Ev::LinkPauseStart, 0);
      add(p.at_ns + p.length_ns, Ev::LinkPauseEnd, 0);
    }
    for (size_t i = 0; i < s_.falcon.size(); ++i) {
      const SimFalconFlow& f = s_.falcon[i];
      add(f.start_ns, Ev::FalconStart, i);
      if (f.stop_ns) add(*f.stop_ns, Ev::FalconStop, i);
      for (const SimCapChange& c : f.cap_changes) add(c.at_ns, Ev::Cap, i, c.value);
      for (const SimPause& p : f.receiver_pauses) {
        add(p.at_ns, Ev::RecvPauseStart, i);
        add(p.at_ns + p.length_ns, Ev::RecvPauseEnd, i);
      }
      for (const std::unique_ptr<Lane>& lane : falcon_[i]->lanes) lane_refs_.emplace_back(falcon_[i].get(), lane.get());
    }
    for (size_t i = 0; i < s_.cubic.size(); ++i) {
      add(s_.cubic[i].start_ns, Ev::CubicStart, i);
      if (s_.cubic[i].stop_ns) add(*s_.cubic[i].stop_ns, Ev::CubicStop, i);
    }
    // Ticks last among equals, so that a tick sees what happened at its moment.
    std::stable_sort(scheduled_.begin(), scheduled_.end(), [](const Scheduled& a, const Scheduled& b) {
      // The stable sort leaves other events of equal time in the order they were added, the link's
      // pauses ahead of the flows' events.
      if (a.at_ns != b.at_ns) return a.at_ns < b.at_ns;
      return (a.kind == Ev::Tick ? 1 : 0) < (b.kind == Ev::Tick ? 1 : 0);
    });
  }

  void on_scheduled(const Scheduled& e) {
    switch (e.kind) {
      case Ev::Tick: tick(); break;
      // The controllers hold the same atomic, so the new cap reaches all lanes of the flow at
      // once.
      case Ev::Cap: falcon_[e.flow]->cap->store(e.value); break;
      case Ev::RecvPauseStart: {
        FalconState& f = *falcon_[e.flow];
        // A paused receiver neither takes packets nor acknowledges: arrive() puts packets aside
        // and the timers are off.
        f.receiver_paused = true;
        for (const std::unique_ptr<Lane>& lane : f.lanes) lane->ack_timer = kNever;
        break;
      }
      case Ev::RecvPauseEnd: {
        FalconState& f = *falcon_[e.flow];
        // Held packets are replayed in their order but with the clock of this moment, so the
        // sender sees the pause as delay and not as loss.
        f.receiver_paused = false;
        while (!f.held.empty()) receive(f, f.held.pop_front());
        // Also covers lanes that held nothing but still owe an acknowledgement from before the
        // pause.
        for (const std::unique_ptr<Lane>& lane : f.lanes) arm_ack_timer(*lane);
        break;
      }
      // A packet already in service still goes out; link_done() then starts no other.
      case Ev::LinkPauseStart: link_paused_ = true; break;
      case Ev::LinkPauseEnd:
        link_paused_ = false;
        // If the packet from before the pause is still in service, link_done() carries on with the
        // queue. Starting here as well would serve two at once.
        if (link_busy_until_ == kNever && !queue_.empty()) start_service();
        break;
      case Ev::FalconStart: {
        FalconState& f = *falcon_[e.flow];
        f.started = true;
        for (const std::unique_ptr<Lane>& lane : f.lanes) {
          // The lane's times begin at the flow's start. Left at zero, a flow that starts late
          // would seem to have waited all that time for an acknowledgement.
          lane->next_send_ns = sender_clock(now_);
          lane->rec.last_ack_ns = lane->rec.last_acked_ns = sender_clock(now_);
          lane->counters.last_ack_ns = receiver_clock(now_);
          lane->out.phases.push_back(SimPhaseChange{now_, lane->controller.phase()});
          lane->wake = now_;
        }
        break;
      }
      case Ev::FalconStop: {
        FalconState& f = *falcon_[e.flow];
        // The lanes send nothing more, but packets on their way still arrive and their
        // acknowledgements are still taken.
        f.stopped = true;
        for (const std::unique_ptr<Lane>& lane : f.lanes) lane->wake = kNever;
        break;
      }
      case Ev::CubicStart:
        cubic_[e.flow]->active = true;
        cubic_send(*cubic_[e.flow]);
        break;
      case Ev::CubicStop: cubic_[e.flow]->active = false; break;
    }
  }

  // --- The link ------------------------------------------------------------------

  double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  void enqueue(const Packet& p, FlowCounters& c) {
    ++c.sent;
    // A number is drawn only on a lossy link, so a scenario without loss uses none of the random
    // sequence.
    if (s_.link.loss > 0 && uniform() < s_.link.loss) {
      ++c.dropped;
      ++result_.entry_drops;
      return;
    }
    // The packet in service still counts, as its bytes leave the queue in link_done(). A buffer of
    // three packets thus holds one in service and two waiting; what doesn't fit is dropped at the
    // tail.
    if (queue_bytes_ + kSimWireBytes > s_.link.buffer_bytes) {
      ++c.dropped;
      ++result_.overflow_drops;
      return;
    }
    queue_.push_back(p);
    queue_.back().queued_ns = now_;
    queue_bytes_ += kSimWireBytes;
    if (link_busy_until_ == kNever && !link_paused_) start_service();
  }

  FlowCounters& counters_of(uint16_t flow) {
    return flow < falcon_.size() ? falcon_[flow]->counts : cubic_[flow - falcon_.size()]->counts;
  }

  // Needs a waiting packet and an idle link. The packet stays at the front until link_done(). The
  // statistics window goes by the time it joined, with the start included and the end not.
  void start_service() {
    const Packet& p = queue_.front();
    const bool in_stats = p.queued_ns >= s_.stats_from_ns && (!s_.stats_to_ns || p.queued_ns < *s_.stats_to_ns);
    note_queue(counters_of(p.flow), now_ - p.queued_ns, in_stats);
    link_busy_until_ = now_ + service_ns_;
  }

  void link_done() {
    Packet p = queue_.pop_front();
    queue_bytes_ -= kSimWireBytes;
    p.at_ns = now_ + s_.link.delay_ns;
    forward_.push_back(p);
    // Must come before start_service(), which sets the next end of service; the other way round
    // would erase it.
    link_busy_until_ = kNever;
    if (!queue_.empty() && !link_paused_) start_service();
  }

  void arrive(const Packet& p) {
    if (p.flow >= falcon_.size()) {
      // Each cubic packet is acknowledged on arrival, with no delayed acknowledgements.
      CubicFlow& c = *cubic_[p.flow - falcon_.size()];
      c.counts.delivered += kCubicPayload;
      AckMsg& a = push_ack(p.flow, 0);
      a.seq = p.number;
      return;
    }
    FalconState& f = *falcon_[p.flow];
    if (f.receiver_paused) {
      f.held.push_back(p);
      return;
    }
    receive(f, p);
  }

  // Returns the new entry to be filled in place, which callers do before the ring changes again. A
  // Falcon entry needs its len set, or it arrives as an empty frame.
  AckMsg& push_ack(uint16_t flow, uint16_t lane) {
    reverse_.push_back(AckMsg{});
    AckMsg& a = reverse_.back();
    a.at_ns = now_ + s_.link.delay_ns;
    a.flow = flow;
    a.lane = lane;
    return a;
  }

  void ack_arrives() {
    const AckMsg a = reverse_.pop_front();
    if (a.flow >= falcon_.size()) {
      cubic_ack(*cubic_[a.flow - falcon_.size()], a.seq);
      return;
    }
    FalconState& f = *falcon_[a.flow];
    Lane& lane = *f.lanes[a.lane];
    take_ack(f, lane, std::span<const uint8_t>(a.payload.data(), a.len));
    // A fresh acknowledgement may have opened the window or shown a loss, so the lane gets its
    // turn now and not at its next wake.
    if (!f.stopped) lane_turn(f, lane);
  }

  // --- The receiving end of a Falcon lane -----------------------------------------

  // One datagram as its own batch: record, count, then the after-batch and
  // housekeeping rules of the receive loop.
  void receive(FalconState& f, const Packet& p) {
    Lane& lane = *f.lanes[p.lane];
    const uint64_t rnow = receiver_clock(now_);
    const Recorded recorded = record_packet(lane.ranges, p.number);
    // A packet number seen before counts for nothing, neither as data nor towards the next
    // acknowledgement.
    if (!recorded.fresh) return;
    ack_note_packet(lane.counters, recorded, rnow);
    // Both clocks go in as 32-bit microseconds, which wrap after about 71.6 minutes.
    ack_note_data(lane.counters, static_cast<uint32_t>(rnow / 1000), p.send_clock_us, kDatagramLen);
    // A block counts once: a retransmission carries a new packet number and passes the check
    // above, but its bit may already be set.
    if (f.received.set(p.block)) f.counts.delivered += kSimBlockBytes;
    if (lane.counters.data_since_ack >= kAckEveryData) send_ack(f, lane);
    housekeeping(f, lane);
  }

  void housekeeping(FalconState& f, Lane& lane) {
    const uint64_t rnow = receiver_clock(now_);
    const bool grew =
        ack_credit_grew(receive_credit_estimate(f.credit, f.counts.delivered, rnow), lane.counters.last_max_data);
    if (ack_due(lane.counters, grew, rnow)) send_ack(f, lane);
    arm_ack_timer(lane);
  }

  void receiver_timer(FalconState& f, Lane& lane) {
    // The timer that fired is cleared first; housekeeping() sets the next one if packets remain
    // unacknowledged.
    lane.ack_timer = kNever;
    housekeeping(f, lane);
  }

  // The receive loop's bounded wait: a timed acknowledgement is never late.
  void arm_ack_timer(Lane& lane) {
    const AckCounters& c = lane.counters;
    if (c.packets_since_ack == 0) {
      lane.ack_timer = kNever;
      return;
    }
    // The last acknowledgement is on the receiver's clock, so its start is taken off to get run
    // time. One sent at 100 ms makes the next due at 105 ms, or at 101 ms after a gap.
    const uint64_t due = c.last_ack_ns + (c.gap_seen ? kAckGapTimerNs : kAckTimerNs) - s_.receiver_clock_start_ns;
    // After a receiver's pause the due time may already have passed.
    lane.ack_timer = std::max(due, now_);
  }

  void send_ack(FalconState& f, Lane& lane) {
    (void)ack_write(lane.ranges, lane.counters, f.credit, f.counts.delivered, receiver_clock(now_), kDatagramSize,
                    [&](std::span<const uint8_t> payload) -> Status {
                      // The engine's writer decides what goes into the frame; this callback stands
                      // for the socket and puts the bytes on the way back.
                      AckMsg& a = push_ack(lane.flow, lane.index);
                      a.len = static_cast<uint16_t>(std::min(payload.size(), a.payload.size()));
                      std::copy_n(payload.data(), a.len, a.payload.data());
                      return {};
                    });
  }

  // --- The sending end of a Falcon lane --------------------------------------------

  // The bounds of the lane's clamp, from its configuration and the cap in force.
  void note_rate(const FalconState& f, Lane& lane, double rate) {
    const double floor = std::max(f.config.min_rate, 62'500.0);
    double ceiling = f.config.max_rate;
    // A cap of 0 means none. The cap is for the whole flow: 10,000,000 bytes/s over 4 lanes allow
    // 2,500,000 each.
    if (const uint64_t cap = f.cap->load(); cap != 0) {
      ceiling = std::min(ceiling, static_cast<double>(cap) / static_cast<double>(f.lanes_n));
    }
    // A cap below the floor wins: with 40,000 bytes/s on one lane both bounds become 40,000.
    const double low = std::min(floor, ceiling);
    SimLaneResult& out = lane.out;
    // The tiny margin keeps rounding in the controller's arithmetic from counting as a breach.
    if (!std::isfinite(rate) || rate > ceiling * (1 + 1e-12) || rate < low * (1 - 1e-12)) ++out.rates_out_of_bounds;
    // A maximum of 0 marks that no rate has been noted yet; without this test the minimum would
    // stay at its starting value.
    if (out.max_pacing_rate == 0 || rate < out.min_pacing_rate) out.min_pacing_rate = rate;
    out.max_pacing_rate = std::max(out.max_pacing_rate, rate);
  }

  // As the lane loop takes an acknowledgement and feeds its controller.
  void take_ack(FalconState& f, Lane& lane, std::span<const uint8_t> payload) {
    const uint64_t now = sender_clock(now_);
    if (!ack_frame_read(payload, lane.ack).ok()) {
      ++lane.out.rejected_acks;
      return;
    }
    const AckFields& fields = lane.ack.fields;
    // An acknowledgement of a packet number not yet sent is ignored.
    if (fields.largest >= lane.next_pn) return;
    const AckApplied applied = apply_ack(lane.rec, f.group, lane.ack, now);
    const std::optional<FalconAck> ack = falcon_ack_for(lane.last_recv_clock, lane.rec, applied, fields, now);
    if (!ack) return;
    lane.controller.on_ack(*ack);

    SimLaneResult& out = lane.out;
    if (out.acks.empty()) out.first_ack_ns = now_;
    const double rate = lane.controller.pacing_rate();
    const FalconPhase phase = lane.controller.phase();
    out.acks.push_back(SimAckPoint{now_, rate, phase});
    // Only changes are recorded, in order of time, which phase_at() relies on.
    if (out.phases.empty() || out.phases.back().phase != phase) out.phases.push_back(SimPhaseChange{now_, phase});
    note_rate(f, lane, rate);
  }

  // One turn of the lane loop after its intake: the timers, the batches, the limited
  // flag, and the time of the next turn.
  void lane_turn(FalconState& f, Lane& lane) {
    lane.wake = kNever;
    if (!f.started || f.stopped) return;
    LossRecovery& rec = lane.rec;
    const uint64_t now = sender_clock(now_);
    if (rec.inflight_bytes > 0) {
      // The probe timeout is looked at before the losses, with both reading the same moment.
      // Losses can be judged only once something has been acknowledged.
      if (const std::optional<uint64_t> pto = pto_deadline(rec); pto && now >= *pto) on_pto(rec, f.group, now);
      if (rec.largest_acked) lane.controller.add_lost(detect_losses(rec, f.group, now));
    }
    if (rec.blocked && !rec.retransmit_queue.empty()) rec.blocked = false;
    if (!rec.blocked) send_batches(f, lane, now);
    if (rec.blocked) lane.controller.set_limited();
    uint64_t deadline = now + kSendMaxWaitNs;
    // A blocked lane leaves its pacing time out. That time may already have come, and run() would
    // then turn the lane at the same moment without end.
    if (!rec.blocked) deadline = std::min(deadline, lane.next_send_ns);
    if (rec.inflight_bytes > 0) {
      if (const std::optional<uint64_t> pto = pto_deadline(rec)) deadline = std::min(deadline, *pto);
    }
    lane.wake = std::max(deadline, now) - s_.sender_clock_start_ns;
  }

  void send_batches(FalconState& f, Lane& lane, uint64_t now) {
    LossRecovery& rec = lane.rec;
    SendLaneGroup& g = f.group;
    for (int batch = 0; batch < kBatchesPerTurn && !rec.blocked; ++batch) {
      // Within one turn, batches follow until the pacing time lies ahead, so a lane that woke late
      // can catch up by several.
      if (now < lane.next_send_ns) break;
      const double rate = lane.controller.pacing_rate();
      note_rate(f, lane, rate);
      const uint64_t n = batch_packets(rate, kSimBlockBytes, kBatchMax);
      const uint64_t cwnd = send_window(rec, lane.controller.btl_bw(), rate);
      const uint32_t send_clock_us = static_cast<uint32_t>(now / 1000);
      bool window_full = false;
      uint64_t packets = 0;
      uint64_t batch_wire = 0;
      while (packets < n) {
        bool resend = false;
        uint64_t block = 0;
        while (!rec.retransmit_queue.empty()) {
          const uint64_t b = rec.retransmit_queue.top();
          // Blocks acknowledged since they were queued are thrown away here. The first one still
          // needed is only looked at: it leaves the queue after the window check, so a full window
          // doesn't lose it.
          if (!g.acked.test(b)) {
            block = b;
            resend = true;
            break;
          }
          rec.retransmit_queue.pop();
          rec.queued.clear(b);
        }
        if (!resend) {
          if (f.next_block >= g.block_count) {
            rec.blocked = true;
            break;
          }
          block = f.next_block;
        }
        if (rec.inflight_bytes + kSimWireBytes > cwnd) {
          // Beyond the window, a packet may go only as a probe, and each uses up one of those
          // granted.
          if (rec.probes == 0) {
            window_full = true;
            break;
          }
          --rec.probes;
        }
        if (resend) {
          rec.retransmit_queue.pop();
          rec.queued.clear(block);
        } else {
          ++f.next_block;
        }
        // A resent block gets a new packet number too, so an acknowledgement tells which sending
        // arrived.
        const uint64_t pn = lane.next_pn++;
        record_sent(rec, pn, SentPacket{block, now, static_cast<uint32_t>(kSimWireBytes), SentState::InFlight});
        rec.inflight_bytes += kSimWireBytes;
        ++lane.sent;
        enqueue(Packet{0, 0, pn, block, send_clock_us, lane.flow, lane.index}, f.counts);
        batch_wire += kSimWireBytes;
        ++packets;
      }
      if (packets > 0 && rate > 0) {
        // The pace counts on from the previous due time and not from now, so being late doesn't
        // lower the average rate. 30,000 bytes at 3,000,000 bytes/s move it by 10 ms.
        lane.next_send_ns += static_cast<uint64_t>(static_cast<double>(batch_wire) * 1e9 / rate);
      }
      // A batch that sent something before the window filled has still moved the pacing time; only
      // one that sent nothing blocks the lane.
      if (window_full && packets == 0) {
        rec.blocked = true;
        lane.next_send_ns = std::max(lane.next_send_ns, now);
      }
    }
    // Limits the catching up: a lane far behind keeps just kPacingKeepNs of credit, so an idle
    // time doesn't turn into one long burst.
    if (lane.next_send_ns + kPacingDebtNs < now) {
      lane.next_send_ns = now - kPacingKeepNs;
      lane.controller.set_limited();
    }
  }

  // --- The cubic flow ---------------------------------------------------------------

  uint64_t cubic_rto(const CubicFlow& c) const {
    const uint64_t base = c.rtt_valid ? std::max(c.srtt + 4 * c.rttvar, kCubicMinRtoNs) : 1'000'000'000;
    return base << std::min<uint32_t>(c.backoff, 6);
  }

  void cubic_send(CubicFlow& c) {
    if (!c.active) return;
    const auto window = static_cast<uint64_t>(std::max(c.cwnd, 1.0));
    while (c.inflight < window) {
      c.outstanding.push_back(CubicSent{now_, CubicState::InFlight});
      // Counted before the link decides: a packet dropped on entry stays in flight for the sender
      // until later acknowledgements or the timer reveal it.
      ++c.inflight;
      enqueue(Packet{0, 0, c.next_seq++, 0, 0, c.flow, 0}, c.counts);
    }
    if (c.inflight > 0 && c.rto_timer == kNever) c.rto_timer = now_ + cubic_rto(c);
  }

  void cubic_ack(CubicFlow& c, uint64_t seq) {
    // The sequence number may lie below the window of kept entries, when its packet was settled
    // and removed earlier.
    if (seq < c.base_seq || seq - c.base_seq >= c.outstanding.size()) return;
    CubicSent& e = c.outstanding[seq - c.base_seq];
    // A packet declared lost can still arrive; its count in inflight was already taken back.
    if (e.state != CubicState::InFlight) return;
    e.state = CubicState::Acked;
    --c.inflight;
    const uint64_t rtt = now_ - e.sent_ns;
    if (!c.rtt_valid) {
      c.srtt = rtt;
      c.rttvar = rtt / 2;
      c.rtt_valid = true;
    } else {
      const uint64_t diff = c.srtt > rtt ? c.srtt - rtt : rtt - c.srtt;
      // The variance uses the old srtt, so it comes first. With srtt 80, rttvar 40 and a sample of
      // 120, rttvar stays at 160 / 4 = 40 and srtt becomes 680 / 8 = 85.
      c.rttvar = (3 * c.rttvar + diff) / 4;
      c.srtt = (7 * c.srtt + rtt) / 8;
    }
    c.highest_acked = std::max(c.highest_acked.value_or(0), seq);
    // Three later packets acknowledged: the hole is a loss.
    while (!c.outstanding.empty() && c.base_seq + 3 <= *c.highest_acked) {
      // With base_seq 10 and 13 acknowledged, packet 10 is settled now: lost if it is still in
      // flight, otherwise merely removed.
      CubicSent& front = c.outstanding.front();
      if (front.state == CubicState::InFlight) {
        front.state = CubicState::Lost;
        --c.inflight;
        ++c.counts.lost;
        cubic_loss(c, c.base_seq);
      }
      c.outstanding.pop_front();
      ++c.base_seq;
    }
    // Afterwards the front is a packet in flight or the ring is empty. Each removal moves base_seq
    // along, which keeps entry i at sequence base_seq + i.
    while (!c.outstanding.empty() && c.outstanding.front().state != CubicState::InFlight) {
      c.outstanding.pop_front();
      ++c.base_seq;
    }
    cubic_grow(c);
    c.backoff = 0;
    c.rto_timer = c.inflight > 0 ? now_ + cubic_rto(c) : kNever;
    cubic_send(c);
  }

  void cubic_loss(CubicFlow& c, uint64_t seq) {
    // One reduction for each window of packets: further losses among those sent before the last
    // cut don't cut again.
    if (seq < c.recovery_end) return;
    // Fast convergence: a flow that lost below its last maximum gives way to newcomers.
    c.w_max = c.cwnd < c.w_max ? c.cwnd * (1 + kCubicBeta) / 2 : c.cwnd;
    // A window of 100 falls to 70, with w_max at 100 and k at the cube root of 75, about 4.2 s:
    // the time until the curve is back at 100. If w_max had been above 100, it would now be set to
    // 85.
    c.cwnd = std::max(c.cwnd * kCubicBeta, 2.0);
    c.ssthresh = c.cwnd;
    c.k = std::cbrt(c.w_max * (1 - kCubicBeta) / kCubicC);
    c.epoch = now_;
    c.recovery_end = c.next_seq;
  }

  void cubic_grow(CubicFlow& c) {
    if (c.cwnd < c.ssthresh) {
      // One packet more for each acknowledgement, which doubles the window in a round trip.
      c.cwnd += 1;
      return;
    }
    // After a timeout there is no curve to follow; a new one starts flat at the present window.
    if (!c.epoch) {
      c.epoch = now_;
      c.w_max = c.cwnd;
      c.k = 0;
    }
    const double rtt = static_cast<double>(std::max<uint64_t>(c.srtt, 1'000'000)) / 1e9;
    const double t = static_cast<double>(now_ - *c.epoch) / 1e9;
    const double w_cubic = kCubicC * std::pow(t + rtt - c.k, 3) + c.w_max;
    // The window that a flow with linear growth would have; the larger of the two is the target,
    // so cubic isn't slower on short round trips.
    const double w_est = c.w_max * kCubicBeta + 3 * (1 - kCubicBeta) / (1 + kCubicBeta) * t / rtt;
    const double target = std::min(std::max(w_cubic, w_est), 1.5 * c.cwnd);
    // Spread over a window of acknowledgements: at 100 with a target of 110, each adds 0.1. At or
    // above the target the window still creeps up.
    c.cwnd += target > c.cwnd ? (target - c.cwnd) / c.cwnd : 0.01 / c.cwnd;
  }

  void cubic_timeout(CubicFlow& c) {
    c.rto_timer = kNever;
    if (c.inflight == 0) return;
    for (size_t i = 0; i < c.outstanding.size(); ++i) {
      if (c.outstanding[i].state == CubicState::InFlight) {
        // The entries stay in the ring, marked, so that a late acknowledgement finds them settled;
        // a later one removes them.
        c.outstanding[i].state = CubicState::Lost;
        ++c.counts.lost;
      }
    }
    c.inflight = 0;
    c.w_max = c.cwnd;
    c.ssthresh = std::max(c.cwnd * kCubicBeta, 2.0);
    c.cwnd = 2;
    c.epoch.reset();
    // Everything sent so far belongs to this timeout and causes no further cut.
    c.recovery_end = c.next_seq;
    // Raised before cubic_send(), which starts the timer with the longer wait.
    ++c.backoff;
    cubic_send(c);
  }

  // --- Figures -----------------------------------------------------------------------

  void tick() {
    for (const std::unique_ptr<FalconState>& fp : falcon_) {
      FalconState& f = *fp;
      SimTick t = base_tick(f.counts);
      uint64_t lost = 0;
      double pacing = 0, btl = 0;
      uint64_t inflight = 0;
      for (const std::unique_ptr<Lane>& lane : f.lanes) {
        lost += lane->rec.lost;
        pacing += lane->controller.pacing_rate();
        btl += lane->controller.btl_bw();
        inflight += lane->rec.inflight_bytes;
      }
      // Replaces the value from base_tick(): losses of a Falcon flow are counted in its lanes'
      // recovery state, not in its FlowCounters.
      t.lost = lost;
      t.pacing_rate = pacing;
      // Rates, losses and bytes in flight are summed over the lanes; the controller's own state is
      // shown for the first lane only.
      const Lane& lane0 = *f.lanes[0];
      const Falcon& c = lane0.controller;
      t.delay_target_us = c.delay_target();
      t.phase = c.phase();
      t.cuts_loss = c.cuts_loss();
      t.cuts_delay = c.cuts_delay();
      t.cuts_slope = c.cuts_slope();
      t.stalls = c.stalls();
      f.out.ticks.push_back(t);
      // A flow not yet started still gets its tick, so all flows have ticks at the same times. The
      // trace must wait, as its time since the start would wrap below zero.
      if (!f.started) continue;
      FalconTraceFields tf;
      falcon_trace_controller_fields(tf, c);
      tf.t = static_cast<double>(now_ - f.setup.start_ns) / 1e9;
      tf.rate_mbps = pacing * 8 / 1e6;
      tf.btl_bw_mbps = btl * 8 / 1e6;
      tf.srtt_ms = static_cast<double>(lane0.rec.srtt_ns) / 1e6;
      tf.min_rtt_ms = lane0.rec.rtt_valid ? static_cast<double>(lane0.rec.min_rtt_ns) / 1e6 : 0;
      tf.inflight = inflight;
      tf.acked_bytes = f.group.acked_bytes.load();
      tf.sent = f.counts.sent;
      tf.retx = f.counts.sent - f.next_block;
      tf.lost = lost;
      falcon_trace_append(f.out.trace, tf);
    }
    for (const std::unique_ptr<CubicFlow>& c : cubic_) c->out.ticks.push_back(base_tick(c->counts));
  }

  SimTick base_tick(const FlowCounters& c) const {
    SimTick t;
    t.t_ns = now_;
    t.delivered = c.delivered;
    t.sent = c.sent;
    t.lost = c.lost;
    t.dropped = c.dropped;
    t.queued = c.queued;
    t.queue_ns = c.queue_ns;
    return t;
  }

  // Moves the results out of the flows and of the simulation, so it can run only once, at the end.
  SimResult finish() {
    for (const std::unique_ptr<FalconState>& fp : falcon_) {
      FalconState& f = *fp;
      f.out.median_queue_ms = hist_median_ms(f.counts.hist);
      for (const std::unique_ptr<Lane>& lp : f.lanes) {
        Lane& lane = *lp;
        const Falcon& c = lane.controller;
        SimLaneResult& out = lane.out;
        out.sent = lane.sent;
        out.lost = lane.rec.lost;
        out.spurious = lane.rec.spurious;
        out.cuts_slope = c.cuts_slope();
        out.cuts_delay = c.cuts_delay();
        out.cuts_loss = c.cuts_loss();
        out.holds = c.holds();
        out.stalls = c.stalls();
        out.ack_gaps = c.ack_gaps();
        out.compete_entries = c.compete_entries();
        out.probes = c.probes();
        f.out.lanes.push_back(std::move(out));
      }
      result_.falcon.push_back(std::move(f.out));
    }
    for (const std::unique_ptr<CubicFlow>& c : cubic_) {
      c->out.median_queue_ms = hist_median_ms(c->counts.hist);
      result_.cubic.push_back(std::move(c->out));
    }
    return std::move(result_);
  }

  // Only referred to, like the setup in each flow, so the scenario must outlive the run.
  const SimScenario& s_;
  std::mt19937_64 rng_;
  uint64_t service_ns_ = 0;
  uint64_t now_ = 0;
  std::vector<std::unique_ptr<FalconState>> falcon_;
  std::vector<std::unique_ptr<CubicFlow>> cubic_;
  // Plain pointers to flows and lanes owned through unique_ptr, so they stay valid however the
  // vectors grow. They list all Falcon lanes in one row, and their order settles ties in run().
  std::vector<std::pair<FalconState*, Lane*>> lane_refs_;
  std::vector<Scheduled> scheduled_;
  size_t next_scheduled_ = 0;
  Ring<Packet> queue_{4096};
  uint64_t queue_bytes_ = 0;
  uint64_t link_busy_until_ = kNever;
  bool link_paused_ = false;
  Ring<Packet> forward_{4096};
  Ring<AckMsg> reverse_{256};
  SimResult result_;
};

// The first tick at or after t, and the last at or before it.
size_t tick_at_or_after(const std::vector<SimTick>& ticks, uint64_t t) {
  return static_cast<size_t>(std::lower_bound(ticks.begin(), ticks.end(), t,
                                              [](const SimTick& k, uint64_t v) { return k.t_ns < v; }) -
                             ticks.begin());
}
size_t tick_at_or_before(const std::vector<SimTick>& ticks, uint64_t t) {
  const size_t after = static_cast<size_t>(std::upper_bound(ticks.begin(), ticks.end(), t,
                                                            [](uint64_t v, const SimTick& k) { return v < k.t_ns; }) -
                                           ticks.begin());
  // A time before the first tick gives the first one.
  return after == 0 ? 0 : after - 1;
}

}  // namespace

// Uses the ticks inside the interval and divides by their true distance: with ticks each 100 ms,
// 50 to 250 ms is measured from 100 to 200 ms. An interval without two ticks gives 0.
double SimFlowResult::goodput_bps(uint64_t from_ns, uint64_t to_ns) const {
  if (ticks.empty()) return 0;
  const size_t a = std::min(tick_at_or_after(ticks, from_ns), ticks.size() - 1);
  const size_t b = tick_at_or_before(ticks, to_ns);
  if (b <= a) return 0;
  return static_cast<double>(ticks[b].delivered - ticks[a].delivered) * 8 * 1e9 /
         static_cast<double>(ticks[b].t_ns - ticks[a].t_ns);
}

// Losses declared in the interval over packets sent in it. A loss is noticed later than its packet
// was sent, so over a short interval the two can belong to different packets.
double SimFlowResult::loss_seen(uint64_t from_ns, uint64_t to_ns) const {
  if (ticks.empty()) return 0;
  const size_t a = std::min(tick_at_or_after(ticks, from_ns), ticks.size() - 1);
  const size_t b = tick_at_or_before(ticks, to_ns);
  if (b <= a || ticks[b].sent == ticks[a].sent) return 0;
  return static_cast<double>(ticks[b].lost - ticks[a].lost) / static_cast<double>(ticks[b].sent - ticks[a].sent);
}

// The average over the packets that began service in the interval, not over time; with none it is
// 0.
double SimFlowResult::mean_queue_ms(uint64_t from_ns, uint64_t to_ns) const {
  if (ticks.empty()) return 0;
  const size_t a = std::min(tick_at_or_after(ticks, from_ns), ticks.size() - 1);
  const size_t b = tick_at_or_before(ticks, to_ns);
  if (b <= a || ticks[b].queued == ticks[a].queued) return 0;
  return (ticks[b].queue_ns - ticks[a].queue_ns) / static_cast<double>(ticks[b].queued - ticks[a].queued) / 1e6;
}

// Needs at least one tick, which a finished run has from time 0. The reference lives as long as
// the result.
const SimTick& SimFlowResult::tick_at(uint64_t t_ns) const { return ticks[tick_at_or_before(ticks, t_ns)]; }

// Looks for a change into the phase, so a lane that was already in it at after_ns doesn't count;
// was_in() covers that case.
std::optional<uint64_t> SimFlowResult::entered(FalconPhase phase, uint64_t after_ns, size_t lane) const {
  if (lane >= lanes.size()) return std::nullopt;
  for (const SimPhaseChange& c : lanes[lane].phases) {
    if (c.t_ns >= after_ns && c.phase == phase) return c.t_ns;
  }
  return std::nullopt;
}

// The last change at or before t_ns decides. Before the first one, or for a lane that doesn't
// exist, the answer is Startup.
FalconPhase SimFlowResult::phase_at(uint64_t t_ns, size_t lane) const {
  FalconPhase p = FalconPhase::Startup;
  if (lane >= lanes.size()) return p;
  for (const SimPhaseChange& c : lanes[lane].phases) {
    if (c.t_ns > t_ns) break;
    p = c.phase;
  }
  return p;
}

bool SimFlowResult::was_in(FalconPhase phase, uint64_t from_ns, uint64_t to_ns, size_t lane) const {
  // Being in the phase already at from_ns counts, as does a later change into it before to_ns.
  if (phase_at(from_ns, lane) == phase) return true;
  if (lane >= lanes.size()) return false;
  for (const SimPhaseChange& c : lanes[lane].phases) {
    if (c.t_ns >= from_ns && c.t_ns < to_ns && c.phase == phase) return true;
  }
  return false;
}

SimResult run_bottleneck(const SimScenario& scenario) { return Sim(scenario).run(); }

namespace {
// Counts what gtest has recorded for the running test. Expectations that pass add nothing, so a
// rise points to failures; outside a test it is 0.
int test_parts() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? 0 : info->result()->total_part_count();
}
}  // namespace

// Keeps a reference, so the result has to be declared before this guard and outlive it.
SimTraceOnFailure::SimTraceOnFailure(const SimResult& result) : result_(result), parts_before_(test_parts()) {}

SimTraceOnFailure::~SimTraceOnFailure() {
  // Prints only if something was recorded since construction, which keeps the long traces out of a
  // passing run.
  if (test_parts() == parts_before_) return;
  for (size_t i = 0; i < result_.falcon.size(); ++i) {
    stderr_write("FalconTrace of flow " + std::to_string(i) + ":\n");
    stderr_write(result_.falcon[i].trace);
  }
}

}  // namespace tarlume::test
