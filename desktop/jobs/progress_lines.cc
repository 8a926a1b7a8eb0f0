/*
 * Turns the byte stream of a worker's standard error into typed lines. read_worker_lines feeds
 * chunks to a WorkerLineReader, which gathers bytes until a line ends, decodes them and asks
 * read_worker_line what they are; that tries one reader after another and falls back to OtherLine.
 * The result goes to the callback on the thread that called feed, after notes and other lines have
 * been added to the details. The small parsers at the top work on views into the caller's text and
 * answer none instead of guessing.
 */
#include "desktop/jobs/progress_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "base/path_text.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "engine/report/worker_words.h"

namespace tarlume {
namespace {

constexpr std::string_view kRoutePrefix = kRouteLinePrefix;
constexpr std::string_view kStepPrefix = kStepLinePrefix;
constexpr std::string_view kReusedPrefix = kReusedLinePrefix;
constexpr std::string_view kLanesPrefix = kLanesLinePrefix;
constexpr std::string_view kNotePrefix = kNoteLinePrefix;
// The label column of the progress line, in characters.
constexpr size_t kLabelChars = 24;

bool continuation(char c) { return (static_cast<uint8_t>(c) & 0xc0) == 0x80; }

// Bytes of the character at the start of `s` (1 for a byte that starts none).
size_t char_len(std::string_view s) {
  // Counts the first byte and up to three continuation bytes (10xxxxxx) after it, so "é" gives 2.
  // The answer is 1 even for an empty view, so callers check for the end of the text first.
  size_t n = 1;
  while (n < s.size() && n < 4 && continuation(s[n])) ++n;
  return n;
}

// The words of `s` between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  // The words are views into `s`, not copies: the text behind `s` must outlive the vector.
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    if (const size_t space = leading_unicode_space(s.substr(i))) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    i += char_len(s.substr(i));
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Digits, after at most one "+", up to `max`.
std::optional<uint64_t> number(std::string_view s, uint64_t max) {
  // A lone "+" is left empty here and refused, and "++5" fails the digit check below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value too large for 64 bits sets `ec`, so an oversized number is refused rather than wrapped
  // or clamped.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::optional<uint8_t> byte_number(std::string_view s) {
  const std::optional<uint64_t> v = number(s, std::numeric_limits<uint8_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

std::optional<uint64_t> u64_number(std::string_view s) { return number(s, std::numeric_limits<uint64_t>::max()); }

// A decimal number as the progress line shows it: an optional sign, digits, and an
// optional fraction.
std::optional<double> decimal(std::string_view s) {
  // The sign is taken off by hand because from_chars does not accept a leading "+". The character
  // check then keeps out forms from_chars would read, such as "inf", "nan" or "1e5".
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t digits = 0;
  size_t dots = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Sizes step by 1024 and rates, in rate_unit, by 1000. An unknown unit answers none, which makes
// parse_worker_status_line refuse the whole line.
std::optional<double> size_unit(std::string_view u) {
  if (u == "B") return 1.0;
  if (u == "KiB") return 1024.0;
  if (u == "MiB") return 1048576.0;
  if (u == "GiB") return 1073741824.0;
  if (u == "TiB") return 1099511627776.0;
  return std::nullopt;
}

std::optional<double> rate_unit(std::string_view u) {
  if (u == "b/s") return 1.0;
  if (u == "kb/s") return 1e3;
  if (u == "Mb/s") return 1e6;
  if (u == "Gb/s") return 1e9;
  return std::nullopt;
}

uint64_t clamp_bytes(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;  // negative and not-a-number
  // The bound is 2^64, the first double that does not fit. Casting it or anything larger to
  // uint64_t would be undefined behaviour, so the check must stay ahead of the cast.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// `s` without its first `n` characters; empty when it has fewer.
std::string_view drop_chars(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t chars = 0; chars < n; ++chars) {
    if (at >= s.size()) return {};
    at += char_len(s.substr(at));
  }
  return at >= s.size() ? std::string_view() : s.substr(at);
}

// "1:05" → 65, "1:02:03" → 3723; none when a part is not a number ("--:--").
std::optional<double> clock_seconds(std::string_view s) {
  // Each further part multiplies what came before by 60: "1:02:03" goes 1, then 62, then 3723.
  // Parts above 59 are not refused, so "0:75" gives 75.
  double value = 0;
  for (;;) {
    const size_t colon = s.find(':');
    const std::optional<uint64_t> part = u64_number(s.substr(0, colon));
    if (!part) return std::nullopt;
    value = value * 60 + static_cast<double>(*part);
    if (colon == std::string_view::npos) return value;
    s.remove_prefix(colon + 1);
  }
}

// The text after the first `mark` in `s`, or none.
std::optional<std::string_view> after(std::string_view s, std::string_view mark) {
  const size_t at = s.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  return s.substr(at + mark.size());
}

// The phase note at the end of a live line's "rtt … loss …%  <time>  <note>".
std::string_view phase_text(std::string_view tail) {
  const std::optional<std::string_view> loss = after(tail, "loss ");
  if (!loss) return {};
  const std::optional<std::string_view> percent = after(*loss, "%");
  if (!percent) return {};
  // Trimming comes first because the time itself follows a double space. From "  0:42  (checking)"
  // it leaves "0:42  (checking)", so the next double space is the one before the note; untrimmed,
  // the time would be taken for part of the note.
  const std::optional<std::string_view> note = after(trim_unicode_space(*percent), "  ");
  if (!note) return {};
  return trim_unicode_space(*note);
}

// The first match wins, so a note that mentions both checking and closing counts as Checking. An
// empty note, or one with none of these words, is Moving.
WorkerPhase phase_of(std::string_view text) {
  if (text.find("checking") != std::string_view::npos) return WorkerPhase::Checking;
  if (text.find("writing") != std::string_view::npos) return WorkerPhase::Writing;
  if (text.find("closing") != std::string_view::npos || text.find("confirm") != std::string_view::npos) {
    return WorkerPhase::Closing;
  }
  return WorkerPhase::Moving;
}

// "(checking the file 42%)" → 42.
std::optional<uint8_t> shown_percent(std::string_view text) {
  // Only the last word before "%)" is read. "(42%)" has no space, so the word is "(42" and the
  // answer is none.
  if (!text.ends_with("%)")) return std::nullopt;
  std::string_view word = text.substr(0, text.size() - 2);
  const size_t space = word.rfind(' ');
  if (space != std::string_view::npos) word.remove_prefix(space + 1);
  const std::optional<uint8_t> p = byte_number(word);
  if (!p || *p > 100) return std::nullopt;
  return p;
}

// Drops parenthesised asides, keeping the parentheses of a "Tarlume (…)" name.
// The retry notice "try <n> stopped (<error>); …" as "try <n> stopped: <error>; …": its
// reason is what the user needs, not an aside (the asides within it still go).
std::string retry_reason_said(std::string_view note) {
  constexpr std::string_view kStopped = " stopped (";
  const size_t at = note.find(kStopped);
  if (!note.starts_with("try ") || at == std::string_view::npos) return std::string(note);
  // `open` is the index of the "(" itself, so the loop's first step raises the depth to 1 and the
  // decrement cannot go below zero. Counting depth finds the matching ")" in "try 2 stopped (timed
  // out (30 s)); retrying", giving "try 2 stopped: timed out (30 s); retrying". Without a match
  // the note is returned unchanged.
  const size_t open = at + kStopped.size() - 1;
  size_t depth = 0;
  for (size_t i = open; i < note.size(); ++i) {
    if (note[i] == '(') ++depth;
    if (note[i] == ')' && --depth == 0) {
      return std::string(note.substr(0, at)) + " stopped: " + std::string(note.substr(open + 1, i - open - 1)) +
             std::string(note.substr(i + 1));
    }
  }
  return std::string(note);
}

// Copies the text while dropping everything inside parentheses, except a pair opened right after a
// kept "Tarlume ". "Tarlume (beta) waits (5 s)" becomes "Tarlume (beta) waits ". An aside that is
// never closed swallows the rest of the text.
std::string without_asides(std::string_view s) {
  std::string kept;
  std::vector<bool> open;  // per open parenthesis: kept
  size_t dropped_depth = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t len = char_len(s.substr(i));
    const std::string_view ch = s.substr(i, len);
    i += len;
    if (ch == "(") {
      // Inside a dropped aside nothing is kept, not even a "Tarlume (…)" name. The stack remembers
      // this choice so that the matching ")" is treated the same way.
      const bool keep = dropped_depth == 0 && kept.ends_with("Tarlume ");
      open.push_back(keep);
      if (keep) {
        kept += '(';
      } else {
        ++dropped_depth;
      }
    } else if (ch == ")") {
      // A ")" that closes nothing is discarded; this also keeps `dropped_depth` from going below
      // zero.
      if (open.empty()) continue;
      const bool was_kept = open.back();
      open.pop_back();
      if (was_kept) {
        kept += ')';
      } else {
        --dropped_depth;
      }
    } else if (dropped_depth == 0) {
      kept += ch;
    }
  }
  return kept;
}

}  // namespace

void json_fields(json::Fields& f, Step& s) {
  f.name("JobStep");
  f.required("kind", s.kind);
  f.required("done", s.done);
  f.required("total", s.total);
}

std::optional<RouteLine> read_route_line(std::string_view line) {
  line = trim_unicode_space(line);
  if (!line.starts_with(kRoutePrefix)) return std::nullopt;
  const std::vector<std::string_view> w = words(line.substr(kRoutePrefix.size()));
  if (w.empty()) return std::nullopt;
  // This form is handled apart because it needs a count: "udp+https 3" gives route "udp" with
  // `https_beside` 3, and without a readable count from 0 to 255 the line is refused.
  if (w[0] == "udp+https") {
    if (w.size() < 2) return std::nullopt;
    const std::optional<uint8_t> count = byte_number(w[1]);
    if (!count) return std::nullopt;
    return RouteLine{"udp", false, *count};
  }
  std::string_view word = w[0];
  const bool checking = word.ends_with("+check");
  if (checking) word.remove_suffix(std::string_view("+check").size());
  if (word != "https" && word != "udp" && word != "tcp") return std::nullopt;
  return RouteLine{std::string(word), checking, 0};
}

std::optional<StepLine> read_step_line(std::string_view line) {
  line = trim_unicode_space(line);
  if (!line.starts_with(kStepPrefix)) return std::nullopt;
  const std::vector<std::string_view> w = words(line.substr(kStepPrefix.size()));
  if (w.empty()) return std::nullopt;
  // An empty StepLine means "clear the step", while nullopt means "not a step line"; callers must
  // keep the two apart.
  if (w[0] == kNoStepWord) return StepLine{};
  if (std::find(kStepWords.begin(), kStepWords.end(), w[0]) == kStepWords.end()) return std::nullopt;
  if (w.size() < 3) return std::nullopt;
  const std::optional<uint64_t> done = u64_number(w[1]);
  const std::optional<uint64_t> total = u64_number(w[2]);
  // Words after the total are ignored, and `done` is not compared with `total`, so users of the
  // step cannot rely on done <= total.
  if (!done || !total) return std::nullopt;
  return StepLine{Step{std::string(w[0]), *done, *total}};
}

std::optional<uint64_t> read_reused_line(std::string_view line) {
  line = trim_unicode_space(line);
  if (!line.starts_with(kReusedPrefix)) return std::nullopt;
  // The rest is not split into words as in the other prefixed readers, so "42 bytes" is refused
  // whole.
  return u64_number(line.substr(kReusedPrefix.size()));
}

std::optional<LanesLine> read_lanes_line(std::string_view line) {
  line = trim_unicode_space(line);
  if (!line.starts_with(kLanesPrefix)) return std::nullopt;
  const std::vector<std::string_view> w = words(line.substr(kLanesPrefix.size()));
  if (w.empty()) return std::nullopt;
  const std::optional<uint8_t> lanes = byte_number(w[0]);
  if (!lanes) return std::nullopt;
  return LanesLine{*lanes, w.size() > 1 ? std::string(w[1]) : std::string()};
}

std::optional<WorkerStatus> parse_worker_status_line(std::string_view line) {
  line = trim_unicode_space(line);
  while (line.starts_with('\r')) line.remove_prefix(1);
  // The label is free text that could itself contain "  rtt " or "  in ", so it is cut off before
  // the search. It is cut by characters because accented letters take several bytes.
  const std::string_view rest = drop_chars(line, kLabelChars);
  WorkerStatus status;
  std::string_view head;
  std::string_view tail;
  if (const size_t live = rest.find("  rtt "); live != std::string_view::npos) {
    head = rest.substr(0, live);
    tail = rest.substr(live + 6);
  } else if (const size_t final_at = rest.find("  in "); final_at != std::string_view::npos) {
    status.finished = true;
    head = rest.substr(0, final_at);
    tail = rest.substr(final_at + 5);
  } else {
    return std::nullopt;
  }
  std::vector<std::string_view> w = words(head);
  // The percent column is optional; once it is removed, exactly size, size unit, rate and rate
  // unit must remain. "42%   1.50 GiB   850 Mb/s" leaves four words and gives 1610612736 bytes and
  // 850000000 bits per second. The byte count is therefore only as exact as the rounded text.
  if (!w.empty() && w[0].ends_with('%')) w.erase(w.begin());
  if (w.size() != 4) return std::nullopt;
  const std::optional<double> size = decimal(w[0]);
  const std::optional<double> size_scale = size_unit(w[1]);
  const std::optional<double> rate = decimal(w[2]);
  const std::optional<double> rate_scale = rate_unit(w[3]);
  if (!size || !size_scale || !rate || !rate_scale) return std::nullopt;
  status.bytes = clamp_bytes(*size * *size_scale);
  status.rate = *rate * *rate_scale;
  if (status.finished) {
    // An unreadable time such as "--:--" leaves `elapsed` empty but does not refuse the line.
    status.elapsed = clock_seconds(trim_unicode_space(tail));
    return status;
  }
  const std::string_view phase = phase_text(tail);
  status.phase = phase_of(phase);
  if (status.phase == WorkerPhase::Checking) status.check_percent = shown_percent(phase);
  return status;
}

std::optional<std::string> parse_worker_note(std::string_view line) {
  line = trim_unicode_space(line);
  if (!line.starts_with(kNotePrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kNotePrefix.size());
  // Refused here, a warning becomes an OtherLine in read_worker_line, so it reaches the details
  // but is not shown as a phase.
  if (rest.starts_with("warning")) return std::nullopt;
  // The reason must be taken out of its parentheses first, or without_asides would drop it.
  // `plain` needs a name of its own because the words below are views into it.
  const std::string plain = without_asides(retry_reason_said(rest));
  // Words joined by one space, except before a ";" or ",".
  std::string sentence;
  for (const std::string_view word : words(plain)) {
    // Dropping an aside can leave a space before punctuation: "timed out ; retrying" is joined
    // again as "timed out; retrying".
    if (!sentence.empty() && !word.starts_with(';') && !word.starts_with(',')) sentence += ' ';
    sentence += word;
  }
  if (sentence.empty()) return std::nullopt;
  return upper_first(sentence);
}

std::optional<WorkerLine> read_worker_line(std::string_view text) {
  if (std::optional<RouteLine> route = read_route_line(text)) return WorkerLine(std::move(*route));
  if (std::optional<StepLine> step = read_step_line(text)) return WorkerLine(std::move(*step));
  if (const std::optional<uint64_t> reused = read_reused_line(text)) return WorkerLine(ReusedLine{*reused});
  // Status lines are known by their shape, not by a prefix, so a note laid out like a progress
  // line would be taken here first.
  if (const std::optional<WorkerStatus> status = parse_worker_status_line(text)) return WorkerLine(*status);
  if (std::optional<LanesLine> lanes = read_lanes_line(text)) return WorkerLine(std::move(*lanes));
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (std::optional<std::string> note = parse_worker_note(trimmed)) {
    return WorkerLine(NoteLine{std::move(*note), std::string(trimmed)});
  }
  return WorkerLine(OtherLine{std::string(trimmed)});
}

void WorkerLineReader::feed(std::span<const char> bytes) {
  // `line_` survives between calls, so a line split over several reads is put together again. In
  // "\r\n" the second byte ends an empty line, which end_line skips.
  for (const char b : bytes) {
    if (b == '\r' || b == '\n') {
      end_line();
    } else if (line_.size() < kMaxLineBytes) {
      line_.push_back(b);
    }
  }
}

void WorkerLineReader::end_line() {
  if (line_.empty()) return;
  // Decoding waits for the whole line, so a character split between two reads is not damaged.
  const std::string text = lossy_utf8(line_);
  line_.clear();
  const std::optional<WorkerLine> line = read_worker_line(text);
  if (!line) return;
  const std::string* detail = nullptr;
  if (const auto* note = std::get_if<NoteLine>(&*line)) detail = &note->text;
  if (const auto* other = std::get_if<OtherLine>(&*line)) detail = &other->text;
  if (detail != nullptr) {
    // One entry is added at a time, so removing one at the limit is enough to hold it.
    if (details_.size() == kMaxDetails) details_.pop_front();
    details_.push_back(*detail);
  }
  // The callback comes last: by now the buffer is empty and the details already include this line.
  on_line_(*line);
}

std::string WorkerLineReader::details_text() const {
  std::string out;
  for (const std::string& d : details_) {
    // Kept lines are never empty, so `out` is empty only before the first one.
    if (!out.empty()) out += '\n';
    out += d;
  }
  return out;
}

void read_worker_lines(int fd, WorkerLineReader& reader) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // This test must come before the next one, which would take an interrupted read for the end of
    // the stream. The descriptor is not closed here; that stays with the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    reader.feed(std::span<const char>(buf, static_cast<size_t>(n)));
  }
}

}  // namespace tarlume
