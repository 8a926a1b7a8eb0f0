#include "base/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarlume {

void fatal(std::string_view message) {
  std::string line = "tarlume: fatal: ";
  line += message;
  line += '\n';
  // One write so the line is not interleaved with other threads' output.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace tarlume
