// Unicode white space (the White_Space property) at the ends of UTF-8 text, for texts
// that people paste or copy: tickets, hosts, failure texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarlume {

// Bytes of the white-space character that `text` begins with; 0 when it begins with
// anything else (including bytes that are not well-formed UTF-8).
// Fails: never. Thread: any.
size_t leading_unicode_space(std::string_view text);

// Bytes of the white-space character that `text` ends with; 0 when none.
// Fails: never. Thread: any.
size_t trailing_unicode_space(std::string_view text);

// `text` without the white-space characters at either end.
// Fails: never. Thread: any.
std::string_view trim_unicode_space(std::string_view text);

// `text` without ASCII white space (space, tab, CR, LF, FF, VT) at either end, for
// lines of configuration files.
// Fails: never. Thread: any.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace tarlume
