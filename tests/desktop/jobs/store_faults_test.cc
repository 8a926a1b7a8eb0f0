// The fault loop of the configuration folder's JSON stores: each step of a save fails in
// turn, and the store must keep its old file whole, leave no temporary, say the store's
// line on standard error, and write the whole new state at the next save.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/jobs/job_record.h"
#include "desktop/store/checksums.h"
#include "desktop/store/settings.h"
#include "tests/support/files.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// One store: how to save version `v` of its state, and which version a read of the
// folder finds (0: none that reads).
struct StoreRow {
  const char* file;
  std::function<void(const fs::path& config, int v)> save;
  std::function<int(const fs::path& config)> version;
};

std::vector<StoreRow> store_rows() {
  return {
      {"settings.json",
       [](const fs::path& config, int v) {
         Settings s;
         s.parallel = static_cast<uint8_t>(v);
         save_settings(config, s);
       },
       [](const fs::path& config) { return static_cast<int>(load_settings(config).parallel); }},
      {"transfers.json",
       [](const fs::path& config, int v) {
         std::vector<Job> jobs(1);
         jobs[0].id = static_cast<uint64_t>(v);
         save_transfers(config, jobs);
       },
       [](const fs::path& config) {
         const std::vector<Job> jobs = load_transfers(config);
         return jobs.size() == 1 ? static_cast<int>(jobs[0].id) : 0;
       }},
      {"checksums.json",
       [](const fs::path& config, int v) {
         ChecksumCache cache(config);
         cache.remember(Known{"/x", FileStamp{static_cast<uint64_t>(v), 2}, std::string(64, 'a'), 3, 4});
       },
       [](const fs::path& config) {
         const std::optional<std::vector<Known>> list = load_checksums(config);
         return list && list->size() == 1 ? static_cast<int>(list->front().stamp.size) : 0;
       }},
  };
}

TEST(StoreFaults, EachFailedStepKeepsAWholeFileSaysTheLineAndTheNextSaveWritesAll) {
  for (const StoreRow& row : store_rows()) {
    SCOPED_TRACE(row.file);
    test::ScratchDir scratch;
    const fs::path config = scratch / "config";
    std::string said;
    const size_t runs = test::for_each_save_fault(
        [&] { row.save(config, 1); },
        [&] {
          test::StderrCapture err;
          row.save(config, 2);
          said = err.text();
        },
        [&](const SaveFault& fault) {
          const std::string line_start = std::string("tarlume-desktop: could not save ") + row.file + ": ";
          EXPECT_TRUE(said.starts_with(line_start)) << said;
          EXPECT_TRUE(said.ends_with(std::string(std::strerror(fault.error)) + "\n")) << said;
          EXPECT_TRUE(test::temporaries_in(config).empty());
          // Only the folder's flush comes after the rename: then the new file is in place.
          const bool after_rename = said.find(": flushing ") != std::string::npos;
          EXPECT_EQ(row.version(config), after_rename ? 2 : 1) << said;
          // The next save (the fault has struck) writes the whole state again.
          row.save(config, 3);
          EXPECT_EQ(row.version(config), 3);
        });
    // Every kind of step was reached: the temporary's and the folder's opens, the
    // write, both flushes, the rename.
    EXPECT_EQ(runs, 6u);
  }
}

TEST(StoreFaults, AFailedChecksumSaveKeepsTheEntryInMemory) {
  test::ScratchDir scratch;
  const fs::path config = scratch / "config";
  const fs::path file = scratch / "file";
  test::write_text(file, "content");
  const std::optional<ChecksumStamp> now = read_checksum_stamp(file);
  ASSERT_TRUE(now);
  ChecksumCache cache(config);
  {
    const SaveFaults faults({SaveStep::kWrite, 1, ENOSPC});
    test::StderrCapture err;
    cache.remember(Known{file, now->stamp, std::string(64, 'b'), now->changed_ns, now->inode});
    EXPECT_TRUE(faults.fired());
  }
  EXPECT_EQ(cache.find(file, *now), std::string(64, 'b'));
  EXPECT_FALSE(load_checksums(config).has_value());
}

}  // namespace
}  // namespace tarlume
