#include "engine/stream/stream_frame.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "proto/wire.h"

namespace tarlume {

// A socket's time limit (EAGAIN) ends the read unless the reader is waiting
// unhurried, when keepalive is what tells a dead peer.
Status stream_read_exact(int fd, std::span<uint8_t> out, const std::atomic<bool>* unhurried) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Error::msg("end of stream");
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && unhurried != nullptr &&
        unhurried->load(std::memory_order_relaxed)) {
      continue;
    }
    return Error::last_os();
  }
  return {};
}

namespace {

// write() on a pipe whose reader is gone (a child that ended), with SIGPIPE held back
// from this thread so that it becomes EPIPE here instead of ending the program. A
// SIGPIPE the write raised is taken off the thread again; one pending before is left.
ssize_t write_without_sigpipe(int fd, const uint8_t* data, size_t len) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, len);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

// A peer gone must be an error of this write, not a signal that ends the program:
// MSG_NOSIGNAL on a socket, SIGPIPE held back on a pipe.
Status stream_write_all(int fd, std::span<const uint8_t> bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                             : write_without_sigpipe(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return Error::last_os();
    }
    if (n == 0) return Error::os(EIO, "failed to write whole buffer");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

void frame_header_encode(std::span<uint8_t, kFrameHeaderLen> out, uint8_t type, uint32_t length,
                         uint64_t value) {
  out[0] = type;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0;
  store_be32(out.data() + 4, length);
  store_be64(out.data() + 8, value);
}

Status write_sealed_frame(StreamWriter& writer, uint8_t type, uint64_t value, std::span<uint8_t> frame) {
  const size_t length = frame.size() - kFrameOverhead;
  frame_header_encode(frame.first<kFrameHeaderLen>(), type, static_cast<uint32_t>(length), value);
  writer.seal_key.seal(writer.counter, frame, kFrameHeaderLen);
  writer.counter += 1;
  return stream_write_all(writer.writer.get(), frame).context("stream closed while sending");
}

Status write_stream_frame(StreamWriter& writer, uint8_t type, uint64_t value, std::span<const uint8_t> payload) {
  HugeBytes frame(payload.size() + kFrameOverhead);
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderLen);
  return write_sealed_frame(writer, type, value, frame);
}

Result<FrameHead> read_stream_frame(StreamReader& reader, FrameBuffer& buffer) {
  uint8_t header[kFrameHeaderLen];
  // Spelt out rather than TL_TRY: g++ 12 misreads the moved error as uninitialised here.
  if (Status got = stream_read_exact(reader.reader.get(), header, reader.unhurried.get()); !got.ok()) {
    return std::move(got).error().context("stream closed");
  }
  const uint32_t length = load_be32(header + 4);
  if (length > MAX_FRAME_PAYLOAD || header[1] != 0 || header[2] != 0 || header[3] != 0) {
    return Error::msg("bad frame on stream");
  }
  // Every byte exposed is overwritten by the read below, so no zero fill.
  buffer.length = 0;
  buffer.bytes.resize(kFrameOverhead + length);
  std::copy(header, header + kFrameHeaderLen, buffer.bytes.begin());
  std::span<uint8_t> frame(buffer.bytes.data(), kFrameOverhead + length);
  if (Status got = stream_read_exact(reader.reader.get(), frame.subspan(kFrameHeaderLen), reader.unhurried.get());
      !got.ok()) {
    return std::move(got).error().context("stream closed inside a frame");
  }
  TL_TRY(reader.open_key.open(reader.counter, frame, kFrameHeaderLen));
  reader.counter += 1;
  buffer.length = length;
  return FrameHead{header[0], load_be64(header + 8)};
}

Status send_control_msg(StreamWriter& writer, const Msg& msg) {
  const std::string json = msg_serialize(msg);
  return write_stream_frame(writer, FRAME_CONTROL, 0,
                            std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

Result<Msg> read_control_msg(StreamReader& reader) {
  FrameBuffer buffer;
  for (;;) {
    TL_ASSIGN(const FrameHead head, read_stream_frame(reader, buffer));
    if (head.type != FRAME_CONTROL) {
      return Error::msg("unexpected frame type " + std::to_string(head.type) +
                        " while waiting for a control message");
    }
    const auto payload = buffer.payload();
    auto decoded = msg_from_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!decoded.ok()) return std::move(decoded).error().context("bad control message");
    if (decoded->has_value()) return std::move(**decoded);
  }
}

}  // namespace tarlume
