#include "engine/stream/stream_frame.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "proto/wire.h"
#include "tests/engine/stream/stream_test_support.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::keyed_pairs;
using test::sealed_frame;
using test::text_bytes;

using FrameBytes = std::vector<uint8_t>;

// Writes `chunks` to `fd` from a thread of its own (a large frame fills the socket's
// buffer), then shuts the sending side: the reader then meets the end of the stream.
Thread<void> feed_then_hang_up(int fd, std::vector<FrameBytes> chunks) {
  auto t = spawn_thread("test-feed", [fd, chunks = std::move(chunks)] {
    for (const FrameBytes& c : chunks) (void)stream_write_all(fd, c);
    ::shutdown(fd, SHUT_WR);
  });
  EXPECT_TRUE(t.ok());
  return std::move(*t);
}

FrameBytes cut_frame(FrameBytes bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

FrameBytes frame_with_byte(FrameBytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST(StreamFrame, RoundTripsFramesInOrder) {
  auto streams = keyed_pairs(1);
  StreamWriter& w = streams.client[0].writer;
  StreamReader& r = streams.server[0].reader;
  const FrameBytes payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(write_stream_frame(w, FRAME_DATA, 77, payload).ok());
  ASSERT_TRUE(write_stream_frame(w, FRAME_END, 5, {}).ok());
  MsgDone done;
  done.bytes = 5;
  ASSERT_TRUE(send_control_msg(w, done).ok());
  FrameBuffer buffer;
  auto head = read_stream_frame(r, buffer);
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->type, FRAME_DATA);
  EXPECT_EQ(head->value, 77u);
  EXPECT_EQ(FrameBytes(buffer.payload().begin(), buffer.payload().end()), payload);
  head = read_stream_frame(r, buffer);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->type, FRAME_END);
  EXPECT_EQ(head->value, 5u);
  EXPECT_EQ(buffer.length, 0u);
  auto msg = read_control_msg(r);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  EXPECT_EQ(*msg, Msg(done));
  EXPECT_EQ(r.counter, 3u);
  EXPECT_EQ(w.counter, 3u);
}

// Each case feeds bytes and then ends the stream; the reads that follow give either
// a frame (its value) or an error text, and leave the counter where the case says.
TEST(StreamFrame, ReadChecksInOrder) {
  auto keys = keyed_pairs(1);
  const PacketKey& key = keys.client[0].writer.seal_key;
  const FrameBytes small = sealed_frame(key, 0, FRAME_DATA, 11, FrameBytes(100, 0x5a));
  const FrameBytes largest = sealed_frame(key, 0, FRAME_DATA, 12, FrameBytes(MAX_FRAME_PAYLOAD, 0x33));
  FrameBytes too_long = small;
  store_be32(too_long.data() + 4, MAX_FRAME_PAYLOAD + 1);
  struct Read {
    std::string text;  // empty: a frame of this value
    uint64_t value = 0;
  };
  struct Case {
    const char* name;
    std::vector<FrameBytes> chunks;
    std::vector<Read> reads;
    uint64_t counter;
  };
  const std::vector<Case> cases = {
      {"largest payload", {largest}, {{"", 12}, {"stream closed: end of stream"}}, 1},
      {"payload one over", {too_long}, {{"bad frame on stream"}}, 0},
      {"reserved byte 1", {frame_with_byte(small, 1, 1)}, {{"bad frame on stream"}}, 0},
      {"reserved byte 2", {frame_with_byte(small, 2, 0x80)}, {{"bad frame on stream"}}, 0},
      {"reserved byte 3", {frame_with_byte(small, 3, 1)}, {{"bad frame on stream"}}, 0},
      // The counter stays, so the frame sealed at 0 still opens after the bad one.
      {"bad tag",
       {frame_with_byte(small, small.size() - 1, small.back() ^ 1), small},
       {{"packet failed the tamper check"}, {"", 11}},
       1},
      {"header announces more than is sent", {frame_with_byte(small, 6, 1)}, {{"stream closed inside a frame: end of stream"}}, 0},
      {"end inside the payload", {cut_frame(small, 50)}, {{"stream closed inside a frame: end of stream"}}, 0},
      {"end inside the tag", {cut_frame(small, small.size() - 1)}, {{"stream closed inside a frame: end of stream"}}, 0},
      {"end inside the header", {cut_frame(small, 9)}, {{"stream closed: end of stream"}}, 0},
      {"end at a frame boundary", {small}, {{"", 11}, {"stream closed: end of stream"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = keyed_pairs(1);
    streams.server[0].reader.open_key = key;  // the frames were sealed with `key`
    StreamReader& r = streams.server[0].reader;
    Thread<void> feeder = feed_then_hang_up(streams.client[0].socket.get(), c.chunks);
    FrameBuffer buffer;
    for (const Read& want : c.reads) {
      auto head = read_stream_frame(r, buffer);
      if (want.text.empty()) {
        ASSERT_TRUE(head.ok()) << head.error().text();
        EXPECT_EQ(head->type, FRAME_DATA);
        EXPECT_EQ(head->value, want.value);
      } else {
        ASSERT_FALSE(head.ok());
        EXPECT_EQ(head.error().text(), want.text);
      }
    }
    EXPECT_EQ(r.counter, c.counter);
    (void)feeder.join();
  }
}

TEST(StreamFrame, ReadControlMsgSkipsUnknownKindsAndRefusesOthers) {
  auto keys = keyed_pairs(1);
  const PacketKey& key = keys.client[0].writer.seal_key;
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> frames;  // type, payload
    std::string want;  // the message's debug form, or the error text
  };
  const std::vector<Case> cases = {
      {"unknown kind skipped",
       {{FRAME_CONTROL, R"({"t":"not_yet_invented","x":1})"}, {FRAME_CONTROL, R"({"t":"eof","blocks":2,"bytes":9})"}},
       msg_debug_fmt(MsgEof{2, 9})},
      {"data frame", {{FRAME_DATA, "abc"}}, "unexpected frame type 1 while waiting for a control message"},
      {"end frame", {{FRAME_END, ""}}, "unexpected frame type 2 while waiting for a control message"},
      {"not a message", {{FRAME_CONTROL, "{"}}, "bad control message: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = keyed_pairs(1);
    streams.server[0].reader.open_key = key;
    std::vector<FrameBytes> chunks;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      chunks.push_back(sealed_frame(key, i, c.frames[i].first, 0, text_bytes(c.frames[i].second)));
    }
    Thread<void> feeder = feed_then_hang_up(streams.client[0].socket.get(), chunks);
    auto msg = read_control_msg(streams.server[0].reader);
    if (msg.ok()) {
      EXPECT_EQ(msg_debug_fmt(*msg), c.want);
    } else {
      EXPECT_EQ(msg.error().text().substr(0, c.want.size()), c.want);
      EXPECT_FALSE(c.want.empty());
    }
    (void)feeder.join();
  }
}

// Over a socket or a child's pipe, a reader that is gone fails the write; no signal
// ends the program.
TEST(StreamFrame, WriteToAGoneReaderFailsWithoutASignal) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "socket");
    auto streams = keyed_pairs(1);
    StreamWriter& w = streams.client[0].writer;
    streams.server.clear();
    if (pipe) {
      int fds[2] = {-1, -1};
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      w.writer = UniqueFd(fds[1]);
    }
    Status wrote = write_stream_frame(w, FRAME_DATA, 0, FrameBytes(10, 1));
    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(wrote.error().text(), "stream closed while sending: Broken pipe");
    EXPECT_EQ(w.counter, 1u);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  }
}

// How often a thread has gone to sleep of its own accord: one more each time its
// read runs into the socket's time limit and blocks again.
uint64_t voluntary_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:") {
      uint64_t n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

bool sleeps_in_read(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  return (in >> first) && first == std::to_string(SYS_read);
}

TEST(StreamFrame, UnhurriedReadOutlastsTheSocketLimit) {
  for (const bool unhurried : {true, false}) {
    SCOPED_TRACE(unhurried);
    auto streams = keyed_pairs(1);
    const timeval limit{0, 50'000};
    ASSERT_EQ(::setsockopt(streams.server[0].socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    StreamReader& r = streams.server[0].reader;
    r.unhurried->store(unhurried);
    std::atomic<pid_t> tid{0};
    auto reader = spawn_thread("test-read", [&] {
      tid.store(test::this_thread_id());
      FrameBuffer buffer;
      return read_stream_frame(r, buffer);
    });
    ASSERT_TRUE(reader.ok());
    if (unhurried) {
      // Several limits pass with the reader still waiting in its read; only then
      // does the frame come. EXPECT, not ASSERT: the reader must get its frame (or
      // the end of the stream) whatever fails here, or the join below never returns.
      EXPECT_TRUE(test::wait_until([&] { return tid.load() != 0 && sleeps_in_read(tid.load()); }));
      const uint64_t first = voluntary_switches(tid.load());
      EXPECT_TRUE(test::wait_until([&] { return voluntary_switches(tid.load()) >= first + 4; }));
      // Each limit wakes it briefly between reads: it is seen back in one, not ended.
      EXPECT_TRUE(test::wait_until([&] { return sleeps_in_read(tid.load()); }));
      const bool sent = write_stream_frame(streams.client[0].writer, FRAME_DATA, 42, text_bytes("late")).ok();
      EXPECT_TRUE(sent);
      if (!sent) ::shutdown(streams.client[0].socket.get(), SHUT_RDWR);
    }
    auto head = reader->join();
    if (unhurried) {
      ASSERT_TRUE(head.ok()) << head.error().text();
      EXPECT_EQ(head->value, 42u);
    } else {
      ASSERT_FALSE(head.ok());
      EXPECT_EQ(head.error().text(), "stream closed: Resource temporarily unavailable");
    }
  }
}

}  // namespace
}  // namespace tarlume
