/*
 * Changes letter case in UTF-8 text in two ways. The Unicode functions work on code points:
 * decode_first reads one, the table or the C library maps it, and append_utf8 writes the result,
 * so the output can differ in length from the input. The ASCII functions work byte by byte, keep
 * the length and use no locale. A length of 0 from decode_first is its sign of failure, and the
 * callers here test it before they use the code point.
 */
#include "base/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tarlume {
namespace {

// One row of the table that upper_first searches by `cp`. `upper` ends at its NUL, which is how
// the append finds its length.
struct Expansion {
  char32_t cp;
  const char* upper;  // UTF-8
};

// Every character whose upper case is more than one character (Unicode 14's
// SpecialCasing without conditions), sorted; the single mappings come from the C
// library's UTF-8 locale.
constexpr Expansion kExpansions[] = {
    {0x00df, "\x53\x53"},
    {0x0149, "\xca\xbc\x4e"},
    {0x01f0, "\x4a\xcc\x8c"},
    {0x0390, "\xce\x99\xcc\x88\xcc\x81"},
    {0x03b0, "\xce\xa5\xcc\x88\xcc\x81"},
    {0x0587, "\xd4\xb5\xd5\x92"},
    {0x1e96, "\x48\xcc\xb1"},
    {0x1e97, "\x54\xcc\x88"},
    {0x1e98, "\x57\xcc\x8a"},
    {0x1e99, "\x59\xcc\x8a"},
    {0x1e9a, "\x41\xca\xbe"},
    {0x1f50, "\xce\xa5\xcc\x93"},
    {0x1f52, "\xce\xa5\xcc\x93\xcc\x80"},
    {0x1f54, "\xce\xa5\xcc\x93\xcc\x81"},
    {0x1f56, "\xce\xa5\xcc\x93\xcd\x82"},
    {0x1f80, "\xe1\xbc\x88\xce\x99"},
    {0x1f81, "\xe1\xbc\x89\xce\x99"},
    {0x1f82, "\xe1\xbc\x8a\xce\x99"},
    {0x1f83, "\xe1\xbc\x8b\xce\x99"},
    {0x1f84, "\xe1\xbc\x8c\xce\x99"},
    {0x1f85, "\xe1\xbc\x8d\xce\x99"},
    {0x1f86, "\xe1\xbc\x8e\xce\x99"},
    {0x1f87, "\xe1\xbc\x8f\xce\x99"},
    {0x1f88, "\xe1\xbc\x88\xce\x99"},
    {0x1f89, "\xe1\xbc\x89\xce\x99"},
    {0x1f8a, "\xe1\xbc\x8a\xce\x99"},
    {0x1f8b, "\xe1\xbc\x8b\xce\x99"},
    {0x1f8c, "\xe1\xbc\x8c\xce\x99"},
    {0x1f8d, "\xe1\xbc\x8d\xce\x99"},
    {0x1f8e, "\xe1\xbc\x8e\xce\x99"},
    {0x1f8f, "\xe1\xbc\x8f\xce\x99"},
    {0x1f90, "\xe1\xbc\xa8\xce\x99"},
    {0x1f91, "\xe1\xbc\xa9\xce\x99"},
    {0x1f92, "\xe1\xbc\xaa\xce\x99"},
    {0x1f93, "\xe1\xbc\xab\xce\x99"},
    {0x1f94, "\xe1\xbc\xac\xce\x99"},
    {0x1f95, "\xe1\xbc\xad\xce\x99"},
    {0x1f96, "\xe1\xbc\xae\xce\x99"},
    {0x1f97, "\xe1\xbc\xaf\xce\x99"},
    {0x1f98, "\xe1\xbc\xa8\xce\x99"},
    {0x1f99, "\xe1\xbc\xa9\xce\x99"},
    {0x1f9a, "\xe1\xbc\xaa\xce\x99"},
    {0x1f9b, "\xe1\xbc\xab\xce\x99"},
    {0x1f9c, "\xe1\xbc\xac\xce\x99"},
    {0x1f9d, "\xe1\xbc\xad\xce\x99"},
    {0x1f9e, "\xe1\xbc\xae\xce\x99"},
    {0x1f9f, "\xe1\xbc\xaf\xce\x99"},
    {0x1fa0, "\xe1\xbd\xa8\xce\x99"},
    {0x1fa1, "\xe1\xbd\xa9\xce\x99"},
    {0x1fa2, "\xe1\xbd\xaa\xce\x99"},
    {0x1fa3, "\xe1\xbd\xab\xce\x99"},
    {0x1fa4, "\xe1\xbd\xac\xce\x99"},
    {0x1fa5, "\xe1\xbd\xad\xce\x99"},
    {0x1fa6, "\xe1\xbd\xae\xce\x99"},
    {0x1fa7, "\xe1\xbd\xaf\xce\x99"},
    {0x1fa8, "\xe1\xbd\xa8\xce\x99"},
    {0x1fa9, "\xe1\xbd\xa9\xce\x99"},
    {0x1faa, "\xe1\xbd\xaa\xce\x99"},
    {0x1fab, "\xe1\xbd\xab\xce\x99"},
    {0x1fac, "\xe1\xbd\xac\xce\x99"},
    {0x1fad, "\xe1\xbd\xad\xce\x99"},
    {0x1fae, "\xe1\xbd\xae\xce\x99"},
    {0x1faf, "\xe1\xbd\xaf\xce\x99"},
    {0x1fb2, "\xe1\xbe\xba\xce\x99"},
    {0x1fb3, "\xce\x91\xce\x99"},
    {0x1fb4, "\xce\x86\xce\x99"},
    {0x1fb6, "\xce\x91\xcd\x82"},
    {0x1fb7, "\xce\x91\xcd\x82\xce\x99"},
    {0x1fbc, "\xce\x91\xce\x99"},
    {0x1fc2, "\xe1\xbf\x8a\xce\x99"},
    {0x1fc3, "\xce\x97\xce\x99"},
    {0x1fc4, "\xce\x89\xce\x99"},
    {0x1fc6, "\xce\x97\xcd\x82"},
    {0x1fc7, "\xce\x97\xcd\x82\xce\x99"},
    {0x1fcc, "\xce\x97\xce\x99"},
    {0x1fd2, "\xce\x99\xcc\x88\xcc\x80"},
    {0x1fd3, "\xce\x99\xcc\x88\xcc\x81"},
    {0x1fd6, "\xce\x99\xcd\x82"},
    {0x1fd7, "\xce\x99\xcc\x88\xcd\x82"},
    {0x1fe2, "\xce\xa5\xcc\x88\xcc\x80"},
    {0x1fe3, "\xce\xa5\xcc\x88\xcc\x81"},
    {0x1fe4, "\xce\xa1\xcc\x93"},
    {0x1fe6, "\xce\xa5\xcd\x82"},
    {0x1fe7, "\xce\xa5\xcc\x88\xcd\x82"},
    {0x1ff2, "\xe1\xbf\xba\xce\x99"},
    {0x1ff3, "\xce\xa9\xce\x99"},
    {0x1ff4, "\xce\x8f\xce\x99"},
    {0x1ff6, "\xce\xa9\xcd\x82"},
    {0x1ff7, "\xce\xa9\xcd\x82\xce\x99"},
    {0x1ffc, "\xce\xa9\xce\x99"},
    {0xfb00, "\x46\x46"},
    {0xfb01, "\x46\x49"},
    {0xfb02, "\x46\x4c"},
    {0xfb03, "\x46\x46\x49"},
    {0xfb04, "\x46\x46\x4c"},
    {0xfb05, "\x53\x54"},
    {0xfb06, "\x53\x54"},
    {0xfb13, "\xd5\x84\xd5\x86"},
    {0xfb14, "\xd5\x84\xd4\xb5"},
    {0xfb15, "\xd5\x84\xd4\xbb"},
    {0xfb16, "\xd5\x8e\xd5\x86"},
    {0xfb17, "\xd5\x84\xd4\xbd"},
};

}  // namespace

// The lead byte fixes the length, its own payload bits and the smallest code point that length may
// carry; each later byte then adds six bits. C3 A9 gives 3, then 3 << 6 | 0x29 = U+00E9.
DecodedChar decode_first(std::string_view s) {
  if (s.empty()) return {};
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) return {lead, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    len = 2, cp = lead & 0x1fu, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3, cp = lead & 0x0fu, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 to FF cannot begin a character.
    return {};
  }
  // Must come before the loop, which reads up to index len - 1 without a check of its own.
  if (s.size() < len) return {};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {};
    cp = cp << 6 | (b(i) & 0x3fu);
  }
  // These can be judged only on the finished value: C0 AF has the right bit pattern but gives
  // 0x2F, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return {};
  return {cp, len};
}

namespace {

// The reverse of decode_first, with no check of its own: the caller must pass a code point that
// may be encoded. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

char32_t simple_upper(char32_t cp) {
  // ASCII is settled here, so it needs no locale and still works when none could be made.
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp;
  // Made once and kept for the life of the process; the "C" locale maps ASCII only.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // Without the locale, characters beyond ASCII stay as they are instead of failing the call.
  if (utf8 == locale_t{}) return cp;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), utf8));
}

// The counterpart of simple_upper, with the same ASCII shortcut and the same fallback. It gives
// one code point for one, so unicode_lower handles U+0130 before calling it.
char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return cp;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
}

// Bytes of multi-byte UTF-8 characters are 0x80 or above and fall outside the range whether char
// is signed or not, so they pass through unchanged.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string upper_first(std::string_view text) {
  const DecodedChar first = decode_first(text);
  if (first.len == 0) return std::string(text);
  std::string out;
  // Four spare bytes cover the largest growth: U+0390 takes 2 bytes and its upper case takes 6.
  out.reserve(text.size() + 4);
  // The binary search relies on the table being sorted by `cp`. It returns the first row not below
  // the character, which may be a different one: U+00E9 lands on U+0149, so equality is tested
  // before the row is used.
  const auto* hit = std::lower_bound(std::begin(kExpansions), std::end(kExpansions), first.cp,
                                     [](const Expansion& e, char32_t cp) { return e.cp < cp; });
  if (hit != std::end(kExpansions) && hit->cp == first.cp) {
    out += hit->upper;
  } else {
    append_utf8(out, simple_upper(first.cp));
  }
  out.append(text.substr(first.len));
  return out;
}

// Consumes the text from the front, one character or one malformed byte per turn, so every turn
// shortens it and the loop ends.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedChar d = decode_first(text);
    if (d.len == 0) {
      // Only one byte is skipped, so decoding resumes at the very next one: FF followed by "A"
      // gives FF followed by "a".
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    if (d.cp == 0x0130) {
      out += "i\xcc\x87";
    } else {
      append_utf8(out, simple_lower(d.cp));
    }
    // Advances by the length read, not the length written; U+0130 takes 2 bytes here but puts 3 in
    // the output.
    text.remove_prefix(d.len);
  }
  return out;
}

// Only the bytes of `text` are lowered, so a capital in `lower_prefix` can never match. An empty
// prefix matches every text.
bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower_char(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

// Both sides are lowered, so unlike in the prefix test neither argument has to be in lower case
// already.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace tarlume
