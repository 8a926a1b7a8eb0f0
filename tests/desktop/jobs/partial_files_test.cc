/*
 * Checks what clean_partial_files deletes for a download and what it must leave on disk. The
 * cleaning tests write files into a scratch folder, hand over a Job built by job_of, then look at
 * the disk through present. They place files with partial_file_paths, so they rely on the names
 * that the first test pins down.
 */
#include "desktop/jobs/partial_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/disk/part_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {
namespace fs = std::filesystem;

// Uses lstat so that a symbolic link counts as itself: a link whose target is gone is still
// present. Any lstat failure reads as absent.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Job job_of(const fs::path& local, std::string name, std::string direction, bool set) {
  Job job;
  TicketView view;
  view.direction = std::move(direction);
  view.file_name = std::move(name);
  view.set = set;
  view.size = 100;
  job.set_ticket(std::move(view));
  job.local = local;
  // Starts at 77 rather than 0, so the later checks for 0 prove that cleaning reset the count.
  job.driven.done = 77;
  return job;
}

TEST(PartialFilePaths, AreThePartFileNames) {
  const fs::path folder = "/home/u/Downloads";
  const auto paths = partial_file_paths(folder, "report.pdf");
  const Result<fs::path> part = part_path_for(folder / "report.pdf");
  ASSERT_TRUE(part.ok());
  // The order is fixed: index 0 is the part file, 1 the resume file and 2 the seed file, the last
  // two derived from the part path.
  EXPECT_EQ(paths[0], *part);
  EXPECT_EQ(paths[0], folder / ".report.pdf.tarlume-part");
  EXPECT_EQ(paths[1], resume_path_for(*part));
  EXPECT_EQ(paths[2], seed_path_for(*part));
  // A name part_path_for refuses still gets its names.
  EXPECT_EQ(partial_file_paths(folder, "..")[0], folder / "....tarlume-part");
}

TEST(PartialFilePaths, SetNameRules) {
  struct Row {
    std::string name;
    bool partial;
  };
  // A match needs the leading dot and an exact ending of .tarlume-part or .tarlume-part.resume,
  // with nothing required between them. So .tarlume-part passes alone, while .tarlume-partial and
  // .tarlume-part.resum miss by a few letters.
  const std::vector<Row> rows = {
      {".a.tarlume-part", true},          {".tarlume-part", true},
      {".b.tarlume-part.resume", true},   {".tarlume-part.resume", true},
      {"report.tarlume-part", false},     {".x.tarlume-partial", false},
      {".y.tarlume-part.tmp", false},     {".y.tarlume-part.seed", false},
      {"tarlume-part", false},            {".tarlume-part.resum", false},
      {".z.tarlume-held", false},         {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_set_partial_name(row.name), row.partial) << row.name;
}

TEST(CleanPartialFiles, OneFileDownloadRemovesItsThreeFiles) {
  test::ScratchDir dir;
  for (const fs::path& p : partial_file_paths(dir.path(), "report.pdf")) test::write_text(p, "x");
  test::write_text(dir / "report.pdf", "mine");
  // Shares the folder and the suffix but not the file name, so it survives only if cleaning spares
  // the part files of other downloads.
  test::write_text(dir / ".other.pdf.tarlume-part", "another download");
  Job job = job_of(dir.path(), "report.pdf", "download", false);
  clean_partial_files(job);
  for (const fs::path& p : partial_file_paths(dir.path(), "report.pdf")) EXPECT_FALSE(present(p)) << p;
  EXPECT_TRUE(present(dir / "report.pdf"));
  EXPECT_TRUE(present(dir / ".other.pdf.tarlume-part"));
  EXPECT_EQ(job.driven.done, 0u);
}

TEST(CleanPartialFiles, SetDownloadTable) {
  test::ScratchDir dir;
  const fs::path set = dir / "Photos";
  struct Row {
    std::string rel;
    bool kept;
  };
  // The first two rows go with their whole directory, although a.jpg and 0 are ordinary names. The
  // next five go by their own names, at the top or deeper down. The rest are near misses or plain
  // files and stay.
  const std::vector<Row> rows = {
      {".tarlume-held/a.jpg", false},
      {".tarlume-part/0", false},
      {".tarlume-part.resume", false},
      {".a.jpg.tarlume-part", false},
      {".a.jpg.tarlume-part.resume", false},
      {"deep/er/.b.jpg.tarlume-part", false},
      {"deep/.c.jpg.tarlume-part.resume", false},
      {"report.tarlume-part", true},
      {".x.tarlume-partial", true},
      {".y.tarlume-part.tmp", true},
      {"deep/er/b.jpg", true},
      {"a.jpg", true},
  };
  for (const Row& row : rows) {
    fs::create_directories((set / row.rel).parent_path());
    test::write_text(set / row.rel, "x");
  }
  Job job = job_of(dir.path(), "Photos", "download", true);
  // Without an entry here, the check that clashes is empty would pass even if cleaning never
  // touched it.
  job.clashes.push_back(FileClash{});
  clean_partial_files(job);
  for (const Row& row : rows) EXPECT_EQ(present(set / row.rel), row.kept) << row.rel;
  EXPECT_FALSE(present(set / ".tarlume-held"));
  EXPECT_FALSE(present(set / ".tarlume-part"));
  EXPECT_TRUE(present(set / "deep/er"));
  EXPECT_TRUE(job.clashes.empty());
  EXPECT_EQ(job.driven.done, 0u);
}

TEST(CleanPartialFiles, SetFolderRemovedOnlyWhenEmpty) {
  test::ScratchDir dir;
  const fs::path set = dir / "Photos";
  fs::create_directories(set / ".tarlume-part");
  test::write_text(set / ".tarlume-part.resume", "x");
  test::write_text(set / ".a.tarlume-part", "x");
  Job job = job_of(dir.path(), "Photos", "download", true);
  clean_partial_files(job);
  // Everything in the set folder was a leftover, so the folder goes too, but its parent stays.
  EXPECT_FALSE(present(set));
  EXPECT_TRUE(present(dir.path()));
}

TEST(CleanPartialFiles, LinksInsideTheSetAreNotFollowed) {
  test::ScratchDir dir;
  const fs::path set = dir / "Photos";
  const fs::path outside = dir / "Other";
  fs::create_directories(set);
  fs::create_directories(outside / ".tarlume-held");
  test::write_text(outside / ".y.tarlume-part", "another download's");
  test::write_text(outside / ".tarlume-held" / "kept.jpg", "held for another");
  // Two links are tried: one with an ordinary name, where a walk could wander into the target, and
  // one with the held folder's name, where a recursive delete could empty it.
  fs::create_directory_symlink(outside, set / "link");
  fs::create_directory_symlink(outside / ".tarlume-held", set / ".tarlume-held");
  test::write_text(set / "mine.jpg", "x");
  Job job = job_of(dir.path(), "Photos", "download", true);
  clean_partial_files(job);
  EXPECT_TRUE(present(outside / ".y.tarlume-part"));
  EXPECT_TRUE(present(outside / ".tarlume-held" / "kept.jpg"));
  EXPECT_FALSE(present(set / ".tarlume-held"));  // the link itself
  EXPECT_TRUE(present(set / "link"));
}

TEST(CleanPartialFiles, UploadRemovesNothingAndMissingFolderIsNoError) {
  test::ScratchDir dir;
  for (const fs::path& p : partial_file_paths(dir.path(), "report.pdf")) test::write_text(p, "x");
  Job upload = job_of(dir.path(), "report.pdf", "upload", false);
  clean_partial_files(upload);
  // The three names that a download would lose stay for an upload, yet the count is still reset.
  for (const fs::path& p : partial_file_paths(dir.path(), "report.pdf")) EXPECT_TRUE(present(p)) << p;
  EXPECT_EQ(upload.driven.done, 0u);

  // Both a single file and a set must cope with a folder that does not exist.
  for (const bool set : {false, true}) {
    Job missing = job_of(dir / "gone", "x", "download", set);
    clean_partial_files(missing);
    EXPECT_EQ(missing.driven.done, 0u);
  }
}

}  // namespace
}  // namespace tarlume
