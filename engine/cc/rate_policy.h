// How the rate controller sets a transfer's rate: finds it, holds a given one, or yields
// to other traffic.
#pragma once

#include <cstdint>

namespace tarlume {

enum class RatePolicy : uint8_t {
  Auto = 0,        // finds the rate
  Fixed = 1,       // sends at the given rate
  Background = 2,  // yields to other traffic
};

}  // namespace tarlume
