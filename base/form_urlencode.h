// Query strings and form bodies in application/x-www-form-urlencoded as the WHATWG URL
// Standard writes them: ASCII letters, digits and "*-._" as they are, a space as "+",
// every other byte of the UTF-8 text as "%XX" (upper-case hexadecimal).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarlume {

// Appends `text` escaped. Fails: never. Thread: any.
void append_form_escaped(std::string& out, std::string_view text);

// "k1=v1&k2=v2", the pairs in the order given. Fails: never. Thread: any.
std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace tarlume
