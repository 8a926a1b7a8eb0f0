#include "base/stderr_write.h"

#include <unistd.h>

#include <cerrno>

namespace tarlume {

std::mutex& stderr_mutex() {
  // Never destroyed: threads still running at exit may write a last line.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

namespace {

// Under the lock: the last text left its line open (a progress line redrawn in place
// with carriage returns), so a text that is not its next redraw starts a line first.
bool line_open = false;

bool write_all_of(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool stderr_write_locked(std::string_view text) {
  if (text.empty()) return true;
  // A note glued to the open line would be read as part of it, and lost.
  if (line_open && text.front() != '\r') (void)write_all_of("\n");
  line_open = text.back() != '\n';
  return write_all_of(text);
}

bool stderr_write(std::string_view text) {
  const std::lock_guard lock(stderr_mutex());
  return stderr_write_locked(text);
}

}  // namespace tarlume
