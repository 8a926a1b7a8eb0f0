// The monthly budget's calendar and count: the local date and time of an instant, which
// budget month (period key, such as 2025-03) a date belongs to, and the bytes used in it.
#include "sync/plan/budget_month.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarlume {

namespace {
constexpr long kMaxOffsetSecs = 26L * 3600;
constexpr uint8_t kLastResetDay = 28;
}  // namespace

std::optional<LocalDateTime> now_local_datetime(int64_t now_unix) {
  // localtime_r reads TZ only once unless told again.
  tzset();
  const auto instant = static_cast<time_t>(now_unix);
  struct tm local {};
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  if (std::labs(local.tm_gmtoff) >= kMaxOffsetSecs) return std::nullopt;
  LocalDateTime out;
  out.year = local.tm_year + 1900;
  out.ordinal_day = static_cast<uint16_t>(local.tm_yday + 1);
  out.month = static_cast<uint8_t>(local.tm_mon + 1);
  out.day = static_cast<uint8_t>(local.tm_mday);
  out.hour = static_cast<uint8_t>(local.tm_hour);
  out.minute = static_cast<uint8_t>(local.tm_min);
  // A leap second's 60 belongs to the minute's last second.
  out.second = static_cast<uint8_t>(std::min(local.tm_sec, 59));
  out.offset_secs = static_cast<int32_t>(local.tm_gmtoff);
  return out;
}

std::string budget_period_key(uint8_t reset_day, int32_t year, uint32_t month, uint32_t day) {
  const uint8_t effective = std::min(reset_day, kLastResetDay);
  if (reset_day != 0 && day < effective) {
    if (month <= 1) {
      --year;
      month = 12;
    } else {
      --month;
    }
  }
  char text[24];
  if (year < 0) {
    std::snprintf(text, sizeof text, "-%04d-%02u", -year, month);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02u", year, month);
  }
  return text;
}

Result<uint64_t> read_monthly_usage(StateDb& db, std::string_view server_id, std::string_view period_key) {
  TL_ASSIGN(SqlStatement st,
            db.cached("SELECT bytes_used FROM monthly_usage WHERE server_id = ?1 AND period_key = ?2"));
  TL_TRY(st.bind_all(server_id, period_key));
  TL_ASSIGN(const bool found, st.step());
  if (!found) return uint64_t{0};
  TL_ASSIGN(const int64_t used, st.int64(0));
  return used < 1 ? uint64_t{0} : static_cast<uint64_t>(used);
}

}  // namespace tarlume
