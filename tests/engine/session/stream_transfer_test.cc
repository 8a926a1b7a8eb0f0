// Transfers over TCP streams on loopback, the client's side through open_tcp_streams
// and the engine's stream sender or receiver, against the stream peer running the
// engine in the server's role or a script of faults. Every result is checked against
// b3sum, and no writer or reader thread of the client may be left afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/disk/part_file.h"
#include "tests/engine/session/stream_client.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/sink_test_support.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace stream_transfer {
namespace {

namespace fs = std::filesystem;
using testpeer::StreamFault;
using testpeer::StreamPeerEnd;

constexpr const char* kChildEnv = "TARLUME_STREAM_CHILD";

void expect_no_stream_threads() {
  EXPECT_TRUE(test::no_threads_named({"tarlume-tx", "tarlume-rx"}));
}

// One file both ways over `streams`: the client sends it to the peer's engine receiver,
// then receives it from the peer's engine sender.
void expect_both_ways(uint64_t size, uint64_t streams) {
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  ASSERT_TRUE(test::write_random_file(source, size, size + streams));
  const std::optional<std::string> expected = test::b3sum_file(source);
  ASSERT_TRUE(expected.has_value()) << "b3sum did not run";

  {
    SCOPED_TRACE("the client sends");
    const fs::path folder = dir / "peer";
    fs::create_directory(folder);
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(test::peer_receiving(folder));
    ASSERT_NE(peer, nullptr);
    const test::StreamClientEnd sent = test::client_send(peer->address(), streams, source);
    ASSERT_EQ(sent.status, "");
    EXPECT_EQ(sent.report->streams, streams);
    EXPECT_EQ(sent.report->bytes, size);
    EXPECT_EQ(sent.report->resumed, 0u);
    EXPECT_EQ(sent.report->verified, StreamVerified::Verified);
    const std::optional<StreamPeerEnd> got = peer->wait_end();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, "");
    EXPECT_EQ(test::b3sum_file(folder / "source.bin"), expected);
  }
  {
    SCOPED_TRACE("the client receives");
    const fs::path folder = dir / "client";
    fs::create_directory(folder);
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(test::peer_sending(source));
    ASSERT_NE(peer, nullptr);
    const test::StreamClientEnd got = test::client_receive(peer->address(), streams, folder);
    ASSERT_EQ(got.status, "");
    EXPECT_EQ(got.report->bytes, size);
    EXPECT_EQ(got.report->verified, StreamVerified::Verified);
    const std::optional<StreamPeerEnd> sent = peer->wait_end();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->status, "");
    ASSERT_TRUE(sent->report.has_value());
    EXPECT_EQ(sent->report->bytes, size);
    EXPECT_EQ(test::b3sum_file(folder / "got.bin"), expected);
  }
  expect_no_stream_threads();
}

TEST(StreamTransferTest, BothWaysVerify) {
  struct Shape {
    uint64_t size;
    uint64_t streams;
  };
  // A size that is no multiple of the chunk, one stream, and an empty offer.
  for (const Shape& s : {Shape{24 * test::MiB + 4321, 8}, Shape{3 * test::MiB + 5, 1}, Shape{0, 4}}) {
    SCOPED_TRACE(std::to_string(s.size) + " bytes over " + std::to_string(s.streams) + " streams");
    expect_both_ways(s.size, s.streams);
  }
}

TEST(BigStreamTransferTest, GibibyteEachWayOverEightStreams) { expect_both_ways(uint64_t{1} << 30, 8); }

// What the receiver holds by its Accept is not sent, and counts as resumed: all of it
// (Eof with 0 chunks and 0 bytes), from a source that hashes the held chunks or one
// that knows its hash, or one whole chunk in the middle.
TEST(StreamTransferTest, HeldChunksAreNotSent) {
  const uint64_t size = 3 * STREAM_BLOCK + 7;
  struct Case {
    const char* what;
    PairList have;
    bool known;
    uint64_t resumed;
  };
  const Case cases[] = {
      {"everything", {{0, 3}}, false, size},
      {"everything, hash known", {{0, 3}}, true, size},
      {"chunk 1", {{1, 1}}, false, STREAM_BLOCK},
  };
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  ASSERT_TRUE(test::write_random_file(source, size, 77));
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  const KnownFileHash known{size, st.st_mtime, test::b3sum_file(source).value_or("")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testpeer::StreamPeerOptions o = test::peer_receiving(dir.path());
    o.fault = StreamFault::AcceptHave;
    o.accept_have = c.have;
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(std::move(o));
    ASSERT_NE(peer, nullptr);
    const test::StreamClientEnd sent =
        test::client_send(peer->address(), 3, source, {}, c.known ? std::optional(known) : std::nullopt);
    ASSERT_EQ(sent.status, "");
    EXPECT_EQ(sent.report->bytes, size);
    EXPECT_EQ(sent.report->resumed, c.resumed);
    const std::optional<StreamPeerEnd> got = peer->wait_end();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, "");
    EXPECT_EQ(got->received, size - c.resumed);
  }
  expect_no_stream_threads();
}

// Each way the peer misbehaves ends the client's transfer with the text meant for it;
// `text` is the start of the full text (a cause may follow).
TEST(StreamFaultTest, PeerSwitchesGiveTheirTexts) {
  const uint64_t size = 2 * STREAM_BLOCK + 99;
  struct Case {
    bool client_sends;
    StreamFault fault;
    PairList have;
    std::string text;
  };
  const std::string debug_close = msg_debug_fmt(MsgClose{false, std::string("peer fault"), false});
  const Case cases[] = {
      {true, StreamFault::Error, {}, "receiver: peer fault"},
      {true, StreamFault::OverLimit, {}, "bad frame on stream"},
      {true, StreamFault::FlippedByte, {}, "packet failed the tamper check"},
      {true, StreamFault::AcceptHave, {{3, 2}}, "the receiver claims chunks 3-2 of 3"},
      {true, StreamFault::AcceptHave, {{0, 3}}, "the receiver claims chunks 0-3 of 3"},
      {true, StreamFault::DoneBytes, {}, "receiver has " + std::to_string(size + 1) + " bytes, expected " +
                                             std::to_string(size)},
      {true, StreamFault::DoneHash, {}, "the file check failed: the receiver's BLAKE3 hash differs from ours"},
      {true, StreamFault::CloseNotOk, {}, "the receiver did not confirm the copy: " + debug_close},
      {true, StreamFault::NoClose, {}, "the receiver closed the connection without confirming that the file was saved"},
      {false, StreamFault::Error, {}, "sender: peer fault"},
      {false, StreamFault::OverLimit, {}, "bad frame on stream"},
      {false, StreamFault::FlippedByte, {}, "packet failed the tamper check"},
      {false, StreamFault::DataPastEnd, {}, "data past the end of the file"},
      {false, StreamFault::CloseBeforeDone, {}, "sender closed early: peer fault"},
      {false, StreamFault::CloseNotOk, {}, "sender: peer fault"},
  };
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  ASSERT_TRUE(test::write_random_file(source, size, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client_sends ? "client sends, " : "client receives, ") + "expecting " + c.text);
    const fs::path folder = dir / "in";
    fs::create_directories(folder);
    testpeer::StreamPeerOptions o = c.client_sends ? test::peer_receiving(folder) : test::peer_sending(source);
    o.fault = c.fault;
    o.accept_have = c.have;
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(std::move(o));
    ASSERT_NE(peer, nullptr);
    const test::StreamClientEnd end =
        c.client_sends ? test::client_send(peer->address(), 3, source) : test::client_receive(peer->address(), 3, folder);
    EXPECT_EQ(end.status.rfind(c.text, 0), 0u) << end.status;
    EXPECT_TRUE(peer->wait_end().has_value());
    // A receive that failed keeps nothing under the target's name.
    if (!c.client_sends) {
      EXPECT_FALSE(fs::exists(folder / "got.bin"));
    }
    peer.reset();
    expect_no_stream_threads();
  }
}

// A finish three times as long as the socket limit. The source's hash on the sending
// side does not fail the transfer: the receiving client waits for as long as the
// connection is alive. The sink's silent check on the receiving side does: the sending
// client's wait for Done is bounded by the read limit, which only a word from the
// receiver (a Checking) starts again.
TEST(StreamFaultTest, SlowFinishOutlastsTheSocketLimit) {
  StreamTimeouts quick;
  quick.io_limit_ms = 1000;
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  const uint64_t size = 4 * test::MiB + 1;
  ASSERT_TRUE(test::write_random_file(source, size, 9));
  const std::optional<std::string> expected = test::b3sum_file(source);
  for (const bool client_sends : {true, false}) {
    SCOPED_TRACE(client_sends ? "the client sends" : "the client receives");
    const fs::path folder = dir / (client_sends ? "peer" : "client");
    fs::create_directory(folder);
    testpeer::StreamPeerOptions o = client_sends ? test::peer_receiving(folder) : test::peer_sending(source);
    o.timeouts = quick;
    o.finish_hold_ms = 3 * quick.io_limit_ms;
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(std::move(o));
    ASSERT_NE(peer, nullptr);
    const uint64_t start = clock_now_ns();
    test::StreamClientEnd end;
    if (client_sends) {
      StreamSendOptions send;
      send.timeouts = quick;
      end = test::client_send(peer->address(), 2, source, send);
    } else {
      StreamReceiveOptions receive;
      receive.timeouts = quick;
      end = test::client_receive(peer->address(), 2, folder, receive);
    }
    if (client_sends) {
      EXPECT_TRUE(end.status.starts_with("no word from the receiver for 1 s after the last of the data: "))
          << end.status;
      EXPECT_TRUE(peer->wait_end().has_value());
      continue;
    }
    EXPECT_EQ(end.status, "");
    // The hold really outlasted the limit.
    EXPECT_GE(clock_now_ns() - start, 3 * quick.io_limit_ms * 1'000'000);
    const std::optional<StreamPeerEnd> peer_end = peer->wait_end();
    ASSERT_TRUE(peer_end.has_value());
    EXPECT_EQ(peer_end->status, "");
    EXPECT_EQ(test::b3sum_file(folder / "got.bin"), expected);
  }
  expect_no_stream_threads();
}

// The peer goes silent while its check runs (its packets are dropped by a rule of the
// test's own network namespace): the client's wait for Done ends, at the socket's read
// limit, which comes before keepalive's verdict here, and not never.
TEST(StreamFaultTest, DeadPeerDuringFinishEndsAtTheReadLimit) {
  if (std::optional<std::string> why = test::without_root("to make a network namespace")) GTEST_SKIP() << *why;
  Result<test::NetNamespace> ns = test::NetNamespace::create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  StreamTimeouts quick;
  quick.io_limit_ms = 1000;
  quick.keepalive_idle_s = 1;
  quick.keepalive_interval_s = 1;
  quick.keepalive_probes = 2;
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  ASSERT_TRUE(test::write_random_file(source, 2 * test::MiB, 11));

  Result<std::string> status = test::run_in_namespace(*ns, [&]() -> Result<std::string> {
    testpeer::StreamPeerOptions o = test::peer_receiving(dir.path());
    o.timeouts = quick;
    o.finish_hold_ms = 60'000;
    // Set once the peer listens; read by its session thread, which the client starts later.
    auto port = std::make_shared<std::atomic<uint16_t>>(0);
    const std::string name = ns->name();
    // Loopback's own routes come first (rule 0); they move behind the drop rule's place.
    const std::string in_ns = "ip netns exec " + name + " ip rule ";
    if (std::system((in_ns + "add pref 100 lookup local && " + in_ns + "del pref 0").c_str()) != 0) {
      return Error::msg("cannot move the local routing rule");
    }
    o.on_finish = [port, in_ns] {
      const std::string rule = in_ns + "add pref 10 sport " + std::to_string(port->load()) + " blackhole";
      if (std::system(rule.c_str()) != 0) ADD_FAILURE() << "cannot add: " << rule;
    };
    TL_ASSIGN(std::unique_ptr<testpeer::StreamPeer> peer, testpeer::StreamPeer::start(std::move(o)));
    port->store(peer->address().port());
    StreamSendOptions send;
    send.timeouts = quick;
    const test::StreamClientEnd end = test::client_send(peer->address(), 2, source, send);
    return end.status;
  });
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(*status, "no word from the receiver for 1 s after the last of the data: stream closed: " +
                         std::string(std::strerror(EAGAIN)));
  expect_no_stream_threads();
}

// The child's part of the kill test: receives from the peer named in the environment.
TEST(StreamResumeChild, DISABLED_ReceivesFromThePeer) {
  const char* spec = std::getenv(kChildEnv);
  ASSERT_NE(spec, nullptr);
  const std::string text(spec);
  const size_t bar = text.find('|');
  const std::optional<SockAddr> address = SockAddr::parse(text.substr(0, bar));
  ASSERT_TRUE(address.has_value());
  (void)test::client_receive(*address, 4, text.substr(bar + 1));
}

// A receiving client killed once its resume record exists, then run again: the second
// offer is answered with what the part holds, and only the rest travels.
TEST(StreamResumeTest, KilledReceiverResumesFromItsRecord) {
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  const uint64_t size = 40 * test::MiB + 3;
  ASSERT_TRUE(test::write_random_file(source, size, 21));
  const std::optional<std::string> expected = test::b3sum_file(source);
  const fs::path folder = dir / "in";
  fs::create_directory(folder);
  Result<fs::path> part = part_path_for(folder / "got.bin");
  ASSERT_TRUE(part.ok());
  const fs::path record = resume_path_for(*part);

  {
    testpeer::StreamPeerOptions o = test::peer_sending(source);
    o.max_rate = 8.0 * test::MiB;  // about 5 s for the file: the first record comes at 2 s
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(std::move(o));
    ASSERT_NE(peer, nullptr);
    // A fresh program, not a fork of this threaded one.
    const pid_t pid = test::spawn_self(
        {.test = "StreamResumeChild.DISABLED_ReceivesFromThePeer",
         .env = {std::string(kChildEnv) + "=" + peer->address().text() + "|" + folder.string()}});
    ASSERT_GT(pid, 0);
    const bool saved = test::wait_until([&] { return fs::exists(record); }, std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(saved) << "no resume record appeared";
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child ended before it was killed";
    const std::optional<StreamPeerEnd> cut = peer->wait_end();
    ASSERT_TRUE(cut.has_value());
    EXPECT_NE(cut->status, "");
  }

  std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(test::peer_sending(source));
  ASSERT_NE(peer, nullptr);
  const test::StreamClientEnd again = test::client_receive(peer->address(), 4, folder);
  ASSERT_EQ(again.status, "");
  EXPECT_GT(again.report->resumed, 0u);
  EXPECT_EQ(again.report->bytes, size);
  const std::optional<StreamPeerEnd> sent = peer->wait_end();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->status, "");
  EXPECT_FALSE(sent->skipped.empty());
  EXPECT_EQ(test::b3sum_file(folder / "got.bin"), expected);
  peer.reset();
  expect_no_stream_threads();
}

// The file is three times the room on the disk: the receive fails, tells no more bytes
// held than fit, and leaves the part file with a record of bytes really on disk, from
// which the next attempt resumes once there is room.
TEST(StreamFullDiskTest, TellsOnlyWhatFitAndKeepsARecordOfIt) {
  test::SmallTmpfs disk("16m");
  if (!disk.ok()) GTEST_SKIP() << "no small tmpfs for this test: " << disk.error();
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  constexpr uint64_t kRoom = 16 * test::MiB;
  ASSERT_TRUE(test::write_random_file(source, 3 * kRoom, 23));
  const fs::path part = *part_path_for(disk.path() / "got.bin");

  uint64_t claimed = 0;
  {
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(test::peer_sending(source));
    ASSERT_NE(peer, nullptr);
    StreamHeld held;
    StreamReceiveOptions options;
    options.held = &held;
    const test::StreamClientEnd cut = test::client_receive(peer->address(), 4, disk.path(), options);
    EXPECT_NE(cut.status.find(std::strerror(ENOSPC)), std::string::npos) << cut.status;
    EXPECT_TRUE(held.accepted);
    EXPECT_LE(held.bytes, kRoom);
    EXPECT_EQ(test::record_claims_only_data(part, test::read_file(source)), "");
    claimed = test::resume_claimed(part);
    EXPECT_LE(claimed, held.bytes);
  }

  ASSERT_TRUE(disk.resize("64m"));
  std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(test::peer_sending(source));
  ASSERT_NE(peer, nullptr);
  const test::StreamClientEnd again = test::client_receive(peer->address(), 4, disk.path());
  ASSERT_EQ(again.status, "");
  EXPECT_GT(again.report->resumed, 0u);
  EXPECT_LE(again.report->resumed, claimed);
  EXPECT_EQ(test::b3sum_file(disk.path() / "got.bin"), test::b3sum_file(source));
  peer.reset();
  expect_no_stream_threads();
}

}  // namespace
}  // namespace stream_transfer
}  // namespace tarlume
