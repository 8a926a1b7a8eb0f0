// The limits the page's Settings tab saves, as the strict reader of the state database
// and the sync commands reads them: the page's unit tests write each round trip of
// limitsForm and limitsFromForm as one line (TARLUME_PAGE_LIMITS_OUT, set by CTest),
// and each must read, and write again byte for byte: so all seven keys were there, in
// their order, with values the record holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sync/store/transfer_limits.h"

namespace tarlume {
namespace {

std::vector<std::string> page_lines() {
  const char* path = std::getenv("TARLUME_PAGE_LIMITS_OUT");
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(PageLimitsRoundTrip, EveryRecordThePageSavesReadsAndWritesBackTheSame) {
  const std::vector<std::string> lines = page_lines();
  ASSERT_GE(lines.size(), 7u) << "no round trips from the page's unit tests in $TARLUME_PAGE_LIMITS_OUT";
  for (const std::string& line : lines) {
    Result<TransferLimits> read = read_transfer_limits(line);
    ASSERT_TRUE(read.ok()) << line << ": " << read.error().text();
    EXPECT_EQ(encode_transfer_limits(*read), line);
  }
}

TEST(PageLimitsRoundTrip, TheSettleTimeAndResetDayComeBackAsTheyWereRead) {
  const std::vector<std::string> lines = page_lines();
  ASSERT_GE(lines.size(), 7u);
  // The second record is the page's round trip of {}, which reads with 2000.
  Result<TransferLimits> empty = read_transfer_limits(lines[1]);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  Result<TransferLimits> stored = read_transfer_limits("{}");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(empty->growing_file_settle_ms, stored->growing_file_settle_ms);
  EXPECT_EQ(empty->monthly_budget.reset_day, stored->monthly_budget.reset_day);
}

}  // namespace
}  // namespace tarlume
