// Lower-case hexadecimal text of bytes, as hashes are shown and stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarlume {

// Two lower-case digits per byte, in order: {0x00, 0xab, 0x7f} gives "00ab7f".
std::string hex_encode(std::span<const uint8_t> bytes);

// The bytes of an even-length text of hexadecimal digits (either case); nullopt for any
// other text.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace tarlume
