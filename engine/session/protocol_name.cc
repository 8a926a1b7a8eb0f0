#include "engine/session/protocol_name.h"

#include <cstdint>

#include "base/stderr_write.h"
#include "base/white_space.h"

namespace tarlume {
namespace {

// Below this either way the kernel drops datagrams at high rates before a lane reads them.
constexpr uint64_t kSmallBuffer = 8 * 1024 * 1024;

bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string protocol_name(std::string_view route) {
  const std::string_view t = trim_white_space(route);
  if (starts_with_ascii_nocase(t, "udp")) return "Tarlume (UDP)";
  if (starts_with_ascii_nocase(t, "https")) return "HTTPS" + std::string(t.substr(5));
  if (starts_with_ascii_nocase(t, "ssh")) return "Tarlume protocol (" + std::string(t) + ")";
  if (t.starts_with("TCP")) return "Tarlume (TCP)" + std::string(t.substr(3));
  return "Tarlume (TCP)";
}

std::string small_socket_buffers_text(int64_t sndbuf, int64_t rcvbuf) {
  // Unsigned, so that 0 (the size could not be read) counts as small.
  const auto send = static_cast<uint64_t>(sndbuf);
  const auto receive = static_cast<uint64_t>(rcvbuf);
  if (send >= kSmallBuffer && receive >= kSmallBuffer) return {};
  return "tarlume: warning: small UDP socket buffers (send " + std::to_string(send / 1024) +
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
