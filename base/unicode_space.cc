/*
 * Recognizes one white-space character at the front of a text by its UTF-8 bytes, and builds the
 * rest on that: the end is tested by running the same check on short suffixes, and trimming
 * repeats both until they return 0.
 */
#include "base/unicode_space.h"

#include <cstdint>

namespace tarlume {
namespace {

bool continuation(uint8_t b) { return (b & 0xc0) == 0x80; }

}  // namespace

size_t leading_unicode_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d)) return 1;
  // U+0085 and U+00A0.
  if (text.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  // The rest lie between U+1680 and U+3000, all three bytes long.
  if (text.size() >= 3 && (b(0) & 0xf0) == 0xe0 && continuation(b(1)) && continuation(b(2))) {
    // E3 80 80 gives 3 << 12 = U+3000.
    const uint32_t cp = (b(0) & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202f || cp == 0x205f || cp == 0x3000)
      return 3;
  }
  return 0;
}

// The match must fill the whole suffix. For "a" followed by C2 A0, the lone A0 is no space, but
// the two bytes together are, so the result is 2.
size_t trailing_unicode_space(std::string_view text) {
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (leading_unicode_space(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (const size_t n = leading_unicode_space(text)) text.remove_prefix(n);
  while (const size_t n = trailing_unicode_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_ascii_space(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tarlume
