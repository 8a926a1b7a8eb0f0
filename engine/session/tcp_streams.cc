#include "engine/session/tcp_streams.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/thread.h"
#include "engine/stream/stream_handshake.h"

namespace tarlume {
namespace {

// The congestion control the kernel runs on `fd`, empty when it cannot be read.
std::string read_congestion(int fd) {
  char name[16] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return {};
  std::string out(name, std::min<size_t>(len, sizeof name));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

Result<UniqueFd> dup_half(int fd) {
  // From 3 up, so that a half never lands on a standard descriptor someone closed.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return Error::last_os().context("cannot duplicate a stream socket");
  return copy;
}

Result<RawStream> raw_stream(UniqueFd socket) {
  const int one = 1;
  if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Error::last_os().context("cannot set TCP_NODELAY");
  }
  RawStream raw;
  TL_ASSIGN(raw.reader, dup_half(socket.get()));
  TL_ASSIGN(raw.writer, dup_half(socket.get()));
  raw.socket = std::move(socket);
  return raw;
}

}  // namespace

Result<TcpStreams> open_tcp_streams(const SockAddr& address, uint64_t count, std::string_view cc,
                                    std::span<const uint8_t, kSecretLen> secret, uint32_t conn_id) {
  // The handshake refuses such a count anyway; asking it before connecting keeps a
  // huge count from opening connections and threads first.
  if (count == 0 || count > kMaxStreams) {
    Result<std::vector<StreamPair>> refused = stream_handshake({}, secret, conn_id);
    if (!refused.ok()) return std::move(refused).error();
  }

  ThreadGroup<UniqueFd> threads;
  std::optional<Error> failed;
  const std::string cc_name(cc);
  for (uint64_t i = 0; i < count; ++i) {
    Status started = threads.spawn("", [address, cc_name] { return tcp_connect(address, cc_name); });
    if (!started.ok()) {
      failed = std::move(started).error();
      break;
    }
  }
  // Every connect ends within its own 3 s limit, so all are joined here, the ones
  // behind a failure too: none is left running once this returns.
  std::vector<Result<UniqueFd>> joined = threads.join_each();
  if (failed) return std::move(*failed);

  std::vector<RawStream> raw;
  raw.reserve(joined.size());
  std::string congestion;
  for (Result<UniqueFd>& connected : joined) {
    // Dropping `raw` and `joined` on the way out closes whatever did connect.
    if (!connected.ok()) {
      if (connected.error().holds<ThreadPanic>()) {
        return std::move(connected).error().context("connect thread failed");
      }
      return std::move(connected).error();
    }
    UniqueFd socket = std::move(connected).value();
    if (congestion.empty()) congestion = read_congestion(socket.get());
    TL_ASSIGN(RawStream stream, raw_stream(std::move(socket)));
    raw.push_back(std::move(stream));
  }

  TcpStreams out;
  TL_ASSIGN(out.pairs, stream_handshake(std::move(raw), secret, conn_id));
  out.label = "TCP x" + std::to_string(count);
  if (!congestion.empty()) out.label += " (" + congestion + ")";
  return out;
}

}  // namespace tarlume
