// Letter case of text: the upper case of one character of UTF-8 text, with the full
// mappings in which one character becomes several ("ß" → "SS"), for sentences shown to
// people; the full lower case of a text, for orders people read; and prefixes compared
// without regard to ASCII case, for words of protocols.
// Also the one decoder of a UTF-8 character that the layers read code points with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarlume {

// One character read from the front of UTF-8 text.
struct DecodedChar {
  char32_t cp = 0;
  size_t len = 0;  // bytes it takes; 0: empty text, or not a well-formed sequence
};

// The first character of `text`: overlong forms, surrogates, code points above
// U+10FFFF and cut sequences are not well formed (length 0).
// Fails: never. Thread: any.
DecodedChar decode_first(std::string_view text);

// `text` with its first character in upper case (all the characters of a mapping that
// gives several). Text that does not begin with well-formed UTF-8 is returned unchanged.
// Fails: never. Thread: any.
std::string upper_first(std::string_view text);

// `text` in lower case, every character mapped (U+0130 to "i" and U+0307, the one
// character whose lower case is two); bytes that are not well-formed UTF-8 are kept.
// Fails: never. Thread: any.
std::string unicode_lower(std::string_view text);

// Whether `text` begins with `lower_prefix` (ASCII lower case) when its ASCII capitals
// are taken as small letters; other bytes compare as they are.
// Fails: never. Thread: any.
bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix);

// `text` with its ASCII capitals made small; other bytes unchanged (host names).
// Fails: never. Thread: any.
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` have the same length and bytes once the ASCII capitals of both are
// taken as small letters. Fails: never. Thread: any.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace tarlume
