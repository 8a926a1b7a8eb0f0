/*
 * Escapes text byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" is
 * C3 A9 and gives "%C3%A9".
 */
#include "base/form_urlencode.h"

#include <cstdint>

namespace tarlume {

void append_form_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Testing `out` is enough to find the first pair: each pair adds at least its "=", even when
    // key and value are empty.
    if (!out.empty()) out.push_back('&');
    append_form_escaped(out, key);
    out.push_back('=');
    append_form_escaped(out, value);
  }
  return out;
}

}  // namespace tarlume
