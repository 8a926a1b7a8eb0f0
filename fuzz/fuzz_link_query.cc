// Feeds the readers of a link's query any text: link_resuming and link_again must not
// fail, and a kept "again=" address is https, UTF-8, at most 4096 bytes, free of control
// bytes and line breaks, and reads back the same once percent-encoded whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/unicode_case.h"
#include "desktop/link/link_offers.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)tarlume::link_resuming(text);
  const std::optional<std::string> again = tarlume::link_again(text);
  if (!again) return 0;
  check(tarlume::starts_with_ascii_nocase(*again, "https://"));
  check(again->size() <= 4096 && tarlume::json::valid_utf8(*again));
  std::string encoded = "tarlume://ticket/t?again=";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : *again) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 32 && b != 127);
    encoded += '%';
    encoded += kHex[b >> 4];
    encoded += kHex[b & 15];
  }
  check(tarlume::link_again(encoded) == again);
  return 0;
}
