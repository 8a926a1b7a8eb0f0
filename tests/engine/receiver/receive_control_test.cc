/*
 * Drives the control side of lane 0 and checks what the sender hears, which phase the lane is in
 * and which files are left. A LaneScript plays both ends: offers, data and messages go into the
 * lane, a step runs its housekeeping, and heard_of reads what reached the sender. The tests follow
 * a transfer in order: the offer, the check with its Done, the sender's Close, then progress
 * messages and ranges written by a route beside. Control messages go out one at a time, so a test
 * acknowledges the one in flight before it can hear the next.
 */
#include "engine/receiver/receive_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/disk/part_file.h"
#include "engine/treehash/treehash.h"
#include "tests/engine/receiver/lane_script.h"

namespace tarlume::test {
namespace {

// No error gives the empty string, so one comparison covers both "failed with this text" and "did
// not fail".
std::string pending_text(const ReceiverLane& lane) {
  return lane.pending_error ? lane.pending_error->text() : "";
}

bool part_exists(const fs::path& target) { return test::exists(*part_path_for(target)); }

// --- The offer ---------------------------------------------------------------------------

TEST(ReceiveOfferTest, ABlockSizeThatDiffersIsRefused) {
  LaneScript s;
  // The lane works with blocks of 1204 bytes, so an offer of 1400 cannot be taken and no transfer
  // starts.
  s.offer(5000, 1400);
  EXPECT_EQ(pending_text(s.lane), "block size mismatch");
  EXPECT_EQ(s.state.phase, ReceivePhase::Idle);
  ASSERT_TRUE(s.step().end == PassEnd::Failed);
  // Sends by hand, so that the queued Reject has surely gone out before the test listens for it.
  ASSERT_TRUE(ctrl_send_pending(s.lane.conn, s.now, s.lane.sent_pns).ok());
  const std::vector<MsgReject> rejects = s.heard_of<MsgReject>();
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].reason, "block size 1400 does not match 1204");
}

TEST(ReceiveOfferTest, AnOpenerFailureIsTheRejectReason) {
  LaneScript s;
  // The context is put in front of the cause. The joined text must reach both the lane's own error
  // and the Reject.
  s.state.sink_opener = [](const MsgOffer&) -> Result<std::unique_ptr<DataSink>> {
    return Error::msg("No space left on device").context("cannot create x.part");
  };
  s.offer(5000);
  EXPECT_EQ(pending_text(s.lane), "cannot create x.part: No space left on device");
  // No step is needed here: handling the offer has already queued the Reject.
  ASSERT_TRUE(ctrl_send_pending(s.lane.conn, s.now, s.lane.sent_pns).ok());
  const std::vector<MsgReject> rejects = s.heard_of<MsgReject>();
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].reason, "cannot create x.part: No space left on device");
}

TEST(ReceiveOfferTest, AnOfferWithoutSizeWaitsForTheEndOfData) {
  LaneScript s;
  // Four blocks are held from before, but the offer names no size; the Accept must then announce
  // none of them.
  s.held = std::vector<ByteRange>{{0, 4 * kBlock}};
  s.offer(std::nullopt);
  ASSERT_EQ(s.state.phase, ReceivePhase::Receiving);
  EXPECT_EQ(s.group->block_count.load(), kUnknownCount);
  EXPECT_EQ(s.group->blocks_here.load(), 0u) << "no held data is looked at";
  EXPECT_TRUE(s.group->accepting.load());
  s.step();
  const std::vector<MsgAccept> accepts = s.heard_of<MsgAccept>();
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_TRUE(accepts[0].have.empty());
  EXPECT_EQ(accepts[0].max_data, ReceiveCredit::kWindow);

  // 2408 bytes are exactly two blocks of 1204, so a count of 3 contradicts them and a count of 2
  // fits. The bad message goes first to show that a good one after it is still taken.
  const struct {
    uint64_t blocks, bytes;
    std::string pending;
  } eofs[] = {
      {3, 2408, "bad end-of-data message (3 blocks, 2408 bytes)"},
      {2, 2408, ""},
  };
  for (const auto& e : eofs) {
    SCOPED_TRACE(e.blocks);
    // The first message leaves its error pending; without the reset the second would be compared
    // with that old text.
    s.lane.pending_error.reset();
    s.msg(MsgEof{e.blocks, e.bytes});
    EXPECT_EQ(pending_text(s.lane), e.pending);
  }
  EXPECT_EQ(s.group->block_count.load(), 2u);
  EXPECT_EQ(s.group->total_size.load(), 2408u);
}

// Sixty one-block ranges and forty ranges of three blocks' length that start five bytes
// into a block, alternating: the forty longer ones count, each for its two whole blocks.
TEST(ReceiveOfferTest, OnlyTheFortyLongestHeldRangesCountAndOnlyWholeBlocks) {
  LaneScript s;
  std::vector<ByteRange> held;
  PairList want;
  // The test i % 5 < 2 picks i = 0, 1, 5, 6 and so on, 40 of the 100. For i = 1 the range starts 5
  // bytes into block 10 and ends 5 bytes into block 13, so blocks 11 and 12 are whole and the pair
  // is (11, 12), both ends included. Ten blocks between the starts keep the ranges from touching.
  for (uint64_t i = 0; i < 100; ++i) {
    const uint64_t base = i * 10 * kBlock;
    if (i % 5 < 2 && want.size() < 40) {
      held.emplace_back(base + 5, base + 5 + 3 * kBlock);
      want.emplace_back(i * 10 + 1, i * 10 + 2);
    } else {
      held.emplace_back(base, base + kBlock);
    }
  }
  ASSERT_EQ(want.size(), 40u);
  s.held = held;
  s.offer(1000 * kBlock);
  ASSERT_EQ(s.state.phase, ReceivePhase::Receiving);
  // Forty ranges with two whole blocks each; the sixty one-block ranges add nothing although each
  // covers a whole block.
  EXPECT_EQ(s.group->blocks_here.load(), 80u);
  EXPECT_EQ(s.group->bytes_here.load(), 80 * kBlock);
  EXPECT_EQ(s.state.resumed_bytes, 80 * kBlock);
  EXPECT_TRUE(s.group->bitmap.test(1));
  EXPECT_FALSE(s.group->bitmap.test(0)) << "partly covered";
  // Block 20 is the range of i = 2: wholly held, yet left for the sender to send again.
  EXPECT_FALSE(s.group->bitmap.test(20)) << "a one-block range is not among the longest";
  s.step();
  const std::vector<MsgAccept> accepts = s.heard_of<MsgAccept>();
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].have, want);
}

// --- The check, Done and Close -------------------------------------------------------------

// A small file received whole on lane 0; the sink's finish started and its result in.
struct Checked {
  LaneScript s;
  // Two full blocks and a tail of 100 bytes, so the last block is a short one.
  Bytes payload = random_bytes(2 * kBlock + 100, 7);
  // The time at which the constructor stopped waiting for the check; the tests measure the delay
  // of the sender's hash from here.
  uint64_t check_at = 0;

  explicit Checked(bool sender_hash_first = false) {
    s.offer(payload.size());
    s.step();
    // Sequence 1 is the Accept. Until it is acknowledged, a later message such as the Done would
    // wait in the queue.
    s.ack_ctrl(1);
    // The hash may come before the data; the lane then has it at hand when its own result is
    // ready.
    if (sender_hash_first) s.msg(MsgHash{payload.size(), b3_hex(payload)});
    for (uint64_t b = 0; b < 3; ++b) {
      const uint64_t at = b * kBlock;
      // For b = 2 the min leaves 100 of the 2508 bytes, the exact length the last block must have.
      s.data(b, std::span(payload).subspan(at, std::min<uint64_t>(kBlock, payload.size() - at)));
    }
    // With the sender's hash already here, the step that sees the result may also move on from
    // Checking, so a later phase ends the wait as well. The comparison relies on the phases being
    // declared in the order they are passed through.
    EXPECT_TRUE(s.step_until([&] { return s.state.check_result.has_value() || s.state.phase > ReceivePhase::Checking; }));
    check_at = s.now;
  }
  void hash(std::string text) { s.msg(MsgHash{payload.size(), std::move(text)}); }
  std::optional<MsgDone> done() {
    // Messages heard earlier stay in the list, so this can be asked repeatedly and gives the
    // latest Done.
    const std::vector<MsgDone> d = s.heard_of<MsgDone>();
    if (d.empty()) return std::nullopt;
    return d.back();
  }
};

TEST(ReceiveCheckTest, MatchingHashesCommitAndCloseWhenTheDoneIsAcknowledged) {
  Checked c(true);
  EXPECT_EQ(c.s.state.phase, ReceivePhase::Closing);
  EXPECT_TRUE(c.s.state.verified);
  EXPECT_EQ(c.s.state.close_ok, std::optional<bool>(true));
  // The file is complete under its final name while the lane is still Closing; the commit does not
  // wait for the Done to be acknowledged.
  EXPECT_EQ(read_file(c.s.target()), c.payload);
  c.s.step();
  std::optional<MsgDone> done = c.done();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->committed);
  EXPECT_EQ(done->bytes, c.payload.size());
  EXPECT_EQ(done->blake3, std::optional<std::string>(b3_hex(c.payload)));
  Result<ReceiveStatus> st = receive_status_step(c.s.lane, c.s.state, c.s.now);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, ReceiveStatus::Continue) << "the Done is not acknowledged yet";
  // next_seq is the number the next control message will get, so one less is the last one sent,
  // the Done.
  c.s.ack_ctrl(c.s.lane.conn.next_seq - 1);
  EXPECT_EQ(*receive_status_step(c.s.lane, c.s.state, c.s.now), ReceiveStatus::Finished);
}

TEST(ReceiveCheckTest, AHashThirtyMillisecondsLateIsStillCompared) {
  Checked c;
  c.s.now = c.check_at + 30 * kMs;
  c.s.step();
  EXPECT_EQ(c.s.state.phase, ReceivePhase::Checking) << "waits up to 60 ms for the hash";
  // Still inside the 60 ms, so the lane compares for itself and commits without needing the
  // sender's verdict.
  c.hash(b3_hex(c.payload));
  c.s.step();
  EXPECT_EQ(c.s.state.phase, ReceivePhase::Closing);
  ASSERT_TRUE(c.done().has_value());
  EXPECT_TRUE(c.done()->committed);
}

// Done says committed false; the file is kept on the sender's Close ok, or when no Close
// comes within the AwaitClose limits; a mismatch drops it then.
TEST(ReceiveCheckTest, AHashAHundredMillisecondsLateLeavesTheVerdictToTheSender) {
  // The last case shows whose word counts: the sender's Close ok keeps the file even though the
  // hashes differ.
  const struct {
    const char* name;
    bool wrong_hash;
    std::optional<bool> close;  // none: no Close comes
    bool kept;
    std::string error;
  } cases[] = {
      {"close ok", false, true, true, ""},
      {"no close", false, std::nullopt, true, ""},
      {"close not ok", false, false, false, ""},
      {"mismatch, no close", true, std::nullopt, false,
       "the file check failed: its BLAKE3 hash differs from the sender's"},
      {"mismatch, close ok", true, true, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Checked c;
    // Has the length of a BLAKE3 hash in hex, so it is compared and found different.
    if (k.wrong_hash) c.hash(std::string(64, '0'));
    // The 60 ms for the hash are over by now, so the step sends a Done that is not committed.
    c.s.now = c.check_at + 100 * kMs;
    c.s.step();
    ASSERT_EQ(c.s.state.phase, ReceivePhase::AwaitClose);
    ASSERT_TRUE(c.done().has_value());
    EXPECT_FALSE(c.done()->committed);
    EXPECT_EQ(c.s.state.mismatch, k.wrong_hash);
    // With the Done acknowledged, the lane waits only for the Close.
    c.s.ack_ctrl(c.s.lane.conn.next_seq - 1);
    std::string error;
    if (k.close) {
      c.s.msg(MsgClose{*k.close, std::nullopt, false});
      EXPECT_EQ(c.s.state.phase, ReceivePhase::Lingering);
      EXPECT_EQ(c.s.state.close_ok, k.close);
    } else {
      EXPECT_EQ(*receive_status_step(c.s.lane, c.s.state, c.s.now), ReceiveStatus::Continue);
      // Just past five seconds the wait for a Close is given up. The result is Finished when no
      // mismatch was seen, otherwise the failure of the check.
      c.s.now += 5 * kSec + 1;
      Result<ReceiveStatus> st = receive_status_step(c.s.lane, c.s.state, c.s.now);
      if (!st.ok()) error = st.error().text();
      else EXPECT_EQ(*st, ReceiveStatus::Finished);
    }
    EXPECT_EQ(error, k.error);
    // The sink goes first, so that whatever it does to the files as it is dropped is included. No
    // part file may remain in any case, whether the target was kept or not.
    c.s.state.sink.reset();
    EXPECT_EQ(test::exists(c.s.target()), k.kept);
    EXPECT_FALSE(part_exists(c.s.target()));
  }
}

TEST(ReceiveCheckTest, TheLingerIsFourTimesTheCloseDelayWithinOneToThreeSeconds) {
  // Four times 100 ms is 400 ms, raised to 1 s; four times 500 ms is 2 s and stays; four times 2 s
  // is 8 s, cut to 3 s.
  const struct {
    uint64_t after_done, linger;
  } cases[] = {
      {100 * kMs, 1 * kSec},
      {500 * kMs, 2 * kSec},
      {2 * kSec, 3 * kSec},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.after_done);
    LaneScript s;
    // Set by hand: the linger depends on when the Done was sent and when the Close came, so no
    // offer or sink is needed.
    s.state.phase = ReceivePhase::AwaitClose;
    s.state.done_at_ns = kT0;
    s.now = kT0 + k.after_done;
    s.msg(MsgClose{true, std::nullopt, true});
    ASSERT_EQ(s.state.phase, ReceivePhase::Lingering);
    EXPECT_EQ(s.state.deadline_ns, s.now + k.linger);
    // The wake time must be the deadline itself, or the lane would sleep past the end of its
    // linger.
    EXPECT_EQ(*receive_wake_at(s.state, s.now), s.now + k.linger);
    // One nanosecond before the deadline the lane goes on; exactly on it the lane is finished.
    EXPECT_EQ(*receive_status_step(s.lane, s.state, s.now + k.linger - 1), ReceiveStatus::Continue);
    EXPECT_EQ(*receive_status_step(s.lane, s.state, s.now + k.linger), ReceiveStatus::Finished);
  }
}

// A Close with ok true before lane 0 sent its Done ends the lane; nothing is kept and the
// part file stays for a resume.
TEST(ReceiveCloseTest, ACloseOkBeforeTheDoneEndsTheLaneAndKeepsThePartFile) {
  // A missing reason still leaves the colon and the space, so the prefix is the same in the three
  // cases.
  const struct {
    const char* name;
    ReceivePhase phase;
    std::optional<std::string> reason;
    std::string error;
  } cases[] = {
      {"receiving", ReceivePhase::Receiving, "done early", "sender closed early: done early"},
      {"no reason", ReceivePhase::Receiving, std::nullopt, "sender closed early: "},
      {"checking", ReceivePhase::Checking, "x", "sender closed early: x"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LaneScript s;
    const Bytes payload = random_bytes(3 * kBlock, 3);
    s.offer(payload.size());
    // One block of three keeps the lane in Receiving.
    s.data(0, std::span(payload).first(kBlock));
    s.step();
    if (k.phase == ReceivePhase::Checking) {
      // The finish is held before the last blocks arrive. Otherwise the check could end early and
      // the lane would have left Checking when the Close comes.
      s.hold_finish->store(true);
      s.data(1, std::span(payload).subspan(kBlock, kBlock));
      s.data(2, std::span(payload).subspan(2 * kBlock, kBlock));
      s.step();
    }
    ASSERT_EQ(s.state.phase, k.phase);
    // Although ok is true, this counts as a failure, because the lane has not sent its Done.
    s.msg(MsgClose{true, k.reason, true});
    EXPECT_EQ(pending_text(s.lane), k.error);
    const Housekeeping h = s.step();
    ASSERT_EQ(h.end, PassEnd::Failed);
    EXPECT_EQ(h.error->text(), k.error);
    EXPECT_EQ(s.log->commits, 0);
    // Lets the held finish run on, so that the wait for its result below can end.
    s.hold_finish->store(false);
    // The check may be running: the drop is to find it ended, as the session's does.
    if (k.phase == ReceivePhase::Checking) {
      EXPECT_TRUE(wait_until([&] { return s.state.sink->poll_finish().has_value(); }));
    }
    s.state.sink.reset();
    EXPECT_FALSE(test::exists(s.target()));
    EXPECT_TRUE(part_exists(s.target()));
  }
}

TEST(ReceiveCloseTest, ACloseNotOkAfterTheCommitOnlyRecordsIt) {
  Checked c(true);
  ASSERT_EQ(c.s.state.phase, ReceivePhase::Closing);
  // The commit is not taken back: close_ok and verified turn false, but the phase stays Closing
  // and the file stays where it is.
  c.s.msg(MsgClose{false, std::string("late"), false});
  EXPECT_EQ(c.s.state.close_ok, std::optional<bool>(false));
  EXPECT_FALSE(c.s.state.verified);
  EXPECT_EQ(c.s.state.phase, ReceivePhase::Closing);
  EXPECT_FALSE(c.s.log->discarded);
  c.s.state.sink.reset();
  EXPECT_EQ(read_file(c.s.target()), c.payload);
}

// --- Status: checked bytes ------------------------------------------------------------------

TEST(ReceiveStatusTest, CheckedBytesGoOutAtMostOnceASecondAndOnlyWhenAnnounced) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced);
    LaneScript s;
    // Progress of the check goes out only to a peer that announced "checkprog".
    if (announced) s.lane.conn.peer_features = {"until", "checkprog"};
    s.checked = 5 * kBlock;  // beyond the size: capped
    const Bytes payload = random_bytes(2 * kBlock, 5);
    s.offer(payload.size());
    s.data(0, std::span(payload).first(kBlock));
    s.data(1, std::span(payload).subspan(kBlock));
    // Keeps the check from ending, so that the lane stays in Checking for all the times tried
    // below.
    s.hold_finish->store(true);
    s.step();
    ASSERT_EQ(s.state.phase, ReceivePhase::Checking);
    // While the finish runs, the lane asks to be woken 5 ms later to look for its result.
    EXPECT_EQ(*receive_wake_at(s.state, s.now), s.now + 5 * kMs);
    // The step above already queued the first message at kT0. Of these times, kT0 + 1 s and kT0 +
    // 2 s lie a full second after the message before them and queue one; 1.5 s, 1.999 s and 2.5 s
    // do not.
    for (const uint64_t t : {0 * kMs, 500 * kMs, 999 * kMs, 1000 * kMs, 1500 * kMs}) {
      ASSERT_TRUE(receive_status_step(s.lane, s.state, kT0 + kSec + t).ok());
    }
    std::vector<uint64_t> sent;
    // The Accept is in flight and not acknowledged in this test, so the later messages are still
    // in the queue and are read from there.
    for (const std::string& json : s.lane.conn.ctrl_queue) {
      Result<Msg> m = msg_deserialize(json);
      ASSERT_TRUE(m.ok());
      if (const auto* c = std::get_if<MsgChecking>(&*m)) sent.push_back(c->done);
    }
    EXPECT_EQ(s.state.last_checking_ns, announced ? kT0 + 2 * kSec : 0u);
    // At the first check step, then one second and two seconds later; capped at the size.
    EXPECT_EQ(sent, announced ? std::vector<uint64_t>(3, 2 * kBlock) : std::vector<uint64_t>{});
    s.hold_finish->store(false);
  }
}

// --- The route beside ---------------------------------------------------------------------

TEST(ReceiveBesideTest, RangesWrittenBesideCountAsPresentAndUntilFollowsThem) {
  // The lanes beside may write only if the sender can be told where to stop, which takes "until";
  // otherwise they are told to stay out. Ranges handed in are counted in both cases, and only the
  // Until differs.
  const struct {
    const char* name;
    std::vector<std::string> features;
    uint8_t state;
    bool until;
  } cases[] = {
      {"until announced", {"until"}, BesideRanges::kStateWrite, true},
      {"not announced", {}, BesideRanges::kStateStayOut, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LaneScript s;
    s.lane.conn.peer_features = k.features;
    auto side = std::make_shared<BesideRanges>();
    // Must be in place before the offer, which sets its state.
    s.state.side_ranges = side;
    // Eleven blocks, 0 to 10, the last with only 10 bytes.
    const uint64_t size = 10 * kBlock + 10;
    s.offer(size);
    EXPECT_EQ(side->state.load(), k.state);
    s.step();
    s.ack_ctrl(1);

    // The route beside wrote the tail from inside block 6 and the first block and a half,
    // and hashed what it could of the tail.
    const std::vector<uint8_t> tail(size - 6 * kBlock - 3, 0x3c);
    const std::vector<TreeHashPiece> pieces = treehash_add(6 * kBlock + 3, tail, size);
    ASSERT_FALSE(pieces.empty());
    // The end lies 500 bytes beyond the file; the ranges checked below show it cut to the size.
    side->add(6 * kBlock + 3, size + 500, pieces);
    side->add(0, kBlock + kBlock / 2);
    side->back.store(6 * kBlock + 3);
    s.step();
    // The step takes the ranges and hashes out of the shared object, so the next step does not
    // meet them again.
    EXPECT_TRUE(side->ranges.empty());
    EXPECT_TRUE(side->hashed.empty());
    ASSERT_EQ(s.log->hashed.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(s.log->hashed[i].offset, pieces[i].offset);
      EXPECT_EQ(s.log->hashed[i].length, pieces[i].length);
    }
    // have is sorted by offset, while the sink is told of the ranges in the order they were added.
    EXPECT_EQ(s.state.have, (std::vector<ByteRange>{{0, kBlock + kBlock / 2}, {6 * kBlock + 3, size}}));
    EXPECT_EQ(s.log->marked, (std::vector<ByteRange>{{6 * kBlock + 3, size}, {0, kBlock + kBlock / 2}}));
    // Blocks 0 and 7 to 10 lie wholly inside; 1 and 6 only partly.
    EXPECT_EQ(s.group->blocks_here.load(), 5u);
    // Blocks 0, 7, 8 and 9 are full, and block 10 has only its 10 bytes.
    EXPECT_EQ(s.group->bytes_here.load(), 4 * kBlock + 10);
    EXPECT_TRUE(s.group->bitmap.test(0));
    EXPECT_FALSE(s.group->bitmap.test(1));
    EXPECT_FALSE(s.group->bitmap.test(6));
    EXPECT_EQ(side->front.load(), kBlock + kBlock / 2) << "the sink's prefix";
    std::vector<MsgUntil> untils = s.heard_of<MsgUntil>();
    if (k.until) {
      // The tail starts 3 bytes into block 6, so the sender must still send block 6 and may stop
      // at 7.
      ASSERT_EQ(untils.size(), 1u);
      EXPECT_EQ(untils[0].block, 7u) << "the first block wholly beside, rounded up";
    } else {
      EXPECT_TRUE(untils.empty());
    }

    // Touching ranges merge; a lower start moves Until back, a higher one not at all.
    side->add(kBlock + kBlock / 2, 2 * kBlock);
    s.step();
    EXPECT_EQ(s.state.have, (std::vector<ByteRange>{{0, 2 * kBlock}, {6 * kBlock + 3, size}}));
    EXPECT_EQ(side->front.load(), 2 * kBlock);
    EXPECT_EQ(s.group->blocks_here.load(), 6u);
    // Joins the tail from the front: block 5 is whole, and so is block 6 now that its first 3
    // bytes are here. The count goes from 6 to 8.
    side->add(5 * kBlock, 6 * kBlock + 3);
    side->back.store(5 * kBlock);
    // Clears the first Until from the control channel, so that the second can go out in the next
    // step.
    s.ack_ctrl(s.lane.conn.next_seq - 1);
    s.step();
    untils = s.heard_of<MsgUntil>();
    if (k.until) {
      ASSERT_EQ(untils.size(), 2u);
      EXPECT_EQ(untils[1].block, 5u);
    } else {
      EXPECT_TRUE(untils.empty());
    }
    EXPECT_EQ(s.group->blocks_here.load(), 8u);
  }
}

// A route beside a sender that announced "until".
std::shared_ptr<BesideRanges> until_beside(LaneScript& s) {
  // Both settings are needed before the offer, which decides from them whether the lanes beside
  // may write.
  s.lane.conn.peer_features = {"until"};
  auto side = std::make_shared<BesideRanges>();
  s.state.side_ranges = side;
  return side;
}

// Blocks that arrived are in the front the lanes beside look at although the lane's
// writer still gathers them: they would otherwise fetch again what is already here.
TEST(ReceiveBesideTest, TheFrontFollowsTheBlocksHereBeforeTheyReachTheDisk) {
  LaneScript s;
  const std::shared_ptr<BesideRanges> side = until_beside(s);
  const uint64_t size = 10 * kBlock;
  const std::vector<uint8_t> payload = random_bytes(size, 9);
  s.offer(size);
  s.step();
  // Block 5 first: it opens run A, and 0 to 3 then fill run B below it, so neither run
  // is handed to the sink's writer before the lane flushes.
  s.data(5, std::span(payload).subspan(5 * kBlock, kBlock));
  for (uint64_t b = 0; b < 4; ++b) s.data(b, std::span(payload).subspan(b * kBlock, kBlock));
  s.step();
  // Guards the test itself: had the sink already taken these blocks, its own prefix would explain
  // the front.
  ASSERT_LT(s.state.sink->held_prefix(), 4 * kBlock) << "the runs are still the lane's";
  // Block 4 is missing, so the front stops there although block 5 is here.
  EXPECT_EQ(side->front.load(), 4 * kBlock);
}

// Lanes beside finish pieces faster than the control channel carries one message: an
// Until still waiting behind the one in flight gives way to the next, so the sender
// learns the latest cut one round trip after the first, not one per cut.
TEST(ReceiveBesideTest, AnUntilWaitingInTheQueueGivesWayToTheNext) {
  LaneScript s;
  const std::shared_ptr<BesideRanges> side = until_beside(s);
  const uint64_t size = 10 * kBlock;
  s.offer(size);
  s.step();
  // With the Accept acknowledged the first Until goes out at once, and later ones have to wait
  // behind it.
  s.ack_ctrl(1);
  // The ranges grow downwards: blocks 8 and 9, then 6 and 7, then 4 and 5. Until 8 goes into
  // flight, Until 6 waits, and Until 4 takes its place.
  for (const uint64_t block : {8, 6, 4}) {
    side->add(block * kBlock, block == 8 ? size : (block + 2) * kBlock);
    side->back.store(block * kBlock);
    s.step();
  }
  EXPECT_EQ(s.lane.conn.ctrl_queue.size(), 1u) << "one Until in flight, one waiting";
  // Sequence 1 was the Accept, so 2 is the Until in flight; acknowledging it lets the waiting one
  // go.
  s.ack_ctrl(2);
  s.step();
  const std::vector<MsgUntil> untils = s.heard_of<MsgUntil>();
  ASSERT_EQ(untils.size(), 2u);
  EXPECT_EQ(untils[0].block, 8u);
  EXPECT_EQ(untils[1].block, 4u);
}

}  // namespace
}  // namespace tarlume::test
