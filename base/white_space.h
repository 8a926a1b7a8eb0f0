// Unicode white space in UTF-8 text, as Rust's char::is_whitespace and str::trim see
// it, for the texts people type or programs print (rate texts, route labels).
#pragma once

#include <cstddef>
#include <string_view>

namespace tarlume {

// The length in bytes of the White_Space character that starts at `s[i]`, 0 when none
// starts there. Fails: never. Thread: any.
size_t white_space_at(std::string_view s, size_t i);

// `s` without the white space at its start and end (a view into `s`).
// Fails: never. Thread: any.
std::string_view trim_white_space(std::string_view s);

}  // namespace tarlume
