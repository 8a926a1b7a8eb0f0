// The order of a plan's actions, the hold-back of set-aside paths against their failure
// meta, the obsolete problems deleted from a real state.db, and the byte totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/pass/action_order.h"
#include "sync/store/server_rows.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

// The defaults describe an empty file, so a test spells out a size or a folder only where the
// order depends on it.
SyncAction act(std::string path, SyncActionKind kind, uint64_t size = 0, bool is_dir = false) {
  return SyncAction{std::move(path), std::move(kind), size, is_dir};
}

// order_actions answers positions in the plan, not actions; they are turned back into paths here
// so that a failure prints readable names. The folder row has nothing but its id set.
std::vector<std::string> ordered_paths(const std::vector<SyncAction>& actions) {
  FolderRow folder;
  folder.id = "fld-1";
  std::vector<std::string> out;
  for (size_t i : order_actions(actions, folder)) out.push_back(actions[i].rel_path);
  return out;
}

// Covers both halves of the order: the first plan mixes folders, files and deletions, the second
// holds ties. A folder has to exist before files arrive in it and be empty before it goes, which
// is why size alone cannot decide.
TEST(OrderActions, SmallFirstFoldersMadeFirstAndDeletedLastDeepestFirst) {
  const std::vector<SyncAction> plan = {
      act("a", plan_action::MakeLocalFolder{}, 0, true),
      act("a/big.bin", plan_action::Receive{}, 10 << 20),
      act("a/small.txt", plan_action::Receive{}, 1024),
      act("b", plan_action::DeleteLocal{}, 0, true),
      act("b/c", plan_action::DeleteLocal{}, 0, true),
      act("z.txt", plan_action::Send{}, 0),
  };
  // Folder "a" leads, then the files by size: 0, 1'024 and 10'485'760 bytes. Of the deleted
  // folders "b/c" comes before the "b" that contains it.
  EXPECT_EQ(ordered_paths(plan), (std::vector<std::string>{"a", "z.txt", "a/small.txt", "a/big.bin", "b/c", "b"}));

  // "x" and "m" have 5 bytes each and keep the plan's order, which is not the alphabetical one.
  // "gone.txt" is a deleted file, not a folder, so it sorts among the files with its 0 bytes.
  // "d/e/f" is three levels deep and precedes the two folders of two levels, which again stay in
  // plan order.
  const std::vector<SyncAction> sends = {act("x", plan_action::Send{}, 5), act("m", plan_action::Send{}, 5),
                                         act("d/e/f", plan_action::DeleteLocal{}, 0, true),
                                         act("g/h", plan_action::DeleteLocal{}, 0, true),
                                         act("k/l", plan_action::DeleteLocal{}, 0, true),
                                         act("gone.txt", plan_action::DeleteLocal{}, 0, false)};
  EXPECT_EQ(ordered_paths(sends), (std::vector<std::string>{"gone.txt", "x", "m", "d/e/f", "g/h", "k/l"}));
  EXPECT_TRUE(ordered_paths({}).empty());
}

// Without a retry time and with dismissed false the row is an open problem; dismissed sets a time
// of 1, as its presence is what matters here.
ProblemRow problem(int64_t id, std::string path, ProblemKind kind, bool dismissed, std::string meta,
                   std::optional<int64_t> retry = std::nullopt, std::string folder = "fld-1") {
  ProblemRow p;
  p.id = id;
  p.server_id = "srv-1";
  p.folder_id = std::move(folder);
  p.rel_path = std::move(path);
  p.kind = kind;
  p.meta_json = std::move(meta);
  if (dismissed) p.dismissed_unix = 1;
  p.retry_unix = retry;
  return p;
}

// Sets what the failure meta is compared with, size and time, and the link flag, since a link
// counts as no file.
LocalEntry local_file(std::string path, uint64_t size, int64_t mtime, bool is_symlink = false) {
  LocalEntry e;
  e.rel_path = std::move(path);
  e.size = size;
  e.mtime = mtime;
  e.is_symlink = is_symlink;
  return e;
}

RemoteEntry server_file(std::string path, std::optional<std::string> version) {
  RemoteEntry e;
  e.path = std::move(path);
  e.version = std::move(version);
  return e;
}

TEST(HoldBack, SetAsidePathsWaitUntilTheirFileChanges) {
  // keep is the answer of hold_back, true when the action stays in the plan; obsolete says whether
  // the problem's id is put on the list for deletion.
  struct Case {
    const char* name;
    ProblemRow problem;
    std::optional<LocalEntry> local;
    std::optional<RemoteEntry> server;
    bool keep;
    bool obsolete;
  };
  // The state at the time of the failure, which the first cases depart from by one value at a
  // time.
  const char* kMeta = R"({"size":10,"mtime":100,"version":"v2"})";
  // A set-aside path waits while size, time and version all equal the meta. Meta that does not
  // parse, or holds null, counts as having no values: it differs from a file that exists but
  // equals nothing on either side. A time written as 100.0 is no whole number and is read as
  // absent, so it differs from 100 yet equals a missing file. Open findings do not depend on the
  // meta: without a retry time they wait, with one they go ahead, and neither becomes obsolete.
  const Case cases[] = {
      {"unchanged", problem(1, "f", ProblemKind::TransferFailed, true, kMeta), local_file("f", 10, 100),
       server_file("f", "v2"), false, false},
      {"new local time", problem(1, "f", ProblemKind::TransferFailed, true, kMeta), local_file("f", 10, 101),
       server_file("f", "v2"), true, true},
      {"new local size", problem(1, "f", ProblemKind::TransferFailed, true, kMeta), local_file("f", 11, 100),
       server_file("f", "v2"), true, true},
      {"new server version", problem(1, "f", ProblemKind::TransferFailed, true, kMeta), local_file("f", 10, 100),
       server_file("f", "v3"), true, true},
      {"gone here, nulls", problem(1, "f", ProblemKind::TransferFailed, true, R"({"size":null,"mtime":null,"version":"v2"})"),
       std::nullopt, server_file("f", "v2"), false, false},
      {"gone here, size kept", problem(1, "f", ProblemKind::TransferFailed, true, kMeta), std::nullopt,
       server_file("f", "v2"), true, true},
      {"empty meta, file here", problem(1, "f", ProblemKind::TransferFailed, true, "{}"), local_file("f", 10, 100),
       std::nullopt, true, true},
      {"null meta, file here", problem(1, "f", ProblemKind::TransferFailed, true, "null"), local_file("f", 10, 100),
       std::nullopt, true, true},
      {"not json, nothing anywhere", problem(1, "f", ProblemKind::TransferFailed, true, "{oops"), std::nullopt,
       std::nullopt, false, false},
      {"float mtime", problem(1, "f", ProblemKind::TransferFailed, true, R"({"size":10,"mtime":100.0,"version":"v2"})"),
       local_file("f", 10, 100), server_file("f", "v2"), true, true},
      {"float mtime, gone here", problem(1, "f", ProblemKind::TransferFailed, true, R"({"mtime":1.5,"version":"v2"})"),
       std::nullopt, server_file("f", "v2"), false, false},
      {"no server version, meta has one", problem(1, "f", ProblemKind::TransferFailed, true, kMeta),
       local_file("f", 10, 100), server_file("f", std::nullopt), true, true},
      {"no server version, meta null", problem(1, "f", ProblemKind::TransferFailed, true, R"({"size":10,"mtime":100,"version":null})"),
       local_file("f", 10, 100), std::nullopt, false, false},
      {"local link counts as gone", problem(1, "f", ProblemKind::TransferFailed, true, R"({"version":"v2"})"),
       local_file("f", 10, 100, true), server_file("f", "v2"), false, false},
      {"negative size", problem(1, "f", ProblemKind::TransferFailed, true, R"({"size":-1,"version":"v2"})"),
       std::nullopt, server_file("f", "v2"), false, false},
      {"open finding", problem(1, "f", ProblemKind::Different, false, "{}"), local_file("f", 1, 1), std::nullopt, false,
       false},
      {"open finding to repair", problem(1, "f", ProblemKind::DamagedHere, false, "{}", 5), local_file("f", 1, 1),
       std::nullopt, true, false},
  };
  // The second action has no problem, so it shows that one path's problem does not hold back
  // another.
  const std::vector<SyncAction> actions = {act("f", plan_action::Send{}, 10), act("other", plan_action::Send{}, 1)};
  for (const Case& c : cases) {
    HoldBackContext context;
    context.actions = actions;
    // The context holds pointers into the case, which outlives it.
    context.set_aside.emplace("f", &c.problem);
    if (c.local) context.local.emplace("f", &*c.local);
    if (c.server) context.server.emplace("f", &*c.server);
    // Has to run before the next check, because this call is what fills context.obsolete.
    EXPECT_EQ(hold_back(context, 0), c.keep) << c.name;
    EXPECT_EQ(context.obsolete, c.obsolete ? std::vector<int64_t>{1} : std::vector<int64_t>{}) << c.name;
    EXPECT_TRUE(hold_back(context, 1)) << c.name;  // no problem for its path
  }
  // With no set-aside problems at all the action goes ahead.
  HoldBackContext none;
  none.actions = actions;
  EXPECT_TRUE(hold_back(none, 0));
}

TEST(HoldBack, TheOldestSetAsideProblemOfAPathIsKept) {
  // Listed newest first, so a map that kept the first row it met would answer 9 for "a" instead of
  // 5.
  const std::vector<ProblemRow> problems = {
      problem(9, "a", ProblemKind::TransferFailed, true, "{}"),       // newest
      problem(8, "a", ProblemKind::Different, false, "{}"),
      problem(7, "b", ProblemKind::TransferFailed, false, "{}"),      // neither dismissed nor a finding
      problem(6, "c", ProblemKind::DamagedOnServer, false, "{}", std::nullopt, "fld-2"),
      problem(5, "a", ProblemKind::Conflict, true, "{}"),             // oldest of a
  };
  ProblemRow folder_level = problem(4, "", ProblemKind::DiskFull, true, "{}");
  // The helper always sets a path; a problem of the whole folder has none and must not hold back
  // any single file.
  folder_level.rel_path.reset();
  std::vector<ProblemRow> all = problems;
  all.push_back(folder_level);
  const auto set_aside = set_aside_problems(all, "fld-1");
  // "b" is neither dismissed nor a finding, "c" belongs to another folder and the last row has no
  // path, which leaves "a" alone.
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_EQ(set_aside.at("a")->id, 5);
}

// Uses a real database to show that deletion goes by id: of two problems in the same folder, the
// one not listed survives.
TEST(HoldBack, ObsoleteProblemsAreDeleted) {
  test::ScratchDir dir;
  Result<StateDb> db = open_state_db(dir / "state.db");
  ASSERT_TRUE(db.ok());
  ServerRow s;
  s.id = "srv-1";
  // The server and the folder are stored before the problems that name them.
  ASSERT_TRUE(upsert_server_row(*db, s).ok());
  FolderRow f;
  f.id = "fld-1";
  f.server_id = "srv-1";
  ASSERT_TRUE(save_folder(*db, f).ok());
  ProblemRecord r;
  r.server_id = "srv-1";
  r.folder_id = "fld-1";
  r.title = "t";
  r.detail = "d";
  r.rel_path = "x";
  Result<int64_t> one = record_problem(*db, r, 1);
  r.rel_path = "y";
  Result<int64_t> two = record_problem(*db, r, 2);
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_TRUE(two.ok()) << two.error().text();
  const std::vector<int64_t> obsolete = {*one};
  ASSERT_TRUE(delete_obsolete_problems(*db, obsolete).ok());
  Result<std::vector<ProblemRow>> left = list_problems(*db);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, *two);
}

// A kept-both file is fetched, so it counts as received: 100 + 20 = 120, against 3 to send. The
// total also takes in the 7 bytes that are just marked as synced: 120 + 3 + 7 + 0 = 130.
TEST(ActionBytes, WaitingSplitsReceiveAndSendAndTotalAddsAll) {
  const std::vector<SyncAction> actions = {
      act("r", plan_action::Receive{}, 100),  act("k", plan_action::KeepBoth{"k (copy)"}, 20),
      act("s", plan_action::Send{}, 3),       act("m", plan_action::MarkSynced{}, 7),
      act("d", plan_action::DeleteRemote{}, 0), act("unused", plan_action::Send{}, 1000),
  };
  // Position 5 is left out, so its 1'000 bytes would show up in any sum that ignored the
  // positions.
  const std::vector<size_t> positions = {0, 1, 2, 3, 4};
  EXPECT_EQ(waiting_bytes(positions, actions), (std::pair<uint64_t, uint64_t>{120, 3}));
  EXPECT_EQ(total_bytes(positions, actions), 130u);
  EXPECT_EQ(waiting_bytes({}, actions), (std::pair<uint64_t, uint64_t>{0, 0}));
}

}  // namespace
}  // namespace tarlume
