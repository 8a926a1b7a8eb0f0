/*
 * Percent-encodes a text byte by byte, so a multi-byte character becomes several escapes.
 */
#include "base/url_segment.h"

#include <algorithm>

namespace tarlume {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Takes an unsigned char so that the shift yields an index from 0 to 15: 0xE9 gives "%E9".
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

}  // namespace

std::string url_path_segment(std::string_view id) {
  // Decided over the whole id first: ".." becomes "%2E%2E", while "a.b" keeps its dot.
  const bool all_dots = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; });
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) && !all_dots) {
      out.push_back(ch);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace tarlume
