/*
 * Checks the calendar arithmetic behind a monthly budget: which period a date belongs to for a
 * given reset day, and how a Unix time splits into local date, time and UTC offset. Both take
 * their dates as arguments, so no real clock is read. The local time cases depend on the
 * process-wide TZ variable, which a scope object sets and restores around each zone.
 */
#include "sync/plan/budget_month.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace tarlume {
namespace {

TEST(BudgetMonth, PeriodKeyByResetDay) {
  struct Row {
    uint8_t reset;
    int32_t year;
    uint32_t month, day;
    const char* key;
  };
  // A date before the reset day belongs to the month before: with reset 15, 10 January 2025 gives
  // "2024-12". Reset 0 and 1 both mean the calendar month, and values above 28 act as 28, so that
  // every month has a reset day.
  const Row rows[] = {
      {0, 2025, 3, 1, "2025-03"},    {0, 2025, 1, 31, "2025-01"},  {1, 2025, 3, 1, "2025-03"},
      {1, 2025, 12, 31, "2025-12"},  {15, 2025, 3, 14, "2025-02"}, {15, 2025, 3, 15, "2025-03"},
      {15, 2025, 1, 10, "2024-12"},  {15, 2025, 1, 15, "2025-01"}, {31, 2025, 3, 27, "2025-02"},
      {31, 2025, 3, 28, "2025-03"},  {29, 2025, 2, 28, "2025-02"}, {255, 2025, 3, 27, "2025-02"},
      {10, 2025, 3, 5, "2025-02"},   {2, 1, 1, 1, "0000-12"},      {0, 999, 7, 4, "0999-07"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(budget_period_key(row.reset, row.year, row.month, row.day), row.key)
        << int(row.reset) << " " << row.year << "-" << row.month << "-" << row.day;
  }
}

// Sets TZ for one test and puts the old value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means TZ was unset, which differs from set but empty.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(BudgetMonth, LocalDateTimeInThreeZones) {
  // 2025-01-31 20:45:07 UTC.
  constexpr int64_t kNow = 1738356307;
  struct Row {
    const char* zone;
    LocalDateTime want;
  };
  // For Kolkata, 20:45:07 plus 5:30 is 02:15:07 on 1 February, day 32 of the year. POSIX zone
  // strings count westward, so "XXX-24:59" lies 89,940 s east of UTC.
  const Row rows[] = {
      {"UTC", {2025, 31, 1, 31, 20, 45, 7, 0}},
      {"Asia/Kolkata", {2025, 32, 2, 1, 2, 15, 7, 19'800}},
      {"America/St_Johns", {2025, 31, 1, 31, 17, 15, 7, -12'600}},
      // The widest offset a zone can name is still within 26 hours.
      {"XXX-24:59", {2025, 32, 2, 1, 21, 44, 7, 89'940}},
  };
  for (const Row& row : rows) {
    ZoneScope zone(row.zone);
    const auto got = now_local_datetime(kNow);
    ASSERT_TRUE(got.has_value()) << row.zone;
    EXPECT_EQ(*got, row.want) << row.zone;
  }
  // Summer time in St. John's is half past two behind UTC: 2025-07-01 12:00:00 UTC.
  ZoneScope zone("America/St_Johns");
  const auto summer = now_local_datetime(1751371200);
  ASSERT_TRUE(summer.has_value());
  EXPECT_EQ(*summer, (LocalDateTime{2025, 182, 7, 1, 9, 30, 0, -9'000}));
}

}  // namespace
}  // namespace tarlume
