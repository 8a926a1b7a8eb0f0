// The failure paths of receiving one file that only a real fault reaches: a commit
// whose mode the file system refuses, and a receiver killed while its basis copies
// are still to run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "engine/data/file_sink.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/held_ranges.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "tests/support/sink_test_support.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kStamp;
using test::record_at;

// Sets or clears the immutable attribute of `path`, which refuses every change to the
// file, its mode included, even to root. Fails with the system's error text.
std::string set_immutable(const fs::path& path, bool on) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::strerror(errno);
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::strerror(errno);
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return std::strerror(errno);
  return "";
}

TEST(FileSinkCommit, AModeTheFileSystemRefusesLeavesEverythingForALaterCommit) {
  if (const auto why = test::without_root("to make a file immutable")) GTEST_SKIP() << *why;
  test::ScratchDir dir;
  const fs::path target = dir / "f.bin";
  const auto data = test::random_bytes(300 * KiB + 7, 50);
  Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, data.size(), true, kStamp, true);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  FileSink& sink = **opened;
  test::pump(sink, data, {{0, data.size()}});
  ASSERT_EQ(test::finish_hash(sink), test::b3_hex(data));
  ASSERT_TRUE(sink.save_resume().ok());
  const fs::path part = sink.part_path();
  ASSERT_TRUE(test::exists(sink.resume_path()));

  const std::string immutable = set_immutable(part, true);
  if (!immutable.empty()) GTEST_SKIP() << "this file system keeps no immutable attribute: " << immutable;
  const Status refused = sink.commit(0640);
  ASSERT_EQ(set_immutable(part, false), "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "cannot set permissions on " + part.string() + ": Operation not permitted");
  EXPECT_EQ(refused.error().os_code(), EPERM);
  // Not committed: the part file and its record stay, and nothing is at the target.
  EXPECT_TRUE(test::exists(part));
  EXPECT_TRUE(test::exists(sink.resume_path()));
  EXPECT_FALSE(test::exists(target));

  ASSERT_TRUE(sink.commit(0640).ok());
  EXPECT_EQ(test::read_file(target), data);
  EXPECT_EQ(test::mode_of(target), 0640u);
  EXPECT_FALSE(test::exists(part));
  EXPECT_FALSE(test::exists(sink.resume_path()));
}

// A receiver killed while copies from the basis are still to run (cloning refused, as
// on tmpfs and ext4) leaves a record that claims only the bytes on disk, and the plan
// for the next attempt, which copies the rest and ends with the right hash.
TEST(FileSinkCrash, AReceiverKilledDuringTheBasisCopiesLeavesWhatItsRecordClaims) {
  test::ScratchDir dir;
  const fs::path target = dir / "new.bin";
  const fs::path basis = dir / "old.bin";
  const fs::path part = *part_path_for(target);
  const fs::path seed = part.string() + ".seed";
  // New bytes [10 MiB, 12 MiB) between two runs from the basis, cut into several jobs.
  const auto old_bytes = test::random_bytes(40 * MiB, 51);
  test::write_file(basis, old_bytes);
  std::vector<uint8_t> data = test::random_bytes(36 * MiB, 52);
  std::copy_n(old_bytes.begin(), 10 * MiB, data.begin());
  std::copy_n(old_bytes.begin() + 16 * MiB, 24 * MiB, data.begin() + 12 * MiB);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, basis.c_str(), 0, STATX_MTIME, &sx), 0);
  const Plan plan{1, data.size(), kStamp, basis.string(), old_bytes.size(), *mtime_to_stamp(sx.stx_mtime),
                  {{0, 0, 10 * MiB}, {12 * MiB, 16 * MiB, 24 * MiB}}};
  ASSERT_TRUE(save_file(seed, *plan_encode(plan)).ok());

  const std::string killed = test::kill_when_ready([&](const std::function<void()>& ready) {
    // The first job runs; the next one waits at the hook until the kill.
    std::atomic<int> jobs = 0;
    FileSinkOptions options;
    options.parallelism = 1;
    options.job_gate = [&jobs](const std::atomic<bool>&) {
      if (jobs.fetch_add(1) == 0) return;
      for (;;) ::pause();
    };
    Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, data.size(), true, kStamp, true, options);
    if (!opened.ok()) ::_exit(2);
    FileSink& sink = **opened;
    for (uint64_t o = 10 * MiB; o < 12 * MiB; o += 64 * KiB) {
      if (!sink.write_at(o, std::span(data).subspan(o, 64 * KiB)).ok()) ::_exit(3);
    }
    if (!test::wait_until([&] { return jobs.load() >= 2 && sink.held_total() > 2 * MiB; })) ::_exit(4);
    if (!sink.save_resume().ok()) ::_exit(5);
    ready();
  });
  ASSERT_EQ(killed, "");

  const std::optional<ResumeState> record = record_at(resume_path_for(part));
  ASSERT_TRUE(record);
  EXPECT_TRUE(test::exists(seed)) << "the plan stays for the next attempt";
  const auto on_disk = test::read_file(part);
  ASSERT_EQ(on_disk.size(), data.size());
  uint64_t claimed = 0;
  for (const auto& [start, end] : record->ranges) {
    EXPECT_TRUE(std::equal(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(end),
                           on_disk.begin() + static_cast<ptrdiff_t>(start)))
        << "claimed bytes [" << start << ", " << end << ") are not on disk";
    claimed += end - start;
  }
  EXPECT_GT(claimed, 2 * MiB) << "the new bytes and the first copy";
  EXPECT_LT(claimed, data.size()) << "a copy was still to run";

  Result<std::unique_ptr<FileSink>> again = FileSink::open(target, data.size(), true, kStamp, true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Held or planned: both copies, and the new bytes the record claimed; a write still
  // gathered in the lane's run at the kill is sent again.
  const std::vector<ByteRange> have = (*again)->have_ranges();
  RangeMap expected;
  for (const auto& [start, end] : record->ranges) range_map_insert(expected, start, end);
  range_map_insert(expected, 0, 10 * MiB);
  range_map_insert(expected, 12 * MiB, data.size());
  EXPECT_EQ(have, range_map_to_list(expected));
  uint64_t at = 0;
  for (const auto& [start, end] : have) {
    for (uint64_t o = at; o < start; o += 64 * KiB) {
      ASSERT_TRUE((*again)->write_at(o, std::span(data).subspan(o, std::min<uint64_t>(64 * KiB, start - o))).ok());
    }
    at = end;
  }
  EXPECT_EQ(test::finish_hash(**again), test::b3_hex(data));
  ASSERT_TRUE((*again)->commit(0644).ok());
  EXPECT_EQ(test::read_file(target), data);
}

}  // namespace
}  // namespace tarlume
