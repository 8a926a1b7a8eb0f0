// The one test PKI of the trust tests, made once per program at a fixed "now" that the
// offline checks pass in as the time of the handshake.
#pragma once

#include "tests/support/test_pki.h"

namespace tarlume::test {

inline constexpr int64_t kNow = 1'900'000'000;
inline constexpr int64_t kDay = TestPki::kDay;

inline const TestPki& pki() {
  static const TestPki p = TestPki::make(kNow);
  return p;
}

}  // namespace tarlume::test
