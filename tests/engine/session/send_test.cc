// Whole sends to the loopback test peer through the session's connection: files kept
// with the source's hash (checked with b3sum), through a lossy relay, against the
// peer's faults (a wrong hash or size, a Close never acknowledged, an Until, a
// Reject), a resume whose receiver writes slowly, and the fixed policy's two limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "engine/data/data_sink.h"
#include "engine/data/file_source.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/net/ranges.h"
#include "engine/sender/sender_lanes.h"
#include "engine/session/udp_connect.h"
#include "proto/peer_error.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/lossy_relay.h"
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

constexpr uint64_t kSendSecondNs = 1'000'000'000;
constexpr char kSendName[] = "source.bin";

std::array<uint8_t, kSecretLen> send_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x6b + 5 * i);
  return s;
}

size_t task_count() { return test::thread_names().size(); }

SendLaneSettings fixed_rate(double rate) { return test::fixed_send_settings(rate); }

// One send of `file` to `to` over `lanes` lanes (mtu 0 probes loopback).
struct Sent {
  std::optional<SendRun> run;
  std::string connect_failure;
  uint64_t datagram_size = 0;
  uint64_t started_ns = 0;
  uint64_t ended_ns = 0;

  bool ok() const { return run && run->outcome.ok(); }
  const SendOutcome& outcome() const { return *run->outcome; }
  std::string failure() const {
    if (!run) return "connect: " + connect_failure;
    return run->outcome.ok() ? std::string() : run->outcome.error().text();
  }
};

Sent send_file(const SockAddr& to, const fs::path& file, uint64_t lanes, const SendLaneSettings& settings,
               uint64_t mtu = 0) {
  Sent out;
  TransferSettings transfer;
  transfer.report = false;
  transfer.lanes = lanes;
  transfer.mtu = mtu;
  Result<std::vector<Conn>> conns =
      connect_udp_lanes(to, send_secret(), transfer, 10 * kSendSecondNs, {}, ListenerCopyRequest{});
  if (!conns.ok()) {
    out.connect_failure = conns.error().text();
    return out;
  }
  out.datagram_size = conns->front().datagram_size;
  Result<std::unique_ptr<FileSource>> source = FileSource::open(file);
  if (!source.ok()) {
    out.connect_failure = source.error().text();
    return out;
  }
  out.started_ns = clock_now_ns();
  out.run.emplace(sender_run_lanes(std::move(conns).value(), **source, settings));
  out.ended_ns = clock_now_ns();
  return out;
}

std::unique_ptr<UdpPeer> receiving_peer(testpeer::ReceiveScript script) {
  UdpPeerOptions o;
  o.secret = send_secret();
  o.receive = std::move(script);
  return test::start_test_peer(std::move(o));
}

// A source file of `size` bytes and the folder the peer receives into, side by side.
struct SendCase {
  explicit SendCase(uint64_t bytes) : size(bytes) {
    fs::create_directory(folder);
    EXPECT_TRUE(test::write_random_file(source, size, size ^ 0x5eed));
  }
  testpeer::ReceiveScript script() const {
    testpeer::ReceiveScript s;
    s.folder = folder.string();
    return s;
  }
  fs::path target() const { return folder / kSendName; }

  uint64_t size;
  test::ScratchDir dir;
  fs::path source = dir / kSendName;
  fs::path folder = dir / "in";
};

// --- Whole files ---------------------------------------------------------------------

struct Shape {
  uint64_t size;
  uint64_t lanes;
  uint64_t mtu;  // 0: loopback's own datagram size
  double rate;   // bytes per second, the fixed policy's
};

// Sends a file of the given shape to the peer, straight or through `faults`, and checks
// the kept copy against the source and that no thread of the send is left.
void send_whole(const Shape& shape, const std::optional<test::RelayFaults>& faults = std::nullopt) {
  const size_t tasks_before = task_count();
  {
    SendCase c(shape.size);
    const std::optional<std::string> expected = test::b3sum_file(c.source);
    ASSERT_TRUE(expected.has_value()) << "b3sum did not run";
    std::unique_ptr<UdpPeer> peer = receiving_peer(c.script());
    ASSERT_NE(peer, nullptr);
    std::unique_ptr<test::LossyRelay> relay;
    if (faults) {
      test::LossyRelayOptions o;
      o.server = peer->address();
      o.both(*faults);
      o.seed = 7;
      Result<std::unique_ptr<test::LossyRelay>> started = test::LossyRelay::start(o);
      ASSERT_TRUE(started.ok()) << started.error().text();
      relay = std::move(started).value();
    }
    const Sent sent = send_file(relay ? relay->client_facing() : peer->address(), c.source, shape.lanes,
                                fixed_rate(shape.rate), shape.mtu);
    ASSERT_TRUE(sent.ok()) << sent.failure();
    const SendOutcome& o = sent.outcome();
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.hash_state, HashState::Match);
    EXPECT_EQ(o.receiver_blake3, expected);
    EXPECT_EQ(o.lanes, shape.lanes);
    EXPECT_EQ(o.acked_bytes, shape.size);
    EXPECT_EQ(o.name, kSendName);
    if (shape.mtu != 0) {
      EXPECT_EQ(sent.datagram_size, shape.mtu - 28);
    }
    if (faults) {
      EXPECT_GT(o.retransmitted, 0u);
      EXPECT_GT(relay->total().dropped, 0u);
    }
    const testpeer::ReceiveOutcome got = peer->receive_outcome_when(10 * kSendSecondNs);
    EXPECT_TRUE(got.committed) << got.status;
    relay.reset();
    peer.reset();
    // The peer's receive leaves the process's write buffers to a stash thread, as a
    // receive session does; a session ending hands them back at once.
    (void)release_write_buffers();
    // Only the copy is compared now: the source goes first, a gibibyte less on tmpfs.
    fs::remove(c.source);
    EXPECT_EQ(test::b3sum_file(c.target()), expected);
  }
  // At most as many as before: a thread an earlier test left may end meanwhile.
  EXPECT_TRUE(test::wait_until([&] { return task_count() <= tasks_before; }))
      << task_count() << " threads, " << tasks_before << " before the send";
}

// The gibibyte sends are for the release build; the sanitizer builds skip these suites
// and run the same paths below at a few MiB.
TEST(BigSendTest, OneGibibyteOverFourLanesIsKeptWithTheSourcesHash) {
  send_whole({1024 * MiB, 4, 0, 500e6});
}

TEST(BigSendTest, OneGibibyteThroughLossReorderingAndDuplicationIsKeptWithResends) {
  send_whole({1024 * MiB, 4, 0, 200e6}, test::RelayFaults{5, 5, 1, 0});
}

TEST(PeerSendTest, FilesAreKeptWithTheSourcesHashAndLeaveNoThread) {
  const Shape shapes[] = {
      {24 * MiB, 4, 0, 200e6},
      {8 * MiB + 1001, 2, 1500, 100e6},  // a short last block
      {3 * MiB, 1, 0, 100e6},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.size) + " bytes, " + std::to_string(s.lanes) + " lanes, mtu " +
                 std::to_string(s.mtu));
    send_whole(s);
  }
}

TEST(PeerSendTest, ThroughLossReorderingAndDuplicationTheFileIsKeptWithResends) {
  send_whole({16 * MiB, 4, 1500, 50e6}, test::RelayFaults{5, 5, 1, 0});
}

// --- The receiver's faults ------------------------------------------------------------

// A send of `c`'s file over two lanes at 1500 bytes to a peer that receives by `script`;
// the peer stays up for the checks.
struct FaultySend {
  FaultySend(uint64_t size, const std::function<void(testpeer::ReceiveScript&)>& spoil,
             double rate = 100e6, uint64_t lanes = 2)
      : c(size) {
    testpeer::ReceiveScript script = c.script();
    // The peer hears the sender's verdict however late it comes, as long as the test
    // looks for it (errors_received_once_any).
    script.await_close_ns = 30 * kSendSecondNs;
    spoil(script);
    peer = receiving_peer(std::move(script));
    if (peer == nullptr) return;
    sent = send_file(peer->address(), c.source, lanes, fixed_rate(rate), 1500);
  }
  std::string failure() const { return sent.failure(); }

  SendCase c;
  std::unique_ptr<UdpPeer> peer;
  Sent sent;
};

std::vector<std::string> errors_received(const UdpPeer& peer) {
  std::vector<std::string> out;
  for (const MsgError& e : test::messages_of<MsgError>(peer.messages())) out.push_back(e.msg);
  return out;
}

// The errors once one has arrived: the send may end before the peer's thread has taken
// the one it sent last.
std::vector<std::string> errors_received_once_any(const UdpPeer& peer) {
  (void)test::wait_until([&] { return !errors_received(peer).empty(); });
  return errors_received(peer);
}

// A receiver that does not check the file itself keeps it only on an ok Close, so it is
// still there to hear why the send failed. (One that checked and kept the file ends
// once it has acknowledged the Close; the Error after it finds no one.)
TEST(PeerSendFaults, AWrongHashFailsWithBothHashesAndTheReceiverIsTold) {
  FaultySend f(2 * MiB, [](testpeer::ReceiveScript& s) {
    s.done_fault = testpeer::DoneFault::WrongHash;
    s.verify = false;
  });
  ASSERT_NE(f.peer, nullptr);
  ASSERT_TRUE(f.sent.run.has_value()) << f.failure();
  ASSERT_FALSE(f.sent.ok());
  const std::optional<std::string> source_hash = test::b3sum_file(f.c.source);
  ASSERT_TRUE(source_hash.has_value());
  const std::string expected = "the file hash on the receiver does not match the source (source " + *source_hash +
                               ", receiver " + std::string(64, '0') + ")";
  EXPECT_EQ(f.failure(), expected);
  EXPECT_EQ(errors_received_once_any(*f.peer), std::vector<std::string>{expected});
  EXPECT_FALSE(f.peer->receive_outcome_when(10 * kSendSecondNs).committed);
}

// The receiver drops a file whose size differs, so the send fails even though no hash
// was there to differ.
TEST(PeerSendFaults, AWrongSizeWithoutHashesFailsWithTheSizeMismatch) {
  FaultySend f(2 * MiB + 77, [](testpeer::ReceiveScript& s) {
    s.done_fault = testpeer::DoneFault::WrongSize;
    s.verify = false;
  });
  ASSERT_NE(f.peer, nullptr);
  ASSERT_TRUE(f.sent.run.has_value()) << f.failure();
  ASSERT_FALSE(f.sent.ok());
  const std::string expected = "size mismatch: sent " + std::to_string(2 * MiB + 77) + ", received " +
                               std::to_string(2 * MiB + 78);
  EXPECT_EQ(f.failure(), expected);
  EXPECT_EQ(errors_received_once_any(*f.peer), std::vector<std::string>{expected});
  EXPECT_FALSE(f.peer->receive_outcome_when(10 * kSendSecondNs).committed);
}

// The linger is clamp(8 x srtt, 2 s, 10 s); on loopback it is the 2 s floor, and only
// that lower bound is checked.
TEST(PeerSendFaults, ACloseNeverAcknowledgedLingersAndIsNotClosed) {
  FaultySend f(2 * MiB, [](testpeer::ReceiveScript& s) {
    s.ignore_close = true;
    s.done_fault = testpeer::DoneFault::NoHash;
  });
  ASSERT_NE(f.peer, nullptr);
  ASSERT_TRUE(f.sent.ok()) << f.failure();
  const SendOutcome& o = f.sent.outcome();
  EXPECT_FALSE(o.closed);
  EXPECT_EQ(o.hash_state, HashState::NotCompared);
  const double after_close_s =
      static_cast<double>(f.sent.ended_ns - f.sent.started_ns) / static_cast<double>(kSendSecondNs) - o.seconds;
  EXPECT_GE(after_close_s, 2.0);
}

// The peer's Until cuts a file nothing else fills, so the peer ends the receive once
// every block before the Until is here; only the blocks matter.
TEST(PeerSendFaults, AnUntilStopsTheBlocksPastIt) {
  // Blocks of 1,424 bytes over two lanes: the peer's credit holds the lanes at block
  // 2,208 until the Until is delivered, and only then opens the rest of the file.
  static constexpr uint64_t kUntil = 3000;
  FaultySend f(8 * MiB, [](testpeer::ReceiveScript& s) {
    s.until = kUntil;
    s.end_at_until = true;
  });
  ASSERT_NE(f.peer, nullptr);
  ASSERT_TRUE(f.sent.run.has_value()) << f.failure();
  const std::vector<MsgOffer> offers = test::messages_of<MsgOffer>(f.peer->messages());
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_EQ(offers[0].block, 1424u);
  EXPECT_EQ(f.peer->blocks_past_until(), 0u);
  const testpeer::ReceiveOutcome got = f.peer->receive_outcome_when(10 * kSendSecondNs);
  EXPECT_EQ(got.bytes, kUntil * 1424);
  EXPECT_NE(f.failure().find("every block before its Until 3000"), std::string::npos) << f.failure();
}

TEST(PeerSendFaults, ARejectEndsTheSendWithTheReceiversText) {
  FaultySend f(1 * MiB, [](testpeer::ReceiveScript& s) { s.reject_text = "no room for it here"; });
  ASSERT_NE(f.peer, nullptr);
  ASSERT_TRUE(f.sent.run.has_value()) << f.failure();
  ASSERT_FALSE(f.sent.ok());
  EXPECT_TRUE(f.sent.run->outcome.error().holds<PeerError>());
  EXPECT_NE(f.failure().find("no room for it here"), std::string::npos) << f.failure();
  EXPECT_TRUE(f.sent.run->lane0.has_value());
  // The receiver's own report is not sent back to it.
  EXPECT_TRUE(errors_received(*f.peer).empty());
}

// --- The fixed policy's limits --------------------------------------------------------

TEST(FixedRateLimits, NoAcknowledgementFor10sStopsTheSend) {
  FaultySend f(8 * MiB, [](testpeer::ReceiveScript& s) { s.silent_after_accept = true; }, 10e6, 1);
  ASSERT_NE(f.peer, nullptr);
  ASSERT_TRUE(f.sent.run.has_value()) << f.failure();
  EXPECT_EQ(f.failure(), "fixed rate: no ACK for 10 s, stopping (the path cannot carry this rate?)");
  EXPECT_GE(f.sent.ended_ns - f.sent.started_ns, 10 * kSendSecondNs);
}

// Three of four data packets to the receiver are lost (the short acknowledgements and
// control packets all pass), so the first 5 s window holds far more than 1,001 packets
// and more than half of them lost.
TEST(FixedRateLimits, MostPacketsLostWithin5sStopTheSend) {
  SendCase c(32 * MiB);
  std::unique_ptr<UdpPeer> peer = receiving_peer(c.script());
  ASSERT_NE(peer, nullptr);
  test::LossyRelayOptions o;
  o.server = peer->address();
  o.to_server = test::RelayFaults{75, 0, 0, 1300};
  o.seed = 11;
  Result<std::unique_ptr<test::LossyRelay>> relay = test::LossyRelay::start(o);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  const Sent sent = send_file((*relay)->client_facing(), c.source, 1, fixed_rate(10e6), 1500);
  ASSERT_TRUE(sent.run.has_value()) << sent.failure();
  ASSERT_FALSE(sent.ok());
  const std::string text = sent.failure();
  const std::string head = "fixed rate: ";
  const std::string middle = "% of packets were lost in the last 5 s; the path cannot carry ";
  const std::string tail = ". Use a lower --max-rate or --policy auto";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const size_t pct_end = text.find(middle);
  ASSERT_NE(pct_end, std::string::npos) << text;
  // More than half were lost; the share is printed truncated, so just over half is "50".
  EXPECT_GE(std::stoi(text.substr(head.size(), pct_end - head.size())), 50) << text;
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

// --- A resume to a slow receiver -------------------------------------------------------

// The receiver holds the first gibibyte of 1.5 GiB and writes at 50 MB/s, which it
// announces as its drain rate: its window is then one second of that, 50 MB. The
// credit is an offset (what it has written, held bytes included, plus the window), so
// the sender must count the bytes the Accept skipped with those it has claimed; else it
// runs ahead as far as the receiver's write buffers let it (about 256 MiB).
TEST(BigSendResumeTest, TheSenderStaysWithinTheWindowOfWhatTheSlowReceiverWrote) {
  constexpr uint64_t kSize = 1536 * MiB;
  constexpr uint64_t kHeld = 1024 * MiB;
  SendCase c(kSize);
  const std::optional<std::string> expected = test::b3sum_file(c.source);
  ASSERT_TRUE(expected.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(c.source.c_str(), &st), 0);
  const fs::path part = *part_path_for(c.target());
  fs::copy_file(c.source, part);
  // The part holds the source's first gibibyte, then zeros, so only a sent tail can
  // make the copy whole.
  fs::resize_file(part, kHeld);
  fs::resize_file(part, kSize);
  test::write_text(resume_path_for(part),
                   resume_state_encode(ResumeState{1, kSize, st.st_mtim.tv_sec, {ByteRange{0, kHeld}}}));

  testpeer::ReceiveScript script = c.script();
  script.sink_rate = 50'000'000;
  std::unique_ptr<UdpPeer> peer = receiving_peer(std::move(script));
  ASSERT_NE(peer, nullptr);
  SendLaneSettings settings = fixed_rate(200e6);
  settings.resume = true;
  const Sent sent = send_file(peer->address(), c.source, 4, settings);
  ASSERT_TRUE(sent.ok()) << sent.failure();
  const SendOutcome& o = sent.outcome();
  EXPECT_TRUE(o.closed);
  EXPECT_EQ(o.hash_state, HashState::Match);
  const uint64_t block = sent.datagram_size - 48;
  EXPECT_EQ(o.resumed_bytes, kHeld / block * block);
  EXPECT_GT(peer->largest_lead(), 0u);
  EXPECT_LE(peer->largest_lead(), 50'000'000u);
  EXPECT_TRUE(peer->receive_outcome_when(10 * kSendSecondNs).committed);
  peer.reset();
  fs::remove(c.source);
  EXPECT_EQ(test::b3sum_file(c.target()), expected);
}

}  // namespace
}  // namespace tarlume
