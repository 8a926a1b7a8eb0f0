/*
 * Text gathers in one string and reaches the file at the size threshold, on an explicit flush or
 * at destruction.
 */
#include "engine/report/trace_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarlume {

Result<TraceWriter> TraceWriter::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Error::last_os().context("cannot open the trace log " + path);
  return TraceWriter(std::move(fd));
}

TraceWriter::~TraceWriter() { flush(); }

void TraceWriter::write(std::string_view text) {
  buffer_.append(text);
  // Checked after the append, so a text is never split: 65,530 bytes held plus 100 go out as
  // 65,630.
  if (buffer_.size() >= kFlushBytes) flush();
}

void TraceWriter::flush() {
  if (!fd_ || buffer_.empty()) return;
  size_t at = 0;
  while (at < buffer_.size()) {
    const ssize_t n = ::write(fd_.get(), buffer_.data() + at, buffer_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a trace never ends a transfer: the rest is dropped
    at += static_cast<size_t>(n);
  }
  // Also reached after a failed write, which keeps the buffer from growing without bound.
  buffer_.clear();
}

}  // namespace tarlume
