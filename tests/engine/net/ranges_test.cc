#include "engine/net/ranges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/wire.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using Bytes = std::vector<uint8_t>;
using test::kMs;
constexpr uint64_t kWindow = 268435456;

std::string show(const std::vector<PnRange>& rs) {
  std::string out;
  for (const PnRange& r : rs)
    out += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + "]";
  return out;
}

std::vector<PnRange> held(const AckRanges& a) {
  std::vector<PnRange> out;
  for (const auto& [start, end] : a.ranges()) out.push_back({start, end});
  return out;
}

void put_be(Bytes& b, size_t at, uint64_t v, size_t len) {
  for (size_t i = 0; i < len; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (len - 1 - i)));
}

// A fixed part with the given largest and range_count, followed by `tail`.
Bytes frame_bytes(uint64_t largest, uint16_t pairs, const Bytes& tail) {
  Bytes b(kAckFixedLen, 0);
  put_be(b, 0, largest, 8);
  put_be(b, 40, pairs, 2);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// --- Reading and writing frames -----------------------------------------------------

TEST(AckFrameTest, WritesTheKnownLayout) {
  const AckFields fields{
      .largest = 0x0102030405060708,
      .ack_delay_us = 0x11121314,
      .recv_clock_us = 0x21222324,
      .bytes_received = 0x3132333435363738,
      .min_clock_offset_us = 0x41424344,
      .data_packets = 0x51525354,
      .max_data = 0x6162636465666768,
  };
  // Ranges [0x0102030405060700, largest], then 3 missing, then 2 packets, then 1
  // missing, then 1 packet.
  const uint64_t top = fields.largest;
  const std::vector<PnRange> ranges = {{top - 8, top}, {top - 13, top - 12}, {top - 15, top - 15}};
  Bytes out;
  EXPECT_EQ(ack_frame_write(fields, ranges, 1500, out), 2);
  const Bytes expected = {
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // largest
      0x11, 0x12, 0x13, 0x14,                          // ack_delay_us
      0x21, 0x22, 0x23, 0x24,                          // recv_clock_us
      0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,  // bytes_received
      0x41, 0x42, 0x43, 0x44,                          // min_clock_offset_us
      0x51, 0x52, 0x53, 0x54,                          // data_packets
      0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,  // max_data
      0x00, 0x02,                                      // range_count
      0x09,                                            // first_range_len
      0x03, 0x02,                                      // gap 3, len 2
      0x01, 0x01,                                      // gap 1, len 1
  };
  EXPECT_EQ(out, expected);

  AckFrame back;
  ASSERT_TRUE(ack_frame_read(out, back).ok());
  EXPECT_EQ(back.fields, fields);
  EXPECT_EQ(show(back.ranges), show(ranges));

  // No range: exactly the fixed part.
  EXPECT_EQ(ack_frame_write(fields, {}, 1500, out), 0);
  Bytes fixed(expected.begin(), expected.begin() + kAckFixedLen);
  fixed[41] = 0;
  EXPECT_EQ(out, fixed);
}

TEST(AckFrameTest, RefusesMalformedFramesInTheReadersOrder) {
  const struct {
    const char* name;
    Bytes payload;
    const char* error;  // nullptr: accepted
    size_t ranges;
  } cases[] = {
      {"41 bytes", Bytes(41, 0), "ack too short", 0},
      {"largest 2^62", frame_bytes(uint64_t{1} << 62, 0, {}), "ack packet number out of range", 0},
      {"largest 2^62 in a short frame", Bytes(41, 0xff), "ack too short", 0},
      {"42 bytes ignore range_count", frame_bytes(5, 9, {}), nullptr, 0},
      {"first length truncated", frame_bytes(5, 0, {0x40}), "truncated number", 0},
      {"first length 0", frame_bytes(5, 0, {0x00}), "bad first ack range", 0},
      {"first length largest + 2", frame_bytes(5, 0, {0x07}), "bad first ack range", 0},
      {"first length largest + 1", frame_bytes(5, 0, {0x06}), nullptr, 1},
      {"pair missing", frame_bytes(9, 1, {0x02}), "truncated number", 0},
      {"pair half there", frame_bytes(9, 1, {0x02, 0x01}), "truncated number", 0},
      {"pair len 0", frame_bytes(9, 1, {0x02, 0x01, 0x00}), "bad ack range", 0},
      // First range [8, 9]; gap 3 + len 6 = 9 > 8 would reach below 0.
      {"pair below zero", frame_bytes(9, 1, {0x02, 0x03, 0x06}), "bad ack range", 0},
      {"pair down to zero", frame_bytes(9, 1, {0x02, 0x03, 0x05}), nullptr, 2},
      {"trailing bytes ignored", frame_bytes(9, 1, {0x02, 0x03, 0x05, 0xff, 0xff}), nullptr, 2},
      {"touching ranges read", frame_bytes(9, 1, {0x02, 0x00, 0x01}), nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckFrame frame;
    const Status st = ack_frame_read(c.payload, frame);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(frame.ranges.size(), c.ranges);
    }
  }
  AckFrame frame;
  ASSERT_TRUE(ack_frame_read(frame_bytes(9, 1, {0x02, 0x03, 0x05}), frame).ok());
  EXPECT_EQ(show(frame.ranges), "[8,9][0,4]");
}

TEST(AckFrameTest, RoundTripsHundredsOfRangesAndStopsAtTheDatagramSize) {
  // Ranges of 100 packets, 2^30 apart: each pair takes 8 + 2 bytes.
  std::vector<PnRange> newest_first;
  for (uint64_t k = 500; k-- > 0;) {
    const uint64_t start = k * ((uint64_t{1} << 30) + 100);
    newest_first.push_back({start, start + 99});
  }
  const AckFields fields{.largest = newest_first[0].end, .max_data = 77};
  Bytes out;
  AckFrame back;

  EXPECT_EQ(ack_frame_write(fields, newest_first, 65535, out), 499);
  ASSERT_TRUE(ack_frame_read(out, back).ok());
  EXPECT_EQ(back.ranges, newest_first);

  // 4000 bytes hold 392 pairs: the limit binds there too.
  for (const uint64_t datagram : {uint64_t{1252}, uint64_t{1472}, uint64_t{4000}}) {
    SCOPED_TRACE(datagram);
    const uint16_t pairs = ack_frame_write(fields, newest_first, datagram, out);
    EXPECT_LE(out.size() + 32, datagram);
    EXPECT_GT(out.size() + 10 + 32, datagram) << "one more pair would have fitted";
    EXPECT_EQ(out.size(), kAckFixedLen + 2 + 10u * pairs);
    ASSERT_TRUE(ack_frame_read(out, back).ok());
    EXPECT_EQ(back.ranges,
              std::vector<PnRange>(newest_first.begin(), newest_first.begin() + pairs + 1));
  }
}

// --- Recording packet numbers ---------------------------------------------------------

TEST(AckRangesTest, RecordsInOrderReorderedAndRepeatedNumbers) {
  AckRanges a;
  const struct {
    uint64_t pn;
    bool fresh, new_largest, hole;
    const char* after;
  } steps[] = {
      {5, true, true, false, "[5,5]"},  // first packet: no previous largest, no hole
      {6, true, true, false, "[5,6]"},
      {6, false, false, false, "[5,6]"},    // duplicate of the newest
      {9, true, true, true, "[5,6][9,9]"},  // hole of 7, 8
      {12, true, true, true, "[5,6][9,9][12,12]"},
      {8, true, false, false, "[5,6][8,9][12,12]"},    // joins the range above
      {10, true, false, false, "[5,6][8,10][12,12]"},  // joins the range below
      {11, true, false, false, "[5,6][8,12]"},         // fills the single hole: merge
      {7, true, false, false, "[5,12]"},
      {2, true, false, false, "[2,2][5,12]"},  // below everything
      {0, true, false, false, "[0,0][2,2][5,12]"},
      {1, true, false, false, "[0,2][5,12]"},
      {4, true, false, false, "[0,2][4,12]"},
      {3, true, false, false, "[0,12]"},
      {3, false, false, false, "[0,12]"},
      {20, true, true, true, "[0,12][20,20]"},
      {16, true, false, false, "[0,12][16,16][20,20]"},  // between two, touching neither
      {16, false, false, false, "[0,12][16,16][20,20]"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("pn " + std::to_string(s.pn));
    const Recorded r = record_packet(a, s.pn);
    EXPECT_EQ(r.fresh, s.fresh);
    EXPECT_EQ(r.new_largest, s.new_largest);
    EXPECT_EQ(r.hole, s.hole);
    EXPECT_EQ(show(held(a)), s.after);
  }
}

TEST(AckRangesTest, RingKeepsOrderWhileGrowingAndInsertingInTheMiddle) {
  AckRanges a;
  // Even numbers first (each its own range), then odd ones from the bottom up, each
  // merging two ranges deep below the newest.
  for (uint64_t pn = 0; pn < 2000; pn += 2) ASSERT_TRUE(record_packet(a, pn).fresh);
  EXPECT_EQ(a.size(), 1000u);
  for (uint64_t pn = 1; pn < 2000; pn += 2) {
    ASSERT_TRUE(record_packet(a, pn).fresh);
    ASSERT_EQ(a.oldest(), (PnRange{0, pn + (pn < 1999 ? 1 : 0)})) << pn;
  }
  EXPECT_EQ(show(held(a)), "[0,1999]");
}

// Numbers in a seeded random order with repeats, against a plain set of seen numbers:
// every answer and the ranges held at every step agree with it.
TEST(AckRangesTest, AnyOrderAgreesWithASetOfSeenNumbers) {
  constexpr uint64_t kSpan = 3000;
  AckRanges a;
  std::vector<bool> seen(kSpan, false);
  uint64_t largest = 0;
  bool any = false;
  uint64_t state = 12345;
  for (int step = 0; step < 6000; ++step) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const uint64_t pn = (state >> 33) % kSpan;
    const Recorded r = record_packet(a, pn);
    ASSERT_EQ(r.fresh, !seen[pn]) << "step " << step << " pn " << pn;
    ASSERT_EQ(r.new_largest, !seen[pn] && (!any || pn > largest)) << pn;
    ASSERT_EQ(r.hole, !seen[pn] && any && pn > largest + 1) << pn;
    seen[pn] = true;
    if (!any || pn > largest) largest = pn;
    any = true;
    if (step % 97 != 0) continue;
    std::vector<PnRange> want;
    for (uint64_t n = 0; n < kSpan; ++n) {
      if (!seen[n]) continue;
      if (!want.empty() && want.back().end + 1 == n) {
        want.back().end = n;
      } else {
        want.push_back({n, n});
      }
    }
    ASSERT_EQ(show(held(a)), show(want)) << "step " << step;
  }
}

// The order a peer can force: a hole below each of 20,000 numbers, filled from the
// bottom. Each fill lands below every range and, after the first, merges two of them.
TEST(AckRangesTest, HolesFilledFromTheBottomMergeInPlace) {
  constexpr uint64_t kHoles = 20000;
  AckRanges a;
  for (uint64_t k = 0; k < kHoles; ++k) ASSERT_TRUE(record_packet(a, 2 * k + 1).fresh);
  ASSERT_EQ(a.size(), kHoles);
  for (uint64_t k = 0; k < kHoles; ++k) {
    const Recorded r = record_packet(a, 2 * k);
    ASSERT_TRUE(r.fresh && !r.new_largest && !r.hole) << k;
    ASSERT_EQ(a.size(), kHoles - k);
    ASSERT_EQ(a.oldest(), (PnRange{0, 2 * k + 1})) << k;
    ASSERT_FALSE(record_packet(a, 2 * k).fresh);
  }
  EXPECT_EQ(show(held(a)), "[0," + std::to_string(2 * kHoles - 1) + "]");
}

// --- Building and sending acknowledgements -------------------------------------------

struct Lane {
  AckRanges ranges;
  AckCounters counters;
  ReceiveCredit credit{1204, 4};
  std::vector<Bytes> sent;

  void receive(uint64_t pn, uint64_t now) {
    ack_note_packet(counters, record_packet(ranges, pn), now);
  }
  Status ack(uint64_t now, uint64_t written = 0, uint64_t datagram = 1472) {
    return ack_write(ranges, counters, credit, written, now, datagram,
                     [&](std::span<const uint8_t> p) -> Status {
                       sent.emplace_back(p.begin(), p.end());
                       return {};
                     });
  }
  AckFrame last() const {
    AckFrame f;
    EXPECT_TRUE(ack_frame_read(sent.back(), f).ok());
    return f;
  }
};

TEST(AckWriteTest, SendsNothingBeforeTheFirstPacket) {
  Lane lane;
  ASSERT_TRUE(lane.ack(10 * kMs).ok());
  EXPECT_TRUE(lane.sent.empty());
  EXPECT_EQ(lane.counters.acks_sent, 0u);
}

TEST(AckWriteTest, ReportsEachRangeUntilThreeLaterAcksCarriedLargerNumbers) {
  Lane lane;
  for (uint64_t pn = 0; pn < 10; ++pn) lane.receive(pn, kMs);
  lane.receive(15, 2 * kMs);

  ASSERT_TRUE(lane.ack(3 * kMs).ok());
  EXPECT_EQ(show(lane.last().ranges), "[15,15][0,9]");
  EXPECT_EQ(lane.counters.acks_sent, 1u);
  EXPECT_EQ(lane.counters.packets_since_ack, 0u);
  EXPECT_FALSE(lane.counters.gap_seen);
  EXPECT_EQ(lane.counters.last_ack_ns, 3 * kMs);

  // Two more acks without news: still everything.
  ASSERT_TRUE(lane.ack(4 * kMs).ok());
  ASSERT_TRUE(lane.ack(5 * kMs).ok());
  EXPECT_EQ(show(lane.last().ranges), "[15,15][0,9]");
  EXPECT_EQ((std::vector<uint64_t>(lane.ranges.recent_largest().begin(),
                                   lane.ranges.recent_largest().end())),
            (std::vector<uint64_t>{15, 15, 15}));

  // Three acks have reported 15: nothing qualifies any more.
  ASSERT_TRUE(lane.ack(6 * kMs).ok());
  EXPECT_EQ(lane.sent.back().size(), kAckFixedLen);
  const AckFrame empty = lane.last();
  EXPECT_TRUE(empty.ranges.empty());
  EXPECT_EQ(empty.fields.largest, 15u);

  // New packets: only the part above the floor (15 + 1) is listed, clipped.
  lane.receive(16, 7 * kMs);
  lane.receive(17, 7 * kMs);
  ASSERT_TRUE(lane.ack(8 * kMs).ok());
  EXPECT_EQ(show(lane.last().ranges), "[16,17]");
  EXPECT_EQ(show(held(lane.ranges)), "[0,9][15,17]");
}

TEST(AckWriteTest, ListsAtMost200RangesAndFitsTheDatagram) {
  Lane lane;
  // 300 single-packet ranges with one missing number between neighbours.
  for (uint64_t k = 0; k < 300; ++k) lane.receive(2 * k, kMs);
  ASSERT_TRUE(lane.ack(2 * kMs, 0, 9000).ok());
  AckFrame f = lane.last();
  ASSERT_EQ(f.ranges.size(), kAckMaxRanges);
  EXPECT_EQ(f.ranges.front(), (PnRange{598, 598}));
  EXPECT_EQ(f.ranges.back(), (PnRange{200, 200}));
  // gap 1, len 1 for every pair.
  EXPECT_EQ(lane.sent.back().size(), kAckFixedLen + 1 + 2 * 199);

  // Far apart ranges need 8-byte gaps: 1252 bytes of datagram hold fewer pairs.
  Lane wide;
  for (uint64_t k = 0; k < 300; ++k) wide.receive(k << 31, kMs);
  ASSERT_TRUE(wide.ack(2 * kMs, 0, 1252).ok());
  EXPECT_LE(wide.sent.back().size(), 1220u);
  f = wide.last();
  EXPECT_EQ(f.ranges.size(), 1 + (1220 - kAckFixedLen - 1) / 9);
  EXPECT_EQ(f.ranges.front().start, uint64_t{299} << 31);
}

TEST(AckWriteTest, FillsTheFixedFieldsWithWrappingClocks) {
  Lane lane;
  const uint64_t wrap_ns = (uint64_t{1} << 32) * 1000;  // 2^32 microseconds
  const uint64_t now = wrap_ns + 5000;
  lane.receive(3, now - 7000);
  ack_note_data(lane.counters, 100, 40, 1500);          // offset 60
  ack_note_data(lane.counters, 100, 90, 1500);          // offset 10: smaller
  ack_note_data(lane.counters, 100, 95, 1500);          // offset 5
  ack_note_data(lane.counters, 10, 4294967295u, 1500);  // wraps to 11: not smaller
  ASSERT_TRUE(lane.ack(now, 1000).ok());
  const AckFields f = lane.last().fields;
  EXPECT_EQ(f.largest, 3u);
  EXPECT_EQ(f.ack_delay_us, 7u);
  EXPECT_EQ(f.recv_clock_us, 5u);
  EXPECT_EQ(f.bytes_received, 6000u);
  EXPECT_EQ(f.min_clock_offset_us, 5u);
  EXPECT_EQ(f.data_packets, 4u);
  EXPECT_EQ(f.max_data, 1000 + kWindow);
  EXPECT_EQ(lane.counters.last_max_data, 1000 + kWindow);
  EXPECT_FALSE(lane.counters.min_clock_offset.has_value());
  EXPECT_EQ(lane.counters.data_since_ack, 0u);
  EXPECT_EQ(lane.counters.bytes_received, 6000u) << "never reset";

  // Without a clock sample: offset and data packets are 0; a largest that arrived
  // after "now" gives no negative delay.
  lane.receive(4, now + 1000);
  ASSERT_TRUE(lane.ack(now, 1000).ok());
  EXPECT_EQ(lane.last().fields.min_clock_offset_us, 0u);
  EXPECT_EQ(lane.last().fields.data_packets, 0u);
  EXPECT_EQ(lane.last().fields.ack_delay_us, 0u);
}

TEST(AckWriteTest, ForgetsHistoryFarBelowWhatIsStillReported) {
  Lane lane;
  lane.receive(0, kMs);
  lane.receive(2, kMs);
  lane.receive(300000, kMs);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(lane.ack(2 * kMs).ok());
  // The fourth ack had a floor of 300001: ranges ending below 200001 went, but one
  // range is always kept.
  EXPECT_EQ(show(held(lane.ranges)), "[300000,300000]");
  EXPECT_EQ(lane.ranges.pn_floor(), 3u);
  EXPECT_FALSE(record_packet(lane.ranges, 1).fresh) << "below the floor";
  EXPECT_FALSE(record_packet(lane.ranges, 2).fresh);
  EXPECT_TRUE(record_packet(lane.ranges, 3).fresh);
}

// A long lossy lane: numbers ascend with seeded holes, some filled up to 3,000 later,
// and an acknowledgement every 64 numbers forgets old history as it goes. At every
// check the ranges held are the numbers seen at or above the floor, and every listed
// range of the last acknowledgement is one of them.
TEST(AckWriteTest, ForgettingWhileRecordingAgreesWithTheSeenNumbers) {
  constexpr uint64_t kSpan = 400000;
  Lane lane;
  std::vector<bool> seen(kSpan + 4000, false);
  uint64_t state = 777;
  uint64_t next = 0;
  for (int step = 0; next < kSpan; ++step) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const uint64_t roll = state >> 33;
    // Mostly the next number; one in four skipped; one in eight a late one.
    uint64_t pn = next;
    if (roll % 8 == 0 && next > 3000) {
      pn = next - 1 - (roll >> 3) % 3000;
    } else {
      next += roll % 4 == 1 ? 2 : 1;
    }
    const bool fresh = !seen[pn] && pn >= lane.ranges.pn_floor();
    ASSERT_EQ(record_packet(lane.ranges, pn).fresh, fresh) << "step " << step << " pn " << pn;
    if (fresh) seen[pn] = true;
    lane.counters.packets_since_ack = 1;
    if (step % 64 == 0) {
      ASSERT_TRUE(lane.ack(static_cast<uint64_t>(step) * kMs).ok());
    }
    if (step % 20011 != 0) continue;
    std::vector<PnRange> want;
    for (uint64_t n = lane.ranges.pn_floor(); n < seen.size(); ++n) {
      if (!seen[n]) continue;
      if (!want.empty() && want.back().end + 1 == n) {
        want.back().end = n;
      } else {
        want.push_back({n, n});
      }
    }
    ASSERT_EQ(show(held(lane.ranges)), show(want)) << "step " << step;
    if (lane.sent.empty()) continue;
    for (const PnRange& r : lane.last().ranges) {
      for (uint64_t n = r.start; n <= r.end; ++n) {
        ASSERT_TRUE(seen[n]) << n;
      }
    }
  }
  EXPECT_GT(lane.ranges.pn_floor(), kSpan / 2) << "history was forgotten";
}

TEST(AckWriteTest, AFailedSendChangesNoBookkeeping) {
  Lane lane;
  lane.receive(0, kMs);
  lane.receive(5, kMs);
  const Status st = ack_write(lane.ranges, lane.counters, lane.credit, 0, 2 * kMs, 1472,
                              [](std::span<const uint8_t>) -> Result<uint64_t> {
                                return Error::msg("UDP send to 127.0.0.1:9 failed");
                              });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "UDP send to 127.0.0.1:9 failed");
  EXPECT_EQ(lane.counters.acks_sent, 0u);
  EXPECT_EQ(lane.counters.packets_since_ack, 2u);
  EXPECT_TRUE(lane.counters.gap_seen);
  EXPECT_EQ(lane.counters.last_max_data, 0u);
  EXPECT_TRUE(lane.ranges.recent_largest().empty());
}

// --- Receive credit and when to acknowledge --------------------------------------------

TEST(ReceiveCreditTest, WithoutADrainRateIsWrittenPlusTheWindow) {
  ReceiveCredit credit(1204, 4);
  EXPECT_EQ(credit.credit_floor(), 0u);
  for (const uint64_t written : {uint64_t{0}, uint64_t{5'000'000}, uint64_t{1}}) {
    EXPECT_EQ(receive_credit_estimate(credit, written, 7 * kMs),
              (ReceiveCredit::Estimate{written + kWindow, 33554432}));
  }
}

TEST(ReceiveCreditTest, DrainRateBoundsTheStepAndTheCreditFloor) {
  const struct {
    uint64_t drain;
    uint64_t m;
    uint64_t step;
  } cases[] = {
      {10'000'000, 10'000'000, 1'250'000},
      {100'000, 4'430'720, 553'840},
      {500'000'000, kWindow, 33'554'432},
      {1, 4'430'720, 553'840},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drain);
    auto rate = std::make_shared<std::atomic<uint64_t>>(c.drain);
    ReceiveCredit credit(1204, 4, rate);
    EXPECT_EQ(credit.credit_floor(), 4'430'720u);
    // Long after the start the allowance is large: the credit is written + m.
    const uint64_t late = 10'000'000'000'000'000;  // 10^7 s
    const ReceiveCredit::Estimate e = receive_credit_estimate(credit, 1000, late);
    EXPECT_EQ(e, (ReceiveCredit::Estimate{1000 + c.m, c.step}));
  }
}

TEST(ReceiveCreditTest, WithADrainRateNeverShrinksAndGrowsAtMostAtTheRate) {
  auto rate = std::make_shared<std::atomic<uint64_t>>(10'000'000);  // 10 MB/s
  ReceiveCredit credit(1204, 4, rate);
  const uint64_t t0 = 10'000 * kMs;
  EXPECT_EQ(receive_credit_estimate(credit, 0, t0).credit, 10'000'000u);
  // 100 ms later, 50 MB written: at most 1 MB more.
  EXPECT_EQ(receive_credit_estimate(credit, 50'000'000, t0 + 100 * kMs).credit, 11'000'000u);
  // Written went back (another lane's older view): the credit stays.
  EXPECT_EQ(receive_credit_estimate(credit, 0, t0 + 100 * kMs).credit, 11'000'000u);
  // A clock reading from before the last one allows nothing.
  EXPECT_EQ(receive_credit_estimate(credit, 50'000'000, t0).credit, 11'000'000u);
  // Much later: within one drain-second of what is written.
  EXPECT_EQ(receive_credit_estimate(credit, 50'000'000, t0 + 60'000 * kMs).credit, 60'000'000u);
  // Rate dropped to 0: written + window, never below the last.
  rate->store(0);
  EXPECT_EQ(receive_credit_estimate(credit, 0, t0 + 60'001 * kMs),
            (ReceiveCredit::Estimate{kWindow, kWindow / 8}));
  EXPECT_EQ(receive_credit_estimate(credit, 100, t0 + 60'002 * kMs).credit, kWindow + 100);
  // A stored first credit is the base of the next estimate.
  rate->store(10'000'000);
  credit.store(5'000'000'000, t0 + 70'000 * kMs);
  EXPECT_EQ(receive_credit_estimate(credit, 0, t0 + 70'010 * kMs).credit, 5'000'000'000u);
}

// With the job's budget the credit takes its growth from what another route leaves:
// the first credit is the 100 ms burst of a quiet start, not a second of drain or the
// floor, and what a route beside took is not granted again.
TEST(ReceiveCreditTest, WithABudgetGrowsOnlyByWhatTheBudgetGrants) {
  auto rate = std::make_shared<std::atomic<uint64_t>>(10'000'000);  // 10 MB/s
  auto budget = std::make_shared<RateBudget>(10'000'000);
  ReceiveCredit credit(1204, 4, rate, budget);
  const uint64_t t0 = 10'000 * kMs;
  EXPECT_EQ(credit.first_credit(500, t0), 500u + 1'000'000);
  // 100 ms later a route beside has taken half of what the 100 ms paid for.
  EXPECT_EQ(budget->take(500'000, t0 + 100 * kMs), 0u);
  EXPECT_EQ(receive_credit_estimate(credit, 50'000'000, t0 + 100 * kMs).credit, 1'500'500u);
  // Nothing is left at the same instant, and the credit stays.
  EXPECT_EQ(receive_credit_estimate(credit, 50'000'000, t0 + 100 * kMs).credit, 1'500'500u);
  // A quiet minute banks no more than the burst.
  EXPECT_EQ(receive_credit_estimate(credit, 50'000'000, t0 + 60'000 * kMs).credit, 2'500'500u);
  EXPECT_EQ(budget->grant(UINT64_MAX, t0 + 60'000 * kMs), 0u);
  // A budget without a drain rate is not used: the credit is written + the window.
  ReceiveCredit unpaced(1204, 4, nullptr, budget);
  EXPECT_EQ(receive_credit_estimate(unpaced, 7, t0).credit, 7 + kWindow);
}

TEST(ReceiveCreditTest, CreditGrewComparesAgainstTheLastAnnouncedCreditPlusStep) {
  const ReceiveCredit::Estimate e{1'000'000, 65'536};
  EXPECT_TRUE(ack_credit_grew(e, 0));
  EXPECT_TRUE(ack_credit_grew(e, 1'000'000 - 65'536));
  EXPECT_FALSE(ack_credit_grew(e, 1'000'000 - 65'535));
  EXPECT_FALSE(ack_credit_grew(e, 2'000'000));
}

TEST(AckDueTest, FollowsTheHousekeepingRule) {
  const uint64_t last = 100 * kMs;
  const struct {
    const char* name;
    uint32_t packets, data;
    bool gap, credit_grew;
    uint64_t now;
    bool due;
  } cases[] = {
      {"credit grew alone", 0, 0, false, true, last, true},
      {"nothing waiting", 0, 0, true, false, last + 100 * kMs, false},
      {"64 data packets", 64, 64, false, false, last, true},
      {"63 data packets", 63, 63, false, false, last, false},
      {"5 ms passed", 1, 0, false, false, last + 5 * kMs, true},
      {"4.9 ms passed", 1, 0, false, false, last + 5 * kMs - 1, false},
      {"hole after 1 ms", 1, 0, true, false, last + kMs, true},
      {"hole before 1 ms", 1, 0, true, false, last + kMs - 1, false},
      {"clock behind the last ack", 1, 0, true, false, last - kMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckCounters counters;
    counters.packets_since_ack = c.packets;
    counters.data_since_ack = c.data;
    counters.gap_seen = c.gap;
    counters.last_ack_ns = last;
    EXPECT_EQ(ack_due(counters, c.credit_grew, c.now), c.due);
  }
}

}  // namespace
}  // namespace tarlume
