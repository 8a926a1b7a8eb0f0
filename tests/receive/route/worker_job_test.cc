/*
 * Pins the JSON that passes to and from a transfer worker: a WorkerJob going in and an Outcome
 * coming back. Job tests send text through read, or a pipe through read_from, and compare the
 * parsed fields or the exact error text, so wording and column numbers are part of what is
 * checked. Outcome tests write a line, read it back, and search a worker's mixed output for the
 * line that parses.
 */
#include "receive/route/worker_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tarlume {
namespace {

// A pipe holding `bytes`, its write end closed: what a worker's standard input is.
int pipe_holding(std::string_view bytes) {
  // The bytes are written before anyone reads, so they must fit in the pipe's buffer or the write
  // would block. Closing the write end gives the reader its end of file. The caller owns the
  // returned read end.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(WorkerJobTest, AJobOfTicketAndLocalAloneTakesEveryDefault) {
  Result<WorkerJob> job = WorkerJob::read(R"(  {"ticket":"tk","local":"/in"} )");
  ASSERT_TRUE(job.ok()) << job.error().text();
  WorkerJob want;
  want.ticket = "tk";
  want.local = "/in";
  EXPECT_EQ(*job, want);
  EXPECT_EQ(job->transport, "auto");
  EXPECT_FALSE(job->to.has_value());
  EXPECT_FALSE(job->lists.has_value());
  EXPECT_TRUE(job->items.empty() && job->skip.empty());
}

TEST(WorkerJobTest, JobsThatDoNotReadSayWhy) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "the job is not readable: EOF while parsing a value at line 1 column 0"},
      {" \n", "the job is not readable: EOF while parsing a value at line 2 column 0"},
      {R"({"local":"/in"})", "the job is not readable: missing field `ticket` at line 1 column 15"},
      {R"({"ticket":"t","local":"/in","lanes":1,"lanes":2})",
       "the job is not readable: duplicate field `lanes` at line 1 column 45"},
      {R"({"ticket":"t","local":"/in"} x)", "the job is not readable: trailing characters at line 1 column 30"},
      {R"({"ticket":"t","local":"/in","items":null})",
       "the job is not readable: invalid type: null, expected a sequence at line 1 column 40"},
      {"[1]", "the job is not readable: invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Result<WorkerJob> job = WorkerJob::read(c.text);
    ASSERT_FALSE(job.ok()) << c.text;
    EXPECT_EQ(job.error().text(), c.error) << c.text;
  }
}

TEST(WorkerJobTest, UnknownKeysNullsAndTheArrayFormRead) {
  // An unknown key is skipped together with its nested value, and null is accepted for `to`,
  // unlike for `items` above.
  Result<WorkerJob> job = WorkerJob::read(
      R"({"ticket":"t","extra":{"a":[1,2]},"local":"/in","to":null,"lists":"/cache","lanes":3})");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->lanes, 3U);
  EXPECT_EQ(job->lists, std::filesystem::path("/cache"));

  // Elements fill the fields in the order write() emits the keys, here from ticket to transport.
  // The array stops after eight, and the four fields left out do not make it fail.
  Result<WorkerJob> array = WorkerJob::read(R"(["t","/in","/in/f",["a"],[],8,2,"udp"])");
  ASSERT_TRUE(array.ok()) << array.error().text();
  EXPECT_EQ(array->to, std::filesystem::path("/in/f"));
  EXPECT_EQ(array->items, std::vector<std::filesystem::path>{"a"});
  EXPECT_EQ(array->max_rate_bps, 8U);
  EXPECT_EQ(array->transport, "udp");
  EXPECT_FALSE(array->hold);
}

TEST(WorkerJobTest, WrittenWithEveryKeyInOrderAndReadBack) {
  WorkerJob job;
  job.ticket = "tarlume://x?y";
  job.local = "/home/a/in";
  // The quotes in this path must come out escaped in the JSON, while slashes stay as they are.
  job.to = "/home/a/in/f \"q\"";
  job.items = {"/a", "/b"};
  job.skip = {"b/c"};
  job.max_rate_bps = 1000;
  job.lanes = 4;
  job.transport = "tcp";
  job.continuing = true;
  job.carried_bps = 800000000;
  job.hold = true;
  job.lists = "/cache";
  Result<std::string> text = job.write();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"ticket":"tarlume://x?y","local":"/home/a/in","to":"/home/a/in/f \"q\"","items":["/a","/b"],)"
            R"("skip":["b/c"],"max_rate_bps":1000,"lanes":4,"transport":"tcp","continuing":true,)"
            R"("carried_bps":800000000,"hold":true,"lists":"/cache"})");
  Result<WorkerJob> back = WorkerJob::read(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, job);
}

TEST(WorkerJobTest, APathThatIsNotUtf8IsNotWritten) {
  WorkerJob job;
  job.ticket = "t";
  job.local = "/in";
  // The byte 0xFF cannot occur in UTF-8. One such path fails the whole write, though "/ok" before
  // it is valid, and the message shows U+FFFD (EF BF BD) in place of the byte, so the error text
  // is itself valid UTF-8.
  job.items = {"/ok", std::string("/bad\xff")};
  Result<std::string> text = job.write();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "the path /bad\xEF\xBF\xBD is not valid UTF-8");
}

TEST(WorkerJobTest, StandardInputIsReadToItsEndAndMustBeUtf8) {
  const int good = pipe_holding(R"({"ticket":"t",)" R"("local":"/in"})");
  Result<WorkerJob> job = WorkerJob::read_from(good);
  ::close(good);
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->ticket, "t");

  const int empty = pipe_holding("");
  Result<WorkerJob> none = WorkerJob::read_from(empty);
  ::close(empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "the job is not readable: EOF while parsing a value at line 1 column 0");

  // 0xC3 opens a two-byte sequence and the quote after it cannot continue one. The prefix is "no
  // job given" because the input fails before any JSON is parsed; the bad descriptor below gives
  // the same prefix.
  const int bad = pipe_holding("{\"ticket\":\"\xc3\"}");
  Result<WorkerJob> not_utf8 = WorkerJob::read_from(bad);
  ::close(bad);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().text(), "no job given: stream did not contain valid UTF-8");

  Result<WorkerJob> closed = WorkerJob::read_from(-1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "no job given: Bad file descriptor");
}

TEST(OutcomeTest, WrittenCompactlyInOrderAndReadBack) {
  Outcome o;
  o.ok = true;
  o.verified = true;
  o.blake3 = "ab";
  o.bytes = 9000;
  o.resumed_bytes = 10;
  o.reused_bytes = 42;
  o.seconds = 1.25;
  EXPECT_EQ(o.line(),
            R"({"ok":true,"verified":true,"blake3":"ab","bytes":9000,"resumed_bytes":10,"reused_bytes":42,)"
            R"("seconds":1.25,"error":null,"no_answer":false})"
            "\n");
  Result<Outcome> back = Outcome::read(o.line());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, o);

  // A duration that is no number still gives an outcome that reads.
  Outcome endless = o;
  // JSON has no NaN. The check is against 0.0 and not against the source, as NaN compares unequal
  // even to itself.
  endless.seconds = std::nan("");
  Result<Outcome> finite = Outcome::read(endless.line());
  ASSERT_TRUE(finite.ok()) << endless.line();
  EXPECT_EQ(finite->seconds, 0.0);

  EXPECT_EQ(failure_outcome("no job given: x").line(),
            R"({"ok":false,"verified":null,"blake3":null,"bytes":0,"resumed_bytes":0,"reused_bytes":0,)"
            R"("seconds":0.0,"error":"no job given: x","no_answer":false})"
            "\n");
}

TEST(OutcomeTest, WriteGoesOutAsOneLineAndAnswersTheExitStatus) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Outcome o;
  o.ok = true;
  // The return value is the exit status: 0 for an ok outcome, 1 for a failed one. Both lines are
  // in the pipe before the read below, so one read fetches them together.
  EXPECT_EQ(o.write(fds[1]), 0);
  EXPECT_EQ(failure_outcome("x").write(fds[1]), 1);
  ::close(fds[1]);
  std::string got(4096, '\0');
  got.resize(static_cast<size_t>(::read(fds[0], got.data(), got.size())));
  ::close(fds[0]);
  EXPECT_EQ(got, o.line() + failure_outcome("x").line());
  // A closed output changes nothing of the status.
  EXPECT_EQ(o.write(-1), 0);
}

TEST(OutcomeTest, TheFirstLineThatReadsIsTheOutcome) {
  const std::string first = R"({"ok":true,"verified":null,"blake3":null,"bytes":1,"resumed_bytes":0,)"
                            R"("seconds":2,"error":null,"no_answer":false})";
  const std::string second = R"({"ok":false,"verified":false,"blake3":null,"bytes":2,"resumed_bytes":0,)"
                             R"("reused_bytes":0,"seconds":3.5,"error":"x","no_answer":true})";
  // Has no "seconds" and does not read as an outcome, so the search goes on to the next line. Its
  // bytes are 1 and those of `second` are 2, so the count found tells which line was taken.
  const std::string no_seconds = R"({"ok":true,"bytes":1,"resumed_bytes":0,"no_answer":false})";
  struct Case {
    std::string output;
    std::optional<uint64_t> bytes;  // of the outcome found
  };
  const std::vector<Case> cases = {
      {"hello\n" + first + "\n" + second + "\n", 1},
      {no_seconds + "\r\n" + second + "\r\n", 2},
      {first, 1},  // no line feed at the end
      {no_seconds + "\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\n" + first + "\n", std::nullopt},  // not UTF-8: counts as empty
  };
  for (const Case& c : cases) {
    const std::optional<Outcome> o = find_outcome(c.output);
    ASSERT_EQ(o.has_value(), c.bytes.has_value()) << c.output;
    if (o) {
      EXPECT_EQ(o->bytes, *c.bytes) << c.output;
    }
  }
  // Without "reused_bytes" the count is 0; "seconds" 2 reads as a number.
  const std::optional<Outcome> o = find_outcome(first);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->reused_bytes, 0U);
  EXPECT_EQ(o->seconds, 2.0);
  EXPECT_TRUE(o->ok);
}

}  // namespace
}  // namespace tarlume
