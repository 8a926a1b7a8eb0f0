// Names the six states of a job, in the order that counts: the first four are the
// unfinished ones, the only ones a cancel turns into Cancelled.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tarlume {

enum class JobState : uint8_t { Running, Queued, Paused, Failed, Done, Cancelled };

inline constexpr std::array<std::string_view, 6> kJobStateNames = {"running", "queued", "paused",
                                                                   "failed",  "done",   "cancelled"};

// The names in the file, for the JSON reader and writer.
inline std::span<const std::string_view> json_enum_names(JobState) { return kJobStateNames; }

inline bool job_unfinished(JobState s) { return s <= JobState::Failed; }

// The state of `name`, matched exactly (case counts).
// Fails: "unknown variant `<name>`, expected one of `running`, ... `cancelled`".
// Thread: any.
inline Result<JobState> job_state_from_name(std::string_view name) {
  size_t index = 0;
  TL_TRY(json::variant_from(json::Value(name), index, kJobStateNames));
  return static_cast<JobState>(index);
}

}  // namespace tarlume
