#include "engine/stream/stream_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/stream/stream_test_support.h"

namespace tarlume {
namespace {

using test::keyed_pairs;

TEST(StreamFrame, RoundTripsFramesInOrder) {
  auto streams = keyed_pairs(1);
  StreamWriter& w = streams.client[0].writer;
  StreamReader& r = streams.server[0].reader;
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(write_stream_frame(w, FRAME_DATA, 77, payload).ok());
  ASSERT_TRUE(write_stream_frame(w, FRAME_END, 5, {}).ok());
  ASSERT_TRUE(send_control_msg(w, MsgDone{}).ok());
  FrameBuffer buffer;
  auto head = read_stream_frame(r, buffer);
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->type, FRAME_DATA);
  EXPECT_EQ(head->value, 77u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.payload().begin(), buffer.payload().end()), payload);
  head = read_stream_frame(r, buffer);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->type, FRAME_END);
  EXPECT_EQ(head->value, 5u);
  EXPECT_EQ(buffer.length, 0u);
  auto msg = read_control_msg(r);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  EXPECT_EQ(*msg, Msg(MsgDone{}));
  EXPECT_EQ(r.counter, 3u);
  EXPECT_EQ(w.counter, 3u);
}

}  // namespace
}  // namespace tarlume
