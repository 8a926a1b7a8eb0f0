// The planner's edge cases, its bad input and its mended faults, each as a whole plan.
#include "sync/plan/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sync/plan/plan_cases.h"

namespace tarlume {
namespace {

using test::described;
using test::local_entry;
using test::PlanCase;
using test::remote_entry;
using test::synced_row;
using Lines = std::vector<std::string>;

// The three constants describe one unchanged file. Local and server share the hash aa with the
// synced row, and the server also has its version 1, so neither side counts as changed. Left on
// one side alone, the file shows up as n=10 in the expected lines, although kLocal and kServer
// name no size.
constexpr const char* kSynced = "F h=aa n=10 t=100 v=1";
constexpr const char* kLocal = "F h=aa";
constexpr const char* kServer = "F h=aa v=1";

// A path the three sides agree on: no action.
void add_agreed(PlanCase& c, const std::string& path) {
  // All three sides must be filled. Without the synced row a plan in both directions would give
  // MarkSynced, and without the local or server entry it would give a deletion. The path also adds
  // one to the synced files that the safety stop counts, and leaves a file on the local side.
  c.local.push_back(local_entry(path, kLocal));
  c.remote.push_back(remote_entry(path, kServer));
  c.synced.push_back(synced_row(path, kSynced));
}

TEST(Planner, EmptyInputGivesAnEmptyPlan) {
  for (const char* mode : {"both", "send", "receive", "first both"}) {
    PlanCase c;
    c.mode = test::parse_mode(mode);
    // Comparing with a default SyncPlan checks the plan as a whole, so a stray problem or safety
    // stop would show up as well as an action.
    EXPECT_EQ(c.plan(), SyncPlan{}) << mode;
  }
}

TEST(Planner, FirstSyncsWithNothingToDo) {
  PlanCase receive;
  receive.mode = test::parse_mode("first receive");
  // What stands on the local side alone has nowhere to go when the first sync only receives. The
  // second half mirrors this for a server side that a sending pass leaves alone.
  receive.local = {local_entry("a", kLocal), local_entry("d", "D"), local_entry("d/b", kLocal)};
  EXPECT_EQ(receive.plan(), SyncPlan{});
  PlanCase send;
  send.mode = test::parse_mode("first send");
  send.remote = {remote_entry("a", kServer), remote_entry("d", "D")};
  EXPECT_EQ(send.plan(), SyncPlan{});
}

TEST(Planner, ActionsStandInByteOrderOfTheirPaths) {
  PlanCase c;
  // The input is deliberately out of order. By bytes 'B' (0x42) comes before 'a' (0x61), and '/'
  // (0x2F) before '0' (0x30), so a/b stands before a0. A folder is a prefix of its children's
  // paths and therefore sorts before them, which puts MakeRemoteFolder ahead of the sends into it.
  c.local = {local_entry("a0", kLocal), local_entry("a/b", kLocal), local_entry("a", "D"), local_entry("B", kLocal)};
  EXPECT_EQ(described(c.plan()), (Lines{"B: Send new n=10", "a: MakeRemoteFolder dir", "a/b: Send new n=10",
                                        "a0: Send new n=10"}));
}

TEST(Planner, ALaterDuplicateReplacesTheEarlier) {
  PlanCase c;
  c.mode = test::parse_mode("first both");
  // The sizes tell the duplicates apart: n=2 wins over n=1, and n=5 over both n=3 and n=4. A
  // repeated path is not a problem, unlike two paths that differ by letter case.
  c.local = {local_entry("x", "F n=1"), local_entry("x", "F n=2")};
  c.remote = {remote_entry("y", "F n=3"), remote_entry("y", "F n=4"), remote_entry("y", "F n=5")};
  const SyncPlan plan = c.plan();
  EXPECT_EQ(described(plan), (Lines{"x: Send new n=2", "y: Receive n=5"}));
  EXPECT_TRUE(plan.problems.empty());
}

TEST(Planner, ACaseClashHoldsBothPathsAndTheLocalFileOut) {
  PlanCase c;
  // The two clashing server paths are kept apart by another entry, so the clash must be found
  // without their being neighbours. Neither is received, neither local file is sent, and the
  // synced row for Report.txt leads to no deletion. The single problem carries the later path, and
  // its message names both.
  c.remote = {remote_entry("Report.txt", kServer), remote_entry("other", kServer),
              remote_entry("report.txt", "F h=bb v=2")};
  c.local = {local_entry("report.txt", "F h=cc"), local_entry("Report.txt", "F h=dd")};
  c.synced = {synced_row("Report.txt", kSynced)};
  const SyncPlan plan = c.plan();
  EXPECT_EQ(described(plan), Lines{"other: Receive n=10"});
  EXPECT_EQ(plan.problems,
            (std::vector<PlanProblem>{{"report.txt", "case_clash",
                                       "Two files differ only by letter case ('Report.txt' and 'report.txt'). "
                                       "Rename one on the server."}}));
  // A local file alone with either path: nothing either.
  c.local = {local_entry("REPORT.txt", kLocal), local_entry("report.txt", kLocal)};
  // The server still holds the clashing pair, so the local report.txt stays held. REPORT.txt
  // equals neither server path byte for byte and is sent: holding out goes by the exact path, not
  // by the folded one.
  EXPECT_EQ(described(c.plan()), (Lines{"REPORT.txt: Send new n=10", "other: Receive n=10"}));
}

TEST(Planner, IgnoredPathsArePlannedFromNeitherSide) {
  PlanCase c;
  // The spaces around the first pattern must be trimmed and the second line skipped as a comment.
  // node_modules matches as a folder inside web. a.tmp and .DS_Store are dropped although no
  // pattern here names them.
  c.ignore = {"  node_modules ", "# comment"};
  c.local = {local_entry("web/node_modules/x.js", kLocal), local_entry("a.tmp", kLocal), local_entry("k", kLocal)};
  c.remote = {remote_entry("web/node_modules/y.js", kServer), remote_entry("Photos/.DS_Store", kServer)};
  const SyncPlan plan = c.plan();
  EXPECT_EQ(described(plan), Lines{"k: Send new n=10"});
  EXPECT_TRUE(plan.problems.empty());
}

TEST(Planner, AFolderThatStillHoldsSomethingIsKept) {
  // Deleted on the server; here it received a new file.
  PlanCase c;
  // The folder d and d/old.txt have synced rows but no server entry, which reads as deleted on the
  // server. d/new.txt has no synced row, so it is new here and has to be sent. That turns the
  // deletion of d into MakeRemoteFolder, since the server needs the folder again to take the file.
  c.local = {local_entry("d", "D"), local_entry("d/old.txt", kLocal), local_entry("d/new.txt", kLocal)};
  c.synced = {synced_row("d", "D"), synced_row("d/old.txt", kSynced)};
  // With these four agreed files, d/old.txt is one deletion among five synced files, and the
  // server side is not empty.
  for (int i = 0; i < 4; ++i) add_agreed(c, "z" + std::to_string(i));
  EXPECT_EQ(described(c.plan()),
            (Lines{"d: MakeRemoteFolder dir", "d/new.txt: Send new n=10", "d/old.txt: DeleteLocal"}));
  // In the other directions the folder's deletion is dropped.
  c.mode = test::parse_mode("receive");
  // A receiving pass does not send d/new.txt, so the folder needs no remote copy. It is left alone
  // because deleting it would take the new file with it, while the unchanged d/old.txt still goes.
  EXPECT_EQ(described(c.plan()), (Lines{"d/old.txt: DeleteLocal"}));

  // A lone disposable file does not keep it.
  PlanCase lone;
  // d/.DS_Store gets no action of its own and does not count as content, so the folder can go.
  lone.local = {local_entry("d", "D"), local_entry("d/.DS_Store", kLocal)};
  lone.synced = {synced_row("d", "D")};
  add_agreed(lone, "z");
  EXPECT_EQ(described(lone.plan()), Lines{"d: DeleteLocal dir"});

  // Deleted here; the server received a new file in it.
  PlanCase server;
  // The mirror case: without d/new.txt the missing local folder would mean DeleteRemote. The new
  // file makes the plan create the folder here instead and receive the file into it. Thumbs.db is
  // passed over.
  server.remote = {remote_entry("d", "D"), remote_entry("d/new.txt", kServer), remote_entry("d/Thumbs.db", kServer)};
  server.synced = {synced_row("d", "D")};
  add_agreed(server, "z");
  EXPECT_EQ(described(server.plan()), (Lines{"d: MakeLocalFolder dir", "d/new.txt: Receive n=10"}));
  // Index 1 is d/new.txt, so this relies on the order of the list above. Only the disposable
  // Thumbs.db is left in d, and the folder's deletion comes back.
  server.remote.erase(server.remote.begin() + 1);
  EXPECT_EQ(described(server.plan()), Lines{"d: DeleteRemote dir"});
}

// `deleted` synced files deleted here (or on the server) out of `total`, the rest agreed,
// with one synced folder deleted too.
PlanCase deletions(int deleted, int total, bool here) {
  PlanCase c;
  for (int i = 0; i < total; ++i) {
    // Starting at 100'000 gives every path six digits up to the largest total used, so byte order
    // equals numeric order and the sample paths can be foretold.
    const std::string path = "f" + std::to_string(100'000 + i);
    if (i >= deleted) {
      add_agreed(c, path);
    } else if (here) {
      c.remote.push_back(remote_entry(path, kServer));
      c.synced.push_back(synced_row(path, kSynced));
    } else {
      c.local.push_back(local_entry(path, kLocal));
      c.synced.push_back(synced_row(path, kSynced));
    }
  }
  c.local.push_back(local_entry("keep", "D"));
  c.remote.push_back(remote_entry("keep", "D"));
  // The folder gone is missing on the local side for either value of `here`, so it always plans a
  // DeleteRemote, even when the files are deleted on the server. The folder keep is on all three
  // sides and gives no action.
  c.remote.push_back(remote_entry("gone", "D"));
  c.synced.push_back(synced_row("gone", "D"));
  c.synced.push_back(synced_row("keep", "D"));
  return c;
}

TEST(Planner, SafetyStopBoundaries) {
  struct Row {
    int deleted, total;
    bool here, stops;
  };
  // Fewer than 20 deletions pass even when they are all the files (19 of 19). From 20 on, half of
  // the synced files stops the plan: 20 of 40 does, 20 of 41 does not. From 100 on the share no
  // longer matters, as 100 of 100'000 shows.
  const Row rows[] = {
      {19, 19, false, false}, {20, 40, true, true},  {20, 41, true, false},
      {30, 50, false, true},  {100, 100'000, true, true}, {99, 100'000, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.deleted) + "/" + std::to_string(row.total));
    PlanCase c = deletions(row.deleted, row.total, row.here);
    const SyncPlan plan = c.plan();
    // The extra one is the folder gone. It is an action, but the safety stop does not count it.
    const size_t with_folder = static_cast<size_t>(row.deleted) + 1;
    if (!row.stops) {
      EXPECT_FALSE(plan.safety_stop.has_value());
      EXPECT_EQ(plan.actions.size(), with_folder);
      continue;
    }
    ASSERT_TRUE(plan.safety_stop.has_value());
    // Only files are counted. With 30 of 50 deleted on the server, the counts are 30 local and 0
    // remote although gone is a remote deletion, and the total is 50 although two folders have
    // synced rows too.
    EXPECT_EQ(plan.safety_stop->delete_local_count, row.here ? 0u : uint64_t(row.deleted));
    EXPECT_EQ(plan.safety_stop->delete_remote_count, row.here ? uint64_t(row.deleted) : 0u);
    EXPECT_EQ(plan.safety_stop->total_synced_files, uint64_t(row.total));
    EXPECT_EQ(plan.safety_stop->sample_paths, (Lines{"f100000", "f100001", "f100002", "f100003", "f100004"}));
    // The folder's deletion goes too.
    EXPECT_TRUE(plan.actions.empty());
    // The same input with the permission set must bring back the very deletions that were held,
    // the folder's included.
    c.allow_deletions = true;
    const SyncPlan allowed = c.plan();
    EXPECT_FALSE(allowed.safety_stop.has_value());
    EXPECT_EQ(allowed.actions.size(), with_folder);
  }
  // A first sync deletes nothing and never stops.
  PlanCase first = deletions(30, 50, true);
  // A first sync does not use the synced rows, so the 30 files missing here look like files not
  // yet received.
  first.mode = test::parse_mode("first both");
  const SyncPlan plan = first.plan();
  EXPECT_FALSE(plan.safety_stop.has_value());
  // 20 files marked synced, 30 received, the folder keep marked and the folder gone made.
  EXPECT_EQ(plan.actions.size(), 52u);
  for (const SyncAction& a : plan.actions) EXPECT_FALSE(a.tag() == ActionTag::DeleteLocal || a.tag() == ActionTag::DeleteRemote);
}

TEST(Planner, StoppedPlanKeepsItsOtherActions) {
  PlanCase c = deletions(30, 50, true);
  // The stop takes out the 30 file deletions and the folder's, and nothing else: the unrelated new
  // file is still sent in the same pass.
  c.local.push_back(local_entry("new.txt", kLocal));
  const SyncPlan plan = c.plan();
  ASSERT_TRUE(plan.safety_stop.has_value());
  EXPECT_EQ(described(plan), Lines{"new.txt: Send new n=10"});
}

TEST(Planner, ALinkOverASyncedFileDeletesNothing) {
  PlanCase c;
  // If the link were simply left out of the local side, x would look deleted here and the plan
  // would delete it on the server. The path has to be held on all sides and reported.
  c.local = {local_entry("x", "L")};
  c.remote = {remote_entry("x", kServer)};
  c.synced = {synced_row("x", kSynced)};
  add_agreed(c, "z");
  const SyncPlan plan = c.plan();
  EXPECT_EQ(described(plan), Lines{});
  EXPECT_EQ(plan.problems, (std::vector<PlanProblem>{{"x", "symlink_skipped", "Symbolic links are skipped for safety."}}));
  EXPECT_FALSE(plan.safety_stop.has_value());
}

TEST(Planner, NothingIsWrittenThroughALocalLink) {
  PlanCase c;
  c.local = {local_entry("docs", "L")};
  // docs! begins with the same letters but is not inside docs. By bytes it even sorts between docs
  // and docs/sub/y, because '!' (0x21) comes before '/' (0x2F). It must still be received, so
  // neither a bare prefix test nor the end of a contiguous run of children would do.
  c.remote = {remote_entry("docs", "D"), remote_entry("docs/x", kServer), remote_entry("docs/sub/y", kServer),
              remote_entry("docs!", kServer)};
  // These are the modes that write to the local side. The sending modes would receive nothing here
  // anyway.
  for (const char* mode : {"both", "receive", "first both", "first receive"}) {
    c.mode = test::parse_mode(mode);
    EXPECT_EQ(described(c.plan()), (Lines{"docs!: Receive n=10"})) << mode;
  }
}

TEST(Planner, ANameThatIsNotUtf8IsHeldOnBothSides) {
  // The three bytes are U+FFFD, the replacement character, in UTF-8. The server holds an entry
  // under the same text, so the two must not be matched up, nor the server's file deleted as
  // missing here.
  const std::string path = "d\xEF\xBF\xBD" "x/file";
  PlanCase c;
  c.local = {local_entry(path, "F bad"), local_entry("d\xEF\xBF\xBD" "x", "D bad")};
  c.remote = {remote_entry(path, kServer)};
  c.synced = {synced_row(path, kSynced)};
  add_agreed(c, "z");
  const SyncPlan plan = c.plan();
  EXPECT_EQ(described(plan), Lines{});
  // The message names the offending segment, not the whole path, so the file and its folder share
  // it. The problems follow the order of the local list: the file stands first although its folder
  // sorts lower.
  const std::string message = "'d\xEF\xBF\xBD" "x' contains a character not allowed on Windows";
  EXPECT_EQ(plan.problems, (std::vector<PlanProblem>{{path, "invalid_filename", message},
                                                     {"d\xEF\xBF\xBD" "x", "invalid_filename", message}}));
}

TEST(Planner, AnEmptiedFolderTakesTheSafetyStop) {
  PlanCase c;
  // Ten deletions are below the usual threshold of 20. The plan stops because the local side holds
  // nothing at all while there are synced files.
  for (int i = 0; i < 10; ++i) {
    const std::string path = "f" + std::to_string(i);
    c.remote.push_back(remote_entry(path, kServer));
    c.synced.push_back(synced_row(path, kSynced));
  }
  const SyncPlan plan = c.plan();
  ASSERT_TRUE(plan.safety_stop.has_value());
  EXPECT_EQ(plan.safety_stop->delete_remote_count, 10u);
  EXPECT_TRUE(plan.actions.empty());
  c.allow_deletions = true;
  EXPECT_EQ(c.plan().actions.size(), 10u);
  // With anything left here, a small deletion goes ahead as usual.
  c.allow_deletions = false;
  // One file left here lifts the special rule. Ten deletions of eleven synced files are then
  // judged by the ordinary threshold and pass.
  add_agreed(c, "z");
  const SyncPlan usual = c.plan();
  EXPECT_FALSE(usual.safety_stop.has_value());
  EXPECT_EQ(usual.actions.size(), 10u);
}

TEST(Planner, BadServerPathsAreProblemsWithoutActions) {
  struct Row {
    std::string path;
    std::string message;
  };
  // The explicit lengths keep the embedded null byte, which would otherwise end the string early.
  // The run of x is one character over the limit of 1024. A doubled or leading slash shows up as
  // an empty segment.
  const std::vector<Row> rows = {
      {"../x", "invalid path segment '..'"},
      {"a/../../x", "invalid path segment '..'"},
      {"a//b", "invalid path segment ''"},
      {".", "invalid path segment '.'"},
      {"a\\b", "'a\\b' contains a character not allowed on Windows"},
      {std::string("a\0b", 3), std::string("'a\0b'", 5) + " contains a character not allowed on Windows"},
      {std::string(1025, 'x'), "path is longer than 1024 characters"},
      {"/lead", "invalid path segment ''"},
      {"", "empty path"},
  };
  for (const Row& row : rows) {
    PlanCase c;
    // The bad path stands on all three sides, so sending, receiving and deleting are each ruled
    // out by the empty plan. Two problems are expected, not three.
    c.remote = {remote_entry(row.path, kServer)};
    c.local = {local_entry(row.path, kLocal)};
    c.synced = {synced_row(row.path, kSynced)};
    const SyncPlan plan = c.plan();
    EXPECT_TRUE(plan.actions.empty()) << row.path;
    EXPECT_EQ(plan.problems, (std::vector<PlanProblem>{{row.path, "invalid_filename", row.message},
                                                       {row.path, "invalid_filename", row.message}}))
        << row.path;
  }
}

}  // namespace
}  // namespace tarlume
