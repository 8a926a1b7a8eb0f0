// The transfer limits of one sync server: one record and one JSON form for the page's
// argument, the column servers.limits_json and the overview; its strict reader, its
// one-line writer, and the speed caps in force at a weekday and local hour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// A daily window with caps of its own. Hours are local; nothing checks them beyond
// their width (an hour of 30 is kept as given).
struct BandwidthSchedule {
  bool enabled = false;
  uint8_t start_hour = 9;   // first hour of the window
  uint8_t end_hour = 17;    // the window ends at this hour (exclusive); equal to start: all day
  uint8_t days_mask = 31;   // bit 0 Monday ... bit 6 Sunday; bit 7 means nothing
  std::optional<uint64_t> upload_bps;    // none: no cap inside the window
  std::optional<uint64_t> download_bps;
  bool operator==(const BandwidthSchedule&) const = default;
};

// The data budget per budget month (the month's rule is the planner's budget_period_key).
struct MonthlyBudget {
  bool enabled = false;
  uint64_t limit_bytes = 536'870'912'000;  // 500 x 2^30
  uint8_t reset_day = 1;                    // 0: the calendar month; above 28 counts as 28
  bool operator==(const MonthlyBudget&) const = default;
};

// Default-made, the default record: what a newly paired server gets and what stands in
// for a stored text that does not read (growing_file_settle_ms 0, where an absent key
// reads 2000).
struct TransferLimits {
  std::optional<uint64_t> max_upload_bps;    // none: no cap
  std::optional<uint64_t> max_download_bps;
  BandwidthSchedule schedule;
  std::optional<uint64_t> slow_link_threshold_bps;  // none: the slow-link hold is off
  std::optional<uint64_t> slow_link_max_file_bytes;
  MonthlyBudget monthly_budget;
  uint64_t growing_file_settle_ms = 0;

  bool operator==(const TransferLimits&) const = default;
};

// The JSON forms, keys exactly as stored ("maxUploadBps", ...): unknown keys skipped, a
// key given twice refused, widths checked, null only where a cap may be none. Inside a
// present "schedule" the keys enabled, startHour, endHour and daysMask are required;
// inside a present "monthlyBudget" all three. Read with json::read or json::from_value.
void json_fields(json::Fields& f, BandwidthSchedule& s);
void json_fields(json::Fields& f, MonthlyBudget& b);
void json_fields(json::Fields& f, TransferLimits& l);

// The record in `text` by the strict rules above; absent keys take their defaults
// (growingFileSettleMs 2000).
// Fails: the reader's reason, naming the key or type: "expected struct TransferLimits",
// "invalid type: null, expected struct MonthlyBudget", "missing field `daysMask`",
// "duplicate field ...", "... expected u8". Thread: any.
Result<TransferLimits> read_transfer_limits(std::string_view text);

// The stored line: one compact object with all seven keys in order, the nested objects
// with all their keys, absent caps as null. Fails: never. Thread: any.
std::string encode_transfer_limits(const TransferLimits& limits);

// Whether the schedule's window is in force on `weekday` (0 Monday ... 6 Sunday) at the
// local `hour` (0..23). Fails: never. Thread: any.
bool schedule_window_holds(const BandwidthSchedule& schedule, int weekday, int hour);

// The caps in force, per direction: the constant cap, or inside the window the smaller
// of it and the window's (a side that is none does not count; both none: no cap).
struct TransferCaps {
  std::optional<uint64_t> upload_bps;
  std::optional<uint64_t> download_bps;
  bool operator==(const TransferCaps&) const = default;
};

// Fails: never. Thread: any.
TransferCaps transfer_caps_at(const TransferLimits& limits, int weekday, int hour);

}  // namespace tarlume
