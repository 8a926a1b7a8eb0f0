/*
 * Builds the whole line first so that it goes out in one stderr_write call, and aborts whatever
 * that call returns.
 */
#include "base/fatal.h"


#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/stderr_write.h"

namespace tarlume {

void fatal(std::string_view message) {
  std::string line = "tarlume: fatal: ";
  line += message;
  line += '\n';
  (void)stderr_write(line);
  std::abort();
}

}  // namespace tarlume
