#include "base/white_space.h"

#include <cstdint>

namespace tarlume {

size_t white_space_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) -> uint8_t {
    return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0;
  };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const uint8_t t = b(2);
    // U+2000..200A, U+2028, U+2029, U+202F
    if (t <= 0x8A || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The end is trimmed by trying each length of a white space character before it; a lead
// byte is never a continuation byte, so a match cannot start inside another character.
std::string_view trim_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = white_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (white_space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace tarlume
