/*
 * Forwards to PaceSchedule, which carries the pacing state between calls.
 */
#include "engine/stream/read_pacer.h"

namespace tarlume {

uint64_t ReadPacer::take(uint64_t bytes, uint64_t rate, uint64_t now_ns) { return schedule_.take(bytes, rate, now_ns); }

}  // namespace tarlume
