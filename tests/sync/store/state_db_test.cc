#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "sync/store/state_db.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

TEST(StateDb, OpensOrCreatesTheFileAndItsMissingFolder) {
  ScratchDir dir;
  const fs::path path = dir / "a" / "sync" / "state.db";
  {
    Result<StateDb> db = open_state_db(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(prune_activity(*db, 1'800'000'000).ok());
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  // An existing database opens again.
  Result<StateDb> again = open_state_db(path);
  EXPECT_TRUE(again.ok());
}

TEST(StateDb, FailsWhereNoDatabaseCanBe) {
  ScratchDir dir;
  fs::create_directories(dir / "state.db");
  Result<StateDb> folder = open_state_db(dir / "state.db");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().phrases().at(0), "open sync state " + (dir / "state.db").string()) << folder.error().text();

  { std::FILE* f = std::fopen((dir / "file").c_str(), "w"); std::fclose(f); }
  Result<StateDb> under_file = open_state_db(dir / "file" / "state.db");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().phrases().at(0), "create state dir " + (dir / "file").string()) << under_file.error().text();
}

}  // namespace
}  // namespace tarlume
