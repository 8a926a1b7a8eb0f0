// Sizes that the requests of the ticket and receive-page API share.
#pragma once

#include <cstdint>

namespace tarlume {

// The largest JSON reply body a request reads; a larger one is refused rather than held
// in memory.
inline constexpr uint64_t kMaxJsonReplyBytes = uint64_t{256} << 20;

}  // namespace tarlume
