// The state snapshot: its text byte for byte against goldens, the view's own values
// (retryAt, resumableHere, the shown parallel limit) as tables, a job's object beside
// its transfers.json object, a path that fails the whole text, and the field writers.
#include "desktop/app/state_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// A golden is one line of compact JSON; the file may end with a line break.
std::string golden(const std::string& name) {
  // A golden that cannot be read gives a text with its name in it, so the comparison fails and
  // says which file is missing.
  std::string text =
      test::read_text(fs::path(test::data_dir()) / "desktop" / "app" / name).value_or("(no golden " + name + ")");
  // Takes off one line break at most; a second one would count as a difference.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string snapshot_text(const StateView& view) {
  std::string out;
  const Status written = view.serialize(out);
  // A failed write is reported but does not stop the test, and the caller then compares whatever
  // is in the buffer. The error is read only on failure, since gtest evaluates the streamed
  // message only then.
  EXPECT_TRUE(written.ok()) << written.error().text();
  return out;
}

// A ticket's view as transfers.json holds it.
TicketView ticket_of(std::string_view text) {
  TicketView view;
  const Status read = json::read(text, view);
  EXPECT_TRUE(read.ok()) << read.error().text();
  return view;
}

// The fixture: a paused download on port 8443 that can resume here, with an "again"
// page, a rate that is not a number and a step; a running upload to a receive page on
// 443 with only a fallback page and a run handle; an offer with two items whose receive
// page holds an upload token; settings with every member the view leaves out set, a
// parallel limit of 0 and a download folder that is not UTF-8.
void fill_fixture(AppState& s) {
  s.default_download_dir = "/home/ana/Downloads";

  Job a;
  a.id = 1;
  a.set_ticket(ticket_of(R"({"host":"files.example","webPort":8443,"direction":"download",)"
                         R"("remotePath":"team/report.pdf","fileName":"report.pdf","size":4096})"));
  a.local = "/home/ana/Downloads/report.pdf";
  a.driven.state = JobState::Paused;
  a.driven.done = 1024;
  // JSON has no form for NaN, so this makes the writer deal with a rate it cannot write as a
  // number.
  a.driven.rate_bps = std::numeric_limits<double>::quiet_NaN();
  a.driven.phase = "Checking";
  a.driven.step = Step{"check", 1, 2};
  a.message = "Paused.";
  a.started_at = 1700000000;
  a.again = "https://files.example:8443/again/7?k=v#top";
  // Each ticket text and the upload token contain the word "secret", so one search of the snapshot
  // finds a leak of any of them.
  a.ticket_text = "tarlume://ticket/secret-ticket-a";
  a.clashes = {FileClash{"report.pdf", 10, 1700000001, std::nullopt, "2026-01-02T03:04:05Z", std::nullopt}};

  Job b;
  b.id = 2;
  b.set_ticket(ticket_of(R"({"host":"drop.example","webPort":443,"direction":"upload","remotePath":"in",)"
                         R"("fileName":"in","size":300})"));
  b.local = "/home/ana/out";
  b.driven.state = JobState::Running;
  b.driven.done = 100;
  b.driven.rate_bps = 8e6;
  b.driven.route = "udp";
  b.driven.lanes_running = 4;
  b.verified = true;
  b.started_at = 1700000100;
  b.items = {"/home/ana/out/a.pdf"};
  b.files = {PlannedFile{"a.pdf", 300}};
  b.file_count = 1;
  // This job has no "again" page, so its retryAt comes from here: "drop.example", in place of the
  // stale value stored below.
  b.fallback_page = "https://drop.example/send/abc";
  b.ticket_text = "tarlume://ticket/secret-ticket-b";
  b.run = std::make_shared<RunHandle>();
  // Stored values of the view's own keys, which the view replaces.
  b.resumable_here = true;
  b.retry_at = "stale.example";
  // Copies the jobs, run handle pointer included. The local b goes away when this function
  // returns, which leaves the state's job as the only owner; the use count of 1 checked later
  // depends on that.
  s.jobs = {a, b};

  LinkOffer o;
  o.id = 3;
  o.ticket = ticket_of(R"({"host":"files.example","webPort":8443,"direction":"upload","remotePath":"in/box",)"
                       R"("fileName":"box","size":0,"folder":true})");
  o.local = fs::path("/home/ana/Send");
  o.first_time = true;
  o.items = {{"/home/ana/Send/a b", "a b", true, 300, 2}, {"/home/ana/x.bin", "x.bin", false, 5, 1}};
  // The totals agree with the items above: 300 + 5 bytes, and 2 + 1 files.
  o.total = 305;
  o.file_count = 3;
  Receive r;
  r.stage = kReceiveReady;
  r.origin = "https://files.example:8443";
  r.upload_token = "secret-upload-token";
  o.receive = r;
  o.ticket_text = "tarlume://ticket/secret-offer";
  s.offers = {o};

  Settings& st = s.settings;
  st.download_dir = fs::path("/home/ana/D\xff" "ownloads");
  st.speed_limit_mbps = 250;
  st.lanes = 6;
  st.transport = Transport::Tcp;
  st.known_hosts = {"files.example"};
  st.welcomed = true;
  st.close_notice_shown = true;
  st.if_exists = IfExists::Compare;
  st.start_mode = StartMode::Now;
  st.parallel = 0;
  st.update_notice_day = 20000;
  st.servers = {ServerSettings{"files.example:8443", Transport::Udp, 8, true, 900000000, 6, 1700000050}};
  s.trusted = {CertificateSummary{"Acme Root", "Acme Root", "AB:CD", 1900000000, true}};
  s.notice = "Paste a new link for report.pdf below.";
  s.update = "Tarlume Desktop 2.1 is out.";
}

// Empty lists are written as [] and absent lines as null rather than left out, so a reader finds
// the same top-level keys in an empty state as in a full one. The settings shown are the defaults,
// with the system's download folder in place of the unset one.
TEST(StateViewTest, WithNothingInTheStateTheListsAreEmptyAndTheLinesNull) {
  AppState s;
  s.default_download_dir = "/home/ana/Downloads";
  const std::string text = snapshot_text(build_state_view(s));
  EXPECT_EQ(text,
            R"({"jobs":[],"offers":[],"settings":{"downloadDir":"/home/ana/Downloads","speedLimitMbps":0,)"
            R"("lanes":0,"transport":"auto","welcomed":false,"startAtLogin":true,"ifExists":"ask",)"
            R"("startMode":"queue","parallel":3,"betaUpdates":false,"trusted":[],"rememberServers":true,)"
            R"("servers":[]},"notice":null,"update":null})");
}

TEST(StateViewTest, TheFixtureStateIsItsGolden) {
  AppState s;
  fill_fixture(s);
  const StateView view = build_state_view(s);
  const std::string text = snapshot_text(view);
  EXPECT_EQ(text, golden("state-fixture.json"));

  // What the golden shows by its absence.
  for (std::string_view never : {"knownHosts", "closeNoticeShown", "updateNoticeDay", "secret", "webPort\":443"}) {
    // The port search looks for 443 straight after the colon, so the 8443 of the other tickets
    // does not match it. It shows that a ticket on port 443 leaves webPort out.
    EXPECT_EQ(text.find(never), std::string::npos) << never;
  }
  // The view's values stay in the view: the state keeps what it stored.
  EXPECT_EQ(s.settings.parallel, 0);
  EXPECT_EQ(s.settings.download_dir, fs::path("/home/ana/D\xff" "ownloads"));
  EXPECT_TRUE(s.jobs[1].resumable_here);
  EXPECT_EQ(s.jobs[1].retry_at, "stale.example");
  EXPECT_FALSE(s.jobs[0].retry_at.has_value());
  // The view holds no run handle of the state's.
  EXPECT_EQ(view.jobs[1].run, nullptr);
  // Checked while the view is still alive: a handle copied into it would make the count 2 and keep
  // the run alive as long as the view.
  EXPECT_EQ(s.jobs[1].run.use_count(), 1);
}

TEST(StateViewTest, TheParallelLimitIsShownWithinOneToEight) {
  struct Row {
    uint8_t stored;
    uint8_t shown;
  };
  // Values outside the range go to the nearer end: 0 is shown as 1, and 9, 12 and 255 as 8. The
  // stored number stays as it was.
  for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{3, 3}, Row{8, 8}, Row{9, 8}, Row{12, 8}, Row{255, 8}}) {
    AppState s;
    s.settings.parallel = row.stored;
    // The braces turn the byte into an int, as a uint8_t would be printed as a character.
    EXPECT_EQ(build_state_view(s).settings.parallel, row.shown) << int{row.stored};
    EXPECT_EQ(s.settings.parallel, row.stored);
  }
}

TEST(StateViewTest, TheDownloadFolderIsTheSettingElseTheSystemsAsText) {
  AppState s;
  // The byte E9 followed by "n" is not valid UTF-8 and becomes the replacement character EF BF BD,
  // while the valid C3 A9 pairs pass unchanged. The literal is split before "chargements" because
  // a hex escape would otherwise take in the "c" as another digit.
  s.default_download_dir = "/home/b\xe9n/T\xc3\xa9l\xc3\xa9" "chargements";
  EXPECT_EQ(build_state_view(s).settings.download_dir, "/home/b\xef\xbf\xbdn/T\xc3\xa9l\xc3\xa9" "chargements");
  s.settings.download_dir = fs::path("/srv/in");
  EXPECT_EQ(build_state_view(s).settings.download_dir, "/srv/in");
}

TEST(StateViewTest, RetryAtIsTheHostAndPortOfAgainElseOfTheFallbackPage) {
  struct Row {
    std::optional<std::string> again;
    std::optional<std::string> fallback;
    std::optional<std::string> retry_at;
  };
  const Row rows[] = {
      {"https://files.example:8443/again/7?k=v#top", std::nullopt, "files.example:8443"},
      {"https://files.example/again", "https://other.example/send/x", "files.example"},
      {"files.example:8443/again?k=v", std::nullopt, "files.example:8443"},
      {"files.example?k=v", std::nullopt, "files.example"},
      {"files.example#top", std::nullopt, "files.example"},
      {"files.example", std::nullopt, "files.example"},
      {"https:///again/7", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"https://[::1]:8443/r/1", std::nullopt, "[::1]:8443"},
      // Only the first "://" ends the scheme.
      {"https://a.example/x://b", std::nullopt, "a.example"},
      {std::nullopt, "https://drop.example/send/abc", "drop.example"},
      {std::nullopt, "https://drop.example:9443?x", "drop.example:9443"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    Job job;
    job.again = row.again;
    job.fallback_page = row.fallback;
    EXPECT_EQ(job_retry_at(job), row.retry_at) << row.again.value_or("(none)") << " " << row.fallback.value_or("(none)");
  }
}

TEST(StateViewTest, ResumableHereNeedsTheTicketNoNewLinkAndAnUnfinishedStoppedState) {
  struct Row {
    JobState state;
    bool ticket;
    bool needs_new_link;
    bool resumable;
  };
  // Queued, paused and failed jobs can resume, provided they have a ticket text and need no new
  // link. Either condition alone is enough to rule it out, and a running, done or cancelled job
  // cannot resume even with both met.
  const Row rows[] = {
      {JobState::Queued, true, false, true},     {JobState::Paused, true, false, true},
      {JobState::Failed, true, false, true},     {JobState::Running, true, false, false},
      {JobState::Done, true, false, false},      {JobState::Cancelled, true, false, false},
      {JobState::Paused, false, false, false},   {JobState::Failed, false, false, false},
      {JobState::Paused, true, true, false},     {JobState::Failed, true, true, false},
      {JobState::Queued, false, true, false},
  };
  for (const Row& row : rows) {
    AppState s;
    Job job;
    job.driven.state = row.state;
    // Without this the ticket text stays empty, which is what counts as having no ticket.
    if (row.ticket) job.ticket_text = "tarlume://ticket/t";
    job.needs_new_link = row.needs_new_link;
    job.resumable_here = !row.resumable;  // the stored value never shows
    s.jobs = {job};
    const StateView view = build_state_view(s);
    EXPECT_EQ(view.jobs.at(0).resumable_here, row.resumable)
        << kJobStateNames[static_cast<size_t>(row.state)] << " ticket " << row.ticket << " new link "
        << row.needs_new_link;
  }
}

// Compact and pretty, the view and the file: one job object, key for key and value for
// value, but the two keys the view computes.
TEST(StateViewTest, AJobsObjectIsItsTransfersObjectButForTheViewsOwnKeys) {
  AppState s;
  fill_fixture(s);
  // Both texts are parsed so that a difference can be named by job and key rather than as one long
  // string.
  Result<json::Value> view = json::parse(snapshot_text(build_state_view(s)));
  ASSERT_TRUE(view.ok()) << view.error().text();
  std::string stored_text;
  ASSERT_TRUE(write_jobs_json(s.jobs, stored_text).ok());
  Result<json::Value> stored = json::parse(stored_text);
  ASSERT_TRUE(stored.ok()) << stored.error().text();

  // These references point into the parsed values above, which must stay alive and unchanged while
  // the loop runs.
  const json::Value::Array& view_jobs = *view->find("jobs")->as_array();
  const json::Value::Array& stored_jobs = *stored->as_array();
  ASSERT_EQ(view_jobs.size(), stored_jobs.size());
  for (size_t i = 0; i < view_jobs.size(); ++i) {
    const json::Value::Object& v = *view_jobs[i].as_object();
    const json::Value::Object& f = *stored_jobs[i].as_object();
    // Stops the test on a difference in size, because the loop below uses one index for both
    // objects.
    ASSERT_EQ(v.size(), f.size()) << "job " << i;
    for (size_t k = 0; k < v.size(); ++k) {
      // The keys are compared before the skip, so the two computed keys must still be present in
      // both objects and at the same place; only their values may differ.
      ASSERT_EQ(v[k].key, f[k].key) << "job " << i << " key " << k;
      if (v[k].key == "resumableHere" || v[k].key == "retryAt") continue;
      EXPECT_EQ(v[k].value, f[k].value) << "job " << i << " " << v[k].key;
    }
  }
}

TEST(StateViewTest, APathThatIsNotUtf8FailsTheWholeTextAndLeavesTheBuffer) {
  struct Row {
    const char* what;
    void (*spoil)(AppState&);
  };
  // Each row breaks UTF-8 in another path: FF and FE occur in no valid text, C3 is a lead byte
  // with nothing after it, and 80 is a continuation byte with no lead.
  const Row rows[] = {
      {"a job's local", [](AppState& s) { s.jobs[0].local = "/home/ana/r\xff.pdf"; }},
      {"a job's item", [](AppState& s) { s.jobs[1].items.push_back("/home/ana/\xfe"); }},
      {"an offer's local", [](AppState& s) { s.offers[0].local = fs::path("/home/\xc3"); }},
      {"an offer's item", [](AppState& s) { s.offers[0].items[1].path = "/x/\x80"; }},
  };
  for (const Row& row : rows) {
    AppState s;
    // The fixture by itself can be written although its download folder is not UTF-8, since that
    // one is shown with a replacement character. The failure therefore comes from the one path
    // spoiled next.
    fill_fixture(s);
    row.spoil(s);
    // Text already in the buffer must survive, so a caller is not left with half a snapshot after
    // an error.
    std::string out = "before";
    const Status written = build_state_view(s).serialize(out);
    ASSERT_FALSE(written.ok()) << row.what;
    EXPECT_EQ(written.error().text(), json::kPathNotUtf8) << row.what;
    EXPECT_EQ(out, "before") << row.what;
  }
}

TEST(StateViewTest, EachViewTakesTheNextNumber) {
  AppState s;
  s.view_serial = 41;
  // Building a view changes the state: the serial is raised first and then given to the view, so
  // 41 gives 42 and the state ends at the number of the last view.
  EXPECT_EQ(build_state_view(s).serial, 42u);
  EXPECT_EQ(build_state_view(s).serial, 43u);
  EXPECT_EQ(s.view_serial, 43u);
}

TEST(StateViewTest, TheFieldWritersWriteOneEntryEach) {
  const std::vector<ServerSettings> servers = {ServerSettings{"h:1", Transport::Https, 2, false, 5, 1, 9}};
  const std::vector<CertificateSummary> trusted = {CertificateSummary{"S", "I", "F0", -5, false}};
  std::string out;
  json::Writer w(out);
  // Writes the verified and step keys twice into one object, once without a value and once with
  // one, so that a single text shows both forms. An absent value is written as null, which keeps
  // an unknown "verified" apart from false.
  w.begin_object();
  write_verified_field(w, std::nullopt);
  write_verified_field(w, false);
  write_step_field(w, std::nullopt);
  write_step_field(w, Step{"reuse", 3, 9});
  write_servers_view(w, servers);
  // The keys do not follow the order of the struct's members: the fingerprint is third in the
  // initialiser but last in the text. The negative date shows that notAfter is written as a signed
  // number.
  write_trusted_view(w, trusted);
  w.end_object();
  // The writer reports its errors at the end, so this is checked before the text is compared.
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(out,
            R"({"verified":null,"verified":false,"step":null,"step":{"kind":"reuse","done":3,"total":9},)"
            R"("servers":[{"host":"h:1","transport":"https","lanes":2,"autoUpdate":false,"bestBps":5,)"
            R"("lanesUsed":1,"savedAt":9}],)"
            R"("trusted":[{"subject":"S","issuer":"I","notAfter":-5,"isCa":false,"fingerprint":"F0"}]})");
}

}  // namespace
}  // namespace tarlume
