/*
 * Turns a route's text into a display name by its prefix.
 */
#include "engine/session/protocol_name.h"

#include <cstddef>

#include "base/unicode_case.h"
#include "base/unicode_space.h"

namespace tarlume {

std::string protocol_name(std::string_view route) {
  const std::string_view t = trim_unicode_space(route);
  if (starts_with_ascii_nocase(t, "udp")) return "Tarlume (UDP)";
  if (starts_with_ascii_nocase(t, "https")) return "HTTPS" + std::string(t.substr(5));
  if (starts_with_ascii_nocase(t, "ssh")) return "Tarlume protocol (" + std::string(t) + ")";
  // Case matters here: "TCP x2" gives "Tarlume (TCP) x2", but "tcp x2" falls through to the plain
  // name.
  if (t.starts_with("TCP")) return "Tarlume (TCP)" + std::string(t.substr(3));
  return "Tarlume (TCP)";
}

}  // namespace tarlume
