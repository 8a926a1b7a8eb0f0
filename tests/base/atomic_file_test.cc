/*
 * Drives save_file, place_file_at and rename_no_replace on real files in scratch folders, then
 * reads back the text, mode or names left behind. Failures are forced by a SaveFaults object,
 * which names a step, the occurrence of it to strike and the errno to answer. It acts only during
 * its own lifetime, so the tests hold it in an inner block or a loop body and let later calls run
 * unhindered. Saves also look for leftover temporaries, since a failed save must leave none.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/save_faults.h"
#include "tests/support/files.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using test::ScratchDir;

TEST(SaveFileTest, ReplacesTheFileWholeWithItsModeAndLeavesNoTemporary) {
  ScratchDir dir;
  const auto file = dir / "state.json";
  test::write_text(file, "old");
  ASSERT_TRUE(save_file(file, std::string_view("new and longer"), {.mode = 0640}).ok());
  EXPECT_EQ(test::read_text(file), "new and longer");
  // The process's umask narrows the requested mode: a mask of 022 leaves 0640 as it is, while 077
  // gives 0600. Masking with 0777 drops anything beyond the permission bits.
  EXPECT_EQ(test::mode_of(file) & 0777, 0640 & ~file_creation_mask());
  EXPECT_TRUE(test::temporaries_in(dir.path()).empty());
}

TEST(SaveFileTest, EachFailedStepLeavesTheOldFileAndNoTemporary) {
  ScratchDir dir;
  const auto file = dir / "state.json";
  Status saved;
  size_t renames = 0;
  // The first lambda puts "old" back for each run, because a run that fails after the rename
  // leaves "new" in the file. The save's status reaches the checks through the captured variable.
  const size_t runs = test::for_each_save_fault(
      [&] { test::write_text(file, "old"); }, [&] { saved = save_file(file, std::string_view("new")); },
      [&](const SaveFault& fault) {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().os_code(), fault.error) << saved.error().text();
        EXPECT_TRUE(test::temporaries_in(dir.path()).empty());
        // The last open and fsync are the folder's, after the rename: the new file is
        // in place, and the failure says the folder's flush failed.
        const bool after_rename = saved.error().text().starts_with("flushing ");
        EXPECT_EQ(test::read_text(file), after_rename ? "new" : "old") << saved.error().text();
        if (fault.step == SaveStep::kRename) ++renames;
        const char* phrase = fault.step == SaveStep::kRename ? "replacing " : after_rename ? "flushing " : "writing ";
        EXPECT_TRUE(saved.error().text().starts_with(phrase)) << saved.error().text();
      });
  // Two opens, one write, two fsyncs, one rename.
  EXPECT_EQ(runs, 6u);
  // The phrase check for "replacing " counts for something only if a rename fault was really
  // tried, so the loop must have met exactly one.
  EXPECT_EQ(renames, 1u);
}

TEST(SaveFileTest, ConcurrentSavesUseTemporariesOfTheirOwnAndRemoveThemOnFailure) {
  ScratchDir dir;
  const auto file = dir / "paths.json";
  const SaveOptions concurrent{.concurrent = true, .flush_folder = false};
  ASSERT_TRUE(save_file(file, std::string_view("one"), concurrent).ok());
  {
    // The first write fails as if the disk were full, at a point where the temporary already
    // exists and has to be removed.
    const SaveFaults faults({SaveStep::kWrite, 1, ENOSPC});
    const Status s = save_file(file, std::string_view("two"), concurrent);
    ASSERT_FALSE(s.ok());
    // The process id in the name keeps two processes apart. The final dot shows that more follows
    // it, and the test leaves that part open.
    EXPECT_NE(s.error().text().find("paths.json.tmp." + std::to_string(::getpid()) + "."), std::string::npos)
        << s.error().text();
  }
  EXPECT_EQ(test::read_text(file), "one");
  EXPECT_TRUE(test::temporaries_in(dir.path()).empty());
}

TEST(SaveFileTest, ALinkAtTheTemporaryIsReplacedNotFollowed) {
  ScratchDir dir;
  const auto victim = dir / "victim";
  test::write_text(victim, "keep");
  // The link sits at the very name the save is told to use for its temporary. Writing through it
  // would put "{}" into the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (dir / ".settings.json.tmp").c_str()), 0);
  ASSERT_TRUE(save_file(dir / "settings.json", std::string_view("{}"), {.tmp_name = ".settings.json.tmp"}).ok());
  EXPECT_EQ(test::read_text(victim), "keep");
  EXPECT_EQ(test::read_text(dir / "settings.json"), "{}");
}

TEST(SaveFileTest, RelativePathsGoByTheFolderHandle) {
  ScratchDir dir;
  const UniqueFd handle(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid());
  // The test never changes the working folder, so finding "record" in the scratch folder shows
  // that the name was resolved against the handle.
  ASSERT_TRUE(save_file("record", std::string_view("r"), {.dir = handle.get()}).ok());
  EXPECT_EQ(test::read_text(dir / "record"), "r");
}

TEST(SaveFileTest, APrivateFolderIsMadeFirst) {
  ScratchDir dir;
  const auto config = dir / "a" / "config";
  ASSERT_TRUE(save_file(config / "settings.json", std::string_view("{}"), {.private_folder = true}).ok());
  // Neither "a" nor "config" exists beforehand, so missing parents have to be made too. Only the
  // innermost folder's mode is checked.
  EXPECT_EQ(test::mode_of(config) & 0777, 0700);
  // A file where the folder should be fails the save before any step.
  test::write_text(dir / "plain", "x");
  EXPECT_FALSE(save_file(dir / "plain" / "settings.json", std::string_view("{}"), {.private_folder = true}).ok());
}

// One source, "part", serves all three attempts. The two that fail must leave it in place, or the
// last one would have nothing to move.
TEST(PlaceFileTest, PlacesThroughTheSeamAndKeepsTheSystemsError) {
  ScratchDir dir;
  const UniqueFd handle(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid());
  test::write_text(dir / "part", "done");
  test::write_text(dir / "taken", "theirs");
  const Status refused = place_file_at(handle.get(), "part", handle.get(), "taken", RENAME_NOREPLACE);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), EEXIST);
  {
    // Both names are in one folder, where a real rename has no cause to answer EXDEV, so the code
    // seen below can only be the injected one. The count of 1 shows that the rename was not tried
    // again.
    const SaveFaults faults({SaveStep::kRename, 1, EXDEV});
    const Status failed = place_file_at(handle.get(), "part", handle.get(), "file");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().os_code(), EXDEV);
    EXPECT_EQ(faults.seen(SaveStep::kRename), 1u);
  }
  ASSERT_TRUE(place_file_at(handle.get(), "part", handle.get(), "file").ok());
  EXPECT_EQ(test::read_text(dir / "file"), "done");
  EXPECT_FALSE(test::exists(dir / "part"));
}

TEST(RenameNoReplaceTest, ATakenNameIsNeverReplacedWithOrWithoutTheFlag) {
  namespace fs = std::filesystem;
  ScratchDir dir;
  const UniqueFd handle(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid());
  // Without the flag: the seam answers EINVAL as such a file system does.
  for (const bool flagless : {false, true}) {
    SCOPED_TRACE(flagless ? "without RENAME_NOREPLACE" : "with RENAME_NOREPLACE");
    // The previous round moved entries away, so each round rebuilds the same starting folder.
    fs::remove_all(dir / "t");
    fs::create_directories(dir / "t" / "folder");
    const UniqueFd t(::open((dir / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    test::write_text(dir / "t" / "mine", "mine");
    test::write_text(dir / "t" / "taken", "theirs");
    fs::create_symlink("mine", dir / "t" / "link");
    struct Case {
      const char* from;
      const char* to;
      int code;  // 0: moved
    };
    // Order matters here. The four refusals come first, while "mine", "folder" and "link" still
    // have their names, and each must leave its source for a later case. The link moves before
    // "mine" does.
    for (const Case& c : {Case{"mine", "taken", EEXIST}, Case{"folder", "taken", EEXIST},
                          Case{"link", "taken", EEXIST}, Case{"mine", "link", EEXIST},
                          Case{"link", "moved-link", 0}, Case{"folder", "moved-folder", 0},
                          Case{"mine", "moved", 0}}) {
      std::optional<SaveFaults> faults;
      // A fault strikes once, so each case needs a fresh one. Only the first rename gets EINVAL,
      // and whatever is done next to move the entry meets no fault.
      if (flagless) faults.emplace(SaveFault{SaveStep::kRename, 1, EINVAL});
      const Status s = rename_no_replace(t.get(), c.from, t.get(), c.to);
      EXPECT_EQ(s.ok() ? 0 : s.error().os_code(), c.code) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(test::read_text(dir / "t" / "taken"), "theirs");
    EXPECT_EQ(test::read_text(dir / "t" / "moved"), "mine");
    // By now "mine" has moved, so the link dangles. is_symlink examines the link itself and still
    // answers true, which shows that the link was moved and not its target.
    EXPECT_TRUE(fs::is_symlink(dir / "t" / "moved-link"));
    EXPECT_TRUE(fs::is_directory(dir / "t" / "moved-folder"));
    EXPECT_FALSE(test::exists(dir / "t" / "mine"));
  }
}

TEST(SaveFaultsTest, CountsOnlyWhileInForceAndStrikesOnce) {
  // No SaveFaults exists yet, so this call answers 0 and goes uncounted. That is why four calls
  // for kWrite in this test add up to only three seen.
  EXPECT_EQ(save_fault_at(SaveStep::kWrite), 0);
  // The 2 counts kWrite calls alone. The kOpen call below does not bring the strike nearer, so the
  // second write gets ENOSPC and the third gets 0 again.
  const SaveFaults faults({SaveStep::kWrite, 2, ENOSPC});
  EXPECT_EQ(save_fault_at(SaveStep::kOpen), 0);
  EXPECT_EQ(save_fault_at(SaveStep::kWrite), 0);
  EXPECT_FALSE(faults.fired());
  EXPECT_EQ(save_fault_at(SaveStep::kWrite), ENOSPC);
  EXPECT_TRUE(faults.fired());
  EXPECT_EQ(save_fault_at(SaveStep::kWrite), 0);
  EXPECT_EQ(faults.seen(SaveStep::kWrite), 3u);
  EXPECT_EQ(faults.seen(SaveStep::kOpen), 1u);
}

}  // namespace
}  // namespace tarlume
