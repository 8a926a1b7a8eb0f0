// The trace switch: lines that say what the engine does, on standard error, when the
// environment asks for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarlume {

// Whether TARLUME_DEBUG exists in the environment (any value, empty too); read once per
// process, concurrent first callers wait for one reading.
// Fails: never. Thread: any.
bool debug_enabled();

// Writes one trace line to standard error in one write, when tracing is on.
// Fails: never; a failed write is dropped. Thread: any.
void debug_line(std::string_view text);

// The trace line for a clock reading: "[" + seconds with 3 decimals right-aligned in 9
// characters + "] " + text + "\n". Milliseconds are truncated, not rounded.
// Fails: never. Thread: any.
std::string debug_line_text(uint64_t now_ns, std::string_view text);

}  // namespace tarlume
