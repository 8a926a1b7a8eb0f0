/*
 * Checks the brake on mass deletions in steps: the bare threshold on two numbers, the verdict
 * drawn from a list of actions, and the JSON and the sentence made from a verdict. The lists come
 * from a helper that puts local deletions before remote ones, which fixes the expected samples.
 * The verdict takes the actions, the number of synced files and whether the local side is empty.
 */
#include "sync/plan/safety_stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarlume {
namespace {

std::vector<SyncAction> deletions(uint64_t local, uint64_t remote) {
  std::vector<SyncAction> out;
  for (uint64_t i = 0; i < local; ++i) out.push_back({"l" + std::to_string(i), plan_action::DeleteLocal{}});
  for (uint64_t i = 0; i < remote; ++i) out.push_back({"r" + std::to_string(i), plan_action::DeleteRemote{}});
  return out;
}

TEST(SafetyStop, FiresOnItsBoundaries) {
  struct Row {
    uint64_t deletions, synced;
    bool stops;
  };
  // With no synced files, 20 deletions pass but 100 still stop, so the share needs a total above
  // zero and the absolute limit does not.
  const Row rows[] = {
      {19, 19, false},       {20, 40, true},     {20, 41, false}, {30, 50, true},
      {100, 100'000, true},  {99, 100'000, false}, {20, 0, false},  {100, 0, true},
      {0, 0, false},         {1, 1, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(safety_stop_fires(row.deletions, row.synced), row.stops) << row.deletions << "/" << row.synced;
  }
}

TEST(SafetyStop, CountsFileDeletionsAndSamplesTheFirstFive) {
  std::vector<SyncAction> actions = deletions(2, 25);
  // The folder stands first, yet it is neither counted nor sampled: the remote count stays 25 and
  // the samples begin with l0.
  actions.insert(actions.begin(), SyncAction{"dir", plan_action::DeleteRemote{}, 0, true});
  actions.push_back({"sent", plan_action::Send{}});
  const auto verdict = safety_stop_verdict(actions, 40, false);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(verdict->delete_local_count, 2u);
  EXPECT_EQ(verdict->delete_remote_count, 25u);
  EXPECT_EQ(verdict->total_synced_files, 40u);
  EXPECT_EQ(verdict->sample_paths, (std::vector<std::string>{"l0", "l1", "r0", "r1", "r2"}));
  // The 27 deletions are over half of 40 but just under half of 55, since twice 27 is 54.
  EXPECT_FALSE(safety_stop_verdict(actions, 55, false).has_value());
}

TEST(SafetyStop, AnEmptiedLocalSideStopsAnyServerDeletion) {
  EXPECT_TRUE(safety_stop_verdict(deletions(0, 10), 10, true).has_value());
  // On an emptied local side a single server deletion is enough, far below the threshold of 20.
  EXPECT_TRUE(safety_stop_verdict(deletions(0, 1), 10, true).has_value());
  EXPECT_FALSE(safety_stop_verdict(deletions(0, 10), 10, false).has_value());
  EXPECT_FALSE(safety_stop_verdict(deletions(0, 0), 10, true).has_value());
  // Without synced files nothing was there to lose.
  EXPECT_FALSE(safety_stop_verdict(deletions(0, 3), 0, true).has_value());
}

TEST(SafetyStop, DetailAndMetaOfTwentySevenFiles) {
  // The quotes in the second path must come out escaped in the JSON. The sentence adds both
  // counts, 2 and 25, to 27.
  SafetyStopPreview preview{{"a.txt", "b/c \"q\".txt", "d"}, 2, 25, 40};
  EXPECT_EQ(build_safety_stop_preview(preview),
            R"({"deleteLocalCount":2,"deleteRemoteCount":25,"totalSyncedFiles":40,)"
            R"("samplePaths":["a.txt","b/c \"q\".txt","d"]})");
  EXPECT_EQ(safety_stop_detail(preview),
            "This sync would delete 27 files (2 on this computer, 25 on the server) out of 40. "
            "Review before continuing.");
  // A sum of one takes the singular "file".
  EXPECT_EQ(safety_stop_detail({{"x"}, 0, 1, 1}),
            "This sync would delete 1 file (0 on this computer, 1 on the server) out of 1. "
            "Review before continuing.");
  EXPECT_EQ(build_safety_stop_preview({}),
            R"({"deleteLocalCount":0,"deleteRemoteCount":0,"totalSyncedFiles":0,"samplePaths":[]})");
}

}  // namespace
}  // namespace tarlume
