// The monthly budget's calendar and count: the local date and time of an instant, which
// budget month (period key, such as 2025-03) a date belongs to, and the bytes used in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/store/state_db.h"

namespace tarlume {

struct LocalDateTime {
  int32_t year = 1970;
  uint16_t ordinal_day = 1;  // 1..366
  uint8_t month = 1;         // 1..12
  uint8_t day = 1;           // 1..31
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  int32_t offset_secs = 0;  // local time minus UTC
  bool operator==(const LocalDateTime&) const = default;
};

// The local date and time at `now_unix` (the real time of the caller's clock) in the
// time zone that TZ names (read afresh on each call), or the system's.
// Fails: none when the system cannot convert the instant or gives an offset of 26
// hours or more. Thread: any, while no thread changes the environment.
std::optional<LocalDateTime> now_local_datetime(int64_t now_unix);

// The budget month of the date (`year`, `month` 1..12, `day` 1..31) for a budget that
// begins on `reset_day` (0: the calendar month; above 28 counts as 28): "YYYY-MM" of the
// month in which it began. Fails: never. Thread: any.
std::string budget_period_key(uint8_t reset_day, int32_t year, uint32_t month, uint32_t day);

// The bytes the server used in the budget month `period_key`: 0 without a row, and for
// a stored value below 1. Fails: SQLite's error. Thread: the connection's.
Result<uint64_t> read_monthly_usage(StateDb& db, std::string_view server_id, std::string_view period_key);

}  // namespace tarlume
