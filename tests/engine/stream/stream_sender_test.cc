#include "engine/stream/stream_sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "engine/data/file_source.h"
#include "proto/peer_error.h"
#include "tests/engine/stream/stream_test_support.h"
#include "tests/support/forwarding.h"
#include "tests/support/source_test_support.h"
#include "tests/support/threads.h"

// A namespace of its own: the test program is built in unity units.
namespace tarlume::test::stream_sender_cases {
namespace {

constexpr uint64_t kSB = STREAM_BLOCK;
constexpr uint64_t kSec = 1'000'000'000;

// ---- pace_wait ----

struct PaceStep {
  uint64_t now_ns;
  uint64_t bytes;
  double rate;
  uint64_t sleep_ns;
  uint64_t next_after_ns;
};

struct PaceCase {
  const char* name;
  uint64_t next_before_ns;
  std::vector<PaceStep> steps;
};

TEST(StreamPaceWait, KeepsTheScheduleWithinOneHundredMillisecondsOfTheClock) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<PaceCase> cases = {
      {"no rate: no sleep, the schedule follows the clock", 7 * kSec,
       {{5 * kSec, 1'000'000, 0, 0, 5 * kSec}, {6 * kSec, 1'000'000, -3, 0, 6 * kSec}}},
      {"a first send starts from the clock less the debt", 0,
       {{10 * kSec, 100'000, 1e6, 0, 10 * kSec}, {10 * kSec, 100'000, 1e6, 100 * kMs, 10 * kSec + 100 * kMs}}},
      {"ahead of the clock: sleep until the schedule", 5 * kSec, {{4 * kSec, 1'000'000, 1e6, 2 * kSec, 6 * kSec}}},
      // After a 1 s stall only 100 ms worth goes out unpaced; the next 100 ms waits.
      {"after a 1 s stall only 100 ms of debt", 10 * kSec,
       {{11 * kSec, 100'000, 1e6, 0, 11 * kSec}, {11 * kSec, 100'000, 1e6, 100 * kMs, 11 * kSec + 100 * kMs}}},
      {"the debt floor stops at zero", 0, {{50 * kMs, 100'000, 1e6, 50 * kMs, 100 * kMs}}},
      {"a step too large for 64 bits saturates", 0, {{kSec, 1, 1e-30, kMax - kSec, kMax}}},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t next = c.next_before_ns;
    for (const PaceStep& s : c.steps) {
      EXPECT_EQ(pace_wait(next, s.bytes, s.rate, s.now_ns), s.sleep_ns);
      EXPECT_EQ(next, s.next_after_ns);
    }
  }
}

// ---- resume ranges ----

TEST(StreamResumeRanges, TurnsBlockRangesIntoByteRangesAndRefusesBadOnes) {
  struct Case {
    const char* name;
    PairList have;
    uint64_t size;
    std::vector<ByteRange> ranges;
    const char* error;  // nullptr: succeeds
  };
  const uint64_t size = 3 * kSB + 10;  // four blocks, the last of 10 bytes
  const std::vector<Case> cases = {
      {"none", {}, size, {}, nullptr},
      {"first and the last two", {{0, 0}, {2, 3}}, size, {{0, kSB}, {2 * kSB, size}}, nullptr},
      {"an exact multiple ends at the size", {{1, 1}}, 2 * kSB, {{kSB, 2 * kSB}}, nullptr},
      {"out of order", {{3, 2}}, size, {}, "the receiver claims chunks 3-2 of 4"},
      {"an end of nblocks", {{1, 4}}, size, {}, "the receiver claims chunks 1-4 of 4"},
      {"an end past nblocks", {{0, 0}, {9, 9}}, size, {}, "the receiver claims chunks 9-9 of 4"},
      {"an empty offer holds nothing", {{0, 0}}, 0, {}, "the receiver claims chunks 0-0 of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ByteRange>> got = stream_resume_ranges(c.have, c.size);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), c.ranges);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// ---- the exchange against a scripted receiver ----

enum class FinalAnswer { CloseOk, UnknownThenCloseOk, Nothing, DataFrame, Undecodable, CloseNotOk, Error };

struct ReceiverScript {
  Msg answer = MsgAccept{};
  bool close_after_accept = false;  // every stream shut once the answer is out
  // This stream alone shut before the answer goes: the sender writes on no stream but
  // 0 until it has read the answer, so each of its writes there comes after the shut.
  std::optional<size_t> shut_before_answer;
  std::vector<Msg> before_done;  // after Eof; a MsgError here ends the script
  // Done's bytes: what arrived plus `held_bytes`, unless given.
  uint64_t held_bytes = 0;
  std::optional<uint64_t> done_bytes;
  std::optional<std::string> done_blake3;
  bool done_with_file_hash = false;  // Done carries the file's own hash
  FinalAnswer final_answer = FinalAnswer::CloseOk;
  // Times the receiver's own read of stream 0 must run into `wait_limit_ms` after Eof
  // before Done goes: the sender has then waited at least that long too. With
  // `checking`, a Checking goes after each, as a receiver reading a file back sends.
  int timeouts_before_done = 0;
  uint64_t wait_limit_ms = 0;
  bool checking = false;
  // No Done at all: the receiver holds its answer until the sender gives up and shuts
  // the streams (a peer alive to keepalive that never answers).
  bool hold_done = false;
};

struct ReceiverSeen {
  std::optional<MsgOffer> offer;
  std::vector<uint8_t> image;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;  // offset, length
  std::vector<std::optional<uint64_t>> ends;          // each stream's end frame value
  std::optional<MsgEof> eof;
  std::optional<MsgClose> close;
  int timeouts_seen = 0;
  std::vector<std::string> problems;
};

// Reads one stream's data and end frames into `seen`.
void read_stream_data(StreamReader& reader, size_t index, ReceiverSeen& seen, std::mutex& mu) {
  FrameBuffer frame;
  for (;;) {
    Result<FrameHead> head = read_stream_frame(reader, frame);
    std::lock_guard lock(mu);
    if (!head.ok()) {
      seen.problems.push_back("stream " + std::to_string(index) + ": " + head.error().text());
      return;
    }
    if (head.value().type == FRAME_END) {
      seen.ends[index] = head.value().value;
      return;
    }
    const uint64_t offset = head.value().value;
    const auto payload = std::as_const(frame).payload();
    if (head.value().type != FRAME_DATA || payload.size() > kSB || offset > seen.image.size() ||
        payload.size() > seen.image.size() - offset) {
      seen.problems.push_back("stream " + std::to_string(index) + ": a bad frame");
      return;
    }
    std::memcpy(seen.image.data() + offset, payload.data(), payload.size());
    seen.chunks.emplace_back(offset, payload.size());
  }
}

void run_scripted_receiver(std::vector<StreamPair>& ends, const ReceiverScript& script, ReceiverSeen& seen) {
  const size_t n = ends.size();
  StreamReader& control_in = ends[0].reader;
  StreamWriter& control_out = ends[0].writer;
  Result<Msg> offer = read_control_msg(control_in);
  if (!offer.ok() || !std::holds_alternative<MsgOffer>(offer.value())) {
    seen.problems.emplace_back("no offer");
    return;
  }
  seen.offer = std::get<MsgOffer>(offer.value());
  seen.image.assign(seen.offer->size.value_or(0), 0);
  seen.ends.assign(n, std::nullopt);
  if (script.shut_before_answer) ::shutdown(ends[*script.shut_before_answer].socket.get(), SHUT_RDWR);
  if (!send_control_msg(control_out, script.answer).ok()) return;
  if (!std::holds_alternative<MsgAccept>(script.answer)) return;
  if (script.close_after_accept) {
    for (StreamPair& end : ends) ::shutdown(end.socket.get(), SHUT_RDWR);
    return;
  }

  std::mutex mu;
  std::vector<std::thread> readers;
  for (size_t i = 0; i < n; ++i) {
    readers.emplace_back([&, i] { read_stream_data(ends[i].reader, i, seen, mu); });
  }
  for (std::thread& t : readers) t.join();
  Result<Msg> eof = read_control_msg(control_in);
  if (!eof.ok() || !std::holds_alternative<MsgEof>(eof.value())) return;
  seen.eof = std::get<MsgEof>(eof.value());

  if (script.timeouts_before_done > 0) {
    StreamTimeouts limit;
    limit.io_limit_ms = script.wait_limit_ms;
    const int fd = ends[0].socket.get();
    set_stream_timeouts(std::span<const int>(&fd, 1), limit);
    FrameBuffer frame;
    for (int i = 0; i < script.timeouts_before_done; ++i) {
      if (read_stream_frame(control_in, frame).ok()) {
        seen.problems.emplace_back("the sender spoke while waiting for Done");
        return;
      }
      ++seen.timeouts_seen;
      if (script.checking && !send_control_msg(control_out, MsgChecking{static_cast<uint64_t>(i + 1)}).ok()) return;
    }
  }
  if (script.hold_done) {
    // Ends when the sender shuts the streams; anything it says before is a fault.
    Result<Msg> more = read_control_msg(control_in);
    if (more.ok()) seen.problems.push_back("the sender spoke while waiting for Done: " + msg_debug_fmt(*more));
    return;
  }
  for (const Msg& msg : script.before_done) {
    if (!send_control_msg(control_out, msg).ok()) return;
    if (std::holds_alternative<MsgError>(msg)) return;
  }
  uint64_t arrived = 0;
  for (const auto& [offset, len] : seen.chunks) arrived += len;
  MsgDone done;
  done.bytes = script.done_bytes.value_or(arrived + script.held_bytes);
  done.blake3 = script.done_blake3;
  if (!send_control_msg(control_out, done).ok()) return;
  Result<Msg> close = read_control_msg(control_in);
  if (!close.ok() || !std::holds_alternative<MsgClose>(close.value())) return;
  seen.close = std::get<MsgClose>(close.value());

  const std::string garbage = "{\"t\":\"close\",";
  const std::string unknown = "{\"t\":\"a-kind-from-later\"}";
  auto bytes_of = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  switch (script.final_answer) {
    case FinalAnswer::CloseOk:
      (void)send_control_msg(control_out, MsgClose{true, std::nullopt, seen.close->verified});
      break;
    case FinalAnswer::UnknownThenCloseOk:
      (void)write_stream_frame(control_out, FRAME_CONTROL, 0, bytes_of(unknown));
      (void)send_control_msg(control_out, MsgClose{true, std::nullopt, seen.close->verified});
      break;
    case FinalAnswer::Nothing:
      ::shutdown(ends[0].socket.get(), SHUT_RDWR);
      break;
    case FinalAnswer::DataFrame:
      (void)write_stream_frame(control_out, FRAME_DATA, 0, bytes_of(unknown));
      break;
    case FinalAnswer::Undecodable:
      (void)write_stream_frame(control_out, FRAME_CONTROL, 0, bytes_of(garbage));
      break;
    case FinalAnswer::CloseNotOk:
      (void)send_control_msg(control_out, MsgClose{false, "disk full", false});
      break;
    case FinalAnswer::Error:
      (void)send_control_msg(control_out, MsgError{"cannot rename /home/u/part into place"});
      break;
  }
}

struct SendRun {
  Result<StreamReport> result = Error::msg("not run");
  ReceiverSeen seen;
  size_t writers_after = 0;
};

// What a probing source saw of the sender's reads.
struct ReadAsk {
  uint64_t offset = 0;
  size_t length = 0;
  bool served = false;  // false: NotYet, ours or the file source's own
};
struct ReadLog {
  std::vector<ReadAsk> asks;  // every ask, in order
  std::set<const uint8_t*> destinations;
};

// Passes everything to a file source, but answers NotYet to the first ask for each
// chunk and notes where the sender wants the bytes.
class NotYetOnceSource final : public test::ForwardingSource {
 public:
  NotYetOnceSource(std::unique_ptr<DataSource> inner, std::shared_ptr<ReadLog> log)
      : ForwardingSource(std::move(inner)), log_(std::move(log)) {}
  Result<ReadAtStatus> read_at(uint64_t offset, std::span<uint8_t> out) override {
    log_->destinations.insert(out.data());
    if (offset != last_offset_) {
      last_offset_ = offset;
      log_->asks.push_back(ReadAsk{offset, out.size(), false});
      return ReadAtStatus::NotYet;
    }
    Result<ReadAtStatus> got = inner().read_at(offset, out);
    log_->asks.push_back(ReadAsk{offset, out.size(), got.ok() && got.value() == ReadAtStatus::Served});
    return got;
  }

 private:
  std::shared_ptr<ReadLog> log_;
  uint64_t last_offset_ = std::numeric_limits<uint64_t>::max();
};

struct SendSetup {
  std::shared_ptr<ReadLog> read_log;  // set: the source is wrapped in NotYetOnceSource
  size_t streams = 1;
  uint64_t size = 0;
  ReceiverScript script;
  StreamSendOptions options;
  bool shrink_after_open = false;  // the source then fails its first read
};

SendSetup setup_for(size_t streams, uint64_t size) {
  SendSetup setup;
  setup.streams = streams;
  setup.size = size;
  return setup;
}

class StreamSenderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Sends a pattern file of `setup.size` bytes to a scripted receiver and closes the
  // streams afterwards, as the session does.
  SendRun run(SendSetup setup) {
    const Watchdog watchdog(std::chrono::seconds(120));
    SendRun out;
    const std::filesystem::path path = dir_.path() / "payload.bin";
    const std::string file_hash = write_pattern_file(path, setup.size);
    if (setup.script.done_with_file_hash) setup.script.done_blake3 = file_hash;
    Result<std::unique_ptr<FileSource>> opened = FileSource::open(path);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().text();
      return out;
    }
    std::unique_ptr<DataSource> source = std::move(opened).value();
    if (setup.shrink_after_open) std::filesystem::resize_file(path, 0);
    if (setup.read_log) source = std::make_unique<NotYetOnceSource>(std::move(source), setup.read_log);
    KeyedStreams keyed = keyed_pairs(setup.streams);
    SplitStreams sender = split_stream_set(std::move(keyed.client));
    std::thread receiver([&] { run_scripted_receiver(keyed.server, setup.script, out.seen); });
    out.result = send_over_streams(sender.readers, sender.writers, sender.set, *source, setup.options);
    out.writers_after = sender.writers.size();
    sender.readers.clear();
    close_streams(std::move(sender.writers), std::move(sender.set));
    receiver.join();
    return out;
  }


 private:
  ScratchDir dir_;
};

void expect_reassembled(const ReceiverSeen& seen, uint64_t size) {
  EXPECT_TRUE(seen.problems.empty()) << seen.problems.front();
  ASSERT_EQ(seen.image.size(), size);
  EXPECT_TRUE(matches_pattern(seen.image, 0));
}

TEST_F(StreamSenderTest, SendsTheFileOverOneAndSeveralStreams) {
  for (const size_t streams : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(streams);
    const uint64_t size = 5 * kSB + 4321;
    SendSetup setup = setup_for(streams, size);
    setup.script.done_with_file_hash = true;
    SendRun got = run(setup);
    ASSERT_TRUE(got.result.ok()) << got.result.error().text();
    expect_reassembled(got.seen, size);
    const StreamReport& report = got.result.value();
    EXPECT_EQ(report.streams, streams);
    EXPECT_EQ(report.bytes, size);
    EXPECT_EQ(report.resumed, 0u);
    EXPECT_EQ(report.verified, StreamVerified::Verified);
    EXPECT_GT(report.seconds, 0);
    ASSERT_TRUE(got.seen.offer.has_value());
    EXPECT_EQ(got.seen.offer->size, size);
    EXPECT_EQ(got.seen.offer->block, kSB);
    EXPECT_EQ(got.seen.offer->name, "payload.bin");
    ASSERT_TRUE(got.seen.eof.has_value());
    EXPECT_EQ(*got.seen.eof, (MsgEof{6, size}));
    uint64_t ended = 0;
    for (const auto& end : got.seen.ends) {
      ASSERT_TRUE(end.has_value());
      ended += *end;
    }
    EXPECT_EQ(ended, size);
    ASSERT_TRUE(got.seen.close.has_value());
    EXPECT_EQ(*got.seen.close, (MsgClose{true, std::nullopt, true}));
    EXPECT_EQ(got.writers_after, streams);
  }
}

TEST_F(StreamSenderTest, ChunksAreWholeBlocksButTheLastAndHeldOnesAreSkipped) {
  struct Case {
    const char* name;
    uint64_t size;
    PairList have;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // sorted by offset
    uint64_t resumed;
  };
  const std::vector<Case> cases = {
      {"the last chunk is size mod the block", 2 * kSB + 777, {}, {{0, kSB}, {kSB, kSB}, {2 * kSB, 777}}, 0},
      {"an exact multiple has no short chunk", 2 * kSB, {}, {{0, kSB}, {kSB, kSB}}, 0},
      // The chunk between two held ones goes whole, none of its bytes skipped.
      {"a chunk beside held ones is sent whole", 3 * kSB + 5, {{0, 0}, {2, 3}}, {{kSB, kSB}}, 2 * kSB + 5},
      {"a receiver holding everything gets no chunk", 3 * kSB + 5, {{0, 3}}, {}, 3 * kSB + 5},
      {"an empty offer", 0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendSetup setup = setup_for(3, c.size);
    setup.script.answer = MsgAccept{0, 0, c.have};
    setup.script.held_bytes = c.resumed;
    SendRun got = run(setup);
    ASSERT_TRUE(got.result.ok()) << got.result.error().text();
    EXPECT_TRUE(got.seen.problems.empty());
    std::vector<std::pair<uint64_t, uint64_t>> chunks = got.seen.chunks;
    std::sort(chunks.begin(), chunks.end());
    EXPECT_EQ(chunks, c.chunks);
    for (const auto& [offset, len] : chunks) {
      EXPECT_TRUE(matches_pattern(std::span<const uint8_t>(got.seen.image).subspan(offset, len), offset));
    }
    uint64_t carried = 0;
    for (const auto& chunk : c.chunks) carried += chunk.second;
    ASSERT_TRUE(got.seen.eof.has_value());
    EXPECT_EQ(*got.seen.eof, (MsgEof{c.chunks.size(), carried}));
    if (carried == 0) {
      for (const auto& end : got.seen.ends) EXPECT_EQ(end, std::optional<uint64_t>(0));
    }
    EXPECT_EQ(got.result.value().bytes, c.size);
    EXPECT_EQ(got.result.value().resumed, c.resumed);
  }
}

struct FailCase {
  const char* name;
  std::function<void(ReceiverScript&)> script;
  const char* text;
  bool peer;                   // a PeerError: the receiver's own words
  std::optional<MsgClose> close;  // what the sender's Close said, if one went
};

TEST_F(StreamSenderTest, AnswersOtherThanTheHappyOnesFailWithTheirTexts) {
  const std::string wrong_hash(64, '0');
  const std::vector<FailCase> cases = {
      {"reject", [](ReceiverScript& s) { s.answer = MsgReject{"no room in /srv/data/in"}; },
       "receiver: refused: no room in in", true, std::nullopt},
      {"error", [](ReceiverScript& s) { s.answer = MsgError{"disk on fire"}; }, "receiver: disk on fire", true,
       std::nullopt},
      {"another message", [](ReceiverScript& s) { s.answer = MsgEof{1, 2}; },
       "unexpected answer Eof { blocks: 1, bytes: 2 }", false, std::nullopt},
      {"an error while waiting for Done", [](ReceiverScript& s) { s.before_done = {MsgChecking{3}, MsgError{"gone"}}; },
       "receiver: gone", true, std::nullopt},
      {"Done with a wrong byte count", [](ReceiverScript& s) { s.done_bytes = 5; },
       "receiver has 5 bytes, expected 3000", false, MsgClose{false, "byte count differs", false}},
      {"Done with another hash", [&](ReceiverScript& s) { s.done_blake3 = wrong_hash; },
       "the file check failed: the receiver's BLAKE3 hash differs from ours", false,
       MsgClose{false, "BLAKE3 mismatch", false}},
      {"no final answer", [](ReceiverScript& s) { s.final_answer = FinalAnswer::Nothing; },
       "the receiver closed the connection without confirming that the file was saved", false,
       MsgClose{true, std::nullopt, false}},
      {"a data frame for a final answer", [](ReceiverScript& s) { s.final_answer = FinalAnswer::DataFrame; },
       "the receiver closed the connection without confirming that the file was saved", false,
       MsgClose{true, std::nullopt, false}},
      {"a final answer that does not decode", [](ReceiverScript& s) { s.final_answer = FinalAnswer::Undecodable; },
       "the receiver did not confirm the copy", false, MsgClose{true, std::nullopt, false}},
      {"a final Close not ok", [](ReceiverScript& s) { s.final_answer = FinalAnswer::CloseNotOk; },
       "the receiver did not confirm the copy: Close { ok: false, reason: Some(\"disk full\"), verified: false }",
       false, MsgClose{true, std::nullopt, false}},
      {"a final Error", [](ReceiverScript& s) { s.final_answer = FinalAnswer::Error; },
       "receiver: cannot rename part into place", true, MsgClose{true, std::nullopt, false}},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    SendSetup setup = setup_for(2, 3000);
    c.script(setup.script);
    SendRun got = run(setup);
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error().text(), c.text);
    EXPECT_EQ(got.result.error().holds<PeerError>(), c.peer);
    EXPECT_EQ(got.seen.close, c.close);
    // Past the data phase the writers are back, so the session can send its Error.
    EXPECT_EQ(got.writers_after, 2u);
  }
}

TEST_F(StreamSenderTest, ConfirmationCases) {
  struct Case {
    const char* name;
    std::function<void(ReceiverScript&)> script;
    StreamVerified verified;
  };
  const std::vector<Case> cases = {
      {"Done without a hash: not checked", [](ReceiverScript&) {}, StreamVerified::NotChecked},
      {"noise before Done is ignored, an unknown kind after Close is skipped",
       [](ReceiverScript& s) {
         s.before_done = {MsgChecking{10}, MsgPace{5}};
         s.done_with_file_hash = true;
         s.final_answer = FinalAnswer::UnknownThenCloseOk;
       },
       StreamVerified::Verified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t size = kSB + 1;
    SendSetup setup = setup_for(2, size);
    c.script(setup.script);
    SendRun got = run(setup);
    ASSERT_TRUE(got.result.ok()) << got.result.error().text();
    expect_reassembled(got.seen, size);
    EXPECT_EQ(got.result.value().verified, c.verified);
    ASSERT_TRUE(got.seen.close.has_value());
    EXPECT_EQ(got.seen.close->verified, c.verified == StreamVerified::Verified);
  }
}

TEST_F(StreamSenderTest, AsksAgainForChunksNotReadYetAndReusesItsBuffers) {
  constexpr size_t kStreams = 2;
  constexpr uint64_t kChunks = 24;
  SendSetup setup = setup_for(kStreams, kChunks * kSB);
  setup.read_log = std::make_shared<ReadLog>();
  setup.script.done_with_file_hash = true;
  SendRun got = run(setup);
  ASSERT_TRUE(got.result.ok()) << got.result.error().text();
  expect_reassembled(got.seen, setup.size);
  EXPECT_EQ(got.result.value().verified, StreamVerified::Verified);
  // Each chunk in order, asked with the same arguments until served: our NotYet first,
  // then as often as the file source's own readers answer NotYet too.
  uint64_t chunk = 0;
  uint64_t asks_of_chunk = 0;
  for (const ReadAsk& ask : setup.read_log->asks) {
    ASSERT_LT(chunk, kChunks);
    EXPECT_EQ(ask.offset, chunk * kSB);
    EXPECT_EQ(ask.length, kSB);
    ++asks_of_chunk;
    if (ask.served) {
      EXPECT_GE(asks_of_chunk, 2u) << "chunk " << chunk;
      ++chunk;
      asks_of_chunk = 0;
    }
  }
  EXPECT_EQ(chunk, kChunks);
  // 2n queued, n being written and one being filled: no more buffers than that.
  EXPECT_LE(setup.read_log->destinations.size(), 3 * kStreams + 1);
}

TEST_F(StreamSenderTest, DrawsTheProgressLineWhenAsked) {
  ScratchDir dir;
  const std::filesystem::path captured = dir.path() / "stderr.txt";
  UniqueFd into(::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(into.valid());
  const UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(saved.valid());
  ASSERT_EQ(::dup2(into.get(), STDERR_FILENO), STDERR_FILENO);
  SendSetup setup = setup_for(2, 2 * kSB + 1);
  setup.options.report = true;
  SendRun got = run(setup);
  ::dup2(saved.get(), STDERR_FILENO);
  ASSERT_TRUE(got.result.ok()) << got.result.error().text();
  const std::optional<std::string> text = read_small_file(captured.c_str());
  ASSERT_TRUE(text.has_value());
  // The checking note comes after the data, and the 100% line ends it all.
  const size_t label = text->find("\rpayload.bin ");
  ASSERT_NE(label, std::string::npos) << *text;
  const size_t note = text->find("(receiver checking the file)", label);
  ASSERT_NE(note, std::string::npos) << *text;
  const size_t last = text->find(" 100%    2.0 MiB", note);
  ASSERT_NE(last, std::string::npos) << *text;
  EXPECT_EQ(text->back(), '\n');
}

TEST_F(StreamSenderTest, ASourceReadErrorLeavesNoWriters) {
  SendSetup setup = setup_for(3, 2 * kSB);
  setup.shrink_after_open = true;
  SendRun got = run(setup);
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error().text().rfind("read failed at byte 0: ", 0), 0u) << got.result.error().text();
  EXPECT_EQ(got.writers_after, 0u);
  EXPECT_FALSE(got.seen.eof.has_value());
  // The writers left behind were joined by close_streams.
  EXPECT_TRUE(no_threads_named({"tarlume-tx"}));
}

TEST_F(StreamSenderTest, EveryStreamFailingEndsTheDataPhase) {
  // Each writer takes at most one chunk before its write fails and the queue holds
  // 2n, so a file of 3n + 1 chunks must meet a channel without receivers.
  SendSetup setup = setup_for(2, 7 * kSB);
  setup.script.close_after_accept = true;
  SendRun got = run(setup);
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error().text(), "all streams failed");
  EXPECT_EQ(got.writers_after, 2u);
}

TEST_F(StreamSenderTest, AWriterFailureIsReportedOnceTheWritersAreBack) {
  // Stream 1 fails on its chunk or its end frame, whichever it takes; stream 0 goes on.
  // Were it shut after the Accept, a writer 1 that took only the 9-byte chunk could
  // write it and its end frame before the shut, and the send would rightly succeed.
  SendSetup setup = setup_for(2, kSB + 9);
  setup.script.shut_before_answer = 1;
  SendRun got = run(setup);
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error().text().rfind("stream closed while sending", 0), 0u) << got.result.error().text();
  EXPECT_EQ(got.writers_after, 2u);
  EXPECT_FALSE(got.seen.eof.has_value());
}

TEST_F(StreamSenderTest, PacesTheWholeTransferAtTheMaximumRate) {
  // 10 MB/s: after the first chunk (within the 100 ms of debt) each 1 MiB chunk waits
  // about 105 ms, so three chunks cannot take less than 200 ms.
  SendSetup setup = setup_for(2, 3 * kSB);
  setup.options.max_rate = 10e6;
  SendRun got = run(setup);
  ASSERT_TRUE(got.result.ok()) << got.result.error().text();
  EXPECT_GE(got.result.value().seconds, 0.2);
  expect_reassembled(got.seen, setup.size);
}

// The receiver's Checking messages keep the wait for Done going past the read limit
// in all: each one starts it again.
TEST_F(StreamSenderTest, ChecksKeepTheWaitForDoneGoingPastTheReadLimit) {
  SendSetup setup = setup_for(2, 1000);
  setup.options.timeouts.io_limit_ms = 1000;
  setup.script.timeouts_before_done = 8;
  setup.script.wait_limit_ms = 200;
  setup.script.checking = true;
  SendRun got = run(setup);
  ASSERT_TRUE(got.result.ok()) << got.result.error().text();
  EXPECT_EQ(got.seen.timeouts_seen, 8);
  EXPECT_TRUE(got.seen.problems.empty()) << got.seen.problems.front();
}

// A receiver that is alive but never answers: the wait for Done ends at the read limit
// the settings give, as a failure that says so.
TEST_F(StreamSenderTest, ASilentReceiverEndsTheWaitForDoneAtTheReadLimit) {
  SendSetup setup = setup_for(2, 1000);
  setup.options.timeouts.io_limit_ms = 200;
  setup.script.hold_done = true;
  SendRun got = run(setup);
  ASSERT_FALSE(got.result.ok());
  const Error& e = got.result.error();
  EXPECT_TRUE(e.text().starts_with("no word from the receiver for 200 ms after the last of the data: "))
      << e.text();
  const OsFault* os = e.find<OsFault>();
  ASSERT_NE(os, nullptr) << e.text();
  EXPECT_EQ(os->code(), EAGAIN);
  EXPECT_TRUE(got.seen.eof.has_value());
  EXPECT_TRUE(got.seen.problems.empty()) << got.seen.problems.front();
}

}  // namespace
}  // namespace tarlume::test::stream_sender_cases
