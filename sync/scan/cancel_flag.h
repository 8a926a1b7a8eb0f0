// The cancel flag of a running sync operation, and the failure text of a walk that it
// stopped.
#pragma once

#include <atomic>
#include <string_view>

namespace tarlume {

// Set by another thread at any time (the operation registry hands out
// std::shared_ptr<CancelFlag>); read by reference between items, without a lock.
using CancelFlag = std::atomic<bool>;

// The text of the failure of a walk, listing or hash stopped by its cancel flag.
inline constexpr std::string_view kCancelled = "cancelled";

}  // namespace tarlume
