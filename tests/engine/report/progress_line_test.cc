/*
 * Checks the text of a transfer's one-line progress display against expected strings, and the
 * size, bit rate and duration formatters that give its figures. The line tests start a line at kT0
 * and feed it made-up times and counters, so nothing depends on a real clock. The calls change the
 * line they are given: the rate, the time left and the one-second rule build on what earlier draws
 * left there, so the calls of a test must keep their order. An empty string means that nothing is
 * drawn. One test sends the text through standard error and reads it back from a pipe.
 */
#include "engine/report/progress_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarlume {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kS = 1'000'000'000;
// A start other than zero keeps clock values and elapsed times apart: a first draw at kT0 + 1 s
// must read 00:01, while the bare clock value would read 00:08.
constexpr uint64_t kT0 = 7 * kS;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The cut keeps 23 characters and gives the 24th place to the ellipsis, so a label never outgrows
// its column: the 25 letters a to y become a to w and the ellipsis. A newline turns into U+FFFD,
// which still takes one place.
TEST(ProgressLabelTest, LongNamesAreCutToTwentyFourCharacters) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvw\u2026"},
      {"", ""},
      // Characters, not bytes: 24 two-byte letters stay, 25 are cut.
      {repeat("\u00e9", 24), repeat("\u00e9", 24)},
      {repeat("\u00e9", 25), repeat("\u00e9", 23) + "\u2026"},
      // A name cannot end the line and start one the window reads.
      {"a\ntarlume-route: https", "a\ufffdtarlume-route: https"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_progress_line(true, c.name, false, 0, kT0).label, c.want) << c.name;
  }
}

// One transfer from its first draw to its final line: the 1 s rule, the rates and
// estimates, the pace, the checking note drawn at once and its estimate.
TEST(ProgressLineTest, ScriptedTransfer) {
  ProgressLine line = start_progress_line(true, "file.bin", true, 1000, kT0);
  // The pace is in bytes per second, so 125e6 reads 1.00 Gb/s. A note in tail takes the place of
  // the pace: the step at 3200 ms passes both and only the note appears.
  const struct {
    uint64_t at_ns;
    uint64_t done;
    uint64_t rtt_ns;
    uint64_t lost;
    uint64_t sent;
    double pace;
    const char* tail;
    std::string want;
  } steps[] = {
      // Nothing new within the first second.
      {kT0 + 500 * kMs, 100, 0, 0, 0, 0, "", ""},
      // First draw: no rate yet, so the time figure is the time since the start.
      {kT0 + kS, 250, 12'300'000, 1, 200, 0, "",
       "\rfile.bin                  25%      250 B        0 b/s  rtt   12 ms  loss  0.5%  00:01          "},
      {kT0 + 1999 * kMs, 300, 0, 0, 0, 0, "", ""},
      // 250 B/s: the rest takes 2 s.
      {kT0 + 2 * kS, 500, 0, 0, 0, 0, "",
       "\rfile.bin                  50%      500 B       2 kb/s  rtt    0 ms  loss  0.0%  00:02          "},
      {kT0 + 3 * kS, 1000, 0, 0, 0, 125e6, "",
       "\rfile.bin                 100%     1000 B       4 kb/s  rtt    0 ms  loss  0.0%  00:00  (pace 1.00 Gb/s)          "},
      // A new note is drawn at once and the check's clock starts.
      {kT0 + 3200 * kMs, 1000, 0, 0, 0, 125e6, "(checking the file)",
       "\rfile.bin                 100%     1000 B        0 b/s  rtt    0 ms  loss  0.0%  00:00  (checking the file)          "},
      {kT0 + 3900 * kMs, 1000, 0, 0, 0, 0, "(checking the file)", ""},
      {kT0 + 4200 * kMs, 1000, 0, 0, 0, 0, "(checking the file)",
       "\rfile.bin                 100%     1000 B        0 b/s  rtt    0 ms  loss  0.0%  00:01  (checking the file)          "},
      {kT0 + 4700 * kMs, 1000, 0, 0, 0, 0, "(checking the file 10%)",
       "\rfile.bin                 100%     1000 B        0 b/s  rtt    0 ms  loss  0.0%  00:02  (checking the file 10%)          "},
      // 20 points in 4 s: the last 70 take 14 s.
      {kT0 + 8700 * kMs, 1000, 0, 0, 0, 0, "(checking the file 30%)",
       "\rfile.bin                 100%     1000 B        0 b/s  rtt    0 ms  loss  0.0%  00:14  (checking the file 30%)          "},
      {kT0 + 9 * kS, 1000, 0, 0, 0, 0, "",
       "\rfile.bin                 100%     1000 B        0 b/s  rtt    0 ms  loss  0.0%  00:00          "},
  };
  // The rate shown covers the bytes since the last draw: 500 bytes in the second before 3 s give 4
  // kb/s, and at 3200 ms nothing has moved, so it is 0. Any change of the note draws at once, even
  // a new percent or its removal (4700 and 9000 ms), while the same note waits out its second
  // (3900 ms). At 4700 ms the check has run 1.5 s, which rounds up to 00:02.
  for (const auto& s : steps) {
    EXPECT_EQ(progress_line_text(line, s.at_ns, s.done, s.rtt_ns, s.lost, s.sent, s.pace, s.tail), s.want)
        << "at " << (s.at_ns - kT0) / kMs << " ms";
  }
  EXPECT_TRUE(line.drawn);
  // 1000 bytes in 10 s are 100 B/s, or 800 b/s. The carriage return only moves the cursor back, so
  // the trailing spaces are needed to cover what a longer draw left on the row.
  EXPECT_EQ(progress_final_text(line, kT0 + 10 * kS, 1000),
            "\rfile.bin                 100%     1000 B      800 b/s  in 00:10                                                  \n");
  // The final text clears the flag, but it does not depend on it: the next call still returns a
  // whole line.
  EXPECT_FALSE(line.drawn);
  // Of the 1000 bytes 250 were already there: the rate is of the 750 moved.
  EXPECT_EQ(progress_final_text(line, kT0 + 10 * kS, 1000, 750),
            "\rfile.bin                 100%     1000 B      600 b/s  in 00:10                                                  \n");
}

// Without a total the percent column is left blank at its full width, so the columns after it do
// not shift. The second draw sees 2048 more bytes in one second, 16384 b/s, shown as 16 kb/s.
TEST(ProgressLineTest, UnknownTotalShowsNoPercentAndTheElapsedTime) {
  ProgressLine line = start_progress_line(true, "stream", false, 0, kT0);
  EXPECT_EQ(progress_line_text(line, kT0 + kS, 2048, 0, 0, 0, 0, ""),
            "\rstream                           2.0 KiB        0 b/s  rtt    0 ms  loss  0.0%  00:01          ");
  EXPECT_EQ(progress_line_text(line, kT0 + 2 * kS, 4096, 0, 0, 0, 0, ""),
            "\rstream                           4.0 KiB      16 kb/s  rtt    0 ms  loss  0.0%  00:02          ");
}

// A peer gone mid-transfer: the rate drops to 0 and stays there. The time left is not
// shown then (a smoothed rate that only decays would make it climb without bound), and
// comes back with the first bytes that move again.
TEST(ProgressLineTest, AStalledTransferShowsNoTimeLeft) {
  ProgressLine line = start_progress_line(true, "file.bin", true, 1000, kT0);
  EXPECT_NE(progress_line_text(line, kT0 + kS, 100, 0, 0, 0, 0, "").find("  00:01"), std::string::npos);
  // 100 bytes moved in the last second and 800 are left, hence 8 s.
  EXPECT_NE(progress_line_text(line, kT0 + 2 * kS, 200, 0, 0, 0, 0, "").find("  00:08"), std::string::npos);
  // The calls are a full second apart, so each one draws and none returns the empty string.
  for (uint64_t at = 3; at <= 40; ++at) {
    const std::string text = progress_line_text(line, kT0 + at * kS, 200, 0, 0, 0, 0, "");
    EXPECT_NE(text.find("0 b/s  rtt    0 ms  loss  0.0%  --:--"), std::string::npos) << at << " s: " << text;
  }
  const std::string again = progress_line_text(line, kT0 + 41 * kS, 300, 0, 0, 0, 0, "");
  EXPECT_EQ(again.find("--:--"), std::string::npos) << again;
  // All there while nothing moves: nothing is left, which is no estimate.
  (void)progress_line_text(line, kT0 + 42 * kS, 1000, 0, 0, 0, 0, "");
  EXPECT_NE(progress_line_text(line, kT0 + 43 * kS, 1000, 0, 0, 0, 0, "").find("  00:00"), std::string::npos);
}

// With a total known, the final line reads 100% whatever the byte count: 1572864 of 10 and 5 of 10
// both do. The two-byte letter must be padded as one character, or the columns would move by one.
// The first rate is 1572864 x 8 / 2 s, about 6.3 Mb/s.
TEST(ProgressLineTest, FinalLinePadsByCharacters) {
  ProgressLine wide = start_progress_line(true, "\u00fc", true, 10, kT0);
  EXPECT_EQ(progress_final_text(wide, kT0 + 2 * kS, 1572864),
            "\r\u00fc                        100%    1.5 MiB     6.3 Mb/s  in 00:02                                                  \n");
  // No time passed: no average.
  ProgressLine cut = start_progress_line(true, "abcdefghijklmnopqrstuvwxyz", true, 10, kT0);
  EXPECT_EQ(progress_final_text(cut, kT0, 5),
            "\rabcdefghijklmnopqrstuvw\u2026 100%        5 B        0 b/s  in 00:00                                                  \n");
}

// Both calls would give text on an enabled line: the first comes 5 s after the start and brings a
// note, and a final text needs no earlier draw.
TEST(ProgressLineTest, DisabledLineWritesNothing) {
  ProgressLine line = start_progress_line(false, "file.bin", true, 1000, kT0);
  EXPECT_EQ(progress_line_text(line, kT0 + 5 * kS, 10, 0, 0, 0, 0, "(checking the file)"), "");
  EXPECT_EQ(progress_final_text(line, kT0 + 6 * kS, 10), "");
  EXPECT_FALSE(line.drawn);
}

// The time figure of a second checking note drawn 4 s after the first.
TEST(ProgressLineTest, CheckingEstimate) {
  // The estimate scales the points left by the pace between the two notes: 0% to 80% in 4 s leaves
  // 20 points, which take 1 s. A percent counts only as digits, with at most one plus before them,
  // directly followed by "%)" at the very end, and only up to 100. The twenty-digit number is 2^64
  // + 30, which would pass for 30 if the parser let it wrap.
  const struct {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"(checking the file 10%)", "(checking the file 30%)", "00:14"},
      {"(checking the file +10%)", "(checking the file +30%)", "00:14"},
      {"(checking the file 0%)", "(checking the file 80%)", "00:01"},
      {"(checking the file 10%)", "(checking the file 100%)", "00:00"},
      // A first percent only on the second draw: the check's own time.
      {"(checking the file)", "(checking the file 30%)", "00:04"},
      // No progress, or no readable percent: the check's own time.
      {"(checking the file 30%)", "(checking the file 20%)", "00:04"},
      {"(checking the file 10%)", "(checking the file 101%)", "00:04"},
      {"(checking the file 10%)", "(checking the file 3x%)", "00:04"},
      {"(checking the file 10%)", "(checking the file 30 %)", "00:04"},
      {"(checking the file 10%)", "(checking the file ++30%)", "00:04"},
      {"(checking the file 10%)", "(checking the file 18446744073709551646%)", "00:04"},
      {"(checking the file 10%)", "(checking the file 30%) ", "00:04"},
      {"(checking the file 10%)", "checking the file 30%)", "00:14"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh line, as the start of a check is remembered in it.
    ProgressLine line = start_progress_line(true, "f", true, 100, kT0);
    ASSERT_NE(progress_line_text(line, kT0 + kS, 0, 0, 0, 0, 0, c.first), "");
    const std::string text = progress_line_text(line, kT0 + 5 * kS, 0, 0, 0, 0, 0, c.second);
    // The "%  " before the figure is the end of the loss column, so the match is tied to the time
    // column and cannot hit digits elsewhere.
    EXPECT_NE(text.find(std::string("%  ") + c.want + "  " + c.second + "          "), std::string::npos)
        << c.first << " then " << c.second << ": " << text;
  }
}

// The note in between ends the first check, so the 30% note begins a new one and shows 00:00. Had
// the 10% mark survived, 20 points in 4 s would give 00:14.
TEST(ProgressLineTest, OtherNoteRestartsTheCheckingEstimate) {
  ProgressLine line = start_progress_line(true, "f", true, 100, kT0);
  (void)progress_line_text(line, kT0 + kS, 0, 0, 0, 0, 0, "(checking the file 10%)");
  (void)progress_line_text(line, kT0 + 2 * kS, 0, 0, 0, 0, 0, "(waiting)");
  EXPECT_EQ(line.check_state, CheckEstimate::None);
  const std::string text = progress_line_text(line, kT0 + 5 * kS, 0, 0, 0, 0, 0, "(checking the file 30%)");
  EXPECT_NE(text.find("%  00:00  (checking the file 30%)"), std::string::npos) << text;
}

TEST(ProgressLineTest, RenderWritesTheTextToStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The real standard error is kept in a duplicate, since dup2 below closes descriptor 2 before
  // reusing it for the pipe.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ProgressLine line = start_progress_line(true, "file.bin", true, 1000, kT0);
  // The copy is taken before any draw, so it starts from the same state and can produce the
  // expected text without writing.
  ProgressLine twin = line;
  render_progress_line(line, kT0 + kS, 250, 0, 0, 0, 0, "");
  render_progress_line(line, kT0 + kS + 1, 250, 0, 0, 0, 0, "");  // within the second: nothing
  finish_progress_line(line, kT0 + 2 * kS, 1000);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string got;
  char buf[1024];
  // read returns 0 only once no write end is open. That is why descriptor 2 was pointed back and
  // fds[1] closed first; otherwise this loop would wait forever. The text is written before anyone
  // reads, so it has to fit into the pipe's buffer.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  const std::string want = progress_line_text(twin, kT0 + kS, 250, 0, 0, 0, 0, "") +
                           progress_final_text(twin, kT0 + 2 * kS, 1000);
  EXPECT_EQ(got, want);
}

// The unit is chosen before rounding, so 1048575 bytes stay in KiB and read 1024.0. KiB and MiB
// carry one decimal, GiB and TiB two. TiB is the last unit: 2^64 / 2^40 gives 16777216.
TEST(FormatTest, Sizes) {
  const struct {
    uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1048575, "1024.0 KiB"},
      {1572864, "1.5 MiB"},
      {uint64_t{1} << 30, "1.00 GiB"},
      {uint64_t{3} << 29, "1.50 GiB"},
      {uint64_t{1} << 40, "1.00 TiB"},
      {std::numeric_limits<uint64_t>::max(), "16777216.00 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.want) << c.bytes;
}

// Bytes become bits, and the units step by 1000, not 1024. Here too the unit comes before the
// rounding: 124999 B/s are 999992 b/s, still below a megabit, and read 1000 kb/s.
TEST(FormatTest, BitRates) {
  const struct {
    double bytes_per_second;
    const char* want;
  } cases[] = {
      {0, "0 b/s"},
      {124.9, "999 b/s"},
      {125, "1 kb/s"},
      {124999, "1000 kb/s"},
      {125000, "1.0 Mb/s"},
      {1562500, "12.5 Mb/s"},
      {125e6, "1.00 Gb/s"},
      {3.125e9, "25.00 Gb/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bit_rate(c.bytes_per_second), c.want) << c.bytes_per_second;
}

// Halves round up, and rounding precedes the split into fields, so 3599.5 becomes 1:00:00 and not
// 59:60. Huge values stop at the largest 64-bit count: 5124095576030431 x 3600 + 15 is 2^64 - 1.
// Negative zero is a valid zero, while values below zero, infinities and NaN have no time to show.
TEST(FormatTest, Durations) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char* want;
  } cases[] = {
      {0, "00:00"},
      {-0.0, "00:00"},
      {0.5, "00:01"},
      {2.5, "00:03"},
      {59.4, "00:59"},
      {3599.4, "59:59"},
      {3599.5, "1:00:00"},
      {360000, "100:00:00"},
      {1e300, "5124095576030431:00:15"},
      {-1, "--:--"},
      {-inf, "--:--"},
      {inf, "--:--"},
      {std::nan(""), "--:--"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace tarlume
