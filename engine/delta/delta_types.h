// Names a byte run that a new file can take from an older local copy of it.
#pragma once

#include <cstdint>

namespace tarlume {

// One run of a delta plan: `len` bytes at `at` in the new file equal the bytes at
// `from` in the basis. Plans keep their runs in ascending order of `at`.
struct Reuse {
  uint64_t at = 0;
  uint64_t from = 0;
  uint64_t len = 0;
  bool operator==(const Reuse&) const = default;
};

}  // namespace tarlume
