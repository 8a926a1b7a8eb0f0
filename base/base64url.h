// Base64url text without padding (the URL-safe alphabet of RFC 4648 section 5), read
// strictly: every text has exactly one byte string and every byte string one text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarlume {

// The unpadded base64url text of `bytes` ("A"-"Z", "a"-"z", "0"-"9", "-", "_"), with
// the unused low bits of a short last symbol zero.
// Fails: never. Thread: any.
std::string base64url_encode(std::span<const uint8_t> bytes);

// The bytes of an unpadded base64url text; the empty text gives no bytes. Refused, so
// that only the text base64url_encode writes is read:
// Fails: "padding '=' is not used in base64url text (at byte N)", "'+' at byte N is
// standard base64, not base64url" (also for '/'), "invalid character 'c' at byte N"
// (0xNN for a byte that is not printable ASCII), "a base64url text of length L is cut
// short" (L % 4 == 1), "the last character 'c' at byte N has unused bits set".
// Thread: any.
Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace tarlume
