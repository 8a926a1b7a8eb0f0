/*
 * Drives the sending and receiving loops of a stream over local sockets and compares what comes
 * out with short text lines, one per event. The writer takes work items from one channel, hands
 * emptied buffers to another and ends with an end frame; the reader turns frames into events. Both
 * ends share a key and count frames from 0, so frames must be sealed and opened in the same order.
 * All but the last test run the loops on the test's own thread, so the channels must be closed
 * beforehand or be large enough to take everything without a consumer.
 */
#include "engine/stream/stream_threads.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "tests/engine/stream/stream_test_support.h"

namespace tarlume {
namespace {

using test::keyed_pairs;
using test::sealed_frame;
using test::text_bytes;

// The payload starts kFrameHeaderLen bytes in, and whatever else kFrameOverhead covers is left
// free behind it. The writer therefore gets a buffer with room for the whole frame around the
// payload.
HugeBytes writer_work_buffer(std::initializer_list<uint8_t> payload) {
  HugeBytes buffer(payload.size() + kFrameOverhead);
  std::copy(payload.begin(), payload.end(), buffer.begin() + kFrameHeaderLen);
  return buffer;
}

// One line per event, so that a case states its whole sequence.
std::string reader_event_line(const StreamEvent& e) {
  if (const auto* d = std::get_if<StreamData>(&e)) {
    return "data " + std::to_string(d->offset) + " " + std::to_string(d->bytes.length);
  }
  if (const auto* end = std::get_if<StreamEnd>(&e)) return "end " + std::to_string(end->bytes);
  // The variant's index picks the name, so kMsgKindNames must list the kinds in the order of the
  // variant's alternatives.
  if (const auto* c = std::get_if<StreamControl>(&e)) return "control " + std::string(kMsgKindNames[c->msg.index()]);
  // The last alternative is taken without a test: std::get throws if StreamEvent gains a kind that
  // has no line here.
  return "failed " + std::get<StreamFailed>(e).text;
}

// Returns only when recv yields nothing, which needs the sending side gone. The callers move ev_tx
// into read_stream_frames for that reason; a sender kept alive in the test would leave this loop
// waiting.
std::vector<std::string> reader_event_lines(Receiver<StreamEvent>& events) {
  std::vector<std::string> out;
  while (auto e = events.recv()) out.push_back(reader_event_line(*e));
  return out;
}

TEST(StreamThreads, WriterFramesItemsThenItsEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> items;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no items: an end frame of 0", {}, {"end 0"}},
      {"two items", {{100, {9, 8, 7}}, {103, {6}}}, {"data 100 3", "data 103 1", "end 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = keyed_pairs(1);
    auto [data_tx, data_rx] = bounded_channel<StreamWorkItem>(4);
    auto [pool_tx, pool_rx] = bounded_channel<HugeBytes>(4);
    uint64_t total = 0;
    for (const auto& [offset, payload] : c.items) {
      HugeBytes buffer(payload.size() + kFrameOverhead);
      std::copy(payload.begin(), payload.end(), buffer.begin() + kFrameHeaderLen);
      ASSERT_TRUE(data_tx.send(StreamWorkItem{offset, std::move(buffer)}).ok());
      // Only payload bytes count towards the end frame, neither the offsets nor the framing: 3 + 1
      // gives the "end 4" of the second case, although its offsets start at 100.
      total += payload.size();
    }
    // The writer runs on this very thread, so the queue is closed first; the close is what tells
    // it that no more items come and the end frame is due.
    data_tx.close();
    StreamWriterEnd end = stream_send_thread(data_rx, pool_tx, std::move(streams.client[0].writer));
    ASSERT_TRUE(end.bytes.ok()) << end.bytes.error().text();
    EXPECT_EQ(*end.bytes, total);
    // Each frame takes one number, the end frame included: two items leave the counter at 3, no
    // items at 1.
    EXPECT_EQ(end.writer.counter, c.items.size() + 1);
    for (size_t i = 0; i < c.items.size(); ++i) EXPECT_TRUE(pool_rx.try_recv().ok());
    streams.client[0].socket.reset();
    end.writer.writer.reset();  // the end of the stream after the end frame

    auto [ev_tx, ev_rx] = bounded_channel<StreamEvent>(8);
    // Index 1 makes the reader return at the end frame. With index 0 it would read on and add a
    // "failed" line for the closed stream.
    read_stream_frames(std::move(ev_tx), std::move(streams.server[0].reader), 1);
    EXPECT_EQ(reader_event_lines(ev_rx), c.events);
  }
}

TEST(StreamThreads, WriterStopsAtTheFirstFailedWrite) {
  auto streams = keyed_pairs(1);
  // Dropping the server's side closes the peer, so the first write fails with EPIPE. It has to
  // come back as an error, since an unhandled SIGPIPE would end the test process.
  streams.server.clear();
  auto [data_tx, data_rx] = bounded_channel<StreamWorkItem>(4);
  auto [pool_tx, pool_rx] = bounded_channel<HugeBytes>(4);
  ASSERT_TRUE(data_tx.send(StreamWorkItem{0, writer_work_buffer({1, 2})}).ok());
  ASSERT_TRUE(data_tx.send(StreamWorkItem{2, writer_work_buffer({3})}).ok());
  data_tx.close();
  StreamWriterEnd end = stream_send_thread(data_rx, pool_tx, std::move(streams.client[0].writer));
  ASSERT_FALSE(end.bytes.ok());
  EXPECT_EQ(end.bytes.error().text(), "stream closed while sending: Broken pipe");
  // The failed frame has used up number 0 all the same, so the number is not given to another
  // frame under this key.
  EXPECT_EQ(end.writer.counter, 1u);
  EXPECT_FALSE(pool_rx.try_recv().ok());  // the failed item was dropped
  EXPECT_TRUE(data_rx.try_recv().ok());   // and the next left for another writer
}

TEST(StreamThreads, ReaderEventsPerStream) {
  using Frame = std::tuple<uint8_t, uint64_t, std::string>;  // type, value, payload
  struct Case {
    const char* name;
    // Index 0 is the control stream, which reads on after its end frame but then accepts control
    // frames only. Any other index used here stops at its end frame.
    uint64_t index;
    std::vector<Frame> frames;
    std::vector<std::string> events;
  };
  const std::string eof_json = R"({"t":"eof","blocks":1,"bytes":2})";
  const std::vector<Case> cases = {
      {"control stream reads on after its end",
       0,
       {{FRAME_DATA, 0, "ab"}, {FRAME_END, 2, ""}, {FRAME_CONTROL, 0, eof_json}},
       {"data 0 2", "end 2", "control eof", "failed stream closed: end of stream"}},
      {"data after the control stream's end",
       0,
       {{FRAME_END, 0, ""}, {FRAME_DATA, 5, "x"}},
       {"end 0", "failed unexpected frame type 1"}},
      {"a second end on the control stream", 0, {{FRAME_END, 0, ""}, {FRAME_END, 0, ""}}, {"end 0", "failed unexpected frame type 2"}},
      // Whatever follows another stream's end frame is never read.
      {"another stream stops after its end", 3, {{FRAME_END, 1, ""}, {9, 0, ""}}, {"end 1"}},
      {"unknown control kind skipped",
       1,
       {{FRAME_CONTROL, 0, R"({"t":"later"})"}, {FRAME_CONTROL, 0, eof_json}, {FRAME_END, 0, ""}},
       {"control eof", "end 0"}},
      {"bad control message", 1, {{FRAME_CONTROL, 0, "[1"}}, {"failed bad control message"}},
      {"unknown frame type", 1, {{7, 0, ""}}, {"failed unexpected frame type 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = keyed_pairs(1);
    // Sealing the frames here, with the client's own key, lets a case send what the writer would
    // not, such as type 9 or broken JSON.
    const PacketKey& key = streams.client[0].writer.seal_key;
    // The position in the list is also the frame's number for sealing. A skipped control message
    // still uses one: in that case the eof message is frame 1 and the end is frame 2.
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const auto& [type, value, payload] = c.frames[i];
      ASSERT_TRUE(stream_write_all(streams.client[0].socket.get(), sealed_frame(key, i, type, value, text_bytes(payload))).ok());
    }
    ::shutdown(streams.client[0].socket.get(), SHUT_WR);
    // Eight places hold the longest case, which has four events, so the reader does not block on a
    // full queue that nobody drains yet.
    auto [ev_tx, ev_rx] = bounded_channel<StreamEvent>(8);
    read_stream_frames(std::move(ev_tx), std::move(streams.server[0].reader), c.index);
    EXPECT_EQ(reader_event_lines(ev_rx), c.events);
  }
}

TEST(StreamThreads, ReaderTakesSpareBuffersAndStopsWhenItsConsumerIsGone) {
  auto streams = keyed_pairs(1);
  const PacketKey& key = streams.client[0].writer.seal_key;
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(stream_write_all(streams.client[0].socket.get(), sealed_frame(key, i, FRAME_DATA, i, text_bytes("abc"))).ok());
  }
  auto [spare_tx, spare_rx] = bounded_channel<HugeBytes>(2);
  HugeBytes recycled;
  recycled.reserve(4096);
  // The address is noted before the buffer moves into the channel. Moving hands over the
  // allocation itself, so the same address later shows that the reader used this buffer.
  const uint8_t* const recycled_at = recycled.data();
  ASSERT_TRUE(spare_tx.send(std::move(recycled)).ok());
  // With one place, the event for frame 1 fills the queue once the first is taken, and the reader
  // then has to wait with frame 2. This is the wait that losing the receiver must end.
  auto [ev_tx, ev_rx] = bounded_channel<StreamEvent>(1);
  auto reader = spawn_thread("tarlume-rx", [&, tx = std::move(ev_tx), &spare = spare_rx]() mutable {
    read_stream_frames(std::move(tx), std::move(streams.server[0].reader), 1, spare);
  });
  ASSERT_TRUE(reader.ok());
  auto first = ev_rx.recv();
  ASSERT_TRUE(first.has_value());
  const auto& data = std::get<StreamData>(*first);
  EXPECT_EQ(data.bytes.bytes.data(), recycled_at);
  EXPECT_EQ(std::string(data.bytes.payload().begin(), data.bytes.payload().end()), "abc");
  // Frames 1 and 2 are in the socket and the stream stays open: only the consumer's
  // departure ends the reader.
  { auto gone = std::move(ev_rx); }
  (void)reader->join();
}

}  // namespace
}  // namespace tarlume
