// Keeps the packet numbers a receiver lane has seen and turns them into acknowledgement
// frames with the receive credit; reads those frames on the sending side.
//
// Pure bookkeeping: nothing here touches a socket or reads the clock. Times come in as
// `clock_now_ns` values and an acknowledgement leaves through the caller's send
// function, so the whole exchange can be scripted in tests.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/rate_budget.h"
#include "base/result.h"

namespace tarlume {

// An inclusive range of packet numbers, start <= end.
struct PnRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const PnRange&) const = default;
};

// Bytes of the fixed part of an acknowledgement frame.
inline constexpr size_t kAckFixedLen = 42;
// Most ranges one acknowledgement lists.
inline constexpr size_t kAckMaxRanges = 200;
// Data packets after which an acknowledgement is written straight after a batch.
inline constexpr uint32_t kAckEveryData = 64;

// The fixed fields of an acknowledgement frame.
struct AckFields {
  uint64_t largest = 0;        // below 2^62
  uint32_t ack_delay_us = 0;   // wraps at 2^32
  uint32_t recv_clock_us = 0;  // wraps at 2^32
  uint64_t bytes_received = 0;
  uint32_t min_clock_offset_us = 0;
  uint32_t data_packets = 0;
  uint64_t max_data = 0;  // the sender may send file bytes below this offset

  bool operator==(const AckFields&) const = default;
};

// An acknowledgement as a sender reads it.
struct AckFrame {
  AckFields fields;
  // Newest first; empty when the frame lists no range. Reading reuses its capacity.
  std::vector<PnRange> ranges;
};

// Reads an acknowledgement payload into `frame`, replacing its ranges. Bytes after the
// last pair are ignored.
// Fails, first failing check wins: "ack too short" (under 42 bytes), "ack packet number
// out of range" (largest of 2^62 or more), "truncated number", "bad first ack range"
// (length 0 or above largest + 1), "bad ack range" (a pair of length 0 or one reaching
// below packet number 0). On failure `frame` holds whatever was read so far.
// Thread: any.
Status ack_frame_read(std::span<const uint8_t> payload, AckFrame& frame);

// Writes a whole acknowledgement payload into `out` (cleared first): the fixed fields,
// then the first of `newest_first` and as many further ranges as fit, a pair only while
// the packet (32 bytes of header and tag around the payload) stays within
// `datagram_size`. Each range must lie below the one before it with at least one
// number missing between them. Returns the number of pairs written (range_count).
// Fails: never; grows `out` only past its capacity. Thread: any.
uint16_t ack_frame_write(const AckFields& fields, std::span<const PnRange> newest_first,
                         uint64_t datagram_size, std::vector<uint8_t>& out);

struct AckCounters;
class ReceiveCredit;

// What one packet number did to the record.
struct Recorded {
  bool fresh = false;        // not seen before and not below the floor
  bool new_largest = false;  // fresh and above every number held before (or the first)
  bool hole = false;         // new largest more than one above the previous largest
};

// The packet numbers received on one lane, as ascending ranges that never touch, with
// the history of the acknowledgements sent and the buffers they are built in.
//
// The ranges live in blocks of up to kBlockRanges sorted ranges, the blocks in order:
// a number far below the newest (a peer may open 100,000 holes and fill them from the
// bottom) costs a search over the blocks and a shift within one, not a walk and a shift
// across every range above it; the newest end grows and the oldest end is forgotten in
// place, and the newest ranges an acknowledgement lists lie side by side. Blocks
// emptied are kept for the next new ones: in the steady state neither recording nor
// building an acknowledgement allocates. Owned by one lane thread.
class AckRanges {
 public:
  // Fails: never. Thread: any.
  AckRanges();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The ranges, oldest (lowest) first (a copy: for tests and diagnostics).
  std::vector<PnRange> ranges() const;
  PnRange oldest() const { return blocks_[head_]->r[blocks_[head_]->begin]; }
  PnRange newest() const { return blocks_.back()->r[blocks_.back()->end - 1]; }
  // Packet numbers below it count as old and are not recorded again; only grows.
  uint64_t pn_floor() const { return pn_floor_; }
  // `largest` of the last acknowledgements sent (at most 3), oldest first.
  std::span<const uint64_t> recent_largest() const { return {recent_.data(), recent_count_}; }
  // The payload of the last acknowledgement built.
  std::span<const uint8_t> payload() const { return payload_; }

 private:
  friend Recorded record_packet(AckRanges& ranges, uint64_t pn);
  friend std::optional<uint64_t> ack_build(AckRanges&, const AckCounters&, ReceiveCredit&, uint64_t,
                                           uint64_t, uint64_t);
  friend void ack_commit(AckRanges&, AckCounters&, uint64_t, uint64_t);

  static constexpr uint32_t kBlockRanges = 64;
  // Live ranges are r[begin, end), never empty while the block is in blocks_.
  struct Block {
    uint32_t begin = 0;
    uint32_t end = 0;
    std::array<PnRange, kBlockRanges> r;
  };
  // A place among the ranges: block b (head_ or above), index i in [begin, end); the end
  // of all is {blocks_.size(), 0}.
  struct Pos {
    size_t b = 0;
    uint32_t i = 0;
  };

  // The first range that starts above pn, or the end.
  Pos upper_bound(uint64_t pn) const;
  Pos before(Pos at) const;
  PnRange& at(Pos p) { return blocks_[p.b]->r[p.i]; }
  // Adds a range after every other one.
  void append(PnRange r);
  // Adds `r` just before `at` (which is not the end).
  void insert(Pos at, PnRange r);
  // Removes the range at `at`; its block goes to the spares when it empties.
  void erase(Pos at);
  // Forgets the oldest ranges that end below `below`, all but the newest range, and
  // raises the floor past them.
  void forget_below(uint64_t below);
  // Takes the emptied block at `at` out of the order (the oldest stays as a gap).
  void release_block(size_t at);
  std::unique_ptr<Block> fresh_block();

  // The blocks in order from head_ on; those before head_ are emptied ones, dropped in
  // one go once they are many, so that forgetting the oldest block moves no others.
  std::vector<std::unique_ptr<Block>> blocks_;
  size_t head_ = 0;
  std::vector<std::unique_ptr<Block>> spare_;
  size_t count_ = 0;
  uint64_t pn_floor_ = 0;
  std::array<uint64_t, 3> recent_{};
  size_t recent_count_ = 0;
  std::array<PnRange, kAckMaxRanges> scratch_{};
  std::vector<uint8_t> payload_;
};

// Records a received packet number (a packet that passed the header checks and
// opened). Constant time at the newest end; older numbers take a search of the tree.
// Fails: never. Thread: the lane's.
Recorded record_packet(AckRanges& ranges, uint64_t pn);

// The acknowledgement bookkeeping of one receiver lane.
struct AckCounters {
  uint32_t packets_since_ack = 0;            // fresh packets of any type since the last ack
  uint32_t data_since_ack = 0;               // data packets that gave a clock sample since then
  bool gap_seen = false;                     // a new largest arrived with a hole before it
  uint64_t largest_at_ns = 0;                // when the current largest arrived
  uint64_t last_ack_ns = 0;                  // when the last ack went out (lane start before)
  uint64_t last_max_data = 0;                // credit of the last ack, 0 before the first
  std::optional<uint32_t> min_clock_offset;  // receiver minus sender clock, us, wrapping
  uint64_t bytes_received = 0;               // datagram bytes of counted data packets; never reset
  uint64_t acks_sent = 0;
};

// Counts a fresh packet: one more since the last ack, and the arrival time and hole of
// a new largest.
// Fails: never. Thread: the lane's.
void ack_note_packet(AckCounters& counters, const Recorded& recorded, uint64_t batch_ns);

// Counts a data packet's clock sample: offset = receiver clock - sender clock (wrapping
// 32-bit microseconds), kept when it is the smallest since the last ack.
// Fails: never. Thread: the lane's.
void ack_note_data(AckCounters& counters, uint32_t recv_clock_us, uint32_t sender_clock_us,
                   uint64_t datagram_len);

// The flow-control credit of one receive session, shared by all its lanes.
class ReceiveCredit {
 public:
  static constexpr uint64_t kWindow = 268435456;  // 256 MiB

  // `drain_rate`, when given, is a rate in bytes per second that others may change
  // while the transfer runs; it bounds how fast the credit may grow. `budget`, when
  // given with it, is the job's limit shared with other routes: the credit grows only
  // by what it grants.
  // Fails: never. Thread: any.
  ReceiveCredit(uint64_t block_size, uint64_t lanes,
                std::shared_ptr<const std::atomic<uint64_t>> drain_rate = nullptr,
                std::shared_ptr<RateBudget> budget = nullptr);

  uint64_t window() const { return window_; }
  uint64_t credit_floor() const { return credit_floor_; }
  bool has_drain_rate() const { return drain_rate_ != nullptr; }
  // The current drain rate, 0 without one. Read without the credit lock.
  uint64_t drain_rate() const;

  // Sets the credit as computed elsewhere (the first credit of an accepted offer).
  // Fails: never. Thread: any lane.
  void store(uint64_t credit, uint64_t now_ns);

  // The first credit of an accepted offer with `written` bytes held and a drain rate:
  // one second of drain ahead (at least the floor, at most the window), or with a
  // budget only what the budget grants of that. Fails: never. Thread: any lane.
  uint64_t first_credit(uint64_t written, uint64_t now_ns);

  struct Estimate {
    uint64_t credit = 0;
    uint64_t step = 0;
    bool operator==(const Estimate&) const = default;
  };

 private:
  friend Estimate receive_credit_estimate(ReceiveCredit& credit, uint64_t written, uint64_t now_ns);

  const uint64_t window_ = kWindow;
  const std::shared_ptr<const std::atomic<uint64_t>> drain_rate_;
  const std::shared_ptr<RateBudget> budget_;
  const uint64_t credit_floor_;
  std::mutex mutex_;
  uint64_t credit_ = 0;        // under mutex_; never decreases while a drain rate is known
  uint64_t credit_at_ns_ = 0;  // under mutex_
};

// The credit to announce with `written` bytes on disk, and the step by which it must
// grow before that growth alone is worth an acknowledgement. Without a drain rate it
// is written + 256 MiB and keeps no state; with one it never decreases, grows by at most
// the rate per second and stays within one second of drain above `written`.
// Fails: never. Thread: any lane (takes the credit lock with a drain rate).
ReceiveCredit::Estimate receive_credit_estimate(ReceiveCredit& credit, uint64_t written,
                                                uint64_t now_ns);

// Whether a credit estimate has grown enough over the last announced credit.
// Fails: never. Thread: any.
inline bool ack_credit_grew(const ReceiveCredit::Estimate& e, uint64_t last_max_data) {
  return e.credit >= last_max_data && e.credit - last_max_data >= e.step;
}

// The housekeeping rule: an acknowledgement is due when the credit grew, or when
// packets wait and 64 data packets came, 5 ms passed, or 1 ms passed after a hole.
// Fails: never. Thread: the lane's.
bool ack_due(const AckCounters& counters, bool credit_grew, uint64_t now_ns);

// Builds the next acknowledgement into the payload buffer of `ranges`: the ranges not
// yet reported by three later acknowledgements, newest first, at most 200 and as many
// as fit `datagram_size`. Returns the credit it carries, or nothing when no packet was
// ever recorded (then nothing is to be sent).
// Fails: never. Thread: the lane's.
std::optional<uint64_t> ack_build(AckRanges& ranges, const AckCounters& counters,
                                  ReceiveCredit& credit, uint64_t written, uint64_t now_ns,
                                  uint64_t datagram_size);

// After the acknowledgement built last was sent: remembers its largest and credit,
// forgets history far below what is still reported and starts the counters again.
// Fails: never. Thread: the lane's.
void ack_commit(AckRanges& ranges, AckCounters& counters, uint64_t credit, uint64_t now_ns);

// Builds and sends one acknowledgement through `send` (a callable taking the payload as
// std::span<const uint8_t> and returning a Status or a Result, such as a wrapper of the
// connection's packet sender). `now_ns` also serves as the receiver clock of the frame.
// Nothing is sent when no packet was ever recorded.
// Fails: the error of `send`, unchanged; the bookkeeping then stays as it was.
// Thread: the lane's.
template <class Send>
Status ack_write(AckRanges& ranges, AckCounters& counters, ReceiveCredit& credit, uint64_t written,
                 uint64_t now_ns, uint64_t datagram_size, Send&& send) {
  const std::optional<uint64_t> max_data =
      ack_build(ranges, counters, credit, written, now_ns, datagram_size);
  if (!max_data) return {};
  auto sent = send(ranges.payload());
  if (!sent.ok()) return std::move(sent).error();
  ack_commit(ranges, counters, *max_data, now_ns);
  return {};
}

}  // namespace tarlume
