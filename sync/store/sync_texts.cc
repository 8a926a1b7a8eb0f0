/*
 * Formats a time and a byte count as short text, using stack buffers and keeping no state between
 * calls.
 */
#include "sync/store/sync_texts.h"

#include <time.h>

#include <cstdio>

namespace tarlume {

std::string format_now_stamp(int64_t unix_secs) {
  const time_t t = static_cast<time_t>(unix_secs < 0 ? 0 : unix_secs);
  struct tm utc {};
  (void)::gmtime_r(&t, &utc);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return out;
}

std::string format_sync_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Divides until the value drops below 1024 or the unit is the last one: 5242880 bytes start as
  // 5120 KB, then become 5.0 with unit 1, "5.0 MB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char out[48];
  std::snprintf(out, sizeof out, value < 100.0 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return out;
}

}  // namespace tarlume
