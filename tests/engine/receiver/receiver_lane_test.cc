/*
 * Feeds packets to a receiver lane and checks what it records, writes, counts and reports. In most
 * tests a LaneScript seals the packets and steps the lane on the calling thread; the last two read
 * from the lane's real socket. A packet number that enters the lane's ranges is acknowledged and
 * not sent again, so data that may still be wanted later must stay out of them. Lanes share a
 * group: its bitmap tells which blocks are here, its accepting flag opens the other lanes to data,
 * and its failure carries one lane's end to the rest.
 */
#include "engine/receiver/receiver_lane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "engine/net/wake_datagram.h"
#include "engine/receiver/receive_loop.h"
#include "proto/peer_error.h"
#include "tests/engine/receiver/lane_script.h"
#include "tests/support/fake_clock.h"

namespace tarlume::test {
namespace {

// --- Data blocks ----------------------------------------------------------------------------

// Lane 0 before the offer: the block is neither written nor acknowledged, so the sender
// sends it again; the packet still shows the sender is there. Once the offer is taken,
// the resend is written and acknowledged.
TEST(LaneDataTest, DataBeforeTheOfferStaysUnacknowledgedUntilItIsResent) {
  LaneScript s;
  const Bytes block = random_bytes(kBlock, 1);
  // Two seconds after the start, so that last_recv_ns can show that this packet moved it.
  s.now = kT0 + 2 * kSec;
  s.data(0, block);
  EXPECT_TRUE(s.lane.ranges.empty()) << "not recorded";
  EXPECT_EQ(s.lane.packets, 0u);
  EXPECT_EQ(s.lane.ack.packets_since_ack, 0u);
  EXPECT_EQ(s.lane.conn.last_recv_ns, kT0 + 2 * kSec);
  EXPECT_FALSE(s.group->bitmap.test(0));

  s.offer(3 * kBlock);
  s.data(0, block);
  EXPECT_EQ(s.lane.packets, 2u) << "the offer and the resent block";
  EXPECT_TRUE(s.group->bitmap.test(0));
  EXPECT_EQ(s.lane.bytes_written, kBlock);
  // 6 ms is more than the 5 ms an acknowledgement may be held back, so this step sends one.
  s.now += 6 * kMs;
  s.step();
  const Heard heard = s.heard();
  ASSERT_TRUE(heard.last_ack.has_value());
  const AckFrame& ack = *heard.last_ack;
  // Packet 0 was the early block, 1 the offer and 2 the resend.
  EXPECT_EQ(ack.fields.largest, 2u);
  EXPECT_EQ(ack.ranges, (std::vector<PnRange>{{1, 2}})) << "packet 0 is not acknowledged";
}

// Another lane takes data only once it holds its writer.
TEST(LaneDataTest, AnotherLaneLeavesDataUnacknowledgedUntilItHoldsItsWriter) {
  LaneScript s(1, 2);
  // The test keeps the sending end and hands over the writer itself, so it decides when the lane
  // gets it.
  auto [tx, rx] = bounded_channel<LaneWriterHandoff>(1);
  s.lane.writer_channel = std::move(rx);
  const Bytes block = random_bytes(kBlock, 2);
  // Sets what an accepted offer would set. The lane is then ready for data in all but its writer,
  // so the refusal below can only come from that.
  s.group->block_count = 3;
  s.group->total_size = 3 * kBlock;
  s.group->accepting = true;
  s.data(1, block);
  EXPECT_TRUE(s.lane.ranges.empty());
  EXPECT_FALSE(s.group->bitmap.test(1));

  ScratchDir dir;
  Result<std::unique_ptr<FileSink>> sink = FileSink::open(dir / "f", 3 * kBlock, false, std::nullopt, false);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  ASSERT_TRUE(tx.try_send(LaneWriterHandoff{(*sink)->writer(), (*sink)->held_counter()}).ok());
  lane_take_writer(s.lane);
  // The channel is given up once the writer has come out of it.
  EXPECT_FALSE(s.lane.writer_channel.has_value());
  s.data(1, block);
  // The same block under a new packet number is now recorded and written.
  EXPECT_EQ(s.lane.ranges.size(), 1u);
  EXPECT_TRUE(s.group->bitmap.test(1));
  EXPECT_EQ(s.lane.blocks_written, 1u);
}

// What each data packet does to a lane that accepted a file of 2.5 blocks (3 blocks,
// the last of 602 bytes), or of 1 GiB for the window; nothing written yet.
TEST(LaneDataTest, EachDataCheckInOrder) {
  const uint64_t size = 2 * kBlock + kBlock / 2;
  // Twice the window is 536870912 bytes. Block 445906 starts 88 bytes below that and is taken;
  // block 445907 starts beyond it and is refused. A file of 1 GiB has room for both, so the block
  // count does not interfere.
  const uint64_t far_block = 2 * ReceiveCredit::kWindow / kBlock + 1;  // past 2 x 256 MiB
  const struct {
    const char* name;
    std::optional<uint64_t> size;  // the offer's
    uint64_t block;
    uint64_t len;
    uint32_t reserved;
    // Whether the packet number enters the ranges. It does even for blocks that are useless
    // however often they come, as acknowledging them stops the resends. Where it does not, the
    // same block may be welcome later.
    bool recorded;
    // A wrong length counts as rejected, while a set reserved word or a block beyond the count is
    // passed over without being counted.
    uint64_t rejected, written, duplicate_blocks;
  } cases[] = {
      {"a full block", size, 0, kBlock, 0, true, 0, 1, 0},
      {"the exact last block", size, 2, kBlock / 2, 0, true, 0, 1, 0},
      {"a full-size last block", size, 2, kBlock, 0, true, 1, 0, 0},
      {"a short block", size, 1, kBlock - 1, 0, true, 1, 0, 0},
      {"reserved word set", size, 0, kBlock, 7, true, 0, 0, 0},
      {"beyond the block count", size, 3, kBlock, 0, true, 0, 0, 0},
      {"within twice the window", uint64_t{1} << 30, 2 * ReceiveCredit::kWindow / kBlock, kBlock, 0, true, 0, 1, 0},
      {"beyond twice the window", uint64_t{1} << 30, far_block, kBlock, 0, false, 1, 0, 0},
      // Without a size a short block may be the last: its resend counts once Eof came.
      {"a full block of an unknown size", std::nullopt, 5, kBlock, 0, true, 0, 1, 0},
      {"a short block of an unknown size", std::nullopt, 5, kBlock / 2, 0, false, 0, 0, 0},
      {"a long block of an unknown size", std::nullopt, 5, kBlock + 1, 0, true, 1, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LaneScript s;
    s.offer(k.size);
    ASSERT_EQ(s.state.phase, ReceivePhase::Receiving);
    const uint64_t before = s.lane.ranges.size();
    s.data(k.block, random_bytes(k.len, k.block), k.reserved);
    // next_pn - 1 is the number of the data packet just sent. If recorded, it extends the range
    // that the offer began; if not, that range still ends at the offer. Either way the number of
    // ranges stays the same.
    EXPECT_EQ(s.lane.ranges.newest().end == s.next_pn - 1, k.recorded);
    EXPECT_EQ(s.lane.ranges.size(), before);
    EXPECT_EQ(s.lane.conn.rejected, k.rejected);
    EXPECT_EQ(s.lane.blocks_written, k.written);
    EXPECT_EQ(s.lane.duplicate_blocks, k.duplicate_blocks);
  }
}

TEST(LaneDataTest, ABlockThatArrivesTwiceIsWrittenOnce) {
  LaneScript s;
  const Bytes payload = random_bytes(2 * kBlock, 9);
  s.offer(payload.size());
  s.data(1, std::span(payload).subspan(kBlock));
  // The resend has a packet number of its own, so only the block number can show that it is a
  // duplicate.
  s.data(1, std::span(payload).subspan(kBlock));
  s.data(0, std::span(payload).first(kBlock));
  // The offer and three data packets: a duplicate block still counts as a packet.
  EXPECT_EQ(s.lane.packets, 4u);
  EXPECT_EQ(s.lane.duplicate_blocks, 1u);
  EXPECT_EQ(s.lane.blocks_written, 2u);
  s.step();
  EXPECT_EQ(s.group->blocks_here.load(), 2u);
  EXPECT_EQ(s.group->bytes_here.load(), 2 * kBlock);
  // The check is to be over before the sink is dropped.
  EXPECT_TRUE(s.step_until([&] { return s.state.check_result.has_value(); }));
  s.state.sink.reset();
}

// --- Housekeeping -----------------------------------------------------------------------------

TEST(LaneHousekeepingTest, SilenceEndsTheLaneAfterThirtySeconds) {
  LaneScript s(1, 2);
  // Exactly 30 s of silence is still allowed; one nanosecond more ends the lane.
  s.now = kT0 + 30 * kSec;
  EXPECT_EQ(s.step().end, PassEnd::Again);
  s.now += 1;
  const Housekeeping h = s.step();
  ASSERT_EQ(h.end, PassEnd::Failed);
  EXPECT_EQ(h.error->text(), "no packets from the sender for 30 s");
}

TEST(LaneHousekeepingTest, AnotherLanesFailureEndsTheLaneWithItsText) {
  LaneScript s(2, 3);
  // Recorded straight in the group, where another lane's failure would stand.
  s.group->failure.record(Error::msg("disk full").context("writing the part file"));
  const Housekeeping h = s.step();
  ASSERT_EQ(h.end, PassEnd::Failed);
  EXPECT_EQ(h.error->text(), "writing the part file: disk full");

  LaneScript quiet(1, 2);
  // A stop without an error ends the lane as Done and not as Failed, so a lane that was told to
  // leave does not look like a cause of failure.
  quiet.group->failure.request_stop();
  EXPECT_EQ(quiet.step().end, PassEnd::Done) << "set by the session, without a text";
}

TEST(LaneHousekeepingTest, TheWaitEndsForTheNextTimedAcknowledgement) {
  LaneScript s(1, 2);
  Housekeeping h = s.step();
  ASSERT_EQ(h.end, PassEnd::Again);
  // wait_ns is a point in time, not a length. With nothing to acknowledge, the lane looks again
  // after 20 ms.
  EXPECT_EQ(h.wait_ns, std::optional<uint64_t>(kT0 + 20 * kMs));
  s.now += kMs;
  // Even an Ack frame with no content to speak of makes an acknowledgement due.
  s.take(seal_packet(s.pair.sender, PacketType::Ack, s.next_pn++, Bytes(kAckFixedLen)));
  h = s.step();
  // Counted from the packet's arrival at 1 ms this would be 6 ms; the 5 ms run from the start, as
  // nothing has been acknowledged yet.
  EXPECT_EQ(h.wait_ns, std::optional<uint64_t>(kT0 + 5 * kMs)) << "5 ms after the lane's start";
}

// --- Lanes on threads ---------------------------------------------------------------------

// A lane thread that the sender's Error ends: it becomes the group's first failure, which
// reaches every other lane at its next housekeeping.
TEST(LaneThreadTest, ALaneThreadsFailureReachesTheOthersWithItsText) {
  LaneScript one(1, 3);
  LaneScript two(2, 3);
  // The script and its lane each hold the group, so both have to be switched to the shared one;
  // otherwise lane 2 would go on watching its own.
  two.group = one.group;
  two.lane.group = one.group;
  // Stands still: the lane can only end by what it receives.
  FakeClock clock;
  // Set to the standing clock, so that the limit on silence cannot end the lane.
  one.lane.conn.last_recv_ns = clock.now_ns();
  const Bytes error = seal_packet(one.pair.sender, PacketType::Control, 0,
                                  ctrl_payload(1, 0, msg_serialize(MsgError{"disk full"})));
  // Sent before the thread starts, so it is there for the lane to read.
  ASSERT_TRUE(udp_send(one.pair.sender.socket, one.pair.sender.peer, error, false, 0).ok());
  // The lane moves into the thread, so one.lane is not to be used from here on; one.group still
  // holds the group.
  Result<Thread<LaneStats>> t = spawn_thread("tarlume-lane1", [lane = std::move(one.lane), &clock]() mutable {
    return receiver_lane_thread(std::move(lane), ReceiveLoop{.clock = clock.clock()});
  });
  ASSERT_TRUE(t.ok());
  Result<LaneStats> end = t->join();
  // The join gives the lane's counts even though the lane failed; the failure itself is kept in
  // the group.
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->packets, 1u);
  EXPECT_TRUE(one.group->failure.failed());
  const std::optional<Error> kept = one.group->failure.peek();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text(), "the other side reported an error: disk full");
  // The type of the error has to survive along with its text, both in the group and in what the
  // other lane reports.
  EXPECT_TRUE(kept->holds<PeerError>());
  const Housekeeping h = two.step();
  ASSERT_EQ(h.end, PassEnd::Failed);
  EXPECT_EQ(h.error->text(), "the other side reported an error: disk full");
  EXPECT_TRUE(h.error->holds<PeerError>());
  std::lock_guard lock(one.group->address_mutex);
  // Only the lane that ran as a thread has entered an address; lane 2 was merely stepped.
  EXPECT_EQ(one.group->lane_addresses.size(), 1u);
}

// The empty datagram that wakes a lane is skipped without being checked or counted.
TEST(LaneThreadTest, TheWakeDatagramIsNotCounted) {
  LaneScript s(1, 2);
  FakeClock clock;
  s.lane.conn.last_recv_ns = clock.now_ns();
  send_wake_datagrams(std::vector<SockAddr>{*udp_local_addr(s.lane.conn.socket)});
  // The datagram must have arrived before the loop runs, or the counts below would be zero for the
  // wrong reason.
  ASSERT_TRUE(udp_wait_readable(s.lane.conn.socket, kSec));
  RecvPool pool = udp_recv_pool(s.lane.conn.socket.gro_segments, 1500);
  Result<PassEnd> end = receive_lane_loop(s.lane, pool, nullptr, ReceiveLoop{.clock = clock.clock()});
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_EQ(*end, PassEnd::Again);
  // Zero shows that the empty datagram was not tried as a sealed packet, which would have failed
  // to open.
  EXPECT_EQ(s.lane.conn.rejected, 0u);
  EXPECT_EQ(s.lane.packets, 0u);
  EXPECT_TRUE(s.lane.ranges.empty());
}

}  // namespace
}  // namespace tarlume::test
