// Makes the phase line a running transfer shows from its busy flag and what it says of
// itself (step, message, route).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sync/remote/sync_remote.h"

namespace tarlume {

// How long a transfer's message stays on the phase line, in whole seconds.
inline constexpr uint64_t kPhaseMessageSecs = 5;

// `base` is "Uploading" or "Downloading"; `now_ns` is on the clock the message's
// instant was taken on. Fails: never. Thread: any.
std::string transfer_phase_text(std::string_view base, bool busy, const TransferInfo& info, uint64_t now_ns);

}  // namespace tarlume
