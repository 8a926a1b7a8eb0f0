/*
 * Runs the whole set of receiver lanes with real threads, sockets and clock. One test leaves the
 * process too few threads and looks at how the failed start is cleaned up, one sends a file over
 * three loopback lanes, and one asks the sink opener alone. The sending side is send_file, a small
 * sender on its own thread that keeps answering until the test sets stop, because the receiver's
 * last messages still need a partner. Its report is read only after that thread is joined.
 */
#include "engine/receiver/receive_lanes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/engine/receiver/lane_script.h"

namespace tarlume::test {
namespace {

namespace fs = std::filesystem;

// A user of its own, so that no other test's processes count against its thread limit.
constexpr uid_t kLaneUser = 61234;

// With room for one more thread only, the second lane thread cannot start: the first is
// stopped and joined before the call returns, and the failure names the system error.
TEST(ReceiveLanesTest, ALaneThreadThatCannotStartEndsTheOthersFirst) {
  const std::string report = run_in_child(
      [] {
        std::vector<Conn> lanes;
        // The sender ends are kept so that their sockets stay open while the lanes run.
        std::vector<Conn> senders;
        for (int i = 0; i < 3; ++i) {
          ConnPair p = conn_pair();
          lanes.push_back(std::move(p.receiver));
          senders.push_back(std::move(p.sender));
        }
        // This process is the user's only one: one more thread may start beside those it
        // runs already (a sanitizer runs one of its own).
        const rlim_t tasks = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
        // With one thread running the limit is 2: the thread of lane 1 fits, that of lane 2 does
        // not. A process without privileges cannot raise its hard limit again, so this has to
        // happen in a child process.
        const struct rlimit limit {tasks + 1, tasks + 1};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit failed");
        ReceiveLanesSetup setup;
        setup.settings.report = false;
        // No offer is sent here. If the opener were reached after all, this text would show up in
        // place of the thread error.
        setup.sink_opener = [](const MsgOffer&) -> Result<std::unique_ptr<DataSink>> {
          return Error::msg("no offer expected");
        };
        ReceiveLanesRun run = run_receive_lanes(std::move(lanes), std::move(setup));
        std::string out;
        if (run.status.ok()) return std::string("the run succeeded");
        const std::string text = run.status.error().text();
        // Compares only the beginning, since the rest is the system's wording.
        if (text.rfind("cannot start a lane thread: ", 0) != 0) out += "text: " + text + "; ";
        if (threads_named({"tarlume-lane1", "tarlume-lane2"}) != 0) out += "a lane thread is left; ";
        // The connection of lane 0 has to come back even from a failed run.
        if (!run.lane0) out += "lane 0's connection is missing; ";
        // Two lanes are counted: lane 0 and the one whose thread had started.
        if (run.outcome.lanes.size() != 2) out += "lanes counted: " + std::to_string(run.outcome.lanes.size());
        return out;
      },
      true, std::chrono::seconds(60), kLaneUser);
  // The child answers by text, which is empty when none of its checks found anything wrong.
  EXPECT_EQ(report, "");
}

// A sender on the other ends of the lanes: offers `payload`, sends its blocks round the
// lanes at once after the Accept, resends what stays unacknowledged for 20 ms, sends the
// hash and closes after the Done. Bounded by `limit`; answers what went wrong, if anything.
std::string send_file(std::vector<Conn>& lanes, const Bytes& payload, std::atomic<bool>& stop,
                      uint64_t limit_ns = 20 * kSec) {
  const uint64_t deadline = clock_now_ns() + limit_ns;
  // Rounds up: 700 blocks and 77 bytes make 701.
  const uint64_t blocks = (payload.size() + kBlock - 1) / kBlock;
  MsgOffer offer;
  offer.name = "got.bin";
  offer.size = payload.size();
  offer.block = kBlock;
  offer.mtime = 1700000000;
  ctrl_queue_msg(lanes[0], offer);
  struct Sent {
    uint64_t block;
    uint64_t at;
  };
  // One map for each lane, by packet number, since each connection numbers its packets on its own.
  std::vector<std::map<uint64_t, Sent>> unacked(lanes.size());
  std::vector<uint64_t> pns;
  RecvPool pool = udp_recv_pool(1, 65536);
  bool accepted = false, sent_all = false, done = false;
  // Block b goes over lane b modulo the number of lanes, on a resend too, and gets a new packet
  // number each time. The old entry must be dropped before a resend, or the block would be listed
  // twice.
  const auto send_block = [&](uint64_t b, uint64_t now) -> std::string {
    Conn& c = lanes[b % lanes.size()];
    const uint64_t at = b * kBlock;
    const Bytes p = data_payload(b, std::span(payload).subspan(at, std::min<uint64_t>(kBlock, payload.size() - at)));
    Result<uint64_t> pn = conn_send_packet(c, PacketType::Data, p, now);
    if (!pn.ok()) return pn.error().text();
    unacked[b % lanes.size()][*pn] = Sent{b, now};
    return "";
  };
  while (!stop.load()) {
    const uint64_t now = clock_now_ns();
    if (now > deadline) return "the sender ran out of time";
    for (size_t i = 0; i < lanes.size(); ++i) {
      Conn& c = lanes[i];
      if (Result<std::optional<uint64_t>> r = ctrl_send_pending(c, now, pns); !r.ok()) return r.error().text();
      // A wait of 0 only asks whether something is there, so the socket is drained without
      // blocking.
      while (udp_wait_readable(c.socket, 0)) {
        Result<size_t> n = udp_recv(c.socket, pool);
        if (!n.ok() || *n == 0) break;
        for (size_t k = 0; k < *n; ++k) {
          Bytes d(pool.received(k).begin(), pool.received(k).end());
          Result<OpenedPacket> p = conn_open_packet(c, d);
          if (!p.ok()) continue;
          if (p->type == PacketType::Ack) {
            AckFrame f;
            if (!ack_frame_read(p->payload, f).ok()) return "bad ack";
            for (const PnRange& r : f.ranges) {
              // Ranges include both ends. With packets 2, 4 and 6 outstanding, a range of 3 to 5
              // starts at 4, erases it and stops at 6. Numbers that are no longer in the map are
              // passed over.
              for (auto it = unacked[i].lower_bound(r.start); it != unacked[i].end() && it->first <= r.end;) {
                it = unacked[i].erase(it);
              }
            }
          } else if (p->type == PacketType::Control) {
            Result<std::optional<Msg>> m = ctrl_recv(c, p->payload);
            if (!m.ok() || !m->has_value()) continue;
            if (std::holds_alternative<MsgAccept>(**m)) accepted = true;
            // The test of done keeps a second Done from queueing a second Close.
            if (std::holds_alternative<MsgDone>(**m) && !done) {
              done = true;
              ctrl_queue_msg(lanes[0], MsgClose{true, std::nullopt, true});
            }
          }
        }
      }
    }
    // Data waits for the Accept and then goes out in one burst without pacing. What gets lost on
    // the way is picked up by the resend below.
    if (accepted && !sent_all) {
      for (uint64_t b = 0; b < blocks; ++b) {
        if (std::string e = send_block(b, now); !e.empty()) return e;
      }
      ctrl_queue_msg(lanes[0], MsgHash{payload.size(), b3_hex(payload)});
      sent_all = true;
    }
    for (auto& lane : unacked) {
      // Collected first, because send_block adds entries to the same map that is being walked.
      std::vector<uint64_t> again;
      for (auto it = lane.begin(); it != lane.end();) {
        // at comes from the now of this pass or an earlier one, so a block sent just above has an
        // age of 0 and stays.
        if (now - it->second.at < 20 * kMs) {
          ++it;
          continue;
        }
        again.push_back(it->second.block);
        it = lane.erase(it);
      }
      for (const uint64_t b : again) {
        if (std::string e = send_block(b, now); !e.empty()) return e;
      }
    }
    (void)udp_wait_readable(lanes[0].socket, kMs);
  }
  // The loop is left this way only through stop, which the test sets after the receiver has
  // returned, so a Done had its full chance to come.
  return done ? "" : "no Done came";
}

// Three lanes on loopback, data on every lane at once after the Accept: the file is kept
// with the sender's hash, every lane thread is joined and counted.
TEST(ReceiveLanesTest, AFileSentOverThreeLanesIsKept) {
  ScratchDir dir;
  const Bytes payload = random_bytes(700 * kBlock + 77, 11);
  std::vector<Conn> lanes;
  std::vector<Conn> senders;
  for (int i = 0; i < 3; ++i) {
    ConnPair p = conn_pair();
    lanes.push_back(std::move(p.receiver));
    senders.push_back(std::move(p.sender));
  }
  // The lanes run on the real clock here, so the limit on silence has to count from the present
  // time.
  for (Conn& c : lanes) c.last_recv_ns = clock_now_ns();
  ReceiveLanesSetup setup;
  setup.settings.report = false;
  setup.sink_opener = make_sink_opener(ReceiveDest{ReceiveDest::Named{dir.path().string(), "got.bin"}}, setup.settings);
  std::atomic<bool> stop{false};
  std::string sender_report;
  // sender_report belongs to the thread until the join; reading it earlier would be a race.
  std::thread sender([&] { sender_report = send_file(senders, payload, stop); });
  ReceiveLanesRun run = run_receive_lanes(std::move(lanes), std::move(setup));
  // Stop and join come before the first ASSERT: a failed one returns from the test, and destroying
  // a thread that is still joinable ends the program.
  stop = true;
  sender.join();
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  EXPECT_EQ(sender_report, "");
  EXPECT_EQ(read_file(dir / "got.bin"), payload);
  EXPECT_TRUE(run.outcome.verified);
  EXPECT_EQ(run.outcome.close_ok, std::optional<bool>(true));
  EXPECT_EQ(run.outcome.local_blake3, std::optional<std::string>(b3_hex(payload)));
  EXPECT_EQ(run.outcome.bytes, payload.size());
  EXPECT_EQ(run.outcome.target_path, (dir / "got.bin").string());
  ASSERT_EQ(run.outcome.lanes.size(), 3u);
  uint64_t packets = 0;
  for (const LaneStats& l : run.outcome.lanes) packets += l.packets;
  // One packet for each of the 701 blocks at least; resends and control packets come on top.
  EXPECT_GE(packets, 701u);
  EXPECT_TRUE(run.lane0.has_value());
  EXPECT_EQ(threads_named({"tarlume-lane1", "tarlume-lane2"}), 0u);
}

TEST(ReceiveLanesTest, TheOpenerRefusesWhatTheDestinationRefuses) {
  ScratchDir dir;
  TransferSettings settings;
  // The directory "none" does not exist in the fresh scratch directory. Making the opener succeeds
  // all the same; the refusal comes when it is called with an offer.
  SinkOpener open = make_sink_opener(ReceiveDest{ReceiveDest::Named{(dir / "none" / "x").string(), "x"}}, settings);
  MsgOffer offer;
  offer.name = "x";
  offer.size = 10;
  offer.block = kBlock;
  Result<std::unique_ptr<DataSink>> sink = open(offer);
  ASSERT_FALSE(sink.ok());
  EXPECT_FALSE(sink.error().text().empty());

  offer.name = "y";
  SinkOpener ok = make_sink_opener(ReceiveDest{ReceiveDest::Named{dir.path().string(), "y"}}, settings);
  Result<std::unique_ptr<DataSink>> opened = ok(offer);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // The sink answers with the final path, not with that of a part file.
  EXPECT_EQ((*opened)->path_text(), (dir / "y").string());
}

}  // namespace
}  // namespace tarlume::test
