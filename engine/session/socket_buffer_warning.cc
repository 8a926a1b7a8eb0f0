#include "engine/session/socket_buffer_warning.h"

#include "base/stderr_write.h"
#include "engine/report/worker_words.h"

namespace tarlume {
namespace {

// Below this either way the kernel drops datagrams at high rates before a lane reads them.
constexpr uint64_t kSmallBuffer = 8 * 1024 * 1024;

}  // namespace

std::string small_socket_buffers_text(int64_t sndbuf, int64_t rcvbuf) {
  // Unsigned, so that 0 (the size could not be read) counts as small.
  const auto send = static_cast<uint64_t>(sndbuf);
  const auto receive = static_cast<uint64_t>(rcvbuf);
  if (send >= kSmallBuffer && receive >= kSmallBuffer) return {};
  return std::string(kNoteLinePrefix) + "warning: small UDP socket buffers (send " + std::to_string(send / 1024) +
         " KiB, receive " + std::to_string(receive / 1024) +
         " KiB). For high rates, raise the limits:\n"
         "  sudo sysctl -w net.core.rmem_max=268435456 net.core.wmem_max=268435456\n";
}

void warn_small_socket_buffers(const LaneSocket& socket, bool quiet) {
  if (quiet) return;
  const std::string text = small_socket_buffers_text(socket.sndbuf, socket.rcvbuf);
  if (!text.empty()) (void)stderr_write(text);
}

}  // namespace tarlume
