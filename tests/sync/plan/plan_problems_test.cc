// A plan's problems and the budget's usage on a real state.db.
#include "sync/plan/plan_problems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/plan/budget_month.h"
#include "sync/plan/safety_stop.h"
#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

constexpr int64_t kNow = 1'740'000'000;

// Gives each test its own database with one server and two folders. The second folder shows
// whether a call scoped to one folder leaves the other's rows alone.
class PlanProblemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<StateDb> opened = open_state_db(dir_ / "state.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = std::move(*opened);
    ServerRow server;
    server.id = "srv-1";
    ASSERT_TRUE(upsert_server_row(db_, server).ok());
    for (const char* id : {"fld-1", "fld-2"}) {
      FolderRow folder;
      folder.id = id;
      folder.server_id = "srv-1";
      ASSERT_TRUE(save_folder(db_, folder).ok());
    }
  }

  // An empty path records a problem of the folder as a whole. Every row gets the time kNow, so
  // only the ids tell their order. A failed ASSERT leaves this helper but not the calling test.
  void record(std::string_view folder, std::optional<std::string_view> path, ProblemKind kind) {
    ProblemRecord r;
    r.server_id = "srv-1";
    r.folder_id = folder;
    r.rel_path = path;
    r.kind = kind;
    r.title = "t";
    r.detail = "d";
    ASSERT_TRUE(record_problem(db_, r, kNow).ok());
  }

  // "folder path kind" of every stored problem, oldest first.
  std::vector<std::string> stored() {
    // ASSERT needs a function that returns void, so this one uses EXPECT.
    Result<std::vector<ProblemRow>> rows = list_problems(db_);
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    // list_problems returns the newest first, so walking it backwards gives the order of
    // recording.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      out.push_back(it->folder_id.value_or("-") + " " + it->rel_path.value_or("-") + " " +
                    std::string(problem_kind_word(it->kind)));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the database goes before the directory that holds
  // its file.
  test::ScratchDir dir_;
  StateDb db_;
};

TEST_F(PlanProblemsTest, NameProblemsAreRecordedAsRowsOfTheirPaths) {
  // The last kind is a word that is no known problem kind. It must still be stored, not dropped.
  const std::vector<PlanProblem> problems = {
      {"l", "symlink_skipped", "Symbolic links are skipped for safety."},
      {"a/B", "case_clash", "Two files differ only by letter case ('a/b' and 'a/B'). Rename one on the server."},
      {"x:y", "invalid_filename", "'x:y' contains a character not allowed on Windows"},
      {"odd", "something_else", "odd one"},
  };
  record_name_problems(db_, "srv-1", "fld-1", problems, kNow);
  Result<std::vector<ProblemRow>> rows = list_problems(db_);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  // Newest first; equal times by id.
  const ProblemRow& clash = (*rows)[2];
  EXPECT_EQ(clash.rel_path, "a/B");
  EXPECT_EQ(clash.kind, ProblemKind::CaseClash);
  EXPECT_EQ(clash.title, "a/B");
  EXPECT_EQ(clash.detail, problems[1].message);
  EXPECT_EQ(clash.meta_json, "{}");
  // The newest row is "odd": its unknown kind word is stored as InvalidFilename.
  EXPECT_EQ((*rows)[0].kind, ProblemKind::InvalidFilename);
  EXPECT_EQ((*rows)[3].kind, ProblemKind::SymlinkSkipped);
  // The paths come back sorted and without regard to kind, in the form sync_name_problems takes.
  EXPECT_EQ(name_problem_paths(problems), (ProblemPaths{"a/B", "l", "odd", "x:y"}));
}

TEST_F(PlanProblemsTest, NoNameProblemsDeletesEveryStoredOneOfTheFolder) {
  // The first four rows have the three name kinds, one of them without a path, and all must go.
  // Conflict and SafetyStop are not name problems, and the last row belongs to another folder, so
  // those three stay.
  record("fld-1", "a", ProblemKind::InvalidFilename);
  record("fld-1", "b", ProblemKind::CaseClash);
  record("fld-1", "c", ProblemKind::SymlinkSkipped);
  record("fld-1", std::nullopt, ProblemKind::InvalidFilename);
  record("fld-1", "a", ProblemKind::Conflict);
  record("fld-1", std::nullopt, ProblemKind::SafetyStop);
  record("fld-2", "a", ProblemKind::InvalidFilename);
  ASSERT_TRUE(sync_name_problems(db_, "fld-1", {}).ok());
  EXPECT_EQ(stored(), (std::vector<std::string>{"fld-1 a conflict", "fld-1 - safety_stop", "fld-2 a invalid_filename"}));
}

TEST_F(PlanProblemsTest, PathsStillNamedInThePlanKeepTheirRowsWhateverTheKind) {
  record("fld-1", "a", ProblemKind::CaseClash);
  record("fld-1", "b", ProblemKind::InvalidFilename);
  record("fld-1", std::nullopt, ProblemKind::SymlinkSkipped);
  record("fld-1", "c", ProblemKind::TransferFailed);
  // Now a has an invalid_filename problem: its case_clash row stays, the new one is added.
  record_name_problems(db_, "srv-1", "fld-1", std::vector<PlanProblem>{{"a", "invalid_filename", "bad"}}, kNow);
  // Rows are kept by path alone, so both rows of a survive though the plan names only one kind for
  // it. b is no longer named and goes, as does the row without a path, which no path can match. c
  // stays because a failed transfer is not a name problem.
  ASSERT_TRUE(sync_name_problems(db_, "fld-1", ProblemPaths{"a"}).ok());
  EXPECT_EQ(stored(), (std::vector<std::string>{"fld-1 a case_clash", "fld-1 c transfer_failed",
                                                "fld-1 a invalid_filename"}));
}

TEST_F(PlanProblemsTest, ADismissedSafetyStopStaysDismissed) {
  const SafetyStopPreview preview{{"a", "b", "c"}, 2, 25, 40};
  Result<int64_t> id = record_safety_stop(db_, "srv-1", "fld-1", preview, kNow);
  ASSERT_TRUE(id.ok()) << id.error().text();
  Result<std::vector<ProblemRow>> rows = list_problems(db_);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, ProblemKind::SafetyStop);
  // A safety stop concerns the whole folder, so its row has no path.
  EXPECT_EQ((*rows)[0].rel_path, std::nullopt);
  EXPECT_EQ((*rows)[0].title, "Paused before deleting many files");
  EXPECT_EQ((*rows)[0].detail, safety_stop_detail(preview));
  EXPECT_EQ((*rows)[0].meta_json, build_safety_stop_preview(preview));

  // The dismissal is written straight into the table, so the test depends only on what
  // record_safety_stop does with a row already dismissed.
  ASSERT_TRUE(db_.exec(("UPDATE problems SET dismissed_unix = 5 WHERE id = " + std::to_string(*id)).c_str()).ok());
  const SafetyStopPreview later{{"a"}, 0, 30, 50};
  // A later stop with other contents returns the same id and adds no row. A new row would bring
  // back a warning the user had already dismissed.
  Result<int64_t> again = record_safety_stop(db_, "srv-1", "fld-1", later, kNow + 60);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  rows = list_problems(db_);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].dismissed_unix, 5);
}

TEST_F(PlanProblemsTest, MonthlyUsageOfAPeriod) {
  // A negative total is stored on purpose. The result is unsigned, so -7 has to read as 0 and not
  // as a number near 2^64, which would look like a budget long used up.
  ASSERT_TRUE(db_.exec("INSERT INTO monthly_usage (server_id, period_key, bytes_used) VALUES "
                       "('srv-1', '2025-03', 12345), ('srv-1', '2025-02', -7)")
                  .ok());
  struct Row {
    const char* server;
    const char* period;
    uint64_t used;
  };
  // A period or server without a row has used nothing, which is a normal 0 and not an error.
  const Row rows[] = {{"srv-1", "2025-03", 12345}, {"srv-1", "2025-02", 0}, {"srv-1", "2025-04", 0}, {"srv-9", "2025-03", 0}};
  for (const Row& row : rows) {
    Result<uint64_t> used = read_monthly_usage(db_, row.server, row.period);
    ASSERT_TRUE(used.ok()) << used.error().text();
    EXPECT_EQ(*used, row.used) << row.server << " " << row.period;
  }
}

TEST_F(PlanProblemsTest, DatabaseErrorsComeBack) {
  // Dropping the table makes the statement itself fail. That must come back as an error, since a 0
  // here would pass for an unused budget.
  ASSERT_TRUE(db_.exec("DROP TABLE monthly_usage").ok());
  EXPECT_FALSE(read_monthly_usage(db_, "srv-1", "2025-03").ok());
  ASSERT_TRUE(db_.exec("DROP TABLE problems").ok());
  EXPECT_FALSE(sync_name_problems(db_, "fld-1", {}).ok());
}

}  // namespace
}  // namespace tarlume
