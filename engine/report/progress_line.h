// The one line a transfer keeps up to date on standard error: name, percent, bytes,
// rate, round trip, loss, time left and a note of the phase. It is redrawn in place
// (carriage return, no newline) at most once a second unless its note changes, and
// ended by a "100%" line with a newline. The window application parses these lines,
// so their layout is fixed to the character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarlume {

// Widest name shown; a longer one keeps its first 23 characters and "…".
inline constexpr size_t kProgressLabelChars = 24;

enum class CheckEstimate : uint8_t { None, Started, Sampled };

// One transfer's line, owned by the thread that draws it.
struct ProgressLine {
  bool enabled = false;  // false: nothing is ever written
  bool total_known = false;
  uint64_t total = 0;
  std::string label;
  uint64_t started_ns = 0;
  uint64_t sample_ns = 0;
  uint64_t sample_done = 0;
  bool has_sample = false;
  double avg_rate = 0;  // bytes per second, smoothed
  std::string last_tail;
  CheckEstimate check_state = CheckEstimate::None;
  uint64_t check_started_ns = 0;
  uint64_t check_sample_ns = 0;
  uint64_t check_sample_pct = 0;
  bool drawn = false;  // a redrawn line is on the terminal
};

// A new line started at `now_ns`; control characters of the name show as U+FFFD.
// Fails: never. Thread: any.
ProgressLine start_progress_line(bool enabled, std::string_view name, bool total_known,
                                 uint64_t total, uint64_t now_ns);

// The text a draw at `now_ns` writes, or empty when the line is not to be drawn now
// (disabled, or unchanged within a second); updates the line's samples as a draw does.
// `done` bytes done, `rtt_ns` 0 when unknown, `lost`/`sent` the loss counts, `pace` the
// sending limit in bytes per second (0: none), `tail` the phase note (may be empty).
// The time figure is the time left at the smoothed rate; "--:--" while bytes remain
// and nothing moved since the last draw; the time since the start before any rate.
// Fails: never. Thread: the line's.
std::string progress_line_text(ProgressLine& line, uint64_t now_ns, uint64_t done, uint64_t rtt_ns,
                               uint64_t lost, uint64_t sent, double pace, std::string_view tail);

// Draws the line: progress_line_text, written in one write under the standard-error
// lock. Fails: never; a refused write is dropped. Thread: the line's.
void render_progress_line(ProgressLine& line, uint64_t now_ns, uint64_t done, uint64_t rtt_ns,
                          uint64_t lost, uint64_t sent, double pace, std::string_view tail);

// The final line for `bytes` at `now_ns` ("100%", the average rate of `moved` bytes,
// the elapsed time, a newline); empty when disabled. Bytes that were already there
// (resumed, reused) are in `bytes` but not in `moved`, so they do not swell the rate.
// Fails: never. Thread: the line's.
std::string progress_final_text(ProgressLine& line, uint64_t now_ns, uint64_t bytes, uint64_t moved);
inline std::string progress_final_text(ProgressLine& line, uint64_t now_ns, uint64_t bytes) {
  return progress_final_text(line, now_ns, bytes, bytes);
}

// Writes the final line. Fails: never. Thread: the line's.
void finish_progress_line(ProgressLine& line, uint64_t now_ns, uint64_t bytes, uint64_t moved);
inline void finish_progress_line(ProgressLine& line, uint64_t now_ns, uint64_t bytes) {
  finish_progress_line(line, now_ns, bytes, bytes);
}

// "1023 B", "1.0 KiB", "1.5 MiB", "1.00 GiB", "1.00 TiB". Fails: never. Thread: any.
std::string format_size(uint64_t bytes);
// Bytes per second as bits: "1.00 Gb/s", "12.5 Mb/s", "1000 kb/s", "0 b/s".
// Fails: never. Thread: any.
std::string format_bit_rate(double bytes_per_second);
// "00:59", "1:00:00"; "--:--" for a negative, infinite or not-a-number value.
// Fails: never. Thread: any.
std::string format_duration(double seconds);

}  // namespace tarlume
