// The sync context on a real state.db: the registry (a key registered twice stays
// cancellable), the live state with the injected clock, the snapshot's states, doing
// texts and next-try times, the progress kept in the latest snapshot, the JSON forms
// byte for byte, and every operation from 32 threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/pass/sync_context.h"
#include "sync/store/folder_rows.h"
#include "sync/store/problem_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/state_db.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using test::FakeClock;
using test::ScratchDir;

// Nanoseconds in one second. The fake clock's now_ns() and the next-pass times count in
// nanoseconds, so tests build times ahead as multiples of this.
constexpr uint64_t kSecond = 1'000'000'000;

TEST(SyncContext, StartsWithItsConstantsAndAnUpToDateSnapshot) {
  SyncContext context;
  EXPECT_EQ(context.full_compare_age, 604'800u);
  // count() gives the bare number in the field's own duration type, so a field moved to another
  // unit needs another number here even when the time stays the same.
  EXPECT_EQ(context.settle_time.count(), 3);
  EXPECT_EQ(context.write_settle_delay.count(), 2);
  EXPECT_EQ(context.recheck_gap.count(), 30);
  EXPECT_EQ(context.retry_delay.count(), 300);
  EXPECT_EQ(context.report_gap.count(), 300);
  EXPECT_EQ(context.latest(), SyncSnapshot{});
  EXPECT_EQ(context.latest().overall_state, kSyncUpToDate);

  ScratchDir dir;
  // This asks the real file system through the default function, so only the total can be claimed
  // to be above zero. Free space depends on the machine and may be nothing at all.
  std::optional<SpaceInfo> space = free_space_function()(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0u);
}

TEST(SyncContext, RegistryCancelsOnlyWhatIsRegistered) {
  SyncContext context;
  // Cancelling an unknown key must answer false and leave no trace. The empty map on the next line
  // proves that the lookup does not create an entry, which would otherwise pile up for each stray
  // cancel.
  EXPECT_FALSE(context.cancel_operation("sync:fld-never"));
  EXPECT_TRUE(context.operations.map.empty());

  // Both registrations use one key but each gets a flag of its own. The later one takes the place
  // under the key, so the cancel sets second and leaves first false.
  std::shared_ptr<CancelFlag> first = context.register_operation("sync:fld-1");
  std::shared_ptr<CancelFlag> second = context.register_operation("sync:fld-1");
  EXPECT_TRUE(context.cancel_operation("sync:fld-1"));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());

  // The first holder ending must not strip the second of its cancel.
  second->store(false);
  // The flag goes along with the key to show whose entry is ending. The key now holds second, so
  // this call with first must remove nothing. second was set back to false just before, so finding
  // it true again proves that the new cancel reached it.
  context.unregister_operation("sync:fld-1", first);
  EXPECT_TRUE(context.cancel_operation("sync:fld-1"));
  EXPECT_TRUE(second->load());
  // Here the flag is the one under the key, so the entry goes and the next cancel finds nothing to
  // set.
  context.unregister_operation("sync:fld-1", second);
  EXPECT_FALSE(context.cancel_operation("sync:fld-1"));
}

TEST(SyncContext, LiveStateFollowsTheInjectedClock) {
  FakeClock fake;
  SyncContext context;
  context.clock = fake.clock();
  // Reading a folder nobody has noted yet gives a default FolderLive, not an error, so callers
  // need no check for a first pass.
  EXPECT_EQ(context.folder_live("fld-a"), FolderLive{});

  // One call writes two records with the same clock reading: the folder's last check and the
  // server's head, here sequence 41. A server never noted has no head at all, which differs from a
  // head of 0.
  context.note_remote_checked("srv-1", "fld-a", 41);
  EXPECT_EQ(context.folder_live("fld-a").last_checked_ns, fake.now_ns());
  EXPECT_EQ(context.server_head("srv-1"), (ServerHead{41, fake.now_ns()}));
  EXPECT_EQ(context.server_head("srv-2"), std::nullopt);

  // since_seq moves only upwards. After 10, a late 5 changes nothing, so a slow caller with an
  // older number cannot take the folder back to changes it has already passed.
  context.raise_since_seq("fld-a", 10);
  context.raise_since_seq("fld-a", 5);
  EXPECT_EQ(context.folder_live("fld-a").since_seq, 10);

  // The listing head 8 is below the 10 already held, so since_seq must stay 10 while the other
  // fields are taken over as given. settled_fingerprint is stored under another name,
  // quiet_fingerprint, and next_pass_at_ns is an absolute time.
  context.finish_pass("fld-a", PassFinish{.listing_head_seq = 8,
                                          .waiting_files = 3,
                                          .waiting_receive_bytes = 100,
                                          .waiting_send_bytes = 7,
                                          .room_needed_here = 4096,
                                          .settled_fingerprint = 77,
                                          .next_pass_at_ns = 123,
                                          .unchanged_fingerprint = 99});
  FolderLive l = context.folder_live("fld-a");
  EXPECT_EQ(l.since_seq, 10);  // only raised
  EXPECT_EQ(l.waiting_files, 3u);
  EXPECT_EQ(l.waiting_receive_bytes, 100u);
  EXPECT_EQ(l.waiting_send_bytes, 7u);
  EXPECT_EQ(l.room_needed_here, 4096u);
  EXPECT_EQ(l.quiet_fingerprint, 77u);
  EXPECT_EQ(l.next_pass_at_ns, 123u);
  EXPECT_EQ(l.unchanged_fingerprint, 99u);

  // Making a folder due drops both things that could hold back its next pass: the planned time and
  // the fingerprint of an unchanged folder. The room needed here is kept, because being due says
  // nothing about free space.
  context.make_folder_due("fld-a");
  l = context.folder_live("fld-a");
  EXPECT_EQ(l.next_pass_at_ns, std::nullopt);
  EXPECT_EQ(l.unchanged_fingerprint, std::nullopt);
  EXPECT_EQ(l.room_needed_here, 4096u);

  // The last argument is a delay, added to the injected clock's present time, and the 5 becomes
  // the quiet fingerprint. schedule_next_pass below takes a finished time instead.
  context.schedule_retry("fld-a", 5, std::chrono::seconds(30));
  EXPECT_EQ(context.folder_live("fld-a").next_pass_at_ns, fake.now_ns() + 30 * kSecond);
  EXPECT_EQ(context.folder_live("fld-a").quiet_fingerprint, 5u);

  // Sets four waiting files and then an unchanged fingerprint, so that the zero and the nullopt
  // checked below show values being cleared and not just never set.
  context.set_waiting("fld-a", 4, 1, 2);
  PassFinish only_fingerprint;
  only_fingerprint.unchanged_fingerprint = 1;
  context.finish_pass("fld-a", only_fingerprint);
  // The arguments are the sequence, the quiet fingerprint and the absolute time in nanoseconds. 20
  // is above the 10 held so far, so since_seq rises this time, and the unchanged fingerprint
  // stored a line earlier must be gone.
  context.schedule_next_pass("fld-a", 20, 6, 999);
  l = context.folder_live("fld-a");
  EXPECT_EQ(l.since_seq, 20);
  EXPECT_EQ(l.waiting_files, 0u);
  EXPECT_EQ(l.quiet_fingerprint, 6u);
  EXPECT_EQ(l.next_pass_at_ns, 999u);
  EXPECT_EQ(l.unchanged_fingerprint, std::nullopt);

  // The report time comes from the caller, here 55, and not from the injected clock. The list of
  // reported problems is kept with it for the next comparison.
  context.note_report("fld-a", 55, {{7, true}});
  EXPECT_EQ(context.folder_live("fld-a").last_report_ns, 55u);
  EXPECT_EQ(context.folder_live("fld-a").reported_problems, (std::vector<ReportedProblem>{{7, true}}));
}

// A state.db with one server and its folders, and a context on it.
class SnapshotTest : public ::testing::Test {
 protected:
  // The context gets only the path, while the fixture keeps its own open handle for writing rows.
  // A snapshot therefore sees what is really stored in the file. A failed ASSERT here keeps the
  // test body from running, so db_ is set whenever a test uses it.
  void SetUp() override {
    context_.state_db_path = dir_ / "sync" / "state.db";
    context_.clock = fake_.clock();
    Result<StateDb> db = open_state_db(context_.state_db_path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_.emplace(std::move(*db));
  }
  // Every text is derived from the id, so servers in one test never share a host or device.
  // created is the value the snapshot orders servers by. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void add_server(const std::string& id, int64_t created, bool paused = false) {
    ServerRow s;
    s.id = id;
    s.device_id = "dev-" + id;
    s.origin = "https://" + id + ".example";
    s.host = id + ".example";
    s.company_name = "Co " + id;
    s.kind = "owner";
    s.account_email = "a@" + id;
    s.device_name = "laptop";
    s.paused = paused;
    s.created_unix = created;
    ASSERT_TRUE(upsert_server_row(*db_, s).ok());
  }
  // May be called again for the same id: the room test does so in each round of its loop, and
  // save_folder has to accept a folder that is already there.
  void add_folder(const std::string& server, const std::string& id, const std::string& label, bool paused = false) {
    FolderRow f;
    f.id = id;
    f.server_id = server;
    f.root_id = "root-" + id;
    f.remote_path = "/" + label;
    f.label = label;
    f.local_path = "/home/u/" + label;
    f.paused = paused;
    ASSERT_TRUE(save_folder(*db_, f).ok());
  }
  // Without a path the problem belongs to the folder as a whole, which is what the room texts look
  // for. It uses EXPECT because ASSERT cannot be used in a function that returns a value, and
  // gives 0 when the row could not be written.
  int64_t problem(const std::string& server, std::optional<std::string> folder, ProblemKind kind,
                  std::optional<std::string> path, std::string meta, int64_t now) {
    ProblemRecord r;
    r.server_id = server;
    if (folder) r.folder_id = *folder;
    if (path) r.rel_path = *path;
    r.kind = kind;
    r.title = "t";
    r.detail = "d";
    r.meta_json = meta;
    Result<int64_t> id = record_problem(*db_, r, now);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : 0;
  }
  void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql.c_str()).ok()) << sql; }
  // Takes a fresh snapshot, which also becomes context_.latest(). A failure is reported and gives
  // an empty snapshot, so the caller can go on comparing.
  SyncSnapshot snap() {
    Result<SyncSnapshot> s = context_.snapshot();
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : SyncSnapshot{};
  }

  // Members are destroyed from the last to the first. The database handle closes before its
  // directory goes, and the context that holds the fake clock's functions ends before the clock
  // does. Keep this order when adding members.
  ScratchDir dir_;
  FakeClock fake_;
  SyncContext context_;
  std::optional<StateDb> db_;
};

TEST_F(SnapshotTest, NoServersIsUpToDateWithAllTotalsZero) {
  EXPECT_EQ(snap(), SyncSnapshot{});
  EXPECT_EQ(context_.latest(), SyncSnapshot{});
}

TEST_F(SnapshotTest, AnOpenProblemShowsProblemUntilARetryMakesItSyncing) {
  add_server("srv-1", 10);
  add_folder("srv-1", "fld-a", "A");
  add_folder("srv-1", "fld-b", "B");
  const int64_t id = problem("srv-1", "fld-a", ProblemKind::TransferFailed, "x.bin", "{}", 100);
  problem("srv-1", "fld-a", ProblemKind::Conflict, "y.txt", "{}", 101);
  // A dismissed problem moves from problem_count to left_out. Two rows exist for the folder from
  // here on, yet each count checked below is 1.
  exec("UPDATE problems SET dismissed_unix = 5 WHERE rel_path = 'y.txt'");
  // Two files wait, with 300 bytes to receive and 20 to send. The snapshot keeps both directions
  // apart and also gives their sum, 320, for the folder and again in the totals.
  context_.set_waiting("fld-a", 2, 300, 20);

  SyncSnapshot s = snap();
  ASSERT_EQ(s.servers.size(), 1u);
  const FolderStatus& a = s.servers[0].folders[0];
  EXPECT_EQ(a.folder_id, "fld-a");
  EXPECT_EQ(a.state, kSyncProblem);
  EXPECT_EQ(a.problem_count, 1u);
  EXPECT_EQ(a.left_out, 1u);
  EXPECT_EQ(a.severity, Severity::Attention);
  EXPECT_EQ(a.doing, std::nullopt);
  EXPECT_EQ(a.waiting_bytes, 320u);
  EXPECT_EQ(s.servers[0].folders[1].state, kSyncUpToDate);
  // One folder with a problem is enough to mark its server and the whole snapshot, although folder
  // B beside it is up to date.
  EXPECT_EQ(s.servers[0].state, kSyncProblem);
  EXPECT_EQ(s.overall_state, kSyncProblem);
  EXPECT_EQ(s.total_problems, 1u);
  EXPECT_EQ(s.total_waiting_files, 2u);
  EXPECT_EQ(s.total_waiting_bytes, 320u);
  EXPECT_EQ(s.total_waiting_receive_bytes, 300u);
  EXPECT_EQ(s.total_waiting_send_bytes, 20u);
  EXPECT_EQ(s.severity, Severity::Attention);

  // Setting the retry time turns the open problem into work in progress, so the folder, the server
  // and the overall state all change from problem to syncing. The text counts only the open
  // problem, not the dismissed one, which gives "1 file".
  exec("UPDATE problems SET retry_unix = 200 WHERE id = " + std::to_string(id));
  s = snap();
  EXPECT_EQ(s.servers[0].folders[0].state, kSyncSyncing);
  EXPECT_EQ(s.servers[0].folders[0].doing, "Trying 1 file again");
  EXPECT_EQ(s.servers[0].doing, "Trying 1 file again");
  EXPECT_EQ(s.servers[0].state, kSyncSyncing);
  EXPECT_EQ(s.overall_state, kSyncSyncing);
  // latest() must hold the very snapshot that was just returned, so readers of the kept copy see
  // the same states without opening the database.
  EXPECT_EQ(context_.latest(), s);

  // A second open problem under retry, of another kind and path, moves the text to the plural.
  // Both kinds are counted together.
  problem("srv-1", "fld-a", ProblemKind::InUse, "z.doc", "{}", 102);
  exec("UPDATE problems SET retry_unix = 200 WHERE rel_path = 'z.doc'");
  EXPECT_EQ(snap().servers[0].folders[0].doing, "Trying 2 files again");
}

TEST_F(SnapshotTest, APausedServerPausesEveryFolderWithoutDoingOrNextTry) {
  // Only the server is paused; the folder's own row is not. The folder must still come out as
  // paused. The retry and the pass planned 60 seconds ahead would otherwise give it a doing text
  // and a next try, so their absence proves that the pause wins.
  add_server("srv-1", 10, true);
  add_folder("srv-1", "fld-a", "A");
  const int64_t id = problem("srv-1", "fld-a", ProblemKind::TransferFailed, "x", "{}", 100);
  exec("UPDATE problems SET retry_unix = 1 WHERE id = " + std::to_string(id));
  context_.schedule_next_pass("fld-a", 0, 0, fake_.now_ns() + 60 * kSecond);
  const SyncSnapshot s = snap();
  const FolderStatus& a = s.servers[0].folders[0];
  EXPECT_TRUE(a.paused);
  EXPECT_EQ(a.state, kSyncPaused);
  EXPECT_EQ(a.doing, std::nullopt);
  EXPECT_EQ(a.next_try_unix, std::nullopt);
  EXPECT_EQ(s.servers[0].state, kSyncPaused);
  EXPECT_EQ(s.overall_state, kSyncPaused);
}

TEST_F(SnapshotTest, RoomProblemsGiveTheirDoingAndMalformedOnesArePassedOver) {
  struct Case {
    const char* name;
    ProblemKind older_kind;
    const char* older_meta;  // nullptr: no older problem
    const char* newer_meta;  // nullptr: no newer problem
    std::optional<std::string> doing;
  };
  // The sizes are scaled by 1024: 2048 gives 2.0 KB and 1048576 gives 1.0 MB. Spaces around the
  // JSON are accepted. A newer meta that lacks a number, or holds a negative one, a fraction or no
  // JSON, is passed over for the older readable one. With nothing readable left there is no text.
  const Case cases[] = {
      {"local room", ProblemKind::DiskFull, R"({"needed":2048,"free":0})", nullptr,
       "Waiting for room: 2.0 KB needed, 0 B free"},
      {"server room", ProblemKind::QuotaFull, R"( {"needed":1048576,"free":10} )", nullptr,
       "Waiting for room on the server: 1.0 MB needed, 10 B free"},
      {"newer lacks free", ProblemKind::DiskFull, R"({"needed":2048,"free":0})", R"({"needed":5})",
       "Waiting for room: 2.0 KB needed, 0 B free"},
      {"newer negative", ProblemKind::DiskFull, R"({"needed":2048,"free":0})", R"({"needed":-1,"free":0})",
       "Waiting for room: 2.0 KB needed, 0 B free"},
      {"newer fraction", ProblemKind::DiskFull, R"({"needed":2048,"free":0})", R"({"needed":1.5,"free":0})",
       "Waiting for room: 2.0 KB needed, 0 B free"},
      {"newer not json", ProblemKind::DiskFull, R"({"needed":2048,"free":0})", "needed", "Waiting for room: 2.0 KB needed, 0 B free"},
      {"only malformed", ProblemKind::DiskFull, R"([2048,0])", R"({"free":0})", std::nullopt},
  };
  add_server("srv-1", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the problems of the round before, since a leftover readable one would supply the text
    // for a later case that expects none.
    exec("DELETE FROM problems");
    add_folder("srv-1", "fld-a", "A");
    if (c.older_meta) problem("srv-1", "fld-a", c.older_kind, std::nullopt, c.older_meta, 100);
    // Another kind: a second problem of one kind and place merges into the first.
    if (c.newer_meta) problem("srv-1", "fld-a", ProblemKind::QuotaFull, std::nullopt, c.newer_meta, 200);
    const SyncSnapshot s = snap();
    EXPECT_EQ(s.servers[0].folders[0].doing, c.doing);
    EXPECT_EQ(s.servers[0].doing, c.doing);
    // The severity holds for the malformed cases too, so it does not depend on whether the numbers
    // in the meta can be read.
    EXPECT_EQ(s.servers[0].folders[0].severity, Severity::Stopped);
  }
  // A room problem of a path is not the folder's.
  exec("DELETE FROM problems");
  problem("srv-1", "fld-a", ProblemKind::DiskFull, "big.iso", R"({"needed":2048,"free":0})", 100);
  EXPECT_EQ(snap().servers[0].folders[0].doing, std::nullopt);
}

TEST_F(SnapshotTest, NextTryComesFromBothInjectedClocks) {
  add_server("srv-1", 10);
  add_folder("srv-1", "fld-a", "A");
  fake_.set_unix_secs(1'800'000'000);
  EXPECT_EQ(snap().servers[0].folders[0].next_try_unix, std::nullopt);

  // The pass is planned 90.5 seconds ahead on the nanosecond clock and shown on the Unix clock.
  // The half second is dropped: 1,800,000,000 plus 90 gives 1,800,000,090.
  context_.schedule_next_pass("fld-a", 0, 0, fake_.now_ns() + 90 * kSecond + kSecond / 2);
  EXPECT_EQ(snap().servers[0].folders[0].next_try_unix, 1'800'000'090);
  // Advancing moves both clocks by 100 seconds, so the planned time is now 9.5 seconds past. The
  // snapshot then shows the present second and never a time that lies behind it.
  fake_.advance(100 * kSecond);
  EXPECT_EQ(snap().servers[0].folders[0].next_try_unix, 1'800'000'100);  // passed: now

  // A running full compare counts as syncing even with no problem and no waiting file, and hides
  // the next try, since the work is already going on. Ending it brings the folder back to up to
  // date.
  context_.begin_full_compare("fld-a");
  SyncSnapshot s = snap();
  EXPECT_EQ(s.servers[0].folders[0].next_try_unix, std::nullopt);
  EXPECT_EQ(s.servers[0].folders[0].state, kSyncSyncing);
  EXPECT_EQ(s.overall_state, kSyncSyncing);
  context_.end_full_compare("fld-a");
  EXPECT_EQ(snap().servers[0].folders[0].state, kSyncUpToDate);
}

TEST_F(SnapshotTest, ServersInCreationOrderFoldersByLabel) {
  // The newer server is added first and its id also sorts first, so only the creation time can put
  // srv-old ahead. The folders are likewise saved in the opposite order to their labels.
  add_server("srv-new", 20);
  add_server("srv-old", 10);
  add_folder("srv-old", "fld-2", "b");
  add_folder("srv-old", "fld-1", "a");
  const SyncSnapshot s = snap();
  ASSERT_EQ(s.servers.size(), 2u);
  EXPECT_EQ(s.servers[0].server_id, "srv-old");
  EXPECT_EQ(s.servers[0].folders[0].folder_id, "fld-1");
  EXPECT_EQ(s.servers[0].folders[1].folder_id, "fld-2");
  EXPECT_TRUE(s.servers[1].folders.empty());
  EXPECT_EQ(s.servers[1].state, kSyncUpToDate);
}

TEST_F(SnapshotTest, ProgressIsKeptOnlyWhereTheEntryExists) {
  add_server("srv-1", 10);
  add_folder("srv-1", "fld-a", "A");
  // A snapshot has to exist first, because progress is written into the entries of the latest one.
  // It also serves as the state to compare with when nothing may change.
  const SyncSnapshot made = snap();
  SyncProgress p;
  p.phase = "Asking the server";

  // An unknown server leaves the latest snapshot exactly as it was; no entry is made for it. With
  // a known server but an unknown folder, the server still takes the progress and its folders stay
  // without.
  context_.store_progress("srv-none", "fld-a", p);
  EXPECT_EQ(context_.latest(), made);
  context_.store_progress("srv-1", "fld-none", p);
  SyncSnapshot after = context_.latest();
  EXPECT_EQ(after.servers[0].active_progress, p);
  EXPECT_EQ(after.servers[0].folders[0].progress, std::nullopt);
  context_.store_progress("srv-1", "fld-a", p);
  EXPECT_EQ(context_.latest().servers[0].folders[0].progress, p);
  // The next snapshot replaces it.
  EXPECT_EQ(snap().servers[0].active_progress, std::nullopt);
}

TEST_F(SnapshotTest, AnUnopenableDatabaseFailsTheSnapshot) {
  // The parent of the new path is about to become a plain file, so the directory cannot be
  // created. The path is changed after SetUp opened its own handle, which shows that a snapshot
  // goes by the path at the time of the call.
  context_.state_db_path = dir_ / "file" / "state.db";
  ASSERT_TRUE(db_->exec("SELECT 1").ok());
  { std::ofstream(dir_ / "file") << "x"; }
  Result<SyncSnapshot> s = context_.snapshot();
  ASSERT_FALSE(s.ok());
  // The text must name the step that failed, so that the cause can be told from a fault in the
  // database itself.
  EXPECT_NE(s.error().text().find("create state dir"), std::string::npos) << s.error().text();
}

TEST(SyncSnapshotJson, EachRecordByteForByte) {
  // An empty record still writes activeFile and etaSecs as null, while direction, step and route
  // are left out altogether. Readers of the JSON can tell these two forms apart, so a change from
  // one to the other fails here.
  SyncProgress bare;
  bare.phase = "Asking the server";
  EXPECT_EQ(json::to_text(bare),
            R"({"phase":"Asking the server","activeFile":null,"filesTotal":0,"filesDone":0,"bytesTotal":0,)"
            R"("bytesDone":0,"speedBps":0,"etaSecs":null,"cancellable":false})");
  // The values are given by position, so a field added or moved in SyncProgress shifts them. All
  // optional fields are set here, which makes the three keys missing above appear at the end.
  SyncProgress full{"Sending", "a/b.txt", 3, 1, 300, 100, 50, 4, true, "send", ProgressStep{"hash", 2, 9}, "udp"};
  const std::string full_text =
      R"({"phase":"Sending","activeFile":"a/b.txt","filesTotal":3,"filesDone":1,"bytesTotal":300,"bytesDone":100,)"
      R"("speedBps":50,"etaSecs":4,"cancellable":true,"direction":"send","step":{"kind":"hash","done":2,"total":9},)"
      R"("route":"udp"})";
  EXPECT_EQ(json::to_text(full), full_text);

  FolderStatus f;
  f.folder_id = "fld-1";
  f.label = "Docs";
  f.local_path = "/home/u/Docs";
  f.remote_path = "/Docs";
  f.direction = SyncDirection::Receive;
  f.priority = FolderPriority::SendFirst;
  f.root_id = "r1";
  f.last_checked_unix = 1700;
  f.state = "syncing";
  f.waiting_files = 2;
  f.waiting_bytes = 30;
  f.waiting_receive_bytes = 10;
  f.waiting_send_bytes = 20;
  f.progress = full;
  f.severity = Severity::Stopped;
  f.problem_count = 1;
  f.left_out = 4;
  f.doing = "Trying 1 file again";
  // The expected text follows the writer's key order, not the order of the assignments above:
  // rootId comes near the end. Enum values are written in lower case with underscores, so
  // SendFirst becomes send_first, and an absent next try is written as null.
  const std::string folder_text =
      R"({"folderId":"fld-1","label":"Docs","localPath":"/home/u/Docs","remotePath":"/Docs","direction":"receive",)"
      R"("priority":"send_first","paused":false,"state":"syncing","waitingFiles":2,"waitingBytes":30,"progress":)" +
      full_text +
      R"(,"lastCheckedUnix":1700,"severity":"stopped","problemCount":1,"leftOut":4,"waitingReceiveBytes":10,)"
      R"("waitingSendBytes":20,"doing":"Trying 1 file again","rootId":"r1","nextTryUnix":null})";
  EXPECT_EQ(json::to_text(f), folder_text);

  ServerStatus s;
  s.server_id = "srv-1";
  s.company_name = "Co";
  s.host = "h.example";
  s.kind = "guest";
  s.account_email = "a@b";
  s.paused = true;
  s.state = "paused";
  s.folders = {f};
  s.problem_count = 1;
  s.severity = Severity::Attention;
  // The writer adds nothing up. The folder inside has four files left out and severity stopped,
  // yet the server gives leftOut 0 and attention, just as its own fields say.
  const std::string server_text =
      R"({"serverId":"srv-1","companyName":"Co","host":"h.example","kind":"guest","accountEmail":"a@b","sharedBy":null,)"
      R"("paused":true,"state":"paused","folders":[)" +
      folder_text + R"(],"problemCount":1,"activeProgress":null,"severity":"attention","leftOut":0,"doing":null})";
  EXPECT_EQ(json::to_text(s), server_text);

  SyncSnapshot snap;
  snap.servers = {s};
  snap.total_waiting_files = 2;
  snap.total_problems = 1;
  snap.severity = Severity::Attention;
  EXPECT_EQ(json::to_text(snap), R"({"overallState":"up_to_date","servers":[)" + server_text +
                                     R"(],"totalWaitingFiles":2,"totalWaitingBytes":0,"totalProblems":1,"speedBps":0,)"
                                     R"("etaSecs":null,"severity":"attention","totalWaitingReceiveBytes":0,)"
                                     R"("totalWaitingSendBytes":0})");
}

TEST_F(SnapshotTest, EveryOperationFromManyThreadsAtOnce) {
  add_server("srv-1", 10);
  add_folder("srv-1", "fld-0", "A");
  constexpr int kThreads = 32;
  constexpr int kCalls = 10'000;
  constexpr int kSnapshotEvery = 1'000;  // a snapshot opens the database: fewer of them
  std::vector<std::thread> threads;
  // Counted by all threads and checked once after the join, so the worker threads make no test
  // assertions themselves.
  std::atomic<int> snapshot_failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread starts. The rest may be taken by
    // reference, since all threads are joined before these locals end.
    threads.emplace_back([&, t] {
      // 32 threads share four folder names, so eight threads fight over each key and each live
      // state.
      const std::string folder = "fld-" + std::to_string(t % 4);
      const std::string key = "sync:" + folder;
      for (int i = 0; i < kCalls; ++i) {
        std::shared_ptr<CancelFlag> flag = context_.register_operation(key);
        // The result is not checked: another thread may have replaced or removed the entry under
        // this key in the meantime, so both answers are right.
        context_.cancel_operation(key);
        context_.unregister_operation(key, flag);
        (void)context_.folder_live(folder);
        context_.note_remote_checked("srv-1", folder, i);
        (void)context_.server_head("srv-1");
        context_.raise_since_seq(folder, i);
        context_.schedule_next_pass(folder, i, 1, 2);
        context_.schedule_retry(folder, 1, std::chrono::seconds(1));
        context_.set_waiting(folder, 1, 2, 3);
        PassFinish finish;
        finish.listing_head_seq = i;
        context_.finish_pass(folder, finish);
        context_.note_report(folder, 1, {});
        context_.make_folder_due(folder);
        context_.begin_full_compare(folder);
        context_.end_full_compare(folder);
        context_.store_progress("srv-1", folder, SyncProgress{});
        (void)context_.latest();
        // Ten snapshots per thread, 320 in all, while the other threads keep changing the live
        // state and the latest snapshot.
        if (i % kSnapshotEvery == 0 && !context_.snapshot().ok()) ++snapshot_failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(snapshot_failures.load(), 0);
  // Each thread unregisters the flag it registered, and whichever flag is last under a key is
  // removed by its own holder. An entry left here would mean that one thread's end was lost to
  // another's.
  EXPECT_TRUE(context_.operations.map.empty());
  EXPECT_TRUE(context_.full_compare_folders.map.empty());
  // The threads reach their last round at different times, but since_seq only rises, so the
  // highest number given, 9,999, must remain whatever the order was.
  EXPECT_EQ(context_.folder_live("fld-0").since_seq, kCalls - 1);
}

}  // namespace
}  // namespace tarlume
