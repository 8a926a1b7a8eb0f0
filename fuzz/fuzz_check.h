// How a fuzz target tells that a property it checks does not hold: it aborts, which
// libFuzzer reports with the input that did it.
#pragma once

#include <cstdlib>

namespace tarlume::fuzz {

inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace tarlume::fuzz
