// What a pass writes down after a transfer, on a real state.db: the failure table and
// meta bytes, one transfer problem per path, activity, usage, counters and report
// events; the sorting of a failed server call; and every phase line.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sync/pass/transfer_outcome.h"
#include "sync/pass/transfer_phase.h"
#include "sync/store/activity_rows.h"
#include "sync/store/problem_rows.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_remote.h"
#include "tests/support/scratch.h"
#include "tests/sync/store/store_fixture.h"

namespace tarlume {
namespace {

using test::FakeClock;
using test::MemoryRemote;

// Nanoseconds in one second, the unit of the fake clock and of the time stamped on a transfer
// message.
constexpr uint64_t kPhaseSecond = 1'000'000'000;

TEST(TransferFailureText, EachKindGivesItsProblemAndSentence) {
  // The shared sentence for errors the user can do nothing special about. Five of the ten kinds
  // below give it, all with TransferFailed.
  const std::string_view again = "Something went wrong on the way. Tarlume will try again.";
  struct Case {
    SyncErrorKind error;
    ProblemKind kind;
    std::string_view detail;
  };
  // Forbidden and Denied both become PermissionDenied but keep different sentences, because one is
  // refused by the server and the other by this computer. Merging them by problem kind would lose
  // that.
  const std::vector<Case> cases = {
      {SyncErrorKind::Forbidden, ProblemKind::PermissionDenied, "The server does not allow this for your account."},
      {SyncErrorKind::NotFound, ProblemKind::TransferFailed, again},
      {SyncErrorKind::Unreachable, ProblemKind::TransferFailed, again},
      {SyncErrorKind::QuotaFull, ProblemKind::QuotaFull, "The server's storage is full."},
      {SyncErrorKind::DiskFull, ProblemKind::DiskFull, "There is not enough space on this computer."},
      {SyncErrorKind::InUse, ProblemKind::InUse, "The file is open in another program."},
      {SyncErrorKind::Denied, ProblemKind::PermissionDenied, "This computer does not let Tarlume open the file."},
      {SyncErrorKind::Conflict, ProblemKind::TransferFailed, again},
      {SyncErrorKind::Revoked, ProblemKind::TransferFailed, again},
      {SyncErrorKind::Other, ProblemKind::TransferFailed, again},
  };
  for (const Case& c : cases) {
    const TransferFailureText t = transfer_failure_text(c.error);
    EXPECT_EQ(t.kind, c.kind) << sync_error_kind_name(c.error);
    EXPECT_EQ(t.detail, c.detail) << sync_error_kind_name(c.error);
  }
}

TEST(TransferPhaseText, EveryLine) {
  // The time is handed to the function and never read inside it, so the age of a message can be
  // set to the nanosecond.
  const uint64_t now = FakeClock::kStartNs;
  // Builds the info for one row from only the parts that matter to it. The step counts 1 and 2 are
  // fixed, since no expected line shows them.
  auto info = [](std::optional<std::string> step, std::optional<std::string> route, bool probing = false,
                 std::optional<TransferMessage> message = std::nullopt) {
    TransferInfo i;
    if (step) i.step = TransferStep{*step, 1, 2};
    i.route = std::move(route);
    i.probing = probing;
    i.message = std::move(message);
    return i;
  };
  // The age is 5 seconds and one nanosecond, which counts as 5 whole seconds, so the message is
  // still shown. At exactly 6 seconds it is too old, and the line falls back to the route.
  const TransferMessage fresh{"Resuming", now - 5 * kPhaseSecond - 1};  // 5 whole seconds
  const TransferMessage old{"Resuming", now - 6 * kPhaseSecond};
  // The message lies one second ahead of now. The times are unsigned, so a plain subtraction would
  // wrap to a huge age and hide it; it has to count as fresh.
  const TransferMessage ahead{"Resuming", now + kPhaseSecond};  // the clock went back
  struct Case {
    std::string_view base;
    bool busy;
    TransferInfo info;
    std::string_view line;
  };
  // The rows fix the order of precedence: a busy server beats a step, and a fresh message beats
  // the route. An unknown step or no route leaves the bare base word, and an unknown route reads
  // as HTTPS. The note about a faster route appears only on HTTPS. For settle and verify the base
  // word also chooses the sentence.
  const std::vector<Case> cases = {
      {"Uploading", true, info("verify", "udp"), "Waiting for the server (busy)"},
      {"Uploading", false, info("compare", "udp"), "Comparing with your copy"},
      {"Downloading", false, info("check", std::nullopt), "Checking the file"},
      {"Downloading", false, info("reuse", std::nullopt), "Reusing what is already there"},
      {"Uploading", false, info("settle", std::nullopt), "All sent. The server is saving the file"},
      {"Downloading", false, info("settle", std::nullopt), "Saving the file"},
      {"Uploading", false, info("verify", std::nullopt), "All sent. The server is verifying the file"},
      {"Downloading", false, info("verify", std::nullopt), "Verifying"},
      {"Downloading", false, info("server", std::nullopt), "Checking the server's copy"},
      {"Downloading", false, info("unknown", std::nullopt), "Downloading"},
      {"Uploading", false, info(std::nullopt, "udp", false, fresh), "Resuming"},
      {"Uploading", false, info(std::nullopt, "udp", false, ahead), "Resuming"},
      {"Uploading", false, info(std::nullopt, "udp", false, old), "Uploading over Tarlume (UDP)"},
      {"Uploading", false, info(std::nullopt, std::nullopt), "Uploading"},
      {"Downloading", false, info(std::nullopt, "tcp"), "Downloading over Tarlume (TCP)"},
      {"Downloading", false, info(std::nullopt, "https"), "Downloading over HTTPS"},
      {"Uploading", false, info(std::nullopt, "https", true), "Uploading over HTTPS. Checking for a faster route"},
      {"Uploading", false, info(std::nullopt, "udp", true), "Uploading over Tarlume (UDP)"},
      {"Uploading", false, info(std::nullopt, "quic"), "Uploading over HTTPS"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer_phase_text(c.base, c.busy, c.info, now), c.line) << c.line;
  }
}

// A real state.db with "srv-1" (device "dev-srv-1") and its folder "fld-1" (root "root-1",
// remote path "docs"), a local folder and the in-memory server.
class TransferOutcomeTest : public test::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because db() is used right after it.
    StoreTest::SetUp();
    context_.clock = fake_.clock();
    // The pass holds plain pointers to the database and the remote and owns neither. Both belong
    // to the fixture and outlive it, pass_ being the last member declared.
    pass_.db = &db();
    pass_.server = test::server_row("srv-1");
    pass_.folder = test::folder_row("fld-1", "srv-1");
    pass_.remote = &remote_;
    pass_.local_root = dir_ / "local";
    pass_.budget_period = "2026-12";
    // The directory must exist before write_local opens a file in it, since an output stream
    // creates files but no directories.
    std::filesystem::create_directories(pass_.local_root);
    // The guard starts at the feed's present head, so only changes made after this line can count
    // as made during the pass.
    pass_.guard = RemoteChangeGuard::start(fake_.now_ns(), remote_.head_seq());
  }
  int64_t now() const { return static_cast<int64_t>(fake_.unix_secs()); }
  std::vector<ProblemRow> problems() {
    Result<std::vector<ProblemRow>> rows = list_problems(db());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<ProblemRow>{};
  }
  // Ordered by id, that is in the order of writing, so tests can speak of the first and the last
  // entry even when several share one second.
  std::vector<ActivityRow> activity() {
    Result<SqlStatement> st = db().prepare(std::string(kActivityColumns) + "FROM activity ORDER BY id");
    EXPECT_TRUE(st.ok());
    Result<std::vector<ActivityRow>> rows = collect_activity_rows(*st);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<ActivityRow>{};
  }
  // The stream is a temporary that closes at the end of its statement, so the stat taken next sees
  // the full size. Writing the same name again replaces the content, which is how a test changes a
  // file after it was planned.
  std::optional<LocalStat> write_local(const std::string& rel, const std::string& content) {
    std::ofstream(pass_.local_root / rel) << content;
    return local_file_stat(pass_.local_root / rel);
  }
  Result<ActionOutcome> handle(const std::string& rel, std::optional<LocalStat> planned, SyncErrorKind kind,
                               TransferDirection dir = TransferDirection::Send) {
    // The planned stat is given twice on purpose: the argument is compared with the file, while
    // the meta of a recorded failure is built from the one in the pass. Setting only one would let
    // the two disagree.
    pass_.planned_stat = planned;
    return handle_transfer_error(pass_, context_, rel, planned, sync_error(kind, "refused"), dir);
  }

  FakeClock fake_;
  SyncContext context_;
  // The remote speaks for the pass's own device. A change put in under another device id is
  // therefore one made by somebody else.
  MemoryRemote remote_{"dev-srv-1"};
  PassState pass_;
};

TEST_F(TransferOutcomeTest, TheMetaBytes) {
  pass_.planned_stat = LocalStat{5, 1'700'000'000};
  pass_.server_version = "v3";
  // The keys stand in alphabetical order and quotes in the raw text are escaped. An error of kind
  // Other keeps its own message as raw.
  EXPECT_EQ(transfer_failure_meta(pass_, SyncError(SyncErrorKind::Other, "disk \"x\" gone")),
            R"({"mtime":1700000000,"raw":"disk \"x\" gone","size":5,"version":"v3"})");
  pass_.planned_stat.reset();
  pass_.server_version.reset();
  // For NotFound the raw text is the fixed "not found" and the error's own message is dropped. A
  // missing stat or version is written as null, so all four keys are always there.
  EXPECT_EQ(transfer_failure_meta(pass_, SyncError(SyncErrorKind::NotFound, "ignored")),
            R"({"mtime":null,"raw":"not found","size":null,"version":null})");
}

TEST_F(TransferOutcomeTest, TwoFailuresLeaveTheNewerRowAndASuccessClearsIt) {
  // A conflict on the same path as the transfers below. It is no transfer problem, so neither a
  // later failure nor a success may remove it.
  ProblemRecord conflict;
  conflict.server_id = "srv-1";
  conflict.folder_id = "fld-1";
  conflict.rel_path = "a.txt";
  conflict.kind = ProblemKind::Conflict;
  conflict.title = "Conflict copy saved";
  conflict.detail = "kept";
  ASSERT_TRUE(record_problem(db(), conflict, now()).ok());

  ASSERT_EQ(*record_transfer_failure(pass_, "a.txt", kCouldNotSend, SyncError(SyncErrorKind::InUse, "busy"), now()),
            ActionOutcome::Failed);
  // Moves the clock on so that the second failure is recorded at a later time than the first.
  fake_.advance(kPhaseSecond);
  ASSERT_EQ(*record_transfer_failure(pass_, "a.txt", kCouldNotSend, SyncError(SyncErrorKind::QuotaFull, "full"),
                                     now()),
            ActionOutcome::Failed);
  // Two rows and not three: the QuotaFull row took the place of the InUse row, although their
  // kinds differ, and the conflict stays beside it.
  std::vector<ProblemRow> rows = problems();
  ASSERT_EQ(rows.size(), 2u);
  // list_problems may give the two rows in either order as far as this test cares, so the row is
  // picked by its kind.
  const ProblemRow& newer = rows[0].kind == ProblemKind::QuotaFull ? rows[0] : rows[1];
  EXPECT_EQ(newer.kind, ProblemKind::QuotaFull);
  EXPECT_EQ(newer.title, "Could not send this file");
  EXPECT_EQ(newer.detail, "The server's storage is full.");
  EXPECT_EQ(newer.rel_path, "a.txt");

  ASSERT_TRUE(record_transfer_done(pass_, "a.txt", "docs/a.txt", "sent", 42, "abc", now()).ok());
  rows = problems();
  ASSERT_EQ(rows.size(), 1u);  // only the conflict stays
  EXPECT_EQ(rows[0].kind, ProblemKind::Conflict);

  const std::vector<ActivityRow> acts = activity();
  // Two failures and one success. The conflict was written straight to the problems table and so
  // left no activity.
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[0].action, "failed");
  EXPECT_EQ(acts[0].detail, "The file is open in another program.");
  EXPECT_EQ(acts[0].bytes, 0);
  EXPECT_EQ(acts[2].action, "sent");
  EXPECT_EQ(acts[2].bytes, 42);
  EXPECT_EQ(acts[2].detail, std::nullopt);
  EXPECT_EQ(acts[2].at_unix, now());

  ASSERT_EQ(pass_.report_events.size(), 3u);
  // Report events name the path on the server, with the folder's docs/ in front, while problems
  // keep the path within the folder. A failure carries its sentence and no hash; a success carries
  // the hash and no sentence.
  EXPECT_EQ(pass_.report_events[1],
            (SyncReportEvent{"root-1", "docs/a.txt", "failed", 0, std::nullopt, "The server's storage is full."}));
  EXPECT_EQ(pass_.report_events[2], (SyncReportEvent{"root-1", "docs/a.txt", "sent", 42, "abc", std::nullopt}));
  // Only the finished file counts. The two failures add neither files nor bytes, so the totals are
  // one file and 42 bytes.
  EXPECT_EQ(pass_.files_sent, 1u);
  EXPECT_EQ(pass_.bytes_sent, 42u);
  EXPECT_EQ(pass_.progress.bytes_done, 42u);
}

TEST_F(TransferOutcomeTest, UsageIsOneRowPerServerAndPeriodForBothDirections) {
  // Sending 10 and receiving 5 in the same period add up to one row of 15. The period is read from
  // the pass at each call, so changing it below starts a second row with 7.
  ASSERT_TRUE(record_transfer_done(pass_, "a", "docs/a", "sent", 10, "h", now()).ok());
  ASSERT_TRUE(record_transfer_done(pass_, "b", "docs/b", "received", 5, "h", now()).ok());
  pass_.budget_period = "2027-01";
  ASSERT_TRUE(record_transfer_done(pass_, "c", "docs/c", "received", 7, "h", now()).ok());
  EXPECT_EQ(test::query_text(db(), "SELECT COUNT(*) FROM monthly_usage"), "2");
  EXPECT_EQ(test::query_text(db(), "SELECT bytes_used FROM monthly_usage WHERE period_key = '2026-12'"), "15");
  EXPECT_EQ(test::query_text(db(), "SELECT bytes_used FROM monthly_usage WHERE period_key = '2027-01'"), "7");
  // The counters of the pass go on across the change of period: two files received, 5 and 7 bytes,
  // make 12.
  EXPECT_EQ(pass_.files_received, 2u);
  EXPECT_EQ(pass_.bytes_received, 12u);
  // A usage write that fails leaves the file done.
  ASSERT_TRUE(db().exec("DROP TABLE monthly_usage").ok());
  EXPECT_TRUE(record_transfer_done(pass_, "d", "docs/d", "sent", 1, "h", now()).ok());
  // Three entries from before and the one written while the usage table was gone.
  EXPECT_EQ(activity().size(), 4u);
}

TEST_F(TransferOutcomeTest, AFailedServerCallIsSortedByKindLocalFileAndFeed) {
  // Five bytes, unchanged for the whole loop, so no outcome below can come from a local change.
  const std::optional<LocalStat> planned = write_local("a.txt", "hello");
  struct Case {
    SyncErrorKind kind;
    TransferDirection dir;
    std::optional<ActionOutcome> outcome;  // none: the error ends the pass
    std::optional<ProblemKind> recorded;
  };
  const auto send = TransferDirection::Send;
  const auto recv = TransferDirection::Receive;
  // The first five kinds concern the whole connection and come back as errors that end the pass. A
  // conflict makes the plan stale in both directions. NotFound depends on the direction: when
  // receiving, the file has gone and the plan is stale, but when sending it is a failure to
  // record.
  const std::vector<Case> cases = {
      {SyncErrorKind::Revoked, send, std::nullopt, std::nullopt},
      {SyncErrorKind::TokenReplaced, recv, std::nullopt, std::nullopt},
      {SyncErrorKind::Expired, send, std::nullopt, std::nullopt},
      {SyncErrorKind::UpgradeRequired, recv, std::nullopt, std::nullopt},
      {SyncErrorKind::Unreachable, send, std::nullopt, std::nullopt},
      {SyncErrorKind::Conflict, send, ActionOutcome::Stale, std::nullopt},
      {SyncErrorKind::Conflict, recv, ActionOutcome::Stale, std::nullopt},
      {SyncErrorKind::NotFound, recv, ActionOutcome::Stale, std::nullopt},
      {SyncErrorKind::NotFound, send, ActionOutcome::Failed, ProblemKind::TransferFailed},
      {SyncErrorKind::QuotaFull, send, ActionOutcome::Failed, ProblemKind::QuotaFull},
      {SyncErrorKind::Forbidden, send, ActionOutcome::Failed, ProblemKind::PermissionDenied},
      {SyncErrorKind::DiskFull, recv, ActionOutcome::Failed, ProblemKind::DiskFull},
  };
  for (const Case& c : cases) {
    // Each case starts with no problems, so the row count below belongs to this case alone.
    ASSERT_TRUE(db().exec("DELETE FROM problems").ok());
    Result<ActionOutcome> got = handle("a.txt", planned, c.kind, c.dir);
    const std::string label(sync_error_kind_name(c.kind));
    if (!c.outcome) {
      ASSERT_FALSE(got.ok()) << label;
      // The error must come back with its kind intact, because the caller of the pass decides by
      // it.
      EXPECT_EQ(sync_error_kind(got.error()), c.kind) << label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().text();
    EXPECT_EQ(*got, *c.outcome) << label;
    const std::vector<ProblemRow> rows = problems();
    ASSERT_EQ(rows.size(), c.recorded ? 1u : 0u) << label;
    if (c.recorded) {
      EXPECT_EQ(rows[0].kind, *c.recorded) << label;
    }
  }
  ASSERT_TRUE(db().exec("DELETE FROM problems").ok());
  // The meta of a send refused as not found names it so.
  ASSERT_EQ(*handle("a.txt", planned, SyncErrorKind::NotFound), ActionOutcome::Failed);
  // handle() made the error with the text "refused", yet the raw text says "not found", as the
  // kind demands. Size 5 is the length of "hello", and no server version was set.
  EXPECT_EQ(problems().at(0).meta_json,
            R"({"mtime":)" + std::to_string(planned->mtime) + R"(,"raw":"not found","size":5,"version":null})");
}

TEST_F(TransferOutcomeTest, AChangedFileOrAChangeByAnotherDeviceSkipsThePath) {
  const std::optional<LocalStat> planned = write_local("a.txt", "hello");
  // 507 (quota) on a file that changed since the plan: nothing recorded.
  write_local("a.txt", "hello, longer");
  // The clock stands about 100 seconds after the file was written. The size no longer fits the
  // plan and the file has come to rest, so the outcome is Stale: plan again.
  fake_.set_unix_secs(static_cast<uint64_t>(planned->mtime) + 100);
  EXPECT_EQ(*handle("a.txt", planned, SyncErrorKind::QuotaFull), ActionOutcome::Stale);
  // Now the file was written only one second ago. The same mismatch becomes Settling, since the
  // file may still be in the middle of being written.
  fake_.set_unix_secs(static_cast<uint64_t>(local_file_stat(pass_.local_root / "a.txt")->mtime) + 1);
  EXPECT_EQ(*handle("a.txt", planned, SyncErrorKind::QuotaFull), ActionOutcome::Settling);
  // A file that appeared where none was planned.
  EXPECT_EQ(*handle("a.txt", std::nullopt, SyncErrorKind::Other, TransferDirection::Receive),
            ActionOutcome::Settling);
  // 403 is recorded at once, changed file or not.
  EXPECT_EQ(*handle("a.txt", planned, SyncErrorKind::Forbidden), ActionOutcome::Failed);
  // Removes the row that the Forbidden case just recorded, so that the empty list at the end
  // speaks for the last call.
  ASSERT_TRUE(db().exec("DELETE FROM problems").ok());
  // Unchanged, but another device touched the path on the server.
  const std::optional<LocalStat> now_stat = local_file_stat(pass_.local_root / "a.txt");
  // The change comes after the guard's start and from another device. The stat passed below fits
  // the file, so only the server's feed can make this call Stale rather than a recorded quota
  // failure.
  remote_.put_file("other-device", "root-1", "docs/a.txt", "theirs");
  EXPECT_EQ(*handle("a.txt", now_stat, SyncErrorKind::QuotaFull), ActionOutcome::Stale);
  EXPECT_TRUE(problems().empty());
}

TEST_F(TransferOutcomeTest, LocalFailuresFollowTheFileSystemError) {
  struct Case {
    int code;
    ProblemKind kind;
    std::string_view detail;
  };
  // A full disk and a used-up disk quota of the user both read as no space. A code without a rule
  // of its own, such as EIO, gives the general sentence.
  const std::vector<Case> cases = {
      {ENOSPC, ProblemKind::DiskFull, "There is not enough space on this computer."},
      {EDQUOT, ProblemKind::DiskFull, "There is not enough space on this computer."},
      {EACCES, ProblemKind::PermissionDenied, "This computer does not let Tarlume open the file."},
      {EIO, ProblemKind::TransferFailed, "Something went wrong on the way. Tarlume will try again."},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db().exec("DELETE FROM problems").ok());
    // The system error is wrapped in a context, as real callers do, and its code must still be
    // found beneath it to choose the kind.
    const Error e = Error::os(c.code).context("moving into place");
    ASSERT_EQ(*record_local_failure(pass_, "b.bin", kCouldNotReceive, e, now()), ActionOutcome::Failed);
    const std::vector<ProblemRow> rows = problems();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, c.kind) << c.code;
    EXPECT_EQ(rows[0].detail, c.detail) << c.code;
    EXPECT_EQ(rows[0].title, "Could not receive this file");
    // The meta keeps the whole text of the error, context included, so the step that failed can
    // still be read from the stored row.
    EXPECT_NE(rows[0].meta_json.find(e.text()), std::string::npos) << rows[0].meta_json;
  }
}

TEST_F(TransferOutcomeTest, AConflictCopyIsAProblemAndAnActivity) {
  // Nothing is lost in this case, so the problem only tells the user where the copy is. The copy's
  // name goes into the sentence, the meta and the activity, and the 9 bytes are kept in the
  // activity alone.
  ASSERT_TRUE(record_conflict_copy(pass_, "a.txt", "a (conflict).txt", 9, now()).ok());
  const std::vector<ProblemRow> rows = problems();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, ProblemKind::Conflict);
  EXPECT_EQ(rows[0].title, "Conflict copy saved");
  EXPECT_EQ(rows[0].detail, "Both versions were kept. Your copy is 'a (conflict).txt'.");
  EXPECT_EQ(rows[0].meta_json, R"({"conflictCopy":"a (conflict).txt"})");
  const std::vector<ActivityRow> acts = activity();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].action, "conflict");
  EXPECT_EQ(acts[0].bytes, 9);
  EXPECT_EQ(acts[0].detail, "a (conflict).txt");
}

}  // namespace
}  // namespace tarlume
