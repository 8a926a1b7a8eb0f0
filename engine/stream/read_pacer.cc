#include "engine/stream/read_pacer.h"

#include <algorithm>
#include <cstdint>

namespace tarlume {
namespace {

// Nanoseconds that `bytes` cost at `rate`, saturated.
uint64_t cost_ns(uint64_t bytes, uint64_t rate) {
  const double ns = static_cast<double>(bytes) * 1e9 / static_cast<double>(rate);
  return ns >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ns);
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t ReadPacer::take(uint64_t bytes, uint64_t rate, uint64_t now_ns) {
  if (rate == 0) {
    due_ns_ = 0;
    return 0;
  }
  const uint64_t banked_from = now_ns > READ_PACE_BURST_NS ? now_ns - READ_PACE_BURST_NS : 0;
  due_ns_ = sat_add(std::max(due_ns_, banked_from), cost_ns(bytes, rate));
  return due_ns_ > now_ns ? due_ns_ - now_ns : 0;
}

}  // namespace tarlume
