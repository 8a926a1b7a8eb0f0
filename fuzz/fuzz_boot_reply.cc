// Feeds the boot reply reader with the line a remote side prints. A reply that reads
// must read back equal from its own fields written out again (every key, absent ones
// as null), with the same text from the writer both times.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/ssh/boot_reply.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const tarlume::Result<tarlume::BootReply> reply = tarlume::BootReply::read(line);
  if (!reply.ok()) return 0;
  const std::string text = tarlume::json::to_text(*reply);
  const tarlume::Result<tarlume::BootReply> back = tarlume::BootReply::read(text);
  check(back.ok() && *back == *reply);
  check(tarlume::json::to_text(*back) == text);
  return 0;
}
