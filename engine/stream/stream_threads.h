// The two thread bodies of a stream transfer. A sender runs one writer per stream
// ("tarlume-tx"): whichever writer is free takes the next chunk from the shared data
// channel, seals it in place, writes it, and hands its buffer back to the pool. A
// receiver runs one reader per stream ("tarlume-rx"), which reads and opens frames
// and hands them on as events over one channel.
//
//   sender:   [data channel, 2n] --> tarlume-tx x n --> sockets;  buffers --> [pool, 4n]
//   receiver: sockets --> tarlume-rx x n --> [events, 4n] --> the receiver's thread
//                                 ^-------- [spare buffers] <--'
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/result.h"
#include "engine/stream/stream_frame.h"
#include "engine/sys/huge_pages.h"
#include "proto/msg.h"

namespace tarlume {

// One chunk for a writer: `buffer` is 16 bytes of header room, the payload and 16
// bytes of tag room, so the payload is buffer.size() - 32 bytes at `offset`.
struct StreamWorkItem {
  uint64_t offset = 0;
  HugeBytes buffer;
};

// What a writer thread hands back: its writer, with the key and counter as they stand,
// for the control messages that follow the data, and the payload bytes it wrote.
struct StreamWriterEnd {
  StreamWriter writer;
  Result<uint64_t> bytes;
};

// Body of a writer thread: writes every item it takes until the data channel is closed
// and empty, then the end frame with its byte count. Written buffers go back through
// `pool` (freed when the pool is gone).
// Fails (in `bytes`): "stream closed while sending" (cause: the write's error), at
// once: the item in hand is dropped and no end frame follows. Thread: its own.
StreamWriterEnd stream_send_thread(Receiver<StreamWorkItem> data, Sender<HugeBytes> pool, StreamWriter writer);

struct StreamData {
  uint64_t offset = 0;
  FrameBuffer bytes;  // the payload is bytes.payload()
};
struct StreamEnd {
  uint64_t bytes = 0;  // the value of the stream's end frame
};
struct StreamControl {
  Msg msg;
};
struct StreamFailed {
  std::string text;  // the error's full text
};
using StreamEvent = std::variant<StreamData, StreamEnd, StreamControl, StreamFailed>;

// Body of a reader thread for stream `index`: sends Data, End and Control events until
// it fails (a Failed event) or its consumer is gone. A stream other than 0 stops after
// its end frame; stream 0 reads on, for the control messages after the data. Unknown
// control kinds are skipped. Frame buffers come from `spare` when it has one ready.
// Fails (as Failed): the texts of read_stream_frame; "unexpected frame type <t>" (a
// data or end frame after the end frame, or an unknown type); "bad control message".
// Thread: its own.
void read_stream_frames(Sender<StreamEvent> events, StreamReader reader, uint64_t index,
                        std::optional<Receiver<HugeBytes>> spare = std::nullopt);

}  // namespace tarlume
