#include "engine/stream/stream_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "engine/stream/read_pacer.h"
#include "engine/stream/stream_frame.h"
#include "engine/stream/stream_sender.h"
#include "engine/tree/sink_open.h"
#include "proto/peer_error.h"
#include "tests/engine/stream/stream_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/forwarding.h"
#include "tests/support/netns.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume::test {
namespace {

constexpr int64_t kRxStamp = 1'700'000'000;
constexpr uint32_t kRxMode = 0640;

// The sending side as the test scripts it: its ends of every stream.
struct RxPeer {
  std::vector<StreamReader> readers;
  std::vector<StreamWriter> writers;

  void send(const Msg& msg) { ASSERT_TRUE(send_control_msg(writers[0], msg).ok()); }
  void data(size_t stream, uint64_t offset, std::span<const uint8_t> bytes) {
    ASSERT_TRUE(write_stream_frame(writers[stream], FRAME_DATA, offset, bytes).ok());
  }
  void end(size_t stream, uint64_t bytes) {
    ASSERT_TRUE(write_stream_frame(writers[stream], FRAME_END, bytes, {}).ok());
  }
  Result<Msg> next() { return read_control_msg(readers[0]); }
};

// The receiver's streams, and the peer's ends of them.
std::pair<std::vector<StreamPair>, RxPeer> rx_streams(size_t n) {
  KeyedStreams keyed = keyed_pairs(n);
  RxPeer peer;
  for (StreamPair& p : keyed.server) {
    peer.readers.push_back(std::move(p.reader));
    peer.writers.push_back(std::move(p.writer));
  }
  return {std::move(keyed.client), std::move(peer)};
}

// Keyed streams as rx_streams gives them, but over loopback TCP connections made in
// `ns`; `port` is the peer's end of every one of them.
struct RxTcpStreams {
  std::vector<StreamPair> ours;
  RxPeer peer;
  uint16_t port = 0;
};

Result<RxTcpStreams> rx_tcp_streams(const NetNamespace& ns, size_t n) {
  return run_in_namespace(ns, [n]() -> Result<RxTcpStreams> {
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return Error::last_os();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), static_cast<int>(n)) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return Error::last_os();
    }
    Prk master{};
    tarlume::random_bytes(master);
    RxTcpStreams out;
    out.port = ntohs(addr.sin_port);
    for (size_t i = 0; i < n; ++i) {
      UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return Error::last_os();
      }
      UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!server) return Error::last_os();
      const auto index = static_cast<uint16_t>(i);
      out.ours.push_back(stream_pair_over(client.release(), master, index, Direction::ClientToServer));
      StreamPair theirs = stream_pair_over(server.release(), master, index, Direction::ServerToClient);
      out.peer.readers.push_back(std::move(theirs.reader));
      out.peer.writers.push_back(std::move(theirs.writer));
    }
    return out;
  });
}

// The number of the system call thread `tid` of this process sleeps in, or -1.
long rx_syscall_of(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

bool rx_in_read(long number) {
  return number == SYS_read || number == SYS_recvfrom || number == SYS_recvmsg || number == SYS_readv ||
         number == SYS_poll || number == SYS_ppoll;
}

// Whether every one of the n reader threads waits for bytes and the receiver's thread
// sleeps: then every event handed over so far has been taken.
bool rx_settled(size_t n, pid_t receiver) {
  size_t reading = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tarlume-rx") continue;
    if (!rx_in_read(rx_syscall_of(task.path().filename().string()))) return false;
    ++reading;
  }
  return reading == n && rx_syscall_of(std::to_string(receiver)) == SYS_futex;
}

// A real sink with seams: the ranges it claims to hold, and a finish that answers
// only once a time has passed since it began, or never.
class RxSinkWrap final : public test::ForwardingSink {
 public:
  struct Seams {
    std::optional<std::vector<ByteRange>> have;
    uint64_t finish_hold_ns = 0;
    bool never_finish = false;
    // A finish that fails at once with this text.
    std::optional<std::string> finish_error;
    // Set once the receiver has begun the finish: every count agreed.
    std::shared_ptr<std::atomic<bool>> finish_began = std::make_shared<std::atomic<bool>>(false);
  };
  RxSinkWrap(std::unique_ptr<DataSink> inner, Seams seams) : ForwardingSink(std::move(inner)), seams_(std::move(seams)) {}

  std::vector<ByteRange> have_ranges() const override {
    return seams_.have ? *seams_.have : ForwardingSink::have_ranges();
  }
  Status finish(bool verify, bool fsync) override {
    finish_ns_ = clock_now_ns();
    seams_.finish_began->store(true);
    if (seams_.finish_error) return Error::msg(*seams_.finish_error);
    return inner().finish(verify, fsync);
  }
  std::optional<FinishResult> poll_finish() override {
    if (seams_.never_finish || clock_now_ns() - finish_ns_ < seams_.finish_hold_ns) return std::nullopt;
    return inner().poll_finish();
  }

 private:
  Seams seams_;
  uint64_t finish_ns_ = 0;
};

MsgOffer rx_offer(std::optional<uint64_t> size) {
  MsgOffer offer;
  offer.name = "f.bin";
  offer.size = size;
  offer.block = STREAM_BLOCK;
  offer.mode = kRxMode;
  offer.mtime = kRxStamp;
  return offer;
}

class StreamReceiverTest : public ::testing::Test {
 public:
  fs::path target() const { return dir_.path() / "f.bin"; }
  SinkOpenCall opener_call() const {
    return SinkOpenCall(ReceiveDest{ReceiveDest::Named{dir_.path().string(), "f.bin"}}, true, true);
  }

  // Back to a fresh start for the next case of a table: no receiver, no seams, an
  // empty folder (a part left behind would be resumed).
  void reset() {
    run_.reset();
    seams_.reset();
    peer_ = RxPeer{};
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
  }

  // Starts the receiver on n streams in a thread of its own.
  void start(size_t n, StreamReceiveOptions options = {}) {
    auto [ours, peer] = rx_streams(n);
    start_on(std::move(ours), std::move(peer), options);
  }

  // Starts the receiver on the given streams, whose other ends `peer` holds.
  void start_on(std::vector<StreamPair> ours, RxPeer peer, StreamReceiveOptions options = {}) {
    peer_ = std::move(peer);
    auto run = spawn_thread("rx-test", [this, ours = std::move(ours), options]() mutable {
      receiver_tid_.store(this_thread_id());
      const SinkOpenCall call = opener_call();
      const SinkOpener open = [&](const MsgOffer& offer) -> Result<std::unique_ptr<DataSink>> {
        TL_ASSIGN(std::unique_ptr<DataSink> sink, call.sink_open_call_mut(offer));
        if (!seams_) return sink;
        return std::unique_ptr<DataSink>(std::make_unique<RxSinkWrap>(std::move(sink), *seams_));
      };
      return receive_over_streams(std::move(ours), open, options);
    });
    ASSERT_TRUE(run.ok());
    run_.emplace(std::move(run).value());
  }

  // The offer and its answer.
  MsgAccept offer(std::optional<uint64_t> size) {
    peer_.send(rx_offer(size));
    Result<Msg> answer = peer_.next();
    EXPECT_TRUE(answer.ok() && std::holds_alternative<MsgAccept>(*answer))
        << (answer.ok() ? msg_debug_fmt(*answer) : answer.error().text());
    return answer.ok() && std::holds_alternative<MsgAccept>(*answer) ? std::get<MsgAccept>(*answer) : MsgAccept{};
  }

  // Sends `chunks` of `data` on `stream`, last first, then the stream's end frame
  // with the bytes sent.
  void stream_out(size_t stream, const std::vector<uint8_t>& data, std::vector<ByteRange> chunks) {
    uint64_t sent = 0;
    std::reverse(chunks.begin(), chunks.end());
    for (const auto& [start, end] : chunks) {
      peer_.data(stream, start, std::span(data).subspan(start, end - start));
      sent += end - start;
    }
    peer_.end(stream, sent);
  }

  // The Eof of `data` in `blocks`, the Done it brings, the sender's Close: the receiver
  // returns a report and `data` is kept.
  void expect_kept_after_eof(const std::vector<uint8_t>& data, uint64_t blocks) {
    peer_.send(MsgEof{blocks, data.size()});
    Result<Msg> done = peer_.next();
    ASSERT_TRUE(done.ok()) << done.error().text();
    ASSERT_TRUE(std::holds_alternative<MsgDone>(*done)) << msg_debug_fmt(*done);
    peer_.send(MsgClose{true, std::nullopt, true});
    Result<StreamReport> report = result();
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_EQ(read_file(target()), data);
  }

  // The receiver's result once it has returned; its reader threads are gone by then.
  Result<StreamReport> result() {
    Result<StreamReport> out = run_->join();
    EXPECT_TRUE(no_threads_named({"tarlume-rx"}));
    return out;
  }

  // The control messages the receiver sent after the last one read, up to the close.
  std::vector<Msg> rest() {
    std::vector<Msg> out;
    for (int i = 0; i < 100; ++i) {
      Result<Msg> m = peer_.next();
      if (!m.ok()) break;
      out.push_back(std::move(*m));
    }
    return out;
  }

  // Files left in the scratch folder.
  std::vector<std::string> left_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir dir_;
  std::optional<RxSinkWrap::Seams> seams_;
  RxPeer peer_;
  std::atomic<pid_t> receiver_tid_{0};
  std::optional<Thread<StreamReport>> run_;
};

// Chunks of `chunk` bytes of [from, to), dealt round-robin to n streams.
std::vector<std::vector<ByteRange>> rx_deal(uint64_t from, uint64_t to, uint64_t chunk, size_t n) {
  std::vector<std::vector<ByteRange>> out(n);
  size_t k = 0;
  for (uint64_t o = from; o < to; o += chunk, ++k) out[k % n].emplace_back(o, std::min(o + chunk, to));
  return out;
}

TEST_F(StreamReceiverTest, ExchangeCommitsTheFileAndReports) {
  struct Case {
    size_t n;
    bool sized;
    bool recycle = true;
  };
  for (const Case& c : {Case{1, true}, Case{3, true}, Case{3, false}, Case{2, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.n << " streams, sized " << c.sized << ", recycling " << c.recycle);
    reset();
    const std::vector<uint8_t> data = random_bytes(300 * KiB + 17, c.n);
    StreamReceiveOptions options;
    options.recycle_buffers = c.recycle;
    start(c.n, options);
    const MsgAccept accept = offer(c.sized ? std::optional<uint64_t>(data.size()) : std::nullopt);
    EXPECT_EQ(accept, MsgAccept{});
    peer_.send(MsgPace{1000});
    const auto chunks = rx_deal(0, data.size(), 64 * KiB, c.n);
    // Stream 0's end frame and the Eof come first; the check waits for the rest.
    stream_out(0, data, chunks[0]);
    peer_.send(MsgEof{6, data.size()});
    ASSERT_TRUE(wait_until([&] { return rx_settled(c.n, receiver_tid_.load()); }));
    for (size_t i = 1; i < c.n; ++i) stream_out(i, data, chunks[i]);
    peer_.send(MsgChecking{5});

    Result<Msg> done = peer_.next();
    ASSERT_TRUE(done.ok()) << done.error().text();
    MsgDone expected_done;
    expected_done.bytes = data.size();
    expected_done.blake3 = b3_hex(data);
    EXPECT_EQ(*done, Msg(expected_done)) << msg_debug_fmt(*done);
    peer_.send(MsgClose{true, std::nullopt, true});
    Result<Msg> confirm = peer_.next();
    ASSERT_TRUE(confirm.ok()) << confirm.error().text();
    EXPECT_EQ(*confirm, Msg(MsgClose{true, std::nullopt, true}));

    Result<StreamReport> report = result();
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_EQ(report->streams, c.n);
    EXPECT_EQ(report->bytes, data.size());
    EXPECT_EQ(report->resumed, 0u);
    EXPECT_GE(report->seconds, 0.0);
    EXPECT_EQ(report->verified, StreamVerified::Verified);
    EXPECT_EQ(read_file(target()), data);
    EXPECT_EQ(mode_of(target()) & 0777, kRxMode);
    EXPECT_EQ(left_files(), std::vector<std::string>{"f.bin"});
  }
}

// A download's limit: the receiver takes the data frames no faster than the drain
// rate, waiting by the clock it was given, and the file still arrives whole.
TEST_F(StreamReceiverTest, TakesDataNoFasterThanTheDrainRate) {
  constexpr uint64_t kRate = 1'000'000;
  const std::vector<uint8_t> data = random_bytes(2 * MiB + 5, 31);
  FakeClock clock;
  StreamReceiveOptions options;
  options.clock = clock.clock();
  options.drain_rate = std::make_shared<const std::atomic<uint64_t>>(kRate);
  start(2, options);
  offer(data.size());
  const auto chunks = rx_deal(0, data.size(), 64 * KiB, 2);
  stream_out(0, data, chunks[0]);
  stream_out(1, data, chunks[1]);
  expect_kept_after_eof(data, 33);
  // All of it at the rate, less the one burst a quiet start may bank.
  const uint64_t at_rate_ns = data.size() * 1'000'000'000 / kRate;
  EXPECT_GE(clock.slept_ns(), at_rate_ns - READ_PACE_BURST_NS - 1000);
  EXPECT_LE(clock.slept_ns(), at_rate_ns);
}

// A part left by an earlier attempt: only its whole blocks are announced and skipped,
// and the block it ends inside comes again.
TEST_F(StreamReceiverTest, ResumesWholeBlocksOnly) {
  const uint64_t size = 2 * STREAM_BLOCK + 5000;
  const std::vector<uint8_t> data = random_bytes(size, 7);
  {
    Result<std::unique_ptr<DataSink>> first = opener_call().sink_open_call_mut(rx_offer(size));
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE((*first)->write_at(0, std::span(data).first(STREAM_BLOCK + 1000)).ok());
  }
  start(2);
  const MsgAccept accept = offer(size);
  EXPECT_EQ(accept.have, (PairList{{0, 0}}));
  stream_out(0, data, {{STREAM_BLOCK, 2 * STREAM_BLOCK}});
  stream_out(1, data, {{2 * STREAM_BLOCK, size}});
  peer_.send(MsgEof{2, size - STREAM_BLOCK});
  Result<Msg> done = peer_.next();
  ASSERT_TRUE(done.ok() && std::holds_alternative<MsgDone>(*done));
  EXPECT_EQ(std::get<MsgDone>(*done).bytes, size);
  EXPECT_EQ(std::get<MsgDone>(*done).blake3, b3_hex(data));
  // The sender did not check: the file is kept all the same.
  peer_.send(MsgClose{true, std::nullopt, false});
  Result<Msg> confirm = peer_.next();
  ASSERT_TRUE(confirm.ok());
  EXPECT_EQ(*confirm, Msg(MsgClose{true, std::nullopt, false}));
  Result<StreamReport> report = result();
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->bytes, size);
  EXPECT_EQ(report->resumed, STREAM_BLOCK);
  EXPECT_EQ(report->verified, StreamVerified::NotChecked);
  EXPECT_EQ(read_file(target()), data);
}

TEST_F(StreamReceiverTest, AnnouncesTheFortyLongestHeldRangesByStart) {
  // 40 ranges of one block each, given last first, and a 41st, shorter one that would
  // hold the short last block.
  const uint64_t size = 40 * STREAM_BLOCK + 100;
  std::vector<ByteRange> held{{40 * STREAM_BLOCK, size}};
  PairList expected;
  for (uint64_t k = 40; k-- > 0;) held.emplace_back(k * STREAM_BLOCK, (k + 1) * STREAM_BLOCK);
  for (uint64_t k = 0; k < 40; ++k) expected.emplace_back(k, k);
  seams_.emplace();
  seams_->have = held;
  start(1);
  EXPECT_EQ(offer(size).have, expected);
  peer_.send(MsgError{"stop"});
  Result<StreamReport> report = result();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().text(), "sender: stop");
  EXPECT_TRUE(rest().empty());
}

TEST_F(StreamReceiverTest, FailuresReachTheSenderUnlessTheyCameFromIt) {
  const std::vector<uint8_t> data = random_bytes(5000, 3);
  const uint64_t size = data.size();
  const uint64_t far = std::numeric_limits<uint64_t>::max() - 7;  // 2^64 - 8
  const std::vector<uint8_t> sixteen(16, 0xab);
  struct Case {
    std::string name;
    std::optional<Msg> first;  // sent in place of the offer and the script
    std::function<void(StreamReceiverTest&)> script;
    std::string error;
    std::vector<Msg> told;  // what the receiver sends after its last expected message
    bool peer;
    bool holds_finish = false;
    std::optional<std::string> finish_error = std::nullopt;
  };
  const auto send_all = [&](StreamReceiverTest& t) {
    t.stream_out(0, data, {{0, 3000}});
    t.stream_out(1, data, {{3000, size}});
    t.peer_.send(MsgEof{2, size});
  };
  const auto done_then = [&](MsgClose close) {
    return [&, close](StreamReceiverTest& t) {
      send_all(t);
      Result<Msg> done = t.peer_.next();
      EXPECT_TRUE(done.ok() && std::holds_alternative<MsgDone>(*done));
      t.peer_.send(close);
    };
  };
  const auto error_of = [](const std::string& text) { return std::vector<Msg>{MsgError{text}}; };
  MsgOffer tree_offer = rx_offer(std::nullopt);
  tree_offer.tree = true;
  const std::string unsized_tree = "directory copy needs a known size";
  const std::string not_offer = "unexpected first message " + msg_debug_fmt(MsgEof{1, 2});
  const std::vector<Case> cases = {
      {"first message an error", Msg(MsgError{"no such ticket"}), {}, "sender: no such ticket", {}, true},
      {"first message not an offer", Msg(MsgEof{1, 2}), {}, not_offer, error_of(not_offer), false},
      {"sink refused", Msg(tree_offer), {}, unsized_tree, {MsgReject{unsized_tree}, MsgError{unsized_tree}}, false},
      {"close before done", {}, [&](StreamReceiverTest& t) {
         send_all(t);
         t.peer_.send(MsgClose{true, std::string("gone"), true});
       }, "sender closed early: gone", error_of("sender closed early: gone"), false, true},
      {"close without ok", {}, done_then(MsgClose{false, std::nullopt, false}), "sender: copy failed", {}, true},
      {"close with a reason", {}, done_then(MsgClose{false, std::string("BLAKE3 mismatch"), false}),
       "sender: BLAKE3 mismatch", {}, true},
      {"sender error", {}, [&](StreamReceiverTest& t) {
         t.stream_out(0, data, {{0, 3000}});
         t.peer_.send(MsgError{"disk full"});
       }, "sender: disk full", {}, true},
      {"counts differ", {}, [&](StreamReceiverTest& t) {
         t.stream_out(0, data, {{0, 3000}});
         t.peer_.end(1, 0);
         t.peer_.send(MsgEof{1, 3500});
       }, "expected 3500 bytes, got 3000", error_of("expected 3500 bytes, got 3000"), false},
      {"data at 2^64 - 8", {}, [&](StreamReceiverTest& t) { t.peer_.data(1, far, sixteen); },
       "data past the end of the file", error_of("data past the end of the file"), false},
      // Worded like the sender's report, but the receiver's own: the sender must hear it.
      {"own failure worded as the sender's", {}, send_all, "sender: disk full", error_of("sender: disk full"), false,
       false, "sender: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.holds_finish || c.finish_error) {
      seams_.emplace();
      seams_->never_finish = c.holds_finish;
      seams_->finish_error = c.finish_error;
    }
    start(2);
    if (c.first) {
      peer_.send(*c.first);
    } else {
      offer(size);
      c.script(*this);
    }
    Result<StreamReport> report = result();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), c.error);
    EXPECT_EQ(report.error().holds<PeerError>(), c.peer);
    const std::vector<Msg> told = rest();
    EXPECT_EQ(told, c.told) << (told.empty() ? "nothing" : msg_debug_fmt(told.front()));
    // Nothing of a refused copy stays behind to resume from.
    if (c.name.starts_with("close with")) {
      EXPECT_TRUE(left_files().empty());
    }
  }
}

TEST_F(StreamReceiverTest, RefusesDataPastTheLargestOffsetWithoutASize) {
  start(1);
  offer(std::nullopt);
  peer_.data(0, std::numeric_limits<uint64_t>::max() - 7, std::vector<uint8_t>(16, 1));
  Result<StreamReport> report = result();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().text(), "data past the end of the file");
  EXPECT_EQ(rest(), std::vector<Msg>{MsgError{"data past the end of the file"}});
}

TEST_F(StreamReceiverTest, WantsAStream) {
  const SinkOpenCall call = opener_call();
  const SinkOpener open = [&](const MsgOffer& offer) { return call.sink_open_call_mut(offer); };
  Result<StreamReport> report = receive_over_streams({}, open, {});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().text(), "between 1 and 64 streams");
}

// The sink checks for several times the socket's read limit while stream 0 carries
// nothing: its reader waits on instead of failing.
TEST_F(StreamReceiverTest, OutwaitsTheReadLimitWhileTheSinkChecks) {
  StreamReceiveOptions options;
  options.timeouts.io_limit_ms = 200;
  seams_.emplace();
  seams_->finish_hold_ns = 5 * 200 * kMs;
  const std::vector<uint8_t> data = random_bytes(100 * KiB, 9);
  start(2, options);
  offer(data.size());
  stream_out(0, data, {{0, 50 * KiB}});
  stream_out(1, data, {{50 * KiB, data.size()}});
  expect_kept_after_eof(data, 2);
}

// The sender goes silent while the sink checks (its packets are dropped by a rule of
// the test's own network namespace): stream 0's reader, which then waits past the read
// limit, ends by keepalive's verdict instead of waiting for ever.
TEST_F(StreamReceiverTest, DeadSenderDuringTheCheckEndsByKeepalive) {
  if (std::optional<std::string> why = without_root("to make a network namespace")) GTEST_SKIP() << *why;
  Result<NetNamespace> ns = NetNamespace::create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  Result<RxTcpStreams> tcp = rx_tcp_streams(*ns, 2);
  ASSERT_TRUE(tcp.ok()) << tcp.error().text();
  StreamReceiveOptions options;
  options.timeouts = StreamTimeouts{.io_limit_ms = 1000, .keepalive_idle_s = 1, .keepalive_interval_s = 1,
                                    .keepalive_probes = 2};
  seams_.emplace();
  seams_->never_finish = true;
  const std::shared_ptr<std::atomic<bool>> began = seams_->finish_began;
  const std::vector<uint8_t> data = random_bytes(100 * KiB, 13);
  start_on(std::move(tcp->ours), std::move(tcp->peer), options);
  offer(data.size());
  stream_out(0, data, {{0, 50 * KiB}});
  stream_out(1, data, {{50 * KiB, data.size()}});
  peer_.send(MsgEof{2, data.size()});
  ASSERT_TRUE(wait_until([&] { return began->load(); }));
  // Loopback's own routes come first (rule 0); they move behind the drop rule's place.
  const std::string rule = "ip netns exec " + ns->name() + " ip rule ";
  const std::string cut = rule + "add pref 100 lookup local && " + rule + "del pref 0 && " + rule +
                          "add pref 10 sport " + std::to_string(tcp->port) + " blackhole";
  ASSERT_EQ(std::system(cut.c_str()), 0) << cut;
  Result<StreamReport> report = result();
  ASSERT_FALSE(report.ok());
  // Keepalive's verdict, not the read limit's EAGAIN.
  EXPECT_EQ(report.error().text(), "stream closed: " + std::string(std::strerror(ETIMEDOUT)));
}

TEST(StreamCheckTail, ShowsAShareOnlyWithACountAndASize) {
  struct Case {
    std::optional<uint64_t> checked;
    std::optional<uint64_t> size;
    std::string tail;
  };
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  for (const Case& c : {Case{50, 200, "(checking the file 25%)"}, Case{199, 200, "(checking the file 99%)"},
                        Case{300, 200, "(checking the file 100%)"}, Case{0, 200, "(checking the file 0%)"},
                        Case{huge / 2, huge, "(checking the file 49%)"},
                        Case{std::nullopt, 200, "(checking the file)"}, Case{5, 0, "(checking the file)"},
                        Case{5, std::nullopt, "(checking the file)"}}) {
    EXPECT_EQ(stream_check_tail(c.checked, c.size), c.tail);
  }
}

}  // namespace
}  // namespace tarlume::test
