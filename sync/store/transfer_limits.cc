/*
 * Maps the limit records to and from JSON and works out which speed caps apply at a given hour.
 * One json_fields list per record serves both the reader and the writer, so a key is named in one
 * place. For the caps, transfer_caps_at asks schedule_window_holds about the moment and then
 * merges the constant and the window's caps.
 */
#include "sync/store/transfer_limits.h"

#include <algorithm>

#include "base/json_write.h"

namespace tarlume {

void json_fields(json::Fields& f, BandwidthSchedule& s) {
  f.name("BandwidthSchedule");
  f.required("enabled", s.enabled);
  f.required("startHour", s.start_hour);
  f.required("endHour", s.end_hour);
  f.required("daysMask", s.days_mask);
  f.optional("uploadBps", s.upload_bps);
  f.optional("downloadBps", s.download_bps);
}

void json_fields(json::Fields& f, MonthlyBudget& b) {
  f.name("MonthlyBudget");
  f.required("enabled", b.enabled);
  f.required("limitBytes", b.limit_bytes);
  f.required("resetDay", b.reset_day);
}

void json_fields(json::Fields& f, TransferLimits& l) {
  f.name("TransferLimits");
  f.optional("maxUploadBps", l.max_upload_bps);
  f.optional("maxDownloadBps", l.max_download_bps);
  f.defaulted("schedule", l.schedule, BandwidthSchedule{});
  f.optional("slowLinkThresholdBps", l.slow_link_threshold_bps);
  f.optional("slowLinkMaxFileBytes", l.slow_link_max_file_bytes);
  f.defaulted("monthlyBudget", l.monthly_budget, MonthlyBudget{});
  f.defaulted("growingFileSettleMs", l.growing_file_settle_ms, uint64_t{2000});
}

Result<TransferLimits> read_transfer_limits(std::string_view text) {
  TransferLimits limits;
  TL_TRY(json::read(text, limits));
  return limits;
}

std::string encode_transfer_limits(const TransferLimits& limits) { return json::to_text(limits); }

bool schedule_window_holds(const BandwidthSchedule& schedule, int weekday, int hour) {
  if (!schedule.enabled || weekday < 0 || weekday > 6) return false;
  // The range check above keeps the shift count valid. The default mask 31 has bits 0 to 4 set:
  // Friday (4) gives 16 and passes, Saturday (5) gives 32 and does not.
  if ((schedule.days_mask & (1u << weekday)) == 0) return false;
  const int start = schedule.start_hour;
  const int end = schedule.end_hour;
  if (start == end) return true;
  if (start < end) return hour >= start && hour < end;
  // With start 22 and end 6, hours 23 and 2 hold and hour 12 does not.
  return hour >= start || hour < end;  // over midnight
}

namespace {

// None means no cap, yet an empty optional compares below any number, so a plain minimum of the
// two optionals would pick "no cap" over a real one.
std::optional<uint64_t> smaller_cap(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// The window can tighten a constant cap but not raise it: a constant 1000 with a window cap of
// 5000 stays 1000. Outside the window the schedule's caps play no part.
TransferCaps transfer_caps_at(const TransferLimits& limits, int weekday, int hour) {
  if (!schedule_window_holds(limits.schedule, weekday, hour)) {
    return TransferCaps{limits.max_upload_bps, limits.max_download_bps};
  }
  return TransferCaps{smaller_cap(limits.max_upload_bps, limits.schedule.upload_bps),
                      smaller_cap(limits.max_download_bps, limits.schedule.download_bps)};
}

}  // namespace tarlume
