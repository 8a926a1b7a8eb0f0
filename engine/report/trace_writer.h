// A buffered writer of the trace log a transfer's settings name: lines are gathered
// in memory and written in large pieces, so the send loop never waits on the disk for
// a line. Write failures are ignored: a trace must never end a transfer.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

class TraceWriter {
 public:
  static constexpr size_t kFlushBytes = 65536;

  // Creates or truncates the file at `path`.
  // Fails: "cannot open the trace log <path>" (cause: system error). Thread: any.
  static Result<TraceWriter> open(const std::string& path);

  explicit TraceWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  TraceWriter(TraceWriter&&) = default;
  TraceWriter& operator=(TraceWriter&&) = default;
  // Writes what is buffered.
  ~TraceWriter();

  // Buffers `text`; writes the buffer once it holds 64 KiB.
  // Fails: never. Thread: one at a time.
  void write(std::string_view text);
  // Writes what is buffered. Fails: never. Thread: one at a time.
  void flush();

 private:
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace tarlume
