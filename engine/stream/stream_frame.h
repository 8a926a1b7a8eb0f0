// The frames of one keyed Tarlume TCP stream: a 16-byte header sent in the clear but
// authenticated, a payload sealed with AES-256-GCM, and its 16-byte tag. Each direction
// of a stream has its own key and frame counter (the counter is the nonce), so a
// reader opens frames strictly in the order its writer sealed them.
//
//   0: type (1 data, 2 end, 3 control)  1..3: zero  4..7: payload length (big-endian)
//   8..15: value (data: byte offset; end: bytes the writer sent; control: 0)
//   16..: payload, then the tag
//
// A stream half is a plain descriptor (a socket's duplicate or a pipe to a child), and
// writes go straight to it, so "flushing" has nothing left to do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/sys/huge_pages.h"
#include "proto/msg.h"
#include "proto/packet_key.h"

namespace tarlume {

inline constexpr uint8_t FRAME_DATA = 1;
inline constexpr uint8_t FRAME_END = 2;
inline constexpr uint8_t FRAME_CONTROL = 3;
inline constexpr uint32_t MAX_FRAME_PAYLOAD = 1113600;
inline constexpr size_t kFrameHeaderLen = 16;
// Header room in front of the payload and tag room behind it.
inline constexpr size_t kFrameOverhead = kFrameHeaderLen + kTagLen;

// The read half of a keyed stream.
struct StreamReader {
  PacketKey open_key;
  UniqueFd reader;
  uint64_t counter = 0;  // frames opened so far: the nonce of the next one
  // Set while this side waits for the other to finish checking a file: a read that
  // runs into the socket's time limit then waits again, for as long as keepalive
  // finds the connection alive. Shared with whoever knows when the check starts.
  std::shared_ptr<std::atomic<bool>> unhurried = std::make_shared<std::atomic<bool>>(false);
};

// The write half of a keyed stream.
struct StreamWriter {
  PacketKey seal_key;
  UniqueFd writer;
  uint64_t counter = 0;  // frames sealed so far: the nonce of the next one
};

// A frame as read. The payload stays behind the header's room, at
// bytes[16, 16 + length), so that no 1 MiB payload is moved; `bytes` is reused from
// frame to frame and only grows.
struct FrameBuffer {
  HugeBytes bytes;
  size_t length = 0;
  std::span<const uint8_t> payload() const { return {bytes.data() + kFrameHeaderLen, length}; }
  std::span<uint8_t> payload() { return {bytes.data() + kFrameHeaderLen, length}; }
};

struct FrameHead {
  uint8_t type = 0;
  uint64_t value = 0;
};

// Reads exactly out.size() bytes from `fd`, repeating interrupted and short reads.
// While `unhurried` is set, a read that runs into the socket's time limit (EAGAIN)
// waits again. Fails: "end of stream", or the system's error. Thread: the fd's owner.
Status stream_read_exact(int fd, std::span<uint8_t> out, const std::atomic<bool>* unhurried = nullptr);

// Writes all of `bytes` to `fd` (a socket or a pipe); a vanished reader is EPIPE, not
// a signal.
// Fails: the system's error. Thread: the fd's owner.
Status stream_write_all(int fd, std::span<const uint8_t> bytes);

// Writes the 16-byte header: type, three zero bytes, length and value big-endian.
// Fails: never. Thread: any.
void frame_header_encode(std::span<uint8_t, kFrameHeaderLen> out, uint8_t type, uint32_t length,
                         uint64_t value);

// Seals one frame in place and writes it whole: `frame` is 16 bytes of header room,
// the payload, and 16 bytes of tag room. The data path's writer calls this, so a data
// frame costs one seal and one write.
// Fails: "stream closed while sending" (cause: the write's system error); the counter
// has then advanced. Thread: the writer's owner.
Status write_sealed_frame(StreamWriter& writer, uint8_t type, uint64_t value, std::span<uint8_t> frame);

// Copies `payload` into a fresh frame and writes it as write_sealed_frame does. The
// length is not checked: callers keep it within MAX_FRAME_PAYLOAD.
// Fails: as write_sealed_frame. Thread: the writer's owner.
Status write_stream_frame(StreamWriter& writer, uint8_t type, uint64_t value, std::span<const uint8_t> payload);

// Reads and opens the next frame into `buffer`. The type is not checked here.
// Fails, in this order: "stream closed" (the header could not be read: cause the
// system error, or "end of stream"); "bad frame on stream" (a length over
// MAX_FRAME_PAYLOAD or a reserved byte not zero); "stream closed inside a frame"
// (cause as above); "packet failed the tamper check" (the counter then stays).
// Thread: the reader's owner.
Result<FrameHead> read_stream_frame(StreamReader& reader, FrameBuffer& buffer);

// Writes `msg` as one control frame. Fails: as write_stream_frame. Thread: the
// writer's owner.
Status send_control_msg(StreamWriter& writer, const Msg& msg);

// The next control message of a known kind; control frames of unknown kinds are
// skipped. Fails: as read_stream_frame; "unexpected frame type <t> while waiting for a
// control message"; "bad control message" (cause: the decoding error).
// Thread: the reader's owner.
Result<Msg> read_control_msg(StreamReader& reader);

}  // namespace tarlume
