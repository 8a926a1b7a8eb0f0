/*
 * Writes files of known bytes to a scratch folder, opens them through MappedFile and checks that
 * the text is right whether it came from a mapping or a read. The sizes straddle kMapFrom, the
 * first size that is mapped. The other tests check that a failed open carries the system's error
 * code, and that an open mapping outlives a rename over its path.
 */
#include "base/mapped_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

// Repeats a run of 26 letters: size 28 from 'a' ends in "zab". 26 does not divide a 4096-byte
// page, so a page out of place shows as a mismatch.
std::string bytes_of(size_t size, char first) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(first + i % 26));
  return bytes;
}

TEST(MappedFile, HoldsEveryByteMappedOrRead) {
  test::ScratchDir dir;
  struct Case {
    const char* name;
    size_t size;
    bool mapped;
  };
  for (const Case c : {Case{"empty", 0, false}, Case{"small", 5, false},
                       Case{"below", MappedFile::kMapFrom - 1, false}, Case{"edge", MappedFile::kMapFrom, true},
                       Case{"large", 3 * 1024 * 1024 + 7, true}}) {
    const std::string bytes = bytes_of(c.size, 'a');
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the open below.
    std::ofstream(dir / c.name, std::ios::binary) << bytes;
    Result<MappedFile> file = MappedFile::open((dir / c.name).c_str());
    ASSERT_TRUE(file.ok()) << c.name;
    EXPECT_EQ(file->mapped(), c.mapped) << c.name;
    EXPECT_EQ(file->text(), bytes) << c.name;
    // A move hands the bytes over without copying a mapping.
    const char* at = file->text().data();
    MappedFile moved = std::move(*file);
    EXPECT_EQ(moved.text(), bytes) << c.name;
    // Only a mapping must keep its address across the move; for bytes that were read, equal text
    // is enough.
    if (c.mapped) {
      EXPECT_EQ(moved.text().data(), at) << c.name;
    }
  }
  // A /proc file reports size 0 and still has text.
  Result<MappedFile> status = MappedFile::open("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->text().find("Umask:"), std::string::npos);
}

TEST(MappedFile, FailsWithTheSystemsError) {
  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  // On Linux a read-only open of a folder succeeds, so EISDIR has to come from a step after the
  // open.
  for (const auto& [name, code] : {std::pair{"missing", ENOENT}, std::pair{"folder", EISDIR}}) {
    Result<MappedFile> file = MappedFile::open((dir / name).c_str());
    ASSERT_FALSE(file.ok()) << name;
    const OsFault* os = file.error().find<OsFault>();
    ASSERT_NE(os, nullptr) << name;
    EXPECT_EQ(os->code(), code) << name;
  }
}

// The program replaces its own files by rename, which must leave a mapping whole.
TEST(MappedFile, KeepsTheOldBytesWhenTheFileIsReplacedByRename) {
  test::ScratchDir dir;
  const std::string old_bytes = bytes_of(MappedFile::kMapFrom * 2, 'a');
  std::ofstream(dir / "table", std::ios::binary) << old_bytes;
  Result<MappedFile> file = MappedFile::open((dir / "table").c_str());
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->mapped());
  std::ofstream(dir / "table.new", std::ios::binary) << bytes_of(10, 'k');
  // The rename points the name at another inode; the mapping still holds the old one, so its text
  // must not become the ten new bytes.
  std::filesystem::rename(dir / "table.new", dir / "table");
  EXPECT_EQ(file->text(), old_bytes);
}

}  // namespace
}  // namespace tarlume
