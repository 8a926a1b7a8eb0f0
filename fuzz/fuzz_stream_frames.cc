// Feeds a stream's frame reader, its control reader and the reader thread's events
// with arbitrary bytes as they would come off the socket.
//
// Byte 0 chooses the case: bit 0 clear, the rest is the stream's raw bytes, which must
// never yield a frame (nobody without the key can seal one); bit 0 set, the rest is a
// list of frame records that this target seals itself under the stream's key, so the
// readers get past the tag with fuzzed types, values and payloads. Bit 1 makes the
// reader thread's stream the control stream (index 0).
//
// A record: type (1 byte), flags (1 byte: bit 0 spoils the tag, bit 1 skips a counter
// value, bit 2 sets a reserved byte), value (2 bytes), payload length (2 bytes), then
// the payload (cut to what is left).
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "engine/stream/stream_frame.h"
#include "engine/stream/stream_threads.h"
#include "proto/wire.h"

namespace {

using namespace tarlume;

void check(bool ok) {
  if (!ok) std::abort();
}

// More than a socketpair buffers would block the single-threaded feed.
constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxSealed = 192 * 1024;

const PacketKey& stream_key() {
  static const PacketKey key = [] {
    std::array<uint8_t, kKeyLen> k{};
    std::array<uint8_t, kIvLen> iv{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 5 + 3);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xa0 + i);
    return PacketKey(k, iv);
  }();
  return key;
}

struct Sealed {
  std::vector<uint8_t> bytes;
  // Frames a reader can open in order, before the first spoiled or out-of-order one.
  size_t good_frames = 0;
  std::vector<uint8_t> types;  // of the good frames
};

Sealed seal_records(std::span<const uint8_t> in) {
  Sealed out;
  PacketKey key = stream_key();
  uint64_t counter = 0;
  bool spoiled = false;
  while (in.size() >= 6) {
    const uint8_t type = in[0];
    const uint8_t flags = in[1];
    const uint64_t value = load_be(in.subspan(2, 2));
    size_t len = load_be(in.subspan(4, 2));
    in = in.subspan(6);
    len = std::min(len, in.size());
    const size_t at = out.bytes.size();
    out.bytes.resize(at + len + kFrameOverhead);
    std::span<uint8_t> frame(out.bytes.data() + at, len + kFrameOverhead);
    std::copy(in.begin(), in.begin() + len, frame.begin() + kFrameHeaderLen);
    in = in.subspan(len);
    if (flags & 2) counter += 1;
    frame_header_encode(frame.first<kFrameHeaderLen>(), type, static_cast<uint32_t>(len), value);
    if (flags & 4) frame[2] = 1;
    key.seal(counter, frame, kFrameHeaderLen);
    counter += 1;
    if (flags & 1) frame[frame.size() - 1] ^= 0x40;
    if (flags & 7) spoiled = true;
    if (!spoiled) {
      out.good_frames += 1;
      out.types.push_back(type);
    }
  }
  return out;
}

struct Pipe {
  UniqueFd ours;
  StreamReader reader;
};

// A reader over a socketpair that already holds `bytes` and then ends.
Pipe fed_reader(std::span<const uint8_t> bytes) {
  int fds[2] = {-1, -1};
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const int big = 4 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  check(stream_write_all(fds[1], bytes).ok());
  ::shutdown(fds[1], SHUT_WR);
  return Pipe{UniqueFd(fds[1]), StreamReader{stream_key(), UniqueFd(fds[0])}};
}

void check_events(const std::vector<StreamEvent>& events, uint64_t index, const Sealed* sealed) {
  check(!events.empty());
  // Every run ends with a failure (the stream's end at the latest), except a stream
  // other than 0, which stops at its end frame.
  const bool ended_quietly = index != 0 && std::holds_alternative<StreamEnd>(events.back());
  check(ended_quietly || std::holds_alternative<StreamFailed>(events.back()));
  bool ended = false;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    check(!std::holds_alternative<StreamFailed>(events[i]));
    if (std::holds_alternative<StreamEnd>(events[i])) {
      check(!ended && index == 0);
      ended = true;
    }
    if (const auto* d = std::get_if<StreamData>(&events[i])) {
      check(!ended);
      check(d->bytes.length <= MAX_FRAME_PAYLOAD);
      check(d->bytes.bytes.size() >= d->bytes.length + kFrameOverhead);
    }
  }
  size_t opened = 0;
  for (const StreamEvent& e : events) opened += !std::holds_alternative<StreamFailed>(e);
  // Without the key nothing opens; with it, no frame past a spoiled one does.
  if (sealed == nullptr) check(opened == 0);
  else check(opened <= sealed->good_frames);
}

void run(std::span<const uint8_t> stream, uint64_t index, const Sealed* sealed) {
  {
    Pipe p = fed_reader(stream);
    auto [tx, rx] = unbounded_channel<StreamEvent>();
    read_stream_frames(std::move(tx), std::move(p.reader), index);
    std::vector<StreamEvent> events;
    // The sender is gone once the reader returned: recv drains and then sees Closed.
    while (auto e = rx.recv()) events.push_back(std::move(*e));
    check_events(events, index, sealed);
  }
  {
    Pipe p = fed_reader(stream);
    auto msg = read_control_msg(p.reader);
    if (msg.ok()) check(sealed != nullptr && p.reader.counter <= sealed->good_frames);
    else check(!msg.error().text().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const uint64_t index = (mode & 2) ? 0 : 1;
  if (mode & 1) {
    const Sealed sealed = seal_records(rest);
    if (sealed.bytes.size() > kMaxSealed) return 0;
    run(sealed.bytes, index, &sealed);
  } else {
    run(rest, index, nullptr);
  }
  return 0;
}
