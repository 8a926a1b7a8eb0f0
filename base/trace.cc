/*
 * Joins a clock reading and a text into one line, then writes it with a single call; the formatter
 * takes the time as an argument, so its result depends on nothing else.
 */
#include "base/trace.h"


#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/stderr_write.h"

namespace tarlume {

bool debug_enabled() {
  // A static's initialiser runs once; concurrent first callers wait for it.
  static const bool on = std::getenv("TARLUME_DEBUG") != nullptr;
  return on;
}

std::string debug_line_text(uint64_t now_ns, std::string_view text) {
  // 1234567890 ns gives 1234 ms, printed as "1.234" after four padding spaces.
  const uint64_t ms = now_ns / 1000000;
  char number[32];
  std::snprintf(number, sizeof number, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  // The largest reading needs 15 characters, so neither buffer truncates.
  char prefix[48];
  const int n = std::snprintf(prefix, sizeof prefix, "[%9s] ", number);
  std::string line;
  line.reserve(static_cast<size_t>(n) + text.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(text);
  line.push_back('\n');
  return line;
}

void debug_line(std::string_view text) {
  if (!debug_enabled()) return;
  const std::string line = debug_line_text(clock_now_ns(), text);
  (void)stderr_write(line);
}

}  // namespace tarlume
