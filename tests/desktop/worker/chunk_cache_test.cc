#include "desktop/worker/chunk_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChunk = 65'536;

// A list of `count` chunks of kChunk bytes whose digests all hold `mark`: lists of two
// marks differ in their digests only, so a mix of them would still add up.
ChunkList marked_list(size_t count, uint8_t mark) {
  ChunkList list;
  list.chunk = kChunk;
  list.size = uint64_t{count} * kChunk;
  list.entries.resize(count);
  for (ChunkEnt& e : list.entries) {
    e.len = kChunk;
    e.digest.fill(mark);
  }
  return list;
}

// A file of `size` bytes that takes no room.
void make_sparse(const fs::path& path, uint64_t size) {
  test::write_text(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

void set_time(const fs::path& path, time_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The 33rd list makes the oldest go, the smaller name of two equally old; files of other
// names (a temporary that a crash left) are neither counted nor removed.
TEST(ChunkCacheTrimTest, TheOldestGoesAndOtherNamesStay) {
  const struct {
    const char* what;
    bool tie;  // the two oldest share their time
  } cases[] = {{"one oldest", false}, {"two equally old", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const fs::path lists = dir / "lists";
    const ChunkList list = marked_list(1, 7);
    std::vector<fs::path> cached;
    for (int i = 0; i < 33; ++i) {
      const fs::path f = dir / ("f" + std::to_string(i));
      make_sparse(f, list.size);
      cached.push_back(chunk_list_path(lists, f));
      if (i == 32) {
        const fs::path stray_tmp = lists / (cached[0].stem().string() + ".tmp");
        const fs::path stray_own = lists / (cached[1].filename().string() + ".tmp.4242.0");
        test::write_text(stray_tmp, "left by a crash");
        test::write_text(stray_own, "left by a crash");
        set_time(stray_tmp, 1000);
        set_time(stray_own, 1000);
        for (int k = 0; k < 32; ++k) set_time(cached[static_cast<size_t>(k)], 2000 + (c.tie && k > 0 ? k - 1 : k));
      }
      save_chunk_list(lists, f, *read_modified_ns(f), list);
    }
    // The two oldest are cached[0] and cached[1] (tied or not); the one to go is
    // cached[0] alone, or the smaller name of the tie.
    const fs::path gone = c.tie ? std::min(cached[0], cached[1]) : cached[0];
    std::vector<std::string> expected = {cached[0].stem().string() + ".tmp",
                                         cached[1].filename().string() + ".tmp.4242.0"};
    for (const fs::path& p : cached) {
      if (p != gone) expected.push_back(p.filename().string());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(lists), expected);
  }
}

TEST(ChunkCacheTrimTest, AListWhoseHeaderNoLongerMatchesIsIgnored) {
  test::ScratchDir dir;
  const fs::path lists = dir / "lists";
  const fs::path f = dir / "f";
  const ChunkList list = marked_list(2, 1);
  make_sparse(f, list.size);
  save_chunk_list(lists, f, *read_modified_ns(f), list);
  ASSERT_EQ(load_chunk_list(lists, f, *read_modified_ns(f)), list);
  set_time(f, 1'700'000'000);
  EXPECT_EQ(load_chunk_list(lists, f, *read_modified_ns(f)), std::nullopt);
}

// Each step of a save failing in turn: the old list stays whole and found, no temporary
// stays, and the failure is the cache's one line.
TEST(ChunkCacheTest, EachFailedStepOfASaveKeepsTheOldList) {
  test::ScratchDir dir;
  const fs::path lists = dir / "lists";
  const fs::path f = dir / "f";
  const ChunkList old_list = marked_list(2, 1);
  make_sparse(f, old_list.size);
  const FileStamp stamp = *read_modified_ns(f);
  std::string said;
  const size_t runs = test::for_each_save_fault(
      [&] { save_chunk_list(lists, f, stamp, old_list); },
      [&] {
        test::StderrCapture err;
        save_chunk_list(lists, f, stamp, marked_list(2, 2));
        said = err.text();
      },
      [&](const SaveFault& fault) {
        EXPECT_TRUE(said.starts_with("tarlume-desktop: could not keep the chunk list of a file: ")) << said;
        EXPECT_TRUE(said.ends_with(std::string(std::strerror(fault.error)) + "\n")) << said;
        EXPECT_EQ(load_chunk_list(lists, f, stamp), old_list);
        EXPECT_TRUE(test::temporaries_in(lists).empty());
      });
  EXPECT_EQ(runs, 4u);  // a cache: no folder flush
}

constexpr int kRaceSaves = 200;
// Big enough that a save takes many pages, so that two saves overlap.
constexpr size_t kRaceChunks = 16'384;

// Saves the list of one mark (TARLUME_RACE_MARK) for TARLUME_RACE_FILE into
// TARLUME_RACE_LISTS kRaceSaves times.
TEST(ChunkCacheRaceTest, DISABLED_SaveOneList) {
  const char* lists = std::getenv("TARLUME_RACE_LISTS");
  const char* file = std::getenv("TARLUME_RACE_FILE");
  const char* mark = std::getenv("TARLUME_RACE_MARK");
  ASSERT_TRUE(lists != nullptr && file != nullptr && mark != nullptr);
  const ChunkList list = marked_list(kRaceChunks, static_cast<uint8_t>(std::atoi(mark)));
  const std::optional<FileStamp> stamp = read_modified_ns(file);
  ASSERT_TRUE(stamp.has_value());
  for (int i = 0; i < kRaceSaves; ++i) save_chunk_list(lists, file, *stamp, list);
}

// The window and a worker saving the same file's list at once: a reader meanwhile sees
// one whole list or the other, never a mix under one header nor a list cut short.
TEST(ChunkCacheRaceTest, TwoProcessesSavingOneFilesListLeaveOneWholeList) {
  test::ScratchDir dir;
  const fs::path lists = dir / "lists";
  const fs::path file = dir / "f";
  const ChunkList one = marked_list(kRaceChunks, 1);
  const ChunkList two = marked_list(kRaceChunks, 2);
  make_sparse(file, one.size);
  const FileStamp stamp = *read_modified_ns(file);

  std::vector<pid_t> savers;
  for (const char* mark : {"1", "2"}) {
    test::SelfSpawnOptions o;
    o.test = "ChunkCacheRaceTest.DISABLED_SaveOneList";
    o.env = {"TARLUME_RACE_LISTS=" + lists.string(), "TARLUME_RACE_FILE=" + file.string(),
             std::string("TARLUME_RACE_MARK=") + mark};
    savers.push_back(test::spawn_self(o));
    ASSERT_GT(savers.back(), 0);
  }
  int running = 2;
  int exits[2] = {-1, -1};
  size_t decoded = 0;
  for (int round = 0; round < 1'000'000 && running > 0; ++round) {
    const std::optional<ChunkList> seen = load_chunk_list(lists, file, stamp);
    // Once a list is in place, a rename only ever puts another whole one there.
    ASSERT_TRUE(seen.has_value() || decoded == 0) << "a list cut short after " << decoded << " whole ones";
    if (seen) {
      ++decoded;
      ASSERT_TRUE(*seen == one || *seen == two) << "a mixed list after " << decoded << " whole ones";
    }
    for (size_t k = 0; k < savers.size(); ++k) {
      int status = 0;
      if (savers[k] > 0 && ::waitpid(savers[k], &status, WNOHANG) == savers[k]) {
        exits[k] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        savers[k] = 0;
        --running;
      }
    }
  }
  for (size_t k = 0; k < savers.size(); ++k) {
    if (savers[k] > 0) exits[k] = test::wait_exit_code(savers[k]);
  }
  EXPECT_EQ(exits[0], 0);
  EXPECT_EQ(exits[1], 0);
  const std::optional<ChunkList> last = load_chunk_list(lists, file, stamp);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last == one || *last == two);
  // No save leaves its temporary behind.
  EXPECT_EQ(names_in(lists), std::vector<std::string>{chunk_list_path(lists, file).filename().string()});
}

}  // namespace
}  // namespace tarlume
