// Reads a transfer worker's standard error back: the six kinds of line the window
// follows a transfer by, and the loop that cuts the stream into lines and keeps the
// last unrecognised ones as the attempt's details.
//
//   tarlume-route: https+check          route "https", checking
//   tarlume-route: udp+https 3          route "udp" with 3 HTTPS lanes beside it
//   tarlume-step: compare 10 20         step; "tarlume-step: none" clears it
//   tarlume-reused: 42
//   tarlume-lanes: 8 history:1.2Gb/s
//   <24-character label> 42%   1.50 GiB   850 Mb/s  rtt   12 ms  loss  0.1%  0:42  (…)
//   tarlume: carrying on over HTTPS     a note, shown as the job's phase
//
// Every reader trims Unicode white space at both ends of its line first and compares
// its prefix byte for byte; numbers are digits with at most one leading "+".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json_fields.h"

namespace tarlume {

// "tarlume-route: <word>[+check]" or "tarlume-route: udp+https <count>".
struct RouteLine {
  std::string route;  // "udp", "tcp" or "https"
  bool checking = false;
  uint8_t https_beside = 0;  // lanes beside the fast route; 0 for the plain forms
  bool operator==(const RouteLine&) const = default;
};

// The step shown while a file is compared, reused, checked or settled.
struct Step {
  std::string kind;  // "server", "compare", "reuse", "check", "settle"
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const Step&) const = default;
};
// The stored "step" of a job ("kind", "done", "total"), written only; errors name
// "struct JobStep". Fails: the reader's texts. Thread: any.
void json_fields(json::Fields& f, Step& s);

// A step line: a step, or none for "tarlume-step: none".
struct StepLine {
  std::optional<Step> step;
  bool operator==(const StepLine&) const = default;
};

// "tarlume-reused: <bytes>".
struct ReusedLine {
  uint64_t bytes = 0;
  bool operator==(const ReusedLine&) const = default;
};

// "tarlume-lanes: <count>[ <source>]".
struct LanesLine {
  uint8_t lanes = 0;
  std::string source;  // may be empty
  bool operator==(const LanesLine&) const = default;
};

enum class WorkerPhase : uint8_t { Moving, Writing, Checking, Closing };

// One reading of the terminal progress line, live or final.
struct WorkerStatus {
  std::optional<double> elapsed;  // seconds of a final line; none on a live line or "--:--"
  uint64_t bytes = 0;             // the size shown
  double rate = 0;                // bits per second shown
  std::optional<uint8_t> check_percent;  // 0..100, while checking and shown
  bool finished = false;                 // the final line
  WorkerPhase phase = WorkerPhase::Moving;  // Moving on a final line
  bool operator==(const WorkerStatus&) const = default;
};

// A "tarlume: " sentence, cleaned for the window, with the line as it came (trimmed).
struct NoteLine {
  std::string sentence;
  std::string text;
  bool operator==(const NoteLine&) const = default;
};

// A line that no reader took, trimmed; it goes to the details only.
struct OtherLine {
  std::string text;
  bool operator==(const OtherLine&) const = default;
};

using WorkerLine = std::variant<RouteLine, StepLine, ReusedLine, WorkerStatus, LanesLine, NoteLine, OtherLine>;

// The readers. Each answers none for a line that is not of its kind.
// Fails: never. Thread: any.
std::optional<RouteLine> read_route_line(std::string_view line);
std::optional<StepLine> read_step_line(std::string_view line);
std::optional<uint64_t> read_reused_line(std::string_view line);
std::optional<LanesLine> read_lanes_line(std::string_view line);
std::optional<WorkerStatus> parse_worker_status_line(std::string_view line);
// The sentence without its parenthesised asides (a "Tarlume (…)" name keeps its own),
// white space collapsed, the first character in upper case; none for warnings.
std::optional<std::string> parse_worker_note(std::string_view line);

// The readers in the order the window asks them (route, step, reused, status before
// lanes, then note or other) for one line of UTF-8 text; none for a blank line.
// Fails: never. Thread: any.
std::optional<WorkerLine> read_worker_line(std::string_view text);

// Cuts a worker's standard error into lines: carriage return and line feed each end a
// line, a line keeps at most 65536 bytes (the rest until its end is dropped), empty
// lines are skipped, bytes that are not UTF-8 become U+FFFD, and a last fragment
// without an end is never given. Keeps the last 20 notes and other lines as details.
// One thread; holds one line buffer of at most 65536 bytes.
class WorkerLineReader {
 public:
  static constexpr size_t kMaxLineBytes = 65536;
  static constexpr size_t kMaxDetails = 20;

  using OnLine = std::function<void(const WorkerLine&)>;

  explicit WorkerLineReader(OnLine on_line) : on_line_(std::move(on_line)) {}

  // Takes the next bytes of the stream and gives every line they end to on_line.
  // Fails: never. Thread: the reader's.
  void feed(std::span<const char> bytes);

  // The unrecognised lines kept, oldest first. Fails: never. Thread: the reader's.
  const std::deque<std::string>& details() const { return details_; }
  // The details joined with "\n". Fails: never. Thread: the reader's.
  std::string details_text() const;

 private:
  void end_line();

  OnLine on_line_;
  std::string line_;
  std::deque<std::string> details_;
};

// Reads `fd` in chunks of at most 4096 bytes into `reader` until the end of the stream
// or a read error (interrupted reads are retried), which end the reading alike.
// Fails: never. Thread: the caller's; blocks until the stream ends.
void read_worker_lines(int fd, WorkerLineReader& reader);

}  // namespace tarlume
