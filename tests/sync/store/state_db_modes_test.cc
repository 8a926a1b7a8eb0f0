// state.db holds a disconnect notice's token when no secret store takes it: the file and
// the -wal and -shm beside it are the user's alone, whatever the umask, and a link in
// their place is refused.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sync/store/pending_disconnects.h"
#include "sync/store/state_db.h"
#include "tests/support/files.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// The permission bits at `path`, not following a link; -1 when nothing is there.
int mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

fs::path with(const fs::path& db, const char* suffix) { return db.native() + suffix; }

// Every file in `folder` with a mode wider than 0600, named with its mode.
std::string wider_than_private(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const int mode = mode_of(entry.path());
    if ((mode & 0177) != 0) out += entry.path().filename().string() + " " + std::to_string(mode) + "; ";
  }
  return out;
}

void make_with_mode(const fs::path& path, mode_t mode) {
  test::write_text(path, "");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(StateDbModes, UnderUmask022TheFileAndItsWalAndShmArePrivate) {
  const test::ScopedUmask umask(022);
  test::ScratchDir dir;
  const fs::path path = dir / "state.db";
  Result<StateDb> db = open_state_db(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_TRUE(queue_pending_disconnect(*db, "https://a.example", "secret-token", 1).ok());
  // Both exist while the connection is open after a write.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(with(path, suffix)), 0600) << suffix;
}

TEST(StateDbModes, AnOlderWideFileAndItsLeftoversBecomePrivate) {
  const test::ScopedUmask umask(022);
  test::ScratchDir dir;
  const fs::path path = dir / "state.db";
  {
    Result<SqlDb> old = SqlDb::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(old->exec("CREATE TABLE kept (x)").ok());
  }
  ASSERT_EQ(mode_of(path), 0644);
  make_with_mode(with(path, "-wal"), 0644);
  make_with_mode(with(path, "-shm"), 0666);
  Result<StateDb> db = open_state_db(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(with(path, suffix)), 0600) << suffix;
  EXPECT_TRUE(db->exec("SELECT x FROM kept").ok());
}

TEST(StateDbModes, ALinkInPlaceOfAnyOfTheFilesIsRefused) {
  const char* suffixes[] = {"", "-wal", "-shm"};
  for (const char* suffix : suffixes) {
    SCOPED_TRACE(std::string("link at state.db") + suffix);
    test::ScratchDir dir;
    const fs::path path = dir / "state.db";
    if (std::string(suffix).empty()) {
      // Another file of the user's that the link would hand to SQLite (or widen).
      make_with_mode(dir / "elsewhere", 0644);
    } else {
      ASSERT_TRUE(open_state_db(path).ok());
      make_with_mode(dir / "elsewhere", 0644);
    }
    fs::create_symlink(dir / "elsewhere", with(path, suffix));
    Result<StateDb> db = open_state_db(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().phrases().at(0), "open sync state " + path.string()) << db.error().text();
    EXPECT_EQ(db.error().os_code(), ELOOP) << db.error().text();
    EXPECT_EQ(mode_of(dir / "elsewhere"), 0644);
    EXPECT_EQ(fs::file_size(dir / "elsewhere"), 0u);
  }
  // A link to nothing is no way to make the file either.
  test::ScratchDir dir;
  fs::create_symlink(dir / "nothing", dir / "state.db");
  Result<StateDb> dangling = open_state_db(dir / "state.db");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().phrases().at(0), "open sync state " + (dir / "state.db").string());
  EXPECT_FALSE(fs::exists(dir / "nothing"));
}

// The Nth open of the create and of the mode fix fails: the open fails as an open, and
// nothing is left open to others.
TEST(StateDbModes, AFailedCreateOrModeFixFailsTheOpenAndLeavesNothingWide) {
  const test::ScopedUmask umask(022);
  test::ScratchDir dir;
  const fs::path folder = dir / "sync";
  const fs::path path = folder / "state.db";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing file with leftovers" : "a fresh path");
    const auto reset = [&] {
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (!existing) return;
      ASSERT_TRUE(open_state_db(path).ok());
      make_with_mode(with(path, "-wal"), 0600);
      make_with_mode(with(path, "-shm"), 0600);
    };
    Status opened;
    const size_t runs = test::for_each_save_fault(
        reset,
        [&] {
          Result<StateDb> db = open_state_db(path);
          opened = db.ok() ? Status() : Status(db.error());
        },
        [&](const SaveFault&) {
          ASSERT_FALSE(opened.ok());
          EXPECT_EQ(opened.error().phrases().at(0), "open sync state " + path.string()) << opened.error().text();
          EXPECT_EQ(wider_than_private(folder), "");
        });
    // A fresh path: the create and the two leftovers' checks; an existing file: the
    // create that finds it, the open of its mode fix, and the two leftovers'.
    EXPECT_EQ(runs, existing ? 4u : 3u);
  }
}

}  // namespace
}  // namespace tarlume
