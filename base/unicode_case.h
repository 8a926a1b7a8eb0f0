// Upper case of one character of UTF-8 text, with the full mappings in which one
// character becomes several ("ß" → "SS"), for sentences shown to people.
#pragma once

#include <string>
#include <string_view>

namespace tarlume {

// `text` with its first character in upper case (all the characters of a mapping that
// gives several). Text that does not begin with well-formed UTF-8 is returned unchanged.
// Fails: never. Thread: any.
std::string upper_first(std::string_view text);

}  // namespace tarlume
