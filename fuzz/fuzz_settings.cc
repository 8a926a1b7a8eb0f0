// Feeds the reader of settings.json any text. What reads writes back, in the indented
// layout of the file and the compact one, to a text that reads again to the same
// settings and writes again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/store/settings.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarlume::Result<tarlume::Settings> got = tarlume::read_settings(text);
  if (!got.ok()) return 0;
  for (const tarlume::json::Style style : {tarlume::json::Style::Pretty, tarlume::json::Style::Compact}) {
    std::string written;
    // A path read from the file is UTF-8, so it always writes.
    check(tarlume::json::append_text(written, *got, style).ok());
    const tarlume::Result<tarlume::Settings> back = tarlume::read_settings(written);
    check(back.ok() && *back == *got);
    check(tarlume::json::to_text(*back, style) == written);
  }
  return 0;
}
