// The worker main's route choice, preparation and chunk-list keeping, with stand-ins
// for the routes and the server's answers (no network: the clients are made, never
// asked); and the file stamp and the chunk-list cache on the real file system.
#include "desktop/worker/worker_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/worker/chunk_cache.h"
#include "desktop/worker/file_stamp.h"
#include "tests/peer/session_peer.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// A ticket's text as the worker gets it. The tests use version 1 for a single file, which is
// prepared before it moves, and version 2 for a set of files, which is not. The fixed "secret"
// comes back in the recorded call "still open secret", so that text shows the ticket's own secret
// reached the check.
std::string ticket_of(uint8_t v, const std::string& d, const std::string& n = "file.bin") {
  testpeer::TicketFields f;
  f.v = v;
  f.p = 9;
  f.i = {7};
  f.s = "secret";
  f.d = d;
  f.n = n;
  return testpeer::ticket_text(f);
}

// The flag is set apart from the text because the route choice turns on it: a fast route that ends
// with no_answer leads to the ticket check, and the outcome handed back may have the flag cleared.
Outcome outcome_named(const std::string& error, bool no_answer) {
  Outcome o = failure_outcome(error);
  o.no_answer = no_answer;
  return o;
}

// What the stand-ins saw, and what they answer.
struct Script {
  // Silence is the default, so a test that says nothing about the fast route gets the path through
  // the ticket check. A test that wants the fast route to carry the job sets ok itself.
  Outcome fast = outcome_named("the server did not answer; ask for a new one: quiet", true);
  Outcome https;
  std::optional<Outcome> ticket_route;
  TicketCheck standing = TicketCheck::Unclear;
  std::vector<std::string> capabilities;
  bool server_has_file = false;
  Result<DeltaPreparation> seed = DeltaPreparation{};
  // Grows in call order and is not cleared between runs, so one Script used for two jobs holds the
  // calls of both.
  std::vector<std::string> calls;

  WorkerParts parts() {
    WorkerParts p;
    p.server_has_file = [this](const ServerClient&, const Ticket&, uint64_t) -> Result<bool> {
      calls.push_back("server file");
      return server_has_file;
    };
    // The recorded line tells whether a cached list was handed over, which is how the tests see a
    // cache hit from outside.
    p.seed_upload = [this](const ServerClient&, const Ticket&, const fs::path&, const std::optional<ChunkList>& cached,
                           StepPacer&) -> Result<DeltaPreparation> {
      calls.push_back(cached ? "seed with cached list" : "seed");
      return seed;
    };
    // Only the last part of the basis path is recorded, since the scratch folder's name differs
    // from run to run. The answer is the same seed field that an upload's preparation gives.
    p.plan_download = [this](const ServerClient&, const Ticket&, const fs::path& basis, const std::optional<ChunkList>&,
                             StepPacer&, DeltaUse use) -> Result<DeltaPreparation> {
      calls.push_back("plan " + basis.filename().string() + (use == DeltaUse::HttpsOnly ? " for https" : ""));
      return seed;
    };
    p.fast_route = [this](const Ticket&, const WorkerJob&, const std::optional<KnownFileHash>&) {
      calls.push_back("fast");
      return fast;
    };
    // The count prepared earlier is part of the line only when it is not zero: 0 gives "https", 42
    // gives "https reusing 42".
    p.https_route = [this](const Ticket&, const WorkerJob&, const std::optional<KnownFileHash>&, uint64_t reused) {
      calls.push_back(reused == 0 ? "https" : "https reusing " + std::to_string(reused));
      return https;
    };
    p.ticket_route = [this](const ServerClient&, const Ticket&, const WorkerJob&, const std::optional<KnownFileHash>&,
                            uint64_t) {
      calls.push_back("ticket route");
      return ticket_route;
    };
    p.still_open = [this](const ServerClient&, std::string_view secret) {
      calls.push_back("still open " + std::string(secret));
      return standing;
    };
    p.capabilities = [this](const ServerClient&) {
      calls.push_back("capabilities");
      return capabilities;
    };
    return p;
  }
};

// Each row fixes the transport, the server's capabilities and the ticket check's answer, then
// compares the exact calls and the outcome. The fast route stays silent throughout, so every row
// that reaches it must go on to the ticket check.
TEST(WorkerRouteTest, TransportAndTicketCheckChooseTheRoute) {
  Outcome https_done;
  https_done.ok = true;
  // The byte counts mark whose outcome came back: 5 is the HTTPS route's, 6 the ticket route's,
  // and 0 the failed fast route's.
  https_done.bytes = 5;
  Outcome routed;
  routed.ok = true;
  routed.bytes = 6;
  const std::vector<std::string> https_only = {"ticket-https"};
  // The second word is the only difference from https_only, and under "auto" it is enough to move
  // the job from the fast route to the ticket route, with no ticket check at all.
  const std::vector<std::string> capable = {"ticket-https", "data-probe"};
  // Take "auto" with https_only and an open ticket: capabilities are asked, the ticket route is
  // passed over, the fast route gets no answer, the ticket proves open, capabilities are asked
  // again, and HTTPS returns 5 bytes. With an empty capability list the same path stops after the
  // second question and gives the transfer port's error instead.
  const struct {
    const char* name;
    std::string transport;
    std::vector<std::string> capabilities;
    TicketCheck standing;
    std::vector<std::string> calls;
    std::optional<std::string> error;
    // Stays true only where the ticket is gone. An open, refused or silent check gives an error of
    // its own and clears the flag.
    bool no_answer;
    uint64_t bytes;
    bool carried_on;
  } cases[] = {
      {"https never runs the fast route", "https", {}, TicketCheck::Open, {"https"}, std::nullopt, false, 5, false},
      {"udp, open ticket: the port is the trouble",
       "udp",
       https_only,
       TicketCheck::Open,
       {"fast", "still open secret"},
       "could not reach the transfer port: the server did not answer; ask for a new one: quiet",
       false,
       0,
       false},
      {"auto without the ticket route, open ticket: carries on over HTTPS",
       "auto",
       https_only,
       TicketCheck::Open,
       {"capabilities", "fast", "still open secret", "capabilities", "https"},
       std::nullopt,
       false,
       5,
       true},
      {"auto, ticket gone: the session's outcome as it was",
       "auto",
       https_only,
       TicketCheck::Gone,
       {"capabilities", "fast", "still open secret"},
       "the server did not answer; ask for a new one: quiet",
       true,
       0,
       false},
      {"udp, no reply to the ticket check either: the server is silent",
       "udp",
       https_only,
       TicketCheck::Silent,
       {"fast", "still open secret"},
       "the server does not answer on its transfer port or over HTTPS: the server did not answer; ask for a new one: "
       "quiet",
       false,
       0,
       false},
      {"auto, open, but no HTTPS on the server",
       "auto",
       {},
       TicketCheck::Open,
       {"capabilities", "fast", "still open secret", "capabilities"},
       "could not reach the transfer port: the server did not answer; ask for a new one: quiet",
       false,
       0,
       false},
      {"udp, the server refuses the ticket: the refusal, not the silence",
       "udp",
       https_only,
       TicketCheck::Refused,
       {"fast", "still open secret"},
       "This link needs to be opened again from the page you were sent.",
       false,
       0,
       false},
      {"auto with a capable server takes the ticket route",
       "auto",
       capable,
       TicketCheck::Gone,
       {"capabilities", "ticket route"},
       std::nullopt,
       false,
       6,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.https = https_done;
    s.ticket_route = routed;
    s.capabilities = c.capabilities;
    s.standing = c.standing;
    WorkerJob job;
    job.ticket = ticket_of(2, "download");
    job.local = "/nonexistent";
    job.transport = c.transport;
    test::StderrCapture err;
    const Outcome o = run_worker_job(job, s.parts());
    const std::string text = err.text();
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.no_answer, c.no_answer);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(text.find("tarlume: carrying on over HTTPS\n") != std::string::npos, c.carried_on) << text;
    // A set of files is not prepared: no step line.
    EXPECT_EQ(text.find("tarlume-step"), std::string::npos) << text;
  }
}

// The ticket is parsed before any part is called, so a bad one gives an ordinary failed outcome
// with a sentence for the user and leaves calls empty.
TEST(WorkerRouteTest, UnreadableTicketGivesTheFailureOutcome) {
  Script s;
  WorkerJob job;
  job.ticket = "not a ticket";
  const Outcome o = run_worker_job(job, s.parts());
  EXPECT_FALSE(o.ok);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_TRUE(o.error->starts_with("this does not look like a transfer ticket")) << *o.error;
  EXPECT_TRUE(s.calls.empty());
}

// What the job names on this machine is looked at first: a bad `local` fails with its
// own sentence before any server is asked anything.
TEST(WorkerRouteTest, TheLocalPathIsCheckedBeforeAnythingIsContacted) {
  test::ScratchDir dir;
  const fs::path missing = dir / "missing.bin";
  const struct {
    const char* name;
    std::string ticket;
    fs::path local;
    std::optional<fs::path> to;
    // Matters to the last row alone: a version 2 upload takes what it sends from here, so its
    // empty local is not the error, while the empty choice is.
    std::vector<fs::path> items;
    std::string error;
  } cases[] = {
      {"no local", ticket_of(1, "download"), "", std::nullopt, {}, "the job names no folder or file on this computer"},
      {"a relative local", ticket_of(2, "download"), "in/here", std::nullopt, {},
       "in/here is not a full path (one that starts at /)"},
      {"a relative to", ticket_of(1, "download"), dir.path(), fs::path("x.bin"), {},
       "x.bin is not a full path (one that starts at /)"},
      {"a missing file to send", ticket_of(1, "upload"), missing, std::nullopt, {},
       "cannot open " + missing.string() + ": No such file or directory"},
      {"a folder to send as a file", ticket_of(1, "upload"), dir.path(), std::nullopt, {},
       dir.path().string() + " is not a regular file"},
      {"a set sent with nothing chosen", ticket_of(2, "upload"), "", std::nullopt, {}, "nothing was chosen to send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    WorkerJob job;
    job.ticket = c.ticket;
    job.local = c.local;
    job.to = c.to;
    job.items = c.items;
    test::StderrCapture err;
    const Outcome o = run_worker_job(job, s.parts());
    // No step line may appear either: the check comes before preparation starts to report its
    // progress.
    EXPECT_TRUE(err.text().empty());
    EXPECT_TRUE(s.calls.empty());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    // A mistake on this computer must not pass for a server that kept silent.
    EXPECT_FALSE(o.no_answer);
  }
}

// A version 1 upload of a 200,000-byte file over UDP, the shortest path through preparation: "udp"
// asks for no capabilities, so calls holds only the preparation and the route. The job names no
// lists folder; tests of the cache set one.
class WorkerPrepareTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::write_random_file(file, 200'000, 4)); }
  WorkerJob upload() const {
    WorkerJob job;
    job.ticket = ticket_of(1, "upload");
    job.local = file;
    job.transport = "udp";
    return job;
  }
  // Declared before file, whose initializer uses it; members are initialized in the order they are
  // declared.
  test::ScratchDir dir;
  fs::path file = dir / "file.bin";
};

TEST_F(WorkerPrepareTest, UploadWithoutAServerCopyAsksThenSendsItAll) {
  Script s;
  s.fast.ok = true;
  s.fast.no_answer = false;
  // A count the fast route claims for itself is replaced by what preparation found. Nothing was
  // prepared here, so 99 must come out as 0.
  s.fast.reused_bytes = 99;
  test::StderrCapture err;
  const Outcome o = run_worker_job(upload(), s.parts());
  EXPECT_EQ(err.text(), "tarlume-step: server 0 0\ntarlume-step: none\n");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"server file", "fast"}));
  EXPECT_EQ(o.reused_bytes, 0u);
}

TEST_F(WorkerPrepareTest, ReusedCountIsTheOutcomesAndTheChunkListIsKept) {
  Script s;
  s.fast.ok = true;
  s.server_has_file = true;
  ChunkList list;
  list.size = 200'000;
  list.chunk = 65'536;
  // The two lengths add up to the file's 200,000 bytes, and list.size says the same; a list whose
  // size differs from the file's would not be kept.
  list.entries = {ChunkEnt{{1}, 100'000}, ChunkEnt{{2}, 100'000}};
  s.seed = DeltaPreparation{std::nullopt, list, 42};
  WorkerJob job = upload();
  job.lists = dir / "lists";
  test::StderrCapture err;
  const Outcome o = run_worker_job(job, s.parts());
  EXPECT_EQ(err.text(), "tarlume-step: server 0 0\ntarlume-step: none\ntarlume-reused: 42\n");
  EXPECT_EQ(o.reused_bytes, 42u);
  // The test takes the stamp from the file itself, so the load succeeds only if the worker saved
  // the list under the file's real size and time.
  const std::optional<FileStamp> stamp = read_modified_ns(file);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(load_chunk_list(*job.lists, file, *stamp), list);

  // The next upload finds it in the cache and hands it to the preparation.
  Script again;
  again.fast.ok = true;
  again.server_has_file = true;
  (void)run_worker_job(job, again.parts());
  EXPECT_EQ(again.calls, (std::vector<std::string>{"server file", "seed with cached list", "fast"}));
}

TEST_F(WorkerPrepareTest, AFreshListReplacesACachedOneOfAnotherChunkSize) {
  WorkerJob job = upload();
  job.lists = dir / "lists";
  const std::optional<FileStamp> stamp = read_modified_ns(file);
  ASSERT_TRUE(stamp.has_value());
  ChunkList old_list;
  old_list.size = 200'000;
  // Only the chunk size and the entries differ from the fresh list below. Size and stamp still fit
  // the file, so the old list is loaded and handed to the preparation, which answers with another.
  old_list.chunk = 131'072;
  old_list.entries = {ChunkEnt{{9}, 200'000}};
  save_chunk_list(*job.lists, file, *stamp, old_list);
  ChunkList fresh = old_list;
  fresh.chunk = 65'536;
  fresh.entries = {ChunkEnt{{1}, 100'000}, ChunkEnt{{2}, 100'000}};

  Script s;
  s.fast.ok = true;
  s.server_has_file = true;
  s.seed = DeltaPreparation{std::nullopt, fresh, 0};
  test::StderrCapture quiet;
  (void)run_worker_job(job, s.parts());
  EXPECT_EQ(s.calls, (std::vector<std::string>{"server file", "seed with cached list", "fast"}));
  EXPECT_EQ(load_chunk_list(*job.lists, file, *stamp), fresh);

  // A preparation that used the cached list leaves the cache as it is.
  Script cached;
  cached.fast.ok = true;
  cached.server_has_file = true;
  // Carries the old list on purpose: were it saved in spite of list_cached, the load at the end
  // would give old_list rather than fresh.
  DeltaPreparation used{std::nullopt, old_list, 0};
  used.list_cached = true;
  cached.seed = used;
  (void)run_worker_job(job, cached.parts());
  EXPECT_EQ(load_chunk_list(*job.lists, file, *stamp), fresh);
}

// A failed preparation costs only the saving, not the job: the upload goes on in full and the
// reason goes to standard error.
TEST_F(WorkerPrepareTest, FailedPreparationSendsItAllAndSaysWhy) {
  Script s;
  s.fast.ok = true;
  s.server_has_file = true;
  // The line break inside the message must not split the report. It comes out as U+FFFD, the bytes
  // EF BF BD, and the context stands in front: "seeding: the copy", the mark, "vanished".
  s.seed = Error::msg("the copy\nvanished").context("seeding");
  test::StderrCapture err;
  const Outcome o = run_worker_job(upload(), s.parts());
  EXPECT_EQ(err.text(),
            "tarlume-step: server 0 0\ntarlume-step: none\n"
            "tarlume: could not reuse the copy already there (seeding: the copy\xEF\xBF\xBDvanished); sending it all\n");
  EXPECT_EQ(o.reused_bytes, 0u);
}

// The basis is named after the last part of the ticket's name, so "remote/name.bin" gives
// name.bin, until the job's `to` names another file. Neither file exists here; the plan is asked
// for all the same, and no "server file" question comes before it.
TEST_F(WorkerPrepareTest, DownloadComparesAgainstTheFileAtTo) {
  Script s;
  s.fast.ok = true;
  WorkerJob job;
  job.ticket = ticket_of(1, "download", "remote/name.bin");
  job.local = dir.path();
  job.transport = "udp";
  (void)run_worker_job(job, s.parts());
  job.to = dir / "elsewhere.bin";
  (void)run_worker_job(job, s.parts());
  EXPECT_EQ(s.calls, (std::vector<std::string>{"plan name.bin", "fast", "plan elsewhere.bin", "fast"}));
}

// An HTTPS job prepares only what the HTTPS download can take, hands the route what
// was prepared, and reports what the route says it really reused.
TEST_F(WorkerPrepareTest, AnHttpsJobKeepsItsDeltaAndReportsWhatTheRouteReused) {
  Script s;
  // Prepared and really reused differ, 42 against 7, so the test can tell which one is reported.
  // Unlike the fast route, whose own count is replaced, the HTTPS route has the last word.
  s.seed = DeltaPreparation{std::nullopt, std::nullopt, 42};
  s.https.ok = true;
  s.https.reused_bytes = 7;
  WorkerJob job;
  job.ticket = ticket_of(1, "download", "name.bin");
  job.local = dir.path();
  job.transport = "https";
  test::StderrCapture quiet;
  const Outcome o = run_worker_job(job, s.parts());
  EXPECT_EQ(s.calls, (std::vector<std::string>{"plan name.bin for https", "https reusing 42"}));
  EXPECT_EQ(o.reused_bytes, 7u);
}

TEST(FileStampTest, RegularFilesOnly) {
  test::ScratchDir dir;
  const fs::path file = dir / "f";
  test::write_text(file, "12345");
  // The access time is left alone. The stamp joins both parts of the modification time:
  // 1,700,000,000 s times 1,000,000,000 plus 123,456,789 ns gives 1,700,000,000,123,456,789.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(read_modified_ns(file), (FileStamp{5, 1'700'000'000'123'456'789}));
  EXPECT_EQ(read_modified_ns(dir.path()), std::nullopt);
  EXPECT_EQ(read_modified_ns(dir / "missing"), std::nullopt);
  // A time before 1970 gives no stamp at all rather than a negative one.
  struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_1970, 0), 0);
  EXPECT_EQ(read_modified_ns(file), std::nullopt);
}

TEST(ChunkCacheTest, StaleOrForeignFilesAreIgnoredAndOnlyTheNewest32Stay) {
  test::ScratchDir dir;
  const fs::path lists = dir / "lists";
  const fs::path file = dir / "f";
  test::write_text(file, std::string(1000, 'x'));
  const FileStamp stamp = *read_modified_ns(file);
  ChunkList list;
  list.size = 1000;
  list.chunk = 65'536;
  // The digest is made up: the cache compares size and time and does not read the file's bytes to
  // check a list against them.
  list.entries = {ChunkEnt{{9}, 1000}};
  // The name depends on the path's text only.
  EXPECT_EQ(chunk_list_path(lists, file), chunk_list_path(lists, file));
  EXPECT_NE(chunk_list_path(lists, file), chunk_list_path(lists, dir / "g"));
  EXPECT_EQ(chunk_list_path(lists, file).extension(), ".zkd");
  EXPECT_EQ(chunk_list_path(lists, file).stem().string().size(), 32u);

  save_chunk_list(lists, file, stamp, list);
  EXPECT_EQ(load_chunk_list(lists, file, stamp), list);
  // One nanosecond or one byte of difference is enough to make the list stale.
  EXPECT_EQ(load_chunk_list(lists, file, FileStamp{stamp.size, stamp.modified_ns + 1}), std::nullopt);
  EXPECT_EQ(load_chunk_list(lists, file, FileStamp{stamp.size + 1, stamp.modified_ns}), std::nullopt);
  test::write_text(chunk_list_path(lists, file), "short");
  EXPECT_EQ(load_chunk_list(lists, file, stamp), std::nullopt);

  // A list of another size, or a file changed since its stamp, is not kept.
  fs::remove(chunk_list_path(lists, file));
  ChunkList other = list;
  other.size = 999;
  // The stamp is right but the list speaks of 999 bytes against 1000, so it is refused. The next
  // save has a fitting list but a time one nanosecond off the file's, which shows that saving
  // looks at the file again. The earlier list was removed first, so a file found here could only
  // come from these two saves.
  save_chunk_list(lists, file, stamp, other);
  save_chunk_list(lists, file, FileStamp{stamp.size, stamp.modified_ns + 1}, list);
  EXPECT_FALSE(fs::exists(chunk_list_path(lists, file)));

  // The folder holds no list at this point, so 40 saves under 40 different paths must leave
  // exactly kChunkListsKept. One list serves them all because each file is 1000 bytes long.
  for (int i = 0; i < 40; ++i) {
    const fs::path f = dir / ("n" + std::to_string(i));
    test::write_text(f, std::string(1000, 'y'));
    save_chunk_list(lists, f, *read_modified_ns(f), list);
  }
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(lists)) kept += e.path().extension() == ".zkd" ? 1 : 0;
  EXPECT_EQ(kept, kChunkListsKept);
}

}  // namespace
}  // namespace tarlume
