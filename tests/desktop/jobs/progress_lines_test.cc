/*
 * Checks how the text a worker writes is turned into typed lines. The first tests give single
 * lines to the readers for routes, steps, reused bytes, lanes, status and notes; read_worker_line
 * then has to pick one result among them. WorkerLineReader sits on top: it cuts a stream of chunks
 * into lines, passes them to a callback and keeps recent text as details. Two tests take their
 * status text from the engine's own progress functions, so writer and reader must agree on the
 * format.
 */
#include "desktop/jobs/progress_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/stderr_write.h"
#include "engine/report/progress_line.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

// A label column of 24 characters: "café.bin" padded, counted in characters.
const std::string kLabel = "caf\xc3\xa9.bin                ";

TEST(ProgressLinesTest, RouteLines) {
  struct Case {
    std::string line;
    std::optional<RouteLine> route;
  };
  // The +check suffix sets the second field, and the number after udp+https lands in the third,
  // which is 0 for the other forms. That number is required and must fit a byte: 255 is taken, 300
  // refused. Route names are case-sensitive and the space after the colon is needed, but outer
  // blanks and later words do no harm.
  const std::vector<Case> cases = {
      {"tarlume-route: https+check", RouteLine{"https", true, 0}},
      {"tarlume-route: udp+check", RouteLine{"udp", true, 0}},
      {"  tarlume-route: tcp extra words\r", RouteLine{"tcp", false, 0}},
      {"tarlume-route: udp+https 3", RouteLine{"udp", false, 3}},
      {"tarlume-route: udp+https +255 x", RouteLine{"udp", false, 255}},
      {"tarlume-route: UDP", std::nullopt},
      {"tarlume-route: udp+https", std::nullopt},
      {"tarlume-route: udp+https 300", std::nullopt},
      {"tarlume-route: tcp+https 3", std::nullopt},
      {"tarlume-route: ssh", std::nullopt},
      {"tarlume-route:udp", std::nullopt},
      {"tarlume-route: ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_route_line(c.line), c.route) << c.line;
}

TEST(ProgressLinesTest, StepReusedAndLanesLines) {
  // An empty StepLine means the worker reported no step; nullopt means the text is not a valid
  // step line at all.
  EXPECT_EQ(read_step_line("tarlume-step: none"), StepLine{});
  EXPECT_EQ(read_step_line("tarlume-step: none 1 2"), StepLine{});
  EXPECT_EQ(read_step_line("tarlume-step: compare 10 20 more"), (StepLine{Step{"compare", 10, 20}}));
  EXPECT_EQ(read_step_line("tarlume-step: settle 18446744073709551615 +1"),
            (StepLine{Step{"settle", UINT64_MAX, 1}}));
  // Each line breaks one rule: a missing number, an unknown step word, a negative, a value one
  // past the largest uint64_t, a plus sign without digits, and no step word.
  for (const char* bad : {"tarlume-step: compare 10", "tarlume-step: verify 1 2", "tarlume-step: check 1 -2",
                          "tarlume-step: check 1 18446744073709551616", "tarlume-step: reuse + 2", "tarlume-step:"}) {
    EXPECT_EQ(read_step_line(bad), std::nullopt) << bad;
  }

  EXPECT_EQ(read_reused_line("tarlume-reused: +42"), 42U);
  EXPECT_EQ(read_reused_line("tarlume-reused: 42 "), 42U);  // trimmed first
  // Unlike a step line, a reused line allows no words after its number.
  EXPECT_EQ(read_reused_line("tarlume-reused: 42 bytes"), std::nullopt);
  EXPECT_EQ(read_reused_line("tarlume-reused: 4a"), std::nullopt);

  // The second word is optional and comes back empty when absent, and a third is dropped. The
  // count must fit a byte, so 256 is refused.
  EXPECT_EQ(read_lanes_line("tarlume-lanes: 8 history:1.2Gb/s"), (LanesLine{8, "history:1.2Gb/s"}));
  EXPECT_EQ(read_lanes_line("tarlume-lanes: 8"), (LanesLine{8, ""}));
  EXPECT_EQ(read_lanes_line("tarlume-lanes: 8 "), (LanesLine{8, ""}));
  EXPECT_EQ(read_lanes_line("tarlume-lanes: 2 asked extra"), (LanesLine{2, "asked"}));
  EXPECT_EQ(read_lanes_line("tarlume-lanes: 256"), std::nullopt);
  EXPECT_EQ(read_lanes_line("tarlume-lanes: -1"), std::nullopt);
}

TEST(ProgressLinesTest, LiveAndFinalStatusLines) {
  struct Case {
    std::string after_label;
    std::optional<WorkerStatus> status;
  };
  // A live status has no elapsed time, even when the line shows a clock such as 0:42; that field
  // is filled from the "in" part of a final line.
  const auto live = [](uint64_t bytes, double rate, WorkerPhase phase, std::optional<uint8_t> pct = std::nullopt) {
    return WorkerStatus{std::nullopt, bytes, rate, pct, false, phase};
  };
  const auto final_line = [](uint64_t bytes, double rate, std::optional<double> elapsed) {
    return WorkerStatus{elapsed, bytes, rate, std::nullopt, true, WorkerPhase::Moving};
  };
  // Sizes use powers of 1024 and rates powers of 1000: 1.5 GiB is 1.5 * 1073741824 = 1610612736
  // bytes, while 850 Mb/s is 850e6. A time of 1:02:03 is 3600 + 120 + 3 = 3723 seconds. The word
  // "in" makes a line final, not 100%, as the 1% row shows. Sizes are clamped to the uint64_t
  // range, so -3 B gives 0 and 99999999 TiB gives UINT64_MAX.
  const std::vector<Case> cases = {
      {" 42% 1.5 GiB  850 Mb/s  rtt 12 ms  loss 0.1%  0:42  (checking the file 7%)",
       live(1610612736, 850e6, WorkerPhase::Checking, 7)},
      {" 100% 2.0 GiB  900 Mb/s  in 1:05", final_line(2147483648, 900e6, 65.0)},
      {" 100% 2.0 GiB  900 Mb/s  in --:--", final_line(2147483648, 900e6, std::nullopt)},
      {" 100% 10 B  0 b/s  in 1:02:03", final_line(10, 0, 3723.0)},
      {"      1.0 KiB  8 kb/s  rtt    1 ms  loss  0.0%  00:03", live(1024, 8000, WorkerPhase::Moving)},
      {" 5%  1.0 MiB  1.00 Gb/s  rtt 1 ms  loss 0.0%  0:01  (writing to disk)",
       live(1048576, 1e9, WorkerPhase::Writing)},
      {" 99% 1.0 TiB  1 b/s  rtt 1 ms  loss 0.0%  0:01  (waiting to confirm)",
       live(1099511627776, 1, WorkerPhase::Closing)},
      {" 99% 1 B  1 b/s  rtt 1 ms  loss 0.0%  0:01  (closing lanes)", live(1, 1, WorkerPhase::Closing)},
      // A percent beyond 100, or a phase without its marks, shows none.
      {" 99% 1 B  1 b/s  rtt 1 ms  loss 0.0%  0:01  (checking the file 101%)",
       live(1, 1, WorkerPhase::Checking)},
      {" 99% 1 B  1 b/s  rtt 1 ms  0:01  (checking the file 5%)", live(1, 1, WorkerPhase::Moving)},
      {" 1% -3 B  1 b/s  rtt 1 ms", live(0, 1, WorkerPhase::Moving)},
      {" 1% 99999999 TiB  1 b/s  in 0:01", final_line(UINT64_MAX, 1, 1.0)},
      {" 42% 1.5 PiB  850 Mb/s  rtt 1 ms", std::nullopt},
      {" 42% 1.5 GiB  850 MB/s  rtt 1 ms", std::nullopt},
      {" 42% 1.5 GiB 850 Mb/s extra  rtt 1 ms", std::nullopt},
      {" 42% 1.5.1 GiB  850 Mb/s  rtt 1 ms", std::nullopt},
      {" 42% 1.5 GiB  850 Mb/s", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_worker_status_line("\r\r" + kLabel + c.after_label + "     "), c.status) << c.after_label;
  }
  // The label is counted in characters: counting bytes would take the size's first digit.
  const std::optional<WorkerStatus> tight = parse_worker_status_line(kLabel + "10 B  0 b/s  in 0:01");
  ASSERT_TRUE(tight);
  EXPECT_EQ(tight->bytes, 10U);
  // Fewer characters than the label column holds, so no status can follow.
  EXPECT_EQ(parse_worker_status_line("short"), std::nullopt);
}

TEST(ProgressLinesTest, TheEnginesOwnLinesRead) {
  // The name has 36 characters, so the text reads back only if the writer cuts it to the 24 that
  // the reader skips. Whole MiB counts are used because the printed size is rounded, and an odd
  // byte count would not come back exactly. Times are in nanoseconds: 65'000'000'000 from a start
  // of 0 gives 65.0.
  ProgressLine line = start_progress_line(true, "a-long-file-name-of-thirty-chars.bin", true, 4 << 20, 0);
  std::string text = progress_line_text(line, 2'000'000'000, 2 << 20, 5'000'000, 1, 100, 0, "(checking the file 42%)");
  std::optional<WorkerStatus> live = parse_worker_status_line(text);
  ASSERT_TRUE(live) << text;
  EXPECT_EQ(live->bytes, 2U << 20);
  EXPECT_EQ(live->phase, WorkerPhase::Checking);
  EXPECT_EQ(live->check_percent, 42);
  text = progress_final_text(line, 65'000'000'000, 4 << 20);
  std::optional<WorkerStatus> done = parse_worker_status_line(text);
  ASSERT_TRUE(done) << text;
  EXPECT_TRUE(done->finished);
  EXPECT_EQ(done->bytes, 4U << 20);
  EXPECT_EQ(done->elapsed, 65.0);
}

// A try that stops while its progress line is drawn: the note that follows starts a
// line of its own, so the window reads it, and the next redraw still reads as status.
TEST(ProgressLinesTest, ANoteAfterAnOpenProgressLineIsReadAsANote) {
  test::StderrCapture capture;
  ProgressLine line = start_progress_line(true, "file.bin", true, 1000, 0);
  // No finish_progress_line follows for this try, so the line is still open when the note is
  // written.
  render_progress_line(line, 1'000'000'000, 250, 0, 0, 0, 0, "");
  (void)stderr_write("tarlume: try 1 stopped (lane 0 timed out); starting again in 1 s\n");
  line = start_progress_line(true, "file.bin", true, 1000, 2'000'000'000);
  render_progress_line(line, 3'000'000'000, 500, 0, 0, 0, 0, "");
  finish_progress_line(line, 4'000'000'000, 1000);
  const std::string text = capture.text();
  std::vector<WorkerLine> lines;
  WorkerLineReader reader([&](const WorkerLine& l) { lines.push_back(l); });
  reader.feed(text);
  // One status from the first try, the note, then the redraw and the final line of the second try.
  // The count is asserted because the checks below index into the vector.
  ASSERT_EQ(lines.size(), 4U) << text;
  EXPECT_TRUE(std::holds_alternative<WorkerStatus>(lines[0])) << text;
  ASSERT_TRUE(std::holds_alternative<NoteLine>(lines[1])) << text;
  EXPECT_EQ(std::get<NoteLine>(lines[1]).sentence, "Try 1 stopped: lane 0 timed out; starting again in 1 s");
  EXPECT_TRUE(std::holds_alternative<WorkerStatus>(lines[2])) << text;
  ASSERT_TRUE(std::holds_alternative<WorkerStatus>(lines[3])) << text;
  EXPECT_TRUE(std::get<WorkerStatus>(lines[3]).finished);
}

TEST(ProgressLinesTest, Notes) {
  struct Case {
    std::string line;
    std::optional<std::string> sentence;
  };
  // Bracketed asides are dropped with anything nested in them, then spaces are tidied and the
  // first letter is raised. In "a (b (c) d) e ) f" the whole outer aside goes, as does the stray
  // bracket, leaving "A e f". An unclosed bracket drops the rest of the line. "Tarlume (UDP)"
  // keeps its brackets, though an aside inside them still goes. Warnings, and lines with nothing
  // left, are not notes.
  const std::vector<Case> cases = {
      {"tarlume: HTTPS stopped beside Tarlume (UDP): cannot write  (os error 28)  here",
       "HTTPS stopped beside Tarlume (UDP): cannot write here"},
      {"tarlume: carrying on over HTTPS", "Carrying on over HTTPS"},
      // The retry notice keeps its reason, without the asides inside it.
      {"tarlume: try 7 stopped (could not reach 10.0.0.1:9: Connection refused (os error 111)); starting again in "
       "59 s, keeping what is already there",
       "Try 7 stopped: could not reach 10.0.0.1:9: Connection refused; starting again in 59 s, keeping what is already "
       "there"},
      {"tarlume: try 2 stopped (unclosed; starting again", "Try 2 stopped"},
      {"tarlume: a (b (c) d) e ) f", "A e f"},
      {"tarlume: Tarlume (UDP (lane 2)) failed", "Tarlume (UDP ) failed"},
      {"tarlume: one , two ; three", "One, two; three"},
      {"tarlume: \xc3\x9f" "e", "SSe"},
      {"tarlume: warning: the disk is slow", std::nullopt},
      {"tarlume: (only an aside)", std::nullopt},
      {"tarlume:no space", std::nullopt},
      {"something else", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_worker_note(c.line), c.sentence) << c.line;
}

TEST(ProgressLinesTest, EachLineGoesToTheFirstReaderThatTakesIt) {
  EXPECT_EQ(read_worker_line("tarlume-route: tcp"), WorkerLine(RouteLine{"tcp", false, 0}));
  EXPECT_EQ(read_worker_line("tarlume-step: none"), WorkerLine(StepLine{}));
  EXPECT_EQ(read_worker_line("tarlume-reused: 7"), WorkerLine(ReusedLine{7}));
  EXPECT_EQ(read_worker_line("tarlume-lanes: 4 asked"), WorkerLine(LanesLine{4, "asked"}));
  // A status line whose label is "tarlume-lanes: 4" is a status line.
  const std::string status = "tarlume-lanes: 4        " " 100% 10 B  0 b/s  in 0:01";
  // The lanes reader alone would take this line as 4 lanes with the word "100%", so the status
  // reading must win over it.
  EXPECT_TRUE(std::holds_alternative<WorkerStatus>(*read_worker_line(status)));
  EXPECT_EQ(read_worker_line("  tarlume: done  "), WorkerLine(NoteLine{"Done", "tarlume: done"}));
  EXPECT_EQ(read_worker_line("tarlume: warning: x"), WorkerLine(OtherLine{"tarlume: warning: x"}));
  // A known prefix with a bad value is passed on as an OtherLine, not lost.
  EXPECT_EQ(read_worker_line("tarlume-route: ssh"), WorkerLine(OtherLine{"tarlume-route: ssh"}));
  // The last three bytes are the UTF-8 ideographic space, so blank here covers more than ASCII.
  EXPECT_EQ(read_worker_line(" \t\xe3\x80\x80"), std::nullopt);
}

// Feeds `chunks` and collects the lines given, as their trimmed texts or kinds.
struct Collected {
  std::vector<WorkerLine> lines;
  std::deque<std::string> details;
};
Collected read_chunks(const std::vector<std::string>& chunks) {
  Collected c;
  WorkerLineReader reader([&](const WorkerLine& l) { c.lines.push_back(l); });
  for (const std::string& chunk : chunks) reader.feed(chunk);
  c.details = reader.details();
  return c;
}

TEST(ProgressLinesTest, TheStreamIsCutAtEveryCarriageReturnAndLineFeed) {
  // A line may span chunks, and a run of line ends gives no empty lines. The tail is not delivered
  // because no line end ever arrives. The reused line reaches the callback but stays out of the
  // details.
  const Collected c = read_chunks({"ab", "c\r\r\nd", "ef\ntarlume-reused: 1\rtail without end"});
  ASSERT_EQ(c.lines.size(), 3U);
  EXPECT_EQ(c.lines[0], WorkerLine(OtherLine{"abc"}));
  EXPECT_EQ(c.lines[1], WorkerLine(OtherLine{"def"}));
  EXPECT_EQ(c.lines[2], WorkerLine(ReusedLine{1}));
  EXPECT_EQ(c.details, (std::deque<std::string>{"abc", "def"}));
}

TEST(ProgressLinesTest, OverLongLinesAreCutAndBadBytesReplaced) {
  // The padding alone is as long as the cap, so the "x" falls beyond it whatever the cap's value.
  // Had it been kept, the reused reader would have refused the line.
  std::string long_line = "tarlume-reused: 1" + std::string(WorkerLineReader::kMaxLineBytes, ' ') + "x\n";
  const Collected c = read_chunks({long_line, "a\xff" "b\n"});
  ASSERT_EQ(c.lines.size(), 2U);
  // The "x" past the cap is dropped, so what is left reads as a reused line.
  EXPECT_EQ(c.lines[0], WorkerLine(ReusedLine{1}));
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, three bytes long. The literals are split
  // because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(c.lines[1], WorkerLine(OtherLine{"a\xef\xbf\xbd" "b"}));
}

TEST(ProgressLinesTest, DetailsKeepTheLastTwentyNotesAndOtherLines) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 25; ++i) chunks.push_back("line " + std::to_string(i) + "\ntarlume-step: none\n");
  chunks.push_back("tarlume: last\n   \n");
  WorkerLineReader reader([](const WorkerLine&) {});
  for (const std::string& chunk : chunks) reader.feed(chunk);
  ASSERT_EQ(reader.details().size(), 20U);
  EXPECT_EQ(reader.details().front(), "line 6");
  EXPECT_EQ(reader.details().back(), "tarlume: last");
  EXPECT_TRUE(reader.details_text().starts_with("line 6\nline 7\n"));
}

}  // namespace
}  // namespace tarlume
