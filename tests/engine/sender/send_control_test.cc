/*
 * Drives lane 0 of a sender with hand-made receiver messages and checks its effects: what the
 * source is told to skip, when the source's hash and the Close are queued, and when the send may
 * end. A test usually builds a Lane0, feeds it an Accept, then other messages or progress steps,
 * because an Until is ignored and the hash is not due before the Accept. Messages go straight to
 * send_on_msg with made-up times, and replies are read back from the connection's queue, so no
 * test waits for a clock or receives from the socket. The last tests cover the progress figures
 * and the trace lines.
 */
#include "engine/sender/send_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/msg.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume::send_control_test {
namespace {

using test::kMs;
using Ranges = std::vector<ByteRange>;

// The Accept comes 200 ms after the start, so a value measured from the wrong one of the two
// moments shows up as a wrong number in the tests that count from the Accept.
constexpr uint64_t kStart = 5'000 * kMs;  // the send's start time
constexpr uint64_t kAcceptAt = 5'200 * kMs;
constexpr uint64_t kSecond = 1'000 * kMs;
// The two hashes only need to differ; neither is computed from any payload.
constexpr char kHashA[] = "aa11";
constexpr char kHashB[] = "bb22";

// A source that only records what lane 0 tells it and answers finish as told.
class RecordingSource final : public DataSource {
 public:
  explicit RecordingSource(uint64_t size) : size_(size) {}

  std::optional<uint64_t> size() const override { return size_; }
  std::string name() const override { return "payload.bin"; }
  bool synthetic() const override { return false; }
  Status start(uint64_t) override { return {}; }
  void skip_ranges(std::span<const ByteRange> ranges) override {
    // The span does not own its ranges, so they are copied. Each call adds one entry, even for an
    // empty list, which lets tests count the calls as well as compare the ranges.
    skips.emplace_back(ranges.begin(), ranges.end());
  }
  Result<ReadAtStatus> read_at(uint64_t, std::span<uint8_t>) override { return ReadAtStatus::NotYet; }
  Result<std::unique_ptr<ChunkStream>> chunk_stream() override { return Error::msg("not here"); }
  uint64_t end_blocks() const override { return 0; }
  Result<std::optional<std::string>> finish() override {
    // The call is counted before the error is considered, so a failed finish counts too. A set
    // finish_error wins over hash, and an empty hash stands for a source that has none to offer.
    ++finishes;
    if (finish_error) return Error::msg(*finish_error);
    return hash;
  }
  std::optional<uint32_t> mode() const override { return std::nullopt; }
  std::optional<int64_t> mtime() const override { return std::nullopt; }
  uint64_t index_len() const override { return 0; }
  bool is_tree() const override { return false; }

  std::vector<Ranges> skips;
  std::optional<std::string> hash;
  std::optional<std::string> finish_error;
  int finishes = 0;

 private:
  uint64_t size_;
};

// A connection to itself on loopback: what lane 0 queues stays readable in ctrl_queue.
Conn self_conn() {
  // Port 0 lets the system choose a free port, so the real address has to be read back before the
  // socket is moved into the Conn. EXPECT is used because gtest's ASSERT macros can only return
  // from a void function.
  Result<LaneSocket> s = udp_bind(*SockAddr::parse("127.0.0.1:0"));
  EXPECT_TRUE(s.ok()) << s.error().text();
  const SockAddr self = *udp_local_addr(*s);
  std::array<uint8_t, 32> master{};
  master.fill(0x5a);
  return Conn(master, Direction::ClientToServer, std::move(s).value(), self, 0x01020304);
}

// Rates are in bytes per second: 12,500,000 is 100 Mbit/s and 62,500 is 0.5 Mbit/s. Start and
// maximum are equal, and the trace tests expect the phase "Fixed" from a lane built with these
// settings.
SendLaneSettings fixed_settings() {
  SendLaneSettings s;
  s.controller.policy = RatePolicy::Fixed;
  s.controller.max_rate = 12'500'000;
  s.controller.min_rate = 62'500;
  s.controller.start_rate = 12'500'000;
  s.fixed = true;
  return s;
}

// Lane 0 of a one-lane send with its context, as sender_run_lanes builds them.
struct Lane0 {
  // The lane is built from group, so group must stay declared before it. The context keeps a
  // pointer to this object's own source, so a Lane0 must not be copied or moved: the pointer would
  // still lead to the old one.
  explicit Lane0(uint64_t payload, uint64_t block = 1424)
      : source(payload),
        group(std::make_shared<SendLaneGroup>(1, block, payload)),
        lane(0, group, self_conn(), nullptr, fixed_settings(), 1, kStart) {
    ctx.source = &source;
    ctx.next_trace_ns = kStart;
    ctx.peak_sample_ns = kStart;
    ctx.outcome.lanes = 1;
  }

  // Calls the handler directly, so a message takes effect before this returns. A failure is not
  // returned here; tests look for it in lane.failure.
  void take(const Msg& m, uint64_t now = kAcceptAt) { send_on_msg(lane, ctx, m, now); }
  void accept(PairList have, uint64_t max_data = 1'000'000, uint64_t now = kAcceptAt) {
    take(MsgAccept{0, max_data, std::move(have)}, now);
  }
  void ack_all() {
    // Goes through mark_acked so that the bitmap and both counters stay in step; blocks that are
    // already marked add nothing.
    for (uint64_t b = 0; b < group->block_count; ++b) group->mark_acked(b);
  }
  // What lane 0 queued on its control channel, decoded.
  std::vector<Msg> queued() const {
    // Covers only messages still waiting in the queue. One that ctrl_send_pending has moved to
    // in_flight no longer appears, so tests call this before sending.
    std::vector<Msg> out;
    for (const std::string& json : lane.conn.ctrl_queue) {
      Result<Msg> m = msg_deserialize(json);
      EXPECT_TRUE(m.ok()) << json;
      if (m.ok()) out.push_back(*m);
    }
    return out;
  }
  std::optional<MsgClose> queued_close() const {
    for (const Msg& m : queued()) {
      if (const auto* c = std::get_if<MsgClose>(&m)) return *c;
    }
    return std::nullopt;
  }

  RecordingSource source;
  std::shared_ptr<SendLaneGroup> group;
  SendLane lane;
  SendContext ctx;
};

// --- Accept -------------------------------------------------------------------

TEST(SendControlAccept, HeldBlocksCountAsAckedAndTheSourceSkipsThem) {
  struct Case {
    const char* name;
    PairList have;
    uint64_t blocks;
    uint64_t bytes;
    Ranges skip;
  };
  // 100,000 bytes in 1,424-byte blocks: 71 blocks, the last one 320 bytes.
  const Case cases[] = {
      {"first ten", {{0, 9}}, 10, 14'240, {{0, 14'240}}},
      {"up to the short last block", {{60, 70}}, 11, 14'560, {{85'440, 100'000}}},
      {"two ranges", {{0, 0}, {3, 4}}, 3, 4'272, {{0, 1'424}, {4'272, 7'120}}},
      {"nothing held", {}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane0 l(100'000);
    // Cleared so that the later check proves the Accept itself sets the next send time.
    l.lane.next_send_ns = 0;
    l.accept(c.have, 777'000);
    EXPECT_EQ(l.lane.failure, std::nullopt);
    EXPECT_TRUE(l.group->accepted.load());
    EXPECT_EQ(l.group->credit.load(), 777'000u);
    EXPECT_EQ(l.ctx.accept_max_data, 777'000u);
    EXPECT_EQ(l.group->acked_blocks.load(), c.blocks);
    EXPECT_EQ(l.group->acked_bytes.load(), c.bytes);
    EXPECT_EQ(l.ctx.outcome.resumed_bytes, c.bytes);
    EXPECT_EQ(l.group->skipped_bytes.load(), c.bytes);
    EXPECT_EQ(l.ctx.skip_ranges, c.skip);
    // The source is told exactly once, even when the receiver holds nothing; the call then carries
    // an empty list.
    ASSERT_EQ(l.source.skips.size(), 1u);
    EXPECT_EQ(l.source.skips[0], c.skip);
    for (const auto& [a, b] : c.have) {
      EXPECT_TRUE(l.group->acked.test(a));
      EXPECT_TRUE(l.group->acked.test(b));
    }
    EXPECT_EQ(l.lane.start_ns, kAcceptAt);
    EXPECT_EQ(l.lane.next_send_ns, kAcceptAt);
    EXPECT_EQ(l.lane.rec.last_ack_ns, kAcceptAt);
  }
}

// The 71 blocks are numbered 0 to 70, so a range ending at 71 is one too far, and a range whose
// end lies before its start is refused as well. In the last case the first range is fine, yet the
// lane still fails on the second and the source gets no skip call: ranges must be checked before
// any of them reaches the source.
TEST(SendControlAccept, BlocksTheSendDoesNotHaveFailTheLane) {
  struct Case {
    PairList have;
    const char* text;
  };
  const Case cases[] = {
      {{{5, 3}}, "the receiver claims blocks 5-3 of 71"},
      {{{0, 71}}, "the receiver claims blocks 0-71 of 71"},
      {{{0, 2}, {9, 8}}, "the receiver claims blocks 9-8 of 71"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Lane0 l(100'000);
    l.accept(c.have);
    ASSERT_TRUE(l.lane.failure.has_value());
    EXPECT_EQ(l.lane.failure->text(), c.text);
    EXPECT_FALSE(l.group->accepted.load());
    EXPECT_TRUE(l.source.skips.empty());
  }
}

TEST(SendControlAccept, OnlyTheFirstCounts) {
  Lane0 l(100'000);
  l.accept({{0, 9}}, 500'000);
  // If this Accept were applied, it would raise the acknowledged blocks from 10 to 51, lift the
  // credit to 900,000 and move the lane's start time by a second.
  l.accept({{0, 50}}, 900'000, kAcceptAt + kSecond);
  EXPECT_EQ(l.group->credit.load(), 500'000u);
  EXPECT_EQ(l.group->acked_blocks.load(), 10u);
  EXPECT_EQ(l.ctx.outcome.resumed_bytes, 14'240u);
  EXPECT_EQ(l.lane.start_ns, kAcceptAt);
  EXPECT_EQ(l.source.skips.size(), 1u);
}

TEST(SendControl, KindsLaneZeroDoesNotTakeChangeNothing) {
  Lane0 l(100'000);
  // The Accept goes first, so the messages below are ignored for their kind and not merely for
  // coming too early.
  l.accept({});
  const Msg others[] = {MsgOffer{}, MsgEof{71, 100'000}, MsgHash{100'000, kHashA},
                        MsgClose{true, std::nullopt, true}, MsgPace{1000}, MsgWait{"x", 1}};
  for (const Msg& m : others) l.take(m, kAcceptAt + kSecond);
  EXPECT_TRUE(l.lane.conn.ctrl_queue.empty());
  EXPECT_EQ(l.lane.failure, std::nullopt);
  EXPECT_FALSE(l.ctx.close_ns.has_value());
  EXPECT_EQ(l.source.finishes, 0);
}

// --- Until --------------------------------------------------------------------

TEST(SendControlUntil, CutsTheSkipRangesAtItsBlock) {
  struct Case {
    uint64_t block;
    Ranges skip;
    uint64_t acked_blocks;
  };
  // 10,000 bytes in 500-byte blocks; the receiver holds [0, 1,000) and [5,000, 6,000).
  const Case cases[] = {
      {11, {{0, 1'000}, {5'000, 10'000}}, 12},  // cut 5,500 inside the second range
      {8, {{0, 1'000}, {4'000, 10'000}}, 14},   // cut 4,000 before it
      {12, {{0, 1'000}, {5'000, 10'000}}, 12},  // cut 6,000 at its end
      {19, {{0, 1'000}, {5'000, 6'000}, {9'500, 10'000}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Lane0 l(10'000, 500);
    l.accept({{0, 1}, {10, 11}});
    ASSERT_EQ(l.ctx.skip_ranges, (Ranges{{0, 1'000}, {5'000, 6'000}}));
    l.take(MsgUntil{0, c.block});
    EXPECT_EQ(l.ctx.until_block, c.block);
    EXPECT_EQ(l.ctx.skip_ranges, c.skip);
    ASSERT_EQ(l.source.skips.size(), 2u);
    EXPECT_EQ(l.source.skips[1], c.skip);
    EXPECT_EQ(l.group->acked_blocks.load(), c.acked_blocks);
    EXPECT_TRUE(l.group->acked.test(19));
    // Until never counts the receiver's held blocks as resumed.
    EXPECT_EQ(l.ctx.outcome.resumed_bytes, 2'000u);
  }
}

TEST(SendControlUntil, AtOrAboveTheCurrentLimitOrBeforeTheAcceptIsIgnored) {
  Lane0 l(10'000, 500);
  l.take(MsgUntil{0, 4});
  // The limit starts at the largest 64-bit value, which stands for no Until so far.
  EXPECT_EQ(l.ctx.until_block, ~uint64_t{0});
  EXPECT_EQ(l.group->acked_blocks.load(), 0u);

  l.accept({});
  l.take(MsgUntil{0, 10});
  // One skip call came from the Accept, with nothing held, and one from this Until. The count must
  // then stay at 2, as neither an equal limit nor a higher one may reach the source or undo the
  // cut.
  ASSERT_EQ(l.source.skips.size(), 2u);
  for (const uint64_t block : {10u, 15u}) l.take(MsgUntil{0, block});
  EXPECT_EQ(l.source.skips.size(), 2u);
  EXPECT_EQ(l.ctx.until_block, 10u);
  EXPECT_EQ(l.group->acked_blocks.load(), 10u);
  EXPECT_EQ(l.ctx.skip_ranges, (Ranges{{5'000, 10'000}}));
}

TEST(SendControlUntil, PastTheLastBlockSkipsNothingMore) {
  Lane0 l(10'000, 500);
  l.accept({{0, 1}});
  // This is just below the initial limit, so it is not turned away as too high. Multiplied by the
  // block size it would not fit 64 bits, so the cut has to be bounded by the payload; a wrapped
  // offset could skip data the receiver still needs.
  l.take(MsgUntil{0, ~uint64_t{0} - 1});
  EXPECT_EQ(l.ctx.skip_ranges, (Ranges{{0, 1'000}}));
  EXPECT_EQ(l.group->acked_blocks.load(), 2u);
}

TEST(SendControl, CheckingRecordsHowFarTheCheckGot) {
  Lane0 l(100'000);
  l.accept({});
  l.take(MsgChecking{42'000});
  EXPECT_EQ(l.ctx.checked_bytes, std::optional<uint64_t>(42'000));
}

// --- Done and the Close -------------------------------------------------------

TEST(SendControlDone, TheCloseFollowsTheVerdict) {
  struct Case {
    const char* name;
    uint64_t bytes;
    std::optional<std::string> receiver_hash;
    bool committed;
    std::optional<std::string> source_hash;
    MsgClose close;
    HashState state;
    bool closed;  // at once, without a linger
    std::optional<std::string> failed_close_reason;
  };
  const std::string size_text = "size mismatch: sent 100000, received 99999";
  const Case cases[] = {
      {"match, committed", 100'000, kHashA, true, kHashA, {true, std::nullopt, true}, HashState::Match, true,
       std::nullopt},
      {"match, not committed", 100'000, kHashA, false, kHashA, {true, std::nullopt, true}, HashState::Match,
       false, std::nullopt},
      {"no receiver hash", 100'000, std::nullopt, true, kHashA, {true, std::nullopt, false},
       HashState::NotCompared, false, std::nullopt},
      {"no source hash", 100'000, kHashA, true, std::nullopt, {true, std::nullopt, false},
       HashState::NotCompared, false, std::nullopt},
      {"hash mismatch", 100'000, kHashB, false, kHashA, {false, "hash mismatch", false}, HashState::Mismatch,
       false, std::nullopt},
      {"size mismatch, hashes equal", 99'999, kHashA, false, kHashA, {false, size_text, false},
       HashState::Match, false, size_text},
      {"size mismatch, no hashes", 99'999, std::nullopt, false, std::nullopt, {false, size_text, false},
       HashState::NotCompared, false, size_text},
      {"size and hash mismatch", 99'999, kHashB, false, kHashA, {false, "hash mismatch", false},
       HashState::Mismatch, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane0 l(100'000);
    l.source.hash = c.source_hash;
    // Eight round trips of 100 ms are 800 ms, which the lower bound raises to the 2 seconds
    // expected for the deadline.
    l.lane.rec.srtt_ns = 100 * kMs;
    l.accept({{0, 9}});
    const uint64_t at = kAcceptAt + 3 * kSecond;
    l.take(MsgDone{c.bytes, c.receiver_hash, c.committed, 17, 1.5, 3, 12.25}, at);

    EXPECT_EQ(l.lane.failure, std::nullopt);
    EXPECT_EQ(l.queued_close(), std::optional<MsgClose>(c.close));
    EXPECT_EQ(l.ctx.outcome.hash_state, c.state);
    EXPECT_EQ(l.ctx.outcome.receiver_blake3, c.receiver_hash);
    EXPECT_EQ(l.ctx.source_hash, c.source_hash);
    EXPECT_EQ(l.ctx.failed_close_reason, c.failed_close_reason);
    EXPECT_EQ(l.ctx.close_ns, std::optional<uint64_t>(at));
    EXPECT_EQ(l.ctx.outcome.closed, c.closed);
    // A kept file waits only for its Close to leave, within the same bound.
    EXPECT_EQ(l.ctx.finish_when_close_sent, c.closed);
    EXPECT_EQ(l.ctx.linger_deadline, std::optional<uint64_t>(at + 2 * kSecond));
    // Ten blocks were held and none was acknowledged since, so the Done itself has to mark the
    // other 61. This happens for failed verdicts too.
    EXPECT_EQ(l.group->acked_blocks.load(), l.group->block_count);
    EXPECT_EQ(l.group->acked_bytes.load(), 100'000u);
    EXPECT_EQ(l.ctx.outcome.receiver_rcvbuf_drops, 17u);
    EXPECT_EQ(l.ctx.outcome.receiver_cpu_s, 1.5);
    EXPECT_EQ(l.ctx.outcome.receiver_stalls, 3u);
    EXPECT_EQ(l.ctx.outcome.receiver_stall_ms, 12.25);
  }
}

// The Done arrives before the payload is marked as handed out, so no hash step has run and the
// Done handler must finish the source itself to have something to compare. Clearing
// source_hash_pending is what keeps the later step from finishing the source a second time.
TEST(SendControlDone, FinishesTheSourceOnceWhenItsHashIsStillPending) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  l.accept({});
  l.take(MsgDone{100'000, kHashA, true, 0, 0, 0, 0});
  EXPECT_EQ(l.source.finishes, 1);
  EXPECT_FALSE(l.ctx.source_hash_pending);
  EXPECT_EQ(l.ctx.outcome.hash_state, HashState::Match);
  l.group->all_handed.store(true);
  EXPECT_FALSE(source_hash_due(l.lane, l.ctx));
  ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
  EXPECT_EQ(l.source.finishes, 1);
}

// Without a source result there is no verdict to send. The handler therefore stops before it
// queues a Close or sets close_ns, and keeps the source's own error text for the lane.
TEST(SendControlDone, ASourceFailureFailsTheLaneAndSendsNoClose) {
  Lane0 l(100'000);
  l.source.finish_error = "read failed at byte 4096";
  l.accept({});
  l.take(MsgDone{100'000, kHashA, true, 0, 0, 0, 0});
  ASSERT_TRUE(l.lane.failure.has_value());
  EXPECT_EQ(l.lane.failure->text(), "read failed at byte 4096");
  EXPECT_TRUE(l.lane.conn.ctrl_queue.empty());
  EXPECT_FALSE(l.ctx.close_ns.has_value());
}

TEST(SendControlDone, ALaterDoneQueuesNoSecondClose) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  l.accept({});
  // The first one ends the send once its Close is out; the second arrives in the same
  // turn.
  l.take(MsgDone{100'000, kHashA, true, 0, 0, 0, 0});
  const std::optional<uint64_t> deadline = l.ctx.linger_deadline;
  // Taken at face value this Done would mean a hash mismatch and a new deadline a second later.
  // The first verdict stands, so the queue, the deadline and the close time stay as they were.
  l.take(MsgDone{100'000, kHashB, false, 0, 0, 0, 0}, kAcceptAt + kSecond);
  EXPECT_EQ(l.lane.conn.ctrl_queue.size(), 1u);
  EXPECT_TRUE(l.ctx.finish_when_close_sent);
  EXPECT_EQ(l.ctx.linger_deadline, deadline);
  EXPECT_EQ(l.ctx.outcome.hash_state, HashState::Match);
  EXPECT_EQ(l.ctx.close_ns, std::optional<uint64_t>(kAcceptAt));
}

// --- The finish check and the linger --------------------------------------------

TEST(SendControlFinish, AVerifiedCommittedFileEndsAtTheTurnsCheck) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  l.accept({});
  const uint64_t at = kAcceptAt + kSecond;
  l.take(MsgDone{100'000, kHashA, true, 0, 0, 0, 0}, at);
  // The control channel sends the Close once in the same turn; nobody waits for its
  // acknowledgement.
  std::vector<uint64_t> pns;
  // Moves the Close from the queue to in_flight. The finish check for a committed file looks at
  // whether the Close is still queued, so it passes although in_flight stays occupied.
  ASSERT_TRUE(ctrl_send_pending(l.lane.conn, at, pns).ok());
  EXPECT_EQ(pns.size(), 1u);
  ASSERT_TRUE(l.lane.conn.in_flight.has_value());
  EXPECT_TRUE(send_finish_check(l.lane, l.ctx, at));
  EXPECT_TRUE(l.ctx.outcome.closed);
}

// The Done can come before the receiver acknowledged the Hash: the Close then waits
// behind it, and lane 0 must not end before the Close went out, or the receiver waits
// for it in vain.
TEST(SendControlFinish, AVerifiedCommittedFileWaitsForTheCloseToLeave) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  l.accept({});
  l.ack_all();
  l.group->all_handed.store(true);
  ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
  std::vector<uint64_t> pns;
  ASSERT_TRUE(ctrl_send_pending(l.lane.conn, kAcceptAt, pns).ok());
  ASSERT_TRUE(l.lane.conn.in_flight.has_value());  // the Hash, unacknowledged

  const uint64_t at = kAcceptAt + kSecond;
  l.take(MsgDone{100'000, kHashA, true, 0, 0, 0, 0}, at);
  EXPECT_TRUE(l.ctx.outcome.closed);
  ASSERT_TRUE(ctrl_send_pending(l.lane.conn, at, pns).ok());
  // outcome.closed is already true here, so it cannot serve as the signal to end the lane: only
  // one message is in flight at a time, and the Close is stuck behind the Hash.
  EXPECT_FALSE(send_finish_check(l.lane, l.ctx, at)) << "the Close is still queued";

  // The Hash's acknowledgement frees the channel; the Close goes and lane 0 ends.
  l.lane.conn.in_flight.reset();
  ASSERT_TRUE(ctrl_send_pending(l.lane.conn, at + kMs, pns).ok());
  EXPECT_TRUE(l.lane.conn.ctrl_queue.empty());
  EXPECT_TRUE(send_finish_check(l.lane, l.ctx, at + kMs));
}

TEST(SendControlFinish, AVerifiedCommittedFileEndsAtTheLingerDeadlineAtTheLatest) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  l.accept({});
  l.lane.conn.in_flight = CtrlInFlight{"{}", 9};  // a message the receiver never acknowledges
  const uint64_t at = kAcceptAt + kSecond;
  l.take(MsgDone{100'000, kHashA, true, 0, 0, 0, 0}, at);
  ASSERT_TRUE(l.ctx.linger_deadline.has_value());
  // The deadline itself still belongs to the wait; the lane ends one nanosecond later. The outcome
  // stays closed although the Close never left, because the verdict and the commit had already
  // settled it.
  EXPECT_FALSE(send_finish_check(l.lane, l.ctx, *l.ctx.linger_deadline));
  EXPECT_TRUE(send_finish_check(l.lane, l.ctx, *l.ctx.linger_deadline + 1));
  EXPECT_TRUE(l.ctx.outcome.closed);
}

// Without a commit, sending the Close is not enough: both the queue and in_flight must be empty.
// The acknowledgement is still accepted at the very deadline, and it is the finish check that then
// sets outcome.closed, which the Done had left false.
TEST(SendControlFinish, AnUncommittedFileLingersUntilTheCloseIsAcknowledged) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  l.lane.rec.srtt_ns = 100 * kMs;
  l.accept({});
  const uint64_t at = kAcceptAt + kSecond;
  l.take(MsgDone{100'000, kHashA, false, 0, 0, 0, 0}, at);
  EXPECT_FALSE(send_finish_check(l.lane, l.ctx, at));  // still queued
  std::vector<uint64_t> pns;
  ASSERT_TRUE(ctrl_send_pending(l.lane.conn, at, pns).ok());
  EXPECT_FALSE(send_finish_check(l.lane, l.ctx, at + 2 * kSecond));  // in flight, at the deadline
  // The acknowledgement empties the channel.
  l.lane.conn.in_flight.reset();
  EXPECT_TRUE(send_finish_check(l.lane, l.ctx, at + 2 * kSecond));
  EXPECT_TRUE(l.ctx.outcome.closed);
}

TEST(SendControlFinish, AnUnacknowledgedCloseEndsAfterTheDeadlineUnconfirmed) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  // Eight round trips of 2 seconds would be 16 seconds, so the upper bound sets the deadline at 10
  // seconds.
  l.lane.rec.srtt_ns = 2'000 * kMs;
  l.accept({});
  const uint64_t at = kAcceptAt + kSecond;
  l.take(MsgDone{100'000, kHashA, false, 0, 0, 0, 0}, at);
  ASSERT_EQ(l.ctx.linger_deadline, std::optional<uint64_t>(at + 10 * kSecond));
  std::vector<uint64_t> pns;
  ASSERT_TRUE(ctrl_send_pending(l.lane.conn, at, pns).ok());
  EXPECT_FALSE(send_finish_check(l.lane, l.ctx, at + 10 * kSecond));
  EXPECT_TRUE(send_finish_check(l.lane, l.ctx, at + 10 * kSecond + 1));
  // The lane gives up waiting but does not report success: with no commit and no acknowledgement,
  // nothing confirmed the Close.
  EXPECT_FALSE(l.ctx.outcome.closed);
}

TEST(SendControlFinish, NothingEndsBeforeTheDone) {
  Lane0 l(100'000);
  l.accept({});
  l.lane.conn.in_flight.reset();
  // The control channel is empty here, just as it is after an acknowledged Close. The check must
  // also require that a Done was handled, or an idle lane would end in the middle of the transfer.
  EXPECT_FALSE(send_finish_check(l.lane, l.ctx, kAcceptAt + 100 * kSecond));
}

// The bounds are met exactly at 250 ms (8 x 250 = 2,000) and at 1,250 ms (8 x 1,250 = 10,000),
// with 500 ms between them giving 4,000. Zero and the largest 64-bit value must fall on the two
// bounds as well.
TEST(SendControlFinish, TheLingerIsEightRoundTripsWithinTwoAndTenSeconds) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 2'000 * kMs},          {100 * kMs, 2'000 * kMs},   {250 * kMs, 2'000 * kMs},
      {500 * kMs, 4'000 * kMs},  {1'250 * kMs, 10'000 * kMs}, {2'000 * kMs, 10'000 * kMs},
      {~uint64_t{0}, 10'000 * kMs},
  };
  for (const auto& [srtt, linger] : cases) EXPECT_EQ(close_linger_ns(srtt), linger) << srtt;
}

// --- The source's hash ------------------------------------------------------------

TEST(SendControlHash, IsSentOnceTheSourceIsHandedOut) {
  Lane0 l(100'000);
  l.source.hash = kHashA;
  EXPECT_FALSE(source_hash_due(l.lane, l.ctx));
  l.group->all_handed.store(true);
  EXPECT_FALSE(source_hash_due(l.lane, l.ctx));  // not accepted yet
  // Calling the step too early is harmless: it succeeds without finishing the source, so a caller
  // need not ask source_hash_due first.
  ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
  EXPECT_EQ(l.source.finishes, 0);

  l.accept({});
  EXPECT_TRUE(source_hash_due(l.lane, l.ctx));
  ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
  EXPECT_EQ(l.queued(), (std::vector<Msg>{MsgHash{100'000, kHashA}}));
  EXPECT_EQ(l.ctx.source_hash, std::optional<std::string>(kHashA));
  EXPECT_FALSE(source_hash_due(l.lane, l.ctx));
  ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
  EXPECT_EQ(l.source.finishes, 1);
}

// An empty payload, or one the receiver holds whole, leaves no chunk for any lane to
// take; the Hash must go out all the same.
TEST(SendControlHash, IsDueAtTheAcceptWhenNothingIsLeftToSend) {
  const struct {
    uint64_t payload;
    PairList have;
    bool due;
  } cases[] = {
      {0, {}, true},
      {100'000, {{0, 70}}, true},
      {100'000, {{0, 69}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Lane0 l(c.payload);
    l.source.hash = kHashA;
    l.accept(c.have);
    EXPECT_EQ(source_hash_due(l.lane, l.ctx), c.due);
    if (!c.due) continue;
    ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
    EXPECT_EQ(l.queued(), (std::vector<Msg>{MsgHash{c.payload, kHashA}}));
  }
}

// After an Until the chunks past its cut reach no lane, so no lane ever hands the
// payload's end out; once every block below the cut is acknowledged the Hash is due,
// not left to the Done (a receiver that checked without it cannot keep the file then).
TEST(SendControlHash, IsDueOnceEveryBlockBelowAnUntilIsAcknowledged) {
  Lane0 l(10'000, 500);
  l.source.hash = kHashA;
  l.accept({});
  l.take(MsgUntil{0, 12});
  // The Until already marked blocks 12 to 19. Marking 0 to 10 leaves only block 11 open, so the
  // hash turns due exactly with that one.
  for (uint64_t b = 0; b < 11; ++b) l.group->mark_acked(b);
  EXPECT_FALSE(source_hash_due(l.lane, l.ctx));
  l.group->mark_acked(11);
  ASSERT_FALSE(l.group->all_handed.load());
  EXPECT_TRUE(source_hash_due(l.lane, l.ctx));
  ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
  // The Hash carries the full payload size of 10,000 bytes, not the 6,000 below the cut.
  EXPECT_EQ(l.queued(), (std::vector<Msg>{MsgHash{10'000, kHashA}}));
}

TEST(SendControlHash, NoHashSendsNothingAndAFailureIsReturned) {
  Lane0 l(100'000);
  l.accept({});
  l.group->all_handed.store(true);
  ASSERT_TRUE(source_hash_step(l.lane, l.ctx).ok());
  EXPECT_TRUE(l.lane.conn.ctrl_queue.empty());
  // Pending is cleared even without a hash, so a source that has none is not asked again.
  EXPECT_FALSE(l.ctx.source_hash_pending);
  EXPECT_EQ(l.ctx.source_hash, std::nullopt);

  Lane0 failing(100'000);
  failing.source.finish_error = "the pipeline's merge thread failed";
  failing.accept({});
  failing.group->all_handed.store(true);
  const Status s = source_hash_step(failing.lane, failing.ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "the pipeline's merge thread failed");
}

// --- Progress ---------------------------------------------------------------------

TEST(SendControlProgress, TheLabelFollowsTheEndOfTheTransfer) {
  enum class Step { None, AllAcked, AllWritten, Lingering };
  struct Case {
    Step step;
    std::optional<uint64_t> checked;
    const char* label;
  };
  const Case cases[] = {
      {Step::None, std::nullopt, ""},
      {Step::AllAcked, std::nullopt, "(receiver writing to disk)"},
      {Step::AllWritten, std::nullopt, "(receiver checking the file)"},
      {Step::AllWritten, 42'000, "(receiver checking the file 42%)"},
      {Step::AllWritten, 41'999, "(receiver checking the file 41%)"},
      {Step::AllWritten, 0, "(receiver checking the file 0%)"},
      {Step::AllWritten, 250'000, "(receiver checking the file 100%)"},
      {Step::Lingering, 42'000, "(closing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Lane0 l(100'000);
    l.accept({}, 50'000);
    if (c.step != Step::None) l.ack_all();
    if (c.step == Step::AllWritten) l.group->raise_credit(150'000);
    if (c.step == Step::Lingering) l.take(MsgDone{100'000, std::nullopt, false, 0, 0, 0, 0});
    l.ctx.checked_bytes = c.checked;
    EXPECT_EQ(send_progress_label(l.lane, l.ctx), c.label);
  }
}

// Credit growth shows how much the receiver has written since the Accept. From 50,000 to 60,000 it
// wrote 10,000 bytes, which with the 14,240 held makes 24,240. The result is capped at the
// payload, so an unlimited credit gives 100,000.
TEST(SendControlProgress, WrittenIsTheHeldBytesPlusTheCreditsGrowth) {
  struct Case {
    uint64_t credit;
    uint64_t written;
  };
  // Held 14,240 of 100,000; the Accept's credit is 50,000.
  const Case cases[] = {{50'000, 14'240}, {60'000, 24'240}, {135'760, 100'000}, {~uint64_t{0}, 100'000}};
  for (const Case& c : cases) {
    Lane0 l(100'000);
    l.accept({{0, 9}}, 50'000);
    l.group->raise_credit(c.credit);
    EXPECT_EQ(receiver_written(l.lane, l.ctx), c.written) << c.credit;
  }
}

// A sample needs at least a second, so the first step sets no peak. The next sees 12,500,000 bytes
// in one second, or 100 Mbit/s; timed from kStart they would span 1.2 seconds and give about 83.
// Then 2,500,000 bytes over two seconds are only 10 Mbit/s and leave the peak alone, while
// 25,000,000 in one second raise it to 200.
TEST(SendControlProgress, ThePeakRateIsTheBestSecondOfDelivery) {
  Lane0 l(100'000'000);
  l.accept({{0, 9'999}});  // held bytes were not delivered by this send
  l.group->acked_bytes.fetch_add(6'250'000);
  send_progress_step(l.lane, l.ctx, kAcceptAt + kSecond / 2);
  EXPECT_EQ(l.ctx.outcome.peak_mbps, 0);
  l.group->acked_bytes.fetch_add(6'250'000);
  send_progress_step(l.lane, l.ctx, kAcceptAt + kSecond);
  EXPECT_DOUBLE_EQ(l.ctx.outcome.peak_mbps, 100);
  l.group->acked_bytes.fetch_add(2'500'000);
  send_progress_step(l.lane, l.ctx, kAcceptAt + 3 * kSecond);
  EXPECT_DOUBLE_EQ(l.ctx.outcome.peak_mbps, 100);
  l.group->acked_bytes.fetch_add(25'000'000);
  send_progress_step(l.lane, l.ctx, kAcceptAt + 4 * kSecond);
  EXPECT_DOUBLE_EQ(l.ctx.outcome.peak_mbps, 200);
}

// A final newline adds no empty entry, so the size equals the number of trace lines; text left
// without a newline is kept as a last entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(SendControlProgress, TraceLinesStartAtTheFirstStepAfterTheAcceptThenComeAtMostEveryTenthSecond) {
  test::ScratchDir dir;
  const auto path = dir / "trace.jsonl";
  Result<TraceWriter> writer = TraceWriter::open(path.string());
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  Lane0 l(100'000);
  l.ctx.trace = std::make_shared<TraceWriter>(std::move(writer).value());

  send_progress_step(l.lane, l.ctx, kStart + 100 * kMs);  // not accepted: nothing
  l.accept({});
  // The gap is counted from the last line written, not on a fixed grid: after the line at 260 ms,
  // the steps at 300 and 359 write nothing and 360 is the next. Times in the lines count from the
  // Accept.
  for (const uint64_t ms : {0, 50, 99, 100, 150, 260, 300, 359, 360}) {
    send_progress_step(l.lane, l.ctx, kAcceptAt + ms * kMs);
  }
  // The file is read while the writer is still open, so its lines have to be flushed first.
  l.ctx.trace->flush();
  const std::vector<std::string> lines = lines_of(test::read_text(path).value_or(""));
  const char* const starts[] = {"{\"t\":0.000,", "{\"t\":0.100,", "{\"t\":0.260,", "{\"t\":0.360,"};
  ASSERT_EQ(lines.size(), std::size(starts));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("\"phase\":\"Fixed\""), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].back(), '}');
  }
}

TEST(SendControlTrace, TheLineIsExactToTheByte) {
  FalconTraceFields f;
  f.t = 12.3456;
  f.phase = "Cruise";
  f.rate_mbps = 812.3461;
  f.lane0_rate_mbps = 203;
  f.btl_bw_mbps = 790.004;
  f.q_ms = 1.23456;
  f.q_target_ms = 5;
  f.jitter_ms = 0.0421;
  f.srtt_ms = 21.987;
  f.min_rtt_ms = 20;
  f.inflight = 1'048'576;
  f.acked_bytes = 734'003'200;
  f.sent = 515'000;
  f.retx = 1'234;
  f.lost = 1'200;
  f.loss_round = 0.00237;
  f.loss_base = 0.0011;
  f.base_mbps = 198.76;
  f.gain = 1;
  f.slope = -0.0123;
  f.slope_z = -1.96;
  f.probes = 3;
  f.cuts_slope = 2;
  f.cuts_delay = 1;
  f.cuts_loss = 4;
  f.cuts_skipped = 5;
  f.holds = 6;
  f.stalls = 7;
  f.ack_gaps = 8;
  f.compete_entries = 9;
  f.share = 0.5;
  f.last_beta = 0.85;
  f.ceiling_mbps = 1000.4;
  f.hold = true;
  FalconTraceFields zero;
  zero.phase = "Fixed";

  const std::pair<const FalconTraceFields*, std::string> cases[] = {
      {&f,
       "{\"t\":12.346,\"phase\":\"Cruise\",\"rate_mbps\":812.35,\"lane0_rate_mbps\":203.00,"
       "\"btl_bw_mbps\":790.00,\"q_ms\":1.235,\"q_target_ms\":5.000,\"jitter_ms\":0.042,"
       "\"srtt_ms\":21.99,\"min_rtt_ms\":20.00,\"inflight\":1048576,\"acked_bytes\":734003200,"
       "\"sent\":515000,\"retx\":1234,\"lost\":1200,\"loss_round\":0.0024,\"loss_base\":0.0011,"
       "\"cc\":\"falcon\",\"base_mbps\":198.8,\"gain\":1.00,\"slope\":-0.012,\"slope_z\":-2.0,"
       "\"probes\":3,\"cuts_slope\":2,\"cuts_delay\":1,\"cuts_loss\":4,\"cuts_skipped\":5,"
       "\"holds\":6,\"stalls\":7,\"ack_gaps\":8,\"compete_entries\":9,\"share\":0.50,"
       "\"last_beta\":0.850,\"ceiling_mbps\":1000,\"hold\":true}\n"},
      {&zero,
       "{\"t\":0.000,\"phase\":\"Fixed\",\"rate_mbps\":0.00,\"lane0_rate_mbps\":0.00,"
       "\"btl_bw_mbps\":0.00,\"q_ms\":0.000,\"q_target_ms\":0.000,\"jitter_ms\":0.000,"
       "\"srtt_ms\":0.00,\"min_rtt_ms\":0.00,\"inflight\":0,\"acked_bytes\":0,"
       "\"sent\":0,\"retx\":0,\"lost\":0,\"loss_round\":0.0000,\"loss_base\":0.0000,"
       "\"cc\":\"falcon\",\"base_mbps\":0.0,\"gain\":0.00,\"slope\":0.000,\"slope_z\":0.0,"
       "\"probes\":0,\"cuts_slope\":0,\"cuts_delay\":0,\"cuts_loss\":0,\"cuts_skipped\":0,"
       "\"holds\":0,\"stalls\":0,\"ack_gaps\":0,\"compete_entries\":0,\"share\":0.00,"
       "\"last_beta\":0.000,\"ceiling_mbps\":0,\"hold\":false}\n"},
  };
  for (const auto& [fields, golden] : cases) {
    // Existing text must survive, as the function appends to the string it is given.
    std::string out = "before\n";
    falcon_trace_append(out, *fields);
    EXPECT_EQ(out, "before\n" + golden);
  }
}

// Rates are summed over the three lanes and turned from bytes per second into Mbit/s by dividing
// by 125,000: 1, 2 and 3 million add up to 48, and three times 500,000 to 12. Lane 0's own rate
// comes from its controller, not from its lane_stats entry. The counters are plain sums, such as
// 10 + 20 + 30 = 60 in flight.
TEST(SendControlTrace, FieldsComeFromLaneZeroAndTheSumsOverLanes) {
  auto group = std::make_shared<SendLaneGroup>(3, 1424, 100'000);
  SendLane lane(0, group, self_conn(), nullptr, fixed_settings(), 3, kStart);
  lane.start_ns = kAcceptAt;
  lane.rec.srtt_ns = 21 * kMs;
  lane.rec.min_rtt_ns = 20 * kMs;
  for (uint64_t i = 0; i < 3; ++i) {
    group->lane_stats[i].pacing_rate.store(1'000'000.0 * static_cast<double>(i + 1));
    group->lane_stats[i].btl_bw.store(500'000.0);
    group->lane_stats[i].inflight.store(10 * (i + 1));
    group->lane_stats[i].sent.store(100 * (i + 1));
    group->lane_stats[i].retransmitted.store(i);
    group->lane_stats[i].lost.store(2 * i);
  }
  group->mark_acked(0);

  FalconTraceFields f = falcon_trace_fields(lane, kAcceptAt + 1'500 * kMs);
  EXPECT_DOUBLE_EQ(f.t, 1.5);
  EXPECT_EQ(f.phase, "Fixed");
  EXPECT_DOUBLE_EQ(f.rate_mbps, 48);
  EXPECT_DOUBLE_EQ(f.btl_bw_mbps, 12);
  EXPECT_DOUBLE_EQ(f.lane0_rate_mbps, lane.controller.pacing_rate() / 125'000);
  EXPECT_DOUBLE_EQ(f.srtt_ms, 21);
  EXPECT_EQ(f.min_rtt_ms, 0);  // no sample yet
  EXPECT_EQ(f.inflight, 60u);
  EXPECT_EQ(f.sent, 600u);
  EXPECT_EQ(f.retx, 3u);
  EXPECT_EQ(f.lost, 6u);
  EXPECT_EQ(f.acked_bytes, 1'424u);
  // The minimum round trip was set all along but is reported as 0 until this flag says a sample
  // exists; srtt_ms is reported without it.
  lane.rec.rtt_valid = true;
  f = falcon_trace_fields(lane, kAcceptAt);
  EXPECT_DOUBLE_EQ(f.min_rtt_ms, 20);
  EXPECT_EQ(f.t, 0);
}

}  // namespace
}  // namespace tarlume::send_control_test
