/*
 * Builds the remote command line from a start request in three steps: the members become JSON
 * text, the text becomes hexadecimal, and the hexadecimal becomes the last word of the serve
 * command. The relay command needs no request, only a port number.
 */
#include "engine/ssh/boot_request.h"

#include <span>

#include "base/fatal.h"
#include "base/json_write.h"
#include "proto/hex.h"

namespace tarlume {

std::string boot_request_text(const BootRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("v", 1)
      .field("op", request.mode)
      .field("path", request.path)
      .field("extra", request.extra)
      .field("sink", request.sink)
      .field("port", request.port);
  // Inside an object the settings cannot fail; a failure here is a broken writer.
  if (!request.xfer.write(w).ok()) fatal("writing the boot request's settings");
  // The writer appends to `out` through its reference, so the closing brace must be written before
  // the text is returned.
  w.end_object();
  return out;
}

std::string boot_request_hex(const BootRequest& request) {
  const std::string text = boot_request_text(request);
  // Hex digits hold no quotes, blanks or shell characters, so a path with a space reaches the
  // remote program as one word. A text starting {"v":1 comes out as 7b2276223a31.
  return hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string serve_command(std::string_view remote_path, const BootRequest& request) {
  return std::string(remote_path) + " serve " + boot_request_hex(request);
}

std::string relay_command(std::string_view remote_path, uint16_t tcp_port) {
  return std::string(remote_path) + " relay " + std::to_string(tcp_port);
}

}  // namespace tarlume
