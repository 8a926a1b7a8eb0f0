// Keeps the process-wide identity text that every UDP client hello carries under
// "client": set once, at start-up, then only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarlume {

// Sets the text; a second attempt keeps the first value and drops its copy. True when
// this call set it.
// Fails: never. Thread: any (concurrent callers: exactly one sets it).
bool hello_client_name_set(std::string text);

// The text, none while it is unset. The view stays valid for the life of the process.
// Fails: never. Thread: any.
std::optional<std::string_view> hello_client_name();

}  // namespace tarlume
