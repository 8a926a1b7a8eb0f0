/*
 * Builds the one-line transfer display and its closing summary, and writes them to stderr. Callers
 * create a ProgressLine, pass it to each update and finish with it; it holds the last sample, the
 * smoothed rate and the state of the check estimate, so an update changes what later ones show.
 * Updates that come too early give an empty text, which is not written. The text functions take
 * the time as an argument, and the format functions turn sizes, rates and durations into short
 * figures.
 */
#include "engine/report/progress_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/path_text.h"
#include "base/stderr_write.h"

namespace tarlume {

namespace {

constexpr uint64_t kSecondNs = 1'000'000'000;

// Stops at zero instead of wrapping when the second value is the larger. Byte counts go through it
// too, so a count that falls reads as no progress.
uint64_t since(uint64_t now_ns, uint64_t then_ns) {
  return now_ns > then_ns ? now_ns - then_ns : 0;
}

double seconds_since(uint64_t now_ns, uint64_t then_ns) {
  return static_cast<double>(since(now_ns, then_ns)) / 1e9;
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx; counting the others counts
// characters.
bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Characters (Unicode scalar values) of a UTF-8 text.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// printf into a buffer that holds even the widest double in fixed notation.
template <class... Args>
void append_printf(std::string& out, const char* format, Args... args) {
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  // snprintf gives the length it wanted, not what it stored, so the length is capped at the buffer
  // less its terminator.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Width is counted in bytes, which equals columns only for plain ASCII such as the formatted sizes
// and rates; labels go through append_label instead.
void append_padded_left(std::string& out, const std::string& text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

void append_label(std::string& out, const std::string& label) {
  out += label;
  const size_t chars = char_count(label);
  if (chars < kProgressLabelChars) out.append(kProgressLabelChars - chars, ' ');
}

// The percent the checking note ends with, "... 42%)": the word before "%)" after the
// last space, digits with an optional "+".
std::optional<uint64_t> check_percent(std::string_view tail) {
  if (!tail.ends_with("%)")) return std::nullopt;
  std::string_view word = tail.substr(0, tail.size() - 2);
  const size_t space = word.rfind(' ');
  if (space != std::string_view::npos) word.remove_prefix(space + 1);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word[0] < '0' || word[0] > '9') return std::nullopt;
  uint64_t p = 0;
  const auto res = std::from_chars(word.data(), word.data() + word.size(), p);
  // Rejects numbers that overflow and words with anything after the digits, such as "4x".
  if (res.ec != std::errc() || res.ptr != word.data() + word.size()) return std::nullopt;
  return p;
}

// The time figure while the receiver checks the file: time left once two percents are
// known, else the time the check has taken.
double check_time(ProgressLine& line, uint64_t now_ns, std::string_view tail) {
  if (line.check_state == CheckEstimate::None) {
    line.check_state = CheckEstimate::Started;
    line.check_started_ns = now_ns;
  }
  const double taken = seconds_since(now_ns, line.check_started_ns);
  const std::optional<uint64_t> p = check_percent(tail);
  if (!p || *p > 100) return taken;
  // The first percent only becomes the reference point; an estimate needs a second, higher one.
  // The reference is kept for the whole check, so the estimate averages over all of it since then.
  if (line.check_state != CheckEstimate::Sampled) {
    line.check_state = CheckEstimate::Sampled;
    line.check_sample_ns = now_ns;
    line.check_sample_pct = *p;
    return taken;
  }
  if (now_ns > line.check_sample_ns && *p > line.check_sample_pct) {
    // With 10% at the reference and 20% five seconds later, a percent takes 0.5 s and the
    // remaining 80 give 40 s.
    const double per_pct = seconds_since(now_ns, line.check_sample_ns) /
                           static_cast<double>(*p - line.check_sample_pct);
    return static_cast<double>(100 - *p) * per_pct;
  }
  return taken;
}

}  // namespace

ProgressLine start_progress_line(bool enabled, std::string_view given_name, bool total_known,
                                 uint64_t total, uint64_t now_ns) {
  // The name comes from the other side or a ticket: a line break in it would end the
  // progress line and start one the window reads as its own.
  const std::string safe = line_safe_text(given_name);
  const std::string_view name = safe;
  ProgressLine line;
  line.enabled = enabled;
  line.total_known = total_known;
  line.total = total;
  if (char_count(name) <= kProgressLabelChars) {
    line.label = std::string(name);
  } else {
    size_t end = 0;
    // Steps over whole characters, so that the cut does not split a UTF-8 sequence. One place is
    // left for the ellipsis, which brings the label to exactly the full width.
    for (size_t chars = 0; chars < kProgressLabelChars - 1; ++chars) {
      ++end;
      while (end < name.size() && is_continuation(name[end])) ++end;
    }
    line.label = std::string(name.substr(0, end)) + "\u2026";
  }
  line.started_ns = now_ns;
  line.sample_ns = now_ns;
  return line;
}

std::string progress_line_text(ProgressLine& line, uint64_t now_ns, uint64_t done, uint64_t rtt_ns,
                               uint64_t lost, uint64_t sent, double pace, std::string_view tail) {
  if (!line.enabled) return {};
  const bool same_tail = tail == line.last_tail;
  const uint64_t since_sample = since(now_ns, line.sample_ns);
  // An unchanged tail is redrawn at most once a second, while a changed one is shown immediately.
  if (same_tail && since_sample < kSecondNs) return {};

  const double dt = static_cast<double>(since_sample) / 1e9;
  // The first sample has nothing to compare with, so its rate stays zero without counting as a
  // standstill.
  const bool measured = dt > 0 && line.has_sample;
  double rate = 0;
  if (measured) rate = static_cast<double>(since(done, line.sample_done)) / dt;
  // An unchanged tail has waited a full second by now, so a sample always spans at least half a
  // second. A tail that changes sooner is drawn with the rate so far, but the old sample stays and
  // the next interval grows longer.
  if (same_tail || dt >= 0.5) {
    // The first nonzero rate is taken as it is; after that an average of 100 and a new rate of 200
    // give 130.
    line.avg_rate = line.avg_rate == 0 ? rate : 0.3 * rate + 0.7 * line.avg_rate;
    line.sample_ns = now_ns;
    line.sample_done = done;
    line.has_sample = true;
  }
  line.last_tail.assign(tail);

  double time_figure = 0;
  if (tail.find("checking the file") != std::string_view::npos) {
    time_figure = check_time(line, now_ns, tail);
  } else {
    // Leaving the check forgets its reference point, so a later check starts its estimate afresh.
    line.check_state = CheckEstimate::None;
    if (line.total_known && measured && rate == 0 && done < line.total) {
      // Nothing is moving: the smoothed rate only decays, and a time left from it
      // would climb without bound.
      time_figure = -1;
    } else if (line.total_known && line.avg_rate > 0) {
      time_figure = static_cast<double>(since(line.total, done)) / line.avg_rate;
    } else {
      time_figure = seconds_since(now_ns, line.started_ns);
    }
  }
  const double loss = sent == 0 ? 0 : 100.0 * static_cast<double>(lost) / static_cast<double>(sent);

  std::string out;
  out.reserve(128 + line.label.size() + tail.size());
  out += '\r';
  append_label(out, line.label);
  out += ' ';
  if (line.total_known && line.total > 0) {
    const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(line.total);
    append_printf(out, "%3.0f%%", percent);
  } else {
    // Four blanks, as wide as the percent figure, keep the columns in place. A known total of zero
    // comes here too, which avoids dividing by it.
    out += "    ";
  }
  out += ' ';
  append_padded_left(out, format_size(done), 10);
  out += "  ";
  append_padded_left(out, format_bit_rate(rate), 11);
  out += "  rtt ";
  append_printf(out, "%4.0f", static_cast<double>(rtt_ns) / 1e6);
  out += " ms  loss ";
  append_printf(out, "%4.1f", loss);
  out += "%  ";
  out += format_duration(time_figure);
  if (!tail.empty()) {
    out += "  ";
    out += tail;
  } else if (pace > 0) {
    out += "  (pace ";
    out += format_bit_rate(pace);
    out += ')';
  }
  // Blanks cover what a longer previous line left behind, since the carriage return moves the
  // cursor without erasing.
  out.append(10, ' ');
  line.drawn = true;
  return out;
}

void render_progress_line(ProgressLine& line, uint64_t now_ns, uint64_t done, uint64_t rtt_ns,
                          uint64_t lost, uint64_t sent, double pace, std::string_view tail) {
  const std::string text = progress_line_text(line, now_ns, done, rtt_ns, lost, sent, pace, tail);
  if (!text.empty()) (void)stderr_write(text);
}

// The size shown is `bytes`, but the average comes from `moved` over the whole time since the
// start; the two can differ. No elapsed time gives a rate of zero.
std::string progress_final_text(ProgressLine& line, uint64_t now_ns, uint64_t bytes, uint64_t moved) {
  if (!line.enabled) return {};
  const double elapsed = seconds_since(now_ns, line.started_ns);
  const double average = elapsed > 0 ? static_cast<double>(moved) / elapsed : 0;
  std::string out;
  out.reserve(128 + line.label.size());
  out += '\r';
  append_label(out, line.label);
  out += " 100% ";
  append_padded_left(out, format_size(bytes), 10);
  out += "  ";
  append_padded_left(out, format_bit_rate(average), 11);
  out += "  in ";
  out += format_duration(elapsed);
  out.append(50, ' ');
  out += '\n';
  line.drawn = false;
  return out;
}

void finish_progress_line(ProgressLine& line, uint64_t now_ns, uint64_t bytes, uint64_t moved) {
  const std::string text = progress_final_text(line, now_ns, bytes, moved);
  if (!text.empty()) (void)stderr_write(text);
}

// Units are powers of 1024, so 1536 reads "1.5 KiB". The unit is chosen before rounding: 1048575
// bytes read "1024.0 KiB".
std::string format_size(uint64_t bytes) {
  std::string out;
  const auto n = static_cast<double>(bytes);
  if (bytes < 1024) {
    append_printf(out, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (uint64_t{1} << 20)) {
    append_printf(out, "%.1f KiB", n / 1024.0);
  } else if (bytes < (uint64_t{1} << 30)) {
    append_printf(out, "%.1f MiB", n / 1048576.0);
  } else if (bytes < (uint64_t{1} << 40)) {
    append_printf(out, "%.2f GiB", n / 1073741824.0);
  } else {
    append_printf(out, "%.2f TiB", n / 1099511627776.0);
  }
  return out;
}

// Takes bytes but shows bits, in powers of 1000 unlike format_size: 125000 bytes per second read
// "1.0 Mb/s".
std::string format_bit_rate(double bytes_per_second) {
  const double bits = 8 * bytes_per_second;
  std::string out;
  if (bits >= 1e9) {
    append_printf(out, "%.2f Gb/s", bits / 1e9);
  } else if (bits >= 1e6) {
    append_printf(out, "%.1f Mb/s", bits / 1e6);
  } else if (bits >= 1e3) {
    append_printf(out, "%.0f kb/s", bits / 1e3);
  } else {
    append_printf(out, "%.0f b/s", bits);
  }
  return out;
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Rounded before the split, so that 3599.6 s become "1:00:00" and not "59:60".
  const double rounded = std::round(seconds);
  // 2^64 as a double; anything at or above it saturates.
  const uint64_t s =
      rounded >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(rounded);
  std::string out;
  if (s < 3600) {
    append_printf(out, "%02llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    append_printf(out, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return out;
}

}  // namespace tarlume
