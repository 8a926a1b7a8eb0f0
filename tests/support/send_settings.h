// Sender lane settings for tests and the test peer: the fixed policy at one rate.
#pragma once

#include "engine/sender/send_lane.h"

namespace tarlume::test {

// The fixed policy at `rate` bytes per second for the whole send, no progress line.
inline SendLaneSettings fixed_send_settings(double rate) {
  SendLaneSettings s;
  s.controller.policy = RatePolicy::Fixed;
  s.controller.max_rate = rate;
  s.controller.start_rate = rate;
  s.fixed = true;
  return s;
}

}  // namespace tarlume::test
