/*
 * Holds the loops that move a transfer's chunks between channels and streams. The sending loop
 * writes taken items as data frames, recycles their buffers, and closes the stream with a frame
 * that totals its payload bytes. The reading loop turns frames into events, that total included,
 * and gives each data buffer away with its event. Neither loop shares state directly: channels
 * carry everything, and a closed channel is what stops a loop early.
 */
#include "engine/stream/stream_threads.h"

#include <cassert>
#include <string>
#include <utility>

namespace tarlume {

StreamWriterEnd stream_send_thread(Receiver<StreamWorkItem> data, Sender<HugeBytes> pool, StreamWriter writer) {
  uint64_t bytes = 0;
  while (std::optional<StreamWorkItem> item = data.recv()) {
    // The payload size below is an unsigned subtraction, so a buffer shorter than the overhead
    // would wrap it to a huge count.
    assert(item->buffer.size() >= kFrameOverhead);
    Status wrote = write_sealed_frame(writer, FRAME_DATA, item->offset, item->buffer);
    if (!wrote.ok()) return {std::move(writer), std::move(wrote).error()};
    bytes += item->buffer.size() - kFrameOverhead;
    // A closed pool hands the buffer back, and it is freed here.
    (void)pool.send(std::move(item->buffer));
  }
  Status ended = write_stream_frame(writer, FRAME_END, bytes, {});
  if (!ended.ok()) return {std::move(writer), std::move(ended).error()};
  return {std::move(writer), bytes};
}

void read_stream_frames(Sender<StreamEvent> events, StreamReader reader, uint64_t index,
                        std::optional<Receiver<HugeBytes>> spare) {
  bool ended = false;
  FrameBuffer buffer;
  // The send's result is ignored because the caller returns right after, whether or not a consumer
  // is left.
  auto failed = [&](std::string text) { (void)events.send(StreamFailed{std::move(text)}); };
  for (;;) {
    // The last buffer went out with a Data event: take a recycled one when it is there.
    if (buffer.bytes.capacity() == 0 && spare) {
      // Taken without waiting, so a slow consumer that has returned no buffer yet cannot stall the
      // reading.
      RecvResult<HugeBytes> got = spare->try_recv();
      if (got.ok()) buffer.bytes = std::move(*got.value);
    }
    Result<FrameHead> head = read_stream_frame(reader, buffer);
    if (!head.ok()) return failed(head.error().text());
    switch (head->type) {
      case FRAME_DATA: {
        if (ended) return failed("unexpected frame type 1");
        const uint64_t offset = head->value;
        if (!events.send(StreamData{offset, std::move(buffer)}).ok()) return;
        // The fresh buffer has capacity 0, which the top of the loop tests before asking for a
        // spare; control and end frames keep their buffer for the next read.
        buffer = FrameBuffer{};
        break;
      }
      case FRAME_END:
        if (ended) return failed("unexpected frame type 2");
        if (!events.send(StreamEnd{head->value}).ok()) return;
        ended = true;
        // Only the control stream carries anything after its end frame.
        if (index != 0) return;
        break;
      case FRAME_CONTROL: {
        const auto payload = buffer.payload();
        auto decoded =
            msg_from_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        if (!decoded.ok()) return failed("bad control message");
        if (!decoded->has_value()) break;
        if (!events.send(StreamControl{std::move(**decoded)}).ok()) return;
        break;
      }
      default:
        return failed("unexpected frame type " + std::to_string(head->type));
    }
  }
}

}  // namespace tarlume
