// Ends the process on an internal failure that no input can cause.
#pragma once

#include <string_view>

namespace tarlume {

// Writes "tarlume: fatal: " and the message to standard error, then aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tarlume
