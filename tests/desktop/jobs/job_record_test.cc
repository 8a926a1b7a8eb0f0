// The job record and transfers.json: the file's text byte for byte against goldens, what
// a save and a read give back, the files that start with no jobs and those that are
// taken, and what a failed save and a damaged file leave on disk.
#include "desktop/jobs/job_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/json.h"
#include "desktop/jobs/worker_driver.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// A file that cannot be read gives the text "<missing>", so a comparison fails and prints that
// word instead of stopping the test program on an error.
std::string file_text(const fs::path& p) {
  Result<std::string> text = read_whole_file(p.c_str());
  return text.ok() ? std::move(*text) : std::string("<missing>");
}

std::string golden(std::string_view name) {
  return file_text(fs::path(test::data_dir()) / "desktop/jobs" / std::string(name));
}

// Gives the indented form that transfers.json holds. The check is an EXPECT because a function
// that returns a value cannot use ASSERT; after a failed write the text returned is whatever
// reached `out`.
std::string pretty(std::span<const Job> jobs) {
  std::string out;
  const Status written = write_jobs_json(jobs, out);
  EXPECT_TRUE(written.ok()) << written.error().text();
  return out;
}

// The file name is the last component of the remote path: "team/report.pdf" gives "report.pdf",
// and "in" gives "in". `path` is copied into remote_path, not moved, because the next line still
// reads it.
TicketView view_of(std::string host, uint16_t port, std::string direction, std::string path, uint64_t size) {
  TicketView v;
  v.host = std::move(host);
  v.web_port = port;
  v.direction = std::move(direction);
  v.remote_path = path;
  v.file_name = fs::path(path).filename().string();
  v.size = size;
  return v;
}

Receive page_send(std::string stage) {
  Receive r;
  r.send.submission_id = "sub-1";
  r.send.name = "Reports";
  r.send.owner_name = "Ana";
  r.send.branding.company_name = "Acme";
  r.send.max_files = 10;
  r.send.allowed_types = {".pdf"};
  r.send.limits = "Up to 10 files";
  r.stage = std::move(stage);
  r.origin = "https://drop.example";
  return r;
}

// The small table of the golden file: a download on port 8443 with an "again" address,
// moved time and a clash; an upload on 443 without "again", sending to a receive page.
std::vector<Job> small_table() {
  // Both jobs set only fields that a save keeps, since later tests compare a table read back
  // directly with this one. A value changed here also has to change in transfers-small.json.
  Job a;
  a.id = 1;
  a.set_ticket(view_of("files.example", 8443, "download", "team/report.pdf", 4096));
  a.local = "/home/ana/Downloads/report.pdf";
  a.driven.state = JobState::Paused;
  a.driven.done = 1024;
  a.driven.moved_secs = 12.0;
  a.driven.moved_bytes = 1024;
  a.driven.carried_bps = 800000000;
  a.verified = false;
  a.message = "Paused.";
  a.started_at = 1700000000;
  a.again = "https://files.example/again/1";
  a.clashes = {FileClash{"report.pdf", 10, 1700000001, std::nullopt, "2026-01-02T03:04:05Z", std::nullopt}};

  Job b;
  b.id = 2;
  // Port 0 stands for the default, 443. A job given 443 outright is read back with 0, so 0 is the
  // value that compares equal after a save and a read.
  b.set_ticket(view_of("drop.example", 0, "upload", "in", 300));
  b.local = "/home/ana/out";
  b.driven.state = JobState::Done;
  b.driven.done = 300;
  b.driven.receive = page_send(std::string(kReceiveDone));
  b.driven.receive->receipt = Receipt{"sub-1", {ReceiptFile{"a.pdf", 300, "ab12", "clean"}}, 300, "clean", std::nullopt};
  b.verified = true;
  b.started_at = 1700000100;
  b.finished_at = 1700000200;
  b.items = {"/home/ana/out/a.pdf"};
  b.files = {PlannedFile{"a.pdf", 300}};
  b.file_count = 1;
  b.same = {"a.pdf"};
  b.lanes = 4;
  b.blocked_by = "server";
  return {a, b};
}

TEST(JobRecordTest, TheFileOfASmallTableIsItsGolden) {
  const std::vector<Job> jobs = small_table();
  EXPECT_EQ(pretty(jobs), golden("transfers-small.json"));
  // An empty table is the two brackets alone, with no line break inside or after them.
  EXPECT_EQ(pretty({}), "[]");
  // The snapshot's compact form is the same writer.
  EXPECT_EQ(json::to_text(jobs[1]).substr(0, 46), R"({"id":2,"ticket":{"host":"drop.example","direc)");
}

// Fills the first job with values that differ from the defaults, sends the table through the
// writer and the reader, and compares it with a copy in which the fields that are not read back
// are emptied by hand. A new Job field belongs in the first list, and in the second one too if the
// reader skips it.
TEST(JobRecordTest, ASaveAndAReadKeepTheReadKeysAndEmptyTheRest) {
  std::vector<Job> jobs = small_table();
  Job& full = jobs[0];
  // Replaces the table's 8443 with the default port, which the reader gives back as 0.
  full.ticket.web_port = 443;
  full.driven.rate_bps = 5e6;
  full.driven.phase = "Verifying";
  full.driven.step = Step{"verify", 1, 2};
  full.driven.route = "udp";
  full.driven.checking = true;
  full.driven.https_beside = 2;
  full.driven.lanes_running = 8;
  full.driven.lanes_why = "measured";
  full.driven.lanes_pending = true;
  full.driven.attempt.started_ns = 5;
  full.driven.reused = 7;
  full.details = "os error 5";
  full.items = {"/x/a", "/x/b"};
  full.files = {PlannedFile{"a", 1}, PlannedFile{"b", 2}};
  // Deliberately not the length of `files`, which is 2: 1000 has to come back, which shows that
  // the count is stored by itself and not worked out from the list.
  full.file_count = 1000;
  full.lead_bytes = 3;
  full.needs_new_link = true;
  full.resumable_here = true;
  full.retry_at = "https://files.example/retry";
  full.waiting_for_link = true;
  full.keep = {"k"};
  full.replace = {"r"};
  full.later = {"l"};
  full.first_done = true;
  full.not_allowed = {"n"};
  full.comparing = true;
  full.lanes = 40;
  full.lanes_from = "card";
  full.ticket_text = "tarlume://x";
  full.continuing = true;
  full.run = std::make_shared<RunHandle>();
  full.fallback_page = "https://files.example/page";
  full.restart_pending = true;

  Result<std::vector<Job>> back = read_transfers_text(pretty(jobs));
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), 2U);

  // Starts from the full job, so a field not named below must come back unchanged, such as
  // carried_bps, reused, first_done and the keep, replace and later lists. What is emptied is
  // mostly the state of a running worker, such as its rate, phase, route and run handle.
  Job want = full;
  want.ticket.web_port = 0;
  want.driven.rate_bps = 0;
  want.driven.phase.clear();
  want.driven.step.reset();
  want.driven.route.clear();
  want.driven.checking = false;
  want.driven.https_beside = 0;
  want.driven.lanes_running = 0;
  want.driven.lanes_why.clear();
  want.driven.lanes_pending = false;
  want.driven.attempt = {};
  want.resumable_here = false;
  want.retry_at.reset();
  want.waiting_for_link = false;
  want.comparing = false;
  want.lanes_from.clear();
  want.ticket_text.reset();
  want.continuing = false;
  want.run.reset();
  want.fallback_page.reset();
  want.restart_pending = false;
  EXPECT_EQ((*back)[0], want);
  // The reader takes the driven size from the ticket's size; the stored job used further down has
  // no size key of its own, yet its array form reads with a driven size of 5.
  EXPECT_EQ((*back)[0].driven.size, 4096U);
  // The second job was not altered, so it has to come back whole, its receive record and receipt
  // included.
  EXPECT_EQ((*back)[1], jobs[1]);
}

TEST(JobRecordTest, AReceiveRecordInEachStageWritesBackByteForByte) {
  const std::string text = golden("transfers-receive-stages.json");
  Result<std::vector<Job>> jobs = read_transfers_text(text);
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  std::vector<std::string> stages;
  // A job without a receive record adds "-", so the list comparison shows which job lost it, and
  // nothing is read through an empty optional.
  for (const Job& job : *jobs) stages.push_back(job.driven.receive ? job.driven.receive->stage : "-");
  EXPECT_EQ(stages, (std::vector<std::string>{"opening", "ready", "starting", "sending", "finishing", "scanning",
                                              "done"}));
  // Holds only while the golden is itself in the writer's form, with the same key order and
  // indent; a golden edited by hand has to keep to that.
  EXPECT_EQ(pretty(*jobs), text);
}

TEST(JobRecordTest, TheWorkersLinesAppearUnderTheirKeys) {
  Job job = small_table()[0];
  job.driven.state = JobState::Running;
  const WorkerLine lines[] = {
      RouteLine{"udp", true, 2},
      LanesLine{6, "measured"},
      WorkerStatus{std::nullopt, 2048, 4e6, std::nullopt, false, WorkerPhase::Moving},
      StepLine{Step{"compare", 3, 9}},
      ReusedLine{512},
  };
  // The lines are applied in order to one job that starts with 1024 bytes done and carried_bps
  // 800000000. The status line moves these to 2048 and 4000000. lanesFrom stays empty after the
  // lanes line, because lanes_from belongs to the Job and the worker's lines reach only its driven
  // part.
  for (const WorkerLine& line : lines) EXPECT_TRUE(apply_worker_line(job.driven, line, 1000));
  const std::string text = json::to_text(job);
  for (const std::string_view key :
       {R"("state":"running","done":2048,"rateBps":4000000.0,"phase":"","step":{"kind":"compare","done":3,"total":9})",
        R"("reused":512,)", R"("lanesRunning":6,"lanesFrom":"","lanesWhy":"measured","lanesPending":false,)",
        R"("route":"udp","checking":true,"httpsBeside":2,"carriedBps":4000000,)"}) {
    // Each key is a run of neighbouring members, so the search checks their order and number form
    // as well as their values: the same 4e6 is written as 4000000.0 for rateBps and as 4000000 for
    // carriedBps.
    EXPECT_NE(text.find(key), std::string::npos) << key << "\nin " << text;
  }
}

// One valid job, as the file holds it, for the tables below to change.
constexpr std::string_view kStoredJob =
    R"({"id":3,"ticket":{"host":"h","direction":"download","remotePath":"p","fileName":"p","size":5},)"
    R"("local":"/tmp/p","state":"paused","done":0,"startedAt":9,"lanes":0})";

// Changes the first place where `from` occurs. `from` must be spelled exactly as in kStoredJob: if
// it is not found, std::string::replace gets npos as its position and throws std::out_of_range.
std::string replaced(std::string_view from, std::string_view to) {
  std::string job(kStoredJob);
  job.replace(job.find(from), from.size(), to);
  return job;
}

// One job that does not read fails the whole text: in the first case the job before it is good,
// and still no table comes back.
TEST(JobRecordTest, ADamagedFileStartsWithNoJobs) {
  const std::string job(kStoredJob);
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view failure;
  };
  // Each failure is a part of the error text, not all of it. The value 300 is over a u8's 255. The
  // short array form has ten elements and finishedAt would be the eleventh; the same form with
  // eleven is taken in the next test.
  const Case cases[] = {
      {"one job without startedAt", "[" + job + "," + replaced(R"("startedAt":9,)", "") + "]", "`startedAt`"},
      {"lanes 300", "[" + replaced(R"("lanes":0)", R"("lanes":300)") + "]", "expected u8"},
      {"a state in capitals", "[" + replaced(R"("paused")", R"("Running")") + "]", "unknown variant `Running`"},
      {"id twice", "[" + replaced(R"("done":0,)", R"("done":0,"id":4,)") + "]", "duplicate field `id`"},
      {"a top-level object", job, "expected a sequence"},
      {"an empty file", "", "EOF"},
      {"text after the bracket", "[" + job + "] x", "trailing characters"},
      {"an array form that stops before finishedAt",
       R"([[3,{"host":"h","direction":"download","remotePath":"p","fileName":"p","size":5},"/l","done",0,null,0,)"
       R"(null,null,9]])",
       "invalid length 10, expected struct Job with 30 elements"},
      {"a clash without localBytes", "[" + replaced(R"("lanes":0)", R"("clashes":[{"path":"a"}])") + "]",
       "missing field `localBytes`"},
      {"a ticket without size", "[" + replaced(R"(,"size":5)", "") + "]", "missing field `size`"},
      {"a planned file without size", "[" + replaced(R"("lanes":0)", R"("files":[{"path":"a"}])") + "]",
       "missing field `size`"},
      {"a receive object without stage", "[" + replaced(R"("lanes":0)", R"("receive":{"send":{}})") + "]",
       "missing field `stage`"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<Job>> jobs = read_transfers_text(c.text);
    ASSERT_FALSE(jobs.ok()) << c.name;
    EXPECT_NE(jobs.error().text().find(c.failure), std::string::npos) << c.name << ": " << jobs.error().text();
  }
}

TEST(JobRecordTest, TheseFilesAreTaken) {
  struct Case {
    std::string_view name;
    std::string text;
    std::function<bool(const Job&)> check;
  };
  // The reader is lenient in these places: an unknown key is skipped and is gone at the next
  // write, null counts as absent for `again`, and a key that is written but not read may hold any
  // type.
  const Case cases[] = {
      {"an unknown key", "[" + replaced(R"("lanes":0)", R"("lanes":0,"newer":{"a":[1]})") + "]",
       [](const Job& j) { return j.id == 3 && json::to_text(j).find("newer") == std::string::npos; }},
      {"again null", "[" + replaced(R"("lanes":0)", R"("again":null)") + "]",
       [](const Job& j) { return !j.again && json::to_text(j).find("again") == std::string::npos; }},
      {"a not-read key of the wrong type", "[" + replaced(R"("lanes":0)", R"("rateBps":"fast","route":7)") + "]",
       [](const Job& j) { return j.driven.rate_bps == 0 && j.driven.route.empty(); }},
      {"webPort 443", "[" + replaced(R"("host":"h",)", R"("host":"h","webPort":443,)") + "]",
       [](const Job& j) { return json::to_text(j).find("webPort") == std::string::npos; }},
      {"the array form up to finishedAt",
       R"([[3,{"host":"h","direction":"download","remotePath":"p","fileName":"p","size":5},"/l","done",0,null,0,)"
       R"(null,null,9,10]])",
       [](const Job& j) { return j.finished_at == 10U && j.driven.state == JobState::Done && j.driven.size == 5; }},
      {"the array form of all 30",
       R"([[3,{"host":"h","direction":"download","remotePath":"p","fileName":"p","size":5},"/l","done",0,true,0,)"
       R"(null,null,9,10,["/i"],[{"path":"a","size":1}],1,0,false,"https://a",null,[],[],[],[],[],false,[],2,)"
       R"(7,1.5,8,"settings"]])",
       [](const Job& j) {
         // The values come from their places in the array: `again` is the 17th element, lanes the
         // 26th, then carried_bps, moved_secs, moved_bytes and blocked_by up to the 30th. A field
         // put in between moves all that follow.
         return j.again == "https://a" && j.lanes == 2 && j.driven.carried_bps == 7 && j.driven.moved_secs == 1.5 &&
                j.driven.moved_bytes == 8 && j.blocked_by == "settings";
       }},
      {"an empty array", " [ ] \n", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::vector<Job>> jobs = read_transfers_text(c.text);
    ASSERT_TRUE(jobs.ok()) << c.name << ": " << jobs.error().text();
    // A case without a check expects no jobs, so it has to leave before front() is called below.
    if (c.check == nullptr) {
      EXPECT_TRUE(jobs->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(jobs->size(), 1U) << c.name;
    EXPECT_TRUE(c.check(jobs->front())) << c.name << ": " << json::to_text(jobs->front());
  }
}

// A table read in parts at once answers what one reading answers, whatever the text:
// parts cut between jobs, cuts that fall inside a job, a comma with no job before it,
// a job that does not read in a later part, nesting at the limit there, and ends that
// are not the array's.
TEST(JobRecordTest, ReadingInPartsAnswersAsOneReading) {
  std::vector<Job> table;
  for (uint64_t id = 1; id <= 30; ++id) {
    for (Job job : small_table()) {
      // Gives each copy its own id: the first pair gets 3 and 4, the next 5 and 6, and the last 61
      // and 62, which makes 60 jobs.
      job.id = 2 * id + job.id;
      table.push_back(std::move(job));
    }
  }
  const std::string text = pretty(table);
  // Replaces the first `from` at or after `near`. The text must hold one there, since a search
  // that finds nothing would make replace throw.
  const auto replaced_at = [&](size_t near, std::string_view from, std::string_view to) {
    std::string out = text;
    const size_t at = out.find(from, near);
    out.replace(at, from.size(), to);
    return out;
  };
  // Three quarters into the text, so that the changed job lies well past the start and a reading
  // in several parts does not meet it in its first one.
  const size_t late = text.size() * 3 / 4;
  // The table's array and the job's object already make two levels, so nested(125) reaches 127 in
  // all, which reads, and nested(126) reaches 128, which does not.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The checks after the loop pick cases 0, 8 and 9 by index, so new cases go at the end. The job
  // that does not read stays well-formed JSON: startedAt becomes "x" and its number moves to the
  // unknown key y. The indent case puts `{}` lines where a job would begin, inside another job's
  // value.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"as written", text},
      {"compact", json::to_text(table)},
      {"a late job that does not read", replaced_at(late, R"("startedAt": )", R"("startedAt": "x", "y": )")},
      {"a comma with no job before it", replaced_at(0, "[", "[,")},
      {"a trailing comma", replaced_at(text.size() - 3, "\n]", ",\n]")},
      {"no closing bracket", text.substr(0, text.size() - 1)},
      {"text after the array", text + " 0"},
      {"jobs at a job's indent inside one", replaced_at(late, R"("startedAt": )", "\"x\": [\n  {},\n  {}\n  ],\"startedAt\": ")},
      {"nesting one below the limit", replaced_at(late, R"("startedAt": )", "\"x\": " + nested(125) + ", \"startedAt\": ")},
      {"nesting at the limit", replaced_at(late, R"("startedAt": )", "\"x\": " + nested(126) + ", \"startedAt\": ")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(json::valid_utf8(c.text)) << c.name;
    // The single reading is the reference for every number of parts, both for the jobs and for the
    // error.
    const Result<std::vector<Job>> one = read_transfers_text(c.text);
    for (const size_t parts : {1, 2, 3, 4, 7}) {
      const Result<std::vector<Job>> in_parts = read_transfers_in_parts(c.text, parts);
      ASSERT_EQ(in_parts.ok(), one.ok()) << c.name << ", " << parts << " parts";
      if (one.ok()) {
        EXPECT_EQ(*in_parts, *one) << c.name << ", " << parts << " parts";
      } else {
        // The error text has to match too, so a failure met in a later part must be told just as
        // the single reading tells it.
        EXPECT_EQ(in_parts.error().text(), one.error().text()) << c.name << ", " << parts << " parts";
      }
    }
  }
  // The loop shows only that the two ways agree. These three lines fix what the answer is, so that
  // both being wrong in the same way would not pass.
  EXPECT_EQ(read_transfers_text(cases[0].text).value(), table);
  EXPECT_TRUE(read_transfers_text(cases[8].text).ok());
  EXPECT_FALSE(read_transfers_text(cases[9].text).ok());
}

TEST(JobRecordTest, APathThatIsNotUtf8FailsTheSaveAndKeepsTheOldFile) {
  ScratchDir scratch;
  const fs::path config = scratch / "config";
  std::vector<Job> jobs = small_table();
  save_transfers(config, jobs);
  const std::string old = file_text(config / "transfers.json");
  // Makes sure that a good file is on disk first; without it, the last comparison could hold with
  // nothing saved at all.
  ASSERT_EQ(old, golden("transfers-small.json"));

  // The byte 0xff occurs nowhere in valid UTF-8, so the path cannot be written as JSON text.
  jobs[1].local = fs::path(std::string("/home/ana/\xff"));
  // The capture begins after the good save, so it holds only what the failing one prints. That
  // message is the only sign of failure looked at here, besides the file staying as it was.
  test::StderrCapture err;
  save_transfers(config, jobs);
  EXPECT_EQ(err.text(), "tarlume-desktop: could not save transfers.json: path contains invalid UTF-8 characters\n");
  EXPECT_EQ(file_text(config / "transfers.json"), old);
}

TEST(JobRecordTest, ADamagedFileIsSetAsideByTheFirstSave) {
  ScratchDir scratch;
  const fs::path config = scratch / "config";
  fs::create_directories(config);
  // A whole job, then a comma and the end of the text: the array is never closed, so the good job
  // is not recovered either.
  const std::string damaged = "[" + std::string(kStoredJob) + ",";
  ASSERT_TRUE(save_file(config / "transfers.json", damaged).ok());

  EXPECT_TRUE(load_transfers(config).empty());
  const std::vector<Job> jobs = small_table();
  save_transfers(config, jobs);
  // The damaged text is kept byte for byte under the second name, while transfers.json gets the
  // new table.
  EXPECT_EQ(file_text(config / "transfers.json.unreadable"), damaged);
  EXPECT_EQ(file_text(config / "transfers.json"), golden("transfers-small.json"));
  EXPECT_EQ(load_transfers(config), jobs);
}

TEST(JobRecordTest, AMissingFileOrFolderStartsEmptyAndSetsNothingAside) {
  ScratchDir scratch;
  const fs::path config = scratch / "config";
  EXPECT_TRUE(load_transfers(std::nullopt).empty());
  EXPECT_TRUE(load_transfers(config).empty());
  // The config folder does not exist yet, so this save has to make it. With no earlier file there
  // is nothing to set aside.
  save_transfers(config, {});
  EXPECT_EQ(file_text(config / "transfers.json"), "[]");
  EXPECT_FALSE(fs::exists(config / "transfers.json.unreadable"));
  EXPECT_TRUE(load_transfers(config).empty());

  // Bytes that are not UTF-8 do not read as text.
  ASSERT_TRUE(save_file(config / "transfers.json", "[\"\xff\"]").ok());
  EXPECT_TRUE(load_transfers(config).empty());
  // Saving an empty table sets the unreadable file aside as well, so its bytes are not lost when
  // there are no jobs to write.
  save_transfers(config, {});
  EXPECT_EQ(file_text(config / "transfers.json.unreadable"), "[\"\xff\"]");
}

}  // namespace
}  // namespace tarlume
