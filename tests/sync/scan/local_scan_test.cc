#include "sync/scan/local_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

const LocalEntry* find(const std::vector<LocalEntry>& entries, std::string_view rel) {
  for (const LocalEntry& e : entries) {
    if (e.rel_path == rel) return &e;
  }
  return nullptr;
}

// Every folder comes before everything inside it, and each path is listed once.
void expect_pre_order(const std::vector<LocalEntry>& entries) {
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(at.emplace(entries[i].rel_path, i).second) << "listed twice: " << entries[i].rel_path;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& p = entries[i].rel_path;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) continue;
    const auto parent = at.find(p.substr(0, slash));
    ASSERT_NE(parent, at.end()) << p;
    EXPECT_LT(parent->second, i) << p;
    EXPECT_TRUE(entries[parent->second].is_dir) << p;
  }
}

TEST(LocalScan, ListsFilesAndFoldersInPreOrder) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "Sub" / "Deeper");
  fs::create_directories(root / "Empty");
  write_text(root / "a.txt", "abc");
  write_text(root / "Sub" / "Deeper" / "file.txt", "12345");
  write_text(root / "Sub" / "b.txt", "");
  CancelFlag cancel{false};
  Result<std::vector<LocalEntry>> scanned = scan_local_folder(root, cancel);
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  const std::vector<LocalEntry>& entries = *scanned;
  ASSERT_EQ(entries.size(), 6u);
  expect_pre_order(entries);

  const LocalEntry* file = find(entries, "Sub/Deeper/file.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, 5u);
  EXPECT_FALSE(file->is_dir);
  EXPECT_FALSE(file->is_symlink);
  EXPECT_FALSE(file->blake3.has_value());
  EXPECT_FALSE(file->name_not_utf8);
  struct stat st {};
  ASSERT_EQ(::stat((root / "Sub" / "Deeper" / "file.txt").c_str(), &st), 0);
  EXPECT_EQ(file->mtime, st.st_mtim.tv_sec);

  const LocalEntry* sub = find(entries, "Sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->is_dir);
  EXPECT_EQ(sub->size, 0u);
  ASSERT_EQ(::stat((root / "Sub").c_str(), &st), 0);
  EXPECT_EQ(sub->mtime, st.st_mtim.tv_sec);
  EXPECT_NE(find(entries, "Empty"), nullptr);
  EXPECT_NE(find(entries, "a.txt"), nullptr);
}

TEST(LocalScan, AnEmptyRootSucceedsEvenWhenCancelled) {
  ScratchDir dir;
  CancelFlag cancel{true};
  Result<std::vector<LocalEntry>> scanned = scan_local_folder(dir.path(), cancel);
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  EXPECT_TRUE(scanned->empty());
}

}  // namespace
}  // namespace tarlume
