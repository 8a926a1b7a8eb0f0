// The run of the sender lanes: how the lanes' outcomes add up and which end of a send
// is a failure, as tables; then whole sends to the loopback test peer for the threads,
// the block size, an empty payload and a failure on a lane thread.
#include "engine/sender/sender_lanes.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "engine/data/file_source.h"
#include "engine/net/handshake.h"
#include "engine/sender/send_group.h"
#include "proto/peer_error.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/forwarding.h"
#include "tests/support/gate.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"
#include "tests/support/send_settings.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

constexpr uint64_t kLaneSecondNs = 1'000'000'000;

TEST(SendOutcomeLanes, SumsMinimaMaximaAndAverages) {
  SendLaneGroup group(2, 1000, 5000);
  group.lane_stats[0].pacing_rate = 1.5e6;
  group.lane_stats[0].btl_bw = 2e6;
  group.lane_stats[1].pacing_rate = 0.5e6;
  group.lane_stats[1].btl_bw = 1e6;
  ASSERT_TRUE(group.mark_acked(0));
  ASSERT_TRUE(group.mark_acked(4));

  LaneOutcome a;
  a.min_rtt_seen = 3'000'000;
  a.sent = 10, a.retransmitted = 2, a.lost = 3, a.spurious = 1, a.wire_bytes = 7600;
  a.rtt_sum_ns = 12e6, a.rtt_samples = 3;
  a.pacing_lag_ns = 500'000'000, a.blocked_ns = 100'000'000;
  a.send_drops = 1, a.cuts = 2, a.loss_cuts = 1;
  LaneOutcome b;
  b.min_rtt_seen = 2'000'000;
  b.sent = 5, b.retransmitted = 1, b.wire_bytes = 3800;
  b.rtt_sum_ns = 8e6, b.rtt_samples = 1;
  b.pacing_lag_ns = 200'000'000, b.blocked_ns = 1'500'000'000;
  b.cuts = 1, b.loss_cuts = 2;
  const std::vector<LaneOutcome> lanes{a, b};

  SendOutcome out;
  send_outcome_add_lanes(out, lanes, group);
  EXPECT_EQ(out.sent, 15u);
  EXPECT_EQ(out.retransmitted, 3u);
  EXPECT_EQ(out.lost, 3u);
  EXPECT_EQ(out.spurious, 1u);
  EXPECT_EQ(out.wire_bytes, 11400u);
  EXPECT_EQ(out.send_drops, 1u);
  EXPECT_EQ(out.cuts, 3u);
  EXPECT_EQ(out.loss_cuts, 3u);
  EXPECT_DOUBLE_EQ(out.min_rtt_ms, 2.0);
  EXPECT_DOUBLE_EQ(out.avg_rtt_ms, 5.0);  // 20 ms over 4 samples, not the lanes' mean
  EXPECT_DOUBLE_EQ(out.max_pacing_lag_s, 0.5);
  EXPECT_DOUBLE_EQ(out.max_blocked_s, 1.5);
  EXPECT_DOUBLE_EQ(out.final_rate, 2e6);
  EXPECT_DOUBLE_EQ(out.final_btl_bw, 3e6);
  EXPECT_EQ(out.acked_bytes, 2000u);
}

TEST(SendOutcomeLanes, NoSamplesGiveZeroRtts) {
  SendLaneGroup group(1, 1000, 0);
  const std::vector<LaneOutcome> lanes{LaneOutcome{}};
  SendOutcome out;
  send_outcome_add_lanes(out, lanes, group);
  EXPECT_EQ(out.min_rtt_ms, 0);
  EXPECT_EQ(out.avg_rtt_ms, 0);
  EXPECT_EQ(out.acked_bytes, 0u);
}

TEST(SendVerdict, FailsOnDifferentHashesOrAClosedSizeMismatch) {
  struct Row {
    const char* what;
    HashState state;
    std::optional<std::string> source, receiver, close_reason;
    std::optional<std::string> failure;
  };
  const std::vector<Row> rows{
      {"match", HashState::Match, "aa", "aa", std::nullopt, std::nullopt},
      {"not compared", HashState::NotCompared, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"mismatch", HashState::Mismatch, "aa", "bb", std::nullopt,
       "the file hash on the receiver does not match the source (source aa, receiver bb)"},
      {"mismatch, receiver's unknown", HashState::Mismatch, "aa", std::nullopt, std::nullopt,
       "the file hash on the receiver does not match the source (source aa, receiver ?)"},
      {"mismatch, source's unknown", HashState::Mismatch, std::nullopt, "bb", std::nullopt,
       "the file hash on the receiver does not match the source (source ?, receiver bb)"},
      {"size mismatch without hashes", HashState::NotCompared, std::nullopt, std::nullopt,
       "size mismatch: sent 100, received 90", "size mismatch: sent 100, received 90"},
      {"size mismatch, hashes alike", HashState::Match, "aa", "aa", "size mismatch: sent 100, received 90",
       "size mismatch: sent 100, received 90"},
  };
  for (const Row& row : rows) {
    SendContext ctx;
    ctx.outcome.hash_state = row.state;
    ctx.source_hash = row.source;
    ctx.outcome.receiver_blake3 = row.receiver;
    ctx.failed_close_reason = row.close_reason;
    const std::optional<Error> verdict = send_verdict(ctx);
    ASSERT_EQ(verdict.has_value(), row.failure.has_value()) << row.what;
    if (verdict) {
      EXPECT_EQ(verdict->text(), *row.failure) << row.what;
    }
  }
}

// --- Whole sends to the peer ------------------------------------------------------------

std::array<uint8_t, kSecretLen> lanes_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x47 + 3 * i);
  return s;
}

std::string calling_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A source that hands every lane its stream through a gate: no stream gives a chunk
// until each of the `lanes` streams has been asked once, so every lane is seen at
// work whatever the order its thread runs in. Each stream notes the thread that first
// asks it; the stream of lane `failing` (if any) fails with `fault` under "reading
// chunk 3" instead of giving chunks.
class GatedSource final : public test::ForwardingSource {
 public:
  GatedSource(std::unique_ptr<DataSource> inner, uint64_t lanes, std::optional<uint64_t> failing, Error fault)
      : ForwardingSource(std::move(inner)), lanes_(lanes), failing_(failing), fault_(std::move(fault)), names_(lanes) {}

  Result<std::unique_ptr<ChunkStream>> chunk_stream() override {
    TL_ASSIGN(std::unique_ptr<ChunkStream> stream, inner().chunk_stream());
    const uint64_t lane = made_++;
    return std::unique_ptr<ChunkStream>(std::make_unique<Stream>(*this, lane, std::move(stream)));
  }

  // The thread that first asked each lane's stream ("" for one never asked).
  std::vector<std::string> names() const {
    const std::lock_guard lock(mutex_);
    return names_;
  }
  // The most threads named as lanes 1 to 3 that a stream saw when first asked.
  size_t lane_threads() const {
    const std::lock_guard lock(mutex_);
    return lane_threads_;
  }

 private:
  class Stream final : public ChunkStream {
   public:
    Stream(GatedSource& source, uint64_t lane, std::unique_ptr<ChunkStream> inner)
        : source_(source), lane_(lane), inner_(std::move(inner)) {}
    NextChunk next_chunk() override {
      if (!asked_) {
        asked_ = true;
        source_.arrive(lane_);
      }
      if (source_.failing_ == lane_) {
        return NextChunk::failed(source_.fault_.context("reading chunk 3"));
      }
      if (source_.gate_.arrived() < source_.lanes_) return NextChunk::not_ready();
      return inner_->next_chunk();
    }
    Status read_in_hand(uint64_t offset, std::span<uint8_t> out) const override {
      return inner_->read_in_hand(offset, out);
    }
    Status read_from_disk(uint64_t offset, std::span<uint8_t> out) const override {
      return inner_->read_from_disk(offset, out);
    }

   private:
    GatedSource& source_;
    const uint64_t lane_;
    std::unique_ptr<ChunkStream> inner_;
    bool asked_ = false;
  };

  void arrive(uint64_t lane) {
    const size_t lane_threads = test::threads_named({"tarlume-lane1", "tarlume-lane2", "tarlume-lane3"});
    {
      const std::lock_guard lock(mutex_);
      names_[lane] = calling_thread_name();
      lane_threads_ = std::max(lane_threads_, lane_threads);
    }
    gate_.arrive();
  }

  const uint64_t lanes_;
  const std::optional<uint64_t> failing_;
  const Error fault_;
  uint64_t made_ = 0;
  test::Gate gate_;  // the lanes whose stream was asked
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  size_t lane_threads_ = 0;
};

// Lane 0 at `mtu` (0 probes loopback), then the lanes the peer names at the datagram
// sizes `more_mtu` gives (0: lane 0's).
Result<std::vector<Conn>> lanes_to(const UdpPeer& peer, uint64_t lanes, uint64_t mtu, uint64_t more_mtu = 0) {
  TL_ASSIGN(LaneSocket socket, udp_bind(*SockAddr::parse("0.0.0.0:0")));
  TL_ASSIGN(Handshake lane0, client_handshake(std::move(socket), peer.address(), lanes_secret(), mtu,
                                              10 * kLaneSecondNs, lanes, true, 0, std::nullopt));
  std::vector<Conn> out;
  out.push_back(std::move(lane0.conn));
  const uint64_t more = more_mtu != 0 ? more_mtu : out[0].datagram_size + 28;
  for (size_t i = 1; i < lane0.answer.ids.size(); ++i) {
    TL_ASSIGN(Conn c, lane_handshake_thread(LaneRequest{peer.address(), lanes_secret(), more, lane0.answer.ids[i]}));
    out.push_back(std::move(c));
  }
  return out;
}


// A file of `size` bytes and a peer that receives into a folder beside it.
struct LanesCase {
  explicit LanesCase(uint64_t size) {
    fs::create_directory(folder);
    EXPECT_TRUE(test::write_random_file(source, size, size + 3));
    UdpPeerOptions o;
    o.secret = lanes_secret();
    o.receive = testpeer::ReceiveScript{};
    o.receive->folder = folder.string();
    peer = test::start_test_peer(std::move(o));
  }

  // Sends the file through the gated source over `lanes` (see lanes_to).
  SendRun send(uint64_t lanes, std::optional<uint64_t> failing = std::nullopt, uint64_t more_mtu = 0) {
    Result<std::vector<Conn>> conns = lanes_to(*peer, lanes, 0, more_mtu);
    if (!conns.ok()) return SendRun{conns.error(), std::nullopt, std::nullopt};
    datagram_sizes.clear();
    for (const Conn& c : *conns) datagram_sizes.push_back(c.datagram_size);
    Result<std::unique_ptr<FileSource>> opened = FileSource::open(source);
    if (!opened.ok()) return SendRun{opened.error(), std::nullopt, std::nullopt};
    gate.emplace(std::move(opened).value(), lanes, failing, fault);
    return sender_run_lanes(std::move(conns).value(), *gate, test::fixed_send_settings(200e6));
  }

  test::ScratchDir dir;
  fs::path source = dir / "source.bin";
  fs::path folder = dir / "in";
  std::unique_ptr<UdpPeer> peer;
  Error fault = Error::msg("the disk went away");  // a failing lane's
  std::optional<GatedSource> gate;
  std::vector<uint64_t> datagram_sizes;
};

std::string failure_of(const SendRun& run) { return run.outcome.ok() ? std::string() : run.outcome.error().text(); }

TEST(SenderLanes, LanesOneAndUpRunOnNamedThreadsAndLaneZeroOnTheCallers) {
  LanesCase c(4 * MiB);
  ASSERT_NE(c.peer, nullptr);
  const SendRun run = c.send(4);
  ASSERT_TRUE(run.outcome.ok()) << failure_of(run);
  EXPECT_TRUE(run.lane0.has_value());
  EXPECT_TRUE(run.outcome->closed);
  EXPECT_EQ(run.outcome->lanes, 4u);
  EXPECT_EQ(c.gate->names(), (std::vector<std::string>{calling_thread_name(), "tarlume-lane1", "tarlume-lane2",
                                                        "tarlume-lane3"}));
  EXPECT_TRUE(test::no_threads_named({"tarlume-lane1", "tarlume-lane2", "tarlume-lane3"}));
}

TEST(SenderLanes, OneLaneStartsNoThread) {
  LanesCase c(1 * MiB);
  ASSERT_NE(c.peer, nullptr);
  const SendRun run = c.send(1);
  ASSERT_TRUE(run.outcome.ok()) << failure_of(run);
  EXPECT_EQ(run.outcome->lanes, 1u);
  EXPECT_EQ(c.gate->names(), std::vector<std::string>{calling_thread_name()});
  EXPECT_EQ(c.gate->lane_threads(), 0u);
  EXPECT_EQ(run.outcome->hash_state, HashState::Match);
}

// Lane 2's stream fails with two phrases while the others wait at the gate, so lane 0
// is still sending when the failure comes. The send ends with the failure as it was,
// its kind and errno kept for the retry rules; the receiver reads its text.
TEST(SenderLanes, ALaneThreadsFailureEndsLaneZeroAsItWasAndReachesTheReceiverAsOneText) {
  const struct {
    const char* name;
    Error fault;
    int os_code;  // 0: not a system failure
  } rows[] = {
      {"a plain failure", Error::msg("the disk went away"), 0},
      {"a system failure", Error::os(EIO), EIO},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LanesCase c(4 * MiB);
    ASSERT_NE(c.peer, nullptr);
    c.fault = row.fault;
    const SendRun run = c.send(4, 2);
    ASSERT_FALSE(run.outcome.ok());
    const std::string text = "reading chunk 3: " + row.fault.text();
    EXPECT_EQ(run.outcome.error().text(), text);
    EXPECT_EQ(run.outcome.error().holds<OsFault>(), row.os_code != 0);
    EXPECT_EQ(run.outcome.error().os_code(), row.os_code);
    EXPECT_FALSE(run.outcome.error().holds<PeerError>());
    EXPECT_TRUE(run.lane0.has_value());
    const auto errors = test::messages_of<MsgError>(c.peer->messages());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].msg, text);
    EXPECT_FALSE(c.peer->receive_outcome_when(10 * kLaneSecondNs).committed);
    EXPECT_TRUE(test::no_threads_named({"tarlume-lane1", "tarlume-lane2", "tarlume-lane3"}));
  }
}

// The joins of lanes 1 and up: outcomes in order; a thread that ended abnormally adds
// none and becomes the failure, its panic (the thread's name and what it threw) beneath
// the sentence, unless a lane's own failure came first.
TEST(SendLanesJoined, APanickedLaneThreadBecomesTheFailureWithItsPanicBeneath) {
  const auto joined = [] {
    LaneOutcome one;
    one.sent = 7;
    std::vector<Result<LaneOutcome>> out;
    out.emplace_back(one);
    out.emplace_back(Error::make<ThreadPanic>("tarlume-lane2", "out of chunks"));
    return out;
  };
  FirstFailure failure;
  std::vector<LaneOutcome> outcomes;
  send_lanes_joined(joined(), failure, outcomes);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].sent, 7u);
  std::optional<Error> kept = failure.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->phrases(), std::vector<std::string>{"a lane thread failed"});
  const ThreadPanic* panic = kept->find<ThreadPanic>();
  ASSERT_NE(panic, nullptr);
  EXPECT_EQ(panic->thread_name(), "tarlume-lane2");
  EXPECT_EQ(panic->what(), "out of chunks");

  FirstFailure earlier;
  earlier.record(Error::os(EIO).context("reading chunk 3"));
  outcomes.clear();
  send_lanes_joined(joined(), earlier, outcomes);
  kept = earlier.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->os_code(), EIO);
}

TEST(SenderLanes, AnEmptyPayloadIsOfferedWithSizeZeroAndCompletes) {
  LanesCase c(0);
  ASSERT_NE(c.peer, nullptr);
  const SendRun run = c.send(2);
  ASSERT_TRUE(run.outcome.ok()) << failure_of(run);
  EXPECT_TRUE(run.outcome->closed);
  EXPECT_EQ(run.outcome->acked_bytes, 0u);
  EXPECT_EQ(run.outcome->sent, 0u);
  const auto offers = test::messages_of<MsgOffer>(c.peer->messages());
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].size, std::optional<uint64_t>(0));
  const testpeer::ReceiveOutcome got = c.peer->receive_outcome_when(10 * kLaneSecondNs);
  EXPECT_TRUE(got.committed) << got.status;
  EXPECT_EQ(test::read_file(c.folder / "source.bin").size(), 0u);
}

TEST(SenderLanes, TheSmallestDatagramSizeSetsTheBlockSize) {
  if (const std::optional<std::string> why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  LanesCase c(3 * MiB + 5);
  ASSERT_NE(c.peer, nullptr);
  const SendRun run = c.send(2, std::nullopt, 1500);
  ASSERT_TRUE(run.outcome.ok()) << failure_of(run);
  ASSERT_EQ(c.datagram_sizes.size(), 2u);
  EXPECT_GT(c.datagram_sizes[0], c.datagram_sizes[1]);
  const auto offers = test::messages_of<MsgOffer>(c.peer->messages());
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].block, 1472u - 48u);
  EXPECT_EQ(run.outcome->hash_state, HashState::Match);
  EXPECT_EQ(test::b3sum_file(c.folder / "source.bin"), test::b3sum_file(c.source));
}

}  // namespace
}  // namespace tarlume
