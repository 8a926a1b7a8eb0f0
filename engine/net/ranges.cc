/*
 * Tracks which packet numbers arrived, decides when to acknowledge them, and encodes and decodes
 * the acknowledgement with its receive credit. A packet goes through record_packet, whose result
 * feeds ack_note_packet; ack_note_data adds clock and byte counts. When ack_due says so, ack_build
 * lists the recent ranges, raises the credit and fills the payload, and ack_commit then takes that
 * credit, starts a new counting period and forgets old history. The ranges stay sorted and
 * disjoint in blocks of fixed capacity, and the credit sits behind a mutex.
 */
#include "engine/net/ranges.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "proto/wire.h"

namespace tarlume {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Header and tag around every payload.
constexpr uint64_t kPacketOverhead = 32;
// How much history below the oldest reported number a lane keeps.
constexpr uint64_t kHistoryKept = 100000;
// A recorded hole shortens the wait since the last acknowledgement from 5 ms to 1 ms.
constexpr uint64_t kAckAfterNs = 5000000;
constexpr uint64_t kAckAfterHoleNs = 1000000;
// Blocks kept for new ranges: more than a lane forgets between two acknowledgements in
// the steady state, few enough that a burst of forgotten history is given back.
constexpr size_t kSpareBlocks = 8;

// Refusals are built once: a flood of forged acknowledgements costs no allocation.
Error refusal(int which) {
  static const Error errors[] = {
      Error::msg("ack too short"),
      Error::msg("ack packet number out of range"),
      Error::msg("bad first ack range"),
      Error::msg("bad ack range"),
  };
  return errors[which];
}
// These index the table in refusal, so both must keep the same order.
enum { kTooShort, kLargestOutOfRange, kBadFirstRange, kBadRange };

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

}  // namespace

// A refusal can leave the frame partly overwritten, with the ranges read so far still in it. Bytes
// after the last pair are ignored.
Status ack_frame_read(std::span<const uint8_t> payload, AckFrame& frame) {
  frame.ranges.clear();
  if (payload.size() < kAckFixedLen) return refusal(kTooShort);
  AckFields& f = frame.fields;
  f.largest = load_be(payload.subspan(0, 8));
  if (f.largest >= kPacketNumberLimit) return refusal(kLargestOutOfRange);
  f.ack_delay_us = static_cast<uint32_t>(load_be(payload.subspan(8, 4)));
  f.recv_clock_us = static_cast<uint32_t>(load_be(payload.subspan(12, 4)));
  f.bytes_received = load_be(payload.subspan(16, 8));
  f.min_clock_offset_us = static_cast<uint32_t>(load_be(payload.subspan(24, 4)));
  f.data_packets = static_cast<uint32_t>(load_be(payload.subspan(28, 4)));
  f.max_data = load_be(payload.subspan(32, 8));
  // A payload that ends here carries no ranges, which is what ack_frame_write produces for an
  // empty list.
  if (payload.size() == kAckFixedLen) return {};

  const uint64_t pairs = load_be(payload.subspan(40, 2));
  TL_ASSIGN(const VarintRead first, varint_read(payload, kAckFixedLen));
  if (first.value == 0 || first.value > f.largest + 1) return refusal(kBadFirstRange);
  // Ranges are decoded downwards from the largest. With largest 100 and a first length of 5 this
  // gives 96..100; a following pair of gap 2 and length 3 skips 95 and 94 and gives 91..93.
  uint64_t lo = f.largest + 1 - first.value;
  frame.ranges.push_back({lo, f.largest});
  size_t pos = first.next;
  for (uint64_t i = 0; i < pairs; ++i) {
    TL_ASSIGN(const VarintRead gap, varint_read(payload, pos));
    TL_ASSIGN(const VarintRead len, varint_read(payload, gap.next));
    pos = len.next;
    // Both are below 2^62, so the sum cannot wrap.
    if (len.value == 0 || gap.value + len.value > lo) return refusal(kBadRange);
    const PnRange r{lo - gap.value - len.value, lo - gap.value - 1};
    frame.ranges.push_back(r);
    // Once a range reaches 0, a further pair is refused, since its length of at least 1 exceeds
    // lo.
    lo = r.start;
  }
  return {};
}

// The ranges must be disjoint and in descending order, or the gap subtractions wrap. Pairs that do
// not fit datagram_size are left off from the oldest end; the fixed fields and the first range are
// written whatever the size. Returns the number of pairs written, not counting the first range.
uint16_t ack_frame_write(const AckFields& fields, std::span<const PnRange> newest_first,
                         uint64_t datagram_size, std::vector<uint8_t>& out) {
  // Sized once for the most that can be written, then cut to length: the pairs go
  // through a pointer instead of growing the vector byte by byte.
  const size_t pairs_max = newest_first.size() > 1
                               ? std::min<size_t>(newest_first.size() - 1, UINT16_MAX)
                               : 0;
  const uint64_t room = datagram_size > kPacketOverhead ? datagram_size - kPacketOverhead : 0;
  const size_t worst = kAckFixedLen + 8 + 16 * pairs_max;
  // The lower bound leaves 8 bytes for the first range's varint even when datagram_size is tiny.
  out.resize(std::max<uint64_t>(kAckFixedLen + 8, std::min<uint64_t>(worst, room)));
  uint8_t* const start = out.data();
  store_be64(start, fields.largest);
  store_be32(start + 8, fields.ack_delay_us);
  store_be32(start + 12, fields.recv_clock_us);
  store_be64(start + 16, fields.bytes_received);
  store_be32(start + 24, fields.min_clock_offset_us);
  store_be32(start + 28, fields.data_packets);
  store_be64(start + 32, fields.max_data);
  start[40] = 0;
  start[41] = 0;
  if (newest_first.empty()) {
    out.resize(kAckFixedLen);
    return 0;
  }

  const PnRange& first = newest_first[0];
  uint8_t* p = varint_put(start + kAckFixedLen, first.end - first.start + 1);
  uint16_t pairs = 0;
  uint64_t lo = first.start;
  // While even two 8-byte varints fit, no pair needs its size checked first.
  constexpr size_t kWidestPair = 16;
  size_t i = 1;
  for (; i <= pairs_max && kPacketOverhead + static_cast<size_t>(p - start) + kWidestPair <= datagram_size; ++i) {
    const PnRange& r = newest_first[i];
    // The inverse of the reader's arithmetic: with lo at 96 and a range 91..93, gap is 96 - 93 - 1
    // = 2 and len is 3.
    const uint64_t gap = lo - r.end - 1;
    const uint64_t len = r.end - r.start + 1;
    lo = r.start;
    // A lossy lane's usual pair: two one-byte varints.
    if ((gap | len) < 64) {
      p[0] = static_cast<uint8_t>(gap);
      p[1] = static_cast<uint8_t>(len);
      p += 2;
      continue;
    }
    p = varint_put(varint_put(p, gap), len);
  }
  // Close to the datagram's end each pair is measured before it is written. The loop continues
  // from the same i, and the first pair that does not fit ends the list, because a later one could
  // not be decoded without it.
  for (; i <= pairs_max; ++i) {
    const PnRange& r = newest_first[i];
    const uint64_t gap = lo - r.end - 1;
    const uint64_t len = r.end - r.start + 1;
    const size_t used = static_cast<size_t>(p - start);
    if (kPacketOverhead + used + varint_len(gap) + varint_len(len) > datagram_size) break;
    p = varint_put(varint_put(p, gap), len);
    lo = r.start;
  }
  // i started at 1 and stands on the first unwritten pair, so i - 1 were written; pairs_max keeps
  // that within 16 bits.
  pairs = static_cast<uint16_t>(i - 1);
  out.resize(static_cast<size_t>(p - start));
  out[40] = static_cast<uint8_t>(pairs >> 8);
  out[41] = static_cast<uint8_t>(pairs);
  return pairs;
}

AckRanges::AckRanges() {
  // release_block keeps no more than kSpareBlocks spares, so this vector does not grow again.
  spare_.reserve(kSpareBlocks);
  payload_.reserve(2048);
}

std::vector<PnRange> AckRanges::ranges() const {
  std::vector<PnRange> out;
  out.reserve(count_);
  // Slots before head_ hold null pointers left by release_block and must be skipped.
  for (size_t k = head_; k < blocks_.size(); ++k) {
    const Block& b = *blocks_[k];
    out.insert(out.end(), &b.r[b.begin], &b.r[b.end]);
  }
  return out;
}

// Finds the first range that starts above pn, or {blocks_.size(), 0} when there is none. The set
// must not be empty. With 1..3, 6..8 and 12..12, both 7 and 9 give 12..12.
AckRanges::Pos AckRanges::upper_bound(uint64_t pn) const {
  // The last block whose first range starts at or below pn holds the answer, or it is
  // the first range of the block after it.
  const auto live = blocks_.begin() + static_cast<std::ptrdiff_t>(head_);
  const auto above = std::upper_bound(live, blocks_.end(), pn,
                                      [](uint64_t v, const std::unique_ptr<Block>& b) { return v < b->r[b->begin].start; });
  if (above == live) return {head_, blocks_[head_]->begin};
  const size_t b = static_cast<size_t>(above - blocks_.begin()) - 1;
  const Block& block = *blocks_[b];
  const PnRange* first = &block.r[block.begin];
  const PnRange* last = &block.r[block.end];
  const PnRange* found = std::upper_bound(first, last, pn, [](uint64_t v, const PnRange& r) { return v < r.start; });
  if (found != last) return {b, static_cast<uint32_t>(found - block.r.data())};
  if (b + 1 == blocks_.size()) return {blocks_.size(), 0};
  return {b + 1, blocks_[b + 1]->begin};
}

// Needs a range before p. From the past-the-end position or a block's first range it steps to the
// last range of the previous block, which relies on live blocks never being empty.
AckRanges::Pos AckRanges::before(Pos p) const {
  if (p.b < blocks_.size() && p.i > blocks_[p.b]->begin) return {p.b, p.i - 1};
  return {p.b - 1, blocks_[p.b - 1]->end - 1};
}

std::unique_ptr<AckRanges::Block> AckRanges::fresh_block() {
  if (spare_.empty()) return std::make_unique<Block>();
  std::unique_ptr<Block> b = std::move(spare_.back());
  spare_.pop_back();
  // A reused block still holds its old ranges; resetting both bounds is what empties it.
  b->begin = 0;
  b->end = 0;
  return b;
}

// r must lie above the newest range, as nothing is compared here. A block filled to its last slot
// gets a successor even if slots at its front are free, so appending moves no ranges.
void AckRanges::append(PnRange r) {
  if (count_ == 0) {
    blocks_.clear();
    head_ = 0;
  }
  if (blocks_.size() == head_ || blocks_.back()->end == kBlockRanges) blocks_.push_back(fresh_block());
  Block& b = *blocks_.back();
  b.r[b.end++] = r;
  ++count_;
}

// Puts r just before the range at p, which must be in a live block. Other positions into the set
// may be stale afterwards, because ranges shift and a block may split.
void AckRanges::insert(Pos p, PnRange r) {
  Block* b = blocks_[p.b].get();
  if (b->end == kBlockRanges && b->begin == 0) {
    // Full: the upper half moves to a block of its own after this one.
    constexpr uint32_t kHalf = kBlockRanges / 2;
    std::unique_ptr<Block> upper = fresh_block();
    std::copy(&b->r[kHalf], &b->r[kBlockRanges], upper->r.data());
    upper->end = kBlockRanges - kHalf;
    b->end = kHalf;
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(p.b) + 1, std::move(upper));
    // After the split, index kHalf + 3 of the old block is index 3 of the new one.
    if (p.i >= kHalf) {
      p = {p.b + 1, p.i - kHalf};
      b = blocks_[p.b].get();
    }
  }
  if (b->end < kBlockRanges) {
    std::copy_backward(&b->r[p.i], &b->r[b->end], &b->r[b->end + 1]);
    b->r[p.i] = r;
    ++b->end;
  } else {
    // The end is full but the front has a free slot, since a block full on both sides was split
    // above. The ranges before p move down by one and r takes the slot they vacate.
    std::copy(&b->r[b->begin], &b->r[p.i], &b->r[b->begin - 1]);
    b->r[p.i - 1] = r;
    --b->begin;
  }
  ++count_;
}

void AckRanges::erase(Pos p) {
  Block& b = *blocks_[p.b];
  if (p.i == b.begin) {
    ++b.begin;
  } else {
    std::copy(&b.r[p.i + 1], &b.r[b.end], &b.r[p.i]);
    --b.end;
  }
  --count_;
  // An emptied block must go at once: the searches read the first or last range of live blocks
  // without checking.
  if (b.begin == b.end) release_block(p.b);
}

void AckRanges::forget_below(uint64_t below) {
  // Whole runs of the oldest block at once; the newest range always stays.
  while (count_ >= 2) {
    Block& b = *blocks_[head_];
    // The count_ - 1 limit is what spares the newest range when one block holds them all.
    const uint32_t most = static_cast<uint32_t>(std::min<size_t>(b.end - b.begin, count_ - 1));
    uint32_t n = 0;
    while (n < most && b.r[b.begin + n].end < below) ++n;
    if (n == 0) return;
    // The floor rises to just past the last forgotten range, not to below itself. With 1..3, 6..8,
    // 12..12 and below 10, the first two go and the floor becomes 9. A range that reaches below or
    // beyond stays whole.
    pn_floor_ = b.r[b.begin + n - 1].end + 1;
    b.begin += n;
    count_ -= n;
    if (b.begin < b.end) return;
    release_block(head_);
  }
}

// Takes an emptied block out of use, keeping it as a spare when there is room. Its slot holds null
// from then on, so positions into it are dead.
void AckRanges::release_block(size_t at) {
  const auto gone = blocks_.begin() + static_cast<std::ptrdiff_t>(at);
  if (spare_.size() < kSpareBlocks) {
    spare_.push_back(std::move(*gone));
  } else {
    gone->reset();
  }
  if (at != head_) {
    blocks_.erase(gone);
    return;
  }
  // The oldest block: left in place until the emptied ones are half of all.
  ++head_;
  constexpr size_t kLeastDropped = 32;
  // Waiting until at least 32 slots are dead and make up half of all means an erase shifts no more
  // slots than it drops: with head_ 32 of 64, 32 go and 32 move.
  if (head_ >= kLeastDropped && 2 * head_ >= blocks_.size()) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

Recorded record_packet(AckRanges& ranges, uint64_t pn) {
  // Below the floor the history is gone, so a repeat could not be told from a first arrival; the
  // packet counts as not fresh.
  if (pn < ranges.pn_floor_) return {};
  if (ranges.empty()) {
    ranges.append({pn, pn});
    return {.fresh = true, .new_largest = true, .hole = false};
  }
  AckRanges::Block& last_block = *ranges.blocks_.back();
  uint64_t& last_end = last_block.r[last_block.end - 1].end;
  // Packets in order take this path and only stretch the newest range, without a search.
  if (pn == last_end + 1) {
    last_end = pn;
    return {.fresh = true, .new_largest = true, .hole = false};
  }
  if (pn > last_end + 1) {
    ranges.append({pn, pn});
    return {.fresh = true, .new_largest = true, .hole = true};
  }
  // Reordered or repeated: `up` is the first range starting above pn (there is one
  // unless the newest range holds pn), `down` the one before it.
  const AckRanges::Pos up = ranges.upper_bound(pn);
  const bool has_up = up.b < ranges.blocks_.size();
  const bool has_down = up.b > ranges.head_ || (has_up && up.i > ranges.blocks_[up.b]->begin);
  const AckRanges::Pos down = has_down ? ranges.before(up) : AckRanges::Pos{};
  if (has_down && pn <= ranges.at(down).end) return {};
  const bool joins_up = has_up && ranges.at(up).start == pn + 1;
  const bool joins_down = has_down && ranges.at(down).end + 1 == pn;
  if (joins_up && joins_down) {
    // The end is copied before the erase, which can shift ranges or release the block that holds
    // up.
    ranges.at(down).end = ranges.at(up).end;
    ranges.erase(up);
  } else if (joins_up) {
    ranges.at(up).start = pn;
  } else if (joins_down) {
    ranges.at(down).end = pn;
  } else {
    // up is a real range here: had none started above pn, the newest range would hold pn and the
    // duplicate check would have returned.
    ranges.insert(up, {pn, pn});
  }
  return {.fresh = true, .new_largest = false, .hole = false};
}

// Repeats do not count towards the next acknowledgement. gap_seen stays set until ack_commit
// clears it, even if the hole is filled meanwhile.
void ack_note_packet(AckCounters& counters, const Recorded& recorded, uint64_t batch_ns) {
  if (!recorded.fresh) return;
  ++counters.packets_since_ack;
  if (recorded.new_largest) counters.largest_at_ns = batch_ns;
  if (recorded.hole) counters.gap_seen = true;
}

void ack_note_data(AckCounters& counters, uint32_t recv_clock_us, uint32_t sender_clock_us,
                   uint64_t datagram_len) {
  // Both clocks are 32-bit microseconds that wrap, so the offset is taken modulo 2^32 and compared
  // through a signed difference. Receiver clock 5 and sender clock 4294967290 give 11.
  const uint32_t offset = recv_clock_us - sender_clock_us;
  if (!counters.min_clock_offset || static_cast<int32_t>(offset - *counters.min_clock_offset) < 0) {
    counters.min_clock_offset = offset;
  }
  ++counters.data_since_ack;
  counters.bytes_received += datagram_len;
}

// Without a drain rate the budget is dropped and the floor is 0. The later members test
// drain_rate_, not the moved-from parameter, so it must be declared before them. For 1000-byte
// blocks and 3 lanes the floor is 1000 * 736 * 4 = 2944000.
ReceiveCredit::ReceiveCredit(uint64_t block_size, uint64_t lanes,
                             std::shared_ptr<const std::atomic<uint64_t>> drain_rate,
                             std::shared_ptr<RateBudget> budget)
    : drain_rate_(std::move(drain_rate)),
      budget_(drain_rate_ ? std::move(budget) : nullptr),
      credit_floor_(drain_rate_ ? block_size * 736 * (lanes + 1) : 0) {}

uint64_t ReceiveCredit::drain_rate() const {
  return drain_rate_ ? drain_rate_->load(std::memory_order_relaxed) : 0;
}

void ReceiveCredit::store(uint64_t credit, uint64_t now_ns) {
  // Credit and time change together, because receive_credit_estimate measures growth from that
  // pair.
  const std::lock_guard lock(mutex_);
  credit_ = credit;
  credit_at_ns_ = now_ns;
}

uint64_t ReceiveCredit::first_credit(uint64_t written, uint64_t now_ns) {
  const uint64_t ahead = std::min(window_, std::max(credit_floor_, drain_rate()));
  // The floor keeps every lane's chunk within the credit; granted bit by bit, it
  // comes with the time the limit gives it, not before the first byte.
  const uint64_t credit = sat_add(written, budget_ ? budget_->grant(ahead, now_ns) : ahead);
  store(credit, now_ns);
  return credit;
}

// Despite its name this grants credit: with a drain rate it stores the result and its time, so the
// next call grows from there. The credit does not fall below the stored one.
ReceiveCredit::Estimate receive_credit_estimate(ReceiveCredit& c, uint64_t written,
                                                uint64_t now_ns) {
  const uint64_t window = c.window_;
  if (!c.drain_rate_) return {sat_add(written, window), window / 8};
  const std::lock_guard lock(c.mutex_);
  const uint64_t d = c.drain_rate_->load(std::memory_order_relaxed);
  const uint64_t prev = c.credit_;
  ReceiveCredit::Estimate e;
  if (d == 0) {
    e = {std::max(prev, sat_add(written, window)), window / 8};
  } else {
    // One second of draining at d bytes per second, raised to the floor and limited to the window.
    const uint64_t m = std::min(window, std::max(c.credit_floor_, d));
    const uint64_t elapsed = now_ns > c.credit_at_ns_ ? now_ns - c.credit_at_ns_ : 0;
    const double allowance_f = static_cast<double>(elapsed) * static_cast<double>(d) / 1e9;
    // 2^64 as a double; anything at or above it saturates.
    const uint64_t allowance =
        allowance_f >= 18446744073709551616.0 ? kU64Max : static_cast<uint64_t>(allowance_f);
    // Say written is 3000000, prev 10000000, m and d 8000000 and the window 16 MiB. The cap is
    // 11000000; 10 ms without a budget allow 80000 more, so the credit becomes 10080000.
    const uint64_t cap = std::min(sat_add(written, window), std::max(prev, sat_add(written, m)));
    // With a budget the credit takes its growth from the limit that other routes share.
    const uint64_t grown = c.budget_ ? sat_add(prev, c.budget_->grant(cap > prev ? cap - prev : 0, now_ns))
                                     : std::min(cap, sat_add(prev, allowance));
    e = {std::max(prev, grown), std::max<uint64_t>(m / 8, 65536)};
  }
  c.credit_ = e.credit;
  c.credit_at_ns_ = now_ns;
  return e;
}

// Grown credit is reason enough even with no new packet; otherwise at least one fresh packet is
// needed before the data count or the waiting time matters.
bool ack_due(const AckCounters& counters, bool credit_grew, uint64_t now_ns) {
  if (credit_grew) return true;
  if (counters.packets_since_ack == 0) return false;
  if (counters.data_since_ack >= kAckEveryData) return true;
  const uint64_t since = now_ns > counters.last_ack_ns ? now_ns - counters.last_ack_ns : 0;
  return since >= kAckAfterNs || (counters.gap_seen && since >= kAckAfterHoleNs);
}

// Returns the credit to pass to ack_commit, or none before the first packet. The counters are left
// alone, but the stored credit may already have moved.
std::optional<uint64_t> ack_build(AckRanges& ranges, const AckCounters& counters,
                                  ReceiveCredit& credit, uint64_t written, uint64_t now_ns,
                                  uint64_t datagram_size) {
  if (ranges.empty()) return std::nullopt;
  // Once three acknowledgements are committed, numbers up to the oldest one's largest are no
  // longer reported. With 100, 200, 300 remembered the floor is 101, and a range 90..150 is listed
  // as 101..150.
  const uint64_t floor_now = ranges.recent_count_ == 3 ? ranges.recent_[0] + 1 : 0;
  // Newest first, block by block, until the list is full or reaches below the floor.
  PnRange* const list = ranges.scratch_.data();
  size_t listed = 0;
  bool below = false;
  for (size_t b = ranges.blocks_.size(); b-- > ranges.head_ && !below && listed < kAckMaxRanges;) {
    const AckRanges::Block& block = *ranges.blocks_[b];
    for (uint32_t i = block.end; i-- > block.begin && listed < kAckMaxRanges;) {
      const PnRange& r = block.r[i];
      // Ranges descend here, so the first one under the floor ends the listing. If the last three
      // acknowledgements had the same largest and nothing newer came, the list is empty and the
      // frame carries just its fixed fields.
      below = r.end < floor_now;
      if (below) break;
      list[listed++] = {std::max(r.start, floor_now), r.end};
    }
  }

  const ReceiveCredit::Estimate e = receive_credit_estimate(credit, written, now_ns);

  // An offset of 0 can be a real sample, so a data_packets of 0 is what tells that there is none.
  const bool sampled = counters.min_clock_offset.has_value();
  const uint64_t delay_ns = now_ns > counters.largest_at_ns ? now_ns - counters.largest_at_ns : 0;
  const AckFields fields{
      .largest = ranges.newest().end,
      .ack_delay_us = static_cast<uint32_t>(delay_ns / 1000),
      .recv_clock_us = static_cast<uint32_t>(now_ns / 1000),
      .bytes_received = counters.bytes_received,
      .min_clock_offset_us = sampled ? *counters.min_clock_offset : 0,
      .data_packets = sampled ? std::max<uint32_t>(counters.data_since_ack, 1) : 0,
      .max_data = e.credit,
  };
  ack_frame_write(fields, std::span<const PnRange>(ranges.scratch_).first(listed), datagram_size, ranges.payload_);
  return e.credit;
}

// Needs a non-empty set, and no packet recorded since ack_build: the counters are cleared as a
// whole, and the newest range is read again here.
void ack_commit(AckRanges& ranges, AckCounters& counters, uint64_t credit, uint64_t now_ns) {
  // Taken before recent_ shifts, so that it matches the floor ack_build used.
  const uint64_t floor_now = ranges.recent_count_ == 3 ? ranges.recent_[0] + 1 : 0;
  ++counters.acks_sent;
  counters.last_max_data = credit;
  if (ranges.recent_count_ == 3) {
    ranges.recent_[0] = ranges.recent_[1];
    ranges.recent_[1] = ranges.recent_[2];
    ranges.recent_count_ = 2;
  }
  ranges.recent_[ranges.recent_count_++] = ranges.newest().end;
  // Pruning trails the reporting floor by kHistoryKept so that late repeats are still recognised:
  // a floor of 250001 forgets ranges that end below 150001.
  const uint64_t prune_below = floor_now >= kHistoryKept ? floor_now - kHistoryKept : 0;
  ranges.forget_below(prune_below);
  counters.min_clock_offset.reset();
  counters.packets_since_ack = 0;
  counters.data_since_ack = 0;
  counters.gap_seen = false;
  counters.last_ack_ns = now_ns;
}

}  // namespace tarlume
