// Reads the plain decimal numbers of version texts: ASCII digits only, no sign, no
// blanks, leading zeros allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarlume {

// The value of one or more ASCII digits that fits in 64 bits.
// Fails: never; none for an empty text, any other character or an overflow. Thread: any.
inline std::optional<uint64_t> read_decimal_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace tarlume
