#include "engine/stream/stream_threads.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "tests/engine/stream/stream_test_support.h"

namespace tarlume {
namespace {

using test::keyed_pairs;

HugeBytes work_buffer(std::initializer_list<uint8_t> payload) {
  HugeBytes buffer(payload.size() + kFrameOverhead);
  std::copy(payload.begin(), payload.end(), buffer.begin() + kFrameHeaderLen);
  return buffer;
}

std::vector<StreamEvent> drain(Receiver<StreamEvent>& events) {
  std::vector<StreamEvent> out;
  while (auto e = events.recv()) out.push_back(std::move(*e));
  return out;
}

TEST(StreamThreads, WriterFramesItemsAndReaderHandsThemOn) {
  auto streams = keyed_pairs(1);
  auto [data_tx, data_rx] = bounded_channel<StreamWorkItem>(4);
  auto [pool_tx, pool_rx] = bounded_channel<HugeBytes>(4);
  ASSERT_TRUE(data_tx.send(StreamWorkItem{100, work_buffer({9, 8, 7})}).ok());
  ASSERT_TRUE(data_tx.send(StreamWorkItem{103, work_buffer({6})}).ok());
  data_tx.close();
  StreamWriterEnd end = stream_send_thread(data_rx, pool_tx, std::move(streams.client[0].writer));
  ASSERT_TRUE(end.bytes.ok());
  EXPECT_EQ(*end.bytes, 4u);
  EXPECT_EQ(end.writer.counter, 3u);
  EXPECT_TRUE(pool_rx.try_recv().ok());
  EXPECT_TRUE(pool_rx.try_recv().ok());

  auto [ev_tx, ev_rx] = bounded_channel<StreamEvent>(8);
  read_stream_frames(std::move(ev_tx), std::move(streams.server[0].reader), 1);
  const std::vector<StreamEvent> events = drain(ev_rx);
  ASSERT_EQ(events.size(), 3u);
  const auto& first = std::get<StreamData>(events[0]);
  EXPECT_EQ(first.offset, 100u);
  EXPECT_EQ(std::vector<uint8_t>(first.bytes.payload().begin(), first.bytes.payload().end()),
            (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(std::get<StreamData>(events[1]).offset, 103u);
  EXPECT_EQ(std::get<StreamEnd>(events[2]).bytes, 4u);
}

}  // namespace
}  // namespace tarlume
